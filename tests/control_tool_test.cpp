// The control tool, hw_sim: what it sets and shows, and the commands it refuses.

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

// Runs hw_sim on a board file and checks its exit status, its two output streams and what it
// leaves on the board. sim() makes the steps that set a scene, while tool() returns the outcome
// under test. The two tables of refused commands take a copy of the board's bytes after set-up and
// compare it once the command has failed, so a half-done change shows. Accepted commands are read
// back through pin() and field(), or straight from the file at the offsets of hw_board and hw_pin.
// Status 2 stands for a command line wrong in itself, status 1 for a well-formed one that the
// board's state or the output prevents.
class ControlTool : public BoardTest {};

TEST_F(ControlTool, StateOutlastsProcesses)
{
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"set", "9", "pull", "up"});
	EXPECT_EQ(pin(3), "3 mode=output pull=down drive=1 level=1 device=none");
	// Level 1 comes from the pull alone: the pin is still an input and its latch is 0.
	EXPECT_EQ(pin(9), "9 mode=input pull=up drive=0 level=1 device=none");
	// An input shows its pull, not the latch it keeps for when it drives again.
	sim({"set", "3", "mode", "input"});
	EXPECT_EQ(pin(3), "3 mode=input pull=down drive=1 level=0 device=none");
}

// A command line to be refused; args leaves out the program's name.
struct SimError {
	std::vector<std::string> args;
	int status;
	// Sought anywhere in the error, so an entry may give only the part of the message that matters
	// to it.
	const char *says;
};

// gtest finds this by the type's namespace and prints the case with it when a test fails. The
// quotes keep an empty word or a blank inside one visible.
void PrintTo(const SimError &c, std::ostream *os)
{
	*os << "hw_sim";
	for (const auto &a : c.args)
		*os << " '" << a << "'";
	*os << ": " << c.says;
}

class ControlToolError : public ControlTool, public ::testing::WithParamInterface<SimError> {};

