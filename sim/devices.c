/*
 * The devices on the board's pins (devices.h): what each pin reads, what a
 * write, a mode or a pull sets going, wiring and every device setting.
 */
#include "devices.h"

#include "clock.h"
#include "header.h"
#include "image.h"

#include <string.h>

#include <wiringPi.h>

/* The trigger pin of the ranger whose echo is on pin, if it is wired whole. */
static int paired_trigger(const struct hw_board *b, int pin)
{
	int t = HW_LOAD(&b->pin[pin].peer);
	if (!hw_pin_valid(t) || HW_LOAD(&b->pin[t].device) != HW_DEV_TRIGGER || HW_LOAD(&b->pin[t].peer) != pin)
		return -1;
	return t;
}

/*
 * A ranger's echo line over time, the one description of it: the level it
 * starts at and the edges after, each the level from its time on (an edge
 * may leave the level as it was).  A read takes the level at its time, the
 * edge events take the edges' times (hw_echo_edges): a fault is one case
 * in echo_line, and both see it.
 */
struct echo_edge {
	uint64_t at;
	int level;
};
struct echo_line {
	int start, n;
	uint64_t rise; /* when this pulse's echo rose (under a leftover too: see held); 0: none rises */
	uint64_t held; /* a leftover echo's end: a read before it sees no echo of a pulse */
	struct echo_edge edge[HW_ECHO_EDGES];
};

/* The level of the line at t: the last edge's at or before it, else the start. */
static int line_level(const struct echo_line *l, uint64_t t)
{
	int level = l->start;
	for (int i = 0; i < l->n && l->edge[i].at <= t; i++)
		level = l->edge[i].level;
	return level;
}

/*
 * The line held at level over [from, to), whatever it did there: the edges
 * in between go, and at to it is as it was.  From 0 the hold is the start.
 * A hold adds two edges at most: a pulse's end, its echo, one hold of its
 * fault's and a leftover's end (a hold from 0, one edge) fill HW_ECHO_EDGES.
 */
static void hold(struct echo_line *l, uint64_t from, uint64_t to, int level)
{
	struct echo_edge kept[HW_ECHO_EDGES + 2];
	int after = line_level(l, to), n = 0;

	for (int i = 0; i < l->n && l->edge[i].at < from; i++)
		kept[n++] = l->edge[i];
	if (from == 0)
		l->start = level;
	else
		kept[n++] = (struct echo_edge){from, level};
	kept[n++] = (struct echo_edge){to, after};
	for (int i = 0; i < l->n; i++)
		if (l->edge[i].at > to)
			kept[n++] = l->edge[i];
	l->n = n < HW_ECHO_EDGES ? n : HW_ECHO_EDGES;
	memcpy(l->edge, kept, sizeof kept[0] * (size_t)l->n);
}

/* The line of pin, an echo wired to trigger, as its ranger's words make it. */
static struct echo_line echo_line(const struct hw_board *b, int trigger)
{
	const struct hw_pin *t = &b->pin[trigger];
	uint32_t fault = HW_LOAD(&t->fault);
	uint64_t end = HW_LOAD(&t->pulse_end_ns), left = HW_LOAD(&t->leftover_ns);
	struct echo_line l = {0, 0, 0, 0, {{0, 0}}};

	/* The pulse's end, where a line still high from before falls. */
	if (end != 0)
		l.edge[l.n++] = (struct echo_edge){end, fault == HW_FAULT_STUCK};
	if (fault == HW_FAULT_STUCK) {
		l.start = 1;
		return l;
	}
	if (end != 0 && fault != HW_FAULT_SILENT) {
		uint64_t width = HW_LOAD(&t->echo_ns), answer = HW_LOAD(&t->answer_us) * 1000ull;
		uint64_t glitch = HW_LOAD(&t->glitch_us) * 1000ull, glitch_at = HW_LOAD(&t->glitch_at_us) * 1000ull;

		answer = answer != 0 ? answer : HW_ECHO_DELAY_NS;
		l.rise = fault == HW_FAULT_EARLY ? end : (end + answer + 999) / 1000 * 1000;
		hold(&l, l.rise, l.rise + width, 1);
		/* A bounce: high again once, for as long as it was low. */
		if (fault == HW_FAULT_BOUNCE)
			hold(&l, l.rise + width + HW_BOUNCE_NS, l.rise + width + 2 * HW_BOUNCE_NS, 1);
		/* The glitches: the line as the echo leaves it, but for a moment. */
		if (fault == HW_FAULT_SPIKE)
			hold(&l, end + glitch_at, end + glitch_at + glitch, 1);
		if (fault == HW_FAULT_DIP)
			hold(&l, l.rise + glitch_at, l.rise + glitch_at + glitch, 0);
	}
	/* A leftover echo is the module's, not a pulse's: it covers whatever a
	   pulse meanwhile sets off, as one long echo would. */
	if (left != 0) {
		hold(&l, 0, left, 1);
		l.held = left;
	}
	return l;
}

