// hw_range's measurement (range_measure.h): the line made clear, the pulse,
// the polls that time the echo, and the brackets that say whether they saw
// each edge in time.

#include "range_measure.h"

#include <wiringPi.h>

#include "range_events.h"
#include "range_time.h"

// A module with nothing in front holds its echo 38 ms, some 66 ms; 400 cm is
// 23.5 ms.  Past this a module that is missing or stuck gives no reading.
static constexpr uint32_t echo_limit_us = 100000;

// An edge is known only to lie between two clock readings.  Undisturbed they
// are well under a microsecond apart; wider, the program lost the processor
// while the edge went by and saw it late.  Half a centimetre of echo.
static constexpr int64_t edge_limit_ns = 29000;

// A bracket the clock ran backwards across (on the simulated board, its
// clock switched under a run) says nothing of the edge: it is no more sound
// than a wide one.  Not every change to the board under a run shows so: a
// clock switched, a load, a reset, a detach or a fault set mid-echo can end
// the echo with every bracket narrow, and the run then reads whatever the
// line did, as it would with a module unplugged mid-echo.
static bool edge_seen_in_time(const timespec &ahead, const timespec &now)
{
	int64_t bracket = nanos_between(ahead, now);
	return bracket >= 0 && bracket <= edge_limit_ns;
}

// Polls the echo back to back until it leaves level, or until the bound
// past since.  ahead is the last clock reading before the poll that last
// showed level, behind the last one before the coming poll; now ends as the
// first reading after the poll that showed the change.  The edge lies
// between ahead and now.
static bool wait_while(int echo, int level, const timespec &since, timespec &ahead, timespec &behind, timespec &now)
{
	for (;;) {
		int seen = digitalRead(echo);
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (seen != level)
			return true;
		if (micros(now) - micros(since) > echo_limit_us)
			return false;
		ahead = behind;
		behind = now;
	}
}

// The echo line held high before a pulse is a module still sounding an
// echo of before (a killed run's, another program's, a slow clone's): what
// it gives says nothing of this pulse.  Waits, as long as an echo may last,
// for the line to be low; false if it never was.
static bool echo_clear(int echo)
{
	if (digitalRead(echo) == LOW)
		return true;
	timespec since, ahead, behind, now;
	clock_gettime(CLOCK_MONOTONIC, &since);
	behind = since;
	return wait_while(echo, HIGH, since, ahead, behind, now);
}

Echo ping(int trigger, int echo, timespec &pulse_end, bool &sent, int32_t &elapsed)
{
	timespec ahead, behind, now;

	if (!echo_clear(echo))
		return Echo::never_clear;
	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	digitalWrite(trigger, LOW);
	sent = true;

	// The monotonic clock: a step of the system time must not enter a reading.
	clock_gettime(CLOCK_MONOTONIC, &pulse_end);
	bool high_at_once = digitalRead(echo) != LOW;
	clock_gettime(CLOCK_MONOTONIC, &now);
	Bracket rise;
	if (high_at_once) {
		// An echo high at the first poll rose no later than the pulse ended,
		// which no module does (they answer some hundreds of microseconds
		// after the trigger falls), or this process lost the processor
		// between the two: only the kernel's stamp can tell which.
		// Without it, pinged again, as for a late edge, once it has died away.
		if (!edges_armed())
			return Echo::disturbed;
		rise = {nanos(pulse_end), nanos(now), false};
		ahead = pulse_end;
		behind = now;
	} else {
		ahead = pulse_end;
		behind = now;
		if (!wait_while(echo, LOW, pulse_end, ahead, behind, now))
			return Echo::no_rise;
		rise = {nanos(ahead), nanos(now), edge_seen_in_time(ahead, now)};
		// The poll that ended the wait for the rise was the last to show high.
		ahead = behind;
		behind = now;
	}
	timespec start = now;
	if (!wait_while(echo, HIGH, start, ahead, behind, now))
		return Echo::no_fall;
	Bracket fall = {nanos(ahead), nanos(now), edge_seen_in_time(ahead, now)};

	uint32_t start_us = micros(start), end_us = micros(now);
	if (!(rise.sound && fall.sound) && !taken_from_events(nanos(pulse_end), rise, fall, start_us, end_us))
		return Echo::disturbed;
	elapsed = static_cast<int32_t>(end_us - start_us);
	return Echo::sound;
}
