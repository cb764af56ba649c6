// hw_range's hold on the processor and on time (range_sched.h): priority,
// memory lock, slice, the alarm that bounds a wait, and waits.

#include "range_sched.h"

#include <cerrno>
#include <cstdint>

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <wiringPi.h>

#include "range_time.h"

// Above every ordinary task and the lowest real-time ones, below the kernel's
// threaded interrupt handlers (50): the interrupts that keep the clock and
// the GPIO serviced still come first.  The measurement is bounded, so holding
// a core this long does no harm.
static constexpr int measuring_priority = 20;

// The slice an ordinary run asks for: longer than an echo of 400 cm and the
// polls around it, within the 0.1-100 ms the kernel takes.
static constexpr uint64_t measuring_slice_ns = 30000000;

// A timer bounds a wait, not the clock: on the simulated board in virtual
// time the clock stands still while this process waits.  Its signal only
// ends the call it interrupts (no SA_RESTART), and says it rang.
volatile sig_atomic_t alarm_rang;

static void ring(int /*signal*/)
{
	alarm_rang = 1;
}

void set_alarm(const timeval &first, const timeval &again)
{
	struct sigaction on_timer = {};
	on_timer.sa_handler = ring;
	sigemptyset(&on_timer.sa_mask);
	sigaction(SIGALRM, &on_timer, nullptr);
	sigset_t timer_signal;
	sigemptyset(&timer_signal);
	sigaddset(&timer_signal, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &timer_signal, nullptr);
	alarm_rang = 0;
	itimerval bound = {again, first};
	setitimer(ITIMER_REAL, &bound, nullptr);
}

void clear_alarm()
{
	itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
}

// What sched_setattr reads, in its first layout: the C library has no
// wrapper before 2.41, so it is called by number.  The fields left at 0 are
// read by the kernel all the same.
struct sched_request {
	uint32_t size, policy;
	// cppcheck-suppress unusedStructMember
	uint64_t flags;
	int32_t nice;
	// cppcheck-suppress unusedStructMember
	uint32_t priority;
	uint64_t runtime;
	// cppcheck-suppress unusedStructMember
	uint64_t deadline;
	// cppcheck-suppress unusedStructMember
	uint64_t period;
};

// Without real-time priority a run shares a core with whatever else is
// runnable there, and the kernel's fair class (EEVDF, since 6.6) lets the
// running task keep it only for its slice (0.7 ms times one plus the log2 of
// the cores: 2.1 ms on a Pi's four), then hands it over at the next tick to a
// task with an earlier deadline, for a tick or more (4 ms at 250 Hz).  An
// echo of 100 cm wants 6 ms of unbroken polling, so a run is often taken off
// as its fall goes by.  A run that slept (in the lock, in the gap) fares
// worse than one just started: it wakes with no lag and a deadline a whole
// slice on, behind the task that has the core, which therefore keeps it to
// its tick; the run then starts its stretch on a tick and is taken off at the
// next.  No way of waiting undoes that (a nap, a yield, spinning the end of
// the wait, a fresh process after it all measured no better or worse); what
// an ordinary task may ask is its own slice, which 6.12 and later honour for
// any user (6.6 takes the request and ignores it).  A longer one does not
// stop the hand-over at the tick where the running task is kept only for the
// shortest slice queued (7.x), but runs that ask for it are cut less often on a
// crowded core.  The nice value and a batch policy are kept; a
// refusal leaves the run as it was.
void ask_measuring_slice()
{
	int policy = sched_getscheduler(0);
	if (policy != SCHED_OTHER && policy != SCHED_BATCH)
		return;
	sched_request request = {};
	request.size = sizeof request;
	request.policy = static_cast<uint32_t>(policy);
	errno = 0;
	request.nice = getpriority(PRIO_PROCESS, 0);
	if (errno != 0)
		return;
	request.runtime = measuring_slice_ns;
	syscall(SYS_sched_setattr, 0, &request, 0u);
}

// Losing the processor or waiting for a page as an edge goes by spoils
// a reading.  Memory is locked as it is touched, not all that is mapped
// at once: that would make resident what the run never uses, under an
// emulator its whole translation buffer (some 170 MiB, a fifth of a
// second a run).  Either request is refused to a user without the
// right to it; the measurement then goes on as it is.  Memory mapped later
// is locked only at the priority: an ordinary user's lock limit (8 MiB)
// counts a mapping whole, and the library's events thread's stack alone
// would then be refused, and its events with it.  At the priority that
// stack (8 MiB) counts against the limit too, which the right to the
// priority comes with (the example unit's 16 MiB); where it does not fit,
// the library's thread is refused and the run polls alone.  The lock costs
// an ordinary run about 0.2 ms, to lock and to unlock at its exit; without
// it, runs spaced under load on a library without edge events read half as
// often, so it stays.
bool measure_at_priority()
{
	sched_param priority = {};
	priority.sched_priority = measuring_priority;
	bool real_time = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
	mlockall(real_time ? MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT : MCL_CURRENT | MCL_ONFAULT);
	return real_time;
}

// Through delayMicroseconds, so that on the simulated board in virtual
// time a wait is board time, as the echo is.
void wait_until(const timespec &deadline)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t left_ns = nanos_between(now, deadline);
	if (left_ns <= 0)
		return;
	// Divided in 32 bits: a 64-bit division would need a helper library
	// on the 32-bit board beside the GPIO library and libc.
	if (left_ns > INT32_MAX)
		left_ns = INT32_MAX;
	delayMicroseconds((static_cast<uint32_t>(left_ns) + 999u) / 1000u);
}
