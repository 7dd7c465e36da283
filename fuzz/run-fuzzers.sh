#!/usr/bin/env bash
# Runs fuzzers of a fuzz build side by side, each for the same number of seconds, then prints
# each one's figures. Exits non-zero when a fuzzer stopped on a finding (its input is then in
# <build>/fuzz-artifacts/).
#
# Usage: fuzz/run-fuzzers.sh <fuzz build folder> <seconds> <name>...
# FUZZ_OPTIONS adds libFuzzer options to every run (e.g. "-fork=1 -ignore_crashes=1" to go on
# past findings).
set -uo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
names=("$@")

# Findings name their source lines when the symbolizer of the fuzzers' compiler is there.
if [ -x /usr/bin/llvm-symbolizer-19 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
fi
# The unpack fuzzer writes and removes a folder tree per input: on tmpfs that is twenty times
# faster than on a disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
pids=()
for name in "$@"; do
  corpus="$build/corpus/$name"
  python3 "$src/make_seeds.py" "$name" "$corpus" >/dev/null || exit 1
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-")
  [ -f "$src/$name.dict" ] && options+=(-dict="$src/$name.dict")
  # shellcheck disable=SC2206
  options+=(${FUZZ_OPTIONS:-})
  "$build/fuzz/${name}_fuzzer" "${options[@]}" "$corpus" >"$build/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log="$build/fuzz-logs/$name.log"
  if wait "${pids[$i]}"; then
    result="no finding"
  else
    result="FINDING (see $log)"
    status=1
  fi
  # The last status line ("#runs ... cov: ... ft: ... corp: ..."; with -fork "#runs: ...").
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  runs=${runs:-$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")}
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\(\/[0-9]*[a-zA-Z]*\)\{0,1\}\).*/\1/p' <<<"$last")
  echo "$name: ${runs:-?} runs, coverage ${cov:-?} edges, ${features:-?} features, corpus ${corpus:-?}; $result"
done
exit $status
