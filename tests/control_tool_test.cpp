// The control tool, hw_sim: what it sets and shows, and the commands it refuses.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

class ControlTool : public BoardTest {};

TEST_F(ControlTool, StateOutlastsProcesses)
{
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"set", "9", "pull", "up"});
	EXPECT_EQ(pin(3), "3 mode=output pull=off drive=1 level=1 device=none");
	EXPECT_EQ(pin(9), "9 mode=input pull=up drive=0 level=1 device=none");
	// An input shows its pull, not the latch it keeps for when it drives again.
	sim({"set", "3", "mode", "input"});
	EXPECT_EQ(pin(3), "3 mode=input pull=off drive=1 level=0 device=none");
}

struct SimError {
	std::vector<std::string> args;
	int status;
	const char *says;
};

void PrintTo(const SimError &c, std::ostream *os)
{
	*os << "hw_sim with " << c.args.size() << " arguments";
}

class ControlToolError : public ControlTool, public ::testing::WithParamInterface<SimError> {};

TEST_P(ControlToolError, IsOneLineAndChangesNothing)
{
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"attach", "light", "7"});
	sim({"set", "7", "mode", "output", "drive", "1"});
	std::string before = board_bytes();

	Outcome o = tool("hw_sim", GetParam().args);
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err.rfind("hw_sim: ", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	EXPECT_EQ(board_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlToolError,
    ::testing::Values(SimError{{}, 2, "no command"}, SimError{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
		      SimError{{"set", "32", "mode", "output"}, 2, "pin 32 is not on the board (0-31)"},
		      SimError{{"set", "-1", "mode", "output"}, 2, "pin -1 is not on the board"},
		      SimError{{"set", "4x", "mode", "output"}, 2, "bad pin '4x'"},
		      SimError{{"set", "3", "mode", "output", "drive"}, 2, "pairs"},
		      SimError{{"set", "3", "mode", "sideways"}, 2, "bad mode 'sideways'"},
		      SimError{{"set", "3", "mode", "output", "colour", "red"}, 2, "unknown setting 'colour'"},
		      SimError{{"attach", "ranger", "6", "6"}, 2, "two pins"},
		      SimError{{"attach", "toaster", "6"}, 2, "unknown device 'toaster'"},
		      SimError{{"ranger", "4", "echo", "1e3"}, 2, "bad echo width '1e3'"},
		      SimError{{"ranger", "4", "echo", "0"}, 2, "bad echo width '0'"},
		      SimError{{"ranger", "4", "distance", "-5"}, 2, "bad distance '-5'"},
		      SimError{{"ranger", "4", "fault", "melted"}, 2, "bad fault 'melted'"},
		      SimError{{"ranger", "9", "echo", "100"}, 1, "pin 9 has no ranger"},
		      SimError{{"sensor", "7", "high"}, 1, "pin 7 has no sensor"},
		      SimError{{"clock", "virtual", "0"}, 2, "bad step '0'"},
		      SimError{{"clock", "sundial"}, 2, "unknown clock 'sundial'"},
		      SimError{{"show", "1", "2"}, 2, "wrong number of arguments for 'show'"}),
    [](const auto &p) {
	    std::string words;
	    for (const auto &a : p.param.args)
		    words += "_" + a;
	    return case_name(p.index, words);
    });

TEST_F(ControlTool, RangerAndSensorShowTheirWiring)
{
	sim({"attach", "ranger", "4", "5", "distance", "100"});
	EXPECT_EQ(pin(4), "4 mode=input pull=off drive=0 level=0 device=ranger-trigger echo-pin=5 "
			  "echo-us=5882.353 distance-cm=100.00 fault=none");
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=0 device=ranger-echo trigger-pin=4");
	sim({"attach", "sensor", "5", "high"});
	EXPECT_EQ(pin(4), "4 mode=input pull=off drive=0 level=0 device=none") << "a ranger goes whole";
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=1 device=sensor sensor=high");
	sim({"detach", "5"});
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=0 device=none");
}

} // namespace
} // namespace hwtest
