// hw_range against a ranger on the simulated board, in virtual time unless
// a test says otherwise: every figure here is exact.

#include <ostream>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

constexpr int trigger = 4, echo = 5;

class Range : public BoardTest {
protected:
	// A ranger whose trigger an earlier run left an output, as hw_range needs.
	void wire(const std::string &echo_us, const std::string &step_ns = "100")
	{
		sim({"attach", "ranger", std::to_string(trigger), std::to_string(echo), "echo", echo_us});
		sim({"set", std::to_string(trigger), "mode", "output"});
		sim({"clock", "virtual", step_ns});
	}

	Outcome measure() { return tool("hw_range", {std::to_string(trigger), std::to_string(echo)}); }

	unsigned long long board_now()
	{
		Outcome o = tool("hw_sim", {"show"});
		auto at = o.out.find("now-ns=");
		EXPECT_NE(at, std::string::npos) << o.out;
		return std::stoull(o.out.substr(at + 7));
	}
};

struct EchoCase {
	const char *echo_us;
	const char *out;
	int status; // as the parent sees it: the low 8 bits
};

void PrintTo(const EchoCase &c, std::ostream *os)
{
	*os << "echo " << c.echo_us << " us";
}


class RangeEcho : public Range, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(RangeEcho, PrintsRoundedCentimetresAndExitsWithTruncatedOnes)
{
	wire(GetParam().echo_us);
	Outcome o = measure();
	EXPECT_EQ(o.out, GetParam().out);
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(field(trigger, "drive"), "0") << "the trigger is left low";
}

INSTANTIATE_TEST_SUITE_P(Echoes, RangeEcho,
			 ::testing::Values(EchoCase{"1000", "17\n", 17}, EchoCase{"5882", "100\n", 99},
					   EchoCase{"23529", "400\n", 143}, EchoCase{"29", "0\n", 0},
					   EchoCase{"30", "1\n", 0}, EchoCase{"0.3", "0\n", 0},
					   EchoCase{"58", "1\n", 0},
					   // the longest echo that still reads: 100 ms
					   EchoCase{"100000", "1700\n", 164}),
			 [](const auto &p) { return case_name(p.index, std::string("echo_") + p.param.echo_us); });

TEST_F(Range, EchoWithinOneMicrosecondTickIsZero)
{
	// 100 ns steps put rise and fall 300 ns apart: the same microsecond.
	wire("0.3");
	Outcome o = measure();
	EXPECT_EQ(o.out, "0\n");
	EXPECT_EQ(o.status, 0);
}

TEST_F(Range, WrongArgumentCountDoesNothing)
{
	for (const auto &args : std::vector<std::vector<std::string>>{{}, {"4"}, {"4", "5", "6"}}) {
		Outcome o = tool("hw_range", args);
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.status, 0);
	}
	EXPECT_FALSE(board_exists()) << "wiringPiSetup was called";
}

TEST_F(Range, ArgumentsConvertAsAtolDoes)
{
	wire("1000");
	Outcome o = tool("hw_range", {" +4", "5 cm"});
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
}

TEST_F(Range, FailedSetupPrintsNothingAndExitsZero)
{
	{
		std::FILE *f = std::fopen(board_.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs("not a board", f);
		std::fclose(f);
	}
	Outcome o = measure();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err.rfind("wiringPi-sim: " + board_ + ": ", 0), 0u) << o.err;
	EXPECT_EQ(board_bytes(), "not a board");
}

struct Fault {
	const char *name;
	std::vector<std::string> setup; // hw_sim commands, after the ranger is wired
	// In real time, where a busy machine may see an echo start late: if other.
	std::vector<std::string> real_time_setup = {};
};

void PrintTo(const Fault &c, std::ostream *os)
{
	*os << c.name;
}


class RangeBound : public Range, public ::testing::WithParamInterface<std::tuple<Fault, bool>> {};

TEST_P(RangeBound, GivesUpAfterTheBoundWithNothingPrinted)
{
	const auto &[fault, real_time] = GetParam();
	wire("1000");
	sim(real_time && !fault.real_time_setup.empty() ? fault.real_time_setup : fault.setup);
	if (real_time)
		sim({"clock", "real"});
	unsigned long long before = real_time ? 0 : board_now();
	Outcome o = measure();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_FALSE(o.timed_out);
	if (real_time) {
		// One 100 ms wait and start-up; far more means a wait without its bound.
		EXPECT_LT(o.took, std::chrono::milliseconds(launcher().empty() ? 2000 : 10000));
	} else {
		// One wait runs out at 100 ms of board time, give or take the pulse.
		unsigned long long spent = board_now() - before;
		EXPECT_GE(spent, 100000000ull);
		EXPECT_LT(spent, 100300000ull);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RangeBound,
    ::testing::Combine(::testing::Values(Fault{"never_answers", {"ranger", "4", "fault", "silent"}},
					 Fault{"stuck_high", {"ranger", "4", "fault", "stuck"}},
					 Fault{"trigger_not_output", {"set", "4", "mode", "input"}},
					 Fault{"echo_past_100ms",
					       {"ranger", "4", "echo", "100002"},
					       {"ranger", "4", "echo", "150000"}}),
		       ::testing::Bool()),
    [](const auto &p) {
	    return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_real_time" : "_virtual_time");
    });

TEST_F(Range, EchoAlreadyHighWhenPulseEndsStartsAtOnce)
{
	wire("1000");
	sim({"ranger", "4", "fault", "early"});
	Outcome o = measure();
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
}

TEST_F(Range, WallClockStepDuringEchoLeavesDistanceAlone)
{
	wire("1000");
	sim({"ranger", "4", "wallstep", "-1000000", "at", "500"});
	Outcome o = measure();
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
	Outcome shown = tool("hw_sim", {"show"});
	EXPECT_NE(shown.out.find("wall-offset-us=-1000000"), std::string::npos) << "the step never happened";
}

TEST_F(Range, MeasuresInRealTime)
{
	sim({"attach", "ranger", "4", "5", "echo", "23529"});
	sim({"set", "4", "mode", "output"});
	// A busy machine may stretch an echo (0.5 cm is 29 us) or preempt the tool
	// at an edge, and an emulator translates code as it first runs, late in
	// the echo's start: a few tries, and the first close reading counts.
	bool emulated = !launcher().empty();
	expect_real_time_reading({"4", "5"}, emulated ? 360 : 400, emulated ? 440 : 401);
}

TEST_F(Range, PinPastTheBoardIsNoRangerAndSaysSo)
{
	wire("1000");
	// Past 32 bits: the same pin on a 64-bit host as on the 32-bit target.
	Outcome o = tool("hw_range", {"4294967300", "5"});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "wiringPi-sim: digitalWrite: pin 2147483647 is not on the board (0-31); ignored\n");
}

} // namespace
} // namespace hwtest
