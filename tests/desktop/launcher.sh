#!/usr/bin/env bash
# The bundle's launcher and the install's check of the libraries, as root, in a private mount
# namespace, on a private session bus (dbus-run-session) with a stand-in notification service:
#   launcher.sh <staged bundle> <identifier> <work folder> <C compiler> <notification_recorder>
# Bundles of the launch and install scripts around small programs built here, each needing a
# library that was then taken away, made too old or broken: the launcher names it, exits with
# 127 and, with no terminal, sends a notification that names it; the install refuses, naming
# it, and places nothing. A program whose libraries are all there is the launched process
# itself, with its arguments as given, also through a link as the command is. And the staged
# bundle, on a system where WebKitGTK's library is hidden, names it with its packages.
set -euo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "hiding a system library and checking that the install places nothing need root"
  exit 77
fi
if [ -z "${QEL_IN_NAMESPACE:-}" ]; then
  exec env QEL_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
staged=$1 identifier=$2 work=$3 cc=$4 recorder=$5
# An install that is not refused would go to /opt and /usr/local: empty scratch folders here.
mount -t tmpfs -o mode=0755 scratch-opt /opt
mount -t tmpfs -o mode=0755 scratch-usr-local /usr/local

run=$(mktemp -d "$work/launcher.XXXXXX")
keep=0 recorder_pid=""
cleanup() {
  if [ -n "$recorder_pid" ]; then kill "$recorder_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "kept $run" >&2; return 0; fi
  remove_tree "$run"
  return 0
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; keep=1; exit 1; }

# The notifications that the launches send.
notes=$run/notifications
: >"$notes"
"$recorder" "$notes" >"$run/recorder.out" 2>"$run/recorder.err" &
recorder_pid=$!
wait_for 60 grep -qx ready "$run/recorder.out" ||
  fail "the notification service did not start: $(cat "$run/recorder.err")"

# The programs, and the libraries that they need, which are then changed under them.
src=$run/src
mkdir -p "$src"
cd "$src"
build_library() {  # build_library <file> <version script text> <C source>
  printf '%s\n' "$2" >"$1.map"
  printf '%s\n' "$3" >"$1.c"
  "$cc" -shared -fPIC -nostdlib -o "$1" "$1.c" -Wl,-soname,"$1" -Wl,--version-script="$1.map"
}
build_program() {  # build_program <name> <C source> <library>...
  local libraries=() library
  for library in "${@:3}"; do libraries+=("-l:$library"); done
  printf '%s\n' "$2" >"$1.c"
  "$cc" -o "$1" "$1.c" -L"$src" -Wl,-rpath,"$src" "${libraries[@]}"
}
build_program arguments '#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv) {
  printf("%d\n", (int)getpid());
  for (int i = 1; i < argc; i++) printf("[%s]\n", argv[i]);
  return 0;
}'
uses='int qel_old(void); int qel_new(void); int main(void) { return qel_old() + qel_new(); }'
build_library libqel-launch-gone.so.1 'QEL_1 { global: *; };' 'int qel_old(void){return 0;} int qel_new(void){return 0;}'
build_program gone "$uses" libqel-launch-gone.so.1
rm libqel-launch-gone.so.1
build_library libqel-launch-broken.so.1 'QEL_1 { global: *; };' 'int qel_old(void){return 0;} int qel_new(void){return 0;}'
build_program broken "$uses" libqel-launch-broken.so.1
: >libqel-launch-broken.so.1
# Too old: the program needs QEL_2 (and the C library's GLIBC_2.99, from a stand-in libm found
# first through the program's path), which the libraries there now lack.
build_library libqel-launch-old.so.1 'QEL_1 { global: qel_old; local: *; }; QEL_2 { global: qel_new; } QEL_1;' \
  'int qel_old(void){return 0;} int qel_new(void){return 0;}'
build_library libm.so.6 'GLIBC_2.2.5 { global: qel_probe; local: *; }; GLIBC_2.99 { global: qel_glibc_new; } GLIBC_2.2.5;' \
  'int qel_probe(void){return 0;} int qel_glibc_new(void){return 0;}'
build_program old 'int qel_old(void); int qel_new(void); int qel_glibc_new(void);
int main(void) { return qel_old() + qel_new() + qel_glibc_new(); }' libqel-launch-old.so.1 libm.so.6
build_library libqel-launch-old.so.1 'QEL_1 { global: qel_old; local: *; };' 'int qel_old(void){return 0;} int qel_new(void){return 0;}'
build_library libm.so.6 'GLIBC_2.2.5 { global: qel_probe; local: *; };' 'int qel_probe(void){return 0;}'
cd "$run"

