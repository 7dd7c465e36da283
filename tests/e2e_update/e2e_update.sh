#!/usr/bin/env bash
# The typical update run, on the display that tests/support/with-display.sh provides:
#   e2e_update.sh <source folder> <work folder> <1.5.12 build> <1.6.0 build> <keys> <port>
#                 [package | small | small-spoilt | rotated | rollback-backend | rollback-shell |
#                  halt | channel | rollback-launches | held-requests
#                  <release tool> <signing keys> <1.6.1 build>]
# A 1.5.12 bundle in a temporary folder, with a test backend, finds 1.6.0 on a local HTTPS
# service, downloads it, installs it on the backend's request and restarts into it. Except in
# the rollback, halt and channel runs, both releases are packaged by the release tool, their
# executables stripped as a maker ships them, and 1.5.12 is installed from its package.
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
# "halt": 1.6.0 is published by the release tool with a rollout at 0% now: the scheduled check
# holds it back, a check the backend asks for takes it; the shell quits and starts again, and
# the download kept from before is offered at once without being fetched again; halted before
# it is installed, it is
# dropped at the next check, and the install the backend asks for then installs nothing. No
# request carries the install id.
# "channel": the builds ask /api/desktop/update/{{channel}}; stable has nothing newer, beta has
# 1.6.0. The backend moves to beta and asks for a check: 1.6.0 is installed, and after the
# restart asks beta still; then stable has 1.6.1, which the beta user takes.
# "rollback-launches": 1.6.0's backend gives no ready line, so it is not committed; the power
# goes (the watcher and the shell killed): the launch count alone judges. The next launch has no
# display; the one after it must find 1.5.12 in place, told of the rollback.
# "held-requests": 1.6.0's page asks for an image, a font and a script that its backend never
# answers, so the web view never ends loading it; 1.6.0 must be committed all the same, while
# those requests are still held.
set -euo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
src=$1 work=$2 build_old=$3 build_new=$4 keys=$5 port=$6 mode=${7:-package} tool=${8:-}
signing_keys=${9:-$keys} build_next=${10:-}

