// The simulated library's exported calls given odd arguments: each does what
// the C library (or the GPIO library) does, on a board in either clock mode
// and before any board is set up, and none crashes.

#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

// What the C library does with each call hw_clock_probe makes.
const std::string clock_calls = "clock_gettime(MONOTONIC, ts) = 0\n"
				"clock_gettime(MONOTONIC, NULL) = -1 EFAULT\n"
				"clock_gettime(REALTIME, NULL) = -1 EFAULT\n"
				"clock_gettime(unknown, ts) = -1 EINVAL\n"
				"clock_gettime(unknown, NULL) = -1 EINVAL\n"
				"clock_gettime(PROCESS_CPUTIME_ID, ts) = 0\n"
				"gettimeofday(NULL, tz) = 0\n"
				"  tz = 0 0\n"
				"gettimeofday(NULL, NULL) = 0\n"
				"gettimeofday(tv, NULL) = 0\n"
				"  tv_usec in range: yes\n"
				"digitalRead(32) = 0\n";

class ClockCalls : public BoardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClockCalls, KeepTheCLibrarysContract)
{
	sim({"clock", GetParam()});
	Outcome o = tool("hw_clock_probe", {});
	EXPECT_EQ(o.signal, 0) << o.err;
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "before wiringPiSetup\n" + clock_calls + "wiringPiSetup() = 0\n" + clock_calls);
	// A write of any level but LOW drives high; the odd mode and pull change
	// nothing: the pin keeps its reset pull.
	EXPECT_EQ(pin(3), "3 mode=input pull=down drive=1 level=0 device=none");
}

INSTANTIATE_TEST_SUITE_P(Modes, ClockCalls, ::testing::Values("real", "virtual"),
			 [](const auto &p) { return std::string(p.param); });

} // namespace
} // namespace hwtest
