#!/usr/bin/env bash
# The runtime check inside a runtime root (scripts/runtime-check.sh enters the root and runs
# this as root): a desktop user installs the release tarball, starts the application, sees the
# demo page, takes a full update and then a small one, and uninstalls it.
#   runtime-root.sh <folder>
# <folder> holds these scripts' node helpers and releases/ (scripts/fresh/make-releases.sh);
# the results (logs, screenshots) are written to <folder>/results. As root, this script trusts
# the releases' test CA through the system's store, makes the user, and runs itself again as
# that user, with a session bus of its own, on a virtual display.
set -euo pipefail
folder=$1
releases="$folder/releases" results="$folder/results"
user=desktop-user
identifier=ai.qel.desktop
port=8443

if [ "$(id -u)" = 0 ]; then
  install -m 0644 "$releases/keys/ca.pem" /usr/local/share/ca-certificates/qel-fresh-check.crt
  update-ca-certificates >"$folder/ca-certificates.log" 2>&1
  # The computer's identity, which an installed system has and the session bus needs.
  [ -s /etc/machine-id ] || dbus-uuidgen >/etc/machine-id
  useradd --create-home --shell /bin/bash "$user"
  uid=$(id -u "$user")
  mkdir -p "$results"
  chown "$user:" "$results"
  install -d -m 0700 -o "$user" -g "$user" "/run/user/$uid"
  # The service and the helpers run on the node of the release that users download, unpacked
  # for root's use here: the root has no node of its own.
  mkdir -p "$folder/runtime"
  tar -xzf "$releases/qel-ai-1.0.0-linux-x64.tar.gz" -C "$folder/runtime" qel-ai/node
  # Not exec'd: the namespace's first process adopts the processes that the application leaves
  # (its restarts, the swap helper's watch), and a shell reaps them quietly.
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="/home/$user" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$uid" \
    dbus-run-session -- bash "$0" "$folder"
  exit
fi

# The user's part.
node="$folder/runtime/qel-ai/node"
cd "$HOME"
started=$SECONDS
say() { echo "runtime-check: $((SECONDS - started)) s: $*"; }
shell_pid="" service_pid="" xvfb_pid=""
fail() {
  echo "runtime-check: FAIL after $((SECONDS - started)) s: $*" >&2
  if [ -s "$results/shell.err" ]; then
    echo "--- the application's standard error (last 40 lines, $results/shell.err):" >&2
    tail -n 40 "$results/shell.err" >&2
  fi
  exit 1
}
# Never changes the run's status.
cleanup() {
  [ -z "$shell_pid" ] || kill -KILL "$shell_pid" 2>/dev/null || true
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  return 0
}
trap cleanup EXIT
# wait_for <seconds> <what> <command...>: runs the command every tenth of a second until it
# succeeds; fails the check naming <what> when the seconds pass or the application has ended.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    if [ -n "$shell_pid" ] && ! kill -0 "$shell_pid" 2>/dev/null; then
      local status=0
      wait "$shell_pid" || status=$?
      shell_pid=""
      if grep -q 'error while loading shared libraries' "$results/shell.err"; then
        fail "the application cannot start: $(missing_libraries qel-ai-desktop) (status $status)"
      fi
      fail "the application ended with status $status while waiting for $what"
    fi
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within $1 s"
    sleep 0.1
  done
}
# missing_libraries <executable of the bundle>: what the loader cannot find for it, all of it
# (the loader itself stops at the first), or nothing.
missing_libraries() {
  ldd "$bundle/$1" 2>/dev/null |
    awk -v name="$1" '/not found/ { printf "%s%s", sep ? sep : name ": the loader finds no ", $1; sep = ", " }' || true
}
logged() { grep -q -- "$1" "$results/shell.err"; }
running_version() { [ "$("$node" "$folder/backend-request.mjs" "$shell_pid" version 2>/dev/null)" = "$1" ]; }
# The screen shows the demo page (scripts/fresh/screenshot.mjs); the last screenshot judged is
# kept as <results>/<name>.png.
shot=""
demo_page_shown() {
  xwd -root -silent -out "$results/$shot.xwd" 2>/dev/null &&
    "$node" "$folder/screenshot.mjs" "$results/$shot.xwd" "$results/$shot.png" >"$results/$shot.txt"
}
see_demo_page() {
  shot=$1
  wait_for 120 "demo page on the screen (screenshot $results/$shot.png: $(cat "$results/$shot.txt" 2>/dev/null))" demo_page_shown
  rm -f "$results/$shot.xwd"
  say "$(cat "$results/$shot.txt") ($results/$shot.png)"
}
home_listing() { (cd "$HOME" && find . | sort); }

# The display: a virtual screen, as a session's. Xvfb names the display it took once it
# accepts clients.
mkfifo "$results/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$results/display" \
  2>"$results/xvfb.log" &
xvfb_pid=$!
display=""
read -r -t 120 display <"$results/display" || true
rm -f "$results/display"
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$results/xvfb.log")"
export DISPLAY=":$display"
# Xvfb has neither a GPU nor GPU buffers to share: OpenGL in software, and the web view paints
# through its non-DMA-BUF path.
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1

