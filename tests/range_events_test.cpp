// hw_range takes an edge from the library's edge events only where polling
// lost it, and only where exactly one event lies where polling places it:
// in virtual time, where every figure is exact.

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

class RangeEvents : public Range {
protected:
	std::string trace_path() const
	{
		return dir_ + "/trace";
	}

	// hw_range as a user without real-time priority runs it; traced.
	Outcome measure_unprivileged(const std::string &redirection = "")
	{
		std::vector<std::string> argv = {"env", "HW_SIM_TRACE=" + trace_path()};
		for (const auto &word : without_priority())
			argv.push_back(word);
		for (const auto &word : command("hw_range", {std::to_string(trigger), std::to_string(echo)}))
			argv.push_back(word);
		if (redirection.empty())
			return run_on_board(argv);
		std::string line;
		for (const auto &word : argv)
			line += "'" + word + "' ";
		return run_on_board({"/bin/sh", "-c", line + redirection});
	}

	// How often the run made each call of the edge interface.
	std::size_t calls(const std::string &name)
	{
		std::size_t n = 0;
		for (const TraceCall &c : read_trace(trace_path()))
			n += c.call.rfind(name + "(", 0) == 0;
		return n;
	}
};

// A stamp is its edge's time plus the interrupt's latency, some
// microseconds: a distance read partly from one prints as the polled one
// does, and its status, truncated, may be one less.
constexpr int stamped = -1;

struct EventCase {
	const char *name;
	std::vector<std::vector<std::string>> setup; // hw_sim commands after the ranger
	const char *out;
	int status; // or stamped: 17 or 16
	std::size_t pulses;
};

void PrintTo(const EventCase &c, std::ostream *os)
{
	*os << c.name;
}

class RangeEventRule : public RangeEvents, public ::testing::WithParamInterface<EventCase> {};

// The echo rises 200 us after the pulse ends and falls 1000 us later; a
// stall of 500 us keeps the polls from an edge.  Rescued, the run reads the
// distance from its first pulse; left to the polled rule, it pings again.
TEST_P(RangeEventRule, TakesAnEventOnlyWherePollingLostTheEdge)
{
	const EventCase &c = GetParam();
	wire("1000", "1000");
	sim({"library", "events", "on"});
	for (const auto &command : c.setup)
		sim(command);
	Outcome o = measure_unprivileged();
	EXPECT_EQ(o.out, c.out);
	if (c.status == stamped)
		EXPECT_TRUE(o.status == 17 || o.status == 16) << o.status;
	else
		EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(trigger_pulses(trace_path()).size(), c.pulses);
	EXPECT_EQ(calls("wiringPiISR2"), calls("wiringPiISRStop")) << "armed, never stopped";
}

const std::string trig = std::to_string(trigger);

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeEventRule,
    ::testing::Values(
	EventCase{"fall_rescued", {{"ranger", trig, "stall", "500", "at", "1100"}}, "17\n", stamped, 1},
	EventCase{"rise_rescued", {{"ranger", trig, "stall", "500", "at", "100"}}, "17\n", stamped, 1},
	// The echo already high at the first poll, which came late.
	EventCase{"first_poll_late", {{"ranger", trig, "stall", "500", "at", "1"}}, "17\n", stamped, 1},
	// The run lost the processor before it timed the pulse's end: the
	// rise's stamp lies before that end, which polling says nothing of.
	EventCase{"rise_stamped_before_the_pulse_end", {{"ranger", trig, "stall", "500", "at", "0"}}, "17\n", 17, 2},
	// The polls never saw the line high: the events' echo is no reading.
	EventCase{"echo_never_seen_high", {{"ranger", trig, "stall", "1300", "at", "100"}}, "", 0, 1},
	// No events: the polled rule, as a library without them gives.
	EventCase{"library_without_events",
		  {{"library", "events", "off"}, {"ranger", trig, "stall", "500", "at", "1100"}},
		  "17\n",
		  17,
		  2},
	// The echo high at the first poll rose with the pulse: the event says
	// so, and no module answers that soon.
	EventCase{"early_echo_seen_late",
		  {{"ranger", trig, "fault", "early", "pulses", "1"}, {"ranger", trig, "stall", "500", "at", "1"}},
		  "17\n",
		  17,
		  2},
	// The fall bounced inside the bracket: two falls, which no stamp
	// tells apart; the next pulse's polls see the first fall in time.
	EventCase{"bounce_in_the_bracket",
		  {{"ranger", trig, "fault", "bounce"}, {"ranger", trig, "stall", "500", "at", "1100"}},
		  "17\n",
		  17,
		  2},
	// A leftover echo's fall lies before this pulse's end.
	EventCase{"after_a_leftover",
		  {{"ranger", trig, "leftover", "30000"}, {"ranger", trig, "stall", "500", "at", "1100"}},
		  "17\n",
		  17,
		  1},
	EventCase{"every_pulse_disturbed_without_events",
		  {{"library", "events", "off"}, {"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"}},
		  "",
		  0,
		  3}),
    [](const auto &p) { return std::string(p.param.name); });

// Another process holds the echo line, as the kernel lets one at a time:
// the run's request gets no events, and the polled rule decides.
TEST_F(RangeEvents, LineHeldByAnotherProcessLeavesThePolledRule)
{
	wire("1000", "1000");
	sim({"library", "events", "on"});
	sim({"ranger", trig, "stall", "500", "at", "1100"});
	const std::string held = dir_ + "/holder-trace";
	Process holder(command("hw_event_probe", {std::to_string(echo), "3", "-1", "20000", "1"}),
		       {board_env(board_), "HW_SIM_TRACE=" + held});
	// It holds the line once its request is traced; under an emulator its
	// start alone may take a while.
	for (int i = 0; i < 1000 && read_file(held).find("wiringPiISR2(") == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_NE(read_file(held).find("wiringPiISR2("), std::string::npos) << "the holder never armed";
	Outcome o = measure_unprivileged();
	holder.kill_now();
	holder.wait(default_timeout);
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
	EXPECT_EQ(trigger_pulses(trace_path()).size(), 2u);
	EXPECT_EQ(calls("wiringPiISR2"), 1u);
	EXPECT_EQ(calls("event"), 0u);
}

// Whatever ends the measurement, the events are stopped first.
TEST_F(RangeEvents, StopsTheEventsOnEveryPath)
{
	struct Path {
		const char *name;
		std::vector<std::string> setup;
		std::string redirection;
	};
	for (const Path &p :
	     {Path{"reading", {}, ""}, Path{"stuck", {"ranger", trig, "fault", "stuck"}, ""},
	      Path{"silent", {"ranger", trig, "fault", "silent"}, ""}, Path{"line_lost", {}, ">/dev/full"}}) {
		SCOPED_TRACE(p.name);
		wire("1000", "1000");
		sim({"library", "events", "on"});
		if (!p.setup.empty())
			sim(p.setup);
		unlink(trace_path().c_str());
		Outcome o = measure_unprivileged(p.redirection);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(calls("wiringPiISR2"), 1u);
		EXPECT_EQ(calls("wiringPiISRStop"), 1u);
		sim({"reset"});
	}
}

} // namespace
} // namespace hwtest
