#!/usr/bin/env bash
# Renders the bundle icons and the 32x32 RGBA window icon from icon.svg. Run it after changing
# the artwork and commit the results; the build only reads the generated files.
# Needs rsvg-convert (librsvg2-bin), ImageMagick and png2icns (icnsutils).
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() {  # render SIZE OUT
  rsvg-convert -w "$1" -h "$1" icon.svg -o "$work/raw.png"
  # Strip dates and other chunks that would change the file on every run.
  convert "$work/raw.png" -strip -define png:exclude-chunks=date,time PNG32:"$2"
}

for size in 16 32 48 64 128 256 512 1024; do
  render "$size" "$work/$size.png"
done

cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
cp "$work/256.png" 128x128@2x.png
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/64.png" "$work/128.png" \
  "$work/256.png" icon.ico
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" "$work/1024.png" >/dev/null
# The window icon: 32 x 32 pixels, RGBA with 8 bits per channel, not premultiplied.
convert "$work/32.png" -depth 8 RGBA:window-32x32.rgba
test "$(stat -c %s window-32x32.rgba)" -eq 4096
