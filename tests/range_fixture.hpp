// A ranger on the simulated board for hw_range to measure, and the faults
// hw_range must give up on: in virtual time (hw_tests) and in real time
// (hw_realtime_tests, which run alone).
#pragma once

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "board_fixture.hpp"

namespace hwtest {

constexpr int trigger = 4, echo = 5;

// A word quoted for /bin/sh, and a command line as one.
inline std::string quoted(const std::string &word)
{
	std::string q = "'";
	for (char c : word)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

inline std::string shell_line(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &w : argv)
		line += quoted(w) + " ";
	return line;
}

// The words that start a program as a user without real-time priority runs
// it, the one who arms the edge events: root gives up its rights to the
// priority and to locking memory past an ordinary user's limit (8 MiB, as
// Linux gives every user since 5.16).
inline std::vector<std::string> without_priority()
{
	if (geteuid() != 0)
		return {};
	return {"prlimit", "--memlock=8388608:8388608", "setpriv", "--bounding-set=-sys_nice,-ipc_lock"};
}

class Range : public BoardTest {
protected:
	// A ranger whose trigger an earlier run left an output, as hw_range needs,
	// in real time.
	void wire_real_time(const std::string &echo_us)
	{
		sim({"attach", "ranger", std::to_string(trigger), std::to_string(echo), "echo", echo_us});
		sim({"set", std::to_string(trigger), "mode", "output"});
	}

	// The same in virtual time, where every figure is exact, and polled
	// alone, whoever runs the tests: a run without real-time priority would
	// take a late edge from the library's events (range_events_test.cpp).
	void wire(const std::string &echo_us, const std::string &step_ns = "100")
	{
		wire_real_time(echo_us);
		sim({"clock", "virtual", step_ns});
		sim({"library", "events", "off"});
	}

	Outcome measure()
	{
		return tool("hw_range", {std::to_string(trigger), std::to_string(echo)});
	}

	unsigned long long board_now()
	{
		Outcome o = tool("hw_sim", {"show"});
		auto at = o.out.find("now-ns=");
		EXPECT_NE(at, std::string::npos) << o.out;
		return std::stoull(o.out.substr(at + 7));
	}
};

// A trigger pulse as a trace shows it: when it rose and when it ended, in
// board time.
struct Pulse {
	uint64_t rose = 0, ended = 0;
};

// The trigger pulses in the trace file at path (HW_SIM_TRACE), of every run
// that wrote there, in order; a line that is no trace line fails the test.
inline std::vector<Pulse> trigger_pulses(const std::string &path, int pin = trigger, int *torn = nullptr)
{
	const std::string high = "digitalWrite(" + std::to_string(pin) + ", 1)";
	const std::string low = "digitalWrite(" + std::to_string(pin) + ", 0)";
	std::vector<Pulse> pulses;
	bool up = false;
	for (const TraceCall &c : read_trace(path, torn)) {
		if (c.call == high && !up)
			pulses.push_back(Pulse{c.t, 0});
		else if (c.call == low && up)
			pulses.back().ended = c.t;
		up = c.call == high || (up && c.call != low);
	}
	return pulses;
}

struct Fault {
	const char *name;
	std::vector<std::string> setup; // hw_sim commands, after the ranger is wired
	// In real time, where a busy machine may see an echo start late: if other.
	std::vector<std::string> real_time_setup = {};
	// What the library says of it on standard error, the whole run.
	const char *says = "";
};

inline void PrintTo(const Fault &c, std::ostream *os)
{
	*os << c.name;
}

inline const std::vector<Fault> ranger_faults = {
    Fault{"never_answers", {"ranger", "4", "fault", "silent"}}, Fault{"stuck_high", {"ranger", "4", "fault", "stuck"}},
    Fault{"trigger_not_output",
	  {"set", "4", "mode", "input"},
	  {},
	  "wiringPi-sim: digitalWrite: pin 4 is an input: the write leaves no pulse\n"},
    Fault{"echo_past_100ms", {"ranger", "4", "echo", "100002"}, {"ranger", "4", "echo", "150000"}}};

class RangeBound : public Range, public ::testing::WithParamInterface<Fault> {
protected:
	void expect_gives_up_in_time(bool real_time)
	{
		const Fault &fault = GetParam();
		ask_why_too();
		wire("1000");
		sim(real_time && !fault.real_time_setup.empty() ? fault.real_time_setup : fault.setup);
		if (real_time)
			sim({"clock", "real"});
		unsigned long long before = real_time ? 0 : board_now();
		Outcome o = measure();
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(o.err, fault.says);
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
};

// A test name for a fault in the given time.
inline std::string fault_case_name(const ::testing::TestParamInfo<Fault> &p, const char *time)
{
	return std::string(p.param.name) + time;
}

} // namespace hwtest
