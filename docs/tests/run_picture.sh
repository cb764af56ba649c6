#!/bin/sh
# README's picture of a run is what the programs draw today: run-picture.sh
# makes it again from a fresh trace, byte for byte the committed one, and it
# renders.
# Usage: run_picture.sh DOCS_DIR BIN_DIR SCRATCH_DIR RSVG_CONVERT
set -eu
docs=$1 bin=$2 scratch=$3 rsvg=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$scratch"
"$docs/run-picture.sh" "$bin" "$scratch/run.svg"
if ! cmp -s "$docs/run.svg" "$scratch/run.svg"; then
	diff "$docs/run.svg" "$scratch/run.svg" >&2 || true
	fail "docs/run.svg is not what the programs draw now: docs/run-picture.sh BIN_DIR docs/run.svg makes it"
fi
"$rsvg" --format=png --output="$scratch/run.png" "$scratch/run.svg"
[ "$(od -An -tx1 -N8 "$scratch/run.png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "run.svg does not render"
echo "ok: docs/run.svg is the programs' picture"
