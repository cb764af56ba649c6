#include "devices.h"

#include "clock.h"

#include <wiringPi.h>

#define LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)

/* The trigger pin of the ranger whose echo is on pin, if it is wired whole. */
static int paired_trigger(const struct hw_board *b, int pin)
{
	int t = LOAD(&b->pin[pin].peer);
	if (!hw_pin_valid(t) || LOAD(&b->pin[t].device) != HW_DEV_TRIGGER || LOAD(&b->pin[t].peer) != pin)
		return -1;
	return t;
}

static int echo_level(const struct hw_board *b, int pin, uint64_t now, struct hw_board *live)
{
	int t = paired_trigger(b, pin);
	const struct hw_pin *trig;
	uint64_t end, rise;
	uint32_t fault;

	if (t < 0)
		return LOAD(&b->pin[pin].pull) == PUD_UP;
	trig = &b->pin[t];
	fault = LOAD(&trig->fault);
	if (fault == HW_FAULT_STUCK)
		return 1;
	end = LOAD(&trig->pulse_end_ns);
	if (fault == HW_FAULT_SILENT || end == 0)
		return 0;
	rise = end + (fault == HW_FAULT_EARLY ? 0 : HW_ECHO_DELAY_NS);
	now = hw_clock_when(now);
	if (now < rise)
		return 0;
	if (live && LOAD(&trig->wall_step_ns) != 0 && now - rise >= LOAD(&trig->wall_at_ns)) {
		int64_t step = __atomic_exchange_n(&live->pin[t].wall_step_ns, 0, __ATOMIC_SEQ_CST);
		__atomic_add_fetch(&live->wall_offset_ns, step, __ATOMIC_SEQ_CST);
	}
	return now - rise < LOAD(&trig->echo_ns);
}

static int pin_level(const struct hw_board *b, int pin, uint64_t now, struct hw_board *live)
{
	const struct hw_pin *p = &b->pin[pin];

	if (LOAD(&p->mode) == OUTPUT)
		return (int)LOAD(&p->drive);
	switch (LOAD(&p->device)) {
	case HW_DEV_ECHO:
		return echo_level(b, pin, now, live);
	case HW_DEV_SENSOR:
		switch (LOAD(&p->sensor)) {
		case HW_SENSOR_HIGH:
			return 1;
		case HW_SENSOR_LOW:
			return 0;
		}
		break;
	}
	return LOAD(&p->pull) == PUD_UP;
}

int hw_pin_read(struct hw_board *b, int pin, uint64_t now)
{
	return pin_level(b, pin, now, b);
}

int hw_pin_level(const struct hw_board *b, int pin, uint64_t now)
{
	return pin_level(b, pin, now, NULL);
}

void hw_pin_write(struct hw_board *b, int pin, int level, uint64_t now)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t v = level != LOW;
	uint32_t old = __atomic_exchange_n(&p->drive, v, __ATOMIC_SEQ_CST);

	/* Only an output puts a pulse on the trigger line. */
	if (old == v || LOAD(&p->device) != HW_DEV_TRIGGER || LOAD(&p->mode) != OUTPUT)
		return;
	now = hw_clock_when(now);
	if (v) {
		STORE(&p->rise_ns, now);
	} else {
		uint64_t rose = __atomic_exchange_n(&p->rise_ns, 0, __ATOMIC_SEQ_CST);
		if (rose != 0 && now - rose >= HW_TRIGGER_MIN_NS)
			STORE(&p->pulse_end_ns, now);
	}
}

void hw_pin_set_mode(struct hw_board *b, int pin, int mode)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t old = __atomic_exchange_n(&p->mode, (uint32_t)mode, __ATOMIC_SEQ_CST);

	/* A trigger line that changes hands mid-pulse sends no pulse. */
	if (old != (uint32_t)mode && LOAD(&p->device) == HW_DEV_TRIGGER)
		STORE(&p->rise_ns, 0);
}

void hw_pin_set_pull(struct hw_board *b, int pin, int pull)
{
	STORE(&b->pin[pin].pull, (uint32_t)pull);
}

int hw_light_lit(const struct hw_board *b, int pin)
{
	const struct hw_pin *p = &b->pin[pin];
	return LOAD(&p->device) == HW_DEV_LIGHT && LOAD(&p->mode) == OUTPUT && LOAD(&p->drive) == HIGH;
}

static void clear(struct hw_pin *p)
{
	STORE(&p->device, HW_DEV_NONE);
	STORE(&p->peer, -1);
	STORE(&p->sensor, HW_SENSOR_OPEN);
	STORE(&p->fault, HW_FAULT_NONE);
	STORE(&p->echo_ns, 0);
	STORE(&p->rise_ns, 0);
	STORE(&p->pulse_end_ns, 0);
	STORE(&p->wall_step_ns, 0);
	STORE(&p->wall_at_ns, 0);
}

/*
 * Rewiring is several words, so each step leaves a board that works: a
 * ranger is unpaired (no ranger) before its parts change, and paired last.
 */
void hw_detach(struct hw_board *b, int pin)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t dev = LOAD(&p->device);
	int peer = LOAD(&p->peer);

	clear(p);
	if ((dev == HW_DEV_TRIGGER || dev == HW_DEV_ECHO) && hw_pin_valid(peer) && LOAD(&b->pin[peer].peer) == pin)
		clear(&b->pin[peer]);
}

void hw_attach_light(struct hw_board *b, int pin)
{
	hw_detach(b, pin);
	STORE(&b->pin[pin].device, HW_DEV_LIGHT);
}

void hw_attach_sensor(struct hw_board *b, int pin, enum hw_sensor_out out)
{
	hw_detach(b, pin);
	STORE(&b->pin[pin].sensor, out);
	STORE(&b->pin[pin].device, HW_DEV_SENSOR);
}

void hw_attach_ranger(struct hw_board *b, int trigger, int echo, uint64_t echo_ns)
{
	hw_detach(b, trigger);
	hw_detach(b, echo);
	STORE(&b->pin[trigger].echo_ns, echo_ns);
	STORE(&b->pin[trigger].peer, echo);
	STORE(&b->pin[echo].peer, trigger);
	STORE(&b->pin[echo].device, HW_DEV_ECHO);
	STORE(&b->pin[trigger].device, HW_DEV_TRIGGER);
}

int hw_ranger_of(const struct hw_board *b, int pin)
{
	uint32_t dev = LOAD(&b->pin[pin].device);
	int peer = LOAD(&b->pin[pin].peer);

	if (dev == HW_DEV_TRIGGER)
		return hw_pin_valid(peer) && paired_trigger(b, peer) == pin ? pin : -1;
	if (dev == HW_DEV_ECHO)
		return paired_trigger(b, pin);
	return -1;
}
