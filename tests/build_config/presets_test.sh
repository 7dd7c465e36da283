#!/usr/bin/env bash
# The maker's settings kept in a preset: the "default" preset holds the build's own defaults; a
# maker's CMakeUserPresets.json that inherits it configures a build with the maker's values;
# and a release without PRESET is refused where a maker's presets exist.
#   presets_test.sh <source folder> <work folder>
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work/src"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The "default" preset and the build settings name the same defaults.
python3 - "$src/CMakePresets.json" "$src/cmake/BuildSettings.cmake" <<'PY' || fail "the default preset and cmake/BuildSettings.cmake disagree"
import json, re, sys
preset = next(p for p in json.load(open(sys.argv[1]))["configurePresets"] if p["name"] == "default")
settings = dict(re.findall(r'set\(QEL_DEFAULT_(\w+)\s+"([^"]*)"\)', open(sys.argv[2]).read()))
bad = [name for name, value in settings.items()
       if name != "VERSION" and preset["cacheVariables"].get("QEL_" + name) != value]
print("differ:", bad, file=sys.stderr)
sys.exit(1 if bad else 0)
PY

# The source as a maker's clone holds it: every entry of the source but its build folders,
# and the maker's own presets.
for entry in "$src"/* "$src"/.[!.]*; do
  case "$(basename "$entry")" in build* | .git) continue ;; esac
  ln -s "$entry" "$work/src/$(basename "$entry")"
done
cat >"$work/src/CMakeUserPresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [
    {
      "name": "studio",
      "inherits": "default",
      "cacheVariables": {
        "QEL_IDENTIFIER": "com.example.Studio",
        "QEL_MAKER": "Example Studio",
        "QEL_SITE": "https://studio.example.com"
      }
    }
  ]
}
JSON

cmake --preset studio -S "$work/src" -B "$work/build" -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the maker's preset does not configure"; }
grep -qx 'QEL_IDENTIFIER:STRING=com.example.Studio' "$work/build/CMakeCache.txt" ||
  fail "the maker's identifier did not reach the build"
grep -q 'Update service: https://studio.example.com/' "$work/configure.log" ||
  fail "the update service is not the maker's: $(grep 'Update service' "$work/configure.log")"
[ -f "$work/build/desktop/share/applications/com.example.Studio.desktop" ] ||
  fail "no desktop entry named after the maker's identifier"

# A release without PRESET stops before it builds anything.
status=0
make -C "$work/src" release VERSION=1.1.1 KEY=release.key URL=https://studio.example.com/r \
  >"$work/release.log" 2>&1 || status=$?
[ "$status" = 2 ] || { cat "$work/release.log"; fail "a release without PRESET ended with $status"; }
grep -q 'name the preset to release with' "$work/release.log" || fail "$(cat "$work/release.log")"
grep -q 'presets: studio default' "$work/release.log" || fail "the presets are not listed: $(cat "$work/release.log")"
[ ! -e "$work/src/build-release" ] || fail "a release build was started"
rm -rf "$work"
echo "presets hold the maker's settings"