# The install, from the downloaded tarball, per user.
mkdir -p Downloads
home_listing >"$results/home.before"
tar -xzf "$releases/qel-ai-1.0.0-linux-x64.tar.gz" -C Downloads
Downloads/qel-ai/install >"$results/install.out" 2>&1 || fail "install: $(cat "$results/install.out")"
rm -rf Downloads/qel-ai
home_listing >"$results/home.installed"
bundle="$HOME/.local/share/$identifier-app/qel-ai"
entry="$HOME/.local/share/applications/$identifier.desktop"
[ -x "$bundle/qel-ai-desktop" ] || fail "no application at $bundle"
[ "$(readlink -f "$HOME/.local/bin/qel-ai")" = "$bundle/launch" ] ||
  fail "the command qel-ai does not start the application's launcher"
say "1.0.0 installed in $bundle"
# The shell and the swap helper load with what this system has; the libraries each loads, by
# the names it asks for, go to the log.
missing=$(for executable in qel-ai-desktop qel-ai-swap; do missing_libraries "$executable"; echo; done)
[ -z "${missing//$'\n'/}" ] || fail "$(echo "$missing" | sed '/^$/d; 2,$s/^/  /')"
for executable in qel-ai-desktop qel-ai-swap; do
  say "ldd $executable: $(ldd "$bundle/$executable" | awk '{ print $1 }' | tr '\n' ' ')"
done

# The update service, serving 1.1.0's upload folder first.
ln -s "$releases/upload-1.1.0" "$results/site"
"$node" "$folder/serve-upload.mjs" "$port" "$releases/keys/server.pem" "$releases/keys/server.key" \
  "$results/site" "$results/service.log" >"$results/service.out" 2>&1 &
service_pid=$!
wait_for 60 "update service" grep -q listening "$results/service.out"

# Started as the desktop starts it: the entry's command line, without its field codes, from
# the home folder.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -1)
[ -n "$exec_line" ] || fail "the desktop entry has no Exec line"
eval "set -- ${exec_line//%[a-zA-Z]/}"
"$@" 2>"$results/shell.err" &
shell_pid=$!
wait_for 180 "page of the backend (\"demo backend: interface loaded\")" logged "demo backend: interface loaded"
running_version 1.0.0 || fail "the page shows another version than 1.0.0"
say "1.0.0 started from the desktop entry; its page has loaded"
see_demo_page 1.0.0

# The full update: the manifest names no index, so the package comes whole.
wait_for 180 "download of 1.1.0" logged "^\[qel\] update 1\.1\.0 downloaded$"
! logged "update 1\.1\.0: small update" || fail "1.1.0 came as a small update"
grep -q "^GET /releases/qel-ai-1\.1\.0-linux-x64\.tar\.gz 200 " "$results/service.log" ||
  fail "the package of 1.1.0 was not downloaded: $(cat "$results/service.log")"
say "1.1.0 downloaded as a full package"
# From here on the service offers 1.2.0, to the restarted application.
ln -sfn "$releases/upload-1.2.0" "$results/site"
"$node" "$folder/backend-request.mjs" "$shell_pid" install || fail "the install request failed"
wait_for 180 "restart into 1.1.0" running_version 1.1.0
say "1.1.0 installed and running"
wait_for 120 "commit of 1.1.0" logged "^\[qel\] update 1\.1\.0 committed"

# The small update: the index and what 1.1.0 lacks.
wait_for 180 "download of 1.2.0" logged "^\[qel\] update 1\.2\.0 downloaded$"
logged "^\[qel\] update 1\.2\.0: small update of " ||
  fail "1.2.0 did not come as a small update: $(grep '\[qel\]' "$results/shell.err")"
! grep -q "^GET /releases/qel-ai-1\.2\.0-linux-x64\.tar\.gz " "$results/service.log" ||
  fail "the small update downloaded the package"
say "$(grep -o "update 1\.2\.0: small update of .*" "$results/shell.err")"
"$node" "$folder/backend-request.mjs" "$shell_pid" install || fail "the install request failed"
wait_for 180 "restart into 1.2.0" running_version 1.2.0
say "1.2.0 installed and running"
see_demo_page 1.2.0

# Quit, as closing the window does, then the uninstall.
kill -TERM "$shell_pid"
pid=$shell_pid shell_pid=""
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$pid" 2>/dev/null || fail "the application did not end on TERM"
"$bundle/uninstall" >"$results/uninstall.out" 2>&1 || fail "uninstall: $(cat "$results/uninstall.out")"
# What the install placed is gone; the user's data folder (and the folders that hold it) stay.
data="./.local/share/$identifier"
[ -d "$HOME/$data" ] || fail "the uninstall removed the data folder"
left=$(comm -12 <(comm -13 "$results/home.before" "$results/home.installed") <(home_listing) |
  grep -vxF -e . -e ./.local -e ./.local/share || true)
[ -z "$left" ] || fail "the uninstall left: $left"
say "uninstalled; what the install placed is gone"
