// hw_sim: sets up and shows the simulated board that the hw_ tools run on.
//
// Every command is checked whole before the board is opened, so a command
// that is refused leaves the board file exactly as it was: each command's
// parse function turns its words into a plan, a type of its own for each
// kind of command; a plan for the locked board checks the board's state,
// and only then does its run() change the board, through the devices and
// the clock.
//
// A command is one row of `commands` below: its name, what it needs of the
// board (nothing, the path, a look, or the lock), the forms its arguments
// take and what each does (from which `hw_sim help` is made), and its parse
// function.  A new command is a row, a parse function, and a plan type in
// `Plan` with a run() for it (and a check(), if the board's state can refuse
// it), which calls the devices or the clock: hw_sim stores no board word
// itself.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wiringPi.h>

#include "board.h"
#include "board_file.h"
#include "clock.h"
#include "devices.h"
#include "file.h"
#include "names.hpp"
#include "number.hpp"
#include "show.hpp"

namespace {

using namespace hwsim;

constexpr uint64_t max_echo_ns = 1000000000;

// Exit statuses: the command line is wrong; the board (or output) failed.
enum Status { usage_status = 2, board_status = 1 };

// Ends a usage error that is about the command line's shape.
#define SEE_HELP " (hw_sim help lists the commands)"

// The board's lock while an edit holds it: released before anything is
// written, since a full pipe must never keep every tool waiting.
int held_lock = -1;

void release_board()
{
	if (held_lock >= 0) {
		flock(held_lock, LOCK_UN);
		close(held_lock);
		held_lock = -1;
	}
}

// The one way hw_sim fails: one line on standard error, "hw_sim: " first,
// its control bytes escaped, written at once; then it exits with status.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(Status status, const char *fmt, ...)
{
	char raw[PATH_MAX + 512], line[PATH_MAX + 512];
	int n = std::snprintf(line, sizeof line, "hw_sim: ");
	va_list ap;

	release_board();
	va_start(ap, fmt);
	std::vsnprintf(raw, sizeof raw, fmt, ap);
	va_end(ap);
	n += static_cast<int>(hw_escape(line + n, sizeof line - static_cast<std::size_t>(n) - 1, raw));
	line[n++] = '\n';
	ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(n));
	(void)ignored;
	std::exit(status);
}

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
constexpr Number pulses_number{"pulse count", "a whole number", 0, 1, 1000};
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

// What a command has of the board when it runs, as its row's Need gives it.
struct Target {
	const char *path = nullptr; // every need but Need::nothing
	hw_board *board = nullptr;  // Need::look (only read) and Need::lock
};

// What a command needs before it runs: nothing; the board's path alone
// (path prints it; reset, save and load open and lock the board
// themselves); the board mapped for a look, under no lock; or the board
// under the exclusive lock, its state checked first.
enum class Need { nothing, path, look, lock };

// The plans: one type for each kind of command, holding what its words
// said, each field named for the word that sets it.  Its run(), below the
// table, does the command; a plan for the locked board may also have a
// check() of the board's state, which comes before any change.
struct Help {};
struct Path {};
struct Reset {};
struct Save {
	const char *file;
};
struct Load {
	const char *file;
};
struct Show {
	int pin = -1; // -1: every pin
};
struct Header {};
struct Set {
	int pin;
	int mode = -1, pull = -1, drive = -1; // -1: not given
};
struct AttachLight {
	int pin;
};
struct AttachSensor {
	int pin;
	hw_sensor_out sensor = HW_SENSOR_OPEN;
};
struct AttachRanger {
	int trigger, echo;
	uint64_t echo_ns;
};
struct Detach {
	int pin;
};
struct Sensor {
	int pin;
	hw_sensor_out sensor;
};
struct RangerEcho { // ranger PIN distance CM | echo US
	int pin;
	uint64_t echo_ns;
};
struct RangerFault {
	int pin;
	hw_fault fault;
};
struct RangerWallstep {
	int pin;
	int64_t wallstep_ns; // ranger PIN wallstep US ...
	uint64_t at_ns;      // ... at US
};
struct RangerStall {
	int pin;
	uint32_t stall_us; // ranger PIN stall US ...
	uint32_t at_us;    // ... at US ...
	uint32_t pulses;   // ... pulses N
};
struct Clock {
	hw_clock_mode clock;
	uint64_t step_ns = HW_DEFAULT_STEP_NS; // clock virtual STEP_NS
};

using Plan = std::variant<Help, Path, Reset, Save, Load, Show, Header, Set, AttachLight, AttachSensor, AttachRanger,
			  Detach, Sensor, RangerEcho, RangerFault, RangerWallstep, RangerStall, Clock>;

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

// A command's own words, after its name.
class Args {
public:
	Args(const char *command, int count, char *const *word) : command_(command), count_(count), word_(word)
	{
	}