int hw_echo_edges(const struct hw_board *b, int pin, uint64_t at[HW_ECHO_EDGES])
{
	int t = HW_LOAD(&b->pin[pin].device) == HW_DEV_ECHO ? paired_trigger(b, pin) : -1;
	struct echo_line l;

	if (t < 0)
		return 0;
	l = echo_line(b, t);
	for (int i = 0; i < l.n; i++)
		at[i] = l.edge[i].at;
	return l.n;
}

static int reads_echo(const struct hw_board *b, int pin)
{
	const struct hw_pin *p = &b->pin[pin];
	return HW_LOAD(&p->mode) != OUTPUT && HW_LOAD(&p->device) == HW_DEV_ECHO;
}

/*
 * What a line nothing drives settles to: high through the board's fixed
 * pull-up (1.8 kOhm outweighs the pad's own pull-down) or the pad's pull-up.
 */
static int pulled_level(const struct hw_board *b, int pin)
{
	return HW_LOAD(&b->pin[pin].pull) == PUD_UP || hw_header_fixed_pull_up(pin);
}

/*
 * The level of an echo input's line at *now.  The clock is read (into
 * *now) only once the echo's timing matters: most reads of a quiet ranger
 * need no time.
 */
static int echo_level(const struct echo_line *l, uint64_t *now)
{
	int changes = 0;
	for (int i = 0; i < l->n; i++)
		changes |= l->edge[i].level != l->start;
	if (!changes)
		return l->start;
	*now = hw_clock_when(*now);
	return line_level(l, *now);
}

int hw_pin_level(const struct hw_board *b, int pin, uint64_t now)
{
	const struct hw_pin *p = &b->pin[pin];

	/* Its own drive, even against a device's (a conflict): which of two
	   drivers wins on a real wire depends on both, so the pin keeps to what
	   it was told, and the conflict is said and shown instead. */
	if (HW_LOAD(&p->mode) == OUTPUT)
		return (int)HW_LOAD(&p->drive);
	switch (HW_LOAD(&p->device)) {
	case HW_DEV_ECHO: {
		int t = paired_trigger(b, pin);
		if (t >= 0) {
			struct echo_line l = echo_line(b, t);
			return echo_level(&l, &now);
		}
		break;
	}
	case HW_DEV_SENSOR:
		switch (HW_LOAD(&p->sensor)) {
		case HW_SENSOR_HIGH:
			return 1;
		case HW_SENSOR_LOW:
			return 0;
		}
		break;
	}
	return pulled_level(b, pin);
}

/* The device driving pin's line, whatever the pin's mode. */
static enum hw_device line_driver(const struct hw_board *b, int pin)
{
	switch (HW_LOAD(&b->pin[pin].device)) {
	case HW_DEV_SENSOR:
		/* An open sensor output drives nothing. */
		return HW_LOAD(&b->pin[pin].sensor) == HW_SENSOR_OPEN ? HW_DEV_NONE : HW_DEV_SENSOR;
	case HW_DEV_ECHO:
		/* A ranger drives its echo low between echoes too; half wired, it is no ranger. */
		return paired_trigger(b, pin) >= 0 ? HW_DEV_ECHO : HW_DEV_NONE;
	default:
		return HW_DEV_NONE;
	}
}

enum hw_device hw_pin_conflict(const struct hw_board *b, int pin)
{
	return HW_LOAD(&b->pin[pin].mode) == OUTPUT ? line_driver(b, pin) : HW_DEV_NONE;
}

/*
 * A wall step is two words, its amount and how far into the echo it falls:
 * hw_ranger_arm_wallstep stores the distance first and the amount last, and
 * this reads the amount first, so a step it sees has its distance.  The
 * amount is taken by exchange: of processes reading at once, one applies it.
 */
