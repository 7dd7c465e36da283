#!/usr/bin/env bash
# Runs the README's set-up and `make test` in a clean Debian 12 root, as a new user on a fresh
# machine would, from a clean clone of this repository's HEAD; then proves the release tarball
# on fresh Debian 12, 13 and unstable roots that have only what a GNOME user has:
#   fresh-check.sh [command...]
# 1. The build root (Debian 12): `make test`. Meanwhile the runtime roots of bookworm, trixie
#    and sid are made in the background (scripts/fresh/debian-root.sh, make_runtime_root).
# 2. The build root makes releases 1.0.0, 1.1.0 and 1.2.0 with `make release`, a fresh key and
#    a test CA (scripts/fresh/make-releases.sh).
# 3. Each runtime root installs 1.0.0, runs it, takes 1.1.0 as a full package and 1.2.0 as a
#    small update, and uninstalls it (scripts/runtime-check.sh, which reruns one suite alone).
# With a command, the build root runs that command instead, and the check ends there.
#
# Needs root (mmdebstrap makes the roots; a private mount namespace enters each). Nothing of the
# host is visible inside the build root but the clone, the host's list of certificate
# authorities (the package registries here are reached through an authority of the machine's
# own) and its name service settings; its network is the host's. The runtime roots have a
# network of their own with loopback alone. Every root, and the package cache that they share,
# is made anew on every run in one temporary folder, so that no package and no download of an
# earlier run can hide a missing install step, and is removed afterwards unless FRESH_KEEP=1.
#
# Settings: FRESH_DIR (where the roots are made, default /var/tmp), FRESH_SUITE (of the build
# root, bookworm), FRESH_RUNTIME_SUITES ("bookworm trixie sid"), FRESH_KEEP (1 keeps the roots
# and prints where they are), FRESH_JOBS (the build root's parallel jobs, JOBS of the Makefile;
# default the number of processors), RUNTIME_EXTRA_PACKAGES (for development only: packages added to
# the runtime roots, see scripts/runtime-check.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/fresh/debian-root.sh"
suite=${FRESH_SUITE:-bookworm}
runtime_suites=${FRESH_RUNTIME_SUITES-bookworm trixie sid}
parent=${FRESH_DIR:-/var/tmp}
runtime=1
if [ $# -eq 0 ]; then
  set -- make test
else
  runtime=0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: needs root (making a Debian root and entering it)" >&2
  exit 2
fi
if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "fresh-check: installing mmdebstrap" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: uncommitted changes are not part of the check (it clones HEAD)" >&2
fi

mkdir -p "$parent"
work=$(mktemp -d "$parent/qel-fresh.XXXXXX")
root="$work/root"
cache="$work/apt-cache"
roots_pid=""
cleanup() {
  local status=$?
  if [ -n "$roots_pid" ]; then
    kill -- "-$roots_pid" 2>/dev/null || true
    wait "$roots_pid" 2>/dev/null || true
  fi
  if [ "${FRESH_KEEP:-0}" = 1 ]; then
    echo "fresh-check: roots kept in $work" >&2
  else
    # The mounts lived in the namespace that has ended with its processes; a mount left over
    # (a process of the run still alive) keeps its folder, and the rest goes.
    rm -rf --one-file-system "$work" 2>/dev/null || true
  fi
  return "$status"
}
trap cleanup EXIT

stamp() { date -u +%H:%M:%S; }
started=$SECONDS

# The machine's own package sources (one-line and deb822 files alike), so that the root is made
# from the same mirror the machine uses; for another suite than the machine's (FRESH_SUITE=trixie),
# that suite from the machine's Debian mirror. What the README asks a new user to have first: git
# and make, and the certificates to fetch over https.
sources=()
if [ "$suite" = "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" ]; then
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$file" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$file"; then
      sources+=("$file")
    fi
  done
fi
echo "fresh-check: $(stamp) making a $suite root in $root" >&2
make_root "$suite" "$root" ca-certificates,git,make "$cache" ${sources[@]+"${sources[@]}"}
made=$SECONDS
echo "fresh-check: $(stamp) root made in $((made - started)) s" >&2

# The runtime roots, one after the other so that each takes what the others downloaded, in a
# session of their own that the clean-up can end whole.
if [ "$runtime" = 1 ] && [ -n "$runtime_suites" ]; then
  # shellcheck disable=SC2016,SC2086  # expanded by the inner bash; one suite a word
  setsid bash -c '
    . "$1/scripts/fresh/debian-root.sh"
    work=$2 cache=$3
    shift 3
    for suite in "$@"; do
      start=$SECONDS
      if make_runtime_root "$suite" "$work/runtime-$suite" "$cache" >"$work/runtime-$suite.log" 2>&1; then
        echo "fresh-check: $(date -u +%H:%M:%S) $suite runtime root made in $((SECONDS - start)) s" >&2
      else
        echo "fresh-check: making the $suite runtime root failed:" >&2
        tail -n 20 "$work/runtime-$suite.log" >&2
        rm -rf --one-file-system "$work/runtime-$suite"
      fi
    done' roots "$top" "$work" "$cache" $runtime_suites &
  roots_pid=$!
fi

# The host's authorities, for apt and npm inside (a fresh machine elsewhere has the public ones
# from ca-certificates, which the root has too), and its name service settings.
ca_list=/etc/ssl/certs/ca-certificates.crt
install -m 0644 "$ca_list" "$root/etc/ssl/host-ca-list.pem"
cat >"$root/etc/apt/apt.conf.d/50host-ca" <<'EOF2'
Acquire::https::CAInfo "/etc/ssl/host-ca-list.pem";
EOF2
install -m 0644 /etc/resolv.conf "$root/etc/resolv.conf"

git clone --quiet --no-local "$top" "$root/root/qel-ai"

in_build_root() {
  enter_root "$root" env -C /root/qel-ai NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-list.pem \
    ${FRESH_JOBS:+JOBS=$FRESH_JOBS} "$@"
}
echo "fresh-check: $(stamp) running '$*' in the root" >&2
status=0
in_build_root "$@" || status=$?
tested=$SECONDS
echo "fresh-check: $(stamp) '$*' ended with status $status after $((tested - made)) s" \
  "(root made in $((made - started)) s, $((tested - started)) s in all)" >&2
if [ "$status" != 0 ] || [ "$runtime" = 0 ] || [ -z "$runtime_suites" ]; then
  exit "$status"
fi

echo "fresh-check: $(stamp) making the releases in the root" >&2
in_build_root ./scripts/fresh/make-releases.sh /root/releases || status=$?
released=$SECONDS
echo "fresh-check: $(stamp) releases made with status $status in $((released - tested)) s" >&2
[ "$status" = 0 ] || exit "$status"

wait "$roots_pid" || true
roots_pid=""
summary=()
for runtime_suite in $runtime_suites; do
  check_started=$SECONDS
  outcome=passed
  if [ ! -d "$work/runtime-$runtime_suite" ]; then
    outcome="failed (no root)"
    status=1
  elif ! "$top/scripts/runtime-check.sh" "$runtime_suite" "$root/root/releases" "$work/runtime-$runtime_suite"; then
    outcome=failed
    status=1
  fi
  summary+=("$runtime_suite $outcome in $((SECONDS - check_started)) s")
done
echo "fresh-check: $(stamp) runtime checks: $(printf '%s; ' "${summary[@]}")$((SECONDS - started)) s in all" >&2
exit "$status"
