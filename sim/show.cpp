#include "show.hpp"

#include <cstdio>

#include <wiringPi.h>

#include "devices.h"
#include "names.hpp"

namespace hwsim {
namespace {

// The pin's words as they are now, each read once.
hw_pin snapshot(const hw_pin &p)
{
	hw_pin s{};
	s.mode = HW_LOAD(&p.mode);
	s.pull = HW_LOAD(&p.pull);
	s.drive = HW_LOAD(&p.drive);
	s.device = HW_LOAD(&p.device);
	s.peer = HW_LOAD(&p.peer);
	s.sensor = HW_LOAD(&p.sensor);
	s.fault = HW_LOAD(&p.fault);
	s.echo_ns = HW_LOAD(&p.echo_ns);
	s.wall_step_ns = HW_LOAD(&p.wall_step_ns); // the amount first: a step seen has its point
	s.wall_at_ns = HW_LOAD(&p.wall_at_ns);
	s.stall_us = HW_LOAD(&p.stall_us);
	s.stall_at_us = HW_LOAD(&p.stall_at_us);
	return s;
}

void print_pin(const hw_board *b, int pin, const hw_pin &p, uint64_t now)
{
	std::printf("%d mode=%s pull=%s drive=%u level=%d device=%s", pin, name_of(mode_names, p.mode),
		    name_of(pull_names, p.pull), p.drive, hw_pin_level(b, pin, now), name_of(device_names, p.device));
	switch (p.device) {
	case HW_DEV_LIGHT:
		std::printf(" lit=%s", hw_light_lit(b, pin) ? "yes" : "no");
		break;
	case HW_DEV_SENSOR:
		std::printf(" sensor=%s", name_of(sensor_names, p.sensor));
		break;
	case HW_DEV_TRIGGER: {
		std::printf(" echo-pin=%d echo-us=%llu.%03llu distance-cm=%.2f fault=%s", p.peer,
			    static_cast<unsigned long long>(p.echo_ns / 1000),
			    static_cast<unsigned long long>(p.echo_ns % 1000),
			    static_cast<double>(p.echo_ns) / HW_NS_PER_CM, name_of(fault_names, p.fault));
		if (p.wall_step_ns != 0)
			std::printf(" wallstep-us=%lld at-us=%llu", static_cast<long long>(p.wall_step_ns / 1000),
				    static_cast<unsigned long long>(p.wall_at_ns / 1000));
		uint32_t stalls = hw_ranger_stall_pulses(b, pin);
		if (stalls != 0)
			std::printf(" stall-us=%u at-us=%u pulses=%u", p.stall_us, p.stall_at_us, stalls);
		break;
	}
	case HW_DEV_ECHO:
		std::printf(" trigger-pin=%d", p.peer);
		break;
	default:
		break;
	}
	// Left so by an edit cut short; works as no ranger until wired again.
	if ((p.device == HW_DEV_TRIGGER || p.device == HW_DEV_ECHO) && hw_ranger_of(b, pin) < 0)
		std::printf(" unpaired");
	std::printf("\n");
}

} // namespace

void show_pin(const hw_board *b, int pin, uint64_t now)
{
	print_pin(b, pin, snapshot(b->pin[pin]), now);
}

void show_board(const hw_board *b, const char *path, uint64_t now)
{
	std::printf("board %s\n", path);
	if (HW_LOAD(&b->clock_mode) == HW_CLOCK_VIRTUAL)
		std::printf("clock virtual step-ns=%llu now-ns=%llu",
			    static_cast<unsigned long long>(HW_LOAD(&b->step_ns)),
			    static_cast<unsigned long long>(HW_LOAD(&b->vclock_ns)));
	else
		std::printf("clock real");
	std::printf(" wall-offset-us=%lld\n", static_cast<long long>(HW_LOAD(&b->wall_offset_ns) / 1000));
	int quiet = 0;
	for (int pin = 0; pin < HW_PINS; pin++) {
		hw_pin p = snapshot(b->pin[pin]);
		if (p.mode == INPUT && p.pull == PUD_OFF && p.drive == LOW && p.device == HW_DEV_NONE)
			quiet++;
		else
			print_pin(b, pin, p, now);
	}
	if (quiet)
		std::printf("%s %d pins as at power-on: mode=input pull=off drive=0 device=none\n",
			    quiet == HW_PINS ? "all" : "the other", quiet);
}

} // namespace hwsim
