/*
 * The devices wired to the simulated board, and the level each pin shows.
 *
 * An output reads the level it drives, even on a line a device drives too
 * (a conflict).  An input reads what a device drives on it, else 1 if the
 * board's fixed pull-up (hw_header) or its pull is up, else 0.  The
 * ultrasonic ranger answers only a pulse that leaves the board (its trigger
 * an output, high at least 10 us, then low): its echo rises on the first
 * whole microsecond of board time at least its answer delay
 * (HW_ECHO_DELAY_NS unless set) after the pulse ends, and stays high for
 * the echo width.  Rising on a whole microsecond, an echo
 * reads the same every time: whatever the board's clock stood at, a poll
 * that shows the rise reads the same microsecond, and with a step that
 * divides a microsecond the poll that shows the fall lies as far past it
 * each time.
 *
 * An echo must be longer than the virtual clock's step, so that a poll at
 * every step sees it high at least once (hw_sim refuses an echo and a step
 * that break this).
 *
 * A ranger's faults (enum hw_fault) change its line: no echo, one held
 * high, one risen early, a bounce after its fall, a glitch (a short high
 * before the echo, a short low inside it).  It may carry a stall, a
 * disturbance of the clock (clock.h) that the ranger arms and each of its
 * pulses sets coming.
 */
#ifndef HW_SIM_DEVICES_H
#define HW_SIM_DEVICES_H

#include <stdint.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A bouncing echo's line is high again this long after its fall, for as long again. */
#define HW_BOUNCE_NS 10000ull
/* Between the end of the trigger pulse and the rise of the echo, at least:
   hw_sim help says it, and the documents' check holds the pages to that. */
#define HW_ECHO_DELAY_NS 200000ull
#define HW_TRIGGER_MIN_NS 10000ull
/* Sound covers 34,000 cm a second, there and back. */
#define HW_NS_PER_CM (2e9 / 34000.0)

/* All take a valid pin; now is the board time of the call, as hw_clock_tick gives it. */
/* The level pin shows at now.  It reads the board and changes nothing. */
int hw_pin_level(const struct hw_board *b, int pin, uint64_t now);
/*
 * The board times (up to HW_ECHO_EDGES, their count given, earliest first)
 * at which the level of pin, a ranger's echo, can change by the ranger's
 * own words: the last pulse's end, the edges of its echo as its fault makes
 * them, a leftover echo's end (and none it hides).  0 for any other pin.
 * Between them the level holds, while the words do.  They are the edges of
 * the one line a read sees (devices.c).
 */
enum { HW_ECHO_EDGES = 6 };
int hw_echo_edges(const struct hw_board *b, int pin, uint64_t at[HW_ECHO_EDGES]);
/*
 * What a GPIO read of pin does: the level, after what reading the echo sets
 * in motion, a wall step armed on its ranger whose point in the echo the
 * read has reached.  Only a GPIO read does this (a look at the board does not).
 */
int hw_pin_read(struct hw_board *b, int pin, uint64_t now);
void hw_pin_write(struct hw_board *b, int pin, int level, uint64_t now);
void hw_pin_set_mode(struct hw_board *b, int pin, int mode);
void hw_pin_set_pull(struct hw_board *b, int pin, int pull);
int hw_light_lit(const struct hw_board *b, int pin);
/* Whether pin is a ranger's trigger that a write cannot pulse: it is no output. */
int hw_trigger_unheard(const struct hw_board *b, int pin);
/* The device that drives pin's line while pin, an output, drives it too; else HW_DEV_NONE. */
enum hw_device hw_pin_conflict(const struct hw_board *b, int pin);
/* The library's line for a conflict (printf's: the call, the pin, the driver's what and fight in names.h). */
#define HW_CONFLICT_LINE "%s: pin %d is driven by %s; %s"

/* Frees pin of its device; a ranger frees both of its pins. */
void hw_detach(struct hw_board *b, int pin);
/*
 * The device that attaching part (a ranger's part wired to peer; peer -1
 * for a device of one pin) on pin would take off the board, HW_DEV_NONE if
 * none: a free pin, or one that holds that same part already, whose
 * attach again only changes its settings.
 */
enum hw_device hw_attach_displaces(const struct hw_board *b, int pin, enum hw_device part, int peer);
void hw_attach_light(struct hw_board *b, int pin);
void hw_attach_sensor(struct hw_board *b, int pin, enum hw_sensor_out out);
void hw_attach_ranger(struct hw_board *b, int trigger, int echo, uint64_t echo_ns);

/* The ranger's trigger pin, for a pin of either role; -1 if no ranger. */
int hw_ranger_of(const struct hw_board *b, int pin);

/*
 * A device's settings, each a word or two the device reads at every call:
 * a change takes effect at the next call of any process.  The sensor's pin
 * must hold a sensor; the ranger's settings live on its trigger pin, which
 * must be a ranger's (hw_ranger_of).
 */
void hw_sensor_set(struct hw_board *b, int pin, enum hw_sensor_out out);
void hw_ranger_set_echo(struct hw_board *b, int trigger, uint64_t echo_ns);
/*
 * The fault for the next pulses (at most HW_FAULT_PULSES_MAX) that leave the
 * board, then none; 0: for good.  A glitch (HW_FAULT_SPIKE, HW_FAULT_DIP) is
 * glitch_us long, glitch_at_us after the pulse's end (a spike: the line high,
 * into the echo if it reaches it) or into the echo (a dip: the line low, to
 * the echo's end if it reaches it); other faults take 0 for both.
 */
void hw_ranger_set_fault(struct hw_board *b, int trigger, enum hw_fault fault, uint32_t pulses, uint32_t glitch_us,
			 uint32_t glitch_at_us);
/* The answer delay, in whole microseconds (1 to HW_RANGER_US_MAX). */
void hw_ranger_set_answer(struct hw_board *b, int trigger, uint32_t answer_us);
/* The pulses the fault still covers; 0: it holds for good. */
uint32_t hw_ranger_fault_pulses(const struct hw_board *b, int trigger);
/*
 * Holds the echo high until board time until_ns (0: not at all), whatever
 * the trigger does meanwhile: what a module still sounding an echo of before
 * (a killed run's, another program's) shows to the next run.
 */
void hw_ranger_hold_echo(struct hw_board *b, int trigger, uint64_t until_ns);
/* Steps the wall clock by step_ns (not 0) once: at the first read of the echo at_ns or more into an echo. */
void hw_ranger_arm_wallstep(struct hw_board *b, int trigger, int64_t step_ns, uint64_t at_ns);
/*
 * Stalls the clock stall_us (not 0) at_us after the end of each of the next
 * pulses (not 0) that leave the board in virtual time; a stall armed before
 * is dropped.  The stall still to come, in pulses (0: none), is
 * hw_ranger_stall_pulses.
 */
void hw_ranger_arm_stall(struct hw_board *b, int trigger, uint32_t stall_us, uint32_t at_us, uint32_t pulses);
uint32_t hw_ranger_stall_pulses(const struct hw_board *b, int trigger);

#ifdef __cplusplus
}
#endif

#endif
