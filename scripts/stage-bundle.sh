#!/usr/bin/env bash
# Stages the runnable bundle in <build dir>/bundle/qel-ai from a finished build: the shell, the
# swap helper, the pinned Node.js runtime (fetched once into the build folder), the backend
# folder (default demo/, copied whole into resources/app by scripts/stage-backend.sh), and the
# desktop files and install scripts generated from the build settings:
#   stage-bundle.sh [build dir] [backend folder]
set -euo pipefail
build_dir=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
backend=${2:-$top/demo}
bundle="$build_dir/bundle/qel-ai"

runtime=$("$top/scripts/fetch-node-runtime.sh" "$build_dir")

rm -rf "$bundle.staging"
mkdir -p "$bundle.staging/resources/app" "$bundle.staging/resources/node"
install -m 0755 "$build_dir/src/main/qel-ai-desktop" "$bundle.staging/qel-ai-desktop"
if [ -x "$build_dir/src/swap/qel-ai-swap" ]; then
  install -m 0755 "$build_dir/src/swap/qel-ai-swap" "$bundle.staging/qel-ai-swap"
fi
install -m 0755 "$runtime/bin/node" "$bundle.staging/node"
install -m 0644 "$runtime/LICENSE" "$bundle.staging/resources/node/LICENSE"
"$top/scripts/stage-backend.sh" "$build_dir" "$backend" "$bundle.staging/resources/app"
cp -R "$build_dir/desktop/." "$bundle.staging/"
chmod -R u+rwX,go+rX,go-w "$bundle.staging"
rm -rf "$bundle"
mv "$bundle.staging" "$bundle"
echo "bundle staged in $bundle"
