// hw_range: measures the distance in front of an ultrasonic ranging module
// and prints it in whole centimetres; the exit status is the distance too.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <wiringPi.h>

#include "pin_arg.h"

// A module with nothing in front holds its echo 38 ms, some 66 ms; 400 cm is
// 23.5 ms.  Past this a module that is missing or stuck gives no reading.
static constexpr uint32_t echo_limit_us = 100000;

// An edge is known only to lie between two clock readings.  Undisturbed they
// are well under a microsecond apart; wider, the program lost the processor
// while the edge went by and saw it late.  Half a centimetre of echo.
static constexpr int64_t edge_limit_ns = 29000;

// A reading lost that way is taken again, but only once the module's echoes
// have died away, which makers give as 60 ms from one pulse to the next.
static constexpr int pulses = 3;
static constexpr int64_t pulse_gap_ns = 60000000;

// Above every ordinary task and the lowest real-time ones, below the kernel's
// threaded interrupt handlers (50): the interrupts that keep the clock and
// the GPIO serviced still come first.  The measurement is bounded, so holding
// a core this long does no harm.
static constexpr int measuring_priority = 20;

// Waiting for other runs' measurements: one takes at most three pulses,
// well under a second, and a few may be waiting already.
static constexpr timeval lock_wait = {2, 0};
// Should the bound's signal land just before the wait begins, the next ends it.
static constexpr timeval lock_wait_again = {0, 100000};

// A microsecond count that wraps at 32 bits, as the timing arithmetic does.
// Waits compare the span unsigned: a clock that stood back (the simulated
// board's clock switched under a run) ends a wait, never stretches it.
static uint32_t micros(const timespec &t)
{
	return static_cast<uint32_t>(t.tv_sec) * 1000000u + static_cast<uint32_t>(t.tv_nsec / 1000);
}

static int64_t nanos_between(const timespec &from, const timespec &to)
{
	return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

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

enum class Echo { sound, disturbed, none };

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

// One trigger pulse and its echo: the elapsed microseconds, and whether
// both edges were seen in time.  pulse_end is when the pulse ended.
static Echo ping(int trigger, int echo, timespec &pulse_end, int32_t &elapsed)
{
	timespec ahead, behind, now, start;

	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	// An echo already high at the first poll may have risen as the pulse ended.
	clock_gettime(CLOCK_MONOTONIC, &ahead);
	digitalWrite(trigger, LOW);

	// The monotonic clock: a step of the system time must not enter a reading.
	clock_gettime(CLOCK_MONOTONIC, &pulse_end);
	behind = pulse_end;
	if (!wait_while(echo, LOW, pulse_end, ahead, behind, now))
		return Echo::none;
	start = now;
	bool sound = edge_seen_in_time(ahead, now);

	// The poll that ended the wait for the rise was the last to show high.
	ahead = behind;
	behind = now;
	if (!wait_while(echo, HIGH, start, ahead, behind, now))
		return Echo::none;
	sound = sound && edge_seen_in_time(ahead, now);

	elapsed = static_cast<int32_t>(micros(now) - micros(start));
	return sound ? Echo::sound : Echo::disturbed;
}

// Only interrupts the wait for the lock.
static void lock_wait_over(int /*signal*/)
{
}

int main(int argc, char *argv[])
{
	if (argc != 3)
		return 0;

	int trigger = pin_arg(argv[1]);
	int echo = pin_arg(argv[2]);

	if (wiringPiSetup() == -1)
		return 0;

	// Runs started together would hear each other's pulses, on one module or
	// on two facing the same space: one measurement at a time on the machine.
	// The lock is the program's own file, which every user who may run it can
	// open and which leaves nothing behind in a shared directory; a process
	// that ends in any way lets it go.  Where it cannot be had at all (no
	// /proc, a file system without locks) the run goes on without it.
	int lock = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
		// A timer bounds the wait, not the clock: on the simulated board in
		// virtual time the clock stands still while this process waits.
		struct sigaction on_timer = {};
		on_timer.sa_handler = lock_wait_over; // no SA_RESTART: the wait ends
		sigemptyset(&on_timer.sa_mask);
		sigaction(SIGALRM, &on_timer, nullptr);
		sigset_t timer_signal;
		sigemptyset(&timer_signal);
		sigaddset(&timer_signal, SIGALRM);
		sigprocmask(SIG_UNBLOCK, &timer_signal, nullptr);
		itimerval bound = {lock_wait_again, lock_wait};
		setitimer(ITIMER_REAL, &bound, nullptr);
		int taken = flock(lock, LOCK_EX);
		itimerval off = {};
		setitimer(ITIMER_REAL, &off, nullptr);
		if (taken != 0)
			return 0;
	}

	// Losing the processor or waiting for a page as an edge goes by spoils
	// a reading.  Memory is locked as it is touched, not all that is mapped
	// at once: that would make resident what the run never uses, under an
	// emulator its whole translation buffer (some 170 MiB, a fifth of a
	// second a run).  Either request is refused to a user without the
	// right to it; the measurement then goes on as it is.
	mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
	sched_param priority = {};
	priority.sched_priority = measuring_priority;
	sched_setscheduler(0, SCHED_FIFO, &priority);

	Echo got = Echo::disturbed;
	int32_t elapsed = 0;
	timespec pulse_end = {}, now;
	for (int pulse = 0; pulse < pulses && got == Echo::disturbed; pulse++) {
		if (pulse > 0) {
			// In nanoseconds, rounded up: the gap is a floor, not a target.
			clock_gettime(CLOCK_MONOTONIC, &now);
			int64_t left_ns = pulse_gap_ns - nanos_between(pulse_end, now);
			if (left_ns > pulse_gap_ns)
				left_ns = pulse_gap_ns;
			// Divided in 32 bits: a 64-bit division would need a helper
			// library on the 32-bit board beside the GPIO library and libc.
			if (left_ns > 0)
				delayMicroseconds((static_cast<uint32_t>(left_ns) + 999u) / 1000u);
		}
		got = ping(trigger, echo, pulse_end, elapsed);
	}
	if (lock >= 0)
		close(lock);
	if (got != Echo::sound)
		return 0;

	float distance = static_cast<float>(elapsed);
	distance = distance / 1000000.0f;
	distance = distance * 34000.0f;
	distance = distance / 2.0f;

	printf("%0.0f\n", static_cast<double>(distance));
	return static_cast<int>(distance);
}
