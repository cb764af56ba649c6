// hw_range: measures the distance in front of an ultrasonic ranging module
// and prints it in whole centimetres; the exit status is the distance too.
// Its jobs each have a file beside this one: the measurement
// (range_measure), the library's edge events (range_events), the turns that
// keep runs apart (range_turn) and its hold on the processor (range_sched).

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <wiringPi.h>

#include "pin_arg.h"
#include "range_events.h"
#include "range_measure.h"
#include "range_sched.h"
#include "range_turn.h"

// A reading lost to a late edge is taken again, once the module's echoes
// have died away.
static constexpr int pulses = 3;

int main(int argc, char *argv[])
{
	if (argc != 3)
		return 0;

	// A pin that names no pin is no ranger: nothing is sent on the other.
	int trigger = pin_arg(argv[1]);
	int echo = pin_arg(argv[2]);
	if (trigger == no_pin || echo == no_pin)
		return 0;

	if (wiringPiSetup() == -1)
		return 0;

	// Asked before the wait for the turn: the slice counts from the wake.
	ask_measuring_slice();
	Turn turn;
	if (take_turn(turn) != NoTurn::none)
		return 0;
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
	measure_at_priority();
	bool events = false;

	Echo got = Echo::disturbed;
	int32_t elapsed = 0;
	bool sent = false, stamped = true;
	for (int pulse = 0; pulse < pulses && got == Echo::disturbed; pulse++) {
		if (waits)
			wait_until(cycle_end(pulse_end));
		stamped = stamp_before_pulse(turn);
		bool this_sent = false;
		timespec this_end = {};
		got = ping(trigger, echo, this_end, this_sent, elapsed);
		if (this_sent) {
			pulse_end = this_end;
			waits = sent = true;
		}
		if (stamped && sent)
			stamped = stamp_pulse_end(turn, pulse_end);
		else if (stamped)
			restore_stamps(turn);
		if (got == Echo::disturbed && !events && pulse + 1 < pulses)
			events = arm_edges(echo);
	}
	if (events)
		stop_edges(echo);

	int status = 0;
	// A reader that has gone (a caller's timeout, "| head") makes the line
	// lost, as a full disk does: no reading, not a death by the signal.
	signal(SIGPIPE, SIG_IGN);
	if (got == Echo::sound) {
		float distance = static_cast<float>(elapsed);
		distance = distance / 1000000.0f;
		distance = distance * 34000.0f;
		distance = distance / 2.0f;

		// A line the caller never got is no reading: the status says none.
		if (printf("%0.0f\n", static_cast<double>(distance)) >= 0 && fflush(stdout) == 0)
			status = static_cast<int>(distance);
	}
	// A run that may only read the lock file leaves the next no stamp: it
	// keeps the cycle itself, holding the lock, once the caller has the line.
	if (sent && !stamped)
		wait_until(cycle_end(pulse_end));
	return status;
}