	const char *command() const
	{
		return command_;
	}
	int count() const
	{
		return count_;
	}
	const char *operator[](int i) const
	{
		return word_[i];
	}
	bool is(int i, const char *text) const
	{
		return std::strcmp(word_[i], text) == 0;
	}
	// Refuses a count of words outside min..max; what names the form in the error.
	void need(int min, int max, const char *what) const
	{
		if (count_ < min || count_ > max)
			fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, what);
	}
	void need(int min, int max) const
	{
		need(min, max, command_);
	}

private:
	const char *command_;
	int count_;
	char *const *word_;
};

// A command of no arguments: its name is the whole plan.
template <class P> Plan parse_bare(const Args &a)
{
	a.need(0, 0);
	return P{};
}

template <class P> Plan parse_file(const Args &a)
{
	a.need(1, 1);
	return P{a[0]};
}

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

hw_sensor_out parse_sensor_out(const char *word)
{
	return static_cast<hw_sensor_out>(name_index(hw_sensor_names, word, "sensor output"));
}

// A ranger's echo width as `distance CM` or `echo US`; false for another setting.
bool parse_echo(const char *setting, const char *value, uint64_t &echo_ns)
{
	if (std::strcmp(setting, "distance") == 0)
		echo_ns = parse_cm(value);
	else if (std::strcmp(setting, "echo") == 0)
		echo_ns = parse_us(value);
	else
		return false;
	return true;
}

Plan parse_attach(const Args &a)
{
	a.need(2, 5);
	if (a.is(0, "light")) {
		a.need(2, 2, "attach light");
		return AttachLight{parse_pin(a[1])};
	}
	if (a.is(0, "sensor")) {
		a.need(2, 3, "attach sensor");
		AttachSensor plan{parse_pin(a[1])};
		if (a.count() == 3)
			plan.sensor = parse_sensor_out(a[2]);
		return plan;
	}
	if (!a.is(0, "ranger"))
		fail(usage_status, "unknown device '%s': light, sensor or ranger" SEE_HELP, a[0]);
	if (a.count() != 3 && a.count() != 5)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "attach ranger");
	AttachRanger plan{parse_pin(a[1]), parse_pin(a[2]), parse_cm("100")};
	if (plan.trigger == plan.echo)
		fail(usage_status, "a ranger needs two pins, not pin %s twice" SEE_HELP, a[1]);
	if (a.count() == 5 && !parse_echo(a[3], a[4], plan.echo_ns))
		fail(usage_status, "unknown ranger setting '%s': distance or echo" SEE_HELP, a[3]);
	return plan;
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

