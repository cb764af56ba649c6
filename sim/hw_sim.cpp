// hw_sim: sets up and shows the simulated board that the hw_ tools run on.
//
// Every command is checked whole before the board is opened, so a command
// that is refused leaves the board file exactly as it was: each command's
// parse function turns its words into a Plan, and only apply() changes the
// board, through the devices and the clock.
//
// A command is one row of `commands` below: its name, the forms its
// arguments take and what each does (from which `hw_sim help` is made), and
// its parse function.  A new command is a row, a parse function, and, if it
// changes the board, a Plan kind with its fields and a case in apply(),
// which calls the devices or the clock: hw_sim stores no board word itself.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wiringPi.h>

#include "board.h"
#include "clock.h"
#include "devices.h"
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
constexpr Number leftover_number{"leftover echo", "whole microseconds", 0, 0, 10000000};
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

// What a command does to the board, once it has been checked whole.  Each
// field is named for the command-line word that sets it.
struct Plan {
	enum Kind {
		help,
		reset,
		save,
		load,
		path,
		show,
		header,
		set,
		attach_light,
		attach_sensor,
		attach_ranger,
		detach,
		sensor,
		ranger_echo,
		ranger_fault,
		ranger_wallstep,
		ranger_stall,
		ranger_leftover,
		clock
	} kind = help;
	int pin = -1;                         // the pin the command names first (show: -1, every pin)
	int echo_pin = -1;                    // attach ranger: the echo (pin is the trigger)
	int mode = -1, pull = -1, drive = -1; // set: -1 for a setting not given
	hw_sensor_out sensor_out = HW_SENSOR_OPEN;
	uint64_t echo_ns = 0; // attach ranger, ranger distance|echo
	hw_fault fault = HW_FAULT_NONE;
	int64_t wall_step_ns = 0; // ranger wallstep US ...
	uint64_t wall_at_ns = 0;  // ... at US
	uint32_t stall_us = 0;    // ranger stall US ...
	uint32_t stall_at_us = 0; // ... at US ...
	uint32_t pulses = 1;      // ... pulses N; ranger fault F [pulses N], 0 for good
	uint64_t leftover_ns = 0; // ranger leftover US
	hw_clock_mode clock_mode = HW_CLOCK_REAL;
	uint64_t step_ns = HW_DEFAULT_STEP_NS; // clock virtual STEP_NS
	const char *file = nullptr;            // save, load
};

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

Plan plan_of(Plan::Kind kind, int pin = -1)
{
	Plan plan;
	plan.kind = kind;
	plan.pin = pin;
	return plan;
}

// A command of no arguments: its name is the whole plan.
template <Plan::Kind kind> Plan parse_bare(const Args &a)
{
	a.need(0, 0);
	return plan_of(kind);
}

Plan parse_file(const Args &a)
{
	a.need(1, 1);
	Plan plan = plan_of(std::strcmp(a.command(), "save") == 0 ? Plan::save : Plan::load);
	plan.file = a[0];
	return plan;
}

Plan parse_show(const Args &a)
{
	a.need(0, 1);
	return plan_of(Plan::show, a.count() == 1 ? parse_pin(a[0]) : -1);
}

Plan parse_set(const Args &a)
{
	if (a.count() < 3 || (a.count() - 1) % 2 != 0)
		fail(usage_status, "'%s' takes a pin and SETTING VALUE pairs" SEE_HELP, a.command());
	Plan plan = plan_of(Plan::set, parse_pin(a[0]));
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
	return static_cast<hw_sensor_out>(name_index(sensor_names, word, "sensor output"));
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
		return plan_of(Plan::attach_light, parse_pin(a[1]));
	}
	if (a.is(0, "sensor")) {
		a.need(2, 3, "attach sensor");
		Plan plan = plan_of(Plan::attach_sensor, parse_pin(a[1]));
		if (a.count() == 3)
			plan.sensor_out = parse_sensor_out(a[2]);
		return plan;
	}
	if (!a.is(0, "ranger"))
		fail(usage_status, "unknown device '%s': light, sensor or ranger" SEE_HELP, a[0]);
	if (a.count() != 3 && a.count() != 5)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "attach ranger");
	Plan plan = plan_of(Plan::attach_ranger, parse_pin(a[1]));
	plan.echo_pin = parse_pin(a[2]);
	if (plan.pin == plan.echo_pin)
		fail(usage_status, "a ranger needs two pins, not pin %s twice" SEE_HELP, a[1]);
	plan.echo_ns = parse_cm("100");
	if (a.count() == 5 && !parse_echo(a[3], a[4], plan.echo_ns))
		fail(usage_status, "unknown ranger setting '%s': distance or echo" SEE_HELP, a[3]);
	return plan;
}

