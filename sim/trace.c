/*
 * The library's own lines: its warnings on standard error and, as its debug
 * switch, the trace of GPIO calls.  With HW_SIM_TRACE set (a file, or "-" or
 * "stderr") when wiringPiSetup is first called, each GPIO call then adds one
 * line (trace_line.h), with its board time, to the trace; unset, tracing
 * costs a call one test of a flag.
 */
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_file.h"
#include "clock.h"
#include "file.h"

#define HW_TRACE_ENV "HW_SIM_TRACE"

int hw_tracing;
static int trace_fd = -1;

/*
 * One prefixed line on fd, of at most size bytes, written at once so that
 * lines of processes running together stay whole, with every signal blocked
 * so that a signal's default action (the end of the process) waits for the
 * line's end: the kernel stops a write into a file between its pages for a
 * fatal signal, and would leave half a line.
 */
__attribute__((format(printf, 4, 0))) static void write_line(int fd, size_t size, const char *head, const char *fmt,
							     va_list ap)
{
	char line[PATH_MAX + 256];
	sigset_t all, was;
	int n;

	if (size > sizeof line)
		size = sizeof line;
	n = snprintf(line, size, HW_LIBRARY_PREFIX "%s", head);
	n += vsnprintf(line + n, size - (size_t)n - 1, fmt, ap);
	if (n > (int)size - 2)
		n = (int)size - 2;
	line[n++] = '\n';
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &was);
	ssize_t ignored = write(fd, line, (size_t)n);
	(void)ignored;
	pthread_sigmask(SIG_SETMASK, &was, NULL);
}

void hw_warn_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	write_line(STDERR_FILENO, PATH_MAX + 256, "", fmt, ap);
	va_end(ap);
}

/* The trace line of a call at board time now (0: real time, read here). */
void hw_trace_line(uint64_t now, const char *fmt, ...)
{
	char head[48];
	va_list ap;

	snprintf(head, sizeof head, HW_TRACE_HEAD HW_TRACE_TIME, (unsigned long long)hw_clock_when(now));
	va_start(ap, fmt);
	write_line(trace_fd, HW_TRACE_LINE_MAX, head, fmt, ap);
	va_end(ap);
}

/*
 * Where the trace goes: a file of the user's, a FIFO someone reads, or a
 * terminal, never a kernel file on /proc or /sys, which a write changes the
 * machine through.  Never the board either (a trace appended to it would
 * damage it), and never a FIFO nobody reads, which would hold the tool in
 * its set-up.
 */
static int open_trace(const char *path, char *err, size_t errlen)
{
	static const char *const refused[] = {
	    [HW_OPEN_LINK] = "a symbolic link: name the file itself",
	    [HW_OPEN_KIND] = "not a file, FIFO or terminal",
	    [HW_OPEN_CHANGED] = "changed while it was opened",
	    [HW_OPEN_KERNEL] = "a file of the kernel's, not one to write a trace to",
	};
	char board_path[PATH_MAX], ignored[PATH_MAX + 128];
	struct stat st, bs;
	enum hw_refusal why;
	int fd = hw_open_checked(path, O_WRONLY | O_APPEND | O_CREAT, HW_KIND_REGULAR | HW_KIND_FIFO | HW_KIND_TERMINAL,
				 &st, &why);

	if (fd < 0) {
		snprintf(err, errlen, "%s",
			 why != HW_OPEN_FAILED ? refused[why]
			 : errno == ENXIO      ? "a FIFO that nothing reads"
					       : strerror(errno));
		return -1;
	}
	if (hw_board_path(board_path, sizeof board_path, ignored, sizeof ignored) == 0 && stat(board_path, &bs) == 0 &&
	    hw_same_file(&bs, &st)) {
		snprintf(err, errlen, "is the board file");
		close(fd);
		return -1;
	}
	/* Opened without waiting for a reader; from now on a slow one is waited for. */
	fcntl(fd, F_SETFL, O_APPEND);
	return fd;
}

void hw_trace_start(void)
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
			hw_warn_line("%s=%s: %s; not tracing", HW_TRACE_ENV, shown, why);
			return;
		}
	}
	hw_tracing = 1;
}
