#!/usr/bin/env bash
# Starts the shell from a staged bundle. Without a display it runs the shell on a virtual
# display and writes a screenshot of the screen every few seconds, so the window can be seen.
set -euo pipefail
bundle=$(cd "${1:-build/bundle/qel-ai}" && pwd)

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$bundle/qel-ai-desktop"
fi

shot="$(dirname "$bundle")/screenshot.png"
echo "No display found: running on a virtual display."
echo "A screenshot of the window is written every 3 seconds to: $shot"
echo "Press Ctrl+C to quit."
# with-display.sh passes SIGINT, SIGTERM and SIGHUP (and a Ctrl+C) on to this inner script as
# SIGTERM, which the shell takes as a quit: it stops its backend with "quit" and ends with
# status 0 while the virtual display is still there. The pause between two screenshots is a
# process of its own, so that a signal or the shell's end cuts it short.
exec "$(dirname "$0")/../tests/support/with-display.sh" bash -c '
  shot=$1; app=$2
  "$app" &
  app_pid=$!
  pause_pid=""
  trap "kill -TERM \$app_pid 2>/dev/null" INT TERM HUP
  while kill -0 $app_pid 2>/dev/null; do
    sleep 3 &
    pause_pid=$!
    wait -n $app_pid $pause_pid || true
    kill $pause_pid 2>/dev/null || true
    kill -0 $app_pid 2>/dev/null || break
    import -window root "$shot.tmp.png" 2>/dev/null && mv "$shot.tmp.png" "$shot"
  done
  wait $app_pid
' run-bundle "$shot" "$bundle/qel-ai-desktop"
