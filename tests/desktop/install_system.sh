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
# they were.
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
entry=/usr/local/share/applications/$identifier.desktop
[ -x "$bundle/qel-ai-desktop" ] || fail "no bundle at $bundle"
grep -qxF "Exec=\"$bundle/qel-ai-desktop\"" "$entry" || fail "the entry runs $(grep ^Exec= "$entry")"
[ "$(readlink -f /usr/local/bin/qel-ai)" = "$bundle/qel-ai-desktop" ] || fail "no command qel-ai"
[ -e "/usr/local/share/icons/hicolor/256x256/apps/$identifier.png" ] || fail "no icon"
[ -z "$(find "/opt/$identifier" \( ! -user root -o -perm /022 \) -print)" ] ||
  fail "others than root may change: $(find "/opt/$identifier" \( ! -user root -o -perm /022 \) -print)"

# Another user, with a home and runtime folder of its own.
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
mkdir -p "$run/user/home" "$run/user/runtime" "$run/user/tmp"
chown -R nobody:nogroup "$run/user"
chmod 0700 "$run/user/runtime"
user_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY"
  GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
  HOME="$run/user/home" XDG_RUNTIME_DIR="$run/user/runtime" TMPDIR="$run/user/tmp"
  XDG_DATA_DIRS=/usr/local/share:/usr/share)

launch_and_close() {  # launch_and_close <what>: the entry, as the other user, shows its window
  "${as_user[@]}" "${user_env[@]}" dbus-run-session -- gio launch "$entry" ||
    fail "gio launch as nobody failed ($1)"
  local window="" pid
  for _ in $(seq 1 1200); do
    window=$(xdotool search --onlyvisible --classname "^$identifier\$" 2>/dev/null | head -1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window of class $identifier within two minutes ($1)"
  pid=$(xprop -id "$window" _NET_WM_PID | awk '{ print $3 }')
  [ "$(stat -c %U "/proc/$pid")" = nobody ] || fail "the window's program runs as $(stat -c %U "/proc/$pid")"
  [ "$(readlink "/proc/$pid/exe")" = "$bundle/qel-ai-desktop" ] ||
    fail "the window's program is $(readlink "/proc/$pid/exe") ($1)"
  kill -TERM "$pid"
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "the shell did not end on TERM ($1)"
}
launch_and_close "installed"

# The stand-in pkexec, setuid root, in a folder that only root may change.
mkdir -p /usr/local/sbin
install -o root -g nogroup -m 04750 "$pkexec" /usr/local/sbin/pkexec

# An update signed for 1.6.0: the user may not replace the bundle, so the helper does.
cp -a "$run/release/qel-ai" "$run/update/qel-ai"
echo 1.6.0 >"$run/update/qel-ai/resources/app/version.txt"
tar -C "$run/update" -czf "$run/update.tar.gz" qel-ai
minisign -S -s "$secret_key" -m "$run/update.tar.gz" -x "$run/update.tar.gz.minisig" \
  -t "version:1.6.0" >/dev/null
chmod 0644 "$run/update.tar.gz"
replaced=$("${as_user[@]}" "${user_env[@]}" "$driver" "$run/update.tar.gz" "$bundle" \
  "$run/user/tmp" 1.6.0 "$(base64 -w0 "$run/update.tar.gz.minisig")") || true
[ "$replaced" = replaced ] || fail "the update as nobody: $replaced"
[ "$(cat "$bundle/resources/app/version.txt")" = 1.6.0 ] || fail "the bundle was not replaced"
[ -z "$(find "/opt/$identifier" \( ! -user root -o -perm /022 \) -print)" ] ||
  fail "after the update, others than root may change the bundle"
launch_and_close "updated"

# The uninstall leaves /opt and /usr/local as they were, but for the stand-in pkexec.
rm -rf "$run/download"
"$bundle/uninstall" >/dev/null || fail "uninstall failed"
rm -rf /usr/local/sbin
snapshot >"$run/after"
diff "$run/before" "$run/after" >&2 || fail "the uninstall left the folders changed"
echo "installed for everyone, launched by nobody, updated through pkexec, uninstalled"