# The run is a desktop user's. Run by root (as on CI), this script does what root alone may do,
# staging the bundles in the build folders, which root owns, gives the run's folder to the user
# nobody, and runs itself again from there as nobody (E2E_RUN set) for all the rest: the update
# service, the release, the install, the shells and their backends, the home, data and
# temporary folders, the logs. The swap helper's watch refuses to run as root, so a shell run by
# root would start none. nobody works on copies in the run's folder, in the temporary folder,
# as the build folder may be closed to other users (a home folder of mode 0700); the test CA
# goes where the test builds look for it, E2E_CA_FILE (tests/e2e_update/CMakeLists.txt). Run by
# another user, the script runs the rest as that user.
if [ -z "${E2E_RUN:-}" ]; then
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  if [ -n "${E2E_CA_FILE:-}" ]; then
    mkdir -p "$(dirname "$E2E_CA_FILE")"
    chmod 0755 "$(dirname "$E2E_CA_FILE")"
    install -m 0644 "$keys/ca.pem" "$E2E_CA_FILE"
  fi
  started=$(date +%s.%N)
  run=$(mktemp -d "${TMPDIR:-/tmp}/qel-e2e-run.XXXXXX")
  chmod 0755 "$run"
  user_pid="" status=1
  # Never changes the run's status: under `set -e` a failing step here would.
  # shellcheck disable=SC2317  # run by the EXIT trap
  finish() {
    if [ -n "$user_pid" ]; then
      # Stopped early: the user's run ends its own processes on SIGTERM.
      kill -TERM "$(cat "$run/user.pid" 2>/dev/null)" 2>/dev/null || true
      wait "$user_pid" 2>/dev/null || true
    fi
    for _ in $(seq 1 300); do
      pgrep -f "$run/" >/dev/null || break
      sleep 0.1
    done
    if [ "${E2E_KEEP:-0}" = 1 ] || [ "$status" != 0 ]; then
      echo "kept $run" >&2
    else
      # The shell's WebKit processes may still be clearing their files in the run's folders.
      remove_tree "$run"
    fi
    return 0
  }
  trap finish EXIT
  trap 'exit 143' TERM INT HUP
  # The 1.5.12 bundle, the 1.6.0 package's and 1.6.1's, as staged.
  mkdir -p "$run/staged"
  stage() {  # stage <name> <build folder>
    "$src/scripts/stage-bundle.sh" "$2" >/dev/null
    cp -a "$2/bundle/qel-ai" "$run/staged/$1"
  }
  stage old "$build_old"
  stage new "$build_new"
  case $mode in channel | rollback-backend | rollback-shell) stage next "$build_next" ;; esac
  mkdir -p "$run/input/tests/e2e_update" "$run/input/tests/support" "$run/home"
  cp "$src/tests/e2e_update/e2e_update.sh" "$src/tests/e2e_update/"*.mjs "$run/input/tests/e2e_update/"
  cp "$src/tests/support/test_helpers.sh" "$run/input/tests/support/"
  cp -R "$keys" "$run/keys"
  cp -R "$signing_keys" "$run/signing-keys"
  if [ -n "$tool" ]; then
    mkdir "$run/bin"
    cp "$tool" "$run/bin/qel-ai-release"
  fi
  # The user's runtime folder: its own, as the session of a user who logged in has it.
  mkdir -m 0700 "$run/runtime"
  [ ${#as_user[@]} = 0 ] || chown -R nobody:nogroup "$run"
  # The user's environment: what the display gives (tests/support/with-display.sh) and a D-Bus
  # session bus of the user's own.
  user_env=(PATH="$PATH" HOME="$run/home" XDG_RUNTIME_DIR="$run/runtime" E2E_RUN="$run"
            E2E_STARTED="$started")
  for name in DISPLAY GDK_BACKEND LIBGL_ALWAYS_SOFTWARE WEBKIT_DISABLE_DMABUF_RENDERER LANG \
              LC_ALL ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -z "${!name:-}" ] || user_env+=("$name=${!name}")
  done
  "${as_user[@]}" env -i "${user_env[@]}" dbus-run-session -- \
    bash "$run/input/tests/e2e_update/e2e_update.sh" "$@" &
  user_pid=$!
  wait "$user_pid" && status=0 || status=$?
  user_pid=""
  exit "$status"
fi

# The user's part. What it reads is in the run's folder.
run=$E2E_RUN started=$E2E_STARTED
src="$run/input" keys="$run/keys" signing_keys="$run/signing-keys"
[ -z "$tool" ] || tool="$run/bin/qel-ai-release"
echo $$ >"$run/user.pid"
say() { awk -v a="$started" -v b="$(date +%s.%N)" -v m="$*" 'BEGIN { printf "%5.1f s  %s\n", b - a, m }'; }
shell_pid="" service_pid="" other_pid=""
# Never changes the run's status: under `set -e` a failing step here would. The folder itself
# goes once this part has ended.
cleanup() {
  [ -n "$shell_pid" ] && kill -KILL "$shell_pid" 2>/dev/null || true
  [ -n "$other_pid" ] && kill -KILL "$other_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  return 0
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
fail() {
  echo "FAIL: $*" >&2
  for f in backend.log shell.err service.log; do
    echo "--- $f" >&2
    cat "$run/$f" >&2 2>/dev/null || true
  done
  exit 1
}

# A private home, data folder and temporary folder: what the install leaves is seen here.
mkdir -p "$run/home" "$run/tmp" "$run/apps" "$run/site" "$run/package"
export HOME="$run/home" XDG_DATA_HOME="$run/home/data" XDG_CACHE_HOME="$run/home/cache"
export XDG_CONFIG_HOME="$run/home/config" TMPDIR="$run/tmp"
export E2E_BACKEND_LOG="$run/backend.log" E2E_TIMES="$run/times.log" E2E_COMMANDS="$run/commands"
: >"$E2E_BACKEND_LOG"
: >"$E2E_TIMES"
mkdir -p "$E2E_COMMANDS"
sent=0
send() {  # send <line>...: the running backend writes the lines to the shell, in order
  sent=$((sent + 1))
  printf '%s\n' "$@" >"$E2E_COMMANDS/.next"
  mv "$E2E_COMMANDS/.next" "$E2E_COMMANDS/$(printf %03d "$sent")"
}
# A package of <folder>/qel-ai signed for <version>, at gzip's fastest level: any gzip will do
# for the client, and it saves seconds.
pack() {  # pack <folder> <package> <version>
  tar -C "$1" -cf - qel-ai | gzip -1 >"$2"
  minisign -S -s "$keys/update.key" -m "$2" -x "$2.minisig" -t "version:$3" >/dev/null
}
# The release tool's manifest for the package <name> in the site folder.
publish() {  # publish <manifest> <version> <name> [<option>...]
  local manifest=$1 version=$2 name=$3
  shift 3
  mkdir -p "$(dirname "$manifest")"
  "$tool" manifest "$manifest" --version "$version" --url "https://127.0.0.1:$port/$name" \
    --signature "$run/site/$name.minisig" --notes "test release" \
    --pub-date 2026-12-01T12:00:00Z "$@" >/dev/null
}

# The installed 1.5.12 bundle and the 1.6.0 package, both with the test backend.
bundle="$run/apps/qel-ai"
mv "$run/staged/old" "$bundle"
mv "$run/staged/new" "$run/package/qel-ai"
cp "$src/tests/e2e_update/backend.mjs" "$bundle/resources/app/backend.mjs"
cp "$src/tests/e2e_update/backend.mjs" "$run/package/qel-ai/resources/app/backend.mjs"
case $mode in
halt) export E2E_INSTALL=none ;;
rollback-launches) export E2E_NO_READY=1.6.0 ;;
held-requests) export E2E_HELD=1.6.0 ;;
rollback-backend) cp "$src/tests/e2e_update/dying_backend.mjs" "$run/package/qel-ai/resources/app/backend.mjs" ;;
rollback-shell)
  # As a shell that cannot load a library ends: status 127 before any code of its own runs.
  printf '#!/bin/sh\necho "$$ died $(date +%%s%%3N)" >>"$E2E_TIMES"\nexit 127\n' >"$run/package/qel-ai/qel-ai-desktop"
  ;;
