// hw_range: measures the distance in front of an ultrasonic ranging module
// and prints it in whole centimetres; the exit status is the distance too.
// Its jobs each have a file beside this one: the measurement
// (range_measure), the library's edge events (range_events), the turns that
// keep runs apart (range_turn) and its hold on the processor (range_sched).

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include <wiringPi.h>

#include "pin_arg.h"
#include "range_events.h"
#include "range_measure.h"
#include "range_sched.h"
#include "range_turn.h"
#include "range_why.h"
#include "why.h"

// A reading lost to a late edge is taken again, once the module's echoes
// have died away.
static constexpr int pulses = 3;

// A run that stops before its turn has nothing to let go: its reason is said
// as it ends.
static int no_reading(const Reason &reason)
{
	say_why(reason);
	return 0;
}

int main(int argc, char *argv[])
{
	Reason reason;
	if (argc != 3) {
		reason.missed = Missed::usage;
		reason.given = argc - 1;
		return no_reading(reason);
	}

	// A pin that names no pin is no ranger: nothing is sent on the other.
	int trigger = pin_arg(argv[1]);
	int echo = pin_arg(argv[2]);
	if (trigger == no_pin || echo == no_pin) {
		reason.missed = Missed::pin;
		reason.refused = trigger == no_pin ? argv[1] : argv[2];
		return no_reading(reason);
	}
	reason.trigger = trigger;
	reason.echo = echo;

	if (wiringPiSetup() == -1) {
		reason.missed = Missed::setup;
		return no_reading(reason);
	}

	// Asked before the wait for the turn: the slice counts from the wake.
	ask_measuring_slice();
	Turn turn;
	reason.turn = take_turn(turn);
	if (reason.turn != NoTurn::none) {
		reason.missed = Missed::turn;
		return no_reading(reason);
	}
	// The previous run's last pulse, wherever that run ended, killed or
	// not: the first pulse waits out its cycle.
	timespec pulse_end = {};
	bool waits = last_pulse_end(turn, pulse_end);

	// Without real-time priority, the scheduler may take the processor for
	// milliseconds as an edge goes by, which no poll can make up for; the
	// kernel's own stamps of the echo's edges can.  At the priority the
	// polls still lose tens of microseconds now and then (an interrupt, a
	// virtual machine's host), which every stretch of a long echo must be
	// free of.  The stamps are asked for only once a pulse was disturbed:
	// the library's set-up of its thread (10 ms) then passes inside the
	// module's 60 ms before the next pulse, where a run that polled its
	// reading in time never waits for it.
	bool real_time = measure_at_priority();
	bool events = false;

	Echo got = Echo::disturbed;
	int32_t elapsed = 0;
	bool sent = false, stamped = true;
	for (int pulse = 0; pulse < pulses && got == Echo::disturbed; pulse++) {
		if (waits)
			wait_until(cycle_end(pulse_end));
		// A pulse whose end could not be recorded is not sent.
		if (!stamp_before_pulse(turn)) {
			stamped = false;
			break;
		}
		bool this_sent = false;
		timespec this_end = {};
		got = ping(trigger, echo, this_end, this_sent, elapsed);
		if (got == Echo::disturbed)
			reason.late++;
		if (this_sent) {
			pulse_end = this_end;
			waits = sent = true;
		}
		if (sent)
			stamped = stamp_pulse_end(turn, pulse_end);
		else
			restore_stamps(turn);
		if (got == Echo::disturbed && !events && pulse + 1 < pulses)
			events = arm_edges(echo);
	}
	if (events)
		stop_edges(echo);
	// Whichever write failed, before a pulse or after it, the run is one
	// that could not record its turn.
	if (!stamped)
		reason.turn = NoTurn::unrecorded;
	reason.got = got;
	reason.real_time = real_time;
	reason.events = events;
	reason.missed = got == Echo::sound ? Missed::nothing : !stamped ? Missed::turn : Missed::echo;
	// Whoever reads the line, however slowly, holds no one's turn.
	end_turn(turn, sent, stamped, pulse_end);

	int status = 0;
	// A reader that has gone (a caller's timeout, "| head") makes the line
	// lost, as a full disk does: no reading, not a death by the signal.
	signal(SIGPIPE, SIG_IGN);
	if (got == Echo::sound) {
		// The line's buffer is the program's own: stdio would allocate
		// one on its first use, which costs a lone run more than the write.
		static char line[64];
		setvbuf(stdout, line, _IOFBF, sizeof line);
		float distance = static_cast<float>(elapsed);
		distance = distance / 1000000.0f;
		distance = distance * 34000.0f;
		distance = distance / 2.0f;

		// A line the caller never got is no reading: the status says none.
		if (printf("%0.0f\n", static_cast<double>(distance)) >= 0 && fflush(stdout) == 0) {
			status = static_cast<int>(distance);
		} else {
			reason.missed = Missed::line;
			reason.distance = distance;
		}
	}
	// Said with the turn let go: a standard error that blocks (a full pipe,
	// a stopped terminal) must never keep other runs from measuring.
	say_why(reason);
	return status;
}
