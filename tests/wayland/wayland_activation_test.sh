#!/usr/bin/env bash
# wayland_activation_test.sh <qel-ai-desktop> <activation_token tool> <cover_window tool>
# Starts sway with its headless backend as the unprivileged user nobody and runs the shell on it
# natively (GTK's Wayland backend). The window shows with the identifier as its app id and the
# product name as its title; another window then covers it and takes the focus; a second launch
# with an activation token from the compositor hands over, ends with status 0, and the first
# instance's window has the focus again; a launch with an over-long token hands over without it.
# The backend never sees a launch's token.
set -uo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
executable=$1
token_tool=$2
cover_tool=$3
IDENTIFIER=ai.qel.desktop

work=$(mktemp -d)
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work" 2>/dev/null
  return 0
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

runtime="$work/runtime"
home="$work/home"
bundle="$work/qel-ai"
mkdir -p "$runtime" "$home" "$bundle/resources/app"
chown nobody:nogroup "$runtime" "$home"
chmod 0700 "$runtime"
cp "$executable" "$bundle/qel-ai-desktop"
ln -s "$(command -v node)" "$bundle/node"
# nobody runs its programs from here: the build folder may be closed to other users (a home
# folder of mode 0700).
install -m 0755 "$token_tool" "$work/activation_token"
install -m 0755 "$cover_tool" "$work/cover_window"
token_tool="$work/activation_token" cover_tool="$work/cover_window"
# The stand-in backend writes down the activation variables it was started with, then idles
# until it is told to quit.
cat >"$bundle/resources/app/backend.mjs" <<'JS'
import { writeFileSync } from 'node:fs';
const seen = ['XDG_ACTIVATION_TOKEN', 'DESKTOP_STARTUP_ID']
  .map((name) => `${name}=${process.env[name] ?? ''}`).join('\n');
writeFileSync(`${process.env.HOME}/backend-env.txt`, `${seen}\n`);
process.stdin.on('data', (d) => { if (String(d).includes('quit')) process.exit(0); });
process.stdin.on('end', () => process.exit(0));
JS
chmod -R a+rX "$bundle"

# An activation request raises the window (sway's default only marks it urgent).
cat >"$work/sway.config" <<'CONF'
focus_on_window_activation focus
xwayland disable
CONF

# Both run in a subshell of their own (a command substitution or a background job), which they
# replace, so that a background job's process id is the program's.
# A sanitizer build's options (its leak suppressions) pass through the cleared environment.
as_nobody() {
  local sanitizers=()
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!name:-}" ] && sanitizers+=("$name=${!name}")
  done
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$runtime" "${sanitizers[@]}" "$@"
}

as_nobody WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$work/sway.config" >"$work/sway.log" 2>&1 &
pids+=($!)
sway_pid=$!

find_socket() {
  wayland=$(cd "$runtime" && ls wayland-[0-9] 2>/dev/null | head -n1)
  swaysock=$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n1)
  [ -n "$wayland" ] && [ -n "$swaysock" ]
}
if ! wait_for 120 find_socket; then
  echo "sway did not start:"
  cat "$work/sway.log"
  exit 1
fi

# A client of the compositor, as nobody.
client() {
  as_nobody WAYLAND_DISPLAY="$wayland" GDK_BACKEND=wayland LIBGL_ALWAYS_SOFTWARE=1 "$@"
}

# The windows of the tree as lines "app_id<TAB>name<TAB>focused".
windows() {
  SWAYSOCK="$swaysock" swaymsg -r -t get_tree 2>/dev/null | node -e '
    let text = ""; process.stdin.on("data", (d) => (text += d)).on("end", () => {
      const walk = (node) => {
        if (node.app_id !== undefined && node.app_id !== null)
          console.log(`${node.app_id}\t${node.name}\t${node.focused}`);
        for (const child of [...(node.nodes || []), ...(node.floating_nodes || [])]) walk(child);
      };
      walk(JSON.parse(text || "{}"));
    });'
}
# A later launch with the activation token $2 and the arguments after it, as a launcher starts
# it; its output goes to $work/$1.log. Returns its exit status, or 124 when it has not ended
# within a minute (it is then stopped: it did not hand over).
later_launch() {
  local name=$1 token=$2
  shift 2
  client XDG_ACTIVATION_TOKEN="$token" "$bundle/qel-ai-desktop" "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  if ! wait_for 60 bash -c "! kill -0 $pid 2>/dev/null || grep -q '^State:.*Z' /proc/$pid/status"; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
  fi
  wait "$pid"
}