# A bundle of the staged launch and install scripts around <program>, in $run/<name>/qel-ai.
bundle_of() {  # bundle_of <name> <program>
  local bundle=$run/$1/qel-ai
  mkdir -p "$bundle/share/applications"
  cp "$staged/launch" "$staged/install" "$bundle/"
  cp "$staged/share/applications/$identifier.desktop" "$bundle/share/applications/"
  install -m 0755 /dev/null "$bundle/node"
  install -m 0755 "$2" "$bundle/qel-ai-desktop"
}

# launch_refused <bundle> <case> <expected text>...: the launcher, with no terminal, exits with
# 127 naming each; so does its notification; the install refuses with the same and places
# nothing.
launch_refused() {
  local bundle=$1 case=$2 status=0 text sent
  shift 2
  sent=$(wc -l <"$notes")
  "$bundle/launch" an argument </dev/null >"$run/out" 2>"$run/err" || status=$?
  [ "$status" = 127 ] || fail "$case: the launcher exited with $status: $(cat "$run/out" "$run/err")"
  [ ! -s "$run/out" ] || fail "$case: the program ran: $(cat "$run/out")"
  wait_for 60 test "$(wc -l <"$notes")" -gt "$sent" || fail "$case: no notification"
  for text in "$@"; do
    grep -qF -- "$text" "$run/err" || fail "$case: the launcher did not say \"$text\": $(cat "$run/err")"
    tail -n +"$((sent + 1))" "$notes" | grep -qF -- "$text" ||
      fail "$case: the notification did not say \"$text\": $(tail -n +"$((sent + 1))" "$notes")"
  done
  grep -q "^QEL AI|$identifier|QEL AI cannot start" "$notes" ||
    fail "$case: the notification's name, icon or summary: $(tail -n 1 "$notes")"

  status=0
  sent=$(wc -l <"$notes")
  "$bundle/install" </dev/null >"$run/out" 2>"$run/err" || status=$?
  [ "$status" != 0 ] || fail "$case: the install went ahead: $(cat "$run/out")"
  for text in "$@" "nothing was installed"; do
    grep -qF -- "$text" "$run/err" || fail "$case: the install did not say \"$text\": $(cat "$run/err")"
  done
  [ -z "$(find /opt /usr/local -mindepth 1)" ] ||
    fail "$case: the install placed $(find /opt /usr/local -mindepth 1)"
  [ "$(wc -l <"$notes")" = "$sent" ] || fail "$case: the install's check sent a notification"
}

glibc_here=$(getconf GNU_LIBC_VERSION | awk '{ print $2 }')
while IFS='|' read -r case texts; do
  IFS=';' read -r -a expected <<<"$texts"
  bundle_of "$case" "$src/$case"
  launch_refused "$run/$case/qel-ai" "$case" "${expected[@]}"
done <<EOF
gone|libqel-launch-gone.so.1 is missing
broken|libqel-launch-broken.so.1 cannot be loaded: file too short
old|libqel-launch-old.so.1 is too old: it lacks QEL_2, which qel-ai-desktop needs;glibc 2.99 or newer, and this system has $glibc_here
EOF

# All there: the launcher becomes the program, which gets the arguments as given; through a
# link in another folder, as the command is, too.
bundle_of arguments "$src/arguments"
mkdir -p "$run/bin"
ln -s "$run/arguments/qel-ai/launch" "$run/bin/command"
for start in "$run/arguments/qel-ai/launch" "$run/bin/command"; do
  "$start" "two words" "" "*" --version '$HOME' "a
b" >"$run/out" 2>"$run/err" &
  pid=$!
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$start exited with $status: $(cat "$run/err")"
  printf '%s\n' "$pid" "[two words]" "[]" "[*]" "[--version]" '[$HOME]' "[a" "b]" |
    diff - "$run/out" >&2 || fail "$start: the program was not the launched process with its arguments"
done

# The staged bundle where the system's WebKitGTK library is missing (a whiteout in an overlay of
# its folder hides it, in this mount namespace alone).
library=$(ldd "$staged/qel-ai-desktop" | awk '$1 == "libwebkitgtk-6.0.so.4" { print $3 }')
[ -n "$library" ] || fail "the staged program does not load libwebkitgtk-6.0.so.4"
folder=$(dirname "$(readlink -f "$library")")
mkdir "$run/hidden"
mknod "$run/hidden/$(basename "$library")" c 0 0
mount -t overlay hide-webkit -o "lowerdir=$run/hidden:$folder" "$folder"
launch_refused "$staged" "the staged bundle without WebKitGTK" \
  "libwebkitgtk-6.0.so.4 (WebKitGTK 6.0) is missing" \
  "Debian, Ubuntu: libwebkitgtk-6.0-4; Fedora: webkitgtk6.0; Arch: webkitgtk-6.0"
echo "the launcher named what was missing, too old or broken, and started the program whole"
