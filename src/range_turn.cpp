// hw_range's turns (range_turn.h): the lock file, made and checked, its
// bounded wait, and the stamps of the last pulse's end it keeps.

#include "range_turn.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <grp.h>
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

// The longest a turn lasts once taken, the run's 60 ms wait included: what a
// run on a lock file that has since been made again may still spend
// measuring, unseen by the runs that take the new one.
static constexpr int64_t longest_turn_ns = 1200000000;

// A turn moves to the file at the path at most this often; a path made
// again faster than runs can take it is no lock.
static constexpr int files_tried = 4;

// Takes fd's exclusive lock, waiting for it within the bound, which the
// turn's first wait arms and every later one shares; false where it is held
// past that, or cannot be had here at all (a file system without locks):
// either way the run measures nothing.
static bool take_lock(int fd, bool &bounded)
{
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return true;
	if (errno != EWOULDBLOCK)
		return false;
	if (!bounded)
		set_alarm(lock_wait, lock_wait_again);
	else if (alarm_rang)
		return false;
	bounded = true;
	return flock(fd, LOCK_EX) == 0;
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

// The group the package's tmpfiles.d entry gives the file: its members'
// runs record their pulses there as root's do.
static constexpr char lock_group[] = "gpio";

// Made as the package makes it where root makes it (root's, group gpio
// where the system has one, 0664), so that a root run that finds it missing
// leaves every member of the group a file to record its turns in; another
// user's run makes it its own, 0644.  Whatever the umask.
static void make_as_package(int fd)
{
	if (geteuid() != 0) {
		fchmod(fd, 0644);
		return;
	}
	group entry, *found = nullptr;
	char names[4096];
	fchmod(fd, 0664);
	// A group that cannot be given leaves root's: the file still locks, and
	// root's runs record their turns in it.
	if (getgrnam_r(lock_group, &entry, names, sizeof names, &found) == 0 && found &&
	    fchown(fd, 0, found->gr_gid) != 0)
		return;
}

// A plain file with one name, owned by root or by this run's own user: a
// link, FIFO, device or directory put there, a hard link to some other
// file, or another user's file, which its owner could remove and make anew
// to split the lock in two (the directory is sticky, so only the owner
// can), is no lock.
static bool plain_own_file(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == geteuid());
}

// The lock file, made if it is not there yet, opened to write: a run that
// may not write it could not record its pulse's end for the next run, and
// takes no turn.  Opened as it is first: where the kernel protects files in
// sticky directories, a file made by another user may not be opened with
// O_CREAT at all.  Packages and installs have systemd-tmpfiles make it at
// boot, owned by root, so that no user can plant one first.
static NoTurn open_lock(int &fd)
{
	fd = lock_file(lock_path, O_RDWR);
	if (fd < 0 && errno == ENOENT) {
		fd = lock_file(lock_path, O_RDWR | O_CREAT | O_EXCL);
		if (fd >= 0)
			make_as_package(fd);
		else if (errno == EEXIST)
			fd = lock_file(lock_path, O_RDWR); // made by another run meanwhile
	}
	if (fd < 0)
		return errno == EACCES || errno == EPERM || errno == EROFS ? NoTurn::unrecorded : NoTurn::refused;
	struct stat st;
	if (fstat(fd, &st) != 0 || !plain_own_file(st)) {
		close(fd);
		fd = -1;
		return NoTurn::refused;
	}
	return NoTurn::none;
}

