#!/bin/sh
# distance.sh on the simulated board, in virtual time: each reading it logs,
# "no reading" under set -e, and the one failure that ends it.
# Usage: distance.sh BIN_DIR SCRIPT
set -eu
bin=$1 script=$2
PATH="$bin:$PATH"
HW_SIM_BOARD=$(mktemp -d)/board
export PATH HW_SIM_BOARD
trap 'rm -rf "$(dirname "$HW_SIM_BOARD")"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect STATUS LINE [VAR=VALUE...]: the script's status and its one line.
expect() {
	want_status=$1 want=$2
	shift 2
	status=0
	got=$(env "$@" sh "$script" 2>&1) || status=$?
	[ "$status" -eq "$want_status" ] || fail "status $status, not $want_status (output: $got)"
	[ "$got" = "$want" ] || fail "printed '$got', not '$want'"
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

# A board that cannot be reached is a failure, not "no reading", even with the
# library told to return its codes.
status=0
out=$(HW_SIM_BOARD=/nonexistent/board WIRINGPI_CODES=1 sh "$script" 2>/dev/null) || status=$?
if [ "$status" -ne 1 ] || [ -n "$out" ]; then
	fail "an unreachable board: status $status, printed '$out'"
fi
echo "ok: an unreachable board ends it with status 1"
