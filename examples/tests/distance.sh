#!/bin/sh
# distance.sh on the simulated board, in virtual time: each line it logs, the
# bound between a distance and nothing in range, and the failure that ends it.
# Usage: distance.sh BIN_DIR SCRIPT
set -eu
bin=$1 script=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=examples/tests/tools.sh
. "$(dirname "$0")/tools.sh"
PATH="$(tools_dir "$bin" "$scratch"):$PATH"
HW_SIM_BOARD=$scratch/board
export PATH HW_SIM_BOARD

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect STATUS LINE [VAR=VALUE...]: the script's status, its one line on
# standard output and nothing on standard error.
expect() {
	want_status=$1 want=$2
	shift 2
	status=0
	got=$(env "$@" sh "$script" 2>"$scratch/errors") || status=$?
	[ "$status" -eq "$want_status" ] || fail "status $status, not $want_status (output: $got)"
	[ "$got" = "$want" ] || fail "printed '$got', not '$want'"
	[ ! -s "$scratch/errors" ] || fail "'$want': on standard error: $(cat "$scratch/errors")"
	echo "ok: $want (status $status)"
}

hw_sim clock virtual
# Both pins start as inputs: the script makes the trigger an output itself.
hw_sim attach ranger 4 5 echo 1000
expect 0 "17 cm"
hw_sim ranger 4 distance 120
expect 0 "120 cm"
# The echo pin left an output by mistake: the script makes it an input again.
hw_sim set 5 mode output
expect 0 "120 cm"
# What a module measures, and the first centimetre past it.
hw_sim ranger 4 distance 400
expect 0 "400 cm"
hw_sim ranger 4 distance 401
expect 0 "nothing in range (401 cm)"
hw_sim ranger 4 echo 38000
expect 0 "nothing in range (646 cm)"
hw_sim ranger 4 fault silent
expect 0 "no reading"
hw_sim ranger 4 fault stuck
expect 0 "no reading"

# Other pins from the environment, as the service's Environment= line sets them.
hw_sim attach ranger 21 22 distance 37
expect 0 "37 cm" HW_TRIGGER=21 HW_ECHO=22
expect 0 "no reading"

# A board that cannot be reached is a failure with its reason, not "no
# reading", with the library told to return its codes or not.
for codes in "-u WIRINGPI_CODES" WIRINGPI_CODES=1; do
	status=0
	# shellcheck disable=SC2086
	out=$(env $codes HW_SIM_BOARD=/nonexistent/board sh "$script" 2>"$scratch/errors") || status=$?
	if [ "$status" -ne 1 ] || [ -n "$out" ]; then
		fail "an unreachable board ($codes): status $status, printed '$out'"
	fi
	grep -qx 'distance.sh: pins 4 and 5 could not be set up: no GPIO board, no right to it, or a pin outside 0-31' "$scratch/errors" ||
		fail "an unreachable board: the reason is not on standard error: $(cat "$scratch/errors")"
done
echo "ok: an unreachable board ends it with status 1 and its reason"
