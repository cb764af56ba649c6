// hw_range against a ranger on the simulated board, in virtual time: every
// figure here is exact.  The real-time readings are in realtime_test.cpp.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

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

TEST_F(Range, ArgumentsConvertAsAtolDoes)
{
	wire("1000");
	Outcome o = tool("hw_range", {" +4", "5 cm"});
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
}

TEST_P(RangeBound, GivesUpAfterTheBoundWithNothingPrinted)
{
	expect_gives_up_in_time(false);
}

INSTANTIATE_TEST_SUITE_P(Faults, RangeBound, ::testing::ValuesIn(ranger_faults),
			 [](const auto &p) { return fault_case_name(p, "_virtual_time"); });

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