Plan parse_ranger(const Args &a)
{
	a.need(3, 7);
	int pin = parse_pin(a[0]);
	if (a.is(1, "wallstep")) {
		a.need(5, 5, "ranger wallstep");
		if (!a.is(3, "at"))
			fail(usage_status, "'%s' takes US at US" SEE_HELP, "ranger wallstep");
		long long step_us = number(a[2], wallstep_number);
		long long at_us = number(a[4], wall_at_number);
		return RangerWallstep{pin, step_us * 1000, static_cast<uint64_t>(at_us) * 1000};
	}
	if (a.is(1, "stall"))
		return parse_stall(a, pin);
	a.need(3, 3);
	if (a.is(1, "fault"))
		return RangerFault{pin, static_cast<hw_fault>(name_index(hw_fault_names, a[2], "fault"))};
	RangerEcho plan{pin, 0};
	if (!parse_echo(a[1], a[2], plan.echo_ns))
		fail(usage_status, "unknown ranger setting '%s': distance, echo, fault, wallstep or stall" SEE_HELP,
		     a[1]);
	return plan;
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

// One way of giving a command its arguments, and what it does, for help.
struct Form {
	const char *args;
	const char *help; // may run on over lines, split by '\n'
};

struct Command {
	const char *name;
	Need need;
	Form forms[3]; // the first few; the rest left empty
	Plan (*parse)(const Args &);
};

const Command commands[] = {
    {"reset",
     Need::path,
     {{"", "power-on board: pins inputs with their reset pulls,\nno devices, real clock"}},
     parse_bare<Reset>},
    {"save", Need::path, {{"FILE", "a copy of the board in FILE, to load later"}}, parse_file<Save>},
    {"load", Need::path, {{"FILE", "the board saved in FILE, written into the board in place"}}, parse_file<Load>},
    {"show", Need::look, {{"[PIN]", "the pins not as at power-on, or one pin"}}, parse_show},
    {"header",
     Need::look,
     {{"", "the 40-pin header: each pin's numbers, name, mode,\nlevel and device"}},
     parse_bare<Header>},
    {"path", Need::path, {{"", "where the board file is"}}, parse_bare<Path>},
    {"help", Need::nothing, {{"", "this list of commands (also -h, --help)"}}, parse_bare<Help>},
    {"set", Need::lock, {{"PIN SETTING...", "mode input|output, pull off|down|up, drive 0|1"}}, parse_set},
    {"attach",
     Need::lock,
     {{"light PIN", "a light, lit while PIN is an output driving high"},
      {"sensor PIN [high|low|open]", "an infrared sensor's output (default open)"},
      {"ranger TRIGGER ECHO [distance CM | echo US]", "an ultrasonic ranger (default 100 cm)"}},
     parse_attach},
    {"detach", Need::lock, {{"PIN", "frees PIN (both pins of a ranger)"}}, parse_detach},
    {"sensor", Need::lock, {{"PIN high|low|open", "what the sensor drives"}}, parse_sensor},
    {"ranger",
     Need::lock,
     {{"PIN distance CM | echo US | fault none|silent|stuck|early", ""},
      {"PIN wallstep US at US", "steps the wall clock by US once, that far into\nthe next echo"},
      {"PIN stall US at US [pulses N]", "in virtual time, the clock jumps US, that far after\n"
					"each of the next N pulses (default 1)"}},
     parse_ranger},
    {"clock",
     Need::lock,
     {{"real | virtual [STEP_NS]",
       "the board's clock; virtual: each GPIO call takes\nSTEP_NS (default 100, 50 to 10000), delays take\n"
       "no real time; an echo must outlast a step"}},
     parse_clock},
};

void run(const Target &, const Help &)
{
	constexpr int width = 31; // the forms' column; what they do starts two further on
	std::printf("usage: hw_sim COMMAND [ARGS]\n");
	for (const Command &c : commands)
		for (const Form &f : c.forms) {
			if (!f.args)
				break;
			std::string form = std::string(c.name) + (*f.args ? " " : "") + f.args;
			std::string help = f.help;
			if (help.empty()) {
				std::printf("  %s\n", form.c_str());
				continue;
			}
			if (form.size() >= width)
				std::printf("  %s\n%*s", form.c_str(), width + 2, "");
			else
				std::printf("  %-*s", width, form.c_str());
			for (std::size_t at = 0, nl; (nl = help.find('\n', at)) != std::string::npos; at = nl + 1)
				help.replace(nl, 1, "\n" + std::string(width + 2, ' '));
			std::printf("%s\n", help.c_str());
		}
	std::printf("The board file is $" HW_BOARD_ENV ", else $XDG_RUNTIME_DIR/hw-sim-board,\n"
		    "else $HOME/.hw-sim-board.\n");
}

// What board.c says when it refuses, for the one line fail() writes.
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
	hw_ranger_set_fault(t.board, trigger_of(*t.board, p.pin), p.fault);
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

const Command &command_of(int argc, char **argv)
{
	if (argc < 2)
		fail(usage_status, "no command" SEE_HELP);
	const char *name = argv[1];
	if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0)
		name = "help";
	for (const Command &c : commands)
		if (std::strcmp(c.name, name) == 0)
			return c;
	fail(usage_status, "unknown command '%s'" SEE_HELP, argv[1]);
}

// Refuses a plan that the board's present state does not allow.
void check_state(const hw_board &b, const Plan &plan)
{
	visit(plan, [&b](const auto &p) {
		if constexpr (requires { check(b, p); })
			check(b, p);
	});
}

// The board under the exclusive lock, its state fit for the plan; or hw_sim
// ends, with the board as it was.
hw_board *board_for_edit(const char *path, const Plan &plan)
{
	// A command the board's state refuses makes no board where there was
	// none: a board yet to be made is checked as it will start.
	struct stat st;
	if (lstat(path, &st) != 0 && errno == ENOENT) {
		hw_board fresh;
		hw_board_init(&fresh);
		check_state(fresh, plan);
	}
	hw_board *b = hw_board_open(path, &held_lock, err, sizeof err);
	if (!b)
		fail(board_status, "%s", err);
	// The board as it is under the lock, which another program may have
	// made or changed since it was looked at.
	check_state(*b, plan);
	return b;
}

// What a command printed must all have reached standard output: output
// lost (a full disk, a closed pipe) is a failure, not a success.
int finish_output()
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		fail(board_status, "cannot write standard output: %s", std::strerror(errno));
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const Command &command = command_of(argc, argv);
	Plan plan = command.parse(Args(argv[1], argc - 2, argv + 2));
	char path[PATH_MAX];
	Target target;

	if (command.need != Need::nothing) {
		if (hw_board_path(path, sizeof path, err, sizeof err) != 0)
			fail(board_status, "%s", err);
		target.path = path;
	}
	if (command.need == Need::look && !(target.board = hw_board_peek(path, err, sizeof err)))
		fail(board_status, "%s", err);
	if (command.need == Need::lock)
		target.board = board_for_edit(path, plan);
	visit(plan, [&target](const auto &p) { run(target, p); });
	// An edit says what it has to say only once the lock is let go.
	release_board();
	return finish_output();
}
