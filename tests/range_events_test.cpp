// hw_range takes an edge from the library's edge events only where polling
// lost it, and only where exactly one event lies where polling places it:
// in virtual time, where every figure is exact.

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class RangeEvents : public Range {
protected:
	std::string trace_path() const
	{
		return dir_ + "/trace";
	}

	// hw_range as a user without real-time priority runs it, the one who
	// arms the events; traced.
	std::vector<std::string> unprivileged_argv(bool traced = true)
	{
		std::vector<std::string> argv = {"env"};
		if (traced)
			argv.push_back("HW_SIM_TRACE=" + trace_path());
		for (const auto &word : without_priority())
			argv.push_back(word);
		for (const auto &word : command("hw_range", {std::to_string(trigger), std::to_string(echo)}))
			argv.push_back(word);
		return argv;
	}
	Outcome measure_unprivileged(const std::string &redirection = "")
	{
		std::vector<std::string> argv = unprivileged_argv();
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
// stall of 500 us keeps the polls from an edge, on the first two pulses.
// The first is polled alone, and disturbed, the events are armed for the
// next; rescued, the run reads the distance from its second pulse; left to
// the polled rule, it pings a third time.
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
	std::vector<Pulse> pulses = trigger_pulses(trace_path());
	EXPECT_EQ(pulses.size(), c.pulses);
	EXPECT_EQ(calls("wiringPiISR2"), calls("wiringPiISRStop")) << "armed, never stopped";
	EXPECT_LE(calls("wiringPiISR2"), pulses.size() > 1 ? 1u : 0u) << "armed before a pulse was disturbed";
	// The library's set-up passes inside the module's 60 ms.
	for (std::size_t i = 1; i < pulses.size(); i++)
		EXPECT_LT(pulses[i].rose - pulses[i - 1].ended, 61000000u) << "pulse " << i;
}

const std::string trig = std::to_string(trigger);

// A stall of 500 us at the point given, on the first two pulses.
std::vector<std::string> stall_at(const char *at, const char *us = "500")
{
	return {"ranger", trig, "stall", us, "at", at, "pulses", "2"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeEventRule,
    ::testing::Values(
	EventCase{"fall_rescued", {stall_at("1100")}, "17\n", stamped, 2},
	EventCase{"rise_rescued", {stall_at("100")}, "17\n", stamped, 2},
	// The echo already high at the first poll, which came late.
	EventCase{"first_poll_late", {stall_at("1")}, "17\n", stamped, 2},
	// Inside the echo, where a fall and a new rise could hide: the events
	// show none there, and both edges were polled in time.
	EventCase{"blind_inside_the_echo", {stall_at("600", "300")}, "17\n", 17, 2},
	// The run lost the processor before it timed the pulse's end: the
	// rise's stamp lies before that end, which polling says nothing of.
	EventCase{"rise_stamped_before_the_pulse_end", {stall_at("0")}, "17\n", 17, 3},
	// The polls never saw the line high: no reading, and nothing armed.
	EventCase{"echo_never_seen_high", {stall_at("100", "1300")}, "", 0, 1},
	// No events: the polled rule, as a library without them gives.
	EventCase{"library_without_events", {{"library", "events", "off"}, stall_at("1100")}, "17\n", 17, 3},
	// The echo high at the first poll rose with the pulse: the event says
	// so, and no module answers that soon.
	EventCase{
	    "early_echo_seen_late", {{"ranger", trig, "fault", "early", "pulses", "2"}, stall_at("1")}, "17\n", 17, 3},
	// The fall bounced inside the bracket: two falls and a rise, which no
	// stamp tells apart; the next pulse's polls see the first fall in time.
	EventCase{"bounce_in_the_bracket", {{"ranger", trig, "fault", "bounce"}, stall_at("1100")}, "17\n", 17, 3},
	// The fall landed on just before the poll that saw it: its stamp, the
	// interrupt's latency later, lies past the bracket, where the events
	// say nothing of it.
	EventCase{"fall_stamped_past_the_bracket", {stall_at("1100", "99")}, "17\n", 17, 3},
	// A leftover echo's fall lies before this pulse's end.
	EventCase{"after_a_leftover", {{"ranger", trig, "leftover", "30000"}, stall_at("1100")}, "17\n", stamped, 2},
	// Glitches reach the events as edges: a spike in the rise's stretch, a
	// dip in a blind stretch or in the fall's, each two edges more than the
	// polls place, which no stamp tells from the echo's.
	EventCase{"spike_in_the_rise_stretch",
		  {{"ranger", trig, "fault", "spike", "3", "at", "150", "pulses", "2"}, stall_at("100")},
		  "17\n",
		  17,
		  3},
	EventCase{"dip_in_a_blind_stretch",
		  {{"ranger", trig, "fault", "dip", "3", "at", "500", "pulses", "2"}, stall_at("500", "300")},
		  "17\n",
		  17,
		  3},
	EventCase{"dip_in_the_fall_stretch",
		  {{"ranger", trig, "fault", "dip", "3", "at", "990", "pulses", "2"}, stall_at("1100")},
		  "17\n",
		  17,
		  3},
	// No module answers within 100 us of its pulse: an event of a rise that
	// soon is none of an answer's; at 150 us it is.
	EventCase{"answer_at_60us", {{"ranger", trig, "answer", "60"}, stall_at("10")}, "17\n", 17, 3},
	EventCase{"answer_at_150us", {{"ranger", trig, "answer", "150"}, stall_at("100")}, "17\n", stamped, 2},
	// Events handed over late still come within the run's 20 ms for them.
	EventCase{"events_half_a_ms_late", {{"library", "lag", "500"}, stall_at("1100")}, "17\n", stamped, 2},
	EventCase{"events_3ms_late", {{"library", "lag", "3000"}, stall_at("1100")}, "17\n", stamped, 2},
	// The second pulse's fall bounces in its stretch; the third is placed
	// by its own fall's event, not by the second's, already there.
	EventCase{"events_late_after_a_pulse_in_vain",
		  {{"library", "lag", "3000"},
		   {"ranger", trig, "fault", "bounce", "pulses", "2"},
		   {"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"}},
		  "17\n",
		  stamped,
		  3},
	EventCase{"every_pulse_disturbed_without_events",
		  {{"library", "events", "off"}, {"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"}},
		  "",
		  0,
		  3}),
    [](const auto &p) { return std::string(p.param.name); });

struct SweepCase {
	int echo_us;
	const char *distance;
};

void PrintTo(const SweepCase &c, std::ostream *os)
{
	*os << c.echo_us << " us";
}

class RangeStallSweep : public RangeEvents, public ::testing::WithParamInterface<SweepCase> {};

// A ranger whose fall bounces (low 10 us, high 10 us), and a stall that
// starts while the run waits for the rise and lands anywhere from before
// the rise to past the bounce: whatever the polls see after it (the
// bounce's high alone, at worst), the run prints the echo's distance or
// nothing, polled alone and with the events.
TEST_P(RangeStallSweep, PrintsTheEchoOrNothingWhereverTheStallLands)
{
	const SweepCase &c = GetParam();
	const int rise = 200, fall = rise + c.echo_us;
	std::vector<int> landings = {rise - 50, rise - 5, rise + 5, rise + 50, rise + c.echo_us / 2, fall - 5};
	for (int after = 1; after <= 25; after += 3)
		landings.push_back(fall + after);
	landings.push_back(fall + 40);
	for (bool events : {false, true}) {
		for (int landing : landings) {
			SCOPED_TRACE(std::string(events ? "events" : "polled") + ", landing " +
				     std::to_string(landing));
			// 1 us steps: a run that ends at the bound polls 50,000 times, not 250,000.
			wire(std::to_string(c.echo_us), "1000");
			sim({"library", "events", events ? "on" : "off"});
			sim({"ranger", trig, "fault", "bounce"});
			sim({"ranger", trig, "stall", std::to_string(landing - 100), "at", "100"});
			Outcome o = events ? measure_unprivileged() : measure();
			EXPECT_TRUE(o.out == std::string(c.distance) + "\n" || o.out.empty()) << o.out;
			// Landing in the echo or its bounce, the next pulse reads.
			if (landing < fall + 20) {
				EXPECT_NE(o.out, "");
			}
			sim({"reset"});
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Echoes, RangeStallSweep,
			 ::testing::Values(SweepCase{300, "5"}, SweepCase{600, "10"}, SweepCase{2000, "34"},
					   SweepCase{5882, "100"}),
			 [](const auto &p) { return "echo_" + std::to_string(p.param.echo_us) + "us"; });

// Events that never come in time (handed over a second late) cost a
// disturbed pulse the run's 20 ms wait for them, no more: the run pings
// again, and ends within its bound.
TEST_F(RangeEvents, FallsEventLostOnEveryPulseCostsItsWaitOnly)
{
	wire("1000", "1000");
	sim({"library", "lag", "1000000"});
	// The same run without events, beside it: what the machine's load
	// costs both runs is not the wait's.
	sim({"library", "events", "off"});
	sim({"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"});
	Outcome polled = measure_unprivileged();
	EXPECT_EQ(polled.out, "");
	sim({"library", "events", "on"});
	sim({"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"});
	Outcome o = measure_unprivileged();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(trigger_pulses(trace_path()).size(), 6u);
	// One wait of 20 ms in real time and the library's set-up: none came,
	// so none will (the 60 ms between pulses are board time); an
	// emulator's or a sanitizer's start-up is slower.
	EXPECT_LT(o.took - polled.took, std::chrono::milliseconds(launcher().empty() && !sanitized ? 120 : 1000));
}

// The run's alarm signals the process, and the kernel may hand it to any
// thread that does not block it; the library's thread ends on an
// interrupted wait, as the real one's does.  Its mask, inherited at
// arming, blocks the alarm.
TEST_F(RangeEvents, LibrarysThreadBlocksTheAlarm)
{
	if (!launcher().empty())
		GTEST_SKIP() << "an emulator's threads are its own";
	// A 100 ms echo on the pulse after the disturbed one: a quarter of a
	// million polls, with the library's thread there.
	wire("100000");
	sim({"library", "events", "on"});
	sim({"ranger", trig, "stall", "500", "at", "1100"});
	Process run(unprivileged_argv(false), {board_env(board_)});
	const std::string tasks = "/proc/" + std::to_string(run.pid()) + "/task";
	const unsigned long long alarm_bit = 1ull << (SIGALRM - 1);
	// The other threads' masks, as often as they can be read until the run
	// has ended (its turn at the lock may come late).  A look races the
	// thread's start and end, when its mask changes (1 look in some 1,000
	// has found the alarm let through then); one that lets the alarm
	// through the whole run lets it through at nearly every look.
	int looks = 0, letting_through = 0;
	auto running = [&] {
		std::string stat = read_file("/proc/" + std::to_string(run.pid()) + "/stat");
		auto at = stat.rfind(") ");
		return at != std::string::npos && stat[at + 2] != 'Z';
	};
	while (running()) {
		DIR *d = opendir(tasks.c_str());
		for (dirent *e; d && (e = readdir(d));) {
			if (e->d_name[0] == '.' || std::to_string(run.pid()) == e->d_name)
				continue;
			std::string status = read_file(tasks + "/" + e->d_name + "/status");
			auto at = status.find("SigBlk:");
			if (at == std::string::npos)
				continue;
			looks++;
			letting_through += (std::stoull(status.substr(at + 7), nullptr, 16) & alarm_bit) == 0;
		}
		if (d)
			closedir(d);
	}
	Outcome o = run.wait(default_timeout);
	EXPECT_EQ(o.out, "1700\n");
	ASSERT_GT(looks, 0) << "the library's thread never seen";
	EXPECT_LT(letting_through * 10, looks) << "of " << looks;
}

// Another process holds the echo line, as the kernel lets one at a time:
// the run's request gets no events, and the polled rule decides.
TEST_F(RangeEvents, LineHeldByAnotherProcessLeavesThePolledRule)
{
	wire("1000", "1000");
	sim({"library", "events", "on"});
	sim({"ranger", trig, "stall", "500", "at", "1100"});
	const std::string held = dir_ + "/holder-trace";
	Process holder(command("hw_event_probe", {std::to_string(echo), "3", "-1", "20000", "0", "hold"}),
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

// Armed only once a pulse was disturbed, and then stopped first, whatever
// ends the measurement.
TEST_F(RangeEvents, StopsTheEventsOnEveryPath)
{
	struct Path {
		const char *name;
		std::vector<std::string> setup;
		std::string redirection;
		std::size_t armed;
	};
	for (const Path &p :
	     {Path{"reading_in_time", {}, "", 0},
	      Path{"reading", {"ranger", trig, "stall", "500", "at", "1100"}, "", 1},
	      Path{"every_pulse_disturbed", {"ranger", trig, "stall", "500", "at", "1100", "pulses", "3"}, "", 1},
	      Path{"line_lost", {"ranger", trig, "stall", "500", "at", "1100"}, ">/dev/full", 1}}) {
		SCOPED_TRACE(p.name);
		wire("1000", "1000");
		sim({"library", "events", "on"});
		if (!p.setup.empty())
			sim(p.setup);
		unlink(trace_path().c_str());
		Outcome o = measure_unprivileged(p.redirection);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(calls("wiringPiISR2"), p.armed);
		EXPECT_EQ(calls("wiringPiISRStop"), p.armed);
		sim({"reset"});
	}
}

} // namespace
} // namespace hwtest
