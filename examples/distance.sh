#!/bin/sh
# One distance reading, as a line for a log: "17 cm", "nothing in range"
# past what a module measures, or "no reading" when hw_range prints none (no
# echo, none sound in three pulses, or other runs kept the measurement).
# Exits 0 for each of these and 1 only when the board cannot be reached.
#
# The pins are wiringPi numbers (see hw-tools(7)), from HW_TRIGGER and
# HW_ECHO: 4 and 5 unless set, GPIO23 and GPIO24 on header pins 16 and 18.
# Both are set up on every run, so the first reading after a boot works too.
set -eu

trigger=${HW_TRIGGER:-4}
echo=${HW_ECHO:-5}

# With it, the real library's failure to reach the board would be a silent
# status 0 from hw_range, which reads as "no reading".
unset WIRINGPI_CODES

hw_switch "$trigger" 0          # the trigger an output, low
hw_sense "$echo" >/dev/null     # the echo an input

# hw_range's status is the distance, so it must not end the script: the line
# is the reading, and no line is no reading.
status=0
cm=$(hw_range "$trigger" "$echo") || status=$?
if [ -n "$cm" ]; then
	# A module holds its echo about 38 ms with nothing in front: 646 cm.
	if [ "$cm" -gt 400 ]; then
		echo "nothing in range ($cm cm)"
	else
		echo "$cm cm"
	fi
elif [ "$status" -eq 0 ]; then
	echo "no reading"
else
	echo "the GPIO board could not be reached" >&2
	exit 1
fi
