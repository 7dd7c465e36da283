#!/usr/bin/env bash
# The generated desktop entry and metadata pass their validators, for the default build and
# for a maker's build whose names need escaping in each format; the maker's names read back
# unchanged.  desktop_files.sh <source> <generated folder> <identifier> <work folder>
set -euo pipefail
src=$1 built=$2 identifier=$3 work=$4
run=$(mktemp -d "$work/files.XXXXXX")
trap 'rm -rf "$run"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

validate() {  # validate <folder> <identifier>
  desktop-file-validate "$1/share/applications/$2.desktop" ||
    fail "desktop-file-validate refused $1/share/applications/$2.desktop"
  local metainfo="$1/share/metainfo/$2.metainfo.xml" report
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) && { echo "$report"; return; }
  echo "$report"
  # Validators from AppStream 1.0 on (Debian 13) warn of a hyphen in the domain part of a
  # component id; a maker's domain may carry one (example-labs.com), so that warning alone passes.
  grep -q '^W: .* cid-rdns-contains-hyphen' <<<"$report" &&
    ! grep -E '^[WE]: ' <<<"$report" | grep -vq ' cid-rdns-contains-hyphen' ||
    fail "appstreamcli refused $metainfo"
}

validate "$built" "$identifier"

maker_id=com.example-labs.Studio_3D
maker='Ünïcode & Söns <"Labs">'
description="Pose, rig & animate <3D> models; Bob's \"studio\" in C:\\models"
site='https://example.com/studio?a=1&b=2'
cmake -DQEL_IDENTIFIER="$maker_id" -DQEL_MAKER="$maker" -DQEL_DESCRIPTION="$description" \
  -DQEL_SITE="$site" -DQEL_VERSION=2.0.0-rc.1 -DQEL_RELEASE_DATE=2030-01-31 \
  -DOUTPUT="$run/maker" -P "$src/tests/desktop/generate_desktop_files.cmake"
validate "$run/maker" "$maker_id"

entry="$run/maker/share/applications/$maker_id.desktop"
grep -qxF "Comment=Pose, rig & animate <3D> models; Bob's \"studio\" in C:\\\\models" "$entry" ||
  fail "the maker's comment is not escaped as a string value: $(grep ^Comment= "$entry")"
for line in "Icon=$maker_id" "StartupWMClass=$maker_id" "StartupNotify=true" \
  "X-GNOME-SingleWindow=true" "Categories=Graphics;3DGraphics;"; do
  grep -qxF "$line" "$entry" || fail "no \"$line\" in the maker's entry"
done

# What an XML reader gets back is what the maker set.
python3 - "$run/maker/share/metainfo/$maker_id.metainfo.xml" "$maker_id" "$maker" \
  "$description" "$site" <<'PY' || fail "the maker's metadata does not read back"
import sys, xml.etree.ElementTree as ET
path, ident, maker, description, site = sys.argv[1:]
root = ET.parse(path).getroot()
release = root.find("releases/release")
got = {
    "id": root.findtext("id"), "developer": root.findtext("developer_name"),
    "summary": root.findtext("summary"), "description": root.findtext("description/p"),
    "url": root.findtext("url[@type='homepage']"),
    "launchable": root.findtext("launchable"),
    "release": (release.get("version"), release.get("date")),
}
want = {
    "id": ident, "developer": maker, "summary": description, "description": description,
    "url": site, "launchable": ident + ".desktop", "release": ("2.0.0-rc.1", "2030-01-31"),
}
bad = [f"{k}: {got[k]!r} != {want[k]!r}" for k in want if got[k] != want[k]]
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY

# The same folder generated again for another identifier holds only that identifier's files:
# an earlier configuration's entry and metadata never reach a bundle.
cmake -DQEL_IDENTIFIER=com.example.Other -DQEL_VERSION=1.0.0 -DQEL_RELEASE_DATE=2030-01-31 \
  -DOUTPUT="$run/maker" -P "$src/tests/desktop/generate_desktop_files.cmake"
left=$(cd "$run/maker/share" && find applications metainfo -type f | sort | tr '\n' ' ')
[ "$left" = "applications/com.example.Other.desktop metainfo/com.example.Other.metainfo.xml " ] ||
  fail "another configuration's files were left: $left"

# A setting that no desktop would accept as a name stops the generation.
if cmake -DQEL_IDENTIFIER="not an id" -DQEL_VERSION=1.0.0 -DQEL_RELEASE_DATE=2030-01-31 \
  -DOUTPUT="$run/bad" -P "$src/tests/desktop/generate_desktop_files.cmake" 2>/dev/null; then
  fail "an identifier with spaces was accepted"
fi
echo "desktop files valid"
