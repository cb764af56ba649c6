// hw_range against a ranger on the simulated board, in virtual time: every
// figure here is exact.  The real-time readings are in realtime_test.cpp.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

struct EchoCase {
	const char *step_ns, *echo_us;
	const char *out;
	int status; // as the parent sees it: the low 8 bits
};

void PrintTo(const EchoCase &c, std::ostream *os)
{
	*os << "step " << c.step_ns << " ns, echo " << c.echo_us << " us";
}

class RangeEcho : public Range, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(RangeEcho, PrintsRoundedCentimetresAndExitsWithTruncatedOnes)
{
	wire(GetParam().echo_us, GetParam().step_ns);
	ask_why_too();
	Outcome o = measure();
	EXPECT_EQ(o.out, GetParam().out);
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(field(trigger, "drive"), "0") << "the trigger is left low";
}

// At the default step, and at either end of the step's range, where a
// ranger reads too.  An echo shorter than any module's (2 cm, some 117 us)
// is a glitch: no reading.
INSTANTIATE_TEST_SUITE_P(
    Echoes, RangeEcho,
    ::testing::Values(EchoCase{"100", "1000", "17\n", 17}, EchoCase{"100", "5882", "100\n", 99},
		      EchoCase{"100", "23529", "400\n", 143}, EchoCase{"100", "29", "", 0},
		      EchoCase{"100", "30", "", 0}, EchoCase{"100", "0.3", "", 0}, EchoCase{"100", "58", "", 0},
		      // Either side of the shortest echo.
		      EchoCase{"100", "116.5", "", 0}, EchoCase{"100", "117.5", "2\n", 1},
		      // the longest echo that still reads: 100 ms
		      EchoCase{"100", "100000", "1700\n", 164}, EchoCase{"10000", "5882.353", "100\n", 100},
		      EchoCase{"10000", "10.001", "", 0}, EchoCase{"10000", "100000", "1700\n", 164},
		      EchoCase{"50", "0.051", "", 0}, EchoCase{"50", "29", "", 0}, EchoCase{"50", "30", "", 0},
		      EchoCase{"50", "117.5", "2\n", 1}),
    [](const auto &p) {
	    return case_name(p.index, std::string("step_") + p.param.step_ns + "_echo_" + p.param.echo_us);
    });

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

class RangeTraced : public Range {
protected:
	// hw_range, its GPIO calls traced; pulses gets the trigger pulses it sent.
	Outcome measure_traced(std::vector<Pulse> &pulses)
	{
		std::string trace = dir_ + "/trace";
		Outcome o = traced(trace, "hw_range", {std::to_string(trigger), std::to_string(echo)});
		pulses = trigger_pulses(trace);
		return o;
	}

	// Each pulse after the first leaves once the echoes of the last have
	// died away: it rises at least 60 ms after the last one ended.
	static void expect_pulses_apart(const std::vector<Pulse> &pulses)
	{
		for (std::size_t i = 1; i < pulses.size(); i++) {
			EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, 60000000u) << "pulse " << i;
			EXPECT_LT(pulses[i].rose - pulses[i - 1].ended, 61000000u)
			    << "pulse " << i << " waited too long";
		}
	}
};

struct StallCase {
	const char *name;
	std::vector<std::string> stall; // after `hw_sim ranger 4 stall`
	const char *out;
	int status;
	std::size_t pulses;
};

void PrintTo(const StallCase &c, std::ostream *os)
{
	*os << c.name;
}

class RangeStall : public RangeTraced, public ::testing::WithParamInterface<StallCase> {};

// The echo rises 200 us after the pulse ends (on the microsecond after) and
// falls 1000 us later: a stall of more than 29 us between two polls, where
// an edge lay or could have hidden (waiting for the rise, inside the echo),
// spoils that pulse's reading, and only that pulse's.
TEST_P(RangeStall, ReadsAgainOnlyWhenAnEdgeWasSeenLate)
{
	const StallCase &c = GetParam();
	// 1 us steps: edges seen within 2 us, and a traced run short enough not
	// to keep other tests' runs from the measurement lock they all share.
	wire("1000", "1000");
	std::vector<std::string> arm = {"ranger", std::to_string(trigger), "stall"};
	arm.insert(arm.end(), c.stall.begin(), c.stall.end());
	sim(arm);
	std::vector<Pulse> pulses;
	Outcome o = measure_traced(pulses);
	EXPECT_EQ(o.out, c.out);
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(pulses.size(), c.pulses);
	expect_pulses_apart(pulses);
	EXPECT_EQ(pin(trigger).find("stall-us="), std::string::npos) << "a stall never came: " << pin(trigger);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, RangeStall,
    ::testing::Values(StallCase{"inside_the_echo", {"300", "at", "600"}, "17\n", 17, 2},
		      StallCase{"inside_the_echo_20us", {"20", "at", "600"}, "17\n", 17, 1},
		      StallCase{"waiting_for_the_rise", {"60", "at", "20"}, "17\n", 17, 2},
		      StallCase{"across_the_fall", {"500", "at", "1100"}, "17\n", 17, 2},
		      StallCase{"across_the_rise", {"500", "at", "100"}, "17\n", 17, 2},
		      StallCase{"before_the_first_poll", {"500", "at", "0"}, "17\n", 17, 2},
		      StallCase{"gap_of_20us_over_the_fall", {"20", "at", "1190"}, "17\n", 17, 1},
		      StallCase{"gap_of_40us_over_the_fall", {"40", "at", "1180"}, "17\n", 17, 2},
		      StallCase{"two_pulses_then_a_sound_one", {"500", "at", "1100", "pulses", "2"}, "17\n", 17, 3},
		      StallCase{"every_pulse", {"500", "at", "1100", "pulses", "3"}, "", 0, 3},
		      // Waiting for the rise past its bound: the run ends, no pulse more.
		      StallCase{"past_the_bound", {"150000", "at", "100"}, "", 0, 1}),
    [](const auto &p) { return std::string(p.param.name); });

