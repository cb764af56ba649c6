// The tools' one way of saying why they give no result, and only when asked:
// HW_DEBUG=1 in the environment.  Unasked, a tool's output, status and GPIO
// calls are what they are without it; the variable is read only once there
// is a reason to give.

#ifndef HW_WHY_H
#define HW_WHY_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "pin_names.h"

static inline bool why_asked()
{
	const char *value = getenv("HW_DEBUG");
	return value && strcmp(value, "1") == 0;
}

// One line on standard error, "tool: " and the reason, written whole by one
// write so that lines of tools run at once never interleave.  A reason too
// long for the line is cut, never split.
__attribute__((format(printf, 2, 3))) static inline void why(const char *tool, const char *format, ...)
{
	if (!why_asked())
		return;
	char line[512];
	int head = snprintf(line, sizeof line, "%s: ", tool);
	if (head < 0 || static_cast<size_t>(head) >= sizeof line)
		return;
	va_list args;
	va_start(args, format);
	int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);
	va_end(args);
	if (body < 0)
		return;
	size_t length = strlen(line);
	if (length > sizeof line - 2)
		length = sizeof line - 2;
	line[length++] = '\n';
	ssize_t written = write(STDERR_FILENO, line, length);
	(void)written;
}

// The reasons every tool shares.  A tool's own are beside it (hw_switch's
// in its file, hw_range's in range_why.cpp): each text is written once.

// The wrong number of arguments: nothing was done.
static inline void why_usage(const char *tool, const char *takes, int given)
{
	why(tool, "nothing done: it takes %s, and was given %d argument%s", takes, given, given == 1 ? "" : "s");
}

// A number outside 0 to 31, refused before any library call; a header pin's
// number is what it most often is.
static inline void why_pin(const char *tool, const char *arg)
{
	long value = atol(arg);
	int wpi = pin_of_physical(value);
	char named[80] = "";
	if (wpi >= 0)
		snprintf(named, sizeof named, "; header pin %ld is wiringPi %d (BCM %d)", value, wpi,
			 pin_places[wpi].bcm);
	why(tool, "pin refused: %ld is no wiringPi pin (0 to 31), so no pin was touched%s", value, named);
}

// wiringPiSetup gave -1: the GPIO could not be reached at all.
static inline void why_setup(const char *tool)
{
	why(tool, "the GPIO library could not be set up, so no pin was touched: on a Raspberry Pi, join the gpio "
		  "group (sudo adduser $USER gpio, then log in again) or run it as root; the library's own line, "
		  "if it printed one, says more");
}

// A result made but not delivered.
static inline void why_unwritten(const char *tool, const char *what)
{
	why(tool, "%s was not written: standard output is closed or full, or a pipe whose reader has gone", what);
}

#endif
