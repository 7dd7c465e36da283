#!/usr/bin/env bash
# Runs a command as a native Wayland client of a private headless compositor (sway, with its
# software renderer) with a private D-Bus session bus:  with-sway.sh command args...
# sway refuses to run as root: run by root, the compositor runs as the user nobody and the
# command stays root's (the command's runtime folder is its own). The compositor and the bus end
# with the command; its status is returned.
set -euo pipefail
. "$(dirname "$0")/test_helpers.sh"

workdir=$(mktemp -d)
chmod 0755 "$workdir"
sway_pid=""
cleanup() {
  [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  remove_tree "$workdir"
  return 0
}
trap cleanup EXIT

compositor_runtime="$workdir/compositor"
mkdir -m 0700 "$compositor_runtime"
printf 'xwayland disable\n' >"$workdir/sway.config"
as_compositor=()
if [ "$(id -u)" = 0 ]; then
  chown nobody:nogroup "$compositor_runtime"
  chmod 0644 "$workdir/sway.config"
  as_compositor=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${as_compositor[@]}" env -i PATH="$PATH" HOME="$compositor_runtime" \
  XDG_RUNTIME_DIR="$compositor_runtime" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_RENDERER=pixman sway -c "$workdir/sway.config" >"$workdir/sway.log" 2>&1 &
sway_pid=$!

socket_ready() { ls "$compositor_runtime"/wayland-[0-9] >/dev/null 2>&1; }
if ! wait_for 120 socket_ready; then
  echo "with-sway: sway did not start" >&2
  cat "$workdir/sway.log" >&2
  exit 1
fi
socket=$(ls "$compositor_runtime"/wayland-[0-9] | head -n1)
# The command's runtime folder is its own, with a link to the compositor's socket: the web
# view's sandbox finds the socket only by a name in the runtime folder.
mkdir -m 0700 "$workdir/runtime"
ln -s "$socket" "$workdir/runtime/$(basename "$socket")"
export XDG_RUNTIME_DIR="$workdir/runtime"
export WAYLAND_DISPLAY="$(basename "$socket")"
export GDK_BACKEND=wayland
export LIBGL_ALWAYS_SOFTWARE=1
unset DISPLAY

status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