static void apply_wallstep(struct hw_board *b, int trigger, uint64_t since)
{
	if (HW_LOAD(&b->pin[trigger].wall_step_ns) != 0 && since >= HW_LOAD(&b->pin[trigger].wall_at_ns))
		HW_ADD(&b->wall_offset_ns, HW_EXCHANGE(&b->pin[trigger].wall_step_ns, 0));
}

int hw_pin_read(struct hw_board *b, int pin, uint64_t now)
{
	int t, level;
	struct echo_line l;

	/* Only an echo input has anything to set in motion. */
	if (!reads_echo(b, pin) || (t = paired_trigger(b, pin)) < 0)
		return hw_pin_level(b, pin, now);
	/* One look at the echo for both: in real mode the clock is read once, if at all. */
	l = echo_line(b, t);
	level = echo_level(&l, &now);
	if (l.rise != 0 && (now = hw_clock_when(now)) >= l.rise && now >= l.held)
		apply_wallstep(b, t, now - l.rise);
	return level;
}

/*
 * A pulse leaving the board takes one pulse of a fault that holds for a
 * count: the count is one more than the pulses left, so that the last of
 * them keeps its fault for its echo, and the pulse after it clears the
 * fault before its own echo is worked out.  Of processes at once, one takes it.
 */
static void count_fault(struct hw_board *b, int trigger)
{
	uint32_t left = HW_LOAD(&b->pin[trigger].fault_left);

	while (left > 0 && !HW_CAS(&b->pin[trigger].fault_left, &left, left - 1))
		;
	if (left == 1)
		HW_STORE(&b->pin[trigger].fault, HW_FAULT_NONE);
}

void hw_pin_write(struct hw_board *b, int pin, int level, uint64_t now)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t v = level != LOW;
	uint32_t old = HW_EXCHANGE(&p->drive, v);

	/* Only an output puts a pulse on the trigger line. */
	if (old == v || HW_LOAD(&p->device) != HW_DEV_TRIGGER || HW_LOAD(&p->mode) != OUTPUT)
		return;
	now = hw_clock_when(now);
	if (v) {
		HW_STORE(&p->rise_ns, now);
	} else {
		uint64_t rose = HW_EXCHANGE(&p->rise_ns, 0);
		if (rose != 0 && now - rose >= HW_TRIGGER_MIN_NS) {
			count_fault(b, pin);
			HW_STORE(&p->pulse_end_ns, now);
			hw_clock_pulse_sent(b, pin);
		}
	}
}

void hw_pin_set_mode(struct hw_board *b, int pin, int mode)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t old = HW_EXCHANGE(&p->mode, (uint32_t)mode);

	/* A trigger line that changes hands mid-pulse sends no pulse. */
	if (old != (uint32_t)mode && HW_LOAD(&p->device) == HW_DEV_TRIGGER)
		HW_STORE(&p->rise_ns, 0);
}

void hw_pin_set_pull(struct hw_board *b, int pin, int pull)
{
	HW_STORE(&b->pin[pin].pull, (uint32_t)pull);
}

int hw_trigger_unheard(const struct hw_board *b, int pin)
{
	return hw_ranger_of(b, pin) == pin && HW_LOAD(&b->pin[pin].mode) != OUTPUT;
}

int hw_light_lit(const struct hw_board *b, int pin)
{
	const struct hw_pin *p = &b->pin[pin];
	return HW_LOAD(&p->device) == HW_DEV_LIGHT && HW_LOAD(&p->mode) == OUTPUT && HW_LOAD(&p->drive) == HIGH;
}

/*
 * Rewiring is several words, so each step leaves a board that works: a
 * ranger is unpaired (no ranger) before its parts change, and paired last.
 */
void hw_detach(struct hw_board *b, int pin)
{
	struct hw_pin *p = &b->pin[pin];
	uint32_t dev = HW_LOAD(&p->device);
	int peer = HW_LOAD(&p->peer);

	hw_pin_clear(p);
	hw_clock_disarm_stall(b, pin);
	if ((dev == HW_DEV_TRIGGER || dev == HW_DEV_ECHO) && hw_pin_valid(peer) && HW_LOAD(&b->pin[peer].peer) == pin) {
		hw_pin_clear(&b->pin[peer]);
		hw_clock_disarm_stall(b, peer);
	}
}

