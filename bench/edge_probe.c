/*
 * Preloaded into hw_range: notes the clock reading taken right after the read
 * that first sees the echo high, and the one after the read that first sees
 * it low again, and at exit appends to $HW_PROBE_OUT the span hw_range
 * computes from them (whole microseconds) and the span in nanoseconds.
 * A run that pings again is noted for its last pulse.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef int (*read_fn)(int);
typedef void (*write_fn)(int, int);
typedef int (*clock_fn)(clockid_t, struct timespec *);

static enum { before_rise, rose, high, fell, done } phase;
static struct timespec start, end;

int digitalRead(int pin);
void digitalWrite(int pin, int value);
int clock_gettime(clockid_t id, struct timespec *ts);

static void *next(const char *name)
{
	void *f = dlsym(RTLD_NEXT, name);
	if (!f) {
		fprintf(stderr, "edge_probe: no %s\n", name);
		abort();
	}
	return f;
}

int digitalRead(int pin)
{
	static read_fn real;
	if (!real)
		*(void **)&real = next("digitalRead");
	int v = real(pin);
	if (phase == before_rise && v == 1)
		phase = rose;
	else if (phase == high && v == 0)
		phase = fell;
	return v;
}

void digitalWrite(int pin, int value)
{
	static write_fn real;
	if (!real)
		*(void **)&real = next("digitalWrite");
	if (value)
		phase = before_rise;
	real(pin, value);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
	static clock_fn real;
	if (!real)
		*(void **)&real = next("clock_gettime");
	int r = real(id, ts);
	if (phase == rose) {
		start = *ts;
		phase = high;
	} else if (phase == fell) {
		end = *ts;
		phase = done;
	}
	return r;
}

static uint32_t micros(const struct timespec *t)
{
	return (uint32_t)t->tv_sec * 1000000u + (uint32_t)(t->tv_nsec / 1000);
}

__attribute__((destructor)) static void report(void)
{
	const char *out = getenv("HW_PROBE_OUT");
	FILE *f;

	if (phase != done || !out || !(f = fopen(out, "a")))
		return;
	long long ns = (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
	fprintf(f, "%d %lld\n", (int)(int32_t)(micros(&end) - micros(&start)), ns);
	fclose(f);
}
