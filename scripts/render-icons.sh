#!/usr/bin/env bash
# Renders the PNG icons from resources/movara-tool.svg: ./scripts/render-icons.sh
# Run it after changing the SVG and commit the PNGs, so that a build needs no SVG renderer.
# The 64 px icon is resources/movara-tool.png, which the window also embeds.
set -euo pipefail
cd "$(dirname "$0")/.."
convert=/usr/bin/convert # the real ImageMagick, not a stand-in earlier on PATH
for size in 16 32 48 64 128 256; do
    out=resources/icons/movara-tool-$size.png
    [ "$size" = 64 ] && out=resources/movara-tool.png
    # The SVG is drawn at 64 px (96 dpi); a density of three times the size renders it at twice
    # the output size, which the resize then brings down smoothly.
    "$convert" -background none -density $((size * 3)) resources/movara-tool.svg \
        -resize "${size}x${size}" -strip "PNG32:$out"
done
