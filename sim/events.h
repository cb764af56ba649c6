/*
 * A pin's edge events, as the kernel's GPIO character device gives them to
 * the real library: one process holds a line at a time, a thread calls back
 * once per edge with the edge's time as the interrupt stamped it, and the
 * edges wait in a buffer while the thread is not running.
 *
 * The line's level is the board's (hw_pin_level), a function of the
 * board's words and a time: the thread only looks (it never ticks the clock
 * or changes a word).  Where the ranger's words say when its echo changes,
 * the edge is placed there exactly; any other change (a sensor switched, an
 * output's drive) is placed at the board time the thread saw it.
 */
#ifndef HW_SIM_EVENTS_H
#define HW_SIM_EVENTS_H

#include <stdint.h>

#include <wiringPi.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*hw_edge_callback)(struct WPIWfiStatus status, void *userdata);

/*
 * Asks for the edges (INT_EDGE_FALLING, _RISING or _BOTH) of valid pin
 * after board time now, on the board at path: 1 with a thread calling fn,
 * 0 when another holder has the line (this process's own arm of it
 * included) or it cannot be had, and no event will come.
 */
int hw_events_arm(struct hw_board *b, const char *path, int pin, int mode, hw_edge_callback fn, void *userdata,
		  uint64_t now);

/* Stops pin's thread, if this process holds its line, and lets the line go. */
void hw_events_stop(int pin);

#ifdef __cplusplus
}
#endif

#endif
