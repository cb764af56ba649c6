// hw_range: measures the distance in front of an ultrasonic ranging module
// and prints it in whole centimetres; the exit status is the distance too.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <dlfcn.h>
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

// No module answers sooner after its pulse: it sends its burst of sound
// first (eight cycles at 40 kHz, 200 us).  An echo that rose before this
// rose with the pulse, and is no answer to it.
static constexpr int64_t answer_min_ns = 100000;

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

// Waiting for other runs' measurements: one takes at most 1.2 s (three
// pulses and their waits), and a few may be waiting already.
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

static int64_t nanos(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static int64_t nanos_between(const timespec &from, const timespec &to)
{
	return nanos(to) - nanos(from);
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

// A timer bounds a wait, not the clock: on the simulated board in virtual
// time the clock stands still while this process waits.  Its signal only
// ends the call it interrupts (no SA_RESTART), and says it rang.
static volatile sig_atomic_t alarm_rang;

static void ring(int /*signal*/)
{
	alarm_rang = 1;
}

// The alarm at first, then every again (none: once).
static void set_alarm(const timeval &first, const timeval &again)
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

static void clear_alarm()
{
	itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
}

// The library's edge events, from its release 3.16 on: its thread reads the
// kernel's stamp of each edge of a line, taken in the interrupt (the
// monotonic clock, in microseconds) however late this process runs.  Looked
// up when the run starts, so that the program still builds against, and
// runs on, a library without them.  The record as the library hands it over.
struct EdgeStatus {
	int status_ok;
	unsigned int pin_bcm; // cppcheck-suppress unusedStructMember ; one line is armed
	int edge;
	long long stamp_us;
};
using EdgeHandler = void (*)(EdgeStatus, void *);
using ArmEdges = int (*)(int, int, EdgeHandler, unsigned long, void *);
using StopEdges = int (*)(int);
static constexpr int edge_falling = 1, edge_rising = 2, edge_both = 3;

// What the library's one thread for the echo line hands to this one: each
// slot written before the count that shows it.  Edges past the slots are
// counted but lost, and then none is taken.
static constexpr unsigned edge_slots = 32;
static EdgeStatus edges[edge_slots];
static unsigned edges_seen;
static bool edges_armed;

// By value: the library calls it so.
// cppcheck-suppress passedByValue
static void note_edge(EdgeStatus status, void * /*unused*/)
{
	unsigned n = __atomic_load_n(&edges_seen, __ATOMIC_RELAXED);
	if (n < edge_slots)
		edges[n] = status;
	__atomic_store_n(&edges_seen, n + 1, __ATOMIC_RELEASE);
}

// Where polling places an edge: after from, no later than to (nanoseconds).
struct Bracket {
	int64_t from, to;
	bool sound;
};

// Whether the event, stamped to the microsecond, may lie after from; and
// in the bracket.
static bool stamped_after(const EdgeStatus &e, int64_t from)
{
	return e.stamp_us * 1000 + 999 > from;
}

static bool stamped_in(const EdgeStatus &e, const Bracket &b)
{
	return stamped_after(e, b.from) && e.stamp_us * 1000 <= b.to;
}

// The events the library's thread has handed over; 0 once any was lost.
static unsigned edges_delivered()
{
	unsigned n = __atomic_load_n(&edges_seen, __ATOMIC_ACQUIRE);
	return n <= edge_slots ? n : 0;
}

// The kernel stamped the fall that polling saw, a few microseconds after
// the edge (the interrupt's latency: the stamp may lie past the poll that
// saw it); the library's thread hands the events over in order, when it
// next runs: an ordinary thread, which may wait for the processor as this
// one did, so a bound of real time.  Once the fall's event is here, so is
// every edge before it; a bounce after it comes with it or just after, so
// a short quiet is waited for too.  False if the fall's event never came;
// where no event has come at all, none will (the line is another
// process's, or the library could not open the GPIO device): the run then
// polls alone, and waits no more.
static bool edges_caught_up(const Bracket &fall)
{
	static constexpr timespec nap = {0, 200000};
	static constexpr timeval catch_up = {0, 20000};
	static constexpr int quiet_naps = 5;
	bool fall_here = false;
	unsigned last = 0;
	int quiet = 0;

	set_alarm(catch_up, {});
	while (!alarm_rang) {
		unsigned n = edges_delivered();
		for (unsigned k = last; k < n && !fall_here; k++)
			fall_here = edges[k].status_ok > 0 && edges[k].edge == edge_falling &&
				    stamped_after(edges[k], fall.from);
		quiet = n == last ? quiet + 1 : 0;
		last = n;
		if (fall_here && quiet >= quiet_naps)
			break;
		nanosleep(&nap, nullptr);
	}
	clear_alarm();
	if (!fall_here && edges_delivered() == 0)
		edges_armed = false;
	return fall_here;
}

// The stamp of the one event of edge that lies in the bracket, if exactly
// one does, in microseconds that wrap at 32 bits as micros() counts them.
static bool one_edge(int edge, const Bracket &b, uint32_t &at_us)
{
	unsigned n = edges_delivered(), found = 0;
	for (unsigned k = 0; k < n; k++) {
		if (edges[k].status_ok > 0 && edges[k].edge == edge && stamped_in(edges[k], b)) {
			found++;
			at_us = static_cast<uint32_t>(edges[k].stamp_us);
		}
	}
	return found == 1;
}

// Where polling could not place an edge in time, the kernel's stamp of it:
// only where exactly one event of that edge lies where polling places it,
// after this pulse's end (a rise only once a module could have answered).
// Otherwise the polled rule stands and the pulse is no sound reading.  Only
// edges polling saw are looked for, so an event never makes a reading the
// line did not show.  start_us and end_us are the polled times, replaced.
static bool taken_from_events(int64_t pulse_end_ns, Bracket rise, Bracket fall, uint32_t &start_us, uint32_t &end_us)
{
	if (!edges_armed || !edges_caught_up(fall))
		return false;
	if (rise.from < pulse_end_ns + answer_min_ns)
		rise.from = pulse_end_ns + answer_min_ns;
	if (fall.from < pulse_end_ns)
		fall.from = pulse_end_ns;
	return (rise.sound || one_edge(edge_rising, rise, start_us)) &&
	       (fall.sound || one_edge(edge_falling, fall, end_us));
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

// Both edges of the echo line, reported from now on; the call that stops
// them, or none where the library has no edge events.
static StopEdges arm_edges(int echo)
{
	auto arm = reinterpret_cast<ArmEdges>(dlsym(RTLD_DEFAULT, "wiringPiISR2"));
	auto stop = reinterpret_cast<StopEdges>(dlsym(RTLD_DEFAULT, "wiringPiISRStop"));
	if (!arm || !stop || arm(echo, edge_both, note_edge, 0, nullptr) != 0)
		return nullptr;
	edges_armed = true;
	return stop;
}

// One trigger pulse and its echo: the elapsed microseconds, and whether
// both edges were seen in time, by polling or by the kernel's events.
// pulse_end is when the pulse ended, and sent whether it left at all.
static Echo ping(int trigger, int echo, timespec &pulse_end, bool &sent, int32_t &elapsed)
{
	timespec ahead, behind, now;

	if (!echo_clear(echo))
		return Echo::none;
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
		if (!edges_armed)
			return Echo::disturbed;
		rise = {nanos(pulse_end), nanos(now), false};
		ahead = pulse_end;
		behind = now;
	} else {
		ahead = pulse_end;
		behind = now;
		if (!wait_while(echo, LOW, pulse_end, ahead, behind, now))
			return Echo::none;
		rise = {nanos(ahead), nanos(now), edge_seen_in_time(ahead, now)};
		// The poll that ended the wait for the rise was the last to show high.
		ahead = behind;
		behind = now;
	}
	timespec start = now;
	if (!wait_while(echo, HIGH, start, ahead, behind, now))
		return Echo::none;
	Bracket fall = {nanos(ahead), nanos(now), edge_seen_in_time(ahead, now)};

	uint32_t start_us = micros(start), end_us = micros(now);
	if (!(rise.sound && fall.sound) && !taken_from_events(nanos(pulse_end), rise, fall, start_us, end_us))
		return Echo::disturbed;
	elapsed = static_cast<int32_t>(end_us - start_us);
	return Echo::sound;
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

// Takes fd's exclusive lock, waiting for it a bounded time; false where it
// is held past that, or cannot be had here at all (a file system without
// locks): either way the run measures nothing.
static bool take_lock(int fd)
{
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return true;
	if (errno != EWOULDBLOCK)
		return false;
	set_alarm(lock_wait, lock_wait_again);
	int taken = flock(fd, LOCK_EX);
	clear_alarm();
	return taken == 0;
}

// A descriptor of the lock above the standard three: neither the reading
// nor the library's complaints may land in the file that keeps the stamp.
static int lock_file(const char *path, int flags)
{
	int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
	if (fd < 0 || fd > 2)
		return fd;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	close(fd);
	return high;
}

// Opened for writing where the run may, to keep the stamp; read-only it
// still locks.
static int open_lock_file(const char *path)
{
	int fd = lock_file(path, O_RDWR);
	if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
		fd = lock_file(path, O_RDONLY);
	return fd;
}

static constexpr char lock_path[] = "/run/lock/hw_range.lock";

// The lock file, made if it is not there yet.  Opened as it is first: where
// the kernel protects files in sticky directories, a file made by another
// user may not be opened with O_CREAT at all.  Made readable by all,
// whatever the umask, so that every user's runs can take it.  Taken only as
// a plain file with one name, owned by root or by this run's own user: a
// link, FIFO, device or directory put there, a hard link to some other
// file, or another user's file, which its owner could remove and make anew
// to split the lock in two (the directory is sticky, so only the owner
// can), is no lock.  Packages and installs have systemd-tmpfiles make it at
// boot, owned by root, so that no user can plant one first.
static int run_lock_file()
{
	int fd = open_lock_file(lock_path);
	if (fd < 0 && errno == ENOENT) {
		fd = lock_file(lock_path, O_RDWR | O_CREAT | O_EXCL);
		if (fd >= 0)
			fchmod(fd, 0644);
		else if (errno == EEXIST)
			fd = open_lock_file(lock_path); // made by another run meanwhile
	}
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
			(st.st_uid != 0 && st.st_uid != geteuid()))) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// Runs started together would hear each other's pulses, on one module or on
// two facing the same space: one measurement at a time on the machine, on
// one lock that every user's runs, root's included, take.  A process that
// ends in any way lets it go.  Gives the lock's descriptor, or -1 where it
// cannot be had (none can be opened, or it is held past the bound): then
// the run measures nothing, since a run without the lock could ping into
// another's echo.
static int measurement_lock()
{
	int fd = run_lock_file();
	if (fd < 0)
		return -1;
	if (take_lock(fd))
		return fd;
	close(fd);
	return -1;
}

// The last pulse's end as every run reads and writes it, in the lock file:
// where it ended on the monotonic clock, and that clock's identity, the
// monotonic clock less the system time.  That difference is one constant
// for a machine's boot (and for each board of the simulated library's
// virtual time, whose clocks are the board's own), which changes only when
// the system time is stepped.  A stamp of another clock is not trusted: on
// a Pi that is a step of the system time between two runs (the first sync
// at boot, a date set by hand), and costs one run, if it came within 60 ms
// of the last pulse, the wait for the module's cycle.  The file keeps the
// latest stamp of each of up to 64 clocks, newest first, so that runs on
// boards of other clocks between two runs on one board (the tests') leave
// that board's stamp in place.
struct Stamp {
	int64_t end_s, end_ns, clock_ns;
};
static constexpr int stamp_clocks = 64;
struct Stamps {
	Stamp clock[stamp_clocks];
	int count;
};

// Two readings of the clocks that far apart and the identity is not known
// well enough to tell one clock from another.
static constexpr int64_t clock_read_ns = 20000;

// The system time read between two readings of the monotonic clock, the
// narrowest of a few tries: losing the processor between them would make
// a clock of this boot look like another.  The midpoint is exact where the
// readings are evenly spaced, as on the simulated board in virtual time.
static int64_t clock_identity()
{
	int64_t best = 0, best_width = INT64_MAX;
	for (int attempt = 0; attempt < 3 && best_width > clock_read_ns; attempt++) {
		timespec before, wall, after;
		clock_gettime(CLOCK_MONOTONIC, &before);
		clock_gettime(CLOCK_REALTIME, &wall);
		clock_gettime(CLOCK_MONOTONIC, &after);
		int64_t width = nanos_between(before, after);
		if (width >= 0 && width < best_width) {
			best_width = width;
			best = nanos(before) + (width >> 1) - nanos(wall);
		}
	}
	return best;
}

// Where the module's cycle after a pulse that ended at end is over.  An end
// past now (a clock that stood back, as the simulated board's switched
// under a run, or a stamp that is wrong) counts as now: whatever the end, no
// wait is longer than one cycle.
static timespec cycle_end(const timespec &end)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	timespec over = nanos_between(end, now) < 0 ? now : end;
	over.tv_nsec += pulse_gap_ns;
	if (over.tv_nsec >= 1000000000) {
		over.tv_nsec -= 1000000000;
		over.tv_sec++;
	}
	return over;
}

// Every wait of a run: the previous run's cycle and the gap before a
// re-ping.  Through delayMicroseconds, so that on the simulated board in
// virtual time a wait is board time, as the echo is.
static void wait_until(const timespec &deadline)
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

// The stamps the lock file holds.
static Stamps read_stamps(int lock)
{
	Stamps all = {};
	ssize_t got = pread(lock, all.clock, sizeof all.clock, 0);
	all.count = got > 0 ? static_cast<int>(static_cast<size_t>(got) / sizeof(Stamp)) : 0;
	return all;
}

static bool same_clock(const Stamp &st, int64_t clock)
{
	return st.clock_ns - clock <= clock_read_ns && clock - st.clock_ns <= clock_read_ns;
}

// This clock's stamp, if it is from the last second either way (a stamp
// further off is owed nothing, or is wrong).
static bool find_stamp(const Stamps &all, int64_t clock, timespec &end)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	for (int i = 0; i < all.count; i++) {
		const Stamp &st = all.clock[i];
		if (!same_clock(st, clock))
			continue;
		if (st.end_ns < 0 || st.end_ns >= 1000000000 || st.end_s < now.tv_sec - 1 || st.end_s > now.tv_sec + 1)
			return false;
		end.tv_sec = static_cast<time_t>(st.end_s);
		end.tv_nsec = static_cast<long>(st.end_ns);
		return true;
	}
	return false;
}

