#!/bin/sh
# The service and timer as systemd reads them: no error and no warning.
# verify checks that ExecStart's program exists, so a copy of the service
# runs the script from the source tree in place of its installed path.
# Usage: units.sh EXAMPLES_DIR SYSTEMD_ANALYZE
set -eu
src=$1 analyze=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

grep -qx 'ExecStart=/usr/local/bin/hw-distance' "$src/hw-range.service" ||
	{ echo "FAIL: the service does not run /usr/local/bin/hw-distance" >&2; exit 1; }
sed "s|^ExecStart=.*|ExecStart=$src/distance.sh|" "$src/hw-range.service" >"$dir/hw-range.service"
cp "$src/hw-range.timer" "$dir/"

status=0
out=$("$analyze" verify --man=no "$dir/hw-range.service" "$dir/hw-range.timer" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
	printf '%s\n' "$out" >&2
	echo "FAIL: systemd-analyze verify: status $status" >&2
	exit 1
fi
echo "ok: hw-range.service and hw-range.timer verify clean"
