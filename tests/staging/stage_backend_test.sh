#!/usr/bin/env bash
# stage_backend_test.sh <scripts/stage-backend.sh>
# A backend folder is copied whole, its inner links as links; a folder without backend.mjs and
# one with links that lead out of it are refused, the links named, and nothing copied; a
# folder with a lock file and no node_modules gets its packages from an install in the build
# folder (a stand-in npm here, which records how it ran), once per lock file, leaving the folder
# itself untouched.
set -uo pipefail
stage=$1
work=$(mktemp -d)
trap 'rm -rf "$work" 2>/dev/null; true' EXIT
failures=0
fail() {
  echo "FAIL ($1): $2"
  failures=$((failures + 1))
}

# stage_into <name> <folder>: stages into a fresh app folder "$work/<name>.app"; the status is
# the script's, its standard error in "$work/<name>.err".
stage_into() {
  mkdir -p "$work/$1.app"
  "$stage" "$work/build" "$2" "$work/$1.app" 2>"$work/$1.err"
}

# A backend as a real one is laid out: modules, an asset folder, packages, and links inside.
whole="$work/whole"
mkdir -p "$whole/lib" "$whole/assets/textures" "$whole/node_modules/pkg"
echo "import './lib/tools.mjs';" >"$whole/backend.mjs"
echo "export const x = 1;" >"$whole/lib/tools.mjs"
printf '\x89PNG\0binary' >"$whole/assets/textures/skin.png"
echo "export default 1;" >"$whole/node_modules/pkg/index.js"
printf '#!/bin/sh\n' >"$whole/lib/tool.sh"
chmod 0755 "$whole/lib/tool.sh"
ln -s tools.mjs "$whole/lib/current.mjs"
ln -s assets/textures "$whole/textures"
ln -s ../pkg/index.js "$whole/node_modules/pkg/self.js"
ln -s ../assets/missing.bin "$whole/lib/planned.bin" # dangling, yet inside
mkdir -p "$work/elsewhere"
ln -s "$whole" "$work/whole-link"

if stage_into whole "$work/whole-link"; then
  app="$work/whole.app"
  diff -r --no-dereference "$whole" "$app" >"$work/whole.diff" ||
    fail "whole" "the copy differs: $(cat "$work/whole.diff")"
  for link in lib/current.mjs textures node_modules/pkg/self.js lib/planned.bin; do
    if [ ! -L "$app/$link" ] || [ "$(readlink "$app/$link")" != "$(readlink "$whole/$link")" ]; then
      fail "whole" "$link is not the link it was"
    fi
  done
  [ -x "$app/lib/tool.sh" ] || fail "whole" "lib/tool.sh lost its execute bit"
else
  fail "whole" "refused: $(cat "$work/whole.err")"
fi

# Refusals: each case a folder, and what the message must name.
refused() {  # refused <case> <folder> <expected text>...
  local name=$1 folder=$2
  shift 2
  if stage_into "$name" "$folder"; then
    fail "$name" "staged"
    return
  fi
  for text in "$@"; do
    grep -qF -- "$text" "$work/$name.err" || fail "$name" "no \"$text\" in: $(cat "$work/$name.err")"
  done
  [ -z "$(ls -A "$work/$name.app")" ] || fail "$name" "something was copied"
}

mkdir -p "$work/none/lib"
echo "// no entry" >"$work/none/lib/main.mjs"
refused "no backend.mjs" "$work/none" "has no backend.mjs"

out="$work/out"
mkdir -p "$out/lib/deep"
echo "//" >"$out/backend.mjs"
ln -s /etc/passwd "$out/lib/absolute"
ln -s ../../elsewhere "$out/lib/up"
ln -s ok "$out/lib/deep/inside"
# Each link on its own stays inside, yet the chain climbs out: "here" is the folder itself.
ln -s . "$out/here"
ln -s here/here/../../elsewhere "$out/chain"
refused "links out" "$out" "lib/absolute -> /etc/passwd" "lib/up -> ../../elsewhere" \
  "chain -> here/here/../../elsewhere"
if grep -qF "inside" "$work/links out.err" || grep -qF "here -> ." "$work/links out.err"; then
  fail "links out" "a link inside was named: $(cat "$work/links out.err")"
fi

# Packages from the lock file, through a stand-in npm that records its runs.
mkdir -p "$work/bin"
cat >"$work/bin/npm" <<'NPM'
#!/usr/bin/env bash
echo "$PWD $*" >>"$NPM_RECORD"
[ -f package-lock.json ] && [ -f package.json ] || exit 1
mkdir -p node_modules/dep && echo "export default 2;" >node_modules/dep/index.js
NPM
chmod +x "$work/bin/npm"
locked="$work/locked"
mkdir -p "$locked"
echo "import dep from 'dep';" >"$locked/backend.mjs"
echo '{"dependencies": {"dep": "1.0.0"}}' >"$locked/package.json"
echo '{"lockfileVersion": 3}' >"$locked/package-lock.json"
export NPM_RECORD="$work/npm-runs.txt"
for run in first second; do
  if PATH="$work/bin:$PATH" stage_into "locked $run" "$locked"; then
    [ -f "$work/locked $run.app/node_modules/dep/index.js" ] ||
      fail "locked $run" "the bundle has no node_modules/dep"
  else
    fail "locked $run" "refused: $(cat "$work/locked $run.err")"
  fi
done
[ ! -e "$locked/node_modules" ] || fail "locked" "node_modules was installed into the folder itself"
if [ "$(wc -l <"$NPM_RECORD")" -ne 1 ]; then
  fail "locked" "npm ran $(wc -l <"$NPM_RECORD") times for one lock file"
fi
case $(cat "$NPM_RECORD") in
  "$work/build/backend-packages/"*" ci --omit=dev --ignore-scripts"*) ;;
  *) fail "locked" "npm ran as: $(cat "$NPM_RECORD")" ;;
esac
# A changed lock file installs anew; a folder with its own node_modules installs nothing.
echo '{"lockfileVersion": 3, "packages": {}}' >"$locked/package-lock.json"
PATH="$work/bin:$PATH" stage_into "locked changed" "$locked" || fail "locked changed" "refused"
[ "$(wc -l <"$NPM_RECORD")" -eq 2 ] || fail "locked changed" "npm did not run again"
cp "$locked/package.json" "$locked/package-lock.json" "$whole/"
PATH="$work/bin:$PATH" stage_into "own modules" "$whole" || fail "own modules" "refused"
[ "$(wc -l <"$NPM_RECORD")" -eq 2 ] || fail "own modules" "npm ran for a folder with node_modules"

if [ "$failures" -eq 0 ]; then
  echo "backend folder staging: all cases passed"
fi
[ "$failures" -eq 0 ]