Plan parse_detach(const Args &a)
{
	a.need(1, 1);
	return plan_of(Plan::detach, parse_pin(a[0]));
}

Plan parse_sensor(const Args &a)
{
	a.need(2, 2);
	Plan plan = plan_of(Plan::sensor, parse_pin(a[0]));
	plan.sensor_out = parse_sensor_out(a[1]);
	return plan;
}

// ranger PIN stall US at US [pulses N], after the pin.
void parse_stall(const Args &a, Plan &plan)
{
	if (a.count() != 5 && a.count() != 7)
		fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, "ranger stall");
	if (!a.is(3, "at") || (a.count() == 7 && !a.is(5, "pulses")))
		fail(usage_status, "'%s' takes US at US [pulses N]" SEE_HELP, "ranger stall");
	plan.kind = Plan::ranger_stall;
	plan.stall_us = static_cast<uint32_t>(number(a[2], stall_number));
	plan.stall_at_us = static_cast<uint32_t>(number(a[4], stall_at_number));
	plan.pulses = a.count() == 7 ? static_cast<uint32_t>(number(a[6], pulses_number)) : 1;
}

Plan parse_ranger(const Args &a)
{
	a.need(3, 7);
	Plan plan = plan_of(Plan::ranger_echo, parse_pin(a[0])); // distance or echo, unless said below
	if (a.is(1, "wallstep")) {
		a.need(5, 5, "ranger wallstep");
		if (!a.is(3, "at"))
			fail(usage_status, "'%s' takes US at US" SEE_HELP, "ranger wallstep");
		long long step_us = number(a[2], wallstep_number);
		long long at_us = number(a[4], wall_at_number);
		plan.kind = Plan::ranger_wallstep;
		plan.wall_step_ns = step_us * 1000;
		plan.wall_at_ns = static_cast<uint64_t>(at_us) * 1000;
		return plan;
	}
	if (a.is(1, "stall")) {
		parse_stall(a, plan);
		return plan;
	}
	if (a.is(1, "fault")) {
		if (a.count() == 4)
			a.need(3, 3, "ranger fault");
		a.need(3, 5, "ranger fault");
		if (a.count() == 5 && !a.is(3, "pulses"))
			fail(usage_status, "'%s' takes a fault [pulses N]" SEE_HELP, "ranger fault");
		plan.kind = Plan::ranger_fault;
		plan.fault = static_cast<hw_fault>(name_index(fault_names, a[2], "fault"));
		plan.pulses = a.count() == 5 ? static_cast<uint32_t>(number(a[4], pulses_number)) : 0;
		return plan;
	}
	a.need(3, 3);
	if (a.is(1, "leftover")) {
		plan.kind = Plan::ranger_leftover;
		plan.leftover_ns = static_cast<uint64_t>(number(a[2], leftover_number)) * 1000;
	} else if (!parse_echo(a[1], a[2], plan.echo_ns)) {
		fail(usage_status,
		     "unknown ranger setting '%s': distance, echo, fault, leftover, wallstep or stall" SEE_HELP, a[1]);
	}
	return plan;
}

Plan parse_clock(const Args &a)
{
	a.need(1, 2);
	Plan plan = plan_of(Plan::clock);
	if (a.is(0, "real")) {
		a.need(1, 1, "clock real");
		plan.clock_mode = HW_CLOCK_REAL;
	} else if (a.is(0, "virtual")) {
		long long step = HW_DEFAULT_STEP_NS;
		if (a.count() == 2)
			step = number(a[1], step_number);
		plan.clock_mode = HW_CLOCK_VIRTUAL;
		plan.step_ns = static_cast<uint64_t>(step);
	} else {
		fail(usage_status, "unknown clock '%s': real or virtual" SEE_HELP, a[0]);
	}
	return plan;
}

// One way of giving a command its arguments, and what it does, for help.
struct Form {
	const char *args;
	const char *help; // may run on over lines, split by '\n'
};

struct Command {
	const char *name;
	Form forms[4]; // the first few; the rest left empty
	Plan (*parse)(const Args &);
};

