// The library's edge events (wiringPiISR2, wiringPiISRStop), through
// hw_event_probe, which looks them up as a tool would: the edges of the
// line as the board shows it, with the interrupt's stamp; one holder of a
// line at a time; a library without them; the calls' refusals and trace.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <wiringPi.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

constexpr int trigger = 4, echo = 5;
constexpr uint64_t echo_ns = 5000000;
// The interrupt stamps an edge 1 to 4 us after it; the stamp is in whole us.
constexpr uint64_t latency_most_ns = 4000;
constexpr uint64_t setup_ns = 10000000;

struct Event {
	std::string edge;
	unsigned bcm = 0;
	int ok = 0;
	long long us = 0;
	std::string ud;
};

struct Probe {
	Outcome run;
	int isr2 = -99, stop = -99;
	uint64_t setup_ns = 0, arm_ns = 0;
	std::vector<Event> events;
	std::string second;
};

Probe parse_probe(const Outcome &o)
{
	Probe p;
	p.run = o;
	std::size_t at = 0;
	for (std::size_t nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = o.out.substr(at, nl - at);
		unsigned long long n = 0;
		char edge[16], ud[8];
		Event e;
		if (std::sscanf(line.c_str(), "wiringPiISR2 = %d", &p.isr2) == 1 ||
		    std::sscanf(line.c_str(), "wiringPiISRStop = %d", &p.stop) == 1)
			continue;
		if (std::sscanf(line.c_str(), "setup-ns = %llu", &n) == 1)
			p.setup_ns = n;
		else if (std::sscanf(line.c_str(), "arm-ns = %llu", &n) == 1)
			p.arm_ns = n;
		else if (std::sscanf(line.c_str(), "event %15s bcm=%u ok=%d us=%lld ud=%7s", edge, &e.bcm, &e.ok, &e.us,
				     ud) == 5) {
			e.edge = edge;
			e.ud = ud;
			p.events.push_back(e);
		} else if (line.rfind("second = ", 0) == 0)
			p.second = line;
	}
	return p;
}

