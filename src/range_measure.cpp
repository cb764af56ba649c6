// hw_range's measurement (range_measure.h): the line made clear, the pulse,
// the polls that time the echo, the stretches they could not see into, and
// the rules that tell the echo from a glitch.

#include "range_measure.h"

#include <wiringPi.h>

#include "range_events.h"
#include "range_time.h"

// An edge is known only to lie between two clock readings.  Undisturbed they
// are well under a microsecond apart; wider, the program lost the processor
// while the edge went by and saw it late.  Half a centimetre of echo.
static constexpr int64_t edge_limit_ns = 29000;

// No module answers for less than its least range, 2 cm: some 117 us of
// echo.  A high that surely lasted less (from the reading before its rise
// to the one after its fall) is a glitch on the wire, never the echo; one
// that may have lasted less, only as its brackets allow, is no sound
// reading.
static constexpr int64_t echo_min_ns = 117000;

// A low or high this short beside the echo is a glitch, not its end or a
// part of it: the polls may miss one that short anyway (the edge limit), and
// where they see it, it moves the reading by no more than they could.  A
// longer low that the line rises from again before a module's shortest echo
// could have passed may be a dip inside the echo or a glitch's gap beside
// it, which no reading tells apart: the pulse is no sound reading.  Only a
// low as long as the shortest echo ends one.
static constexpr int64_t glitch_ns = edge_limit_ns;

// The changes and blind stretches one pulse's polls may keep; a line that
// changes more often than this is no echo to time.
static constexpr int edges_kept = 16, blinds_kept = 16;

// A bracket the clock ran backwards across (on the simulated board, its
// clock switched under a run) says nothing of the edge: it is no more sound
// than a wide one.  Not every change to the board under a run shows so: a
// clock switched, a load, a reset, a detach or a fault set mid-echo can end
// the echo with every bracket narrow, and the run then reads whatever the
// line did, as it would with a module unplugged mid-echo.
static bool edge_seen_in_time(int64_t ahead_ns, int64_t now_ns)
{
	int64_t bracket = now_ns - ahead_ns;
	return bracket >= 0 && bracket <= edge_limit_ns;
}

