#!/usr/bin/env bash
# The typical update run, on the display that tests/support/with-display.sh provides:
#   e2e_update.sh <source folder> <work folder> <1.5.12 build> <1.6.0 build> <keys> <port>
#                 [package | small | small-spoilt | rotated | rollback-backend | rollback-shell
#                  <release tool> <signing keys> <1.6.1 build>]
# A 1.5.12 bundle in a temporary folder, with a test backend, finds 1.6.0 on a local HTTPS
# service, downloads it, installs it on the backend's request and restarts into it.
# "small": the release tool makes the release with its store (1.5.12's release first, so the
# store holds what users have), and the update must take only what 1.5.12 lacks; 1.6.0's shell
# and app folder differ. "small-spoilt": one object of the store is spoilt, and the update
# must fall back to the package by itself. "rotated": the small update across a change of keys;
# the 1.5.12 build trusts two keys, and the release is signed with the key of <signing keys>
# (the folder of another key pair), the only one its 1.6.0 build trusts.
# In each, 1.6.0 is on probation after the restart: the previous bundle is kept beside it until
# it is committed, 3 s after its page loaded.
# "rollback-backend": 1.6.0's backend dies at start; "rollback-shell": 1.6.0's executable is a
# script that ends with status 127 at once. Both must end on 1.5.12 with the bundle and the
# data folder as they were, 1.6.0 never offered again, and then 1.6.1 installed and committed.
set -euo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
src=$1 work=$2 build_old=$3 build_new=$4 keys=$5 port=$6 mode=${7:-package} tool=${8:-}
signing_keys=${9:-$keys} build_next=${10:-}

run=$(mktemp -d "$work/run.XXXXXX")
started=$(date +%s.%N)
say() { awk -v a="$started" -v b="$(date +%s.%N)" -v m="$*" 'BEGIN { printf "%5.1f s  %s\n", b - a, m }'; }
shell_pid="" service_pid="" other_pid="" keep=${E2E_KEEP:-0}
# Never changes the run's status: under `set -e` a failing step here would.
cleanup() {
  [ -n "$shell_pid" ] && kill -KILL "$shell_pid" 2>/dev/null || true
  [ -n "$other_pid" ] && kill -KILL "$other_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # The backends end at the end of their input, once the shell has gone.
  for _ in $(seq 1 300); do
    pgrep -f "$run/" >/dev/null || break
    sleep 0.1
  done
  if [ "$keep" = 1 ]; then
    echo "kept $run" >&2
  else
    # The shell's WebKit processes may still be clearing their files in the run's folders.
    remove_tree "$run"
  fi
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in backend.log shell.err service.log; do
    echo "--- $f" >&2
    cat "$run/$f" >&2 2>/dev/null || true
  done
  keep=1
  exit 1
}

# A private home, data folder and temporary folder: what the install leaves is seen here.
mkdir -p "$run/home" "$run/tmp" "$run/apps" "$run/site" "$run/package"
export HOME="$run/home" XDG_DATA_HOME="$run/home/data" XDG_CACHE_HOME="$run/home/cache"
export XDG_CONFIG_HOME="$run/home/config" TMPDIR="$run/tmp"
export E2E_BACKEND_LOG="$run/backend.log" E2E_TIMES="$run/times.log"
: >"$E2E_BACKEND_LOG"
: >"$E2E_TIMES"

# The installed 1.5.12 bundle and the 1.6.0 package, both with the test backend.
"$src/scripts/stage-bundle.sh" "$build_old" >/dev/null
"$src/scripts/stage-bundle.sh" "$build_new" >/dev/null
bundle="$run/apps/qel-ai"
cp -a "$build_old/bundle/qel-ai" "$bundle"
cp -a "$build_new/bundle/qel-ai" "$run/package/qel-ai"
cp "$src/tests/e2e_update/backend.mjs" "$bundle/resources/app/backend.mjs"
cp "$src/tests/e2e_update/backend.mjs" "$run/package/qel-ai/resources/app/backend.mjs"
case $mode in
rollback-backend) cp "$src/tests/e2e_update/dying_backend.mjs" "$run/package/qel-ai/resources/app/backend.mjs" ;;
rollback-shell)
  # As a shell that cannot load a library ends: status 127 before any code of its own runs.
  printf '#!/bin/sh\necho "$$ died $(date +%%s%%3N)" >>"$E2E_TIMES"\nexit 127\n' >"$run/package/qel-ai/qel-ai-desktop"
  ;;
