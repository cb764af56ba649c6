// hw_range in real time, built apart (hw_realtime_tests) so that CTest runs
// each of these alone: beside the load tests a busy machine would preempt
// the tool at an edge of the echo.

#include <string>

#include <gtest/gtest.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

// Whatever the machine does meanwhile, an edge seen late makes a reading
// unsound and it is not printed: what is printed is within a centimetre,
// on an idle host, a busy one or under an emulator.
TEST_F(Range, MeasuresInRealTime)
{
	wire_real_time("23529");
	expect_real_time_reading({"4", "5"}, 399, 401);
}

// An echo that rose with its pulse is no module's answer: no reading.
TEST_F(Range, EchoRisenWithThePulseIsNoReadingInRealTime)
{
	wire_real_time("1000");
	sim({"ranger", "4", "fault", "early"});
	Outcome o = measure();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "");
}

TEST_P(RangeBound, GivesUpAfterTheBoundWithNothingPrinted)
{
	expect_gives_up_in_time(true);
}

INSTANTIATE_TEST_SUITE_P(Faults, RangeBound, ::testing::ValuesIn(ranger_faults),
			 [](const auto &p) { return fault_case_name(p, "_real_time"); });

} // namespace
} // namespace hwtest
