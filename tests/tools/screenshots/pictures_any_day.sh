#!/bin/sh
# Renders the home tab's gallery entry with a year of use on two days a day
# apart, the clock faked for the tool alone, and compares the pictures: they
# depend on the commit, not on the day they were made.
# Usage: pictures_any_day.sh <xvfb_launch.sh> <parlovance_screenshots>
set -eu
launch=$1
tool=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/pv-gallery-days-XXXXXX")
trap 'rm -rf "$out"' EXIT
# Late in the evening: the later run crosses into a new day and a new month
# while it renders.
for day in "2026-12-30 23:59:30" "2026-12-31 23:59:30"; do
  folder="$out/$(echo "$day" | cut -c1-10)"
  # The monotonic clock stays real: the tool waits on it while pages settle.
  FAKETIME_DONT_FAKE_MONOTONIC=1 "$launch" faketime -f "@$day" "$tool" --out "$folder" \
    --entries setup-home-filled --themes light --languages de
done
first="$out/2026-12-30/setup-home-filled/light-de-1.0.png"
second="$out/2026-12-31/setup-home-filled/light-de-1.0.png"
[ -s "$first" ] && [ -s "$second" ] || { echo "pictures_any_day: a picture is missing" >&2; exit 1; }
if ! cmp -s "$first" "$second"; then
  echo "pictures_any_day: the picture of 2026-12-31 differs from that of 2026-12-30" >&2
  exit 1
fi
echo "1 passed, 0 failed"
