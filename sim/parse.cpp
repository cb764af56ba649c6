// Reading hw_sim's command lines: every number by one rule (a Number row
// each), every named value by its table, and each command's words into its
// plan.
#include "parse.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "devices.h"
#include "fail.hpp"
#include "names.hpp"
#include "number.hpp"

namespace hwsim {
namespace {

constexpr uint64_t max_echo_ns = 1000000000;

template <std::size_t N> int name_index(const char *const (&names)[N], const char *word, const char *what)
{
	std::string choices;
	for (std::size_t i = 0; i < N; i++) {
		if (std::strcmp(names[i], word) == 0)
			return static_cast<int>(i);
		choices += ' ';
		choices += names[i];
	}
	fail(usage_status, "bad %s '%s': one of%s", what, word, choices.c_str());
}

// A number on the command line: what it is (for its error), its unit, the
// decimals it may have and its limits, scaled as parse_number scales them.
struct Number {
	const char *what;
	const char *unit; // "whole ..." for a number without decimals
	int decimals;
	long long min, max;
	bool nonzero = false; // 0 is refused, even between min and max
};

constexpr Number pin_number{"pin", "a whole number", 0, 0, HW_PINS - 1};
constexpr Number step_number{"step", "whole nanoseconds", 0, static_cast<long long>(HW_MIN_STEP_NS),
			     static_cast<long long>(HW_MAX_STEP_NS)};
constexpr Number wallstep_number{"wall clock step", "whole microseconds", 0, -1000000000000LL, 1000000000000LL, true};
constexpr Number wall_at_number{"echo time", "whole microseconds", 0, 0, 1000000};
constexpr Number stall_number{"stall", "whole microseconds", 0, 1, 1000000};
constexpr Number stall_at_number{"stall time", "whole microseconds", 0, 0, 1000000};
constexpr Number leftover_number{"leftover echo", "whole microseconds", 0, 0, 10000000};
constexpr Number pulses_number{"pulse count", "a whole number", 0, 1, HW_FAULT_PULSES_MAX};
constexpr Number answer_number{"answer delay", "whole microseconds", 0, 1, HW_RANGER_US_MAX};
constexpr Number glitch_number{"glitch width", "whole microseconds", 0, 1, HW_RANGER_US_MAX};
constexpr Number glitch_at_number{"glitch time", "whole microseconds", 0, 0, HW_RANGER_US_MAX};
constexpr Number lag_number{"lag", "whole microseconds", 0, 0, HW_EVENT_LAG_US_MAX};
constexpr Number distance_number{"distance", "centimetres", 3, 1, 1000000};
constexpr Number echo_number{"echo width", "microseconds", 3, 1, static_cast<long long>(max_echo_ns)};

// Even the shortest distance makes an echo of a nanosecond or more.
static_assert(HW_NS_PER_CM / 1000 >= 0.5);

// text as the number n describes, scaled by 10^n.decimals; or hw_sim ends
// with the one error every number has.
long long number(const char *text, const Number &n)
{
	long long scaled = 0;
	if (!parse_number(text, n.decimals, n.min, n.max, scaled) || (n.nonzero && scaled == 0))
		fail(usage_status, "bad %s '%s': %s from %s to %s%s%s" SEE_HELP, n.what, text, n.unit,
		     format_number(n.min, n.decimals).c_str(), format_number(n.max, n.decimals).c_str(),
		     n.nonzero ? ", not 0" : "",
		     n.decimals > 0 ? (", up to " + std::to_string(n.decimals) + " decimals").c_str() : "");
	return scaled;
}

int parse_pin(const char *text)
{
	return static_cast<int>(number(text, pin_number));
}

// Microseconds to nanoseconds: three decimals make them exact.
uint64_t parse_us(const char *text)
{
	static_assert(echo_number.decimals == 3);
	return static_cast<uint64_t>(number(text, echo_number));
}

uint64_t parse_cm(const char *text)
{
	double cm = static_cast<double>(number(text, distance_number)) / 1000.0;
	return static_cast<uint64_t>(std::llround(cm * HW_NS_PER_CM));
}

hw_sensor_out parse_sensor_out(const char *word)
{
	return static_cast<hw_sensor_out>(name_index(hw_sensor_names, word, "sensor output"));
}

// "a, b or c": the words of a table of settings, for the error that lists them.
template <class Row, std::size_t N> std::string one_of(const Row (&rows)[N])
{
	std::string words;
	for (std::size_t i = 0; i < N; i++)
		words += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + rows[i].word;
	return words;
}

// The row of a table of settings whose word is word; nullptr for none.
template <class Row, std::size_t N> const Row *row_of(const Row (&rows)[N], const char *word)
{
	const Row *row = std::find_if(std::begin(rows), std::end(rows),
				      [word](const Row &r) { return std::strcmp(r.word, word) == 0; });
	return row == std::end(rows) ? nullptr : row;
}

// A row of a table of settings: the word, and what reads the words after it.
template <class Parse> struct Setting {
	const char *word;
	Parse parse;
};

// The ways of giving a ranger's echo width, in attach and in ranger.
using EchoSetting = Setting<uint64_t (*)(const char *text)>;
constexpr EchoSetting echo_settings[] = {{"distance", parse_cm}, {"echo", parse_us}};

// A ranger's echo width as `distance CM` or `echo US`; false for another setting.
bool parse_echo(const char *setting, const char *value, uint64_t &echo_ns)
{
	const EchoSetting *s = row_of(echo_settings, setting);
	if (s)
		echo_ns = s->parse(value);
	return s != nullptr;
}

// ranger PIN stall US at US [pulses N]
Plan parse_stall(const Args &a, int pin)
{
	if (a.count() != 5 && a.count() != 7)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "ranger stall");
	if (!a.is(3, "at") || (a.count() == 7 && !a.is(5, "pulses")))
		fail(usage_status, "'%s' takes US at US [pulses N]" SEE_HELP, "ranger stall");
	auto stall_us = static_cast<uint32_t>(number(a[2], stall_number));
	auto at_us = static_cast<uint32_t>(number(a[4], stall_at_number));
	uint32_t pulses = a.count() == 7 ? static_cast<uint32_t>(number(a[6], pulses_number)) : 1;
	return RangerStall{pin, stall_us, at_us, pulses};
}

// ranger PIN wallstep US at US
Plan parse_wallstep(const Args &a, int pin)
{
	a.need(5, 5, "ranger wallstep");
	if (!a.is(3, "at"))
		fail(usage_status, "'%s' takes US at US" SEE_HELP, "ranger wallstep");
	long long step_us = number(a[2], wallstep_number);
	long long at_us = number(a[4], wall_at_number);
	return RangerWallstep{pin, step_us * 1000, static_cast<uint64_t>(at_us) * 1000};
}

// ranger PIN fault FAULT [pulses N]; a glitch's: FAULT US at US [pulses N]
Plan parse_fault(const Args &a, int pin)
{
	a.need(3, 8, "ranger fault");
	auto fault = static_cast<hw_fault>(name_index(hw_fault_names, a[2], "fault"));
	bool glitch = hw_fault_is_glitch(fault);
	int words = glitch ? 6 : 3; // before pulses N
	if (a.count() != words && a.count() != words + 2)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "ranger fault");
	if ((glitch && !a.is(4, "at")) || (a.count() == words + 2 && !a.is(words, "pulses")))
		fail(usage_status, "'%s' takes %s [pulses N]" SEE_HELP, "ranger fault",
		     glitch ? "spike|dip US at US" : "a fault");
	RangerFault plan{pin, fault, 0};
	if (glitch) {
		plan.glitch_us = static_cast<uint32_t>(number(a[3], glitch_number));
		plan.at_us = static_cast<uint32_t>(number(a[5], glitch_at_number));
	}
	if (a.count() == words + 2)
		plan.pulses = static_cast<uint32_t>(number(a[words + 1], pulses_number));
	return plan;
}