const Command commands[] = {
    {"reset",
     {{"", "power-on board: pins inputs with their reset pulls,\nno devices, real clock"}},
     parse_bare<Plan::reset>},
    {"save", {{"FILE", "a copy of the board in FILE, to load later"}}, parse_file},
    {"load", {{"FILE", "the board saved in FILE, written into the board in place"}}, parse_file},
    {"show", {{"[PIN]", "the pins not as at power-on, or one pin"}}, parse_show},
    {"header",
     {{"", "the 40-pin header: each pin's numbers, name, mode,\nlevel and device"}},
     parse_bare<Plan::header>},
    {"path", {{"", "where the board file is"}}, parse_bare<Plan::path>},
    {"help", {{"", "this list of commands (also -h, --help)"}}, parse_bare<Plan::help>},
    {"set", {{"PIN SETTING...", "mode input|output, pull off|down|up, drive 0|1"}}, parse_set},
    {"attach",
     {{"light PIN", "a light, lit while PIN is an output driving high"},
      {"sensor PIN [high|low|open]", "an infrared sensor's output (default open)"},
      {"ranger TRIGGER ECHO [distance CM | echo US]", "an ultrasonic ranger (default 100 cm)"}},
     parse_attach},
    {"detach", {{"PIN", "frees PIN (both pins of a ranger)"}}, parse_detach},
    {"sensor", {{"PIN high|low|open", "what the sensor drives"}}, parse_sensor},
    {"ranger",
     {{"PIN distance CM | echo US | fault none|silent|stuck|early [pulses N]",
       "a fault for good, or for the next N pulses"},
      {"PIN wallstep US at US", "steps the wall clock by US once, that far into\nthe next echo"},
      {"PIN stall US at US [pulses N]", "in virtual time, the clock jumps US, that far after\n"
					"each of the next N pulses (default 1)"},
      {"PIN leftover US", "the echo held high US from now, whatever the\ntrigger does (0: let go)"}},
     parse_ranger},
    {"clock",
     {{"real | virtual [STEP_NS]",
       "the board's clock; virtual: each GPIO call takes\nSTEP_NS (default 100, 50 to 10000), delays take\n"
       "no real time; an echo must outlast a step"}},
     parse_clock},
};

void print_help()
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

Plan parse(int argc, char **argv)
{
	if (argc < 2)
		fail(usage_status, "no command" SEE_HELP);
	const char *name = argv[1];
	if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0)
		name = "help";
	for (const Command &c : commands)
		if (std::strcmp(c.name, name) == 0)
			return c.parse(Args(argv[1], argc - 2, argv + 2));
	fail(usage_status, "unknown command '%s'" SEE_HELP, argv[1]);
}

// A poll every step sees an echo only if the echo outlasts the step: an
// echo and a step that break this are refused, whichever comes second.
void check_echo_and_step(const hw_board *b, const Plan &plan)
{
	bool is_virtual = HW_LOAD(&b->clock_mode) == HW_CLOCK_VIRTUAL;
	uint64_t step = HW_LOAD(&b->step_ns);
	auto us = [](uint64_t ns) {
		return std::to_string(ns / 1000) + "." + std::to_string(1000 + ns % 1000).substr(1);
	};

	if (plan.kind == Plan::ranger_stall && !is_virtual)
		fail(board_status, "a stall is in virtual time (hw_sim clock virtual)");
	if ((plan.kind == Plan::attach_ranger || plan.kind == Plan::ranger_echo) && is_virtual && plan.echo_ns <= step)
		fail(board_status,
		     "an echo of %s us does not outlast the clock's step of %llu ns: a poll could miss it",
		     us(plan.echo_ns).c_str(), static_cast<unsigned long long>(step));
	if (plan.kind != Plan::clock || plan.clock_mode != HW_CLOCK_VIRTUAL)
		return;
	for (int pin = 0; pin < HW_PINS; pin++) {
		uint64_t echo_ns = HW_LOAD(&b->pin[pin].echo_ns);
		if (hw_ranger_of(b, pin) == pin && echo_ns <= plan.step_ns)
			fail(board_status,
			     "pin %d's echo of %s us does not outlast a step of %llu ns: a poll could miss it", pin,
			     us(echo_ns).c_str(), static_cast<unsigned long long>(plan.step_ns));
	}
}

// Refuses a plan that the board's present state does not allow; gives the
// ranger's trigger for a ranger command.
int check_state(const hw_board *b, const Plan &plan)
{
	if (plan.kind == Plan::sensor && HW_LOAD(&b->pin[plan.pin].device) != HW_DEV_SENSOR)
		fail(board_status, "pin %d has no sensor (hw_sim attach sensor %d)", plan.pin, plan.pin);
	int trigger = plan.pin >= 0 ? hw_ranger_of(b, plan.pin) : -1;
	if ((plan.kind == Plan::ranger_echo || plan.kind == Plan::ranger_fault || plan.kind == Plan::ranger_wallstep ||
	     plan.kind == Plan::ranger_stall || plan.kind == Plan::ranger_leftover) &&
	    trigger < 0)
		fail(board_status, "pin %d has no ranger (hw_sim attach ranger TRIGGER ECHO)", plan.pin);
	check_echo_and_step(b, plan);
	return trigger;
}