TEST_P(ControlToolError, IsOneLineAndChangesNothing)
{
	// The cases below rely on this wiring: pin 4 is a ranger's trigger, pin 5 its echo and pin 7 a
	// light, while 3, 6, 8 and 9 are free. Moving a device here changes which cases are refused,
	// and why.
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"attach", "light", "7"});
	// Moves the light's pin off its reset mode and latch, so that a refused command which reset
	// the pin would show in the bytes.
	sim({"set", "7", "mode", "output", "drive", "1"});
	std::string before = board_bytes();

	Outcome o = tool("hw_sim", GetParam().args);
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.out, "");
	// rfind with position 0 can match only at the start, so this is a prefix test.
	EXPECT_EQ(o.err.rfind("hw_sim: ", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	// For "set 3 mode output colour red" the first pair is valid and pin 3 starts as an input, so
	// equality here means that no pair is applied before all are checked.
	EXPECT_EQ(board_bytes(), before);
}

// What an unknown word's error lists: every device attach takes, every setting of ranger.
constexpr const char *attach_devices = "unknown device 'toaster': light, sensor or ranger (";
// Ends in the opening parenthesis of the hint, so the list has to stop at stall: a setting added
// after it fails the match until it is added here too.
constexpr const char *ranger_settings = "setting 'w': distance, echo, answer, fault, leftover, wallstep or stall (";

// The wiring refusals cover both pins of a ranger: "8 7" has a free trigger and is refused for its
// echo. "5 4" names the ranger's own pins but with the roles exchanged, and "4 6" keeps only one
// of the two, so neither counts as attaching the same device again.
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlToolError,
    ::testing::Values(
	SimError{{}, 2, "no command"}, SimError{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
	SimError{{"set", "32", "mode", "output"}, 2, "bad pin '32': a whole number from 0 to 31"},
	SimError{{"set", "-1", "mode", "output"}, 2, "bad pin '-1': a whole number from 0 to 31"},
	SimError{{"set", "4x", "mode", "output"}, 2, "bad pin '4x'"},
	SimError{{"set", "3", "mode", "output", "drive"}, 2, "pairs"},
	SimError{{"set", "3", "mode", "sideways"}, 2, "bad mode 'sideways'"},
	SimError{{"set", "3", "mode", "output", "colour", "red"}, 2, "unknown setting 'colour'"},
	SimError{{"attach", "ranger", "6", "6"}, 2, "two pins"},
	SimError{{"library", "events"}, 2, "wrong number of arguments for 'library'"},
	SimError{{"library", "events", "maybe"}, 2, "library events is on or off, not 'maybe'"},
	SimError{{"library", "isr", "off"}, 2, "unknown library setting 'isr': events or lag"},
	SimError{{"ranger", "4", "fault", "spike", "3"}, 2, "wrong number of arguments for 'ranger fault'"},
	SimError{
	    {"ranger", "4", "fault", "dip", "3", "past", "5"}, 2, "'ranger fault' takes spike|dip US at US [pulses N]"},
	SimError{{"ranger", "4", "fault", "bounce", "3", "at", "5"}, 2, "wrong number of arguments for 'ranger fault'"},
	SimError{{"ranger", "4", "fault", "stuck", "for", "5"}, 2, "'ranger fault' takes a fault [pulses N]"},
	SimError{{"attach", "toaster", "6"}, 2, attach_devices},
	SimError{{"attach", "ranger", "4", "5", "w", "9"}, 2, "setting 'w': distance or echo ("},
	SimError{{"ranger", "4", "w", "9"}, 2, ranger_settings},
	SimError{{"ranger", "4", "echo", "1e3"}, 2, "bad echo width '1e3'"},
	SimError{{"ranger", "4", "echo", "0"}, 2, "bad echo width '0'"},
	SimError{{"ranger", "4", "distance", "-5"}, 2, "bad distance '-5'"},
	SimError{{"ranger", "4", "fault", "melted"}, 2, "bad fault 'melted'"},
	SimError{{"ranger", "9", "echo", "100"}, 1, "pin 9 has no ranger"},
	SimError{{"sensor", "7", "high"}, 1, "pin 7 has no sensor"},
	SimError{{"clock", "virtual", "0"}, 2, "bad step '0'"},
	SimError{{"clock", "sundial"}, 2, "unknown clock 'sundial'"},
	SimError{{"show", "1", "2"}, 2, "wrong number of arguments for 'show'"},
	SimError{{"help", "me"}, 2, "wrong number of arguments for 'help'"},
	SimError{{"ranger", "4", "wallstep", "5", "past", "5"}, 2, "'ranger wallstep' takes US at US"},
	// An attach never takes another device off the board.
	SimError{{"attach", "light", "4"}, 1, "pin 4 is wired to a ranger's trigger (hw_sim detach 4 first)"},
	SimError{{"attach", "sensor", "5", "high"}, 1, "pin 5 is wired to a ranger's echo"},
	SimError{{"attach", "sensor", "7"}, 1, "pin 7 is wired to a light"},
	SimError{{"attach", "ranger", "7", "8"}, 1, "pin 7 is wired to a light"},
	SimError{{"attach", "ranger", "8", "7"}, 1, "pin 7 is wired to a light"},
	SimError{{"attach", "ranger", "5", "4"}, 1, "pin 5 is wired to a ranger's echo"},
	SimError{{"attach", "ranger", "4", "6"}, 1, "pin 4 is wired to a ranger's trigger"},
	SimError{{"attach", "ranger", "6", "5"}, 1, "pin 5 is wired to a ranger's echo"}),
    [](const auto &p) {
	    // The case without arguments would leave this empty, hence the fixed name for it.
	    std::string words;
	    for (const auto &a : p.param.args)
		    words += "_" + a;
	    return case_name(p.index, words.empty() ? "_no_command" : words);
    });

// Every number on the command line is read by one rule (a sign, digits and,
// for a distance or an echo width, up to 3 decimals), within its limits, and
// refused with the one error numbers share.
struct NumberCase {
	std::vector<std::string> args;
	// The whole of standard error, newline included, unlike SimError's says, which is a part.
	std::string error; // empty: accepted
	// Defaulted so that the builders below can leave it out; stall_case sets it.
	bool virtual_time = false;
};

void PrintTo(const NumberCase &c, std::ostream *os)
{
	*os << "hw_sim";
	for (const auto &a : c.args)
		*os << " '" << a << "'";
}

// Builds the complete line expected: what "pin", text "32" and the pin rule give "hw_sim: bad pin
// '32': a whole number from 0 to 31 (hw_sim help lists the commands)".
std::string bad(const std::string &what, const std::string &text, const std::string &rule)
{
	// The one control byte among the cases, as every message shows it.
	std::string shown = text == "\t1" ? "\\t1" : text;
	return "hw_sim: bad " + what + " '" + shown + "': " + rule + " (hw_sim help lists the commands)\n";
}

// An accepted text must not name pin 4 or 5: the test's ranger is there, and the attach would fail
// with status 1 for the wiring, not for the number.
NumberCase pin_case(const std::string &text, bool ok)
{
	return {{"attach", "light", text}, ok ? "" : bad("pin", text, "a whole number from 0 to 31")};
}

// The largest step, 10000 ns, is still shorter than the echo of the test's ranger, 1000 us or
// 1000000 ns, so the ranger gives no cause to refuse it.
NumberCase step_case(const std::string &text, bool ok)
{
	return {{"clock", "virtual", text}, ok ? "" : bad("step", text, "whole nanoseconds from 50 to 10000")};
}

// The time is held at a valid 0, so only the step can be refused. Zero is left out of a range that
// spans it, which is why "-0" fails as well.
NumberCase wallstep_case(const std::string &text, bool ok)
{
	return {{"ranger", "4", "wallstep", text, "at", "0"},
		ok ? ""
		   : bad("wall clock step", text, "whole microseconds from -1000000000000 to 1000000000000, not 0")};
}

// Holds the step at a valid -5, the counterpart of wallstep_case.
NumberCase at_case(const std::string &text, bool ok)
{
	return {{"ranger", "4", "wallstep", "-5", "at", text},
		ok ? "" : bad("echo time", text, "whole microseconds from 0 to 1000000")};
}

// A stall's numbers, on a board in virtual time.
NumberCase stall_case(const std::string &what, std::vector<std::string> args, const std::string &bad_text,
		      const std::string &rule)
{
	std::vector<std::string> all = {"ranger", "4", "stall"};
	all.insert(all.end(), args.begin(), args.end());
	// An empty rule marks the case as accepted; the last member asks the test for a virtual clock.
	return {all, rule.empty() ? "" : bad(what, bad_text, rule), true};
}

// Another command's numbers: args in full, the one that is bad, its rule ("" for none bad).
NumberCase other_case(const std::string &what, std::vector<std::string> args, const std::string &bad_text,
		      const std::string &rule)
{
	return {std::move(args), rule.empty() ? "" : bad(what, bad_text, rule)};
}

// Names the ranger by its echo pin, 5, where the other ranger cases use the trigger, 4: either pin
// will do.
NumberCase distance_case(const std::string &text, bool ok)
{
	return {{"ranger", "5", "distance", text},
		ok ? "" : bad("distance", text, "centimetres from 0.001 to 1000, up to 3 decimals")};
}

// Attaches the ranger that the test has already wired to 4 and 5, which counts as a change of
// settings and is not refused for the pins.
NumberCase echo_case(const std::string &text, bool ok)
{
	return {{"attach", "ranger", "4", "5", "echo", text},
		ok ? "" : bad("echo width", text, "microseconds from 0.001 to 1000000, up to 3 decimals")};
}

class Number : public ControlTool, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(Number, IsReadByOneRule)
{
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	// Done before the copy of the board is taken, so the change of clock does not count as a
	// change by the command.
	if (GetParam().virtual_time)
		sim({"clock", "virtual"});
	std::string before = board_bytes();
	Outcome o = tool("hw_sim", GetParam().args);
	// For an accepted number only success and silence are checked here; NumbersAreStoredExactly
	// looks at the stored values.
	if (GetParam().error.empty()) {
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(o.err, "");
		return;
	}
	EXPECT_EQ(o.status, 2);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, GetParam().error);
	EXPECT_EQ(board_bytes(), before);
}

