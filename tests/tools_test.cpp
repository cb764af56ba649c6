// hw_switch, hw_sense and hw_level, alone and meeting through the board;
// and the command line and set-up rules all four tools share, hw_range too.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

// Runs the command-line tools against a simulated board and checks both what they print and what
// they leave on the pins. A test typically prepares the board with sim(), runs one or more tools,
// then reads the pins back with field() or pin(). The board keeps its state between those runs, so
// the order of calls matters: a level that hw_switch latched is what a later hw_level reports. The
// parameterised suites repeat one check over tables of arguments, sensors and commands.
constexpr int light = 7, sensor = 6;

class Tools : public BoardTest {
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		ask_why_too();
	}
	// The output must match exactly, newline included. Status 0 is demanded too, so a successful
	// hw_range run does not fit here: its status is the reading.
	void expect_quiet(const Outcome &o, const std::string &out = "")
	{
		EXPECT_EQ(o.out, out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.status, 0);
	}
};

struct State {
	const char *arg;
	int writes; // the level written, or -1 for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of State.
// The quotes make a leading space visible.
void PrintTo(const State &c, std::ostream *os)
{
	*os << "state '" << c.arg << "'";
}

class SwitchState : public Tools, public ::testing::WithParamInterface<State> {};

TEST_P(SwitchState, MakesAnOutputAndWritesOnlyZeroOrOne)
{
	// From each latched level, so that "no write" shows against both.
	for (int before : {0, 1}) {
		sim({"set", "7", "mode", "input", "drive", std::to_string(before)});
		expect_quiet(tool("hw_switch", {"7", GetParam().arg}));
		// For "2" the latch must survive, 0 in the first pass and 1 in the second; for "on" a 0 is
		// written, so both passes end at 0.
		int level = GetParam().writes < 0 ? before : GetParam().writes;
		EXPECT_EQ(field(light, "mode"), "output");
		EXPECT_EQ(field(light, "drive"), std::to_string(level)) << "latched " << before;
	}
}

// Text converts by its leading number, so "1.9" counts as 1 and "on" as 0. The two long numbers
// would both become 1 if cut to 32 bits, so they catch a narrowing before the comparison.
INSTANTIATE_TEST_SUITE_P(States, SwitchState,
			 ::testing::Values(State{"1", 1}, State{"0", 0}, State{"2", -1}, State{"-1", -1},
					   State{"10", -1}, State{"1.9", 1}, State{" 1", 1}, State{"+1", 1},
					   State{"on", 0}, State{"off", 0}, State{"", 0},
					   // 2^32 + 1: neither 1 nor 0, on a 32- or 64-bit long
					   State{"4294967297", -1}, State{"-4294967295", -1}),
			 [](const auto &p) { return case_name(p.index, std::string("state_") + p.param.arg); });

TEST_F(Tools, SwitchThenLevelReadsTheLightBack)
{
	sim({"attach", "light", "7"});
	expect_quiet(tool("hw_switch", {"7", "1"}));
	EXPECT_EQ(field(light, "lit"), "yes");
	expect_quiet(tool("hw_level", {"7"}), "1\n");
	expect_quiet(tool("hw_level", {"7"}), "1\n");
	EXPECT_EQ(pin(light), "7 mode=output pull=up drive=1 level=1 device=light lit=yes");

	expect_quiet(tool("hw_switch", {"7", "0"}));
	expect_quiet(tool("hw_level", {"7"}), "0\n");
	EXPECT_EQ(pin(light), "7 mode=output pull=up drive=0 level=0 device=light lit=no");
}

TEST_F(Tools, LevelMakesAnInputAnOutputWithoutWriting)
{
	// Pull and latch are set against each other: as an input the pin would read 0 through the
	// pull-down, so a printed 1 shows it became an output before the read.
	sim({"set", "7", "mode", "input", "pull", "down", "drive", "1"});
	expect_quiet(tool("hw_level", {"7"}), "1\n");
	EXPECT_EQ(pin(light), "7 mode=output pull=down drive=1 level=1 device=none");
}

TEST_F(Tools, SenseTakesAnOutputBackToAnInputWithPullDown)
{
	sim({"attach", "light", "7"});
	sim({"set", "7", "pull", "up"});
	expect_quiet(tool("hw_switch", {"7", "1"}));
	// Without a light that is lit first, lit=no at the end would prove nothing.
	ASSERT_EQ(field(light, "lit"), "yes");
	expect_quiet(tool("hw_sense", {"7"}), "0\n");
	EXPECT_EQ(pin(light), "7 mode=input pull=down drive=1 level=0 device=light lit=no");
}

struct Sensed {
	const char *output; // what the sensor drives; "" for no sensor
	const char *pull;   // the pull the pin had before
	const char *prints;
};

void PrintTo(const Sensed &c, std::ostream *os)
{
	*os << "sensor '" << c.output << "' pull " << c.pull;
}

class SenseReading : public Tools, public ::testing::WithParamInterface<Sensed> {};

TEST_P(SenseReading, PrintsWhatThePinCarries)
{
	if (*GetParam().output)
		sim({"attach", "sensor", "6", GetParam().output});
	sim({"set", "6", "pull", GetParam().pull});
	expect_quiet(tool("hw_sense", {"6"}), GetParam().prints);
	EXPECT_EQ(field(sensor, "mode"), "input");
	EXPECT_EQ(field(sensor, "pull"), "down");
}

// With "open" or no sensor nothing drives the pin, so the pull decides: starting from "up", a 0
// shows that hw_sense set its pull-down before reading.
INSTANTIATE_TEST_SUITE_P(Sensors, SenseReading,
			 ::testing::Values(Sensed{"high", "off", "1\n"}, Sensed{"low", "up", "0\n"},
					   Sensed{"open", "up", "0\n"}, Sensed{"", "up", "0\n"},
					   Sensed{"high", "up", "1\n"}),
			 [](const auto &p) {
				 return case_name(p.index,
						  std::string("sensor_") + p.param.output + "_pull_" + p.param.pull);
			 });

TEST_F(Tools, SwitchMakesTheTriggerAnOutputSoRangeMeasures)
{
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"clock", "virtual"});
	Outcome before = tool("hw_range", {"4", "5"});
	EXPECT_EQ(before.out, "");
	EXPECT_EQ(before.status, 0);
	expect_quiet(tool("hw_switch", {"4", "0"}));
	Outcome after = tool("hw_range", {"4", "5"});
	// An echo of 1000 us is about 17 cm there and back, and hw_range exits with the same number.
	EXPECT_EQ(after.out, "17\n");
	EXPECT_EQ(after.status, 17);
}

