#!/bin/sh
# README's picture of a run, drawn from a real trace: hw_range in virtual time
# (so that every run traces the same calls at the same times) on a ranger
# 50 cm away whose echo line is still high, for 2 ms, from an echo of before.
# Usage: run-picture.sh BIN_DIR SVG  (BIN_DIR holds hw_sim and hw_range)
set -eu
bin=$1 svg=$2
here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HW_SIM_BOARD="$scratch/board"
unset HW_SIM_TRACE

# A lock file no run has used yet (after a boot) makes the first run wait out
# whatever turn a file it replaced may still be giving, which is no part of
# the picture: such a file gets a run on a board of its own first.
if [ ! -s /run/lock/hw_range.lock ]; then
	HW_SIM_BOARD="$scratch/first" "$bin/hw_sim" clock virtual
	HW_SIM_BOARD="$scratch/first" "$bin/hw_sim" attach ranger 4 5
	HW_SIM_BOARD="$scratch/first" "$bin/hw_range" 4 5 >/dev/null || true
fi

"$bin/hw_sim" clock virtual
"$bin/hw_sim" attach ranger 4 5 distance 50
"$bin/hw_sim" set 4 mode output
"$bin/hw_sim" ranger 4 leftover 2000
# Its status is the distance, not success.
HW_SIM_TRACE="$scratch/trace" "$bin/hw_range" 4 5 >"$scratch/reading" || true
[ "$(cat "$scratch/reading")" = 50 ] || { echo "run-picture.sh: hw_range read '$(cat "$scratch/reading")', not 50" >&2; exit 1; }
"$bin/hw_sim" vcd "$scratch/trace" >"$scratch/run.vcd"
python3 "$here/vcd_svg.py" --title "hw_range 4 5: a leftover echo, the trigger's pulse, the echo: 50 cm" \
	--wire "wPi4_BCM23=trigger (wPi 4, BCM 23)" --wire "wPi5_BCM24=echo (wPi 5, BCM 24)" \
	--zoom 1990 2250 "$scratch/run.vcd" "$svg"
