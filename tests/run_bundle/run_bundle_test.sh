#!/usr/bin/env bash
# run_bundle_test.sh <source folder> <qel-ai-desktop> <staged bundle with the demo backend>
# Runs scripts/run-bundle.sh without a display on a bundle with the demo backend, once for each
# way a run is stopped: SIGTERM or SIGINT to the process started, or a Ctrl+C (SIGINT to its
# whole process group, as a terminal sends it). Each run must end with status 0, its backend
# stopped with "quit", and no process of the run left behind.
set -uo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
source_dir=$1
executable=$2
staged=$3

work=$(mktemp -d)
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill -KILL -- "-$run_pid" 2>/dev/null
  rm -rf "$work" 2>/dev/null
  return 0
}
trap cleanup EXIT

bundle="$work/bundle/qel-ai"
mkdir -p "$bundle/resources" "$work/home"
cp "$executable" "$bundle/qel-ai-desktop"
ln -s "$staged/node" "$bundle/node"
cp -R -P "$staged/resources/app" "$bundle/resources/app"

failures=0
fail() {
  echo "FAIL ($1): $2"
  failures=$((failures + 1))
}

# Processes whose environment carries this run's mark: every process the run started.
run_processes() {
  grep -lsa "QEL_RUN_MARK=$1" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|/proc/\([0-9]*\)/environ|\1|' | while read -r pid; do
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}

for way in "SIGTERM to the run" "SIGINT to the run" "Ctrl+C to the run's process group"; do
  mark="$RANDOM$RANDOM"
  out="$work/output-$mark.txt"
  # A session of its own, so that the run is a process group that a Ctrl+C can reach as a whole;
  # signals at their defaults, as a terminal leaves them.
  setsid env --default-signal=INT,TERM -u DISPLAY -u WAYLAND_DISPLAY QEL_RUN_MARK="$mark" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" \
    "$source_dir/scripts/run-bundle.sh" "$bundle" >"$out" 2>&1 &
  run_pid=$!

  # The window shows the backend's page once the demo backend says its interface has loaded.
  if ! wait_for 240 grep -q "demo backend: interface loaded" "$out"; then
    fail "$way" "the backend's page never loaded"
    cat "$out"
    kill -KILL -- "-$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
    run_pid=""
    continue
  fi

  case $way in
    "SIGTERM to the run") kill -TERM "$run_pid" ;;
    "SIGINT to the run") kill -INT "$run_pid" ;;
    *) kill -INT -- "-$run_pid" ;;
  esac
  started=$(date +%s%N)
  if ! wait_for 60 bash -c "! kill -0 $run_pid 2>/dev/null || grep -q '^State:.*Z' /proc/$run_pid/status"; then
    fail "$way" "the run did not end"
  fi
  wait "$run_pid"
  status=$?
  ended=$(date +%s%N)
  run_pid=""
  echo "$way: ended with status $status after $(((ended - started) / 1000000)) ms"

  [ "$status" -eq 0 ] || fail "$way" "status $status"
  grep -q 'demo backend: received "quit"' "$out" || fail "$way" "the backend was not told to quit"
  # (A session-bus client that Ctrl+C ends with the rest of the group may leave GDBus's "Error
  # writing credentials to socket: ... Broken pipe": that is the bus, not the display.)
  if grep -viE "writing credentials to socket" "$out" | grep -qiE "X connection|broken pipe|Error 1"; then
    fail "$way" "the display went under the shell"
  fi
  if ! wait_for 30 bash -c "[ -z \"\$(grep -lsa 'QEL_RUN_MARK=$mark' /proc/[0-9]*/environ)\" ]"; then
    fail "$way" "processes of the run remain:"
    run_processes "$mark"
  fi
  if [ "$failures" -gt 0 ]; then
    echo "--- output of the run"
    cat "$out"
  fi
done

[ "$failures" -eq 0 ]
