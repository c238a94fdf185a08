#!/bin/sh
# Renders the model tab's source-card pictures from their drawings in
# assets/artwork/models to the PNGs the cards show: 20 px, and 40 px as @2x
# for scale 2. The cards draw them at 20 x 20 px; the dark theme tints them.
# Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
for name in mode_local mode_cloud mode_openai; do
  src=$root/assets/artwork/models/$name.svg
  rsvg-convert -w 20 -h 20 "$src" -o "$root/assets/models/$name.png"
  rsvg-convert -w 40 -h 40 "$src" -o "$root/assets/models/$name@2x.png"
done
