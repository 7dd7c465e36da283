#!/usr/bin/env bash
# Runs a command on a private virtual display with a window manager and a private D-Bus
# session bus:  with-display.sh [--no-wm] command args...
# The display, the window manager and the bus end with the command; its status is returned.
set -euo pipefail

wm=1
if [ "${1:-}" = "--no-wm" ]; then
  wm=0
  shift
fi

workdir=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT

# -displayfd lets Xvfb pick a free display number, so tests may run side by side.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$workdir/display" 2>"$workdir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$workdir/display" ] && break
  sleep 0.05
done
if [ ! -s "$workdir/display" ]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$workdir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$workdir/display")"
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
# Xvfb has no GPU buffers to share: the web view paints through its non-DMA-BUF path.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# A private runtime folder, so that per-user rendezvous points (such as the single-instance
# socket) of programs on this display never meet those of other runs.
mkdir -m 0700 "$workdir/runtime"
export XDG_RUNTIME_DIR="$workdir/runtime"
unset WAYLAND_DISPLAY

if [ "$wm" = 1 ]; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
fi

dbus-run-session -- "$@"