// Ranges are tried on both sides of their limits: steps 50 and 10000 pass, 49 and 10001 fail.
// Others are spellings that strtol or strtod would take, such as a leading blank, "0x10", ".5",
// "1e3" or "nan". Numbers too long for 64 bits must not wrap: 18446744073709551617 is 2^64 + 1 and
// would come out as 1, a valid echo width.
INSTANTIATE_TEST_SUITE_P(
    Limits, Number,
    ::testing::Values(
	pin_case("0", true), pin_case("31", true), pin_case("-0", true), pin_case("+7", true), pin_case("32", false),
	pin_case("-1", false), pin_case("", false), pin_case("+", false), pin_case(" 3", false), pin_case("3 ", false),
	pin_case("0x1", false), pin_case("3.0", false), pin_case("99999999999999999999999", false),
	step_case("50", true), step_case("10000", true), step_case("49", false), step_case("10001", false),
	step_case("0", false), step_case("1e3", false), wallstep_case("-1000000000000", true),
	wallstep_case("1000000000000", true), wallstep_case("-1000000000001", false),
	wallstep_case("1000000000001", false), wallstep_case("0", false), wallstep_case("-0", false),
	wallstep_case("-9223372036854775808", false), wallstep_case("9223372036854775808", false), at_case("0", true),
	at_case("1000000", true), at_case("-1", false), at_case("1000001", false), distance_case("0.001", true),
	distance_case("1000", true), distance_case("1000.000", true), distance_case("0", false),
	distance_case("0.0009", false), distance_case("1000.001", false), distance_case("1e-10", false),
	distance_case("1e2", false), distance_case("0x10", false), distance_case(".", false),
	distance_case(".5", false), distance_case("5.", false), distance_case("-5", false), distance_case("", false),
	distance_case("inf", false), distance_case("nan", false), echo_case("0.001", true), echo_case("1000000", true),
	echo_case("+1.5", true), echo_case("0", false), echo_case("0.0001", false), echo_case("1000000.001", false),
	echo_case("1e3", false), echo_case("\t1", false), echo_case("1,5", false),
	echo_case("18446744073709551617", false), stall_case("stall", {"1", "at", "0"}, "", ""),
	stall_case("stall", {"1000000", "at", "1000000", "pulses", "1000"}, "", ""),
	stall_case("stall", {"0", "at", "0"}, "0", "whole microseconds from 1 to 1000000"),
	stall_case("stall", {"1000001", "at", "0"}, "1000001", "whole microseconds from 1 to 1000000"),
	stall_case("stall time", {"5", "at", "1000001"}, "1000001", "whole microseconds from 0 to 1000000"),
	stall_case("pulse count", {"5", "at", "0", "pulses", "0"}, "0", "a whole number from 1 to 1000"),
	stall_case("pulse count", {"5", "at", "0", "pulses", "1001"}, "1001", "a whole number from 1 to 1000"),
	other_case("answer delay", {"ranger", "4", "answer", "1"}, "", ""),
	other_case("answer delay", {"ranger", "4", "answer", "1000000"}, "", ""),
	other_case("answer delay", {"ranger", "4", "answer", "0"}, "0", "whole microseconds from 1 to 1000000"),
	other_case("answer delay", {"ranger", "4", "answer", "1000001"}, "1000001",
		   "whole microseconds from 1 to 1000000"),
	other_case("glitch width", {"ranger", "4", "fault", "spike", "1", "at", "0", "pulses", "1000"}, "", ""),
	other_case("glitch width", {"ranger", "4", "fault", "dip", "1000000", "at", "1000000"}, "", ""),
	other_case("glitch width", {"ranger", "4", "fault", "spike", "0", "at", "5"}, "0",
		   "whole microseconds from 1 to 1000000"),
	other_case("glitch width", {"ranger", "4", "fault", "dip", "1000001", "at", "5"}, "1000001",
		   "whole microseconds from 1 to 1000000"),
	other_case("glitch time", {"ranger", "4", "fault", "dip", "3", "at", "-1"}, "-1",
		   "whole microseconds from 0 to 1000000"),
	other_case("glitch time", {"ranger", "4", "fault", "spike", "3", "at", "1000001"}, "1000001",
		   "whole microseconds from 0 to 1000000"),
	other_case("pulse count", {"ranger", "4", "fault", "spike", "3", "at", "5", "pulses", "0"}, "0",
		   "a whole number from 1 to 1000"),
	other_case("lag", {"library", "lag", "0"}, "", ""), other_case("lag", {"library", "lag", "1000000"}, "", ""),
	other_case("lag", {"library", "lag", "1000001"}, "1000001", "whole microseconds from 0 to 1000000"),
	other_case("lag", {"library", "lag", "0.5"}, "0.5", "whole microseconds from 0 to 1000000")),
    [](const auto &p) {
	    // gtest needs names unique within the suite, and cases such as " 3" and "3 " differ only
	    // in blanks, so the index goes to case_name along with the words.
	    std::string words;
	    for (const auto &a : p.param.args)
		    words += "_" + a;
	    return case_name(p.index, words);
    });

