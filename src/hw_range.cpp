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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The slice an ordinary run asks for: longer than an echo of 400 cm and the
// polls around it, within the 0.1-100 ms the kernel takes.
static constexpr uint64_t measuring_slice_ns = 30000000;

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

// One trigger pulse and its echo: the elapsed microseconds, and whether
// both edges were seen in time.  pulse_end is when the pulse ended, and sent
// whether it left at all.
static Echo ping(int trigger, int echo, timespec &pulse_end, bool &sent, int32_t &elapsed)
{
	timespec ahead, behind, now, start;

	if (!echo_clear(echo))
		return Echo::none;
	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	digitalWrite(trigger, LOW);
	sent = true;

	// The monotonic clock: a step of the system time must not enter a reading.
	clock_gettime(CLOCK_MONOTONIC, &pulse_end);
	// An echo high at the first poll rose no later than the pulse ended,
	// which no module does (they answer some hundreds of microseconds after
	// the trigger falls): it is not this pulse's.  Pinged again, as for a
	// late edge, once it has died away.
	if (digitalRead(echo) != LOW)
		return Echo::disturbed;
	clock_gettime(CLOCK_MONOTONIC, &now);
	ahead = pulse_end;
	behind = now;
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
static void ask_measuring_slice()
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

// Only interrupts the wait for the lock.
static void lock_wait_over(int /*signal*/)
{
}

enum class Lock { held, busy, failed };

// Takes fd's exclusive lock, waiting for it a bounded time.  failed: this
// lock cannot be had here at all (a file system without locks, NFS's lock
// that wants a descriptor open for writing), which is not "in use".
static Lock take_lock(int fd)
{
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return Lock::held;
	if (errno != EWOULDBLOCK)
		return Lock::failed;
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
	int taken = flock(fd, LOCK_EX);
	itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	return taken == 0 ? Lock::held : Lock::busy;
}

// A descriptor of the lock above the standard three, read-only: the run's
// own output never lands in it, and the child that keeps the module's
// cycle can close those three without letting the lock go.
static int lock_file(const char *path, int flags)
{
	int fd = open(path, flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0644);
	if (fd < 0 || fd > 2)
		return fd;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	close(fd);
	return high;
}

// The lock file in /run/lock, made if it is not there yet.  Opened as it is
// first: where the kernel protects files in sticky directories, a file made
// by another user may not be opened with O_CREAT at all.  Made readable by
// all, whatever the umask, so that every user's runs take the one lock; not
// followed through a link, nor a FIFO or device someone put there.
static int run_lock_file()
{
	static const char path[] = "/run/lock/hw_range.lock";
	int fd = lock_file(path, O_NOFOLLOW);
	if (fd < 0 && errno == ENOENT) {
		fd = lock_file(path, O_NOFOLLOW | O_CREAT | O_EXCL);
		if (fd >= 0)
			fchmod(fd, 0644);
		else if (errno == EEXIST)
			fd = lock_file(path, O_NOFOLLOW); // made by another run meanwhile
	}
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// Runs started together would hear each other's pulses, on one module or on
// two facing the same space: one measurement at a time on the machine.  The
// lock is the program's own file, which every user who may run it can
// usually open and which leaves nothing behind in a shared directory; a
// process that ends in any way lets it go.  Where that file cannot be read
// (an install that is execute-only) or not locked (NFS), the run takes a
// lock file in /run/lock instead: the directory every systemd machine keeps
// for such locks, on a local tmpfs that every user may create in and where
// flock always works.  Only where neither can be had does the run measure
// without a lock.  Gives the lock's descriptor, -1 for none, or -2 when the
// lock is held past the bound.
static int measurement_lock()
{
	int fd = lock_file("/proc/self/exe", 0);
	Lock got = fd >= 0 ? take_lock(fd) : Lock::failed;
	if (got == Lock::failed) {
		if (fd >= 0)
			close(fd);
		fd = run_lock_file();
		got = fd >= 0 ? take_lock(fd) : Lock::failed;
	}
	if (got == Lock::held)
		return fd;
	if (fd >= 0)
		close(fd);
	return got == Lock::busy ? -2 : -1;
}

// What is left of the module's cycle after the pulse that ended at
// pulse_end, in whole microseconds, rounded up: the gap is a floor.
static uint32_t gap_left_us(const timespec &pulse_end)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t left_ns = pulse_gap_ns - nanos_between(pulse_end, now);
	if (left_ns > pulse_gap_ns)
		left_ns = pulse_gap_ns;
	// Divided in 32 bits: a 64-bit division would need a helper library
	// on the 32-bit board beside the GPIO library and libc.
	return left_ns > 0 ? (static_cast<uint32_t>(left_ns) + 999u) / 1000u : 0;
}

// The next run's pulse must not leave before the echoes of this run's last
// have died away.  The lock is what keeps runs apart, so it is held until
// then, by a child: the caller has its line and status at once and waits
// for nothing, and the next run, waiting for the lock, waits exactly as
// long as the module needs.  No stamp of the last pulse need be kept
// anywhere, and a child that is killed lets the lock go as a run does.  The
// child closes the standard three, so that a caller reading to their end
// (a shell's $(...)) does not wait for it, and waits at an ordinary
// priority, through delayMicroseconds: on the simulated board in virtual
// time the gap is board time, as the gap between a run's own pulses is.
static void keep_cycle(int lock, const timespec &pulse_end)
{
	if (lock < 0 || gap_left_us(pulse_end) == 0)
		return;
	pid_t child = fork();
	if (child != 0) {
		// No child to hand it to: the run keeps the gap itself.
		if (child < 0)
			delayMicroseconds(gap_left_us(pulse_end));
		return;
	}
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
	signal(SIGHUP, SIG_IGN);
	sched_param ordinary = {};
	sched_setscheduler(0, SCHED_OTHER, &ordinary);
	delayMicroseconds(gap_left_us(pulse_end));
	_exit(0);
}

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

	// Asked before the wait for the lock: the slice counts from the wake.
	ask_measuring_slice();
	int lock = measurement_lock();
	if (lock == -2)
		return 0;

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
	bool sent = false;
	timespec pulse_end = {};
	for (int pulse = 0; pulse < pulses && got == Echo::disturbed; pulse++) {
		if (pulse > 0) {
			uint32_t left_us = gap_left_us(pulse_end);
			if (left_us > 0)
				delayMicroseconds(left_us);
		}
		got = ping(trigger, echo, pulse_end, sent, elapsed);
	}

	int status = 0;
	// A reader that has gone (a caller's timeout, "| head") makes the line
	// lost, as a full disk does: no reading, and the module's cycle still
	// kept, which dying of the signal would skip.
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
	if (sent)
		keep_cycle(lock, pulse_end);
	return status;
}
