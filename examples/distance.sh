#!/bin/sh
# One distance reading, as a line for a log: "17 cm", "nothing in range"
# past what a module measures, or "no reading" when hw_range prints none (no
# echo, none sound in three pulses, or other runs kept the measurement).
# Exits 0 for each of these, and 1, with a line on standard error, only when
# the pins cannot be set up: no GPIO board, no right to it, or a pin number
# outside 0-31.
#
# The pins are wiringPi numbers (see hw-tools(7)), from HW_TRIGGER and
# HW_ECHO: 4 and 5 unless set, GPIO23 and GPIO24 on header pins 16 and 18.
# Both are set up on every run, so the first reading after a boot works too.
set -eu

trigger=${HW_TRIGGER:-4}
echo=${HW_ECHO:-5}

# hw_switch and hw_sense end with 1 when the GPIO library cannot be set up,
# with or without WIRINGPI_CODES; hw_range would then print nothing, which
# is no reading, so the board is known to be there before it runs.
if ! hw_switch "$trigger" 0 || ! hw_sense "$echo" >/dev/null; then
	echo "${0##*/}: pins $trigger and $echo could not be set up: no GPIO board, no right to it, or a pin outside 0-31" >&2
	exit 1
fi

# hw_range's status is the distance, so it must not end the script: the line
# is the reading, and no line is no reading.
cm=$(hw_range "$trigger" "$echo") || :
if [ -z "$cm" ]; then
	echo "no reading"
elif [ "$cm" -gt 400 ]; then
	# A module holds its echo about 38 ms with nothing in front: 646 cm.
	echo "nothing in range ($cm cm)"
else
	echo "$cm cm"
fi
