// The lines the tools give, asked why (HW_DEBUG=1), for each cause the
// troubleshooting sections of README.md and the man pages show: the tests
// that make each cause hold the tools to these, and why_test.cpp holds the
// documents to them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hwtest {

// Holds a fixed table of expected messages and a lookup by cause. said_reasons() builds the table
// once and hands out a reference to it, so a caller can walk every entry; said() searches the same
// table for one cause and returns its text, failing the running test when there is none. Both
// functions are inline, so several test sources can include the header and still share a single
// table. The texts carry the pins, counts and readings of particular runs, so a test that compares
// a whole line has to set up that same run.
struct Said {
	// The cause is the key and has to be unique: the search in said() stops at the first match, so
	// a second entry of that name would never be returned by it. The line starts with the tool's
	// name and a colon and has no newline at its end, so a comparison with captured output must
	// allow for one. The members point to string literals, which live as long as the program, so a
	// Said can be copied freely and owns nothing.
	const char *cause, *tool, *line;
};

// Returns a reference, so no caller copies the table, and it stays good after the call. Because
// the table is filled at the first call and not at start-up, code that runs before main can use it
// without depending on the order in which source files are initialised.
inline const std::vector<Said> &said_reasons()
{
	// Adjacent literals are joined with nothing between them, so a space at a break has to be kept
	// inside one of the pieces; "puls" and "e on" give "pulse on". The pin numbers agree across
	// entries: no_echo has wiringPi 4 and 5 as BCM 23 and 24 and as header pins 16 and 18, so
	// bcm_numbers, run with 23 24, and header_pins, run with 16 18, both suggest hw_range 4 5.
	static const std::vector<Said> all = {
	    {"no_echo", "hw_range",
	     "hw_range: no echo: the echo line, wiringPi 5 (BCM 24, header pin 18), did not rise within 100 ms of the "
	     "pulse on wiringPi 4 (BCM 23, header pin 16): check the module's 5 V and ground, that the pins are "
	     "wiringPi numbers (read as BCM numbers, 4 and 5 would be hw_range 7 21), that TRIG and ECHO are not "
	     "swapped, and that the trigger is an output (hw_switch 4 0)"},
	    {"bcm_numbers", "hw_range",
	     "hw_range: no echo: the echo line, wiringPi 24 (BCM 19, header pin 35), did not rise within 100 ms of the "
	     "pulse on wiringPi 23 (BCM 13, header pin 33): check the module's 5 V and ground, that the pins are "
	     "wiringPi numbers (read as BCM numbers, 23 and 24 would be hw_range 4 5; as header pins, hw_range 14 10), "
	     "that TRIG and ECHO are not swapped, and that the trigger is an output (hw_switch 23 0)"},
	    {"header_pins", "hw_range",
	     "hw_range: no echo: the echo line, wiringPi 18 (BCM 29, not on the 40-pin header), did not rise within "
	     "100 ms of the pulse on wiringPi 16 (BCM 15, header pin 10): check the module's 5 V and ground, that the "
	     "pins are wiringPi numbers (read as BCM numbers, 16 and 18 would be hw_range 27 1; as header pins, "
	     "hw_range 4 5), that TRIG and ECHO are not swapped, and that the trigger is an output (hw_switch 16 0)"},
	    {"swapped", "hw_range",
	     "hw_range: no echo: the echo line, wiringPi 4 (BCM 23, header pin 16), did not rise within 100 ms of the "
	     "pulse on wiringPi 5 (BCM 24, header pin 18): check the module's 5 V and ground, that the pins are "
	     "wiringPi numbers (read as BCM numbers, 5 and 4 would be hw_range 21 7), that TRIG and ECHO are not "
	     "swapped, and that the trigger is an output (hw_switch 5 0)"},
	    {"never_clears", "hw_range",
	     "hw_range: no pulse sent: the echo line, wiringPi 5 (BCM 24, header pin 18), was high before the pulse "
	     "and did not clear within 100 ms: a module still sounding or stuck (power it off and on), an echo pin "
	     "left an output or held high (hw_sense 5 makes it an input), or trigger and echo swapped"},
	    {"glitches_only", "hw_range",
	     "hw_range: no echo: the echo line, wiringPi 5 (BCM 24, header pin 18), rose within 100 ms of the puls"
	     "e on wiringPi 4 (BCM 23, header pin 16) only for glitches, highs shorter than any module's echo (117"
	     " us, 2 cm): noise on the echo wire (keep it short, away from relay and motor wires, with the module'"
	     "s ground to the board's), or something closer than 2 cm"},
	    {"never_falls", "hw_range",
	     "hw_range: no reading: the echo on wiringPi 5 (BCM 24, header pin 18) rose but did not fall within 100 "
	     "ms: a module that holds its echo when nothing answers (point it at something within 4 m) or is stuck "
	     "(power it off and on)"},
	    {"late_edges", "hw_range",
	     "hw_range: no sound reading: in 3 of 3 pulses the processor was taken while an echo edge went by: run it "
	     "at real-time priority (LimitRTPRIO=20 and LimitMEMLOCK=16M in its unit, or setcap "
	     "cap_sys_nice,cap_ipc_lock+ep on hw_range), or give it a library with edge events (wiringPi 3.16 or "
	     "later, and the right to open /dev/gpiochip*)"},
	    {"late_edges_with_events", "hw_range",
	     "hw_range: no sound reading: in 3 of 3 pulses the processor was taken while an echo edge went by, and the "
	     "library's edge events could not place it: run it at real-time priority (LimitRTPRIO=20 and "
	     "LimitMEMLOCK=16M in its unit, or setcap cap_sys_nice,cap_ipc_lock+ep on hw_range)"},
	    {"late_edges_at_priority", "hw_range",
	     "hw_range: no sound reading: in 3 of 3 pulses the processor was taken while an echo edge went by, even at "
	     "real-time priority: something above priority 20 is busy on this core"},
	    {"held", "hw_range",
	     "hw_range: no turn: other runs held the measurement (/run/lock/hw_range.lock) for 2 s: too many runs at "
	     "once (several services, or runs started faster than they end), or a program holding the lock (fuser -v "
	     "/run/lock/hw_range.lock names it)"},
	    {"unrecorded", "hw_range",
	     "hw_range: no turn: this run cannot record its pulse in the lock file /run/lock/hw_range.lock (no rig"
	     "ht to write it, or no room in /run/lock), and a pulse it could not record could come within 60 ms of"
	     " the next run's: join the gpio group (sudo adduser $USER gpio, then log in again), or make the file "
	     "as the package does: sudo rm /run/lock/hw_range.lock; sudo systemd-tmpfiles --create hw-tools.conf"},
	    {"lock_owner", "hw_range",
	     "hw_range: no turn: the lock file /run/lock/hw_range.lock is owned by user 1000 (mode 0644), and a run "
	     "takes only root's or its own; make it right with: sudo rm /run/lock/hw_range.lock; sudo systemd-tmpfiles "
	     "--create hw-tools.conf"},
	    {"range_pin", "hw_range",
	     "hw_range: pin refused: 40 is no wiringPi pin (0 to 31), so no pin was touched; header pin 40 is wiringPi "
	     "29 (BCM 21)"},
	    {"range_line", "hw_range",
	     "hw_range: the reading (17 cm) was not written: standard output is closed or full, or a pipe whose reader "
	     "has gone"},
	    {"range_usage", "hw_range",
	     "hw_range: nothing done: it takes a trigger and an echo pin, and was given 1 argument"},
	    {"switch_pin", "hw_switch",
	     "hw_switch: pin refused: 40 is no wiringPi pin (0 to 31), so no pin was touched; header pin 40 is "
	     "wiringPi 29 (BCM 21)"},
	    {"switch_state", "hw_switch",
	     "hw_switch: state 2 is neither 1 nor 0: wiringPi 7 (BCM 4, header pin 7) was made an output and left at "
	     "its level"},
	    {"switch_usage", "hw_switch",
	     "hw_switch: nothing done: it takes a pin and 1 or 0, and was given 1 argument"},
	    {"sense_pin", "hw_sense",
	     "hw_sense: pin refused: 40 is no wiringPi pin (0 to 31), so no pin was touched; header pin 40 is wiringPi "
	     "29 (BCM 21)"},
	    {"sense_line", "hw_sense",
	     "hw_sense: the reading (0) was not written: standard output is closed or full, or a pipe whose reader has "
	     "gone"},
	    {"sense_usage", "hw_sense", "hw_sense: nothing done: it takes one pin, and was given 0 arguments"},
	    {"level_pin", "hw_level",
	     "hw_level: pin refused: 40 is no wiringPi pin (0 to 31), so no pin was touched; header pin 40 is wiringPi "
	     "29 (BCM 21)"},
	    {"level_line", "hw_level",
	     "hw_level: the reading (0) was not written: standard output is closed or full, or a pipe whose reader has "
	     "gone"},
	    {"level_usage", "hw_level", "hw_level: nothing done: it takes one pin, and was given 0 arguments"},
	    {"range_library", "hw_range",
	     "hw_range: the GPIO library could not be set up, so no pin was touched: on a Raspberry Pi, join the gpio "
	     "group (sudo adduser $USER gpio, then log in again) or run it as root; the library's own line, if it "
	     "printed one, says more"},
	    {"switch_library", "hw_switch",
	     "hw_switch: the GPIO library could not be set up, so no pin was touched: on a Raspberry Pi, join the gpio "
	     "group (sudo adduser $USER gpio, then log in again) or run it as root; the library's own line, if it "
	     "printed one, says more"},
	    {"sense_library", "hw_sense",
	     "hw_sense: the GPIO library could not be set up, so no pin was touched: on a Raspberry Pi, join the gpio "
	     "group (sudo adduser $USER gpio, then log in again) or run it as root; the library's own line, if it "
	     "printed one, says more"},
	    {"level_library", "hw_level",
	     "hw_level: the GPIO library could not be set up, so no pin was touched: on a Raspberry Pi, join the gpio "
	     "group (sudo adduser $USER gpio, then log in again) or run it as root; the library's own line, if it "
	     "printed one, says more"},
	};
	return all;
}

// The line for cause; a cause without one fails the test.
inline std::string said(const std::string &cause)
{
	// A linear scan is enough for a table this small. The cause is a std::string, so characters
	// are compared and not pointers, and the whole name must match: late_edges does not find
	// late_edges_with_events.
	for (const Said &s : said_reasons())
		if (cause == s.cause)
			return s.line;
	// ADD_FAILURE records a failure and carries on, which this function needs because it returns a
	// value: the fatal FAIL contains a bare return and compiles only where the function returns
	// void. The message names the cause that was asked for.
	ADD_FAILURE() << "no line for " << cause;
	// Reached only once the failure is recorded, so the test stays failed whatever the caller does
	// with this result.
	return "";
}

} // namespace hwtest
