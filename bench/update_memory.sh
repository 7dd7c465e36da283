#!/usr/bin/env bash
# The memory benchmark of big updates, on the display that tests/support/with-display.sh
# provides (build/bench/update_memory_bench starts it; see that file):
#   update_memory.sh <source folder> <bench program> <release tool> <1.5.12 build> <1.6.0 build>
#                    <keys> <port> <test CA path>
# Two updates from 1.5.12 to 1.6.0, made by the release tool at zstd level 1 from the update
# test's builds with this folder's backend (update_memory_backend.mjs):
#   package  1.5.12 and 1.6.0 each with the same 1 GiB file of random bytes in the app folder;
#            the service announces the package alone, so the client downloads 1 GiB and more;
#   small    the store holds 1.5.12's release as it is, and 1.6.0 adds a new 600 MiB file of
#            random bytes: the small update fetches that object, 600 MiB and more.
# For each, the real 1.5.12 shell runs as an ordinary user against the update test's local HTTPS
# service. Its resident memory once its page is shown is the idle figure; then the bench asks
# for a check (its first scheduled check is an hour away) with the peak reset
# (/proc/<pid>/clear_refs), reads the peak (VmHWM) when the backend is told that 1.6.0 is ready,
# resets it and reads it again after five seconds of waiting, resets it and asks for the
# install, and reads it until the shell restarts into 1.6.0 (the same process, a new image).
# Then the swap helper, run as root on a root-owned copy of the same 1.5.12 bundle, installs the
# same package, and the same small update as the shell hands it over, from a file on its
# standard input; its peak is ru_maxrss. Goals: the shell at most 32 MiB above idle in each
# phase, the helper under 32 MiB.
#
# Prints the table on standard output, the progress and the release times on standard error.
# Exits with 1 when a figure is missing (a broken run), never for a missed goal.
#
# Run by root (as on CI), the shell's part is the user nobody's, as in tests/e2e_update (the
# swap helper's watch refuses root); run by another user, that user's, and the helper's part is
# left out. Everything goes in one folder under QEL_BENCH_TMPDIR (default /var/tmp; a few GB,
# in folders that only root may change, as the helper requires), removed at the end unless
# QEL_BENCH_KEEP=1.
set -euo pipefail
src=$1 self=$2 tool=$3 build_old=$4 build_new=$5 keys=$6 port=$7 ca_file=$8
shift 8
BIG_BYTES=$((1 << 30)) OBJECT_BYTES=$((600 << 20)) GOAL_MIB=32

