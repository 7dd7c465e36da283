#!/usr/bin/env bash
# The releases of the runtime check, made with the project's own release path in a build root
# (scripts/fresh-check.sh runs it there after `make test`), from this repository's folder:
#   make-releases.sh <out folder>
# A fresh minisign key and a test CA with a certificate for 127.0.0.1 (tests/e2e_update/
# make_test_keys.sh), the update service on 127.0.0.1:8443, and three versions of the demo
# build that trusts that key and asks that service, built by `make release` in one release
# build folder, so that each version rebuilds only what its version changes:
#   1.0.0  the one users install: <out>/qel-ai-1.0.0-linux-x64.tar.gz
#   1.1.0  comes as a full package: <out>/upload-1.1.0, its manifest without the index, so that
#          a client takes the package
#   1.2.0  comes as a small update: <out>/upload-1.2.0 as `make release` lays it out, its
#          manifest naming the index of a store that holds 1.0.0, 1.1.0 and 1.2.0
# and <out>/keys (ca.pem, server.pem, server.key; the signing key stays here). The builds trust
# the CA through the system's store only, as a user's machine does (no QEL_UPDATE_CA_FILE).
set -euo pipefail
out=$1
port=8443
origin="https://127.0.0.1:$port"
url="$origin/releases"
mkdir -p "$out"
out=$(cd "$out" && pwd)

./tests/e2e_update/make_test_keys.sh "$out/keys"
# The settings of this check's maker, in a preset of their own as a maker keeps them
# (CMakeUserPresets.json, which this clone has no other use for).
cat >CMakeUserPresets.json <<JSON
{
  "version": 6,
  "configurePresets": [
    {
      "name": "fresh",
      "inherits": "default",
      "cacheVariables": {
        "QEL_SITE": "$origin",
        "QEL_UPDATE_ENDPOINT": "$origin/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}",
        "QEL_UPDATE_PUBKEY": "$(cat "$out/keys/update.pub.b64")",
        "QEL_UPDATE_CA_FILE": ""
      }
    }
  ]
}
JSON
release_dir=build-release-fresh/release
rm -rf build-release-fresh

for version in 1.0.0 1.1.0 1.2.0; do
  started=$SECONDS
  make --no-print-directory release PRESET=fresh VERSION="$version" KEY="$out/keys/update.key" URL="$url" \
    >"$out/release-$version.log" 2>&1 || {
    tail -n 40 "$out/release-$version.log" >&2
    echo "make-releases: make release VERSION=$version failed (log: $out/release-$version.log)" >&2
    exit 1
  }
  package="$release_dir/qel-ai-$version-linux-x64.tar.gz"
  case $version in
  1.0.0) cp "$package" "$out/" ;;
  1.1.0)
    mv "$release_dir/upload" "$out/upload-$version"
    # The same release announced without its index: the client takes the package.
    rm "$out/upload-$version/api/desktop/update"
    build-release-fresh/tools/release/qel-ai-release manifest "$out/upload-$version/api/desktop/update" \
      --version "$version" --url "$url/qel-ai-$version-linux-x64.tar.gz" \
      --signature "$package.minisig" --package "$package" >/dev/null
    ;;
  1.2.0) mv "$release_dir/upload" "$out/upload-$version" ;;
  esac
  echo "make-releases: $version made in $((SECONDS - started)) s" >&2
done
rm -f "$out/keys/update.key"
