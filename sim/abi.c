/*
 * The exported face of the simulated board: the GPIO calls under the real
 * library's C names, and the process's clocks, which this library stands in
 * for so that a virtual board clock reaches a tool through the C library's
 * own calls.  Everything else in the library is hidden.  Its warnings and
 * the trace of the calls are trace.c's.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <wiringPi.h>

#include "board_file.h"
#include "clock.h"
#include "devices.h"
#include "events.h"
#include "names.h"
#include "trace.h"

#define API __attribute__((visibility("default")))

static struct hw_board *board;
/* The board's path, for the lines' locks beside its words. */
static char board_path[PATH_MAX];

/*
 * The board for a call on pin, or NULL, said once a process, to ignore it.
 * A call that reaches the board takes its time step, *now (ignored or not).
 */
static struct hw_board *board_for(const char *call, int pin, uint64_t *now)
{
	if (!board) {
		static int told_setup;
		if (!told_setup++)
			hw_warn_line("%s called without a successful wiringPiSetup; ignored", call);
		return NULL;
	}
	if (!hw_pin_valid(pin)) {
		static int told_pin;
		if (!told_pin++)
			hw_warn_line("%s: pin %d is not on the board (0-%d); ignored", call, pin, HW_PINS - 1);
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
	hw_warn_line(HW_CONFLICT_LINE, call, pin, hw_device_words[other].what, hw_device_words[other].fight);
}

/*
 * A write to a ranger's trigger left an input: the line never moves, so no
 * pulse leaves and the measurement only runs out.  Said once a process.
 */
static void warn_unheard(const char *call, const struct hw_board *b, int pin)
{
	static int told;

	if (told || !hw_trigger_unheard(b, pin))
		return;
	told = 1;
	hw_warn_line("%s: pin %d is an input: the write leaves no pulse", call, pin);
}

API int wiringPiSetup(void)
{
	static int trace_checked;
	char path[PATH_MAX], err[PATH_MAX + 128];
	int status = 0;

	if (!trace_checked) {
		trace_checked = 1;
		hw_trace_start();
	}
	if (!board && (hw_board_path(path, sizeof path, err, sizeof err) != 0 ||
		       !(board = hw_board_open(path, NULL, err, sizeof err)))) {
		hw_warn_line("%s", err);
		status = -1;
	} else if (!board_path[0]) {
		memcpy(board_path, path, sizeof board_path);
	}
	HW_TRACE(board ? hw_clock_peek(board) : 0, HW_TRACE_SETUP, status);
	return status;
}

API void pinMode(int pin, int mode)
{
	uint64_t now;
	struct hw_board *b = board_for("pinMode", pin, &now);

	if (!b)
		return;
	HW_TRACE(now, HW_TRACE_MODE, pin, mode);
	if (mode != INPUT && mode != OUTPUT) {
		static int told;
		if (!told++)
			hw_warn_line("pinMode: mode %d is not simulated; ignored", mode);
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
	HW_TRACE(now, HW_TRACE_PULL, pin, pud);
	if (pud != PUD_OFF && pud != PUD_DOWN && pud != PUD_UP) {
		static int told;
		if (!told++)
			hw_warn_line("pullUpDnControl: pull %d is not simulated; ignored", pud);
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
	HW_TRACE(now, HW_TRACE_WRITE, pin, value);
	warn_conflict("digitalWrite", b, pin);
	warn_unheard("digitalWrite", b, pin);
}

API int digitalRead(int pin)
{
	uint64_t now;
	struct hw_board *b = board_for("digitalRead", pin, &now);
	int level;

	if (!b)
		return LOW;
	level = hw_pin_read(b, pin, now);
	HW_TRACE(now, HW_TRACE_READ, pin, level);
	return level;
}

API void delayMicroseconds(unsigned int howLong)
{
	/* The time it was called at: the wait's start. */
	HW_TRACE(board ? hw_clock_peek(board) : 0, HW_TRACE_DELAY, howLong);
	hw_clock_delay(board, howLong);
}

/*
 * The edge events, as the real library has them from its 3.16 on: a thread
 * that asks the kernel for the line's edges.  Its set-up waits 10 ms for the
 * thread and says 0 whether or not the line could be had.  debounce_us is
 * taken and not modelled: a ranger's bounce reaches the events as it is.
 */
static int isr2(int pin, int mode, void (*function)(struct WPIWfiStatus, void *), unsigned long debounce_us,
		void *userdata)
{
	uint64_t now;
	struct hw_board *b = board_for("wiringPiISR2", pin, &now);

	(void)debounce_us;
	if (!b)
		return -1;
	if (mode < INT_EDGE_FALLING || mode > INT_EDGE_BOTH) {
		HW_TRACE(now, HW_TRACE_ARM, pin, mode, -1);
		static int told;
		if (!told++)
			hw_warn_line("wiringPiISR2: edge mode %d is not INT_EDGE_FALLING, _RISING or _BOTH; ignored",
				     mode);
		return -1;
	}
	if (!function) {
		static int told;
		HW_TRACE(now, HW_TRACE_ARM, pin, mode, -1);
		if (!told++)
			hw_warn_line("wiringPiISR2: no function to call; ignored");
		return -1;
	}
	/* Traced once armed: a line in the trace is a line held, if it could be had. */
	hw_events_arm(b, board_path, pin, mode, function, userdata, hw_clock_when(now));
	HW_TRACE(now, HW_TRACE_ARM, pin, mode, 0);
	hw_clock_delay(b, 10000);
	return 0;
}

static int isr_stop(int pin)
{
	uint64_t now;
	struct hw_board *b = board_for("wiringPiISRStop", pin, &now);

	if (!b)
		return -1;
	hw_events_stop(pin);
	HW_TRACE(now, HW_TRACE_DISARM, pin, 0);
	return 0;
}

/*
 * A program finds the edge events by looking them up (dlsym) once it has
 * set up, as one that also runs on a library without them must: each name
 * resolves, at that look, to nothing while the board says the library has
 * none.  Before set-up (a start that binds every name) it is the call.
 * Run by the dynamic loader, perhaps before the sanitizers are up.
 */
typedef int isr2_fn(int, int, void (*)(struct WPIWfiStatus, void *), unsigned long, void *);
typedef int isr_stop_fn(int);

__attribute__((used, no_sanitize("address", "undefined"))) static isr2_fn *resolve_isr2(void)
{
	return board && !hw_board_has_events(board) ? NULL : isr2;
}

__attribute__((used, no_sanitize("address", "undefined"))) static isr_stop_fn *resolve_isr_stop(void)
{
	return board && !hw_board_has_events(board) ? NULL : isr_stop;
}

API int wiringPiISR2(int pin, int edgeMode, void (*function)(struct WPIWfiStatus, void *),
		     unsigned long debounce_period_us, void *userdata) __attribute__((ifunc("resolve_isr2")));
API int wiringPiISRStop(int pin) __attribute__((ifunc("resolve_isr_stop")));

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