// What a number is stored as: exact to its last decimal.
TEST_F(ControlTool, NumbersAreStoredExactly)
{
	// Reads the board afresh at each call, so the value is the one the latest command left. It
	// suits 8-byte fields only, in the machine's own byte order.
	auto word = [this](std::size_t offset) {
		std::string bytes = board_bytes();
		int64_t value = 0;
		EXPECT_GE(bytes.size(), offset + sizeof value);
		// Copied out because the offset into the string promises no alignment for an int64_t.
		std::memcpy(&value, bytes.data() + offset, sizeof value);
		return value;
	};
	sim({"attach", "ranger", "4", "5", "distance", "0.001"});
	// 100 cm is shown elsewhere as 5882.353 us, so 0.001 cm is about 58.82 ns. Rounding to the
	// nearest gives 59, where cutting off would give 58.
	EXPECT_EQ(word(pin_offset(4, offsetof(hw_pin, echo_ns))), 59) << "0.001 cm is 58.8 ns";
	sim({"ranger", "4", "echo", "1000000"});
	EXPECT_EQ(word(pin_offset(4, offsetof(hw_pin, echo_ns))), 1000000000);
	// Set through the echo pin but read from pin 4's record: a ranger's settings are kept with its
	// trigger. 0.001 us is 1 ns, the smallest echo there is.
	sim({"ranger", "5", "echo", "+0.001"});
	EXPECT_EQ(word(pin_offset(4, offsetof(hw_pin, echo_ns))), 1);
	sim({"ranger", "4", "wallstep", "-1000000000000", "at", "1000000"});
	// 10^12 us times 1000 is 10^15 ns, far beyond 32 bits but well within 64.
	EXPECT_EQ(word(pin_offset(4, offsetof(hw_pin, wall_step_ns))), -1000000000000000LL);
	EXPECT_EQ(word(pin_offset(4, offsetof(hw_pin, wall_at_ns))), 1000000000);
	// The echo is still 1 ns from above; 1000 us makes it 1000000 ns, longer than the 10000 ns
	// step that follows.
	sim({"ranger", "4", "echo", "1000"}); // an echo must outlast the step
	sim({"clock", "virtual", "10000"});
	EXPECT_EQ(word(offsetof(hw_board, step_ns)), 10000);
}

