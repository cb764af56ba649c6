// hw_sim: sets up and shows the simulated board that the hw_ tools run on.
//
// Every command is checked whole before the board is opened, so a command
// that is refused leaves the board file exactly as it was: its parse
// function (parse.cpp) turns its words into a plan, a type of its own for
// each kind of command (plans.hpp); a plan for the locked board checks the
// board's state, and only then does its run() (plans.cpp) change the board,
// through the devices and the clock.
//
// A command is one row of `commands` below: its name, what it needs of the
// board (nothing, the path, a look, or the lock), the forms its arguments
// take and what each does (from which `hw_sim help` is made), and its parse
// function.  main() has no case of its own for any command.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_file.h"
#include "devices.h"
#include "file.h"
#include "fail.hpp"
#include "names.hpp"
#include "parse.hpp"
#include "plans.hpp"

namespace hwsim {
namespace {

// What a command needs before it runs: nothing; the board's path alone
// (path prints it; reset, save and load open and lock the board
// themselves); the board mapped for a look, under no lock; or the board
// under the exclusive lock, its state checked first.
enum class Need { nothing, path, look, lock };

// One way of giving a command its arguments, and what it does, for help.
// A setting's values are {mode}, {pull}, {drive}, {sensor}, {fault} or {glitch},
// which help spells out from their tables; {answer-us} is the ranger's
// answer delay (devices.h), which the documents' check holds its pages to.
struct Form {
	const char *args;
	const char *help; // may run on over lines, split by '\n'
};

struct Command {
	const char *name;
	Need need;
	std::initializer_list<Form> forms; // as many as the row gives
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
    {"set", Need::lock, {{"PIN SETTING...", "mode {mode}, pull {pull}, drive {drive}"}}, parse_set},
    {"attach",
     Need::lock,
     {{"light PIN", "a light, lit while PIN is an output driving high"},
      {"sensor PIN [{sensor}]", "an infrared sensor's output (default open)"},
      {"ranger TRIGGER ECHO [distance CM | echo US]", "an ultrasonic ranger (default 100 cm); its echo\n"
						      "rises {answer-us} us after the pulse ends, on a\n"
						      "whole microsecond"}},
     parse_attach},
    {"detach", Need::lock, {{"PIN", "frees PIN (both pins of a ranger)"}}, parse_detach},
    {"sensor", Need::lock, {{"PIN {sensor}", "what the sensor drives"}}, parse_sensor},
    {"ranger",
     Need::lock,
     {{"PIN distance CM | echo US | fault {fault} [pulses N]", "a fault for good, or for the next N pulses"},
      {"PIN fault {glitch} US at US [pulses N]", "a glitch of US: the line high that far after\n"
						 "the pulse ends, or low that far into the echo"},
      {"PIN answer US", "the echo rises US after the pulse ends\n(default {answer-us})"},
      {"PIN wallstep US at US", "steps the wall clock by US once, that far into\nthe next echo"},
      {"PIN stall US at US [pulses N]", "in virtual time, the clock jumps US, that far after\n"
					"each of the next N pulses (default 1)"},
      {"PIN leftover US", "the echo held high US from now, whatever the\ntrigger does (0: let go)"}},
     parse_ranger},
    {"clock",
     Need::lock,
     {{"real | virtual [STEP_NS]",
       "the board's clock; virtual: each GPIO call takes\nSTEP_NS (default 100, 50 to 10000), delays take\n"
       "no real time; an echo must outlast a step"}},
     parse_clock},
    {"library",
     Need::lock,
     {{"events on|off",
       "off: the GPIO library lacks the edge events\n(wiringPiISR2, wiringPiISRStop), as before its 3.16"},
      {"lag US", "each edge event reaches its caller US of real\ntime later than it would (0: at once)"}},
     parse_library},
};

// A form's text with each setting's values spelled out, a|b|c.
std::string spelled(std::string text)
{
	auto spell = [&text](const std::string &mark, const auto &names) {
		std::string values;
		for (const char *name : names) {
			if (!values.empty())
				values += '|';
			values += name;
		}
		for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), values);
	};
	spell("{mode}", mode_names);
	spell("{pull}", pull_names);
	spell("{drive}", drive_names);
	spell("{sensor}", hw_sensor_names);
	// The faults a word sets, and the glitches, which take a width and a time.
	std::vector<const char *> faults, glitches;
	for (uint32_t f = 0; f <= HW_FAULT_LAST; f++)
		(hw_fault_is_glitch(f) ? glitches : faults).push_back(hw_fault_names[f]);
	spell("{fault}", faults);
	spell("{glitch}", glitches);
	const std::string answer = std::to_string(HW_ECHO_DELAY_NS / 1000);
	const char *answer_us[] = {answer.c_str()};
	spell("{answer-us}", answer_us);
	return text;
}

// The list of commands, from the table.
void print_help()
{
	constexpr int width = 31; // the forms' column; what they do starts two further on
	std::printf("usage: hw_sim COMMAND [ARGS]\n");
	for (const Command &c : commands)
		for (const Form &f : c.forms) {
			std::string form = spelled(std::string(c.name) + (*f.args ? " " : "") + f.args);
			std::string help = spelled(f.help);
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

// What the board file says when it refuses, for the one line fail() writes.
char err[PATH_MAX + 128];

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
		check_plan(fresh, plan);
	}
	if (hw_board *b = hw_board_open(path, &held_lock, err, sizeof err)) {
		// The board as it is under the lock, which another program may
		// have made or changed since it was looked at.
		check_plan(*b, plan);
		return b;
	}
	fail(board_status, "%s", err);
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
} // namespace hwsim

int main(int argc, char **argv)
{
	using namespace hwsim;

	const Command &command = command_of(argc, argv);
	Plan plan = command.parse(Args(argv[1], argc - 2, argv + 2));
	char path[PATH_MAX];
	Target target;
	target.print_help = print_help;

	if (command.need != Need::nothing) {
		if (hw_board_path(path, sizeof path, err, sizeof err) != 0)
			fail(board_status, "%s", err);
		target.path = path;
	}
	if (command.need == Need::look && !(target.board = hw_board_peek(path, err, sizeof err)))
		fail(board_status, "%s", err);
	if (command.need == Need::lock)
		target.board = board_for_edit(path, plan);
	run_plan(target, plan);
	// An edit says what it has to say only once the lock is let go.
	release_board();
	return finish_output();
}