Plan parse_answer(const Args &a, int pin)
{
	a.need(3, 3);
	return RangerAnswer{pin, static_cast<uint32_t>(number(a[2], answer_number))};
}

Plan parse_leftover(const Args &a, int pin)
{
	a.need(3, 3);
	return RangerLeftover{pin, static_cast<uint64_t>(number(a[2], leftover_number)) * 1000};
}

Plan parse_ranger_echo(const Args &a, int pin)
{
	a.need(3, 3);
	RangerEcho plan{pin, 0};
	parse_echo(a[1], a[2], plan.echo_ns);
	return plan;
}

// ranger PIN SETTING ...: a row for each setting, whose words the error for
// an unknown one lists.
using RangerSetting = Setting<Plan (*)(const Args &a, int pin)>;
constexpr RangerSetting ranger_settings[] = {
    {"distance", parse_ranger_echo}, {"echo", parse_ranger_echo},  {"answer", parse_answer}, {"fault", parse_fault},
    {"leftover", parse_leftover},    {"wallstep", parse_wallstep}, {"stall", parse_stall}};

Plan attach_light(const Args &a)
{
	a.need(2, 2, "attach light");
	return AttachLight{parse_pin(a[1])};
}

Plan attach_sensor(const Args &a)
{
	a.need(2, 3, "attach sensor");
	AttachSensor plan{parse_pin(a[1])};
	if (a.count() == 3)
		plan.sensor = parse_sensor_out(a[2]);
	return plan;
}

