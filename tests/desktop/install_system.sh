#!/usr/bin/env bash
# The install for everyone, as root, on the display that tests/support/with-display.sh provides:
#   install_system.sh <staged bundle> <identifier> <stand-in pkexec>
#                     <test swap helper> <test secret key> <replace driver>
#                     <qel-ai-release> <version>
# In a private mount namespace, /opt and /usr/local are empty scratch folders, so the real
# system folders are used without touching the machine's. Root installs the release tarball;
# an unprivileged user launches the desktop entry; that user's update of the root-owned bundle
# takes the privileged path (a stand-in pkexec, setuid root, and a swap helper built with a
# test key); the entry still starts the updated bundle; the uninstall leaves the folders as
# they were. The copy is shared: nobody (B) keeps running the installed version across the
# update, games (C) keeps running the update across its rollback, each from its own version's
# folder, which stays until no one runs it; the rolled-back version is refused to everyone; and
# a version that games committed survives the stale launch count of nobody, who installed it.
set -euo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "an install for everyone and another user need root"
  exit 77
fi
if [ -z "${QEL_IN_NAMESPACE:-}" ]; then
  exec env QEL_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
staged=$1 identifier=$2 pkexec=$3 swap_helper=$4 secret_key=$5 driver=$6 release_tool=$7
version=$8
mount -t tmpfs -o mode=0755 scratch-opt /opt
mount -t tmpfs -o mode=0755 scratch-usr-local /usr/local