// help, -h and --help print the one list of commands; output that cannot be
// written fails, for every command that prints.
TEST_F(ControlTool, HelpHasThreeNames)
{
	// Kept whole, as the other two names must print exactly the same text.
	Outcome help = tool("hw_sim", {"help"});
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.err, "");
	EXPECT_EQ(help.out.rfind("usage: hw_sim COMMAND [ARGS]\n", 0), 0u) << help.out;
	EXPECT_NE(help.out.find("\n  ranger PIN wallstep US at US"), std::string::npos) << help.out;
	// A setting's values, every one its table has.
	EXPECT_NE(
	    help.out.find("\n  ranger PIN distance CM | echo US | fault none|silent|stuck|early|bounce [pulses N]\n"),
	    std::string::npos)
	    << help.out;
	EXPECT_NE(help.out.find("\n  ranger PIN fault spike|dip US at US [pulses N]\n"), std::string::npos) << help.out;
	EXPECT_NE(help.out.find("mode input|output, pull off|down|up, drive 0|1"), std::string::npos) << help.out;
	EXPECT_EQ(help.out.find('{'), std::string::npos) << help.out;
	for (const char *name : {"-h", "--help"}) {
		Outcome o = tool("hw_sim", {name});
		EXPECT_EQ(o.status, 0) << name;
		EXPECT_EQ(o.out, help.out) << name;
		EXPECT_EQ(o.err, "") << name;
	}
}

class LostOutput : public ControlTool, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(LostOutput, Fails)
{
	sim({"attach", "light", "7"});
	// On Linux every write to /dev/full fails with ENOSPC, whose text ends the message. A program
	// that buffers its output may learn of the failure only at the last flush, so success cannot
	// be reported before that.
	Outcome o = tool_in_shell("hw_sim", GetParam(), ">/dev/full");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: cannot write standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Printing, LostOutput,
			 ::testing::Values(std::vector<std::string>{"path"}, std::vector<std::string>{"help"},
					   std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
					   std::vector<std::string>{"show"}, std::vector<std::string>{"show", "7"}),
			 [](const auto &p) {
				 std::string words;
				 // "--" is tested first because such a word begins with "-" too. The prefixes give
				 // "-h" and "--help" names that stay distinct from "help" even without their
				 // dashes.
				 for (const auto &w : p.param) // -h and --help apart from help
					 words += " " + (w.rfind("--", 0) == 0 ? "long_" + w
							 : w[0] == '-'         ? "short_" + w
									       : w);
				 return words_name(words);
			 });