void apply(hw_board *b, const Plan &plan, const char *path)
{
	// Checks that need the board's present state still come before any change.
	int trigger = check_state(b, plan);

	switch (plan.kind) {
	case Plan::help:
	case Plan::reset:
	case Plan::save:
	case Plan::load:
	case Plan::path:
		break; // done before the board is opened
	case Plan::show:
		if (plan.pin >= 0)
			show_pin(b, plan.pin, hw_clock_peek(b));
		else
			show_board(b, path, hw_clock_peek(b));
		break;
	case Plan::header:
		show_header(b, hw_clock_peek(b));
		break;
	case Plan::set:
		if (plan.mode >= 0)
			hw_pin_set_mode(b, plan.pin, plan.mode);
		if (plan.pull >= 0)
			hw_pin_set_pull(b, plan.pin, plan.pull);
		if (plan.drive >= 0)
			hw_pin_write(b, plan.pin, plan.drive, hw_clock_peek(b));
		break;
	case Plan::attach_light:
		hw_attach_light(b, plan.pin);
		break;
	case Plan::attach_sensor:
		hw_attach_sensor(b, plan.pin, plan.sensor_out);
		break;
	case Plan::attach_ranger:
		hw_attach_ranger(b, plan.pin, plan.echo_pin, plan.echo_ns);
		break;
	case Plan::detach:
		hw_detach(b, plan.pin);
		break;
	case Plan::sensor:
		hw_sensor_set(b, plan.pin, plan.sensor_out);
		break;
	case Plan::ranger_echo:
		hw_ranger_set_echo(b, trigger, plan.echo_ns);
		break;
	case Plan::ranger_fault:
		hw_ranger_set_fault(b, trigger, plan.fault, plan.pulses);
		break;
	case Plan::ranger_wallstep:
		hw_ranger_arm_wallstep(b, trigger, plan.wall_step_ns, plan.wall_at_ns);
		break;
	case Plan::ranger_stall:
		hw_ranger_arm_stall(b, trigger, plan.stall_us, plan.stall_at_us, plan.pulses);
		break;
	case Plan::ranger_leftover:
		// From now in the board's own time, so that virtual time keeps it too.
		hw_ranger_hold_echo(b, trigger, plan.leftover_ns == 0 ? 0 : hw_clock_peek(b) + plan.leftover_ns);
		break;
	case Plan::clock:
		hw_clock_set(b, plan.clock_mode, plan.step_ns);
		break;
	}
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
	char path[PATH_MAX], err[PATH_MAX + 128];
	Plan plan = parse(argc, argv);

	if (plan.kind == Plan::help) {
		print_help();
		return finish_output();
	}
	if (hw_board_path(path, sizeof path, err, sizeof err) != 0)
		fail(board_status, "%s", err);
	if (plan.kind == Plan::path) {
		std::printf("%s\n", path);
		return finish_output();
	}
	if (plan.kind == Plan::reset || plan.kind == Plan::save || plan.kind == Plan::load) {
		int r = plan.kind == Plan::reset  ? hw_board_reset(path, err, sizeof err)
			: plan.kind == Plan::save ? hw_board_save(path, plan.file, err, sizeof err)
						  : hw_board_load(path, plan.file, err, sizeof err);
		if (r != 0)
			fail(board_status, "%s", err);
		return 0;
	}
	// A command the board's state refuses makes no board where there was none.
	struct stat st;
	if (lstat(path, &st) != 0 && errno == ENOENT) {
		hw_board fresh;
		hw_board_init(&fresh);
		check_state(&fresh, plan);
	}
	// Show and header read each word atomically and wait for no one: what
	// they print may take its time reaching a terminal.  An edit holds the
	// lock, and says what it has to say only once it is released.
	hw_board *b;
	if (plan.kind == Plan::show || plan.kind == Plan::header) {
		b = hw_board_peek(path, err, sizeof err);
	} else {
		b = hw_board_open(path, &held_lock, err, sizeof err);
	}
	if (!b)
		fail(board_status, "%s", err);
	apply(b, plan, path);
	release_board();
	finish_output();
	return 0;
}