// This clock's stamp first, then the other clocks' as they were.
static bool write_stamp(int lock, const Stamps &others, int64_t clock, const timespec &end)
{
	Stamps all = {};
	all.clock[0] = Stamp{end.tv_sec, end.tv_nsec, clock};
	all.count = 1;
	for (int i = 0; i < others.count && all.count < stamp_clocks; i++)
		if (!same_clock(others.clock[i], clock))
			all.clock[all.count++] = others.clock[i];
	size_t size = sizeof(Stamp) * static_cast<size_t>(all.count);
	return pwrite(lock, all.clock, size, 0) == static_cast<ssize_t>(size);
}

// Before a pulse the stamp says a time past the latest it can end: the wait
// for a clear line is an echo's bound, and the pulse follows.  A run killed
// before the stamp of the pulse's true end (while it waits for the echo)
// still keeps the next run off for a cycle; the clamp of a future end makes
// that wait one cycle at most.
static bool stamp_before_pulse(int lock, const Stamps &others, int64_t clock)
{
	timespec latest;
	clock_gettime(CLOCK_MONOTONIC, &latest);
	latest.tv_sec += 1;
	return write_stamp(lock, others, clock, latest);
}

// Puts back what the file held: a run that sent nothing leaves every stamp
// as it found it.
static void restore_stamps(int lock, const Stamps &all)
{
	size_t size = sizeof(Stamp) * static_cast<size_t>(all.count);
	if (pwrite(lock, all.clock, size, 0) != static_cast<ssize_t>(size))
		return;
	// A tail the cut leaves holds only other clocks' stamps again, one of
	// them twice: the first of each clock is the one read.
	if (ftruncate(lock, static_cast<off_t>(size)) != 0)
		return;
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
	if (lock < 0)
		return 0;
	// The previous run's last pulse, wherever that run ended, killed or
	// not: the first pulse waits out its cycle.
	int64_t clock = clock_identity();
	Stamps found = read_stamps(lock);
	timespec pulse_end = {};
	bool waits = find_stamp(found, clock, pulse_end);

	// Losing the processor or waiting for a page as an edge goes by spoils
	// a reading.  Memory is locked as it is touched, not all that is mapped
	// at once: that would make resident what the run never uses, under an
	// emulator its whole translation buffer (some 170 MiB, a fifth of a
	// second a run).  Either request is refused to a user without the
	// right to it; the measurement then goes on as it is.
	sched_param priority = {};
	priority.sched_priority = measuring_priority;
	bool real_time = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;

	// Without that priority, the scheduler may take the processor for
	// milliseconds as an edge goes by, which no poll can make up for; the
	// kernel's own stamps of the echo's edges can.  At the priority the polls
	// see every edge in time, and the library's set-up of its thread (10 ms)
	// would only make every run that much longer: those runs poll alone.
	// Memory mapped later is locked only at the priority: an ordinary
	// user's lock limit (8 MiB) counts a mapping whole, and the library's
	// thread's stack alone would then be refused, and its events with it.
	mlockall(real_time ? MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT : MCL_CURRENT | MCL_ONFAULT);
	StopEdges stop_edges = real_time ? nullptr : arm_edges(echo);

	Echo got = Echo::disturbed;
	int32_t elapsed = 0;
	bool sent = false, stamped = true;
	for (int pulse = 0; pulse < pulses && got == Echo::disturbed; pulse++) {
		if (waits)
			wait_until(cycle_end(pulse_end));
		stamped = stamp_before_pulse(lock, found, clock);
		bool this_sent = false;
		timespec this_end = {};
		got = ping(trigger, echo, this_end, this_sent, elapsed);
		if (this_sent) {
			pulse_end = this_end;
			waits = sent = true;
		}
		if (stamped && sent)
			stamped = write_stamp(lock, found, clock, pulse_end);
		else if (stamped)
			restore_stamps(lock, found);
	}
	if (stop_edges)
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
