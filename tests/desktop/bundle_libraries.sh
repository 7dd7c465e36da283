#!/usr/bin/env bash
# Every program in the bundle loads only libraries that a stock Debian 12 desktop has: those of
# GTK 4, WebKitGTK 6.0 and what their packages depend on, and the C and C++ run-time libraries.
# A program linked against a library outside those (or a node built against a shared libnode)
# fails here with the library and its package named.  bundle_libraries.sh <bundle>
set -euo pipefail
bundle=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances libgtk-4-1 libwebkitgtk-6.0-4 libc6 libstdc++6 libgcc-s1 2>/dev/null |
  grep -v '^[ <]' | sort -u)
[ "$(grep -c . <<<"$closure")" -gt 50 ] ||
  fail "apt-cache knows too little of GTK 4 and WebKitGTK 6.0 here; run apt-get update"

# The libraries that the programs load, each once; then their packages in one query, asked
# under every name that dpkg may have recorded (/lib or /usr/lib, the link or its target).
checked=0 libraries=""
while IFS= read -r -d '' program; do
  head -c 4 "$program" | grep -q $'\x7fELF' || continue
  checked=$((checked + 1))
  listing=$(ldd "$program") || fail "ldd cannot read $program"
  ! grep -q "not found" <<<"$listing" || fail "$program misses libraries:
$(grep "not found" <<<"$listing")"
  libraries+=$(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$listing")$'\n'
done < <(find "$bundle" -type f -perm -u+x -print0)
[ "$checked" -ge 3 ] || fail "only $checked programs found in $bundle"

names_of() {  # every path under which dpkg may know the library
  local path resolved
  for path in "$1" "$(readlink -f "$1")"; do
    resolved=${path#/usr}
    printf '%s\n%s\n' "$resolved" "/usr$resolved"
  done
}
mapfile -t unique < <(grep . <<<"$libraries" | sort -u)
mapfile -t names < <(for library in "${unique[@]}"; do names_of "$library"; done | sort -u)
owners=$(dpkg -S "${names[@]}" 2>/dev/null || true)
for library in "${unique[@]}"; do
  package=$(awk -F': ' 'NR == FNR { known[$0]; next }
    ($2 in known) { sub(/:.*/, "", $1); print $1; exit }' <(names_of "$library") <(printf '%s\n' "$owners"))
  [ -n "$package" ] || fail "$library, which a bundle program loads, is in no Debian package"
  grep -qxF "$package" <<<"$closure" ||
    fail "a bundle program loads $library from $package, which a stock desktop does not bring"
done
echo "$checked programs load ${#unique[@]} libraries, all of a stock desktop"