TEST_F(ControlTool, RangerAndSensorShowTheirWiring)
{
	sim({"attach", "ranger", "4", "5", "distance", "100"});
	EXPECT_EQ(pin(4), "4 mode=input pull=down drive=0 level=0 device=ranger-trigger echo-pin=5 "
			  "echo-us=5882.353 distance-cm=100.00 fault=none");
	// The echo's line gives only its partner; the ranger's settings appear on the trigger's line.
	EXPECT_EQ(pin(5), "5 mode=input pull=down drive=0 level=0 device=ranger-echo trigger-pin=4");
	// A glitch's width and time, and an answer delay but the default, are shown.
	sim({"ranger", "5", "fault", "dip", "3", "at", "2000", "pulses", "2"});
	// The fault was set through pin 5 and this delay through pin 4, yet both must show on pin 4's
	// line.
	sim({"ranger", "4", "answer", "60"});
	EXPECT_EQ(pin(4), "4 mode=input pull=down drive=0 level=0 device=ranger-trigger echo-pin=5 "
			  "echo-us=5882.353 distance-cm=100.00 fault=dip glitch-us=3 glitch-at-us=2000 answer-us=60 "
			  "fault-pulses=2");
	// Clearing the fault must also take glitch-us, glitch-at-us and fault-pulses off the line.
	sim({"ranger", "4", "fault", "none"});
	// The command takes microseconds and the constant is in nanoseconds. Setting the default
	// explicitly must hide answer-us again, which works here only while the constant is a whole
	// number of microseconds.
	sim({"ranger", "4", "answer", std::to_string(HW_ECHO_DELAY_NS / 1000)});
	EXPECT_EQ(pin(4), "4 mode=input pull=down drive=0 level=0 device=ranger-trigger echo-pin=5 "
			  "echo-us=5882.353 distance-cm=100.00 fault=none");
	// Detached by its echo pin, then checked at the trigger.
	sim({"detach", "5"});
	EXPECT_EQ(pin(4), "4 mode=input pull=down drive=0 level=0 device=none") << "a ranger goes whole";
	// Accepted only because the detach freed pin 5 too; a ranger's echo there would refuse a
	// sensor.
	sim({"attach", "sensor", "5", "high"});
	// Level 1 against a pull down and a latch of 0: the sensor decides what the input reads.
	EXPECT_EQ(pin(5), "5 mode=input pull=down drive=0 level=1 device=sensor sensor=high");
	sim({"detach", "5"});
	EXPECT_EQ(pin(5), "5 mode=input pull=down drive=0 level=0 device=none");
}

// Attaching what a pin holds already changes its settings and keeps it
// wired; attaching anything else there is refused (ControlToolError).
TEST_F(ControlTool, AttachingTheSameDeviceAgainChangesItsSettings)
{
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"attach", "ranger", "4", "5", "echo", "2000"});
	EXPECT_EQ(field(4, "echo-us"), "2000.000");
	// The second attach must leave the pairing in place, not just change the width.
	EXPECT_EQ(field(5, "trigger-pin"), "4");
	sim({"attach", "sensor", "6", "high"});
	sim({"attach", "sensor", "6", "low"});
	EXPECT_EQ(field(6, "sensor"), "low");
	sim({"attach", "light", "7"});
	// With no setting to change, the repeated attach must still succeed.
	sim({"attach", "light", "7"});
	EXPECT_EQ(field(7, "device"), "light");
	// A ranger left with one pin by an attach cut short is wired whole again.
	std::string b = board_bytes();
	// Clears the device on the trigger only, so pin 5 remains marked as the echo of a ranger that
	// pin 4 no longer has.
	b[pin_offset(4, offsetof(hw_pin, device))] = HW_DEV_NONE;
	write_board(b);
	// Pin 5 still counts as an echo here, which refuses "attach ranger 6 5"; with its own former
	// trigger the attach has to go through.
	sim({"attach", "ranger", "4", "5"});
	EXPECT_EQ(field(4, "echo-pin"), "5");
	EXPECT_EQ(pin(5).find("unpaired"), std::string::npos) << pin(5);
}

} // namespace
} // namespace hwtest
