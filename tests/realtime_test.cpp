// hw_range in real time, built apart (hw_realtime_tests) so that CTest runs
// each of these alone: beside the load tests a busy machine would preempt
// the tool at an edge of the echo.

#include <string>

#include <gtest/gtest.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

TEST_F(Range, MeasuresInRealTime)
{
	wire_real_time("23529");
	// A busy machine may stretch an echo (0.5 cm is 29 us) or preempt the tool
	// at an edge, and an emulator translates code as it first runs, late in
	// the echo's start: a few tries, and the first close reading counts.
	bool emulated = !launcher().empty();
	expect_real_time_reading({"4", "5"}, emulated ? 360 : 400, emulated ? 440 : 401);
}

TEST_F(Range, EchoAlreadyHighInRealTime)
{
	wire_real_time("1000");
	sim({"ranger", "4", "fault", "early"});
	expect_real_time_reading({"4", "5"}, launcher().empty() ? 17 : 10, 18);
}

TEST_P(RangeBound, GivesUpAfterTheBoundWithNothingPrinted)
{
	expect_gives_up_in_time(true);
}

INSTANTIATE_TEST_SUITE_P(Faults, RangeBound, ::testing::ValuesIn(ranger_faults),
			 [](const auto &p) { return fault_case_name(p, "_real_time"); });

} // namespace
} // namespace hwtest
