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

#endif
