/*
 * The words for the board's devices, sensor outputs and faults: one table
 * each, a row at each value's index, for the library's warnings and for what
 * hw_sim reads and shows.  Each table is as long as its enum, or nothing
 * builds: a value without its words cannot slip through as "?".
 */
#ifndef HW_SIM_NAMES_H
#define HW_SIM_NAMES_H

#include <assert.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hw_device_word {
	const char *shown; /* show's device= word */
	const char *part;  /* hw_sim header's Device column: a ranger's pins by their part */
	const char *what;  /* in a sentence: "pin 5 is driven by a ranger's echo" */
	/* what an output on a line the device drives does to it, for the conflict
	   warning after what; "" for a device that drives no line */
	const char *fight;
};

static const struct hw_device_word hw_device_words[] = {
    {"none", "", "nothing", ""},
    {"light", "light", "a light", ""},
    {"sensor", "sensor", "a sensor's output", "two outputs now fight over the line"},
    {"ranger-trigger", "trigger", "a ranger's trigger", ""},
    {"ranger-echo", "echo", "a ranger's echo", "two outputs now fight over the line"},
};

static const char *const hw_sensor_names[] = {"open", "low", "high"};

static const char *const hw_fault_names[] = {"none", "silent", "stuck", "early", "bounce", "spike", "dip"};

#define HW_ROWS(table) (sizeof(table) / sizeof((table)[0]))

static_assert(HW_ROWS(hw_device_words) == HW_DEV_LAST + 1, "a row of words for every device");
static_assert(HW_ROWS(hw_sensor_names) == HW_SENSOR_LAST + 1, "a word for every sensor output");
static_assert(HW_ROWS(hw_fault_names) == HW_FAULT_LAST + 1, "a word for every fault");

#ifdef __cplusplus
}
#endif

#endif