esac
store_args=()
if [ "$mode" = package ] || [[ $mode == rollback-* ]]; then
  tar -C "$run/package" -czf "$run/site/pkg.tgz" qel-ai
  minisign -S -s "$keys/update.key" -m "$run/site/pkg.tgz" -x "$run/site/pkg.tgz.minisig" \
    -t "version:1.6.0" >/dev/null
else
  # 1.6.0's app folder differs from 1.5.12's by one file.
  echo "new in 1.6.0" >"$run/package/qel-ai/resources/app/release-notes.txt"
  store="$run/release/store"
  "$tool" package "$bundle" --version 1.5.12 --out-dir "$run/release/1.5.12" --store "$store" --level 3 >/dev/null
  "$tool" package "$run/package/qel-ai" --version 1.6.0 --out-dir "$run/release" --store "$store" --level 3 >/dev/null
  "$tool" sign "$run/release/qel-ai-1.6.0-linux-x64.tar.gz" --key "$signing_keys/update.key" \
    --index "$store/index/1.6.0.json" </dev/null >/dev/null
  cp "$run/release/qel-ai-1.6.0-linux-x64.tar.gz" "$run/site/pkg.tgz"
  cp "$run/release/qel-ai-1.6.0-linux-x64.tar.gz.minisig" "$run/site/pkg.tgz.minisig"
  store_args=("$store" "$store/index/1.6.0.json.minisig")
  sha_of() { sha256sum "$1" | cut -d' ' -f1; }
  (cd "$bundle" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | sort -u) >"$run/old.sha"
  spoilt=""
  if [ "$mode" = small-spoilt ]; then
    spoilt="$store/files/$(sha_of "$run/package/qel-ai/resources/app/release-notes.txt").zst"
    # It begins as a zstd frame does, so that it is downloaded and fails only as it decodes.
    printf '\x28\xb5\x2f\xfdnot zstd at all' >"$spoilt"
  fi
fi

say "bundle and signed package ready ($mode)"
start_service() {  # start_service <package> <version> [<store> <index signature>]
  local package=$1 version=$2
  shift 2
  : >"$run/service.out"
  node "$src/tests/e2e_update/update_service.mjs" "$port" "$keys/server.pem" "$keys/server.key" \
    "$package" "$package.minisig" "$version" "$run/service.log" "$@" >"$run/service.out" 2>&1 &
  service_pid=$!
  # A minute: node starting on a busy machine with two cores can take many seconds.
  for _ in $(seq 1 600); do
    grep -q listening "$run/service.out" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || fail "the update service did not start: $(cat "$run/service.out")"
    sleep 0.1
  done
  grep -q listening "$run/service.out" 2>/dev/null || fail "the update service did not start in time"
}
start_service "$run/site/pkg.tgz" 1.6.0 "${store_args[@]}"
listing() { (cd "$1" && find . -printf '%P %y %m %s %l\n' | sort); }
listing "$bundle" >"$run/installed.listing"
data="$XDG_DATA_HOME/ai.qel.desktop"
mkdir -p -m 700 "$data"
echo "the user's own" >"$data/own-file"

# The run: the shell starts from its bundle; the restart keeps its process id.
# An argument that the shell ignores; the restart must pass it on.
"$bundle/qel-ai-desktop" e2e-argument 2>"$run/shell.err" &
shell_pid=$!

wait_for_log() {  # wait_for_log <seconds> <pattern> [<file>, backend.log by default]
  for _ in $(seq 1 $(($1 * 10))); do
    grep -q -- "$2" "${3:-$E2E_BACKEND_LOG}" && return 0
    sleep 0.1
  done
  fail "no \"$2\" in ${3:-the backend log} within $1 s"
}
# Waits for a process that is not this script's child to end.
wait_gone() {
  for _ in $(seq 1 600); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "process $1 did not end"
}
time_of() { awk -v e="$1" '$2 == e { print $3 }' "$E2E_TIMES" | tail -1; }
say "1.5.12 started"