# In the temporary folder rather than the build folder, which may be closed to other users (a
# home folder of mode 0700); nobody's programs are copied here too.
run=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-system.XXXXXX")
chmod 0755 "$run"
install -m 0755 "$driver" "$run/replace_driver"
driver="$run/replace_driver"
keep=0
cleanup() {
  for pid in $(pgrep -f "^/opt/$identifier/" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "kept $run" >&2; return 0; fi
  remove_tree "$run"
  return 0
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; keep=1; exit 1; }

# The release, with the test build's swap helper so that a test key signs its update, packaged
# by the release tool as a maker packages it: the swap helper that installs the update below
# runs stripped.
mkdir -p "$run/release" "$run/download" "$run/update"
cp -a "$staged" "$run/release/qel-ai"
install -m 0755 "$swap_helper" "$run/release/qel-ai/qel-ai-swap"
"$release_tool" package "$run/release/qel-ai" --version "$version" --out-dir "$run/out" --level 1 \
  >/dev/null 2>"$run/package.err" || fail "qel-ai-release package: $(cat "$run/package.err")"
tar -xzf "$run/out/qel-ai-$version-linux-x64.tar.gz" -C "$run/download"
snapshot() { find /opt /usr/local | sort; }
snapshot >"$run/before"
"$run/download/qel-ai/install" >"$run/install.out" || fail "install: $(cat "$run/install.out")"

bundle=/opt/$identifier/qel-ai
versions=/opt/$identifier/versions
entry=/usr/local/share/applications/$identifier.desktop
[ "$(readlink "$bundle")" = "versions/$version" ] || fail "$bundle is not a link to versions/$version"
[ -x "$bundle/qel-ai-desktop" ] || fail "no bundle at $bundle"
grep -qxF "Exec=\"$bundle/launch\"" "$entry" || fail "the entry runs $(grep ^Exec= "$entry")"
[ "$(readlink /usr/local/bin/qel-ai)" = "$bundle/launch" ] || fail "no command qel-ai"
[ -e "/usr/local/share/icons/hicolor/256x256/apps/$identifier.png" ] || fail "no icon"
# Root's alone, but for the links, and the folder where each person's instance leaves its
# commits with what they left there.
changeable() {
  find "/opt/$identifier" ! -type l ! -path "$bundle.committed" ! -path "$bundle.committed/*" \
    \( ! -user root -o -perm /022 \) -print
}
[ -z "$(changeable)" ] || fail "others than root may change: $(changeable)"
[ "$(stat -c '%U %a' "$bundle.committed")" = "root 1777" ] || fail "no commits folder for everyone"

# Two other users, each with a home and runtime folder of its own.
user_of() {  # user_of <name>: the setpriv and env words that run a program as that user
  local name=$1 group
  group=$(id -gn "$name")
  mkdir -p "$run/$name/home" "$run/$name/runtime" "$run/$name/tmp"
  chown -R "$name:$group" "$run/$name"
  chmod 0700 "$run/$name/runtime"
  as_user=(setpriv --reuid="$name" --regid="$group" --clear-groups
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY"
    GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
    HOME="$run/$name/home" XDG_RUNTIME_DIR="$run/$name/runtime" TMPDIR="$run/$name/tmp"
    XDG_DATA_DIRS=/usr/local/share:/usr/share)
}

launched=""
launch() {  # launch <user> <what>: the entry, as <user>, shows its window; its pid in $launched
  local name=$1 window pid
  user_of "$name"
  "${as_user[@]}" dbus-run-session -- gio launch "$entry" || fail "gio launch as $name failed ($2)"
  launched=""
  for _ in $(seq 1 1200); do
    for window in $(xdotool search --onlyvisible --classname "^$identifier\$" 2>/dev/null); do
      pid=$(xprop -id "$window" _NET_WM_PID | awk '{ print $3 }')
      if [ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = "$name" ]; then launched=$pid; fi
    done
    [ -n "$launched" ] && break
    sleep 0.1
  done
  [ -n "$launched" ] || fail "no window of $name's within two minutes ($2)"
  [ "$(readlink "/proc/$launched/exe")" = "$(readlink -f "$bundle")/qel-ai-desktop" ] ||
    fail "$name's program is $(readlink "/proc/$launched/exe") ($2)"
}
close() {  # close <pid> <what>
  kill -TERM "$1"
  for _ in $(seq 1 600); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$1" 2>/dev/null || fail "the shell did not end on TERM ($2)"
}
# The backend of the shell <pid>, and the script it runs: its modules are found beside it.
backend_script() { ps -o args= --ppid "$1" | awk '$2 ~ /backend\.mjs$/ { print $2; exit }'; }

launch nobody "installed"
b_shell=$launched
b_script=$(backend_script "$b_shell")
[ "$b_script" = "$versions/$version/resources/app/backend.mjs" ] ||
  fail "B's backend runs $b_script, not its version's folder"

# The stand-in pkexec, setuid root, in a folder that only root may change.
mkdir -p /usr/local/sbin
install -o root -g nogroup -m 04750 "$pkexec" /usr/local/sbin/pkexec

# Updates signed for 1.6.0 and 1.6.1: the user may not replace the bundle, so the helper does.
package() {  # package <version>
  rm -rf "$run/update/qel-ai"
  cp -a "$run/release/qel-ai" "$run/update/qel-ai"
  echo "$1" >"$run/update/qel-ai/resources/app/version.txt"
  tar -C "$run/update" -czf "$run/update-$1.tar.gz" qel-ai
  minisign -S -s "$secret_key" -m "$run/update-$1.tar.gz" -x "$run/update-$1.tar.gz.minisig" \
    -t "version:$1" >/dev/null
  chmod 0644 "$run/update-$1.tar.gz"
}
drive() {  # drive <driver arguments>...: the replacement driver as nobody (A)
  user_of nobody
  "${as_user[@]}" "$driver" "$@" || true
}
package 1.6.0
package 1.6.1
replaced=$(drive "$run/update-1.6.0.tar.gz" "$bundle" "$run/nobody/tmp" 1.6.0 \
  "$(base64 -w0 "$run/update-1.6.0.tar.gz.minisig")")
[ "$replaced" = replaced ] || fail "the update as nobody: $replaced"
[ "$(readlink "$bundle")" = versions/1.6.0 ] || fail "the bundle path does not lead to 1.6.0"
[ "$(cat "$bundle/resources/app/version.txt")" = 1.6.0 ] || fail "the bundle was not replaced"
[ -z "$(changeable)" ] || fail "after the update, others than root may change: $(changeable)"
# B's backend keeps its own version: the folder its modules come from is the same and whole.
[ "$(backend_script "$b_shell")" = "$b_script" ] && [ -f "$b_script" ] &&
  [ "$(cat "$versions/$version/resources/app/version.txt" 2>/dev/null || echo "$version")" != 1.6.0 ] ||
  fail "B's backend lost its version's files to A's update"

launch games "updated"
c_shell=$launched
c_script=$(backend_script "$c_shell")
[ "$c_script" = "$versions/1.6.0/resources/app/backend.mjs" ] || fail "C's backend runs $c_script"

# A rolls 1.6.0 back; C goes on running it: its folder stays, whole, while C's shell holds it.
replaced=$(drive --rollback "$bundle" "$run/nobody/tmp" "$version")
[ "$replaced" = replaced ] || fail "the rollback as nobody: $replaced"
[ "$(readlink "$bundle")" = "versions/$version" ] || fail "the rollback did not lead back"
[ "$(cat "/opt/$identifier/qel-ai.rolled-back")" = 1.6.0 ] || fail "the install lists no rollback"
[ "$(cat "$versions/1.6.0/resources/app/version.txt")" = 1.6.0 ] && [ -f "$c_script" ] ||
  fail "C's backend lost its version's files to A's rollback"
close "$c_shell" "C after the rollback"
close "$b_shell" "B after the update and the rollback"

# 1.6.0, which no one runs now, goes with the next update; 1.6.0 itself is refused there.
replaced=$(drive "$run/update-1.6.0.tar.gz" "$bundle" "$run/nobody/tmp" 1.6.0 \
  "$(base64 -w0 "$run/update-1.6.0.tar.gz.minisig")")
[ "$replaced" != replaced ] || fail "1.6.0, rolled back on the install, was installed again"
replaced=$(drive "$run/update-1.6.1.tar.gz" "$bundle" "$run/nobody/tmp" 1.6.1 \
  "$(base64 -w0 "$run/update-1.6.1.tar.gz.minisig")")
[ "$replaced" = replaced ] || fail "the update to 1.6.1 as nobody: $replaced"
[ "$(ls "$versions")" = "$(printf '%s\n' 1.6.1 "$version" | sort)" ] ||
  fail "version folders left: $(ls "$versions")"

# A installed 1.6.1 and quit before its commit: one launch left in A's own record. B's instance
# runs it well and commits it for everyone; A's next launch, its last, then keeps it. (Every
# package here carries the test build's shell, which calls itself $version: the records and the
# commit name that version, and the helper's install of "1.6.1" cleared no commit of it.)
rm -f "$bundle.committed/$version"
user_of nobody
a_data=$run/nobody/home/.local/share/$identifier
mkdir -p "$a_data"
printf '{"version":"%s","previous":"1.5.11","launches_left":1,"shell_pid":0,"watched":false}\n' \
  "$version" >"$a_data/probation.json"
chmod 0600 "$a_data/probation.json"
chown -R nobody:nogroup "$run/nobody/home"
launch games "1.6.1, not yet committed"
for _ in $(seq 1 1200); do
  [ -f "$bundle.committed/$version" ] && break
  sleep 0.1
done
[ -f "$bundle.committed/$version" ] || fail "B's instance did not commit within two minutes"
close "$launched" "B after its commit"
launch nobody "A's last launch of 1.6.1"
close "$launched" "A on 1.6.1"
[ "$(readlink "$bundle")" = versions/1.6.1 ] || fail "A's stale launch count rolled 1.6.1 back"
[ ! -e "$a_data/probation.json" ] || fail "A's probation did not end: $(cat "$a_data/probation.json")"

# The uninstall leaves /opt and /usr/local as they were, but for the stand-in pkexec.
rm -rf "$run/download"
"$bundle/uninstall" >/dev/null || fail "uninstall failed"
rm -rf /usr/local/sbin
snapshot >"$run/after"
diff "$run/before" "$run/after" >&2 || fail "the uninstall left the folders changed"
echo "installed for everyone, run by two users across an update and its rollback, updated" \
  "through pkexec, uninstalled"
