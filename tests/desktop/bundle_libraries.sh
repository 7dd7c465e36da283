#!/usr/bin/env bash
# Every program in the bundle loads only libraries that every desktop with GTK 4 and WebKitGTK
# 6.0 has under the same file name, on Debian 12, 13 and unstable alike: the C and C++ run-time
# libraries, GLib, GTK 4, WebKitGTK 6.0 and what those always bring under a stable name. A
# library whose file name carries a version that moves between releases (libicuuc.so.72,
# libldap-2.5.so.0, libxml2.so.2) would keep the one tarball from starting elsewhere. The root
# helper needs less still: no GUI, URL, ICU or HTTP library. And no program asks for a newer
# glibc or libstdc++ than the floor the README states.  bundle_libraries.sh <bundle>
set -euo pipefail
bundle=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

runtime="libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 ld-linux-x86-64.so.2 libstdc++.so.6 libgcc_s.so.1"
compression="libz.so.1 libzstd.so.1"
desktop="libglib-2.0.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libgtk-4.so.1 libwebkitgtk-6.0.so.4
  libjavascriptcoregtk-6.0.so.1 libsoup-3.0.so.0 libepoxy.so.0 libbrotlidec.so.1"
# The README's floor: glibc 2.36 and the libstdc++ of GCC 12 (Debian 12), where releases are
# built. A build on a newer system (Debian 13) takes that system's versions and is no release:
# there the floor is not checked.
glibc_floor=2.36 glibcxx_floor=3.4.30
check_floor=1
system_glibc=$(getconf GNU_LIBC_VERSION | awk '{ print $2 }')

allowed_for() {
  case $(basename "$1") in
    qel-ai-desktop) echo "$runtime $compression $desktop" ;;
    qel-ai-swap) echo "$runtime $compression" ;;
    *) echo "$runtime" ;;
  esac
}
newest() { grep -o "$1_[0-9.]*" | sed "s/^$1_//" | sort -uV | tail -1; }
# Whether version $1 is newer than $2.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -1)" = "$1" ]; }
if newer "$system_glibc" "$glibc_floor"; then
  check_floor=0
  echo "built on glibc $system_glibc, newer than the release floor $glibc_floor: the floor is not checked"
fi

checked=0
while IFS= read -r -d '' program; do
  head -c 4 "$program" | grep -q $'\x7fELF' || continue
  checked=$((checked + 1))
  listing=$(ldd "$program") || fail "ldd cannot read $program"
  ! grep -q "not found" <<<"$listing" || fail "$program misses libraries:
$(grep "not found" <<<"$listing")"
  allowed=" $(allowed_for "$program" | tr -s ' \n' '  ') "
  while read -r needed; do
    [[ $allowed == *" $needed "* ]] ||
      fail "$program needs $needed, which is not among the libraries every desktop has under that name:$allowed"
  done < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  symbols=$(objdump -T "$program")
  glibc=$(newest GLIBC <<<"$symbols")
  glibcxx=$(newest GLIBCXX <<<"$symbols")
  [ "$check_floor" = 0 ] || ! newer "${glibc:-0}" "$glibc_floor" || fail "$program needs glibc $glibc, newer than the README's $glibc_floor"
  [ "$check_floor" = 0 ] || ! newer "${glibcxx:-0}" "$glibcxx_floor" ||
    fail "$program needs GLIBCXX_$glibcxx, newer than the README's GLIBCXX_$glibcxx_floor"
done < <(find "$bundle" -type f -perm -u+x -print0)
[ "$checked" -ge 3 ] || fail "only $checked programs found in $bundle"
echo "$checked programs load only libraries of the stable desktop set"