// The file held is the one the path names: one made again under a waiting
// run (hw_range(1)'s recipe, a remove and a new tmpfiles run) is the lock
// that later runs take, so the old one excludes no one.
static bool names_path(int fd)
{
	struct stat held, named;
	return fstat(fd, &held) == 0 && lstat(lock_path, &named) == 0 && named.st_dev == held.st_dev &&
	       named.st_ino == held.st_ino;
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

// A stamp that says a pulse is on its way: written before each pulse, and
// replaced by the pulse's end once it is known.  Found by the next run, it
// is a run that ended in between; that run let the lock go only as it
// ended, so its pulse ended before the finder took the turn, however long
// it stalled before or after the pulse: the finder waits the cycle from
// when it took the turn.
static constexpr int64_t in_flight_ns = -1;

// A stamp of this clock that owes no one a wait: what a run that found none
// leaves, so that the file is not taken for a new one.
static Stamp no_pulse(int64_t clock)
{
	return Stamp{0, 0, clock};
}

// The stamps the lock file holds.
static Stamps read_stamps(int lock)
{
	Stamps all = {};
	ssize_t got = pread(lock, all.clock, sizeof all.clock, 0);
	all.count = got > 0 ? static_cast<int>(static_cast<size_t>(got) / sizeof(Stamp)) : 0;
	return all;
}

// Whether a's pulse ended after b's: one on its way ends last.
static bool ends_later(const Stamp &a, const Stamp &b)
{
	if (a.end_ns == in_flight_ns || b.end_ns == in_flight_ns)
		return b.end_ns != in_flight_ns;
	return a.end_s > b.end_s || (a.end_s == b.end_s && a.end_ns > b.end_ns);
}

// A clock's identity, as a stamp holds it, and this run's: the same clock
// where they are within the width of a reading, for any bytes the file
// holds (the difference taken modulo 2^64, which never overflows).
static bool same_clock(const Stamp &st, int64_t clock)
{
	uint64_t apart = static_cast<uint64_t>(st.clock_ns) - static_cast<uint64_t>(clock);
	return apart + static_cast<uint64_t>(clock_read_ns) <= 2 * static_cast<uint64_t>(clock_read_ns);
}

// The stamps of a file the turn let go, added to those of the file it takes
// next: each clock's latest of the two.
static void carry(Stamps &to, const Stamps &from)
{
	for (int i = 0; i < from.count; i++) {
		const Stamp &st = from.clock[i];
		int at = 0;
		while (at < to.count && !same_clock(to.clock[at], st.clock_ns))
			at++;
		if (at < to.count && ends_later(st, to.clock[at]))
			to.clock[at] = st;
		else if (at == to.count && to.count < stamp_clocks)
			to.clock[to.count++] = st;
	}
}

// This clock's stamp first, then the other clocks' as they were.
static bool write_stamps(const Turn &turn, const Stamp &own)
{
	Stamps all = {};
	all.clock[0] = own;
	all.count = 1;
	for (int i = 0; i < turn.found.count && all.count < stamp_clocks; i++)
		if (!same_clock(turn.found.clock[i], turn.clock))
			all.clock[all.count++] = turn.found.clock[i];
	size_t size = sizeof(Stamp) * static_cast<size_t>(all.count);
	if (pwrite(turn.lock, all.clock, size, 0) != static_cast<ssize_t>(size))
		return false;
	// A tail past them holds only other clocks' stamps again, one of them
	// twice: the first of each clock is the one read.
	return ftruncate(turn.lock, static_cast<off_t>(size)) == 0;
}

// This clock's stamp as the file had it as the turn began.
static Stamp found_own(const Turn &turn)
{
	for (int i = 0; i < turn.found.count; i++)
		if (same_clock(turn.found.clock[i], turn.clock))
			return turn.found.clock[i];
	return no_pulse(turn.clock);
}

// A new file (no stamp in it yet: made at boot, or made again while a run
// may still hold the one it replaced) says nothing of that run: the first
// to take it waits out the longest turn the run can have left and its
// cycle.  Its signal held off meanwhile, a bound that passes ends no wait
// but the lock's.
static void wait_out_replaced_turn()
{
	sigset_t timer_signal, was;
	sigemptyset(&timer_signal);
	sigaddset(&timer_signal, SIGALRM);
	sigprocmask(SIG_BLOCK, &timer_signal, &was);
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	wait_until(plus_ns(now, longest_turn_ns + pulse_gap_ns));
	sigprocmask(SIG_SETMASK, &was, nullptr);
}

// Runs started together would hear each other's pulses, on one module or on
// two facing the same space: one measurement at a time on the machine, on
// one lock that every user's runs, root's included, take.  A process that
// ends in any way lets it go.  Where it cannot be had (none can be opened,
// or it is held past the bound) the run measures nothing, since a run
// without the lock could ping into another's echo.  The file locked is the
// one at the path once the lock is had, and the stamps of any file the turn
// held before it come along.  A turn taken records this clock's stamp at
// once, the size its pulse's end will need: a run that could not record
// that end (a full file system) takes none.
NoTurn take_turn(Turn &turn)
{
	Stamps carried = {};
	bool bounded = false, waited = false;
	NoTurn why = NoTurn::refused;
	turn.lock = -1;
	for (int file = 0; file < files_tried; file++) {
		why = open_lock(turn.lock);
		if (why != NoTurn::none)
			break;
		if (!take_lock(turn.lock, bounded)) {
			why = NoTurn::held;
			break;
		}
		turn.found = read_stamps(turn.lock);
		carry(turn.found, carried);
		// A file the path no longer names (its name removed, or another
		// put in its place) is let go for the one it names.
		struct stat held;
		if (names_path(turn.lock)) {
			if (fstat(turn.lock, &held) != 0 || !plain_own_file(held)) {
				why = NoTurn::refused;
				break;
			}
			if (held.st_size != 0)
				break;
			// Once a run: a path made again and again while it waits
			// must not stretch the run past its bound, and a file taken
			// unwaited could be another run's turn at once.
			if (waited) {
				why = NoTurn::refused;
				break;
			}
			wait_out_replaced_turn();
			waited = true;
			if (names_path(turn.lock))
				break;
		}
		carried = turn.found;
		close(turn.lock);
		turn.lock = -1;
		why = NoTurn::refused;
	}
	if (bounded)
		clear_alarm();
	if (why == NoTurn::none) {
		turn.clock = clock_identity();
		if (!write_stamps(turn, found_own(turn)))
			why = NoTurn::unrecorded;
	}
	if (why != NoTurn::none && turn.lock >= 0)
		close(turn.lock);
	return why;
}

// This clock's stamp, if it is from the last second either way (a stamp
// further off is owed nothing, or is wrong), or a pulse on its way.
bool last_pulse_end(const Turn &turn, timespec &end)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	for (int i = 0; i < turn.found.count; i++) {
		const Stamp &st = turn.found.clock[i];
		if (!same_clock(st, turn.clock))
			continue;
		if (st.end_ns == in_flight_ns) {
			end = now;
			return true;
		}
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
	return plus_ns(nanos_between(end, now) < 0 ? now : end, pulse_gap_ns);
}

bool stamp_pulse_end(const Turn &turn, const timespec &end)
{
	return write_stamps(turn, Stamp{end.tv_sec, end.tv_nsec, turn.clock});
}

// A run killed from here to the stamp of the pulse's true end (while it
// waits for a clear line or for the echo, or stalled anywhere between)
// still keeps the next run off for a cycle.
bool stamp_before_pulse(const Turn &turn)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return write_stamps(turn, Stamp{now.tv_sec, in_flight_ns, turn.clock});
}

void restore_stamps(const Turn &turn)
{
	write_stamps(turn, found_own(turn));
}

void end_turn(const Turn &turn, bool sent, bool stamped, const timespec &last_end)
{
	if (sent && !stamped)
		wait_until(cycle_end(last_end));
	close(turn.lock);
}
