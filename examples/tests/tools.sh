# Sourced by the examples' shell tests.  tools_dir BIN_DIR SCRATCH prints the
# directory to put first on PATH: BIN_DIR, the host build's tools, or with
# HW_TEST_BIN set, as the other tests take it, one of scripts that start that
# build's programs through HW_TEST_LAUNCHER (its words split at blanks), so
# that an example runs the ARM tools under their emulator unchanged.
tools_dir() {
	if [ -z "${HW_TEST_BIN:-}" ]; then
		printf '%s\n' "$1"
		return
	fi
	mkdir "$2/bin"
	for program in "$HW_TEST_BIN"/*; do
		if [ ! -f "$program" ] || [ ! -x "$program" ]; then
			continue
		fi
		printf '#!/bin/sh\nexec %s '\''%s'\'' "$@"\n' "${HW_TEST_LAUNCHER:-}" "$program" >"$2/bin/${program##*/}"
		chmod 755 "$2/bin/${program##*/}"
	done
	printf '%s\n' "$2/bin"
}