TEST_F(Tools, PinArgumentsConvertAsAtolDoes)
{
	expect_quiet(tool("hw_switch", {"7 light", "1"}));
	EXPECT_EQ(field(light, "drive"), "1");
	expect_quiet(tool("hw_switch", {"porch", "1"}));
	EXPECT_EQ(field(0, "drive"), "1") << "no leading digits is pin 0";
	// Reads back the 1 that the first call latched on pin 7.
	expect_quiet(tool("hw_level", {"  +7"}), "1\n");
}

TEST_F(Tools, UnwrittenReadingIsAFailure)
{
	for (const char *name : {"hw_sense", "hw_level"}) {
		// /dev/full opens normally but refuses every write, so only the output is lost and the
		// status must tell of it.
		Outcome o = tool_in_shell(name, {"6"}, ">/dev/full");
		EXPECT_EQ(o.status, 1) << name;
		EXPECT_EQ(o.err, "") << name;
	}
}

struct Command {
	const char *tool;
	std::vector<std::string> args;
};

std::string command_case_name(const ::testing::TestParamInfo<Command> &p)
{
	std::string words = p.param.tool;
	for (const auto &a : p.param.args)
		words += "_" + a;
	return case_name(p.index, words);
}

void PrintTo(const Command &c, std::ostream *os)
{
	*os << c.tool;
	for (const auto &a : c.args)
		*os << " '" << a << "'";
}

class WrongArgumentCount : public Tools, public ::testing::WithParamInterface<Command> {};

TEST_P(WrongArgumentCount, DoesNothingAndSetsUpNoBoard)
{
	// No sim() call may come before this, since it would create the board file that the next check
	// expects to be absent.
	expect_quiet(tool(GetParam().tool, GetParam().args));
	EXPECT_FALSE(board_exists()) << "wiringPiSetup was called";
}

INSTANTIATE_TEST_SUITE_P(Tools, WrongArgumentCount,
			 ::testing::Values(Command{"hw_range", {}}, Command{"hw_range", {"4"}},
					   Command{"hw_range", {"4", "5", "6"}}, Command{"hw_switch", {}},
					   Command{"hw_switch", {"7"}}, Command{"hw_switch", {"7", "1", "1"}},
					   Command{"hw_sense", {}}, Command{"hw_sense", {"6", "6"}},
					   Command{"hw_level", {}}, Command{"hw_level", {"7", "7"}}),
			 command_case_name);

struct FailedSetup {
	Command command;
	int status; // hw_range has no failure status: every status is a reading
};

void PrintTo(const FailedSetup &c, std::ostream *os)
{
	*os << c.command.tool;
}

class SetupFailure : public Tools, public ::testing::WithParamInterface<FailedSetup> {};

TEST_P(SetupFailure, SaysSoInOneLineAndTouchesNoPin)
{
	write_board("not a board");
	Outcome o = tool(GetParam().command.tool, GetParam().command.args);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": not a board file\n");
	EXPECT_EQ(board_bytes(), "not a board");
}

// Each command has a valid argument count; otherwise the tool would stop before set-up and never
// meet the bad board file.
INSTANTIATE_TEST_SUITE_P(Tools, SetupFailure,
			 ::testing::Values(FailedSetup{{"hw_range", {"4", "5"}}, 0},
					   FailedSetup{{"hw_switch", {"7", "1"}}, 1},
					   FailedSetup{{"hw_sense", {"6"}}, 1}, FailedSetup{{"hw_level", {"7"}}, 1}),
			 [](const auto &p) { return std::string(p.param.command.tool); });

} // namespace
} // namespace hwtest
