# Helpers for the test scripts, which source this file.

# remove_tree <folder>: removes the folder, trying again for a while: programs of the run
# (WebKit's helper processes) may still be clearing their files in it. Never fails.
remove_tree() {
  for _ in $(seq 1 100); do
    rm -rf "$1" 2>/dev/null && [ ! -e "$1" ] && return 0
    sleep 0.1
  done
  return 0
}

# wait_for <seconds> <command...>: runs the command every tenth of a second until it succeeds
# (0) or the seconds have passed (1).
wait_for() {
  local deadline=$1
  shift
  local end=$((SECONDS + deadline))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
