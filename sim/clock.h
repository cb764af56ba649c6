/*
 * The board's clock.  In real mode it is the machine's monotonic clock.  In
 * virtual mode it is a counter in the board file: every GPIO call takes one
 * fixed step (HW_MIN_STEP_NS to HW_MAX_STEP_NS) and delayMicroseconds(n)
 * exactly n microseconds, so runs are deterministic and take no real time.
 *
 * A stall, the one disturbance of the clock, stands for the process losing
 * the processor.  The devices arm it on a ranger's trigger pin: after each
 * of the next pulses of that ranger that leave the board in virtual time,
 * the first GPIO call or clock read at or past its point finds the board's
 * clock the stall's length later.  A pulse whose stall has not come by the
 * next pulse loses it.
 */
#ifndef HW_SIM_CLOCK_H
#define HW_SIM_CLOCK_H

#include <stdint.h>
#include <time.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's own clock_gettime, past any stand-in for it. */
int hw_real_clock(clockid_t id, struct timespec *ts);

/*
 * The board's time of a GPIO call: in virtual mode the call takes its step,
 * and meets any stall that has come.
 * In real mode 0, "not read": most calls never need the time, and a clock
 * read would cost more than they do.  hw_clock_when reads it on demand.
 */
uint64_t hw_clock_tick(struct hw_board *b);
uint64_t hw_clock_when(uint64_t tick);

/* The board's time now, without taking any. */
uint64_t hw_clock_peek(const struct hw_board *b);

/* Waits us microseconds of board time; b may be NULL for real time. */
void hw_clock_delay(struct hw_board *b, unsigned us);

/*
 * A process clock as the board makes it, for the process's clock_gettime;
 * in virtual mode a stall that has come is applied first.
 */
int hw_clock_read(struct hw_board *b, clockid_t id, struct timespec *ts);

/*
 * Switches the board's clock; the rangers forget the pulses and leftover
 * echoes timed by the old one, and the stalls those pulses had still to come.  The step is not checked.
 */
void hw_clock_set(struct hw_board *b, enum hw_clock_mode mode, uint64_t step_ns);

/*
 * Stalls the clock stall_us (not 0) at_us after the end of each of the next
 * pulses (not 0) on trigger that leave the board; a stall armed before is
 * dropped.  Disarming drops the stall and any still to come.
 */
void hw_clock_arm_stall(struct hw_board *b, int trigger, uint32_t stall_us, uint32_t at_us, uint32_t pulses);
void hw_clock_disarm_stall(struct hw_board *b, int trigger);
/* A pulse has just left the board on trigger (its end in pulse_end_ns): its stall, if one is left, is to come. */
void hw_clock_pulse_sent(struct hw_board *b, int trigger);
/* The stalls still to come on trigger, in pulses (0: none). */
uint32_t hw_clock_stall_pulses(const struct hw_board *b, int trigger);

#ifdef __cplusplus
}
#endif

#endif