// Polls the echo back to back until it leaves level, or until the bound
// past since.
static bool wait_while(int echo, int level, const timespec &since)
{
	timespec now;
	for (;;) {
		int seen = digitalRead(echo);
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (seen != level)
			return true;
		if (micros(now) - micros(since) > echo_limit_us)
			return false;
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
	timespec since;
	clock_gettime(CLOCK_MONOTONIC, &since);
	return wait_while(echo, HIGH, since);
}

namespace {

// What the polls saw from the pulse's end: every change, and every stretch
// between two polls of one level that was too wide to be sure nothing went
// by in it (the whole echo, before it rose; a fall and a new rise, inside
// it).  The last high, from its first rise (first) to its last fall, lows
// shorter than a glitch inside it, is the echo if any high is.
struct Polls {
	Edge edge[edges_kept];
	Bracket blind[blinds_kept];
	int edges = 0, blinds = 0, first = 0;
	bool overflow = false;
	bool blind_last = false; // the last blind stretch came after the last change
};

} // namespace

// A stretch the clock readings around a poll share with the change beside
// it holds that change: the two are one stretch, in which the line changed
// once.
static void change(Polls &p, Bracket in, bool rising, const timespec &now)
{
	if (p.blind_last && p.blind[p.blinds - 1].to > in.from) {
		in.from = p.blind[--p.blinds].from;
		in.sound = false;
	}
	p.edge[p.edges++] = {in, rising, micros(now)};
	p.blind_last = false;
}

static void blind_stretch(Polls &p, const Bracket &b)
{
	if (!p.blind_last && p.edges > 0 && b.from < p.edge[p.edges - 1].in.to) {
		p.edge[p.edges - 1].in.to = b.to;
		p.edge[p.edges - 1].in.sound = false;
	} else if (p.blind_last && b.from <= p.blind[p.blinds - 1].to) {
		p.blind[p.blinds - 1].to = b.to;
	} else if (p.blinds < blinds_kept) {
		p.blind[p.blinds++] = b;
		p.blind_last = true;
	} else {
		p.overflow = true;
	}
}

static bool all_seen(const Polls &p)
{
	for (int i = 0; i < p.edges; i++)
		if (!p.edge[i].in.sound)
			return false;
	return p.blinds == 0;
}

// The high from edge rise to edge fall: surely shorter than limit, or surely
// no shorter.
static bool surely_under(const Polls &p, int rise, int fall, int64_t limit)
{
	return p.edge[fall].in.to - p.edge[rise].in.from < limit;
}

static bool surely_over(const Polls &p, int rise, int fall, int64_t limit)
{
	return p.edge[fall].in.from - p.edge[rise].in.to >= limit;
}

// The polls from the pulse's end to the end of the echo, a low of a shortest
// echo's length after its last fall.  ahead is the last clock reading before the
// poll before this one, behind the last before this one: an edge this poll
// shows lies between ahead and now, and so would one that came and went
// since the last poll.  A high that surely was a glitch is passed over, and
// the wait for the rise goes on, within the same bound.
static Echo poll_echo(int echo, const timespec &pulse_end, Polls &p)
{
	timespec now;
	int64_t ahead = nanos(pulse_end), behind = ahead;
	uint32_t since = micros(pulse_end);
	int level = LOW;
	bool first_poll = true, glitch_seen = false;
	for (;;) {
		int seen = digitalRead(echo) != LOW;
		clock_gettime(CLOCK_MONOTONIC, &now);
		int64_t at = nanos(now);
		// An echo high at the first poll rose no later than the pulse ended,
		// which no module does (they answer some hundreds of microseconds
		// after the trigger falls), or this process lost the processor
		// between the two: only the kernel's stamp can tell which.
		Bracket in = {ahead, at, edge_seen_in_time(ahead, at) && !(first_poll && seen)};
		first_poll = false;
		if (seen != level) {
			// A line that changes this often is no echo: pinged again.
			if (p.edges == edges_kept)
				return Echo::disturbed;
			// The echo's bound counts from the rise that starts it.
			if (seen && p.edges == p.first)
				since = micros(now);
			else if (seen && in.to - p.edge[p.edges - 1].in.from >= glitch_ns)
				return Echo::disturbed;
			change(p, in, seen, now);
			level = seen;
		} else {
			if (!in.sound)
				blind_stretch(p, in);
			// Low for a shortest echo's length since the last fall: the high
			// is over.
			if (level == LOW && p.edges > p.first && behind - p.edge[p.edges - 1].in.to >= echo_min_ns) {
				if (!surely_under(p, p.first, p.edges - 1, echo_min_ns))
					return p.overflow ? Echo::disturbed : Echo::sound;
				// A glitch after a stretch the polls could not see
				// into may be all they saw of an echo hidden there.
				if (!all_seen(p))
					return Echo::disturbed;
				glitch_seen = true;
				p.first = p.edges;
				since = micros(pulse_end);
			}
		}
		bool settling = level == LOW && p.edges > p.first;
		// Past the bound no reading is given, whatever a stretch the polls
		// could not see into may have hidden: a blind stretch matters only
		// to a reading, which it could make wrong.
		if (!settling && micros(now) - since > echo_limit_us)
			return level == HIGH ? Echo::no_fall : glitch_seen ? Echo::glitches_only : Echo::no_rise;
		ahead = behind;
		behind = at;
	}
}

Echo ping(int trigger, int echo, timespec &pulse_end, bool &sent, int32_t &elapsed)
{
	if (!echo_clear(echo))
		return Echo::never_clear;
	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	digitalWrite(trigger, LOW);
	sent = true;

	// The monotonic clock: a step of the system time must not enter a reading.
	clock_gettime(CLOCK_MONOTONIC, &pulse_end);
	Polls p;
	Echo got = poll_echo(echo, pulse_end, p);
	if (got != Echo::sound)
		return got;
	// Where the polls could not see, the kernel's stamps may; without them
	// the pulse is pinged again, once its echoes have died away.
	if (!all_seen(p) && !placed_by_events(nanos(pulse_end), p.edge, p.edges, p.blind, p.blinds))
		return Echo::disturbed;
	// A glitch's high at either end of the echo, apart from it by a low
	// no longer than a glitch, is no part of it: a spike just before it, or
	// its fall bouncing.
	int rise = p.first, fall = p.edges - 1;
	if (fall - rise > 1 && surely_under(p, rise, rise + 1, glitch_ns))
		rise += 2;
	if (fall - rise > 1 && surely_under(p, fall - 1, fall, glitch_ns))
		fall -= 2;
	if (!surely_over(p, rise, fall, echo_min_ns))
		return Echo::disturbed;
	elapsed = static_cast<int32_t>(p.edge[fall].at_us - p.edge[rise].at_us);
	return Echo::sound;
}
