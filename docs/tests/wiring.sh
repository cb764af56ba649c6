#!/bin/sh
# The wiring diagram renders to a PNG of a readable size with something drawn.
# Usage: wiring.sh SVG PNG RSVG_CONVERT
set -eu
svg=$1 png=$2 rsvg=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -f "$png"
"$rsvg" --format=png --output="$png" "$svg"
[ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
# The width and height, big-endian in the header chunk.
width=$(od -An -tu1 -j16 -N4 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
height=$(od -An -tu1 -j20 -N4 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
if [ "$width" -lt 800 ] || [ "$height" -lt 500 ]; then
	fail "${width}x$height is too small to read"
fi
# A blank or nearly empty page compresses to almost nothing.
size=$(wc -c <"$png")
[ "$size" -ge 20000 ] || fail "$size bytes: next to nothing is drawn"
echo "ok: ${width}x$height, $size bytes"
