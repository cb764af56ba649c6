// hw_sim: sets up and shows the simulated board that the hw_ tools run on.
//
// Every command is checked whole before the board is opened, so a command
// that is refused leaves the board file exactly as it was.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include <wiringPi.h>

#include "board.h"
#include "clock.h"
#include "devices.h"

namespace {

constexpr const char *usage_text =
    "usage: hw_sim COMMAND [ARGS]\n"
    "  reset                          power-on board: pins inputs, no devices, real clock\n"
    "  show [PIN]                     the pins not as at power-on, or one pin\n"
    "  path                           where the board file is\n"
    "  set PIN SETTING...             mode input|output, pull off|down|up, drive 0|1\n"
    "  attach light PIN               a light, lit while PIN is an output driving high\n"
    "  attach sensor PIN [high|low|open]\n"
    "                                 an infrared sensor's output (default open)\n"
    "  attach ranger TRIGGER ECHO [distance CM | echo US]\n"
    "                                 an ultrasonic ranger (default 100 cm)\n"
    "  detach PIN                     frees PIN (both pins of a ranger)\n"
    "  sensor PIN high|low|open       what the sensor drives\n"
    "  ranger PIN distance CM | echo US | fault none|silent|stuck|early\n"
    "  ranger PIN wallstep US at US   steps the wall clock by US once, that far into\n"
    "                                 the next echo\n"
    "  clock real | virtual [STEP_NS] the board's clock; virtual: each GPIO call takes\n"
    "                                 STEP_NS (default 100), delays take no real time\n"
    "The board file is $" HW_BOARD_ENV ", else $XDG_RUNTIME_DIR/hw-sim-board,\n"
    "else $HOME/.hw-sim-board.\n";

constexpr const char *mode_names[] = {"input", "output"};
constexpr const char *pull_names[] = {"off", "down", "up"};
constexpr const char *drive_names[] = {"0", "1"};
constexpr const char *sensor_names[] = {"open", "low", "high"};
constexpr const char *fault_names[] = {"none", "silent", "stuck", "early"};
constexpr double max_cm = 1000.0;
constexpr uint64_t max_echo_ns = 1000000000;

[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "hw_sim: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, " (hw_sim help lists the commands)\n");
	va_end(ap);
	std::exit(2);
}

template <std::size_t N> int name_index(const char *const (&names)[N], const char *word, const char *what)
{
	for (std::size_t i = 0; i < N; i++)
		if (std::strcmp(names[i], word) == 0)
			return static_cast<int>(i);
	std::fprintf(stderr, "hw_sim: bad %s '%s': one of", what, word);
	for (std::size_t i = 0; i < N; i++)
		std::fprintf(stderr, " %s", names[i]);
	std::fprintf(stderr, "\n");
	std::exit(2);
}

// A whole decimal number, with an optional sign; nothing else.
bool parse_integer(const char *text, long long &value)
{
	char *end;
	if (!*text || std::isspace(static_cast<unsigned char>(*text)))
		return false;
	errno = 0;
	value = std::strtoll(text, &end, 10);
	return errno == 0 && *end == '\0';
}

int parse_pin(const char *text)
{
	long long pin;
	if (!parse_integer(text, pin))
		usage_error("bad pin '%s': not a whole number", text);
	if (pin < 0 || pin >= HW_PINS) {
		std::fprintf(stderr, "hw_sim: pin %s is not on the board (0-%d)\n", text, HW_PINS - 1);
		std::exit(2);
	}
	return static_cast<int>(pin);
}

// Microseconds to nanoseconds, exactly: up to three decimals.
uint64_t parse_us(const char *text)
{
	uint64_t ns = 0;
	int decimals = -1;
	const char *p = text;
	for (; *p; p++) {
		if (*p == '.' && decimals < 0) {
			decimals = 0;
			continue;
		}
		if (*p < '0' || *p > '9' || decimals >= 3 || ns > max_echo_ns)
			usage_error("bad echo width '%s': microseconds, up to 3 decimals, at most 1 s", text);
		ns = ns * 10 + static_cast<uint64_t>(*p - '0');
		if (decimals >= 0)
			decimals++;
	}
	for (int i = decimals < 0 ? 0 : decimals; i < 3; i++)
		ns *= 10;
	if (p == text || ns == 0 || ns > max_echo_ns || std::strcmp(text, ".") == 0)
		usage_error("bad echo width '%s': microseconds, up to 3 decimals, at most 1 s", text);
	return ns;
}

uint64_t parse_cm(const char *text)
{
	char *end;
	errno = 0;
	double cm = std::strtod(text, &end);
	if (!*text || *end || errno || !(cm > 0.0 && cm <= max_cm) || std::isspace(static_cast<unsigned char>(*text)))
		usage_error("bad distance '%s': centimetres, above 0 and at most 1000", text);
	return static_cast<uint64_t>(std::llround(cm * HW_NS_PER_CM));
}

std::string_view device_name(uint32_t device)
{
	switch (device) {
	case HW_DEV_LIGHT:
		return "light";
	case HW_DEV_SENSOR:
		return "sensor";
	case HW_DEV_TRIGGER:
		return "ranger-trigger";
	case HW_DEV_ECHO:
		return "ranger-echo";
	}
	return "none";
}

void show_pin(const hw_board *b, int pin, uint64_t now)
{
	const hw_pin &p = b->pin[pin];
	std::printf("%d mode=%s pull=%s drive=%u level=%d device=%.*s", pin, mode_names[p.mode],
		    pull_names[p.pull], p.drive, hw_pin_level(b, pin, now),
		    static_cast<int>(device_name(p.device).size()), device_name(p.device).data());
	switch (p.device) {
	case HW_DEV_LIGHT:
		std::printf(" lit=%s", hw_light_lit(b, pin) ? "yes" : "no");
		break;
	case HW_DEV_SENSOR:
		std::printf(" sensor=%s", sensor_names[p.sensor]);
		break;
	case HW_DEV_TRIGGER:
		std::printf(" echo-pin=%d echo-us=%llu.%03llu fault=%s", p.peer,
			    static_cast<unsigned long long>(p.echo_ns / 1000),
			    static_cast<unsigned long long>(p.echo_ns % 1000), fault_names[p.fault]);
		break;
	case HW_DEV_ECHO:
		std::printf(" trigger-pin=%d", p.peer);
		break;
	}
	// Left so by an edit cut short; works as no ranger until wired again.
	if ((p.device == HW_DEV_TRIGGER || p.device == HW_DEV_ECHO) && hw_ranger_of(b, pin) < 0)
		std::printf(" unpaired");
	std::printf("\n");
}

void show_board(const hw_board *b, const char *path, uint64_t now)
{
	std::printf("board %s\n", path);
	if (b->clock_mode == HW_CLOCK_VIRTUAL)
		std::printf("clock virtual step-ns=%llu now-ns=%llu", static_cast<unsigned long long>(b->step_ns),
			    static_cast<unsigned long long>(b->vclock_ns));
	else
		std::printf("clock real");
	std::printf(" wall-offset-us=%lld\n", static_cast<long long>(b->wall_offset_ns / 1000));
	int quiet = 0;
	for (int pin = 0; pin < HW_PINS; pin++) {
		const hw_pin &p = b->pin[pin];
		if (p.mode == INPUT && p.pull == PUD_OFF && p.drive == LOW && p.device == HW_DEV_NONE)
			quiet++;
		else
			show_pin(b, pin, now);
	}
	if (quiet)
		std::printf("%s %d pins as at power-on: mode=input pull=off drive=0 device=none\n",
			    quiet == HW_PINS ? "all" : "the other", quiet);
}

// What a command does to the board, once it has been checked whole.
struct Plan {
	enum Kind { show, set, light, sensor_attach, ranger_attach, detach, sensor, echo, fault, wallstep, clock } kind;
	int pin = -1, pin2 = -1;
	int mode = -1, pull = -1, drive = -1, value = 0;
	uint64_t ns = 0;
	int64_t step_ns = 0;
};

// Checks the count of the command's own arguments.
void need(int argc, int min, int max, const char *command)
{
	if (argc - 2 < min || argc - 2 > max)
		usage_error("wrong number of arguments for '%s'", command);
}

Plan parse(int argc, char **argv)
{
	const char *cmd = argv[1];
	Plan plan{};
	auto is = [](const char *a, const char *b) { return std::strcmp(a, b) == 0; };

	if (is(cmd, "show")) {
		need(argc, 0, 1, cmd);
		plan.kind = Plan::show;
		if (argc == 3)
			plan.pin = parse_pin(argv[2]);
	} else if (is(cmd, "set")) {
		if (argc < 5 || (argc - 3) % 2 != 0)
			usage_error("'%s' takes a pin and SETTING VALUE pairs", cmd);
		plan.kind = Plan::set;
		plan.pin = parse_pin(argv[2]);
		for (int i = 3; i < argc; i += 2) {
			if (is(argv[i], "mode"))
				plan.mode = name_index(mode_names, argv[i + 1], "mode");
			else if (is(argv[i], "pull"))
				plan.pull = name_index(pull_names, argv[i + 1], "pull");
			else if (is(argv[i], "drive"))
				plan.drive = name_index(drive_names, argv[i + 1], "drive");
			else
				usage_error("unknown setting '%s': mode, pull or drive", argv[i]);
		}
	} else if (is(cmd, "attach")) {
		need(argc, 2, 5, cmd);
		const char *what = argv[2];
		if (is(what, "light")) {
			need(argc, 2, 2, "attach light");
			plan.kind = Plan::light;
			plan.pin = parse_pin(argv[3]);
		} else if (is(what, "sensor")) {
			need(argc, 2, 3, "attach sensor");
			plan.kind = Plan::sensor_attach;
			plan.pin = parse_pin(argv[3]);
			plan.value = argc == 5 ? name_index(sensor_names, argv[4], "sensor output") : HW_SENSOR_OPEN;
		} else if (is(what, "ranger")) {
			if (argc != 5 && argc != 7)
				usage_error("wrong number of arguments for '%s'", "attach ranger");
			plan.kind = Plan::ranger_attach;
			plan.pin = parse_pin(argv[3]);
			plan.pin2 = parse_pin(argv[4]);
			if (plan.pin == plan.pin2)
				usage_error("a ranger needs two pins, not pin %s twice", argv[3]);
			plan.ns = static_cast<uint64_t>(std::llround(100 * HW_NS_PER_CM));
			if (argc == 7) {
				if (is(argv[5], "distance"))
					plan.ns = parse_cm(argv[6]);
				else if (is(argv[5], "echo"))
					plan.ns = parse_us(argv[6]);
				else
					usage_error("unknown ranger setting '%s': distance or echo", argv[5]);
			}
		} else {
			usage_error("unknown device '%s': light, sensor or ranger", what);
		}
	} else if (is(cmd, "detach")) {
		need(argc, 1, 1, cmd);
		plan.kind = Plan::detach;
		plan.pin = parse_pin(argv[2]);
	} else if (is(cmd, "sensor")) {
		need(argc, 2, 2, cmd);
		plan.kind = Plan::sensor;
		plan.pin = parse_pin(argv[2]);
		plan.value = name_index(sensor_names, argv[3], "sensor output");
	} else if (is(cmd, "ranger")) {
		need(argc, 3, 5, cmd);
		plan.pin = parse_pin(argv[2]);
		const char *what = argv[3];
		if (is(what, "wallstep")) {
			long long step_us, at_us;
			need(argc, 5, 5, "ranger wallstep");
			if (!parse_integer(argv[4], step_us) || step_us == 0 || llabs(step_us) > 1000000000000LL)
				usage_error("bad wall clock step '%s': whole microseconds, not 0", argv[4]);
			if (!is(argv[5], "at") || !parse_integer(argv[6], at_us) || at_us < 0 || at_us > 1000000)
				usage_error("'%s' takes US at US, the second from 0 to 1000000", "ranger wallstep");
			plan.kind = Plan::wallstep;
			plan.step_ns = step_us * 1000;
			plan.ns = static_cast<uint64_t>(at_us) * 1000;
		} else {
			need(argc, 3, 3, cmd);
			if (is(what, "distance")) {
				plan.kind = Plan::echo;
				plan.ns = parse_cm(argv[4]);
			} else if (is(what, "echo")) {
				plan.kind = Plan::echo;
				plan.ns = parse_us(argv[4]);
			} else if (is(what, "fault")) {
				plan.kind = Plan::fault;
				plan.value = name_index(fault_names, argv[4], "fault");
			} else {
				usage_error("unknown ranger setting '%s': distance, echo, fault or wallstep", what);
			}
		}
	} else if (is(cmd, "clock")) {
		need(argc, 1, 2, cmd);
		plan.kind = Plan::clock;
		if (is(argv[2], "real")) {
			need(argc, 1, 1, "clock real");
			plan.value = HW_CLOCK_REAL;
		} else if (is(argv[2], "virtual")) {
			long long step = HW_DEFAULT_STEP_NS;
			if (argc == 4 && (!parse_integer(argv[3], step) || step < 1 ||
					  step > static_cast<long long>(HW_MAX_STEP_NS)))
				usage_error("bad step '%s': nanoseconds from 1 to 10000000", argv[3]);
			plan.value = HW_CLOCK_VIRTUAL;
			plan.ns = static_cast<uint64_t>(step);
		} else {
			usage_error("unknown clock '%s': real or virtual", argv[2]);
		}
	} else {
		usage_error("unknown command '%s'", cmd);
	}
	return plan;
}

[[noreturn]] void board_error(const char *err)
{
	std::fprintf(stderr, "hw_sim: %s\n", err);
	std::exit(1);
}

int apply(hw_board *b, const Plan &plan, const char *path)
{
	// Checks that need the board's present state still come before any change.
	if (plan.kind == Plan::sensor && b->pin[plan.pin].device != HW_DEV_SENSOR) {
		std::fprintf(stderr, "hw_sim: pin %d has no sensor (hw_sim attach sensor %d)\n", plan.pin, plan.pin);
		return 1;
	}
	int trigger = plan.pin >= 0 ? hw_ranger_of(b, plan.pin) : -1;
	if ((plan.kind == Plan::echo || plan.kind == Plan::fault || plan.kind == Plan::wallstep) && trigger < 0) {
		std::fprintf(stderr, "hw_sim: pin %d has no ranger (hw_sim attach ranger TRIGGER ECHO)\n", plan.pin);
		return 1;
	}

	switch (plan.kind) {
	case Plan::show:
		if (plan.pin >= 0)
			show_pin(b, plan.pin, hw_clock_peek(b));
		else
			show_board(b, path, hw_clock_peek(b));
		break;
	case Plan::set:
		if (plan.mode >= 0)
			hw_pin_set_mode(b, plan.pin, plan.mode);
		if (plan.pull >= 0)
			hw_pin_set_pull(b, plan.pin, plan.pull);
		if (plan.drive >= 0)
			hw_pin_write(b, plan.pin, plan.drive, hw_clock_peek(b));
		break;
	case Plan::light:
		hw_attach_light(b, plan.pin);
		break;
	case Plan::sensor_attach:
		hw_attach_sensor(b, plan.pin, static_cast<hw_sensor_out>(plan.value));
		break;
	case Plan::ranger_attach:
		hw_attach_ranger(b, plan.pin, plan.pin2, plan.ns);
		break;
	case Plan::detach:
		hw_detach(b, plan.pin);
		break;
	case Plan::sensor:
		__atomic_store_n(&b->pin[plan.pin].sensor, static_cast<uint32_t>(plan.value), __ATOMIC_SEQ_CST);
		break;
	case Plan::echo:
		__atomic_store_n(&b->pin[trigger].echo_ns, plan.ns, __ATOMIC_SEQ_CST);
		break;
	case Plan::fault:
		__atomic_store_n(&b->pin[trigger].fault, static_cast<uint32_t>(plan.value), __ATOMIC_SEQ_CST);
		break;
	case Plan::wallstep:
		__atomic_store_n(&b->pin[trigger].wall_at_ns, plan.ns, __ATOMIC_SEQ_CST);
		__atomic_store_n(&b->pin[trigger].wall_step_ns, plan.step_ns, __ATOMIC_SEQ_CST);
		break;
	case Plan::clock:
		hw_clock_set(b, static_cast<hw_clock_mode>(plan.value), plan.ns);
		break;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	char path[PATH_MAX], err[PATH_MAX + 128];

	if (argc < 2)
		usage_error("no command");
	if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
		std::fputs(usage_text, stdout);
		return 0;
	}
	bool reset = std::strcmp(argv[1], "reset") == 0, where = std::strcmp(argv[1], "path") == 0;
	Plan plan{};
	if (reset || where)
		need(argc, 0, 0, argv[1]);
	else
		plan = parse(argc, argv);

	if (hw_board_path(path, sizeof path, err, sizeof err) != 0)
		board_error(err);
	if (where) {
		std::printf("%s\n", path);
		return 0;
	}
	if (reset) {
		if (hw_board_reset(path, err, sizeof err) != 0)
			board_error(err);
		return 0;
	}
	int lock_fd;
	hw_board *b = hw_board_open(path, &lock_fd, err, sizeof err);
	if (!b)
		board_error(err);
	int status = apply(b, plan, path);
	if (std::fflush(stdout) != 0) {
		std::fprintf(stderr, "hw_sim: cannot write: %s\n", std::strerror(errno));
		status = 1;
	}
	close(lock_fd);
	return status;
}
