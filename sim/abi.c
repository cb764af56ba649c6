/*
 * The exported face of the simulated board: the GPIO calls under the real
 * library's C names, and the process's clocks, which this library stands in
 * for so that a virtual board clock reaches a tool through the C library's
 * own calls.  Everything else in the library is hidden.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <wiringPi.h>

#include "board.h"
#include "clock.h"
#include "devices.h"

#define API __attribute__((visibility("default")))

static struct hw_board *board;

/* One line, written at once so that lines of processes running together stay whole. */
__attribute__((format(printf, 1, 2))) static void say(const char *fmt, ...)
{
	char line[PATH_MAX + 256];
	va_list ap;
	int n = snprintf(line, sizeof line, "wiringPi-sim: ");

	va_start(ap, fmt);
	n += vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
	va_end(ap);
	if (n > (int)sizeof line - 2)
		n = (int)sizeof line - 2;
	line[n++] = '\n';
	ssize_t ignored = write(STDERR_FILENO, line, (size_t)n);
	(void)ignored;
}

/* The board for a call on pin, or NULL, said once a process, to ignore it. */
static struct hw_board *board_for(const char *call, int pin)
{
	if (!board) {
		static int told_setup;
		if (!told_setup++)
			say("%s called without a successful wiringPiSetup; ignored", call);
		return NULL;
	}
	if (!hw_pin_valid(pin)) {
		static int told_pin;
		if (!told_pin++)
			say("%s: pin %d is not on the board (0-%d); ignored", call, pin, HW_PINS - 1);
		hw_clock_tick(board);
		return NULL;
	}
	return board;
}

API int wiringPiSetup(void)
{
	char path[PATH_MAX], err[PATH_MAX + 128];

	if (board)
		return 0;
	if (hw_board_path(path, sizeof path, err, sizeof err) != 0 ||
	    !(board = hw_board_open(path, NULL, err, sizeof err))) {
		say("%s", err);
		return -1;
	}
	return 0;
}

API void pinMode(int pin, int mode)
{
	struct hw_board *b = board_for("pinMode", pin);

	if (!b)
		return;
	hw_clock_tick(b);
	if (mode != INPUT && mode != OUTPUT) {
		static int told;
		if (!told++)
			say("pinMode: mode %d is not simulated; ignored", mode);
		return;
	}
	hw_pin_set_mode(b, pin, mode);
}

API void pullUpDnControl(int pin, int pud)
{
	struct hw_board *b = board_for("pullUpDnControl", pin);

	if (!b)
		return;
	hw_clock_tick(b);
	if (pud != PUD_OFF && pud != PUD_DOWN && pud != PUD_UP) {
		static int told;
		if (!told++)
			say("pullUpDnControl: pull %d is not simulated; ignored", pud);
		return;
	}
	hw_pin_set_pull(b, pin, pud);
}

API void digitalWrite(int pin, int value)
{
	struct hw_board *b = board_for("digitalWrite", pin);

	if (b)
		hw_pin_write(b, pin, value, hw_clock_tick(b));
}

API int digitalRead(int pin)
{
	struct hw_board *b = board_for("digitalRead", pin);

	return b ? hw_pin_read(b, pin, hw_clock_tick(b)) : LOW;
}

API void delayMicroseconds(unsigned int howLong)
{
	hw_clock_delay(board, howLong);
}

static int process_clock(clockid_t id, struct timespec *ts)
{
	return board ? hw_clock_read(board, id, ts) : hw_real_clock(id, ts);
}

API int clock_gettime(clockid_t id, struct timespec *ts)
{
	return process_clock(id, ts);
}

API int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
	struct timespec ts;

	if (process_clock(CLOCK_REALTIME, &ts) != 0)
		return -1;
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
	if (tz) {
		struct timezone *z = tz;
		z->tz_minuteswest = 0;
		z->tz_dsttime = 0;
	}
	return 0;
}
