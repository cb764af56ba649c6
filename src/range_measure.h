// hw_range's measurement: one trigger pulse and the timing of its echo.

#ifndef HW_RANGE_MEASURE_H
#define HW_RANGE_MEASURE_H

#include <cstdint>
#include <ctime>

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