esac
store_args=() service_args=()
if [ "$mode" = halt ]; then
  pack "$run/package" "$run/site/pkg.tgz" 1.6.0
  publish "$run/site/manifest.json" 1.6.0 pkg.tgz --rollout 0@now,100@+1d
  service_args=(--site "$run/site")
elif [ "$mode" = channel ]; then
  # Stable's release is the installed 1.5.12; beta's is 1.6.0. Stable's 1.6.1 comes later.
  pack "$run/apps" "$run/site/base.tgz" 1.5.12 &
  base_pid=$!
  pack "$run/package" "$run/site/pkg.tgz" 1.6.0
  wait "$base_pid"
  publish "$run/site/stable/manifest.json" 1.5.12 base.tgz
  publish "$run/site/beta/manifest.json" 1.6.0 pkg.tgz
  service_args=(--site "$run/site")
  mkdir -p "$run/next"
  mv "$run/staged/next" "$run/next/qel-ai"
  cp "$src/tests/e2e_update/backend.mjs" "$run/next/qel-ai/resources/app/backend.mjs"
  pack "$run/next" "$run/site/next.tgz" 1.6.1 &
  next_pid=$!
elif [ "$mode" = rollback-launches ]; then
  pack "$run/package" "$run/site/pkg.tgz" 1.6.0
