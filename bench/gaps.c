/*
 * How often this machine takes the processor away from a program that polls
 * the clock back to back, as hw_range does: a reading whose edge falls in
 * such a gap is off by the gap.  Prints gaps over 1 us per ms and the share
 * of time lost in them, over two seconds.
 */
#include <stdint.h>
#include <stdio.h>
#include <time.h>

static uint64_t now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int main(void)
{
	const uint64_t span = 2000000000u;
	uint64_t start = now_ns(), prev = start, now, lost = 0;
	long gaps = 0;

	while ((now = now_ns()) - start < span) {
		if (now - prev > 1000) {
			gaps++;
			lost += now - prev;
		}
		prev = now;
	}
	printf("%.2f %.2f\n", (double)gaps / ((double)span / 1e6), 100.0 * (double)lost / (double)span);
	return 0;
}
