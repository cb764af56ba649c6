// What each kind of hw_sim command does, and what the board's state must
// be for it: the devices and the clock make every change, so hw_sim
// stores no board word itself.
#include "plans.hpp"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "board_file.h"
#include "clock.h"
#include "devices.h"
#include "file.h"
#include "fail.hpp"
#include "names.hpp"
#include "show.hpp"

namespace hwsim {
namespace {

// f applied to the plan's own type.  Without std::visit, which would throw
// for a plan that holds nothing, and none ever does.
template <class F> void visit(const Plan &plan, F &&f)
{
	[&]<std::size_t... kind>(std::index_sequence<kind...>)
	{
		((plan.index() == kind ? f(*std::get_if<kind>(&plan)) : void()), ...);
	}
	(std::make_index_sequence<std::variant_size_v<Plan>>{});
}

void run(const Target &t, const Help &)
{
	t.print_help();
}

// What the board file says when it refuses, for the one line fail() writes.
char err[PATH_MAX + 128];

// The path as every message shows it: a name may hold any byte, and none
// of it is to act on a terminal.
void run(const Target &t, const Path &)
{
	char shown[4 * PATH_MAX];
	hw_escape(shown, sizeof shown, t.path);
	std::printf("%s\n", shown);
}

// The board file's own operations take the lock themselves.
void run(const Target &t, const Reset &)
{
	if (hw_board_reset(t.path, err, sizeof err) != 0)
		fail(board_status, "%s", err);
}

void run(const Target &t, const Save &p)
{
	if (hw_board_save(t.path, p.file, err, sizeof err) != 0)
		fail(board_status, "%s", err);
}

void run(const Target &t, const Load &p)
{
	if (hw_board_load(t.path, p.file, err, sizeof err) != 0)
		fail(board_status, "%s", err);
}

// Show and header wait for no one: what they print may take its time
// reaching a terminal.
void run(const Target &t, const Show &p)
{
	if (p.pin >= 0)
		show_pin(t.board, p.pin, hw_clock_peek(t.board));
	else
		show_board(t.board, t.path, hw_clock_peek(t.board));
}

void run(const Target &t, const Header &)
{
	show_header(t.board, hw_clock_peek(t.board));
}

void run(const Target &t, const Set &p)
{
	if (p.mode >= 0)
		hw_pin_set_mode(t.board, p.pin, p.mode);
	if (p.pull >= 0)
		hw_pin_set_pull(t.board, p.pin, p.pull);
	if (p.drive >= 0)
		hw_pin_write(t.board, p.pin, p.drive, hw_clock_peek(t.board));
}

std::string us_text(uint64_t ns)
{
	return std::to_string(ns / 1000) + "." + std::to_string(1000 + ns % 1000).substr(1);
}

// A poll every step sees an echo only if the echo outlasts the step: an
// echo and a step that break this are refused, whichever comes second.
void check_echo_outlasts_step(const hw_board &b, uint64_t echo_ns)
{
	uint64_t step = HW_LOAD(&b.step_ns);
	if (HW_LOAD(&b.clock_mode) == HW_CLOCK_VIRTUAL && echo_ns <= step)
		fail(board_status,
		     "an echo of %s us does not outlast the clock's step of %llu ns: a poll could miss it",
		     us_text(echo_ns).c_str(), static_cast<unsigned long long>(step));
}

// An attach takes no other device off the board unasked: a ranger left
// with one pin, or a light gone from a pin a script still drives, would go
// unseen.  Attaching what is there already changes its settings.
void check_free(const hw_board &b, int pin, hw_device part, int peer = -1)
{
	hw_device there = hw_attach_displaces(&b, pin, part, peer);
	if (there != HW_DEV_NONE)
		fail(board_status, "pin %d is wired to %s (hw_sim detach %d first)", pin, device_words(there).what,
		     pin);
}

void check(const hw_board &b, const AttachLight &p)
{
	check_free(b, p.pin, HW_DEV_LIGHT);
}

void check(const hw_board &b, const AttachSensor &p)
{
	check_free(b, p.pin, HW_DEV_SENSOR);
}

void run(const Target &t, const AttachLight &p)
{
	hw_attach_light(t.board, p.pin);
}

void run(const Target &t, const AttachSensor &p)
{
	hw_attach_sensor(t.board, p.pin, p.sensor);
}

void check(const hw_board &b, const AttachRanger &p)
{
	check_free(b, p.trigger, HW_DEV_TRIGGER, p.echo);
	check_free(b, p.echo, HW_DEV_ECHO, p.trigger);
	check_echo_outlasts_step(b, p.echo_ns);
}

void run(const Target &t, const AttachRanger &p)
{
	hw_attach_ranger(t.board, p.trigger, p.echo, p.echo_ns);
}

void run(const Target &t, const Detach &p)
{
	hw_detach(t.board, p.pin);
}

void check(const hw_board &b, const Sensor &p)
{
	if (HW_LOAD(&b.pin[p.pin].device) != HW_DEV_SENSOR)
		fail(board_status, "pin %d has no sensor (hw_sim attach sensor %d)", p.pin, p.pin);
}

void run(const Target &t, const Sensor &p)
{
	hw_sensor_set(t.board, p.pin, p.sensor);
}

// The ranger either of whose pins is pin; or hw_sim ends.
int trigger_of(const hw_board &b, int pin)
{
	int trigger = hw_ranger_of(&b, pin);
	if (trigger < 0)
		fail(board_status, "pin %d has no ranger (hw_sim attach ranger TRIGGER ECHO)", pin);
	return trigger;
}

void check(const hw_board &b, const RangerEcho &p)
{
	trigger_of(b, p.pin);
	check_echo_outlasts_step(b, p.echo_ns);
}

void run(const Target &t, const RangerEcho &p)
{
	hw_ranger_set_echo(t.board, trigger_of(*t.board, p.pin), p.echo_ns);
}

void check(const hw_board &b, const RangerFault &p)
{
	trigger_of(b, p.pin);
}

void run(const Target &t, const RangerFault &p)
{
	hw_ranger_set_fault(t.board, trigger_of(*t.board, p.pin), p.fault, p.pulses, p.glitch_us, p.at_us);
}

void check(const hw_board &b, const RangerAnswer &p)
{
	trigger_of(b, p.pin);
}

void run(const Target &t, const RangerAnswer &p)
{
	hw_ranger_set_answer(t.board, trigger_of(*t.board, p.pin), p.answer_us);
}

void check(const hw_board &b, const RangerWallstep &p)
{
	trigger_of(b, p.pin);
}

void run(const Target &t, const RangerWallstep &p)
{
	hw_ranger_arm_wallstep(t.board, trigger_of(*t.board, p.pin), p.wallstep_ns, p.at_ns);
}

void check(const hw_board &b, const RangerStall &p)
{
	trigger_of(b, p.pin);
	if (HW_LOAD(&b.clock_mode) != HW_CLOCK_VIRTUAL)
		fail(board_status, "a stall is in virtual time (hw_sim clock virtual)");
}

void run(const Target &t, const RangerStall &p)
{
	hw_ranger_arm_stall(t.board, trigger_of(*t.board, p.pin), p.stall_us, p.at_us, p.pulses);
}

void check(const hw_board &b, const RangerLeftover &p)
{
	trigger_of(b, p.pin);
}

// From now in the board's own time, so that virtual time keeps it too.
void run(const Target &t, const RangerLeftover &p)
{
	hw_ranger_hold_echo(t.board, trigger_of(*t.board, p.pin),
			    p.leftover_ns == 0 ? 0 : hw_clock_peek(t.board) + p.leftover_ns);
}

void check(const hw_board &b, const Clock &p)
{
	if (p.clock != HW_CLOCK_VIRTUAL)
		return;
	for (int pin = 0; pin < HW_PINS; pin++) {
		uint64_t echo_ns = HW_LOAD(&b.pin[pin].echo_ns);
		if (hw_ranger_of(&b, pin) == pin && echo_ns <= p.step_ns)
			fail(board_status,
			     "pin %d's echo of %s us does not outlast a step of %llu ns: a poll could miss it", pin,
			     us_text(echo_ns).c_str(), static_cast<unsigned long long>(p.step_ns));
	}
}

void run(const Target &t, const Clock &p)
{
	hw_clock_set(t.board, p.clock, p.step_ns);
}

void run(const Target &t, const Library &p)
{
	hw_board_set_events(t.board, p.events);
}

void run(const Target &t, const LibraryLag &p)
{
	hw_board_set_event_lag(t.board, p.lag_us);
}

} // namespace

void check_plan(const hw_board &b, const Plan &plan)
{
	visit(plan, [&b](const auto &p) {
		if constexpr (requires { check(b, p); })
			check(b, p);
	});
}
void run_plan(const Target &t, const Plan &plan)
{
	visit(plan, [&t](const auto &p) { run(t, p); });
}

} // namespace hwsim