struct GlitchCase {
	const char *name;
	std::vector<std::string> fault; // after `hw_sim ranger 4 fault`
	const char *out;
	int status;
	std::size_t pulses;
	const char *answer_us = nullptr; // the ranger's answer delay, if not its 200 us
};

void PrintTo(const GlitchCase &c, std::ostream *os)
{
	*os << c.name;
}

class RangeGlitch : public RangeTraced, public ::testing::WithParamInterface<GlitchCase> {};

// The echo rises 200 us after the pulse ends and falls 1000 us later.  A
// high shorter than any module's echo (117 us) is passed over; a glitch
// within 29 us of the echo is no part of it; one farther off but within
// 117 us of it makes the pulse unsound, as a low of that length inside it
// does: no glitch prints a distance other than the echo's.
TEST_P(RangeGlitch, NeverTakesAGlitchForTheEcho)
{
	const GlitchCase &c = GetParam();
	wire("1000");
	std::vector<std::string> set = {"ranger", std::to_string(trigger), "fault"};
	set.insert(set.end(), c.fault.begin(), c.fault.end());
	sim(set);
	if (c.answer_us)
		sim({"ranger", std::to_string(trigger), "answer", c.answer_us});
	std::vector<Pulse> pulses;
	Outcome o = measure_traced(pulses);
	EXPECT_EQ(o.out, c.out);
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(pulses.size(), c.pulses);
	expect_pulses_apart(pulses);
}

INSTANTIATE_TEST_SUITE_P(
    Glitches, RangeGlitch,
    ::testing::Values(GlitchCase{"spike_long_before", {"spike", "3", "at", "50"}, "17\n", 17, 1},
		      // The echo at 600 us: the spike ends 474 us before it.
		      GlitchCase{"spike_of_116us_long_before", {"spike", "116", "at", "10"}, "17\n", 17, 1, "600"},
		      GlitchCase{"spike_of_116us_74us_before", {"spike", "116", "at", "10"}, "", 0, 3},
		      GlitchCase{"spike_beside_the_rise", {"spike", "3", "at", "190"}, "17\n", 17, 1},
		      GlitchCase{"spike_into_the_rise", {"spike", "20", "at", "190"}, "17\n", 17, 1},
		      GlitchCase{"spike_near_the_rise_once", {"spike", "3", "at", "150", "pulses", "1"}, "17\n", 17, 2},
		      GlitchCase{"spike_near_the_rise_every_pulse", {"spike", "3", "at", "150"}, "", 0, 3},
		      GlitchCase{"spike_beside_the_fall", {"spike", "3", "at", "1210"}, "17\n", 17, 1},
		      GlitchCase{
			  "spike_near_the_fall_once", {"spike", "3", "at", "1250", "pulses", "1"}, "17\n", 17, 2},
		      GlitchCase{"dip_of_3us", {"dip", "3", "at", "500"}, "17\n", 17, 1},
		      GlitchCase{"dip_of_28us", {"dip", "28", "at", "500"}, "17\n", 17, 1},
		      GlitchCase{"dip_of_40us_once", {"dip", "40", "at", "500", "pulses", "1"}, "17\n", 17, 2},
		      GlitchCase{"dip_of_116us_every_pulse", {"dip", "116", "at", "500"}, "", 0, 3},
		      // Within 29 us of either end: the reading up to that much short.
		      GlitchCase{"dip_near_the_start", {"dip", "3", "at", "5"}, "17\n", 16, 1},
		      GlitchCase{"dip_near_the_end", {"dip", "3", "at", "995"}, "17\n", 16, 1}),
    [](const auto &p) { return std::string(p.param.name); });