focused_app() { windows | awk -F'\t' '$3 == "true" { print $1 }'; }
is_focused() { [ "$(focused_app)" = "$1" ]; }
# Whether the window came forward for a launch's token. sway 1.7 (Debian 12) raises a window for
# a token that names no seat, which is all that a compositor without input devices hands out;
# sway from 1.9 on (Debian 13) drops such a token, so that there the raise cannot be seen and
# the rest of the hand-over alone is checked.
raise_seen=1
sway_version=$(sway --version | grep -o '[0-9][0-9.]*' | head -n1)
if [ "$(printf '%s\n1.9\n' "$sway_version" | sort -V | head -n1)" = 1.9 ]; then
  raise_seen=0
  echo "sway $sway_version drops a token without a seat: the raise is not checked here"
fi
raised() { [ "$raise_seen" = 0 ] || is_focused "$1"; }

# The first instance, launched with a token of its own, which its backend must not inherit.
first_token=$(client "$token_tool")
[ -n "$first_token" ] || fail "the compositor gave no activation token"
client XDG_ACTIVATION_TOKEN="$first_token" DESKTOP_STARTUP_ID="$first_token" \
  "$bundle/qel-ai-desktop" >"$work/first.log" 2>&1 &
pids+=($!)
first_pid=$!

if ! wait_for 120 bash -c "[ -n \"\$(SWAYSOCK='$swaysock' swaymsg -r -t get_tree | grep '\"app_id\": \"$IDENTIFIER\"')\" ]"; then
  fail "no window with app id $IDENTIFIER"
  cat "$work/first.log"
fi
line=$(windows | awk -F'\t' -v id="$IDENTIFIER" '$1 == id')
echo "window: $line"
[ "$(cut -f2 <<<"$line")" = "QEL AI" ] || fail "the title is not \"QEL AI\": $line"
wait_for 60 is_focused "$IDENTIFIER" || fail "the first window did not take the focus"

# Another application's window covers it and takes the focus.
client "$cover_tool" >"$work/cover.log" 2>&1 &
pids+=($!)
wait_for 120 is_focused qel-test-cover || fail "the covering window did not take the focus"
echo "focused before the second launch: $(focused_app)"

# The second launch, with a token from the compositor as a launcher gives it.
token=$(client "$token_tool")
later_launch second "$token" --second
status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with status $status: $(cat "$work/second.log")"
if wait_for 60 raised "$IDENTIFIER"; then
  echo "focused after the second launch: $(focused_app)"
else
  fail "the window did not come forward: $(focused_app) has the focus"
fi
[ "$(windows | grep -c "^$IDENTIFIER")" -eq 1 ] || fail "more than one window of the shell"

# A launch handed a token over 4 KiB (too long for one Wayland message) still hands over, and
# the token goes no further: the first instance lives on and raises its window for the next
# launch with a token from the compositor. Its requests are carried out in order, so the next
# launch's raise shows that the long one's was done without harm.
long_token=$(printf 't%.0s' $(seq 5000))
later_launch long "$long_token" --long-token
status=$?
[ "$status" -eq 0 ] || fail "the launch with a long token ended with status $status: $(cat "$work/long.log")"
SWAYSOCK="$swaysock" swaymsg '[app_id=qel-test-cover] focus' >/dev/null
wait_for 60 is_focused qel-test-cover || fail "the covering window did not take the focus again"
token=$(client "$token_tool")
later_launch third "$token" --third
status=$?
[ "$status" -eq 0 ] || fail "the launch after the long token ended with status $status: $(cat "$work/third.log")"
wait_for 60 raised "$IDENTIFIER" || fail "the window did not come forward after the long token: $(focused_app) has the focus"
kill -0 "$first_pid" 2>/dev/null || fail "the first instance ended after the launch with a long token"
[ "$(windows | grep -c "^$IDENTIFIER")" -eq 1 ] || fail "more than one window of the shell"

# The first instance quits through its exit path; its backend had no token.
kill -TERM "$first_pid"
wait "$first_pid"
status=$?
[ "$status" -eq 0 ] || fail "the first instance ended with status $status"
echo "the backend saw: $(tr '\n' ' ' <"$home/backend-env.txt")"
grep -qx 'XDG_ACTIVATION_TOKEN=' "$home/backend-env.txt" || fail "the backend got XDG_ACTIVATION_TOKEN"
grep -qx 'DESKTOP_STARTUP_ID=' "$home/backend-env.txt" || fail "the backend got DESKTOP_STARTUP_ID"

if [ "$failures" -gt 0 ]; then
  echo "--- first instance"; cat "$work/first.log"
  echo "--- sway"; tail -n 30 "$work/sway.log"
fi
[ "$failures" -eq 0 ]
