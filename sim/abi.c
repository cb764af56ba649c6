/*
 * The exported face of the simulated board: the GPIO calls under the real
 * library's C names, and the process's clocks, which this library stands in
 * for so that a virtual board clock reaches a tool through the C library's
 * own calls.  Everything else in the library is hidden.
 *
 * With HW_SIM_TRACE set (a file, or "-" or "stderr") when wiringPiSetup is
 * first called, each GPIO call then adds one line, with its board time, to
 * the trace; unset, tracing costs a call one test of a flag.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <wiringPi.h>

#include "board.h"
#include "clock.h"
#include "devices.h"

#define API __attribute__((visibility("default")))

#define HW_TRACE_ENV "HW_SIM_TRACE"

static struct hw_board *board;

/* The trace of GPIO calls: set once, in the first wiringPiSetup. */
static int tracing;
static int trace_fd = -1;

/* One prefixed line on fd, written at once so that lines of processes running together stay whole. */
__attribute__((format(printf, 3, 0))) static void write_line(int fd, const char *head, const char *fmt, va_list ap)
{
	char line[PATH_MAX + 256];
	int n = snprintf(line, sizeof line, "wiringPi-sim: %s", head);

	n += vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
	if (n > (int)sizeof line - 2)
		n = (int)sizeof line - 2;
	line[n++] = '\n';
	ssize_t ignored = write(fd, line, (size_t)n);
	(void)ignored;
}

__attribute__((format(printf, 1, 2))) static void warn_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	write_line(STDERR_FILENO, "", fmt, ap);
	va_end(ap);
}

/* The trace line of a call at board time now (0: real time, read here). */
__attribute__((format(printf, 2, 3))) static void trace_line(uint64_t now, const char *fmt, ...)
{
	char head[48];
	va_list ap;

	snprintf(head, sizeof head, "trace t=%llu ", (unsigned long long)hw_clock_when(now));
	va_start(ap, fmt);
	write_line(trace_fd, head, fmt, ap);
	va_end(ap);
}

/* Off, this is one load of a flag: the arguments are not even evaluated. */
#define TRACE(now, ...)                                                                                                \
	do {                                                                                                           \
		if (__builtin_expect(tracing, 0))                                                                      \
			trace_line((now), __VA_ARGS__);                                                                \
	} while (0)

/* The character devices that are terminals: virtual consoles, /dev/tty and the console, and pseudo-terminals. */
static int terminal_device(dev_t dev)
{
	unsigned int kind = major(dev);

	return kind == 4 || (kind == 5 && minor(dev) <= 1) || (kind >= 136 && kind <= 143);
}

/*
 * Where the trace goes: a file of the user's, a FIFO someone reads, or a
 * terminal.  What kind of file the path names is settled before it is
 * opened, since opening may itself act (a watchdog device starts counting,
 * a FIFO's writer is let go); whether it is a kernel file on /proc or /sys,
 * which a write changes the machine through, before anything is written.
 * Never the board either (a trace appended to it would damage it), and
 * never a FIFO nobody reads, which would hold the tool in its set-up.
 */
static int open_trace(const char *path, char *err, size_t errlen)
{
	char board_path[PATH_MAX], ignored[PATH_MAX + 128];
	struct stat named, st, bs;
	struct statfs fs;
	const char *why = NULL;
	int flags, fd, tries = 0;

look:
	flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	if (lstat(path, &named) != 0) {
		if (errno != ENOENT) {
			snprintf(err, errlen, "%s", strerror(errno));
			return -1;
		}
		flags |= O_CREAT | O_EXCL;
	} else if (S_ISLNK(named.st_mode)) {
		snprintf(err, errlen, "a symbolic link: name the file itself");
		return -1;
	} else if (S_ISCHR(named.st_mode) ? !terminal_device(named.st_rdev)
					  : !(S_ISREG(named.st_mode) || S_ISFIFO(named.st_mode))) {
		snprintf(err, errlen, "not a file, FIFO or terminal");
		return -1;
	}
	fd = hw_above_standard(open(path, flags, 0600));
	/* Another traced program made the file first: it is looked at anew. */
	if (fd < 0 && errno == EEXIST && tries++ == 0)
		goto look;
	if (fd < 0) {
		snprintf(err, errlen, "%s", errno == ENXIO ? "a FIFO that nothing reads" : strerror(errno));
		return -1;
	}
	/* What was opened is what was looked at, or a file made just now. */
	if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 ||
	    ((flags & O_CREAT) ? !S_ISREG(st.st_mode) : st.st_dev != named.st_dev || st.st_ino != named.st_ino) ||
	    (S_ISCHR(st.st_mode) && !isatty(fd)))
		why = "changed while it was opened";
	else if (S_ISREG(st.st_mode) && hw_pseudo_fs((uint32_t)fs.f_type))
		why = "a file of the kernel's, not one to write a trace to";
	else if (hw_board_path(board_path, sizeof board_path, ignored, sizeof ignored) == 0 &&
		 stat(board_path, &bs) == 0 && bs.st_dev == st.st_dev && bs.st_ino == st.st_ino)
		why = "is the board file";
	if (why) {
		snprintf(err, errlen, "%s", why);
		close(fd);
		return -1;
	}
	/* Opened without waiting for a reader; from now on a slow one is waited for. */
	fcntl(fd, F_SETFL, O_APPEND);
	return fd;
}