class Events : public BoardTest {
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		sim({"attach", "ranger", std::to_string(trigger), std::to_string(echo), "echo", "5000"});
	}
	Probe probe(const std::vector<std::string> &args, const std::string &trace = "")
	{
		return parse_probe(trace.empty() ? tool("hw_event_probe", args)
						 : traced(trace, "hw_event_probe", args));
	}
	// A word of the ranger's trigger pin, as the board holds it.
	uint64_t trigger_word(std::size_t field)
	{
		uint64_t v = 0;
		std::string b = board_bytes();
		std::memcpy(&v, b.data() + pin_offset(trigger, field), sizeof v);
		return v;
	}
	// Waits until a probe started meanwhile has armed: its call is in the trace.
	bool armed(const std::string &trace, const std::string &call)
	{
		for (int i = 0; i < 3000; i++) {
			if (read_file(trace).find(call) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}
};

// Each event stamped within the interrupt's latency after the model's edge at_ns.
void expect_stamped(const Event &e, const char *edge, uint64_t at_ns)
{
	EXPECT_EQ(e.edge, edge);
	EXPECT_GT(static_cast<uint64_t>(e.us) * 1000, at_ns) << e.edge;
	EXPECT_LE(static_cast<uint64_t>(e.us) * 1000, at_ns + latency_most_ns) << e.edge;
	EXPECT_EQ(e.bcm, static_cast<unsigned>(hw_header_of(echo)->bcm));
	EXPECT_EQ(e.ok, 1);
	EXPECT_EQ(e.ud, "ok");
}

// Where the model puts an edge: from the pulse's end, the arm, or a leftover echo's end.
enum class At { rise, fall, pulse_end, early_fall, leftover_end };

struct EdgeCase {
	const char *name;
	std::vector<std::string> setting; // after `hw_sim ranger 4`, if any
	int mode;
	std::vector<std::pair<const char *, At>> edges;
};

void PrintTo(const EdgeCase &c, std::ostream *os)
{
	*os << c.name;
}

class EventEdges : public Events, public ::testing::WithParamInterface<EdgeCase> {};

// A pulse as hw_range sends it and polls for, in virtual time: the events
// are the line's edges as the ranger makes them, and only those the mode asks for.
TEST_P(EventEdges, AreTheLinesEdgesWithTheInterruptsStamp)
{
	const EdgeCase &c = GetParam();
	sim({"clock", "virtual"});
	if (!c.setting.empty()) {
		std::vector<std::string> args = {"ranger", std::to_string(trigger)};
		args.insert(args.end(), c.setting.begin(), c.setting.end());
		sim(args);
	}
	Probe p = probe({std::to_string(echo), std::to_string(c.mode), std::to_string(trigger), "200", "0"});
	EXPECT_EQ(p.run.err, "");
	EXPECT_EQ(p.isr2, 0);
	EXPECT_EQ(p.stop, 0);
	uint64_t end = trigger_word(offsetof(hw_pin, pulse_end_ns));
	uint64_t rise = (end + HW_ECHO_DELAY_NS + 999) / 1000 * 1000;
	uint64_t leftover = trigger_word(offsetof(hw_pin, leftover_ns));
	ASSERT_NE(end, 0u);
	ASSERT_EQ(p.events.size(), c.edges.size()) << p.run.out;
	for (std::size_t i = 0; i < c.edges.size(); i++) {
		uint64_t at = 0;
		switch (c.edges[i].second) {
		case At::rise:
			at = rise;
			break;
		case At::fall:
			at = rise + echo_ns;
			break;
		case At::pulse_end:
			at = end;
			break;
		case At::early_fall:
			at = end + echo_ns;
			break;
		case At::leftover_end:
			at = leftover;
			break;
		}
		expect_stamped(p.events[i], c.edges[i].first, at);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Ranger, EventEdges,
    ::testing::Values(
	EdgeCase{"both", {}, INT_EDGE_BOTH, {{"rising", At::rise}, {"falling", At::fall}}},
	EdgeCase{"rising", {}, INT_EDGE_RISING, {{"rising", At::rise}}},
	EdgeCase{"falling", {}, INT_EDGE_FALLING, {{"falling", At::fall}}},
	EdgeCase{"early", {"fault", "early"}, INT_EDGE_BOTH, {{"rising", At::pulse_end}, {"falling", At::early_fall}}},
	// The line is high from before the arm until the leftover's
	// end: its fall is an edge, the pulse's rise under it none.
	EdgeCase{"leftover", {"leftover", "30000"}, INT_EDGE_BOTH, {{"falling", At::leftover_end}}},
	EdgeCase{"stuck", {"fault", "stuck"}, INT_EDGE_BOTH, {}},
	EdgeCase{"silent", {"fault", "silent"}, INT_EDGE_BOTH, {}}),
    [](const ::testing::TestParamInfo<EdgeCase> &i) { return case_name(i.index, i.param.name); });

// Where an edge of the line lies: so far after the pulse's end, or after the echo's rise.
enum class From { end, rise };

struct LineCase {
	const char *name;
	std::vector<std::vector<std::string>> settings; // each after `hw_sim ranger 4`
	uint64_t answer_ns;                             // from the pulse's end to the echo's rise, at least
	std::vector<std::tuple<const char *, From, uint64_t>> edges;
};

void PrintTo(const LineCase &c, std::ostream *os)
{
	*os << c.name;
}

class EventLine : public Events, public ::testing::WithParamInterface<LineCase> {};

// The ranger's line is one: its glitches and its answer delay are where the
// events put them and where a poll reads them.  The probe polls as hw_range
// does, to the first fall after a high: it reads the first two edges.
TEST_P(EventLine, IsWhereReadsAndEventsBothSeeIt)
{
	const LineCase &c = GetParam();
	std::string trace = dir_ + "/trace";
	sim({"clock", "virtual"});
	for (const auto &setting : c.settings) {
		std::vector<std::string> args = {"ranger", std::to_string(trigger)};
		args.insert(args.end(), setting.begin(), setting.end());
		sim(args);
	}
	Probe p =
	    probe({std::to_string(echo), "3", std::to_string(trigger), "2000", std::to_string(c.edges.size())}, trace);
	uint64_t end = trigger_word(offsetof(hw_pin, pulse_end_ns));
	uint64_t rise = (end + c.answer_ns + 999) / 1000 * 1000;
	ASSERT_EQ(p.events.size(), c.edges.size()) << p.run.out;
	std::vector<uint64_t> at;
	for (std::size_t i = 0; i < c.edges.size(); i++) {
		const auto &[edge, from, offset] = c.edges[i];
		at.push_back((from == From::end ? end : rise) + offset);
		expect_stamped(p.events[i], edge, at.back());
	}
	uint64_t high = 0, low = 0;
	for (const TraceCall &call : read_trace(trace)) {
		if (call.t > end && call.call == "digitalRead(5) = 1" && high == 0)
			high = call.t;
		if (high != 0 && call.call == "digitalRead(5) = 0" && low == 0)
			low = call.t;
	}
	ASSERT_GE(at.size(), 2u);
	EXPECT_GE(high, at[0]);
	EXPECT_LT(high, at[0] + 1000);
	EXPECT_GE(low, at[1]);
	EXPECT_LT(low, at[1] + 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Ranger, EventLine,
    ::testing::Values(
	LineCase{
	    "answer_60us", {{"answer", "60"}}, 60000, {{"rising", From::rise, 0}, {"falling", From::rise, echo_ns}}},
	LineCase{
	    "answer_150us", {{"answer", "150"}}, 150000, {{"rising", From::rise, 0}, {"falling", From::rise, echo_ns}}},
	LineCase{"spike",
		 {{"fault", "spike", "3", "at", "50"}},
		 HW_ECHO_DELAY_NS,
		 {{"rising", From::end, 50000},
		  {"falling", From::end, 53000},
		  {"rising", From::rise, 0},
		  {"falling", From::rise, echo_ns}}},
	LineCase{"dip",
		 {{"fault", "dip", "3", "at", "2000"}},
		 HW_ECHO_DELAY_NS,
		 {{"rising", From::rise, 0},
		  {"falling", From::rise, 2000000},
		  {"rising", From::rise, 2003000},
		  {"falling", From::rise, echo_ns}}},
	// A glitch that reaches the echo's edge runs into it: one echo, longer or cut short.
	LineCase{"spike_into_the_echo",
		 {{"fault", "spike", "300", "at", "100"}},
		 HW_ECHO_DELAY_NS,
		 {{"rising", From::end, 100000}, {"falling", From::rise, echo_ns}}},
	LineCase{"dip_past_the_echo",
		 {{"fault", "dip", "10000", "at", "4000"}},
		 HW_ECHO_DELAY_NS,
		 {{"rising", From::rise, 0}, {"falling", From::rise, 4000000}}},
	LineCase{"dip_with_another_answer",
		 {{"answer", "150"}, {"fault", "dip", "1", "at", "10", "pulses", "1"}},
		 150000,
		 {{"rising", From::rise, 0},
		  {"falling", From::rise, 10000},
		  {"rising", From::rise, 11000},
		  {"falling", From::rise, echo_ns}}}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return case_name(i.index, i.param.name); });

// A glitch for a count of pulses is a fault like any: gone on the pulse after them.
TEST_F(Events, GlitchForOnePulseIsGoneOnTheNext)
{
	sim({"clock", "virtual"});
	sim({"ranger", std::to_string(trigger), "fault", "spike", "3", "at", "50", "pulses", "1"});
	const std::string pins[] = {std::to_string(echo), "3", std::to_string(trigger), "2000"};
	EXPECT_EQ(probe({pins[0], pins[1], pins[2], pins[3], "4"}).events.size(), 4u);
	Probe next = probe({pins[0], pins[1], pins[2], pins[3], "2"});
	ASSERT_EQ(next.events.size(), 2u) << next.run.out;
	uint64_t end = trigger_word(offsetof(hw_pin, pulse_end_ns));
	expect_stamped(next.events[0], "rising", (end + HW_ECHO_DELAY_NS + 999) / 1000 * 1000);
}

// The library's thread ends on an interrupted wait, as the real one's does:
// a program that arms with the alarm's signal blocked, as hw_range does,
// gets every edge while its alarm rings; one that leaves the signal to the
// library's thread loses the events from the first ring on.
TEST_F(Events, ThreadArmedWithTheAlarmBlockedOutlastsItsRinging)
{
	sim({"clock", "virtual"});
	// Waits for the two edges: 2 s, or a twentieth of that where none will come.
	auto with = [&](const char *how, const char *wait_ms) {
		return probe({std::to_string(echo), "3", std::to_string(trigger), wait_ms, "2", how});
	};
	Probe blocked = with("alarm", "2000");
	ASSERT_EQ(blocked.events.size(), 2u) << blocked.run.out;
	EXPECT_EQ(blocked.events[0].edge, "rising");
	EXPECT_EQ(blocked.events[1].edge, "falling");
	EXPECT_EQ(blocked.run.out.find("rang = 0\n"), std::string::npos) << "the alarm never rang";
	Probe open = with("alarm-thread", "100");
	EXPECT_LT(open.events.size(), 2u) << open.run.out;
	EXPECT_EQ(open.stop, 0);
}

// Edges a microsecond apart, whose latencies differ by more: however close
// they come, at a step too coarse for a poll to see them, their stamps keep
// the edges' order.
TEST_F(Events, StampsOfEdgesAMicrosecondApartNeverDecrease)
{
	sim({"clock", "virtual", "10000"});
	for (int at_us = 20; at_us < 40; at_us++) {
		sim({"ranger", std::to_string(trigger), "fault", "spike", "1", "at", std::to_string(at_us)});
		Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "4"});
		ASSERT_EQ(p.events.size(), 4u) << p.run.out;
		for (std::size_t i = 1; i < p.events.size(); i++)
			EXPECT_LE(p.events[i - 1].us, p.events[i].us) << "a spike " << at_us << " us after the pulse";
	}
}

// Each line has a holder of its own: a line another process holds leaves
// every other line its events.
TEST_F(Events, LineHeldElsewhereLeavesTheOthersTheirEvents)
{
	const int other = 6;
	std::string trace = dir_ + "/trace";
	sim({"clock", "virtual"});
	Process holder(command("hw_event_probe", {std::to_string(other), "3", "-1", "20000", "0"}),
		       {board_env(board_), "HW_SIM_TRACE=" + trace});
	ASSERT_TRUE(armed(trace, "wiringPiISR2(6, 3) = 0"));
	Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "2"});
	EXPECT_EQ(p.events.size(), 2u) << p.run.out;
	holder.kill_now();
	holder.wait(default_timeout);
}

