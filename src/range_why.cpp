// hw_range's reasons (range_why.h): each way a run gives no reading, once,
// with what it means on the wire and what to do about it.  The lock file is
// looked at again only here, once asked, so that an unasked run makes no
// call a run without the reason would not.

#include "range_why.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "why.h"

// Turns the one Reason a run leaves behind into at most one line on standard error. say_why picks
// the text by the step that failed; a failed turn or echo then branches again on its own result,
// in say_why itself or in why_refused and why_echo. The helpers work out details the Reason lacks,
// such as pin names, the same numbers read in another numbering, or the lock file's present state.
// Every text leaves through why() or a wrapper of it in why.h, which cuts a line at 512 bytes, so
// what matters most belongs early in a text.
static constexpr char tool[] = "hw_range";
// Taken from the limit itself, so the texts follow it if it changes; the integer division drops
// any part of a millisecond.
static constexpr int echo_limit_ms = static_cast<int>(echo_limit_us / 1000);

// Put into two of the texts for disturbed pulses through %s, in mid-sentence: hence no capital and
// no full stop.
static const char priority_help[] = "run it at real-time priority (LimitRTPRIO=20 and LimitMEMLOCK=16M in its unit, or "
				    "setcap cap_sys_nice,cap_ipc_lock+ep on hw_range)";

// A maker often gives the BCM numbers or the header's places: what those
// would be in wiringPi's.
static void other_numbering(char *text, size_t size, int trigger, int echo)
{
	int bt = pin_of_bcm(trigger), be = pin_of_bcm(echo);
	int pt = pin_of_physical(trigger), pe = pin_of_physical(echo);
	// A reading is offered only if both numbers exist in that numbering, and the BCM one only if
	// it changes at least one of them. For example, 23 and 24 are wiringPi 4 and 5 as BCM numbers,
	// and 14 and 10 as header pins, so both readings are given.
	bool as_bcm = bt >= 0 && be >= 0 && (bt != trigger || be != echo), as_header = pt >= 0 && pe >= 0;
	if (as_bcm && as_header)
		snprintf(text, size,
			 " (read as BCM numbers, %d and %d would be hw_range %d %d; as header pins, hw_range %d %d)",
			 trigger, echo, bt, be, pt, pe);
	else if (as_bcm)
		snprintf(text, size, " (read as BCM numbers, %d and %d would be hw_range %d %d)", trigger, echo, bt,
			 be);
	else if (as_header)
		snprintf(text, size, " (read as header pins, %d and %d would be hw_range %d %d)", trigger, echo, pt,
			 pe);
	else
		text[0] = '\0';
}

static void why_echo(const Reason &r)
{
	char trigger[64], echo[64];
	pin_name(trigger, sizeof trigger, r.trigger);
	pin_name(echo, sizeof echo, r.echo);
	// With no default label, a compiler that checks switches over enums can point out a new Echo
	// value that has no text.
	switch (r.got) {
	case Echo::never_clear:
		why(tool,
		    "no pulse sent: the echo line, %s, was high before the pulse and did not clear within %d ms: a "
		    "module still sounding or stuck (power it off and on), an echo pin left an output or held high "
		    "(hw_sense %d makes it an input), or trigger and echo swapped",
		    echo, echo_limit_ms, r.echo);
		return;
	case Echo::no_rise: {
		char other[160];
		other_numbering(other, sizeof other, r.trigger, r.echo);
		why(tool,
		    "no echo: the echo line, %s, did not rise within %d ms of the pulse on %s: check the module's 5 V "
		    "and ground, that the pins are wiringPi numbers%s, that TRIG and ECHO are not swapped, and that "
		    "the trigger is an output (hw_switch %d 0)",
		    echo, echo_limit_ms, trigger, other, r.trigger);
		return;
	}
	case Echo::glitches_only:
		why(tool,
		    "no echo: the echo line, %s, rose within %d ms of the pulse on %s only for glitches, highs shorter "
		    "than any module's echo (117 us, 2 cm): noise on the echo wire (keep it short, away from relay "
		    "and motor wires, with the module's ground to the board's), or something closer than 2 cm",
		    echo, echo_limit_ms, trigger);
		return;
	case Echo::no_fall:
		why(tool,
		    "no reading: the echo on %s rose but did not fall within %d ms: a module that holds its echo when "
		    "nothing answers (point it at something within 4 m) or is stuck (power it off and on)",
		    echo, echo_limit_ms);
		return;
	case Echo::disturbed:
		// Real-time priority is tested first: a run that already has it gains nothing from
		// priority_help. Without it, events decides whether a library with edge events is still
		// worth suggesting.
		if (r.real_time)
			why(tool,
			    "no sound reading: in %d of 3 pulses the processor was taken while an echo edge went by, "
			    "even at real-time priority: something above priority 20 is busy on this core",
			    r.late);
		else if (r.events)
			why(tool,
			    "no sound reading: in %d of 3 pulses the processor was taken while an echo edge went by, "
			    "and the library's edge events could not place it: %s",
			    r.late, priority_help);
		else
			why(tool,
			    "no sound reading: in %d of 3 pulses the processor was taken while an echo edge went by: "
			    "%s, "
			    "or give it a library with edge events (wiringPi 3.16 or later, and the right to open "
			    "/dev/gpiochip*)",
			    r.late, priority_help);
		return;
	case Echo::sound:
		return;
	}
}