elif [[ $mode == rollback-* || $mode == held-requests ]]; then
  tar -C "$run/package" -czf "$run/site/pkg.tgz" qel-ai
  minisign -S -s "$keys/update.key" -m "$run/site/pkg.tgz" -x "$run/site/pkg.tgz.minisig" \
    -t "version:1.6.0" >/dev/null
else
  # Both releases are made as a maker makes them, by the release tool (their executables
  # stripped), 1.5.12's first so that the store holds what users have; 1.5.12 is installed
  # from its package, as its users have it. 1.6.0's app folder differs from 1.5.12's by one
  # file.
  echo "new in 1.6.0" >"$run/package/qel-ai/resources/app/release-notes.txt"
  store="$run/release/store"
  "$tool" package "$bundle" --version 1.5.12 --out-dir "$run/release/1.5.12" --store "$store" --level 3 >/dev/null
  rm -rf "$bundle"
  tar -C "$run/apps" -xzf "$run/release/1.5.12/qel-ai-1.5.12-linux-x64.tar.gz"
  "$tool" package "$run/package/qel-ai" --version 1.6.0 --out-dir "$run/release" --store "$store" --level 3 >/dev/null
  "$tool" sign "$run/release/qel-ai-1.6.0-linux-x64.tar.gz" --key "$signing_keys/update.key" \
    --index "$store/index/1.6.0.json" </dev/null >/dev/null
  cp "$run/release/qel-ai-1.6.0-linux-x64.tar.gz" "$run/site/pkg.tgz"
  cp "$run/release/qel-ai-1.6.0-linux-x64.tar.gz.minisig" "$run/site/pkg.tgz.minisig"
fi
case $mode in
package | rollback-* | halt | channel | held-requests) ;;
*)
  store_args=("$store" "$store/index/1.6.0.json.minisig")
  sha_of() { sha256sum "$1" | cut -d' ' -f1; }
  (cd "$bundle" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | sort -u) >"$run/old.sha"
  spoilt=""
  if [ "$mode" = small-spoilt ]; then
    spoilt="$store/files/$(sha_of "$run/package/qel-ai/resources/app/release-notes.txt").zst"
    # It begins as a zstd frame does, so that it is downloaded and fails only as it decodes.
    printf '\x28\xb5\x2f\xfdnot zstd at all' >"$spoilt"
  fi
  ;;
esac

