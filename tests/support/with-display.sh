#!/usr/bin/env bash
# Runs a command on a private virtual display with a window manager and a private D-Bus
# session bus:  with-display.sh [--no-wm] command args...
# The display, the window manager and the bus end with the command; its status is returned.
# SIGINT, SIGTERM and SIGHUP to this script (a Ctrl+C at the terminal too) reach the command
# as SIGTERM, and the display goes only once the command has ended, so that the command can
# end through its own exit path while the display is still there.
set -euo pipefail

wm=1
if [ "${1:-}" = "--no-wm" ]; then
  wm=0
  shift
fi

workdir=$(mktemp -d)
# Never changes the command's status: under `set -e` a failing step here would. Programs of the
# run (WebKit's helper processes) may still be clearing their files in the runtime folder while
# it is removed, so the removal is tried again for a while.
# The processes of the command's session that still run (ended ones not yet reaped do not count).
session_left() {
  ps -o pid=,stat= -s "$session_pid" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'
}
cleanup() {
  # What the command's session still runs once the command has gone (the accessibility bus that
  # the session bus started, say) is ended first, while the display that it may hold a
  # connection to is still there.
  if [ -n "${session_pid:-}" ]; then
    session_left | xargs -r kill 2>/dev/null || true
    for _ in $(seq 1 100); do
      [ -z "$(session_left)" ] && break
      sleep 0.05
    done
  fi
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  for _ in $(seq 1 100); do
    rm -rf "$workdir" 2>/dev/null && [ ! -e "$workdir" ] && break
    sleep 0.1
  done
  return 0
}
trap cleanup EXIT

# -displayfd lets Xvfb pick a free display number, so tests may run side by side. It writes the
# number once it accepts clients; reading it through a FIFO waits for exactly that (or for Xvfb
# to end), with a deadline that a busy machine cannot reach. -noreset: the server would
# otherwise start afresh whenever its last client leaves, dropping a client that is just
# connecting, such as a window manager slow to start while the readiness check below leaves.
mkfifo "$workdir/display"
# The display, the window manager and the command each run in a session of their own: a Ctrl+C
# at the terminal, which reaches the whole foreground process group, would otherwise end the
# display under the command.
setsid Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$workdir/display" \
  2>"$workdir/xvfb.log" &
xvfb_pid=$!
display=""
read -r -t 120 display <"$workdir/display" || true
if [ -z "$display" ]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$workdir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
# Xvfb has no GPU buffers to share: the web view paints through its non-DMA-BUF path.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# A private runtime folder, so that per-user rendezvous points (such as the single-instance
# socket) of programs on this display never meet those of other runs.
mkdir -m 0700 "$workdir/runtime"
export XDG_RUNTIME_DIR="$workdir/runtime"
unset WAYLAND_DISPLAY

# Whether the window manager started last runs and has announced itself on the root window.
wm_ready() {
  kill -0 "$wm_pid" 2>/dev/null &&
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

if [ "$wm" = 1 ]; then
  # A window mapped before the window manager runs is neither placed nor focused as the tests
  # expect, and minimising it goes unanswered: start the command only once openbox has
  # announced itself. Should openbox end at its start, it is started again (twice at most),
  # and what it said is shown.
  for attempt in 1 2 3; do
    # What an openbox that ended left on the root window must not pass for a running one.
    xprop -root -remove _NET_SUPPORTING_WM_CHECK 2>/dev/null || true
    setsid openbox --sm-disable >"$workdir/openbox.log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 1200); do
      wm_ready && break
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.1
    done
    wm_ready && break
    echo "with-display: openbox did not start (attempt $attempt):" >&2
    cat "$workdir/openbox.log" >&2
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
    wm_pid=""
  done
  [ -n "$wm_pid" ] || exit 1
fi

# The command writes its process id before it starts, so that signals can be passed to it alone:
# the bus must stay until the command has ended.
setsid dbus-run-session -- sh -c 'echo $$ >"$0"; exec "$@"' "$workdir/command.pid" "$@" &
session_pid=$!
pass_on() {
  local pid=""
  while kill -0 "$session_pid" 2>/dev/null; do
    pid=$(cat "$workdir/command.pid" 2>/dev/null || true)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  return 0
}
trap pass_on INT TERM HUP
# A trapped signal cuts `wait` short while the command still runs: wait again until it has ended.
status=0
while :; do
  wait "$session_pid" && status=0 || status=$?
  kill -0 "$session_pid" 2>/dev/null || break
done
exit "$status"