// The library's lag holds each event back in real time: handed over (its
// trace line's time) that long after its stamp at least, its stamp the edge's.
TEST_F(Events, LagHoldsEachEventBackInRealTime)
{
	constexpr uint64_t lag_ns = 3000000, look_ns = 100000;
	std::string trace = dir_ + "/trace";
	sim({"library", "lag", std::to_string(lag_ns / 1000)});
	EXPECT_NE(tool("hw_sim", {"show"}).out.find("\nlibrary lag-us=3000\n"), std::string::npos);
	Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "200", "2", "sleep"}, trace);
	uint64_t end = trigger_word(offsetof(hw_pin, pulse_end_ns));
	uint64_t rise = (end + HW_ECHO_DELAY_NS + 999) / 1000 * 1000;
	ASSERT_EQ(p.events.size(), 2u) << p.run.out;
	expect_stamped(p.events[0], "rising", rise);
	expect_stamped(p.events[1], "falling", rise + echo_ns);
	std::size_t handed = 0;
	for (const TraceCall &c : read_trace(trace))
		if (c.call.rfind("event(5, ", 0) == 0) {
			uint64_t stamp_ns = std::stoull(c.call.substr(c.call.find(" = ") + 3)) * 1000;
			// The time of the look that handed it over, taken just before the lag's clock.
			EXPECT_GE(c.t + look_ns, stamp_ns + lag_ns) << c.call;
			handed++;
		}
	EXPECT_EQ(handed, 2u);
}

