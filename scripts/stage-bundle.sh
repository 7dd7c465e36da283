#!/usr/bin/env bash
# Stages the runnable bundle in <build dir>/bundle/qel-ai from a finished build.
set -euo pipefail
build_dir=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bundle="$build_dir/bundle/qel-ai"

rm -rf "$bundle.staging"
mkdir -p "$bundle.staging/resources/app"
install -m 0755 "$build_dir/src/main/qel-ai-desktop" "$bundle.staging/qel-ai-desktop"
if [ -x "$build_dir/src/update/bundle/qel-ai-swap" ]; then
  install -m 0755 "$build_dir/src/update/bundle/qel-ai-swap" "$bundle.staging/qel-ai-swap"
fi
install -m 0755 "$(readlink -f "$(command -v node)")" "$bundle.staging/node"
install -m 0644 "$top/demo/backend.mjs" "$bundle.staging/resources/app/backend.mjs"
chmod 0755 "$bundle.staging"
rm -rf "$bundle"
mv "$bundle.staging" "$bundle"
echo "bundle staged in $bundle"