static void start_trace(void)
{
	const char *path = getenv(HW_TRACE_ENV);

	if (!path || !*path)
		return;
	if (strcmp(path, "-") == 0 || strcmp(path, "stderr") == 0) {
		trace_fd = STDERR_FILENO;
	} else {
		char why[256];
		trace_fd = open_trace(path, why, sizeof why);
		if (trace_fd < 0) {
			char shown[PATH_MAX];
			hw_escape(shown, sizeof shown, path);
			warn_line("%s=%s: %s; not tracing", HW_TRACE_ENV, shown, why);
			return;
		}
	}
	tracing = 1;
}

/*
 * The board for a call on pin, or NULL, said once a process, to ignore it.
 * A call that reaches the board takes its time step, *now (ignored or not).
 */
static struct hw_board *board_for(const char *call, int pin, uint64_t *now)
{
	if (!board) {
		static int told_setup;
		if (!told_setup++)
			warn_line("%s called without a successful wiringPiSetup; ignored", call);
		return NULL;
	}
	if (!hw_pin_valid(pin)) {
		static int told_pin;
		if (!told_pin++)
			warn_line("%s: pin %d is not on the board (0-%d); ignored", call, pin, HW_PINS - 1);
		hw_clock_tick(board);
		return NULL;
	}
	*now = hw_clock_tick(board);
	return board;
}

/*
 * An output on a line a device drives too: two drivers fight, which on a
 * real board can harm either.  Said once a process, however often it happens.
 */
static void warn_conflict(const char *call, const struct hw_board *b, int pin)
{
	static int told;
	enum hw_device other = told ? HW_DEV_NONE : hw_pin_conflict(b, pin);

	if (other == HW_DEV_NONE)
		return;
	told = 1;
	warn_line(HW_CONFLICT_LINE, call, pin, hw_conflict_driver(other));
}

API int wiringPiSetup(void)
{
	static int trace_checked;
	char path[PATH_MAX], err[PATH_MAX + 128];
	int status = 0;

	if (!trace_checked) {
		trace_checked = 1;
		start_trace();
	}
	if (!board && (hw_board_path(path, sizeof path, err, sizeof err) != 0 ||
		       !(board = hw_board_open(path, NULL, err, sizeof err)))) {
		warn_line("%s", err);
		status = -1;
	}
	TRACE(board ? hw_clock_peek(board) : 0, "wiringPiSetup() = %d", status);
	return status;
}

API void pinMode(int pin, int mode)
{
	uint64_t now;
	struct hw_board *b = board_for("pinMode", pin, &now);

	if (!b)
		return;
	TRACE(now, "pinMode(%d, %d)", pin, mode);
	if (mode != INPUT && mode != OUTPUT) {
		static int told;
		if (!told++)
			warn_line("pinMode: mode %d is not simulated; ignored", mode);
		return;
	}
	hw_pin_set_mode(b, pin, mode);
	if (mode == OUTPUT)
		warn_conflict("pinMode", b, pin);
}

API void pullUpDnControl(int pin, int pud)
{
	uint64_t now;
	struct hw_board *b = board_for("pullUpDnControl", pin, &now);

	if (!b)
		return;
	TRACE(now, "pullUpDnControl(%d, %d)", pin, pud);
	if (pud != PUD_OFF && pud != PUD_DOWN && pud != PUD_UP) {
		static int told;
		if (!told++)
			warn_line("pullUpDnControl: pull %d is not simulated; ignored", pud);
		return;
	}
	hw_pin_set_pull(b, pin, pud);
}

API void digitalWrite(int pin, int value)
{
	uint64_t now;
	struct hw_board *b = board_for("digitalWrite", pin, &now);

	if (!b)
		return;
	hw_pin_write(b, pin, value, now);
	TRACE(now, "digitalWrite(%d, %d)", pin, value);
	warn_conflict("digitalWrite", b, pin);
}

API int digitalRead(int pin)
{
	uint64_t now;
	struct hw_board *b = board_for("digitalRead", pin, &now);
	int level;

	if (!b)
		return LOW;
	level = hw_pin_read(b, pin, now);
	TRACE(now, "digitalRead(%d) = %d", pin, level);
	return level;
}

API void delayMicroseconds(unsigned int howLong)
{
	/* The time it was called at: the wait's start. */
	TRACE(board ? hw_clock_peek(board) : 0, "delayMicroseconds(%u)", howLong);
	hw_clock_delay(board, howLong);
}

static int process_clock(clockid_t id, struct timespec *ts)
{
	return board ? hw_clock_read(board, id, ts) : hw_real_clock(id, ts);
}

/*
 * The C library's header marks these pointers never NULL, which lets the
 * compiler drop a test of them; a caller may pass NULL all the same, so each
 * is tested as a pointer the compiler knows nothing of.
 */
static int is_null(const void *p)
{
	__asm__("" : "+r"(p));
	return p == NULL;
}

/*
 * The C library's contract, odd arguments included: an unknown clock is
 * EINVAL (said before anything about ts, as the kernel does), and a NULL ts,
 * a fault there, is EFAULT here.
 */
API int clock_gettime(clockid_t id, struct timespec *ts)
{
	struct timespec scratch;

	if (is_null(ts)) {
		if (hw_real_clock(id, &scratch) != 0)
			return -1;
		errno = EFAULT;
		return -1;
	}
	return process_clock(id, ts);
}

/* Either argument may be NULL: tv NULL reads nothing, tz is zeroed (no time zone). */
API int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
	struct timespec ts;

	if (tz) {
		struct timezone *z = tz;
		z->tz_minuteswest = 0;
		z->tz_dsttime = 0;
	}
	if (is_null(tv))
		return 0;
	if (process_clock(CLOCK_REALTIME, &ts) != 0)
		return -1;
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
	return 0;
}