// The probe sleeps through the echo in real time: the edges waited in the
// buffer, stamped when they came, not when they were read.
TEST_F(Events, RealTimeStampsAreTheEdgesHoweverLateTheyAreRead)
{
	Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "200", "2", "sleep"});
	uint64_t end = trigger_word(offsetof(hw_pin, pulse_end_ns));
	uint64_t rise = (end + HW_ECHO_DELAY_NS + 999) / 1000 * 1000;
	ASSERT_EQ(p.events.size(), 2u) << p.run.out;
	expect_stamped(p.events[0], "rising", rise);
	expect_stamped(p.events[1], "falling", rise + echo_ns);
	EXPECT_GE(p.setup_ns, setup_ns);
}

// An edge no ranger's word places (a sensor switched by hw_sim) comes when
// the line shows it, after the arm.
TEST_F(Events, SensorSwitchedWhileArmedGivesItsEdgesInOrder)
{
	const int pin = 6;
	std::string trace = dir_ + "/trace";
	sim({"clock", "virtual"});
	sim({"attach", "sensor", std::to_string(pin), "low"});
	Process holder(command("hw_event_probe", {std::to_string(pin), "3", "-1", "10000", "2"}),
		       {board_env(board_), "HW_SIM_TRACE=" + trace});
	ASSERT_TRUE(armed(trace, "wiringPiISR2(6, 3) = 0"));
	sim({"sensor", std::to_string(pin), "high"});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	sim({"sensor", std::to_string(pin), "low"});
	Probe p = parse_probe(holder.wait(default_timeout));
	ASSERT_EQ(p.events.size(), 2u) << p.run.out;
	EXPECT_EQ(p.events[0].edge, "rising");
	EXPECT_EQ(p.events[1].edge, "falling");
	EXPECT_GT(static_cast<uint64_t>(p.events[0].us) * 1000, p.arm_ns + setup_ns);
	EXPECT_LT(p.events[0].us, p.events[1].us);
	EXPECT_EQ(p.events[0].bcm, static_cast<unsigned>(hw_header_of(pin)->bcm));
}

