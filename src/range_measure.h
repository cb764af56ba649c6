// hw_range's measurement: one trigger pulse and the timing of its echo.

#ifndef HW_RANGE_MEASURE_H
#define HW_RANGE_MEASURE_H

#include <cstdint>
#include <ctime>

// A module with nothing in front holds its echo 38 ms, some 66 ms; 400 cm is
// 23.5 ms.  Past this a module that is missing or stuck gives no reading.
static constexpr uint32_t echo_limit_us = 100000;

// What one pulse gave: a sound reading; one disturbed (an edge seen too late
// to place, a stretch the polls could not see into, or a glitch that cannot
// be told from the echo's end: pinged again); or none, and why: the echo
// line never cleared before the pulse (nothing sent), or the echo never
// rose, or never fell, within the echo's bound; or the line rose within it
// only for highs too short to be any module's echo.
enum class Echo { sound, disturbed, never_clear, no_rise, no_fall, glitches_only };

// One trigger pulse and its echo: the elapsed microseconds, and whether
// both edges were seen in time, by polling or by the kernel's events.
// pulse_end is when the pulse ended, and sent whether it left at all.
Echo ping(int trigger, int echo, timespec &pulse_end, bool &sent, int32_t &elapsed);

#endif