if [[ $mode == rollback-* ]]; then
  # 1.6.0 is installed, fails, and 1.5.12 is back, told so; no one acted.
  wait_for_log 240 "^[0-9]* in update-rolled-back 1\.6\.0\$"
  back_pid=$(awk '$2 == "in" && $3 == "update-rolled-back" { print $1; exit }' "$E2E_BACKEND_LOG")
  back_line=$(awk -v pid="$back_pid" '$1 == pid && $2 == "start"' "$E2E_BACKEND_LOG")
  [ "$back_line" = "$back_pid start 1.5.12 $bundle/resources/app ${back_line##* }" ] ||
    fail "the backend told of the rollback started as: $back_line"
  other_pid=${back_line##* }
  say "1.6.0 rolled back; 1.5.12 runs again (shell $other_pid)"
  died=$(time_of died) back=$(awk -v pid="$back_pid" '$1 == pid && $2 == "start" { print $3 }' "$E2E_TIMES")
  [ -n "$died" ] && [ -n "$back" ] || fail "no times: $(cat "$E2E_TIMES")"
  say "measured: from 1.6.0's death to 1.5.12's backend started: $((back - died)) ms"
  # Five seconds is the goal; a loaded machine with two cores is given three times that.
  [ $((back - died)) -lt 15000 ] || fail "the rollback took $((back - died)) ms"
  case $mode in
  rollback-backend)
    [ "$other_pid" = "$shell_pid" ] || fail "the rollback did not restart the same process"
    grep -q "^\[qel\] update 1\.6\.0: its backend ended during probation; going back to the previous version$" "$run/shell.err" ||
      fail "no rollback line: $(grep '\[qel\]' "$run/shell.err")"
    ;;
  rollback-shell)
    wait "$shell_pid" && status=0 || status=$?
    shell_pid=""
    [ "$status" = 127 ] || fail "1.6.0's shell ended with $status"
    grep -q "^\[qel\] update 1\.6\.0: the shell of 1\.6\.0 ended before it was committed; going back to 1\.5\.12$" "$run/shell.err" ||
      fail "no rollback line: $(grep '\[qel\]' "$run/shell.err")"
    ;;
  esac
  grep -q "^\[qel\] update 1\.6\.0 was rolled back to 1\.5\.12: " "$data/logs/shell.log" ||
    fail "no rolled-back line in shell.log"
  # The bundle is 1.5.12's as installed, nothing beside it; the data folder keeps what it had.
  [ "$(listing "$bundle")" = "$(cat "$run/installed.listing")" ] || fail "the bundle is not 1.5.12's as installed"
  [ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle: $(ls -A "$run/apps")"
  [ "$(cat "$data/own-file")" = "the user's own" ] || fail "the data folder's own file changed"
  [ "$(stat -c %a "$data/probation.json")" = 600 ] || fail "probation.json is $(stat -c %a "$data/probation.json")"
  # 1.6.0 is never offered again: the check after the rollback passes over it.
  wait_for_log 60 "^\[qel\] update check: 1\.6\.0 was rolled back on this computer; waiting for a newer version$" "$run/shell.err"
  ! awk -v pid="$back_pid" '$1 == pid' "$E2E_BACKEND_LOG" | grep -q "update-ready" ||
    fail "1.6.0 was offered again"
  kill -TERM "$other_pid"
  [ -n "$shell_pid" ] && { wait "$shell_pid" || true; shell_pid=""; }
  wait_gone "$other_pid"
  other_pid=""

  # 1.6.1 after it: installed, and committed.
  kill "$service_pid" && wait "$service_pid" 2>/dev/null || true
  "$src/scripts/stage-bundle.sh" "$build_next" >/dev/null
  rm -rf "$run/package/qel-ai"
  cp -a "$build_next/bundle/qel-ai" "$run/package/qel-ai"
  cp "$src/tests/e2e_update/backend.mjs" "$run/package/qel-ai/resources/app/backend.mjs"
  tar -C "$run/package" -czf "$run/site/next.tgz" qel-ai
  minisign -S -s "$keys/update.key" -m "$run/site/next.tgz" -x "$run/site/next.tgz.minisig" \
    -t "version:1.6.1" >/dev/null
  start_service "$run/site/next.tgz" 1.6.1
  E2E_INSTALL=1.6.1 "$bundle/qel-ai-desktop" 2>>"$run/shell.err" &
  shell_pid=$!
  wait_for_log 180 " start 1\.6\.1 "
  wait_for_log 60 "^\[qel\] update 1\.6\.1 committed, " "$run/shell.err"
  say "measured: $(grep -o "update 1\.6\.1 committed, [0-9.]* s after its page loaded" "$run/shell.err")"
  [ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle after the commit: $(ls -A "$run/apps")"
  [ ! -e "$data/probation.json" ] || fail "the probation record stayed: $(cat "$data/probation.json")"
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  shell_pid=""
  say "1.6.0 rolled back, 1.6.1 installed and committed"
  exit 0
fi
wait_for_log 180 " start 1\.6\.0 "
say "1.6.0 started"
# On probation: 1.5.12 is kept beside it until the commit.
[ -d "$run/apps/qel-ai.previous" ] || fail "no previous bundle kept: $(ls -A "$run/apps")"

# The first backend: started at 1.5.12, told that 1.6.0 is ready (its version, date and notes
# in the private file of the data folder), then told to quit, nothing else; and it has ended.
old_pid=$(awk '$2 == "start" && $3 == "1.5.12" { print $1; exit }' "$E2E_BACKEND_LOG")
[ -n "$old_pid" ] || fail "the 1.5.12 backend never started"
got=$(awk -v pid="$old_pid" '$1 == pid { $1 = ""; print substr($0, 2) }' "$E2E_BACKEND_LOG")
want="start 1.5.12 $bundle/resources/app $shell_pid
in update-ready 1.6.0
pending 600 {\"version\":\"1.6.0\",\"pub_date\":\"2026-12-01T12:00:00Z\",\"notes\":\"test release\"}
in quit
end"
[ "$got" = "$want" ] || fail "the 1.5.12 backend saw:
$got
instead of:
$want"
! kill -0 "$old_pid" 2>/dev/null || fail "the 1.5.12 backend is still running"

# The new instance: the same process, started from the same bundle path, at 1.6.0.
new_line=$(awk '$2 == "start" && $3 == "1.6.0"' "$E2E_BACKEND_LOG")
[ "$new_line" = "$(awk '$2 == "start" && $3 == "1.6.0" { print $1 }' "$E2E_BACKEND_LOG") start 1.6.0 $bundle/resources/app $shell_pid" ] ||
  fail "the 1.6.0 backend started as: $new_line"
[ "$(readlink "/proc/$shell_pid/exe")" = "$bundle/qel-ai-desktop" ] ||
  fail "the new instance runs $(readlink "/proc/$shell_pid/exe")"
[ "$(tr '\0' ' ' <"/proc/$shell_pid/cmdline")" = "$bundle/qel-ai-desktop e2e-argument " ] ||
  fail "the new instance runs with: $(tr '\0' ' ' <"/proc/$shell_pid/cmdline")"
grep -q "^\[qel\] update 1\.6\.0 downloaded$" "$run/shell.err" || fail "no download line"
# The shell's lines are in its log too; the installed update's file has gone.
logs="$XDG_DATA_HOME/ai.qel.desktop/logs"
grep -q "^\[qel\] update 1\.6\.0 downloaded$" "$logs/shell.log" || fail "no download line in shell.log"
[ "$(stat -c %a "$logs/shell.log")" = 600 ] || fail "shell.log is $(stat -c %a "$logs/shell.log")"
[ ! -e "$XDG_DATA_HOME/ai.qel.desktop/pending-update.json" ] || fail "the pending update's file stayed"
grep -q "^GET /api/desktop/update?target=linux&arch=x86_64&current=1.5.12 " <(sed 's/$/ /' "$run/service.log") ||
  fail "the service was never asked by 1.5.12"

# The installed bundle is the package's content, entry for entry: kinds, modes, sizes, link
# targets and bytes.
mkdir -p "$run/unpacked"
tar -C "$run/unpacked" -xzf "$run/site/pkg.tgz"
[ "$(listing "$bundle")" = "$(listing "$run/unpacked/qel-ai")" ] ||
  fail "the bundle's entries differ from the package's: $(diff <(listing "$bundle") <(listing "$run/unpacked/qel-ai") | head -5)"
diff -r --no-dereference "$bundle" "$run/unpacked/qel-ai" >/dev/null || fail "the bundle's files differ from the package's"

# What was downloaded, by path.
served() { awk -v p="$1" 'index($2, p) == 1 && $3 == 200 { n += $4 } END { print n + 0 }' "$run/service.log"; }
package_bytes=$(stat -c %s "$run/site/pkg.tgz")
case $mode in
small | rotated)
  [ "$(served /pkg.tgz)" = 0 ] || fail "the small update downloaded the package"
  grep -q "^\[qel\] update 1\.6\.0: small update of [0-9]* bytes; of its files [0-9]* kept, [0-9]* patched, [0-9]* downloaded$" "$run/shell.err" ||
    fail "no small update line: $(grep '\[qel\]' "$run/shell.err")"
  # Only contents that 1.6.0 holds and 1.5.12 lacks were asked for: never the runtime.
  (cd "$bundle" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | sort -u) >"$run/new.sha"
  while read -r _ url status _; do
    case $url in /releases/files/*) ;; *) continue ;; esac
    sha=${url#/releases/files/}
    sha=${sha%.zst}
    grep -q "^$sha\$" "$run/new.sha" || fail "downloaded an object that 1.6.0 does not hold: $url"
    ! grep -q "^$sha\$" "$run/old.sha" || fail "downloaded an object that 1.5.12 holds: $url"
  done <"$run/service.log"
  delta_bytes=$(( $(served /releases/) ))
  say "small update: $delta_bytes bytes downloaded against the package's $package_bytes ($(grep -c ' /releases/' "$run/service.log") requests)"
  # A shell above the patch limit (64 MiB, as in a sanitizer build) comes as its object.
  [ "$delta_bytes" -lt $((package_bytes / 2)) ] || fail "the small update took $delta_bytes bytes"
  ;;
small-spoilt)
  grep -q "^\[qel\] update 1\.6\.0: the small update failed, downloading the whole package instead: resources/app/release-notes.txt does not decode" "$run/shell.err" ||
    fail "no fallback line: $(grep '\[qel\]' "$run/shell.err")"
  [ "$(served /pkg.tgz)" = "$package_bytes" ] || fail "the package was not downloaded once"
  ;;
esac

# Committed once its page has loaded and the (shortened) wait has passed: the previous bundle
# and the probation record go. Nothing of the install is left then: the bundle's folder holds
# the bundle alone, and the temporary folder holds nothing the install made.
wait_for_log 60 "^\[qel\] update 1\.6\.0 committed, " "$run/shell.err"
say "measured: $(grep -o "update 1\.6\.0 committed, [0-9.]* s after its page loaded" "$run/shell.err")"
[ ! -e "$XDG_DATA_HOME/ai.qel.desktop/probation.json" ] || fail "the probation record stayed"
[ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle: $(ls -A "$run/apps")"
leftover=$(ls -A "$TMPDIR")
[ -z "$leftover" ] || fail "left in TMPDIR: $leftover"

# The new instance is the first instance: another launch hands over to it and ends.
timeout 60 "$bundle/qel-ai-desktop" 2>>"$run/shell.err" || fail "a later launch did not hand over"
kill -0 "$shell_pid" 2>/dev/null || fail "the new instance ended"
[ "$(grep -c " start " "$E2E_BACKEND_LOG")" = 2 ] || fail "a third backend started"

# The new instance ends as quitting does; its backend is told to quit.
kill -TERM "$shell_pid"
wait "$shell_pid" || true
shell_pid=""
say "1.5.12 -> 1.6.0 installed and restarted; the new instance has ended"
