/*
 * The board's clock (clock.h): real or virtual time, delays, the process
 * clocks as the board makes them, and the stall, its one disturbance.
 */
#include "clock.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

/* A 32-bit build with 64-bit time calls the C library's 64-bit entry. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define CLOCK_GETTIME_NAME "clock_gettime"
#endif

#define NS_PER_S 1000000000ll

typedef int (*clock_fn)(clockid_t, struct timespec *);

static int clock_by_syscall(clockid_t id, struct timespec *ts)
{
#if defined(SYS_clock_gettime64) && defined(__USE_TIME_BITS64)
	return (int)syscall(SYS_clock_gettime64, id, ts);
#else
	return (int)syscall(SYS_clock_gettime, id, ts);
#endif
}

int hw_real_clock(clockid_t id, struct timespec *ts)
{
	static clock_fn real;
	clock_fn f = __atomic_load_n(&real, __ATOMIC_RELAXED);

	if (!f) {
		/* The process's clock_gettime may be this library's own. */
		union {
			void *object;
			clock_fn function;
		} sym = {dlsym(RTLD_NEXT, CLOCK_GETTIME_NAME)};
		f = sym.function;
		if (!sym.object)
			f = clock_by_syscall;
		__atomic_store_n(&real, f, __ATOMIC_RELAXED);
	}
	return f(id, ts);
}

static uint64_t real_ns(clockid_t id)
{
	struct timespec ts;
	hw_real_clock(id, &ts);
	return (uint64_t)ts.tv_sec * (uint64_t)NS_PER_S + (uint64_t)ts.tv_nsec;
}

static int is_virtual(const struct hw_board *b)
{
	return HW_LOAD(&b->clock_mode) == HW_CLOCK_VIRTUAL;
}

_Static_assert(HW_PINS <= 64, "a stall's pin is a bit of one word");

/* Marks the stall of trigger's last pulse to come, or not; of several processes at once, one changes it. */
static int mark_stall(struct hw_board *b, int trigger, int to_come)
{
	uint64_t bit = 1ull << trigger, old = HW_LOAD(&b->stall_pending), want;

	do {
		want = to_come ? old | bit : old & ~bit;
		if (want == old)
			return 0;
	} while (!HW_CAS(&b->stall_pending, &old, want));
	return 1;
}

/*
 * A stall is four words, its length, its point, the pulses it has left and
 * the mark of the pulse whose stall is to come.  hw_clock_arm_stall stores
 * the pulses last, and a pulse takes one of them before it sets its mark, so
 * a stall marked has its length and point.
 */
void hw_clock_pulse_sent(struct hw_board *b, int trigger)
{
	uint32_t left = HW_LOAD(&b->pin[trigger].stall_left);

	if (HW_LOAD(&b->clock_mode) != HW_CLOCK_VIRTUAL)
		return;
	while (left > 0 && !HW_CAS(&b->pin[trigger].stall_left, &left, left - 1))
		;
	mark_stall(b, trigger, left > 0);
}

static uint64_t apply_stalls(struct hw_board *b, uint64_t now)
{
	uint64_t pending = HW_LOAD(&b->stall_pending);

	for (int t = 0; pending != 0 && t < HW_PINS; t++) {
		const struct hw_pin *p = &b->pin[t];
		uint64_t end;

		if (!(pending & (1ull << t)))
			continue;
		end = HW_LOAD(&p->pulse_end_ns);
		if (end == 0 || now < end + (uint64_t)HW_LOAD(&p->stall_at_us) * 1000u)
			continue;
		/* Of processes reaching the point at once, the one that clears the mark stalls. */
		if (mark_stall(b, t, 0))
			now = HW_ADD(&b->vclock_ns, (uint64_t)HW_LOAD(&p->stall_us) * 1000u);
	}
	return now;
}

/* The order hw_clock_pulse_sent relies on: no pulses while the rest changes, and the pulses last. */
void hw_clock_arm_stall(struct hw_board *b, int trigger, uint32_t stall_us, uint32_t at_us, uint32_t pulses)
{
	HW_STORE(&b->pin[trigger].stall_left, 0);
	mark_stall(b, trigger, 0);
	HW_STORE(&b->pin[trigger].stall_us, stall_us);
	HW_STORE(&b->pin[trigger].stall_at_us, at_us);
	HW_STORE(&b->pin[trigger].stall_left, pulses);
}

