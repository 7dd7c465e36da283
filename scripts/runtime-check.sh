#!/usr/bin/env bash
# Proves the release tarball on a fresh Debian root that has only what a GNOME user has for this
# application (scripts/fresh/debian-root.sh, RUNTIME_PACKAGES): a new user installs the
# tarball, starts it from its desktop entry, sees the demo page, takes a full update and a
# small update from a local HTTPS service, and uninstalls it (scripts/fresh/runtime-root.sh).
#   runtime-check.sh <suite> <releases folder> [<root>]
# <suite>: bookworm, trixie or sid. The releases folder is what scripts/fresh/make-releases.sh
# made (scripts/fresh-check.sh makes it in its build root and runs this for each suite). With
# <root>, a runtime root made beforehand for the suite is used (and removed), else one is made.
# The root has a network of its own with loopback alone. On failure, the application's error
# output, the screenshots and the logs are kept in a folder named at the end.
#
# Needs root. Settings: FRESH_DIR (where the root is made, default /var/tmp), FRESH_KEEP (1 keeps
# the root), FRESH_APT_CACHE (a package cache folder shared with other roots),
# RUNTIME_EXTRA_PACKAGES (packages added to the root, for development only; see
# scripts/fresh/debian-root.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/fresh/debian-root.sh"
if [ $# -lt 2 ]; then
  echo "usage: runtime-check.sh <suite> <releases folder> [<root>]" >&2
  exit 2
fi
suite=$1 releases=$(cd "$2" && pwd) root=${3:-}
parent=${FRESH_DIR:-/var/tmp}
if [ "$(id -u)" -ne 0 ]; then
  echo "runtime-check: needs root (making a Debian root and entering it)" >&2
  exit 2
fi

started=$SECONDS
if [ -z "$root" ]; then
  mkdir -p "$parent"
  root=$(mktemp -d "$parent/qel-runtime-$suite.XXXXXX")
  echo "runtime-check: making a $suite runtime root in $root" >&2
  make_runtime_root "$suite" "$root" "${FRESH_APT_CACHE:-}"
fi
cleanup() {
  local status=$?
  if [ "${FRESH_KEEP:-0}" = 1 ]; then
    echo "runtime-check: $suite root kept in $root" >&2
  else
    rm -rf --one-file-system "$root" 2>/dev/null || true
  fi
  return "$status"
}
trap cleanup EXIT

check="$root/opt/fresh-check"
mkdir -p "$check/releases/keys"
cp "$top/scripts/fresh/runtime-root.sh" "$top/scripts/fresh/"*.mjs "$check/"
cp "$releases"/qel-ai-1.0.0-linux-x64.tar.gz "$check/releases/"
cp -R "$releases"/upload-1.1.0 "$releases"/upload-1.2.0 "$check/releases/"
cp "$releases"/keys/{ca.pem,server.pem,server.key} "$check/releases/keys/"
chmod -R a+rX "$check"

echo "runtime-check: $suite: checking the release" >&2
status=0
enter_root --no-network "$root" bash /opt/fresh-check/runtime-root.sh /opt/fresh-check || status=$?
if [ "$status" = 0 ]; then
  echo "runtime-check: $suite passed in $((SECONDS - started)) s" >&2
else
  kept=$(mktemp -d "$parent/qel-runtime-results-$suite.XXXXXX")
  cp -R "$check/results/." "$kept/" 2>/dev/null || true
  echo "runtime-check: $suite FAILED after $((SECONDS - started)) s; what the run left (the" \
    "application's error output shell.err, screenshots *.png, logs) is in $kept" >&2
fi
exit "$status"
