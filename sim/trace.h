/*
 * The library's lines: a warning, and the trace of GPIO calls (its line's
 * format is trace_line.h's).  Each is one prefixed line written with one
 * write(), so that the lines of processes running together stay whole.
 */
#ifndef HW_SIM_TRACE_H
#define HW_SIM_TRACE_H

#include <stdint.h>

#include "trace_line.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "wiringPi-sim: ..." on standard error. */
__attribute__((format(printf, 1, 2))) void hw_warn_line(const char *fmt, ...);

/* Whether calls are traced: set once, by hw_trace_start in the first wiringPiSetup. */
extern int hw_tracing;
void hw_trace_start(void);

/* The trace line of a call at board time now (0: real time, read here). */
__attribute__((format(printf, 2, 3))) void hw_trace_line(uint64_t now, const char *fmt, ...);

/* Off, this is one load of a flag: the arguments are not even evaluated. */
#define HW_TRACE(now, ...)                                                                                             \
	do {                                                                                                           \
		if (__builtin_expect(hw_tracing, 0))                                                                   \
			hw_trace_line((now), __VA_ARGS__);                                                             \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