// As the kernel refuses a second request of a line: another process's arm
// gets nothing while the holder lives, and the line is free once it is
// killed; this process's own second arm gets nothing, the first keeps it.
TEST_F(Events, OneHolderOfALineAtATime)
{
	std::string trace = dir_ + "/trace";
	sim({"clock", "virtual"});
	Process holder(command("hw_event_probe", {std::to_string(echo), "3", "-1", "20000", "0"}),
		       {board_env(board_), "HW_SIM_TRACE=" + trace});
	ASSERT_TRUE(armed(trace, "wiringPiISR2(5, 3) = 0"));

	Probe second = probe({std::to_string(echo), "3", std::to_string(trigger), "100", "0"});
	EXPECT_EQ(second.isr2, 0);
	EXPECT_EQ(second.stop, 0);
	EXPECT_TRUE(second.events.empty()) << second.run.out;

	holder.kill_now();
	holder.wait(default_timeout);
	Probe after = probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "2"});
	EXPECT_EQ(after.events.size(), 2u) << after.run.out;

	Probe twice = probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "2", "twice"});
	EXPECT_EQ(twice.events.size(), 2u) << twice.run.out;
	EXPECT_EQ(twice.second, "second = 0, 0 events");
}

// hw_sim makes the library one without the interface, for a program that
// looks it up; and back.
TEST_F(Events, LibraryWithoutEventsHasNeitherName)
{
	std::string trace = dir_ + "/trace";
	sim({"library", "events", "off"});
	EXPECT_NE(tool("hw_sim", {"show"}).out.find("\nlibrary events=off\n"), std::string::npos);
	Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "100", "0"}, trace);
	EXPECT_EQ(p.run.out, "wiringPiISR2 absent\nwiringPiISRStop absent\n");
	EXPECT_EQ(read_file(trace).find("ISR"), std::string::npos);

	// The setting is the board's: a save keeps it, a reset is power-on's "on", a load brings it back.
	sim({"save", dir_ + "/saved"});
	sim({"reset"});
	EXPECT_EQ(tool("hw_sim", {"show"}).out.find("library"), std::string::npos);
	sim({"load", dir_ + "/saved"});
	EXPECT_NE(tool("hw_sim", {"show"}).out.find("\nlibrary events=off\n"), std::string::npos);
	sim({"library", "events", "on"});
	EXPECT_EQ(tool("hw_sim", {"show"}).out.find("library"), std::string::npos);
	EXPECT_EQ(probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "2"}).events.size(), 2u);
}