// The stalls above are timed at 1 us steps; the gap before a new pulse holds
// at the default step too, where GPIO calls fall within microseconds.
TEST_F(RangeTraced, PulseAfterALateEdgeWaitsTheWholeGapAtTheDefaultStep)
{
	wire("1000");
	sim({"ranger", std::to_string(trigger), "stall", "500", "at", "1100"});
	std::vector<Pulse> pulses;
	Outcome o = measure_traced(pulses);
	EXPECT_EQ(o.out, "17\n");
	ASSERT_EQ(pulses.size(), 2u);
	expect_pulses_apart(pulses);
}

class RangeBoundPulses : public RangeTraced, public ::testing::WithParamInterface<Fault> {};

TEST_P(RangeBoundPulses, BoundEndsTheRunAfterOnePulse)
{
	// The longest step: a bound is 10,000 polls traced, not a million, and
	// the run holds the measurement lock that every other test's runs share.
	wire("1000", "10000");
	sim(GetParam().setup);
	std::vector<Pulse> pulses;
	Outcome o = measure_traced(pulses);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(pulses.size(), 1u);
}

// A stuck echo sends no pulse at all (range_echo_test.cpp).
INSTANTIATE_TEST_SUITE_P(Faults, RangeBoundPulses, ::testing::Values(ranger_faults[0]),
			 [](const auto &p) { return std::string(p.param.name); });

struct RepeatCase {
	const char *setting, *value; // hw_sim ranger 4 SETTING VALUE
	const char *out;
	int status;
};

void PrintTo(const RepeatCase &c, std::ostream *os)
{
	*os << c.setting << " " << c.value;
}

class RangeRepeat : public Range, public ::testing::WithParamInterface<RepeatCase> {};

// Each run leaves the board's clock elsewhere within a microsecond; the
// reading must not follow it.
TEST_P(RangeRepeat, SameRangerReadsTheSameEveryTime)
{
	const RepeatCase &c = GetParam();
	wire("1000");
	sim({"ranger", std::to_string(trigger), c.setting, c.value});
	for (int run = 0; run < 5; run++) {
		Outcome o = measure();
		EXPECT_EQ(o.out, c.out) << "run " << run;
		EXPECT_EQ(o.status, c.status) << "run " << run;
	}
}

INSTANTIATE_TEST_SUITE_P(Widths, RangeRepeat,
			 ::testing::Values(RepeatCase{"distance", "100", "100\n", 99}, // 5882.353 us
					   RepeatCase{"echo", "29.5", "", 0}),
			 [](const auto &p) {
				 return case_name(p.index, std::string(p.param.setting) + "_" + p.param.value);
			 });

TEST_F(Range, StepOutsideItsRangeOrNoShorterThanAnEchoIsRefused)
{
	wire("0.3");
	const std::string before = board_bytes();
	struct Refused {
		std::vector<std::string> args;
		int status;
		const char *says;
	};
	for (const Refused &r :
	     {Refused{{"clock", "virtual", "49"}, 2, "hw_sim: bad step '49': whole nanoseconds from 50 to 10000"},
	      Refused{{"clock", "virtual", "10001"}, 2, "hw_sim: bad step '10001'"},
	      Refused{{"clock", "virtual", "300"}, 1, "hw_sim: pin 4's echo of 0.300 us does not outlast"},
	      Refused{{"ranger", "4", "echo", "0.1"}, 1, "hw_sim: an echo of 0.100 us does not outlast"},
	      Refused{{"attach", "ranger", "6", "7", "echo", "0.05"}, 1, "hw_sim: an echo of 0.050 us"}}) {
		Outcome o = tool("hw_sim", r.args);
		EXPECT_EQ(o.status, r.status) << r.args[0];
		EXPECT_EQ(o.err.rfind(r.says, 0), 0u) << o.err;
		EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
		EXPECT_EQ(board_bytes(), before) << o.err;
	}
}

TEST_F(Range, ShowsTheDistanceAndWhatIsArmed)
{
	wire("1000");
	sim({"ranger", "4", "wallstep", "-1000000", "at", "500"});
	sim({"ranger", "4", "stall", "500", "at", "1100", "pulses", "2"});
	EXPECT_EQ(pin(trigger), "4 mode=output pull=down drive=0 level=0 device=ranger-trigger echo-pin=5 "
				"echo-us=1000.000 distance-cm=17.00 fault=none wallstep-us=-1000000 at-us=500 "
				"stall-us=500 at-us=1100 pulses=2");
	sim({"ranger", "4", "distance", "100"});
	EXPECT_EQ(field(trigger, "distance-cm"), "100.00");
	// A stall is for virtual time.
	sim({"clock", "real"});
	Outcome o = tool("hw_sim", {"ranger", "4", "stall", "500", "at", "0"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: a stall is in virtual time (hw_sim clock virtual)\n");
}

} // namespace
} // namespace hwtest
