// hw_range's clock arithmetic, which every part of a run shares: readings of
// the monotonic clock as nanoseconds, and as the 32-bit microsecond count the
// timing arithmetic wraps at.

#ifndef HW_RANGE_TIME_H
#define HW_RANGE_TIME_H

#include <cstdint>
#include <ctime>

// Waits compare the span unsigned: a clock that stood back (the simulated
// board's clock switched under a run) ends a wait, never stretches it.
static inline uint32_t micros(const timespec &t)
{
	return static_cast<uint32_t>(t.tv_sec) * 1000000u + static_cast<uint32_t>(t.tv_nsec / 1000);
}

static inline int64_t nanos(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static inline int64_t nanos_between(const timespec &from, const timespec &to)
{
	return nanos(to) - nanos(from);
}

// A span added to a reading, field by field: a 64-bit division would need a
// helper library on the 32-bit board beside the GPIO library and libc.
static inline timespec plus_ns(timespec t, int64_t ns)
{
	for (; ns >= 1000000000; ns -= 1000000000)
		t.tv_sec++;
	t.tv_nsec += static_cast<long>(ns);
	if (t.tv_nsec >= 1000000000) {
		t.tv_nsec -= 1000000000;
		t.tv_sec++;
	}
	return t;
}

// A module's echoes die away this long after its pulse, which makers give
// as 60 ms from one pulse to the next: the next pulse, this run's or
// another's, waits for it.
static constexpr int64_t pulse_gap_ns = 60000000;

#endif
