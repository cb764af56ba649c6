/*
 * The trace's line, once: what the library writes for each GPIO call and how
 * every reader of a trace (hw_sim vcd, the tests) takes one apart.
 *
 *     wiringPi-sim: trace t=NS CALL
 *
 * NS is the call's board time in nanoseconds, in decimal; CALL is the call
 * as C would write it, with " = RESULT" after it where it gives one.  The
 * calls whose line states a level, and the level it states, have a format
 * each below.
 *
 * A line is written by one write(2) with every signal blocked, so no signal
 * a process can block ends it mid-line.  The kernel copies a write into a
 * file a page at a time and stops between pages for a pending SIGKILL, which
 * cannot be blocked, and which it also sends to every thread of a process
 * that a signal ends (so a line of the edge events' thread, whose signals
 * the tool's thread takes, is not safe either): a process killed so may
 * leave the first part of a line, with no newline, and the next line written
 * then goes on after it.  A reader takes that fragment for a torn line and
 * the line after it for a whole one.
 */
#ifndef HW_SIM_TRACE_LINE_H
#define HW_SIM_TRACE_LINE_H

#include <stdint.h>
#include <string.h>

/* Every line of the library's, a warning too; then a trace line's own. */
#define HW_LIBRARY_PREFIX "wiringPi-sim: "
#define HW_TRACE_HEAD "trace t="
#define HW_TRACE_PREFIX HW_LIBRARY_PREFIX HW_TRACE_HEAD

/* A line's board time, and the space before its call. */
#define HW_TRACE_TIME "%llu "

/* A line, its newline included, is never longer: the library cuts a longer one. */
#define HW_TRACE_LINE_MAX 256

/* The calls with a level: the level written, the level read, an edge event's edge (INT_EDGE_...). */
#define HW_TRACE_WRITE "digitalWrite(%d, %d)"
#define HW_TRACE_READ "digitalRead(%d) = %d"
#define HW_TRACE_EVENT "event(%d, %d) = %lld" /* pin, edge, the edge's stamp in microseconds */

/*
 * The calls without one.  delayMicroseconds's time is the wait's start;
 * wiringPiISR2's line comes once the line is armed (or refused: -1).
 */
#define HW_TRACE_SETUP "wiringPiSetup() = %d"
#define HW_TRACE_MODE "pinMode(%d, %d)"
#define HW_TRACE_PULL "pullUpDnControl(%d, %d)"
#define HW_TRACE_DELAY "delayMicroseconds(%u)"
#define HW_TRACE_ARM "wiringPiISR2(%d, %d) = %d"
#define HW_TRACE_DISARM "wiringPiISRStop(%d) = %d"

/*
 * A trace line (without its newline) taken apart: the offset of its call,
 * with its time in *t; or -1 when it is none (another program's line, a torn
 * one).  The time is decimal digits alone, within 64 bits.
 */
static inline int hw_trace_split(const char *line, uint64_t *t)
{
	const size_t prefix = sizeof HW_TRACE_PREFIX - 1;
	size_t i = prefix;
	uint64_t v = 0;

	if (strncmp(line, HW_TRACE_PREFIX, prefix) != 0 || line[i] < '0' || line[i] > '9')
		return -1;
	for (; line[i] >= '0' && line[i] <= '9'; i++) {
		unsigned d = (unsigned)(line[i] - '0');
		if (v > (UINT64_MAX - d) / 10)
			return -1;
		v = v * 10 + d;
	}
	if (line[i] != ' ' || !line[i + 1] || i + 1 >= HW_TRACE_LINE_MAX)
		return -1;
	*t = v;
	return (int)(i + 1);
}

/*
 * Where, in a line read up to its newline, a whole trace line starts after
 * a torn one (a fragment its killed writer left): 0 when the line holds no
 * fragment.  The fragment is the text before that offset.
 */
static inline size_t hw_trace_after_torn(const char *line)
{
	const char *whole = strstr(line + (line[0] != 0), HW_TRACE_PREFIX);
	return whole ? (size_t)(whole - line) : 0;
}

#endif