// What is in the lock's place, and why a run does not take it.
static void why_refused()
{
	// lstat, not stat, so that a link is reported as a link and not as whatever it points to. The
	// look comes after the refusal, so it describes what is there now.
	struct stat st;
	const char *what = nullptr;
	if (lstat(lock_path, &st) != 0)
		what = "cannot be made";
	else if (S_ISLNK(st.st_mode))
		what = "is a symbolic link";
	else if (S_ISDIR(st.st_mode))
		what = "is a directory";
	else if (!S_ISREG(st.st_mode))
		what = "is no plain file";
	else if (st.st_nlink != 1)
		what = "has more than one name";
	else if (st.st_uid == 0 || st.st_uid == geteuid())
		what = "cannot be opened";
	// Still null only for a plain file with one name that belongs to neither root nor this user;
	// that leaves the owner as the reason, told below. The advice here needs rm -rf since a
	// directory may be in the way, or nothing at all.
	if (what) {
		why(tool,
		    "no turn: the lock file %s %s; make it right with: sudo rm -rf %s; sudo systemd-tmpfiles "
		    "--create hw-tools.conf",
		    lock_path, what, lock_path);
		return;
	}
	// The mask drops the file type bits, so a mode of 0100644 is shown as 0644.
	why(tool,
	    "no turn: the lock file %s is owned by user %u (mode %04o), and a run takes only root's or its own; make "
	    "it right with: sudo rm %s; sudo systemd-tmpfiles --create hw-tools.conf",
	    lock_path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), lock_path);
}

void say_why(const Reason &r)
{
	// why() asks again, but only after its arguments are made; without this test an unasked run
	// would still reach the lstat in why_refused.
	if (r.missed == Missed::nothing || !why_asked())
		return;
	switch (r.missed) {
	case Missed::usage:
		why_usage(tool, "a trigger and an echo pin", r.given);
		return;
	case Missed::pin:
		why_pin(tool, r.refused);
		return;
	case Missed::setup:
		why_setup(tool);
		return;
	case Missed::turn:
		switch (r.turn) {
		case NoTurn::held:
			why(tool,
			    "no turn: other runs held the measurement (%s) for 2 s: too many runs at once (several "
			    "services, or runs started faster than they end), or a program holding the lock (fuser -v "
			    "%s names it)",
			    lock_path, lock_path);
			return;
		case NoTurn::refused:
			why_refused();
			return;
		case NoTurn::unrecorded:
			why(tool,
			    "no turn: this run cannot record its pulse in the lock file %s (no right to write it, or "
			    "no "
			    "room in /run/lock), and a pulse it could not record could come within 60 ms of the next "
			    "run's: join the gpio group (sudo adduser $USER gpio, then log in again), or make the file "
			    "as "
			    "the package does: sudo rm %s; sudo systemd-tmpfiles --create hw-tools.conf",
			    lock_path, lock_path);
			return;
		case NoTurn::none:
			return;
		}
		return;
	case Missed::echo:
		why_echo(r);
		return;
	case Missed::line: {
		char reading[32];
		// Rounded to whole centimetres: 17.2 gives "the reading (17 cm)".
		snprintf(reading, sizeof reading, "the reading (%0.0f cm)", static_cast<double>(r.distance));
		why_unwritten(tool, reading);
		return;
	}
	case Missed::nothing:
		return;
	}
}