enum hw_device hw_attach_displaces(const struct hw_board *b, int pin, enum hw_device part, int peer)
{
	uint32_t there = HW_LOAD(&b->pin[pin].device);

	if (there == HW_DEV_NONE || (there == (uint32_t)part && (peer < 0 || HW_LOAD(&b->pin[pin].peer) == peer)))
		return HW_DEV_NONE;
	return (enum hw_device)there;
}

void hw_attach_light(struct hw_board *b, int pin)
{
	hw_detach(b, pin);
	HW_STORE(&b->pin[pin].device, HW_DEV_LIGHT);
}

void hw_attach_sensor(struct hw_board *b, int pin, enum hw_sensor_out out)
{
	hw_detach(b, pin);
	HW_STORE(&b->pin[pin].sensor, out);
	HW_STORE(&b->pin[pin].device, HW_DEV_SENSOR);
}

void hw_attach_ranger(struct hw_board *b, int trigger, int echo, uint64_t echo_ns)
{
	hw_detach(b, trigger);
	hw_detach(b, echo);
	HW_STORE(&b->pin[trigger].echo_ns, echo_ns);
	HW_STORE(&b->pin[trigger].peer, echo);
	HW_STORE(&b->pin[echo].peer, trigger);
	HW_STORE(&b->pin[echo].device, HW_DEV_ECHO);
	HW_STORE(&b->pin[trigger].device, HW_DEV_TRIGGER);
}

void hw_sensor_set(struct hw_board *b, int pin, enum hw_sensor_out out)
{
	HW_STORE(&b->pin[pin].sensor, (uint32_t)out);
}

void hw_ranger_set_echo(struct hw_board *b, int trigger, uint64_t echo_ns)
{
	HW_STORE(&b->pin[trigger].echo_ns, echo_ns);
}

/*
 * No count while the fault changes, so that no pulse ends the new fault
 * early; a glitch's times before its fault; the count last.
 */
void hw_ranger_set_fault(struct hw_board *b, int trigger, enum hw_fault fault, uint32_t pulses, uint32_t glitch_us,
			 uint32_t glitch_at_us)
{
	HW_STORE(&b->pin[trigger].fault_left, 0);
	HW_STORE(&b->pin[trigger].glitch_us, glitch_us);
	HW_STORE(&b->pin[trigger].glitch_at_us, glitch_at_us);
	HW_STORE(&b->pin[trigger].fault, (uint32_t)fault);
	if (pulses != 0)
		HW_STORE(&b->pin[trigger].fault_left, pulses + 1);
}

uint32_t hw_ranger_fault_pulses(const struct hw_board *b, int trigger)
{
	uint32_t left = HW_LOAD(&b->pin[trigger].fault_left);
	return left == 0 ? 0 : left - 1;
}

void hw_ranger_set_answer(struct hw_board *b, int trigger, uint32_t answer_us)
{
	HW_STORE(&b->pin[trigger].answer_us, answer_us * 1000ull == HW_ECHO_DELAY_NS ? 0 : answer_us);
}

void hw_ranger_hold_echo(struct hw_board *b, int trigger, uint64_t until_ns)
{
	HW_STORE(&b->pin[trigger].leftover_ns, until_ns);
}

/* The order apply_wallstep relies on: the distance, then the amount. */
void hw_ranger_arm_wallstep(struct hw_board *b, int trigger, int64_t step_ns, uint64_t at_ns)
{
	HW_STORE(&b->pin[trigger].wall_at_ns, at_ns);
	HW_STORE(&b->pin[trigger].wall_step_ns, step_ns);
}

void hw_ranger_arm_stall(struct hw_board *b, int trigger, uint32_t stall_us, uint32_t at_us, uint32_t pulses)
{
	hw_clock_arm_stall(b, trigger, stall_us, at_us, pulses);
}

uint32_t hw_ranger_stall_pulses(const struct hw_board *b, int trigger)
{
	return hw_clock_stall_pulses(b, trigger);
}

int hw_ranger_of(const struct hw_board *b, int pin)
{
	uint32_t dev = HW_LOAD(&b->pin[pin].device);
	int peer = HW_LOAD(&b->pin[pin].peer);

	if (dev == HW_DEV_TRIGGER)
		return hw_pin_valid(peer) && paired_trigger(b, peer) == pin ? pin : -1;
	if (dev == HW_DEV_ECHO)
		return paired_trigger(b, pin);
	return -1;
}
