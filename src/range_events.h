// hw_range's use of the library's edge events: the kernel's stamps of the
// echo line's edges, which place an edge that polling saw too late.

#ifndef HW_RANGE_EVENTS_H
#define HW_RANGE_EVENTS_H

#include <cstdint>

// Where polling places an edge: after from, no later than to (nanoseconds),
// and whether that is narrow enough to be the reading.
struct Bracket {
	int64_t from, to;
	bool sound;
};

// Asks for both edges of the echo line from now on; false where the library
// has no edge events or would not arm them.
bool arm_edges(int echo);
// Whether events are armed and still coming.
bool edges_armed();
// Stops what arm_edges armed, if it did.
void stop_edges(int echo);

// The polled times start_us and end_us, replaced by the kernel's stamps where
// polling could not place an edge in time and the events can; false where the
// polled rule stands and the pulse is no sound reading.
bool taken_from_events(int64_t pulse_end_ns, Bracket rise, Bracket fall, uint32_t &start_us, uint32_t &end_us);

#endif
