#!/usr/bin/env bash
# Copies a backend folder into a bundle's resources/app:
#   stage-backend.sh <build dir> <backend folder> <app folder>
# The folder is copied whole, symbolic links as links, into <app folder> (which must exist).
# Refused, with nothing copied: a folder without backend.mjs, and a folder holding links that
# lead out of it (an absolute target, or a relative one that resolves outside the folder),
# each named; such a link would point elsewhere, or nowhere, once the bundle is installed.
# A folder with package-lock.json and no node_modules gets its packages from the lock file:
# `npm ci --omit=dev --ignore-scripts` runs once per package.json and lock file in
# <build dir>/backend-packages, never in the folder itself, and the bundle takes the result.
set -euo pipefail
build_dir=$1
source=$2
app=$3

if [ ! -d "$source" ]; then
  echo "stage-backend: the backend folder $source does not exist" >&2
  exit 1
fi
# The folder as it is on disk, so that a folder given through a link is judged by what it holds.
source=$(cd "$source" && pwd -P)
if [ ! -f "$source/backend.mjs" ]; then
  echo "stage-backend: $source is no backend folder: it has no backend.mjs" >&2
  exit 1
fi

leaving=()
while IFS= read -r -d '' link; do
  target=$(readlink -- "$link")
  name=${link#"$source"/}
  if [[ $target == /* ]]; then
    leaving+=("$name -> $target")
    continue
  fi
  # Every link on the way is followed, as the backend's own file accesses would follow them.
  if ! resolved=$(realpath -m -- "$link" 2>/dev/null); then
    leaving+=("$name -> $target (does not resolve)")
    continue
  fi
  case $resolved in
    "$source" | "$source"/*) ;;
    *) leaving+=("$name -> $target") ;;
  esac
done < <(find "$source" -type l -print0)
if [ ${#leaving[@]} -gt 0 ]; then
  echo "stage-backend: links in $source lead out of it:" >&2
  printf '  %s\n' "${leaving[@]}" >&2
  exit 1
fi

modules=""
if [ -f "$source/package-lock.json" ] && [ ! -e "$source/node_modules" ]; then
  cache="$build_dir/backend-packages"
  key=$(cat "$source/package.json" "$source/package-lock.json" | sha256sum | cut -c1-32)
  installed="$cache/$key"
  if [ ! -d "$installed/node_modules" ]; then
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/install.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cp "$source/package.json" "$source/package-lock.json" "$work/"
    echo "installing the backend's packages from $source/package-lock.json" >&2
    (cd "$work" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
    # A lock file without packages installs no folder; the bundle then gets an empty one.
    mkdir -p "$work/node_modules"
    # Runs side by side safely: whichever run renames its folder into place first wins.
    mv -T "$work" "$installed" 2>/dev/null || [ -d "$installed/node_modules" ]
  fi
  modules="$installed/node_modules"
fi

cp -R -P --preserve=mode,timestamps,links "$source/." "$app/"
if [ -n "$modules" ]; then
  cp -R -P --preserve=mode,timestamps,links "$modules" "$app/node_modules"
fi