say "bundle and signed package ready ($mode)"
# start_service <package> <version> [<store> <index signature>], or start_service --site <folder>
start_service() {
  local args
  if [ "$1" = --site ]; then
    args=(--site "$2" "$run/service.log")
  else
    args=("$1" "$1.minisig" "$2" "$run/service.log" "${@:3}")
  fi
  : >"$run/service.out"
  node "$src/tests/e2e_update/update_service.mjs" "$port" "$keys/server.pem" "$keys/server.key" \
    "${args[@]}" >"$run/service.out" 2>&1 &
  service_pid=$!
  # A minute: node starting on a busy machine with two cores can take many seconds.
  for _ in $(seq 1 600); do
    grep -q listening "$run/service.out" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || fail "the update service did not start: $(cat "$run/service.out")"
    sleep 0.1
  done
  grep -q listening "$run/service.out" 2>/dev/null || fail "the update service did not start in time"
}
[ ${#service_args[@]} -gt 0 ] || service_args=("$run/site/pkg.tgz" 1.6.0 "${store_args[@]}")
start_service "${service_args[@]}"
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
# Bytes served with status 200 for URLs beginning with <path>.
served() { awk -v p="$1" 'index($2, p) == 1 && $3 == 200 { n += $4 } END { print n + 0 }' "$run/service.log"; }
# What the backend <pid> was told, one line each.
# The notices the backend of process <pid> got, but a download's progress (checked apart).
told() { awk -v pid="$1" '$1 == pid && $2 == "in" && $3 != "update-progress" { $1 = $2 = ""; print substr($0, 3) }' "$E2E_BACKEND_LOG"; }
backend_of() { awk -v v="$1" '$2 == "start" && $3 == v { print $1; exit }' "$E2E_BACKEND_LOG"; }
# The install id is in no request the service saw, in any form it could take there.
check_install_id_unsent() {
  local id form forms
  id=$(head -n 1 "$data/install-id")
  [[ $id =~ ^[0-9a-f]{32}$ ]] || fail "install-id holds: $id"
  grep -q '"user-agent":"qel-ai-updater/' "$run/service.log" || fail "the service logged no headers"
  # Hex (its halves too), and base64 and base64url of its bytes and of its text, as they are and
  # percent-encoded; hex is matched in either case.
  mapfile -t forms < <(node -e '
    const id = process.argv[1], bytes = Buffer.from(id, "hex"), text = Buffer.from(id);
    const forms = [id, id.slice(0, 16), id.slice(16)];
    for (const b of [bytes, text]) {
      for (const encoding of ["base64", "base64url"]) {
        const encoded = b.toString(encoding).replace(/=+$/, "");
        forms.push(encoded, encodeURIComponent(encoded));
      }
    }
    console.log(forms.join("\n"));' "$id")
  [ ${#forms[@]} = 11 ] || fail "the install id's forms: ${forms[*]}"
  for form in "${forms[@]}"; do
    ! grep -qiF -- "$form" "$run/service.log" || fail "a request carried the install id as $form"
  done
}
say "1.5.12 started"

if [ "$mode" = halt ]; then
  # On the schedule it is held back, out to 0% now; nothing is downloaded.
  wait_for_log 120 "^\[qel\] update 1\.6\.0: not yet offered to this installation (out to 0% of installations)$" "$run/shell.err"
  [ "$(served /pkg.tgz)" = 0 ] || fail "the scheduled check downloaded the package"
  old_pid=$(backend_of 1.5.12)
  [ -z "$(told "$old_pid")" ] || fail "the backend was told: $(told "$old_pid")"
  # Asked, the check takes it at once: downloaded, not installed.
  send QEL_UPDATE_CHECK
  wait_for_log 120 "^$old_pid in update-ready 1\.6\.0$"
  grep -q "^\[qel\] update 1\.6\.0 downloaded$" "$run/shell.err" || fail "no download line"
  [ "$(served /pkg.tgz)" = "$(stat -c %s "$run/site/pkg.tgz")" ] || fail "the package was not downloaded once"
  [ -e "$data/pending-update.json" ] || fail "no pending update's file"
  say "held back on the schedule at 0%; taken when asked"

  # Quit with it pending and start again: the download kept in the cache folder is checked
  # again and offered at once, without being fetched again.
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  [ -e "$data/pending-update.json" ] || fail "the pending update's file went with the quit"
  [ "$(stat -c %a "$XDG_CACHE_HOME/ai.qel.desktop/updates/1.6.0/package.tar.gz")" = 600 ] ||
    fail "the kept package is not private"
  "$bundle/qel-ai-desktop" e2e-argument 2>>"$run/shell.err" &
  shell_pid=$!
  wait_for_log 120 "^\[qel\] update 1\.6\.0 downloaded before, checked again$" "$run/shell.err"
  old_pid=$(awk '$2 == "start" && $3 == "1.5.12" { pid = $1 } END { print pid }' "$E2E_BACKEND_LOG")
  wait_for_log 60 "^$old_pid in update-ready 1\.6\.0$"
  [ "$(served /pkg.tgz)" = "$(stat -c %s "$run/site/pkg.tgz")" ] || fail "the package was downloaded again after the restart"
  say "started again: the kept download offered at once"

  # Halted by the maker before the user installs it: the next check drops it.
  "$tool" manifest "$run/site/manifest.json" --halt >/dev/null
  send QEL_UPDATE_CHECK
  wait_for_log 60 "^$old_pid in update-none$"
  grep -q "^\[qel\] update 1\.6\.0: halted by its maker$" "$run/shell.err" || fail "no halt line"
  grep -q "^\[qel\] update 1\.6\.0: the downloaded update is dropped$" "$run/shell.err" ||
    fail "no drop line"
  [ ! -e "$data/pending-update.json" ] || fail "the dropped update's file stayed"
  send QEL_UPDATE_INSTALL
  wait_for_log 60 "^$old_pid in update-failed nothing downloaded$"
  say "halted: dropped, and the install asked for then installs nothing"
  want="update-ready 1.6.0
update-none
update-failed nothing downloaded"
  [ "$(told "$old_pid")" = "$want" ] || fail "the backend was told:
$(told "$old_pid")
instead of:
$want"
  # Nothing was installed: 1.5.12's bundle as installed, alone, running on.
  [ "$(listing "$bundle")" = "$(cat "$run/installed.listing")" ] || fail "the bundle changed"
  [ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle: $(ls -A "$run/apps")"
  [ ! -e "$data/probation.json" ] || fail "a probation began: $(cat "$data/probation.json")"
  [ "$(grep -c " start " "$E2E_BACKEND_LOG")" = 2 ] || fail "the shell restarted"
  kill -0 "$shell_pid" || fail "the shell ended"
  [ "$(served /pkg.tgz)" = "$(stat -c %s "$run/site/pkg.tgz")" ] || fail "the package was downloaded again"
  check_install_id_unsent
  say "$(grep -c ' /api/desktop/update' "$run/service.log") checks and the download, none with the install id"
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  shell_pid=""
  exit 0
fi

if [ "$mode" = channel ]; then
  # The first check asks stable alone, where nothing is newer.
  asked() {  # asked <channel> <current version>: the request's line in the service's log
    printf '^GET /api/desktop/update/%s?target=linux&arch=x86_64&current=%s 200 ' "$1" "${2//./\\.}"
  }
  wait_for_log 120 "$(asked stable 1.5.12)" "$run/service.log"
  ! grep -q "/beta?" "$run/service.log" || fail "beta was asked before the user chose it"
  old_pid=$(backend_of 1.5.12)
  # The backend moves to beta and asks for a check: beta's 1.6.0 is taken and installed.
  send "QEL_UPDATE_CHANNEL beta" QEL_UPDATE_CHECK
  wait_for_log 180 " start 1\.6\.0 "
  grep -q "^\[qel\] update channel: beta from the next check$" "$run/shell.err" ||
    fail "no channel line: $(grep '\[qel\]' "$run/shell.err")"
  grep -q "$(asked beta 1.5.12)" "$run/service.log" || fail "1.5.12 did not ask beta"
  [ "$(told "$old_pid")" = "update-ready 1.6.0
quit" ] || fail "the 1.5.12 backend was told: $(told "$old_pid")"
  [ "$(cat "$data/update-channel")" = beta ] || fail "update-channel holds: $(cat "$data/update-channel")"
  [ "$(stat -c %a "$data/update-channel")" = 600 ] || fail "update-channel is $(stat -c %a "$data/update-channel")"
  say "moved to beta: 1.6.0 installed and started"
  # The choice is kept across the restart: 1.6.0's shell asks beta, and stable besides.
  wait_for_log 60 "$(asked beta 1.6.0)" "$run/service.log"
  wait_for_log 60 "$(asked stable 1.6.0)" "$run/service.log"
  new_pid=$(backend_of 1.6.0)
  [ -z "$(told "$new_pid")" ] || fail "the 1.6.0 backend was told: $(told "$new_pid")"

  # Stable gets 1.6.1 while beta keeps 1.6.0: the beta user takes the newer stable release.
  wait "$next_pid"
  publish "$run/site/stable/manifest.json" 1.6.1 next.tgz
  send QEL_UPDATE_CHECK
  wait_for_log 120 "^$new_pid in update-ready 1\.6\.1$"
  grep -q "^\[qel\] update 1\.6\.1 downloaded$" "$run/shell.err" || fail "no download line for 1.6.1"
  [ "$(served /next.tgz)" = "$(stat -c %s "$run/site/next.tgz")" ] || fail "1.6.1 was not downloaded once"
  grep -q "^$new_pid pending 600 {\"version\":\"1\.6\.1\"" "$E2E_BACKEND_LOG" ||
    fail "the pending update's file does not describe 1.6.1"
  [ "$(grep -c "$(asked stable 1.6.0)" "$run/service.log")" = 2 ] || fail "the asked check did not ask stable"
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  shell_pid=""
  say "on beta: 1.6.1 from stable taken"
  exit 0
fi

if [ "$mode" = rollback-launches ]; then
  # The restart into 1.6.0 is its first launch: one is left. Its backend gives no ready line,
  # so it stays on probation.
  wait_for_log 180 " start 1\.6\.0 "
  new_pid=$(backend_of 1.6.0)
  wait_for_log 60 "^$new_pid no ready line$"
  record=$(cat "$data/probation.json")
  [[ $record == *'"launches_left":1,'* && $record == *'"version":"1.6.0"'* ]] ||
    fail "the probation record after the restart: $record"
  # The power goes: the watcher and the shell end at once, with nothing judged.
  watcher=$(pgrep -f "^$run/apps/qel-ai.previous/qel-ai-swap watch " || true)
  [ -n "$watcher" ] || fail "no watcher runs"
  kill -KILL "$watcher"
  wait_gone "$watcher"
  kill -KILL "$shell_pid"
  { wait "$shell_pid" || true; } 2>/dev/null
  shell_pid=""
  # The backend ends with it (it is killed when its parent dies).
  wait_gone "$new_pid"
  say "1.6.0 on probation; its watcher and shell killed"
  [[ $(cat "$data/probation.json") == *'"version":"1.6.0"'* ]] || fail "the probation ended: $(cat "$data/probation.json")"
  [ -d "$run/apps/qel-ai.previous" ] || fail "no previous bundle kept: $(ls -A "$run/apps")"
  data_files() { (cd "$data" && find . -path ./logs -prune -o ! -name probation.json -type f -exec sha256sum {} + | sort); }
  data_files >"$run/data.before"

  # The next launch cannot open a display. 1.6.0 counts it, the last it had, and goes back before
  # anything else; 1.5.12 then cannot start either.
  timeout 120 env -u DISPLAY -u WAYLAND_DISPLAY "$bundle/qel-ai-desktop" 2>>"$run/shell.err" && status=0 || status=$?
  [ "$status" != 0 ] && [ "$status" != 124 ] || fail "the launch without a display ended with $status"
  grep -q "^\[qel\] update 1\.6\.0: it was not committed within 2 launches; going back to the previous version$" "$run/shell.err" ||
    fail "no rollback at the count: $(grep '\[qel\]' "$run/shell.err")"
  [ "$(listing "$bundle")" = "$(cat "$run/installed.listing")" ] || fail "the bundle is not 1.5.12's as installed"
  [ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle: $(ls -A "$run/apps")"
  # The backend starts before the display is opened: 1.5.12's is told of the rollback, then quits.
  early_pid=$(awk '$2 == "in" && $3 == "update-rolled-back" { print $1; exit }' "$E2E_BACKEND_LOG")
  [ -n "$early_pid" ] && [ "$(awk -v pid="$early_pid" '$1 == pid && $2 == "start" { print $3 }' "$E2E_BACKEND_LOG")" = 1.5.12 ] ||
    fail "no 1.5.12 backend was told of the rollback: $(cat "$E2E_BACKEND_LOG")"
  [ "$(told "$early_pid" | head -1)" = "update-rolled-back 1.6.0" ] || fail "the backend without a display was told: $(told "$early_pid")"
  # Besides the probation record (and the log), the data folder is as it was.
  [ "$(data_files)" = "$(cat "$run/data.before")" ] ||
    fail "the data folder changed: $(diff "$run/data.before" <(data_files))"
  # The rollback's notice was given; what stays is that 1.6.0 is bad.
  [ "$(cat "$data/probation.json")" = '{"bad":["1.6.0"]}' ] ||
    fail "the probation record after the rollback: $(cat "$data/probation.json")"
  say "rolled back at the first launch by hand, 1.6.0's second (the restart was its first)"

  # The next launch runs 1.5.12, whose backend was told of the rollback already.
  "$bundle/qel-ai-desktop" 2>>"$run/shell.err" &
  shell_pid=$!
  wait_for_log 120 "^[0-9]* start 1\.5\.12 $bundle/resources/app $shell_pid\$"
  back_pid=$(awk -v shell="$shell_pid" '$2 == "start" && $5 == shell { print $1; exit }' "$E2E_BACKEND_LOG")
  grep -q "^\[qel\] update 1\.6\.0 was rolled back to 1\.5\.12: it was not committed within 2 launches$" "$data/logs/shell.log" ||
    fail "no rolled-back line in shell.log"
  [ "$(cat "$data/own-file")" = "the user's own" ] || fail "the data folder's own file changed"
  # 1.6.0 is never offered again.
  wait_for_log 60 "^\[qel\] update check: 1\.6\.0 was rolled back on this computer; waiting for a newer version$" "$run/shell.err"
  [ -z "$(told "$back_pid")" ] || fail "the 1.5.12 backend was told: $(told "$back_pid")"
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  shell_pid=""
  say "1.6.0 rolled back by its launch count; 1.5.12 runs again and passes over 1.6.0"
  exit 0
fi

if [ "$mode" = held-requests ]; then
  # 1.6.0's page has loaded, but not what it asks for: the three requests are held open.
  wait_for_log 180 " start 1\.6\.0 "
  new_pid=$(backend_of 1.6.0)
  for part in image.png font.woff2 script.js; do
    wait_for_log 60 "^$new_pid held /held/$part\$"
  done
  say "1.6.0 started; its page's image, font and script are held"
  wait_for_log 60 "^\[qel\] update 1\.6\.0 committed, " "$run/shell.err"
  say "measured: $(grep -o "update 1\.6\.0 committed, [0-9.]* s after its page loaded" "$run/shell.err")"
  ! grep -q "^$new_pid let go " "$E2E_BACKEND_LOG" ||
    fail "a held request ended before the commit: $(grep " let go " "$E2E_BACKEND_LOG")"
  [ ! -e "$data/probation.json" ] || fail "the probation record stayed: $(cat "$data/probation.json")"
  [ "$(ls -A "$run/apps")" = "qel-ai" ] || fail "beside the bundle after the commit: $(ls -A "$run/apps")"
  kill -0 "$shell_pid" 2>/dev/null || fail "the 1.6.0 shell ended"
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
  shell_pid=""
  say "1.6.0 committed while its page's requests were held"
  exit 0
fi

if [ "$mode" = rollback-backend ] || [ "$mode" = rollback-shell ]; then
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
  rm -rf "$run/package/qel-ai"
  mv "$run/staged/next" "$run/package/qel-ai"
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
# The download's progress came before, ending with its completion (both figures equal).
completed=$(awk -v pid="$old_pid" '$1 == pid && $3 == "update-progress" { last = ($5 == $6 && $5 > 0) } END { print last + 0 }' "$E2E_BACKEND_LOG")
[ "$completed" = 1 ] || fail "the 1.5.12 backend was not told the download's completion"
got=$(awk -v pid="$old_pid" '$1 == pid && $3 != "update-progress" { $1 = ""; print substr($0, 2) }' "$E2E_BACKEND_LOG")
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