Plan attach_ranger(const Args &a)
{
	if (a.count() != 3 && a.count() != 5)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "attach ranger");
	AttachRanger plan{parse_pin(a[1]), parse_pin(a[2]), parse_cm("100")};
	if (plan.trigger == plan.echo)
		fail(usage_status, "a ranger needs two pins, not pin %s twice" SEE_HELP, a[1]);
	if (a.count() == 5 && !parse_echo(a[3], a[4], plan.echo_ns))
		fail(usage_status, "unknown ranger setting '%s': %s" SEE_HELP, a[3], one_of(echo_settings).c_str());
	return plan;
}

// attach DEVICE ...: a row for each device, whose words the error for an
// unknown one lists.
using AttachDevice = Setting<Plan (*)(const Args &a)>;
constexpr AttachDevice attach_devices[] = {
    {"light", attach_light}, {"sensor", attach_sensor}, {"ranger", attach_ranger}};

} // namespace

Plan parse_show(const Args &a)
{
	a.need(0, 1);
	return Show{a.count() == 1 ? parse_pin(a[0]) : -1};
}

Plan parse_set(const Args &a)
{
	if (a.count() < 3 || (a.count() - 1) % 2 != 0)
		fail(usage_status, "'%s' takes a pin and SETTING VALUE pairs" SEE_HELP, a.command());
	Set plan{parse_pin(a[0])};
	for (int i = 1; i < a.count(); i += 2) {
		if (a.is(i, "mode"))
			plan.mode = name_index(mode_names, a[i + 1], "mode");
		else if (a.is(i, "pull"))
			plan.pull = name_index(pull_names, a[i + 1], "pull");
		else if (a.is(i, "drive"))
			plan.drive = name_index(drive_names, a[i + 1], "drive");
		else
			fail(usage_status, "unknown setting '%s': mode, pull or drive" SEE_HELP, a[i]);
	}
	return plan;
}

Plan parse_attach(const Args &a)
{
	a.need(2, 5);
	if (const AttachDevice *d = row_of(attach_devices, a[0]))
		return d->parse(a);
	fail(usage_status, "unknown device '%s': %s" SEE_HELP, a[0], one_of(attach_devices).c_str());
}

Plan parse_detach(const Args &a)
{
	a.need(1, 1);
	return Detach{parse_pin(a[0])};
}

Plan parse_sensor(const Args &a)
{
	a.need(2, 2);
	int pin = parse_pin(a[0]);
	return Sensor{pin, parse_sensor_out(a[1])};
}

Plan parse_ranger(const Args &a)
{
	a.need(3, 8);
	int pin = parse_pin(a[0]);
	if (const RangerSetting *s = row_of(ranger_settings, a[1]))
		return s->parse(a, pin);
	a.need(3, 3);
	fail(usage_status, "unknown ranger setting '%s': %s" SEE_HELP, a[1], one_of(ranger_settings).c_str());
}

Plan parse_clock(const Args &a)
{
	a.need(1, 2);
	if (a.is(0, "real")) {
		a.need(1, 1, "clock real");
		return Clock{HW_CLOCK_REAL};
	}
	if (!a.is(0, "virtual"))
		fail(usage_status, "unknown clock '%s': real or virtual" SEE_HELP, a[0]);
	Clock plan{HW_CLOCK_VIRTUAL};
	if (a.count() == 2)
		plan.step_ns = static_cast<uint64_t>(number(a[1], step_number));
	return plan;
}

Plan parse_library(const Args &a)
{
	a.need(2, 2);
	if (a.is(0, "lag"))
		return LibraryLag{static_cast<uint32_t>(number(a[1], lag_number))};
	if (!a.is(0, "events"))
		fail(usage_status, "unknown library setting '%s': events or lag" SEE_HELP, a[0]);
	if (!a.is(1, "on") && !a.is(1, "off"))
		fail(usage_status, "library events is on or off, not '%s'" SEE_HELP, a[1]);
	return Library{a.is(1, "on")};
}

} // namespace hwsim