if [ -z "${MEMBENCH_RUN:-}" ]; then
  . "$src/tests/support/test_helpers.sh"
  started=$(date +%s.%N)
  say() { awk -v a="$started" -v b="$(date +%s.%N)" -v m="$*" 'BEGIN { printf "%6.1f s  %s\n", b - a, m }' >&2; }
  seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  # Not below /var/tmp: the web view's sandbox makes that path a link of its own, and cannot
  # where it must show the shell a folder below it.
  work=$(mktemp -d "${QEL_BENCH_TMPDIR:-${TMPDIR:-/tmp}}/qel-membench.XXXXXX")
  chmod 0755 "$work"
  free_kib=$(df --output=avail -k "$work" | tail -n 1)
  if [ "$free_kib" -lt $((8 << 20)) ]; then
    echo "the run needs 8 GiB free in $(dirname "$work"), which has $((free_kib >> 20)) GiB" \
      "(QEL_BENCH_TMPDIR names another folder)" >&2
    rmdir "$work"
    exit 1
  fi
  user_pid=""
  # Never changes the run's status: under `set -e` a failing step here would.
  # shellcheck disable=SC2317  # run by the EXIT trap
  finish() {
    if [ -n "$user_pid" ]; then
      kill -TERM "$(cat "$work/user/user.pid" 2>/dev/null)" 2>/dev/null || true
      wait "$user_pid" 2>/dev/null || true
    fi
    for _ in $(seq 1 300); do
      pgrep -f "$work/" >/dev/null || break
      sleep 0.1
    done
    if [ "${QEL_BENCH_KEEP:-0}" = 1 ]; then
      echo "kept $work" >&2
    else
      remove_tree "$work"
    fi
    return 0
  }
  trap finish EXIT
  trap 'exit 143' TERM INT HUP

  # The test builds trust the test CA at a path that every user can reach.
  mkdir -p "$(dirname "$ca_file")"
  chmod 0755 "$(dirname "$ca_file")"
  install -m 0644 "$keys/ca.pem" "$ca_file"
  mkdir -p "$work/staged" "$work/data" "$work/make/package" "$work/make/small" "$work/release" \
    "$work/installed/package" "$work/installed/small" "$work/input" "$work/figures"
  head -c "$BIG_BYTES" /dev/urandom >"$work/data/big.bin" &
  big_pid=$!
  head -c "$OBJECT_BYTES" /dev/urandom >"$work/data/object.bin" &
  object_pid=$!
  for side in old new; do
    build=$build_old
    [ "$side" = new ] && build=$build_new
    "$src/scripts/stage-bundle.sh" "$build" >/dev/null
    cp -a "$build/bundle/qel-ai" "$work/staged/$side"
    cp "$src/bench/update_memory_backend.mjs" "$work/staged/$side/resources/app/backend.mjs"
  done
  wait "$big_pid"
  wait "$object_pid"
  say "staged 1.5.12 and 1.6.0; $((BIG_BYTES >> 20)) MiB and $((OBJECT_BYTES >> 20)) MiB of random bytes made"

  # release <bundle> <version> <out folder> <store>: the release tool's package and store at
  # level 1; its time in <out folder>.seconds.
  release() {
    local start
    start=$(date +%s.%N)
    mkdir -p "$(dirname "$3")"
    "$tool" package "$1" --version "$2" --out-dir "$3" --store "$4" --level 1 >/dev/null \
      2>"$3.err" || { cat "$3.err" >&2; return 1; }
    seconds_since "$start" >"$3.seconds"
  }
  # The package: 1.6.0 with the big file, the package signed alone. The release tool never
  # changes the bundle it reads, so the big file is linked in.
  (
    cp -a "$work/staged/new" "$work/make/package/qel-ai"
    ln "$work/data/big.bin" "$work/make/package/qel-ai/resources/app/big.bin"
    release "$work/make/package/qel-ai" 1.6.0 "$work/release/package" "$work/release/package-store"
    rm -rf "$work/release/package-store" "$work/make/package"
    "$tool" sign "$work/release/package/qel-ai-1.6.0-linux-x64.tar.gz" --key "$keys/update.key" \
      </dev/null >/dev/null 2>"$work/release/package.sign.err" ||
      { cat "$work/release/package.sign.err" >&2; exit 1; }
  ) &
  package_pid=$!
  # The small update: 1.5.12's release in the store first, as users have it, then 1.6.0 with the
  # new file; the package and the index signed.
  (
    store="$work/release/small/store"
    release "$work/staged/old" 1.5.12 "$work/release/small/1.5.12" "$store"
    cp -a "$work/staged/new" "$work/make/small/qel-ai"
    ln "$work/data/object.bin" "$work/make/small/qel-ai/resources/app/object.bin"
    release "$work/make/small/qel-ai" 1.6.0 "$work/release/small/1.6.0" "$store"
    rm -rf "$work/make/small"
    "$tool" sign "$work/release/small/1.6.0/qel-ai-1.6.0-linux-x64.tar.gz" --key "$keys/update.key" \
      --index "$store/index/1.6.0.json" </dev/null >/dev/null
    base64 -w0 "$store/index/1.6.0.json.minisig" >"$work/release/small/index-signature.b64"
  ) &
  small_pid=$!
  wait "$package_pid"
  wait "$small_pid"
  chmod -R a+rX "$work/release"
  say "released at level 1: 1.6.0 with $((BIG_BYTES >> 20)) MiB in $(cat "$work/release/package.seconds") s;" \
    "1.5.12 in $(cat "$work/release/small/1.5.12.seconds") s; 1.6.0 with $((OBJECT_BYTES >> 20)) MiB" \
    "more in $(cat "$work/release/small/1.6.0.seconds") s (both in parallel)"

  # The installed 1.5.12 bundles: for the package, the staged build with the big file; for the
  # small update, 1.5.12 from its package, as its users have it.
  cp -a "$work/staged/old" "$work/installed/package/qel-ai"
  cp "$work/data/big.bin" "$work/installed/package/qel-ai/resources/app/big.bin"
  tar -C "$work/installed/small" -xzf "$work/release/small/1.5.12/qel-ai-1.5.12-linux-x64.tar.gz"
  rm -rf "$work/staged" "$work/data"

  # The swap helper as root, on a root-owned copy of each bundle in folders only root may change.
  if [ "$(id -u)" = 0 ]; then
    # helper <case> <verb> <input file> <signature text>
    helper() {
      local dir="$work/root/$1"
      mkdir -p "$dir"
      cp -a "$work/installed/$1/qel-ai" "$dir/qel-ai"
      chown -R root:root "$dir/qel-ai"
      chmod -R go-w "$dir/qel-ai"
      local start
      start=$(date +%s.%N)
      "$self" peak "$work/figures/helper-$1" "$dir/qel-ai/qel-ai-swap" "$2" "$dir/qel-ai" 1.6.0 "$4" \
        <"$3" >"$dir.out" 2>"$dir.err" || true
      if [ "$(cat "$dir.out")" = swapped ] && [ -d "$dir/qel-ai.previous" ]; then
        say "the swap helper installed the $1 update as root in $(seconds_since "$start") s"
      else
        echo "the swap helper's $1 install failed: $(cat "$dir.out" "$dir.err")" >&2
        rm -f "$work/figures/helper-$1"
      fi
      rm -rf "$dir"
    }
    helper package install "$work/release/package/qel-ai-1.6.0-linux-x64.tar.gz" \
      "$(base64 -w0 "$work/release/package/qel-ai-1.6.0-linux-x64.tar.gz.minisig")"
    if planned=$("$self" small-input "$work/installed/small/qel-ai" "$work/release/small/store" \
      1.6.0 "$work/release/small/index-signature.b64" "$keys/update.pub.b64" \
      "$work/small-input.tar"); then
      echo "$planned" >"$work/figures/helper-small-planned"
      helper small install-delta "$work/small-input.tar" "$(cat "$work/release/small/index-signature.b64")"
      rm -f "$work/small-input.tar"
    fi
  fi

  # The shell's part, once per case, as the user.
  # It reads copies in the run's folder: the build folder may be closed to other users.
  cp "$0" "$src/bench/update_memory_backend.mjs" "$src/tests/e2e_update/update_service.mjs" \
    "$work/input/"
  cp -R "$keys" "$work/keys"
  mkdir -m 0700 "$work/runtime"
  [ ${#as_user[@]} = 0 ] ||
    chown -R nobody:nogroup "$work/installed" "$work/runtime" "$work/figures" "$work/keys"
  user_env=(PATH="$PATH" HOME="$work/user" XDG_RUNTIME_DIR="$work/runtime" MEMBENCH_RUN="$work")
  for name in DISPLAY GDK_BACKEND LIBGL_ALWAYS_SOFTWARE WEBKIT_DISABLE_DMABUF_RENDERER LANG \
              LC_ALL; do
    [ -z "${!name:-}" ] || user_env+=("$name=${!name}")
  done
  for case in package small; do
    mkdir -p "$work/user/$case"
    [ ${#as_user[@]} = 0 ] || chown -R nobody:nogroup "$work/user"
    "${as_user[@]}" env -i "${user_env[@]}" MEMBENCH_CASE="$case" MEMBENCH_STARTED="$started" \
      dbus-run-session -- bash "$work/input/update_memory.sh" "$src" "$self" "$tool" \
      "$build_old" "$build_new" "$keys" "$port" "$ca_file" >&2 &
    user_pid=$!
    wait "$user_pid" || echo "the shell's $case run failed" >&2
    user_pid=""
    rm -rf "$work/installed/$case"
  done

  # The table.
  figure() { cat "$work/figures/$1" 2>/dev/null || true; }
  missing=0
  row() {  # row <case> <phase> <idle KiB or -> <peak KiB> <goal: over-idle | under>
    local goal="< $GOAL_MIB peak"
    [ "$5" = under ] || goal="<= $GOAL_MIB over idle"
    if [ -z "$3" ] || [ -z "$4" ]; then
      missing=1
      local idle=-
      [ -z "$3" ] || [ "$3" = - ] || idle=$(awk -v i="$3" 'BEGIN { printf "%.1f", i / 1024 }')
      printf '%-15s %-9s %9s %9s %11s %17s  %s\n' "$1" "$2" "$idle" - - "$goal" missing
      return 0
    fi
    awk -v c="$1" -v p="$2" -v i="$3" -v k="$4" -v g="$5" -v goal="$goal" -v limit="$GOAL_MIB" 'BEGIN {
      peak = k / 1024
      if (i == "-") {
        idle = "-"; growth = "-"; met = peak < limit
      } else {
        idle = sprintf("%.1f", i / 1024); growth = sprintf("%.1f", peak - i / 1024)
        met = peak - i / 1024 <= limit
      }
      printf "%-15s %-9s %9s %9.1f %11s %17s  %s\n", c, p, idle, peak, growth, goal, met ? "met" : "not met"
    }'
  }
  printf '%-15s %-9s %9s %9s %11s %17s  %s\n' case phase "idle MiB" "peak MiB" "growth MiB" \
    goal "met/not met"
  for case in package small; do
    idle=$(figure "shell-$case-idle")
    for phase in download waiting install; do
      row "shell $case" "$phase" "$idle" "$(figure "shell-$case-$phase")" over-idle
    done
  done
  if [ "$(id -u)" = 0 ]; then
    for case in package small; do
      row "helper $case" install - "$(figure "helper-$case")" under
    done
  else
    echo "(the swap helper's rows need root)"
  fi
  echo "release tool at level 1: 1.6.0 with $((BIG_BYTES >> 20)) MiB in $(cat "$work/release/package.seconds") s;" \
    "1.5.12 in $(cat "$work/release/small/1.5.12.seconds") s, then 1.6.0 with $((OBJECT_BYTES >> 20)) MiB" \
    "in $(cat "$work/release/small/1.6.0.seconds") s"
  for case in package small; do
    [ -z "$(figure "shell-$case-seconds")" ] || echo "shell $case: $(figure "shell-$case-seconds")"
  done
  [ -z "$(figure helper-small-planned)" ] ||
    echo "small update planned by the client's code: $(figure helper-small-planned) bytes"
  [ "$missing" = 0 ] || { echo "a figure is missing: the run is broken" >&2; exit 1; }
  exit 0
fi

# The user's part: one case, the shell run and measured. What it reads is in the run's folder.
run=$MEMBENCH_RUN case=$MEMBENCH_CASE started=$MEMBENCH_STARTED keys="$MEMBENCH_RUN/keys"
echo $$ >"$run/user/user.pid"
say() { awk -v a="$started" -v b="$(date +%s.%N)" -v m="$*" 'BEGIN { printf "%6.1f s  %s\n", b - a, m }' >&2; }
dir="$run/user/$case" bundle="$run/installed/$case/qel-ai" release="$run/release/$case"
shell_pid="" service_pid=""
# Never changes the run's status: under `set -e` a failing step here would.
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$shell_pid" ]; then kill -KILL "$shell_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  return 0
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
fail() {
  echo "FAIL ($case): $*" >&2
  for f in backend.log shell.err service.out; do
    echo "--- $f" >&2
    tail -n 20 "$dir/$f" >&2 2>/dev/null || true
  done
  exit 1
}
wait_for_line() {  # wait_for_line <seconds> <pattern> <file>
  local end=$((SECONDS + $1))
  until grep -q -- "$2" "$3" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "no \"$2\" in $(basename "$3") within $1 s"
    kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended"
    sleep 0.1
  done
}
# status_kib <field>: the field of the shell's /proc status in KiB, in $kib (builtins only, so
# that polling it costs no process).
status_kib() {
  local key value rest
  kib=""
  { while read -r key value rest; do
      if [ "$key" = "$1:" ]; then
        kib=$value
        return 0
      fi
    done <"/proc/$shell_pid/status"; } 2>/dev/null
  return 1
}
reset_peak() { echo 5 >"/proc/$shell_pid/clear_refs"; }
asked=0
ask() {  # ask <line>: the backend writes the line to the shell
  asked=$((asked + 1))
  : >"$dir/commands/.$asked"
  mv "$dir/commands/.$asked" "$dir/commands/$1"
}
record() { echo "$2" >"$run/figures/shell-$case-$1"; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

mkdir -p "$dir/home" "$dir/tmp" "$dir/commands"
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CACHE_HOME="$dir/home/cache"
export XDG_CONFIG_HOME="$dir/home/config" TMPDIR="$dir/tmp"
export MEMBENCH_LOG="$dir/backend.log" MEMBENCH_COMMANDS="$dir/commands"
: >"$MEMBENCH_LOG"

"$bundle/qel-ai-desktop" 2>"$dir/shell.err" &
shell_pid=$!
wait_for_line 180 " shown$" "$MEMBENCH_LOG"
status_kib VmRSS || fail "no VmRSS"
record idle "$kib"
say "$case: 1.5.12 shows its page, $((kib >> 10)) MiB resident"

# The update service, started only now: nothing has asked it anything.
if [ "$case" = package ]; then
  package="$release/qel-ai-1.6.0-linux-x64.tar.gz"
  service_args=("$package" "$package.minisig" 1.6.0 "$dir/service.log")
else
  package="$release/1.6.0/qel-ai-1.6.0-linux-x64.tar.gz"
  service_args=("$package" "$package.minisig" 1.6.0 "$dir/service.log" "$release/store"
                "$release/store/index/1.6.0.json.minisig")
fi
node "$run/input/update_service.mjs" "$port" "$keys/server.pem" "$keys/server.key" \
  "${service_args[@]}" >"$dir/service.out" 2>&1 &
service_pid=$!
wait_for_line 60 listening "$dir/service.out"

# The download, from the check the backend asks for to the backend told that 1.6.0 is ready.
reset_peak
start=$(now)
ask QEL_UPDATE_CHECK
wait_for_line 600 " in update-ready 1\.6\.0$" "$MEMBENCH_LOG"
status_kib VmHWM || fail "no VmHWM after the download"
record download "$kib"
download_seconds=$(seconds_since "$start")
if [ "$case" = small ]; then
  planned=$(grep -o "small update of [0-9]* bytes" "$dir/shell.err" | grep -o "[0-9]*" || true)
  [ -n "$planned" ] || fail "no small update line: $(grep '\[qel\]' "$dir/shell.err")"
  [ "$planned" -gt "$OBJECT_BYTES" ] || fail "the small update planned $planned bytes"
  say "small: the small update planned $planned bytes"
fi
say "$case: downloaded in $download_seconds s, peak $((kib >> 10)) MiB"

# Waiting to be installed.
reset_peak
sleep 5
status_kib VmHWM || fail "no VmHWM while waiting"
record waiting "$kib"
say "$case: 5 s waiting, peak $((kib >> 10)) MiB"

# The install, to the restart: the same process runs 1.6.0's executable then, a new image with
# a peak of its own, so the peak is read until the process's executable changes.
reset_peak
exec {old_exe}<"/proc/$shell_pid/exe"
start=$(now)
ask QEL_UPDATE_INSTALL
install_peak=0 end=$((SECONDS + 600))
while :; do
  [ "/proc/$shell_pid/exe" -ef "/dev/fd/$old_exe" ] || break
  status_kib VmHWM || fail "the shell ended during the install"
  [ "/proc/$shell_pid/exe" -ef "/dev/fd/$old_exe" ] || break
  install_peak=$kib
  ! grep -q " in update-failed" "$MEMBENCH_LOG" || fail "the install failed"
  [ "$SECONDS" -lt "$end" ] || fail "no restart within 600 s of the install"
  sleep 0.02
done
exec {old_exe}<&-
[ "$install_peak" -gt 0 ] || fail "no VmHWM during the install"
record install "$install_peak"
install_seconds=$(seconds_since "$start")
say "$case: installed and restarted in $install_seconds s, peak $((install_peak >> 10)) MiB"
record seconds "download $download_seconds s, install to restart $install_seconds s"

# 1.6.0 runs and commits; then it quits as the user quits it.
wait_for_line 120 " start 1\.6\.0$" "$MEMBENCH_LOG"
wait_for_line 120 "^\[qel\] update 1\.6\.0 committed, " "$dir/shell.err"
kill -TERM "$shell_pid"
wait "$shell_pid" || true
shell_pid=""
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""
for _ in $(seq 1 300); do
  pgrep -f "$run/installed/$case/" >/dev/null || break
  sleep 0.1
done
exit 0
