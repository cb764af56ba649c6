// hw_range's use of the library's edge events: the kernel's stamps of the
// echo line's edges, which place an edge that polling saw too late and show
// what happened where polling could not look.

#ifndef HW_RANGE_EVENTS_H
#define HW_RANGE_EVENTS_H

#include <cstdint>

// A stretch of time between two clock readings (nanoseconds), and whether
// it is narrow enough that the polls in it saw all that matters.
struct Bracket {
	int64_t from, to;
	bool sound;
};

// A change the polls saw: the stretch it lies in, which way it went, and
// when it is taken to be, in the 32-bit microseconds micros() counts.
struct Edge {
	Bracket in;
	bool rising;
	uint32_t at_us;
};

// Asks for both edges of the echo line from now on; false where the library
// has no edge events or would not arm them.
bool arm_edges(int echo);
// Stops what arm_edges armed, if it did.
void stop_edges(int echo);

// Where polling could not see (an edge in a stretch wider than the edge
// limit, or blind, a stretch between two polls of one level), whether the
// kernel's stamps show exactly what the polls make of it: in each such
// edge's stretch one event, of that edge, which then places it; in each
// blind stretch none.  False where the events are not armed or show other
// than that: the pulse is no sound reading.
bool placed_by_events(int64_t pulse_end_ns, Edge *edge, int count, const Bracket *blind, int blinds);

#endif
