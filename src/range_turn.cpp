// hw_range's turns (range_turn.h): the lock file, made and checked, its
// bounded wait, and the stamps of the last pulse's end it keeps.

#include "range_turn.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "range_sched.h"
#include "range_time.h"

// Waiting for other runs' measurements: one takes at most 1.2 s (three
// pulses and their waits), and a few may be waiting already.
static constexpr timeval lock_wait = {2, 0};
// Should the bound's signal land just before the wait begins, the next ends it.
static constexpr timeval lock_wait_again = {0, 100000};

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

// The stamps the lock file holds.
static Stamps read_stamps(int lock)
{
	Stamps all = {};
	ssize_t got = pread(lock, all.clock, sizeof all.clock, 0);
	all.count = got > 0 ? static_cast<int>(static_cast<size_t>(got) / sizeof(Stamp)) : 0;
	return all;
}

// Runs started together would hear each other's pulses, on one module or on
// two facing the same space: one measurement at a time on the machine, on
// one lock that every user's runs, root's included, take.  A process that
// ends in any way lets it go.  Where it cannot be had (none can be opened,
// or it is held past the bound) the run measures nothing, since a run
// without the lock could ping into another's echo.
NoTurn take_turn(Turn &turn)
{
	turn.lock = run_lock_file();
	if (turn.lock < 0)
		return NoTurn::refused;
	if (!take_lock(turn.lock)) {
		close(turn.lock);
		return NoTurn::held;
	}
	turn.clock = clock_identity();
	turn.found = read_stamps(turn.lock);
	return NoTurn::none;
}

static bool same_clock(const Stamp &st, int64_t clock)
{
	return st.clock_ns - clock <= clock_read_ns && clock - st.clock_ns <= clock_read_ns;
}

// This clock's stamp, if it is from the last second either way (a stamp
// further off is owed nothing, or is wrong).
bool last_pulse_end(const Turn &turn, timespec &end)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	for (int i = 0; i < turn.found.count; i++) {
		const Stamp &st = turn.found.clock[i];
		if (!same_clock(st, turn.clock))
			continue;
		if (st.end_ns < 0 || st.end_ns >= 1000000000 || st.end_s < now.tv_sec - 1 || st.end_s > now.tv_sec + 1)
			return false;
		end.tv_sec = static_cast<time_t>(st.end_s);
		end.tv_nsec = static_cast<long>(st.end_ns);
		return true;
	}
	return false;
}

// An end past now (a clock that stood back, as the simulated board's
// switched under a run, or a stamp that is wrong) counts as now: whatever
// the end, no wait is longer than one cycle.
timespec cycle_end(const timespec &end)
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

// This clock's stamp first, then the other clocks' as they were.
bool stamp_pulse_end(const Turn &turn, const timespec &end)
{
	Stamps all = {};
	all.clock[0] = Stamp{end.tv_sec, end.tv_nsec, turn.clock};
	all.count = 1;
	for (int i = 0; i < turn.found.count && all.count < stamp_clocks; i++)
		if (!same_clock(turn.found.clock[i], turn.clock))
			all.clock[all.count++] = turn.found.clock[i];
	size_t size = sizeof(Stamp) * static_cast<size_t>(all.count);
	return pwrite(turn.lock, all.clock, size, 0) == static_cast<ssize_t>(size);
}

// The wait for a clear line is an echo's bound, and the pulse follows.  A
// run killed before the stamp of the pulse's true end (while it waits for
// the echo) still keeps the next run off for a cycle; the clamp of a future
// end makes that wait one cycle at most.
bool stamp_before_pulse(const Turn &turn)
{
	timespec latest;
	clock_gettime(CLOCK_MONOTONIC, &latest);
	latest.tv_sec += 1;
	return stamp_pulse_end(turn, latest);
}

void restore_stamps(const Turn &turn)
{
	const Stamps &all = turn.found;
	size_t size = sizeof(Stamp) * static_cast<size_t>(all.count);
	if (pwrite(turn.lock, all.clock, size, 0) != static_cast<ssize_t>(size))
		return;
	// A tail the cut leaves holds only other clocks' stamps again, one of
	// them twice: the first of each clock is the one read.
	if (ftruncate(turn.lock, static_cast<off_t>(size)) != 0)
		return;
}