// The set-up's 10 ms are board time, and each call and event is traced.
TEST_F(Events, SetUpTakesTenMillisecondsOfBoardTimeAndIsTraced)
{
	std::string trace = dir_ + "/trace";
	sim({"clock", "virtual"});
	Probe p = probe({std::to_string(echo), "3", std::to_string(trigger), "2000", "2"}, trace);
	EXPECT_EQ(p.setup_ns, HW_DEFAULT_STEP_NS + setup_ns);
	ASSERT_EQ(p.events.size(), 2u) << p.run.out;

	std::vector<TraceCall> calls = read_trace(trace);
	std::vector<std::string> ours;
	for (const TraceCall &c : calls)
		if (c.call.rfind("digital", 0) != 0 && c.call.rfind("delay", 0) != 0 && c.call.rfind("pinMode", 0) != 0)
			ours.push_back(c.call);
	EXPECT_EQ(ours, (std::vector<std::string>{"wiringPiSetup() = 0", "wiringPiISR2(5, 3) = 0",
						  "event(5, 2) = " + std::to_string(p.events[0].us),
						  "event(5, 1) = " + std::to_string(p.events[1].us),
						  "wiringPiISRStop(5) = 0"}));
	auto arm = std::find_if(calls.begin(), calls.end(),
				[](const TraceCall &c) { return c.call == "wiringPiISR2(5, 3) = 0"; });
	ASSERT_TRUE(arm != calls.end() && arm + 1 != calls.end());
	EXPECT_EQ(arm->t, p.arm_ns + HW_DEFAULT_STEP_NS);
	EXPECT_EQ((arm + 1)->t, arm->t + setup_ns + HW_DEFAULT_STEP_NS);
}

struct Refusal {
	const char *name;
	std::vector<std::string> args;
	const char *says;
};

void PrintTo(const Refusal &c, std::ostream *os)
{
	*os << c.name;
}

class EventRefusal : public Events, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EventRefusal, IsOneWarningAndMinusOne)
{
	Probe p = probe(GetParam().args);
	EXPECT_EQ(p.run.err, std::string("wiringPi-sim: ") + GetParam().says + "\n");
	EXPECT_NE(p.run.out.find("wiringPiISR2 = -1\n"), std::string::npos) << p.run.out;
	EXPECT_TRUE(p.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EventRefusal,
    ::testing::Values(
	Refusal{"before setup",
		{"5", "3", "-1", "1", "0", "presetup"},
		"wiringPiISR2 called without a successful wiringPiSetup; ignored"},
	Refusal{
	    "off the board", {"32", "3", "-1", "1", "0"}, "wiringPiISR2: pin 32 is not on the board (0-31); ignored"},
	Refusal{"no mode",
		{"5", "0", "-1", "1", "0"},
		"wiringPiISR2: edge mode 0 is not INT_EDGE_FALLING, _RISING or _BOTH; ignored"},
	Refusal{"a mode past both",
		{"5", "4", "-1", "1", "0"},
		"wiringPiISR2: edge mode 4 is not INT_EDGE_FALLING, _RISING or _BOTH; ignored"},
	Refusal{"no function", {"5", "3", "-1", "1", "0", "nullfn"}, "wiringPiISR2: no function to call; ignored"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return case_name(i.index, i.param.name); });

} // namespace
} // namespace hwtest