void hw_clock_disarm_stall(struct hw_board *b, int trigger)
{
	HW_STORE(&b->pin[trigger].stall_left, 0);
	mark_stall(b, trigger, 0);
}

uint32_t hw_clock_stall_pulses(const struct hw_board *b, int trigger)
{
	return HW_LOAD(&b->pin[trigger].stall_left) + ((HW_LOAD(&b->stall_pending) >> trigger) & 1u);
}

uint64_t hw_clock_tick(struct hw_board *b)
{
	if (is_virtual(b))
		return apply_stalls(b, HW_ADD(&b->vclock_ns, HW_LOAD(&b->step_ns)));
	return 0;
}

uint64_t hw_clock_when(uint64_t tick)
{
	return tick ? tick : real_ns(CLOCK_MONOTONIC);
}

uint64_t hw_clock_peek(const struct hw_board *b)
{
	if (is_virtual(b))
		return HW_LOAD(&b->vclock_ns);
	return real_ns(CLOCK_MONOTONIC);
}

void hw_clock_delay(struct hw_board *b, unsigned us)
{
	uint64_t ns = (uint64_t)us * 1000u;
	uint64_t until;

	if (b && is_virtual(b)) {
		HW_ADD(&b->vclock_ns, ns);
		return;
	}
	until = real_ns(CLOCK_MONOTONIC) + ns;
	/* Sleep through long waits, but spin the last stretch: sleeps overshoot. */
	if (us > 200) {
		uint64_t sleep_ns = ns - 100000u;
		struct timespec ts = {(time_t)(sleep_ns / NS_PER_S), (long)(sleep_ns % NS_PER_S)};
		while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
			;
	}
	while (real_ns(CLOCK_MONOTONIC) < until)
		;
}

static void to_timespec(int64_t ns, struct timespec *ts)
{
	int64_t s = ns / NS_PER_S, rest = ns % NS_PER_S;
	if (rest < 0) {
		rest += NS_PER_S;
		s -= 1;
	}
	ts->tv_sec = (time_t)s;
	ts->tv_nsec = (long)rest;
}

int hw_clock_read(struct hw_board *b, clockid_t id, struct timespec *ts)
{
	int wall;
	int64_t offset;

	switch (id) {
	case CLOCK_MONOTONIC:
	case CLOCK_MONOTONIC_RAW:
	case CLOCK_MONOTONIC_COARSE:
	case CLOCK_BOOTTIME:
		wall = 0;
		break;
	case CLOCK_REALTIME:
	case CLOCK_REALTIME_COARSE:
	case CLOCK_TAI:
		wall = 1;
		break;
	default:
		return hw_real_clock(id, ts);
	}
	offset = wall ? HW_LOAD(&b->wall_offset_ns) : 0;
	if (is_virtual(b)) {
		int64_t ns = (int64_t)apply_stalls(b, HW_LOAD(&b->vclock_ns)) + offset;
		if (wall)
			ns += HW_LOAD(&b->wall_base_ns);
		to_timespec(ns, ts);
		return 0;
	}
	if (offset == 0)
		return hw_real_clock(id, ts);
	if (hw_real_clock(id, ts) != 0)
		return -1;
	to_timespec((int64_t)ts->tv_sec * NS_PER_S + ts->tv_nsec + offset, ts);
	return 0;
}

void hw_clock_set(struct hw_board *b, enum hw_clock_mode mode, uint64_t step_ns)
{
	HW_STORE(&b->clock_mode, HW_CLOCK_REAL);
	for (int i = 0; i < HW_PINS; i++) {
		HW_STORE(&b->pin[i].rise_ns, 0);
		HW_STORE(&b->pin[i].pulse_end_ns, 0);
		HW_STORE(&b->pin[i].leftover_ns, 0);
	}
	HW_STORE(&b->stall_pending, 0);
	HW_STORE(&b->wall_offset_ns, 0);
	if (mode == HW_CLOCK_VIRTUAL) {
		HW_STORE(&b->step_ns, step_ns);
		/* The machine's wall clock, set apart by whole milliseconds under a
		   second by the process that switches it: boards switched at once
		   keep wall clocks of their own, as two machines' would be, and a
		   program that tells clocks apart by the monotonic clock less the
		   wall clock (hw_range's stamps) sees two clocks. */
		HW_STORE(&b->wall_base_ns, (int64_t)real_ns(CLOCK_REALTIME) + (int64_t)(getpid() % 1000) * 1000000);
		HW_STORE(&b->clock_mode, HW_CLOCK_VIRTUAL);
	}
}
