// Many processes at once on one board: a board made by many at once,
// writers on every pin, and under load 8 workers each running 1,000 tools
// (HW_STRESS_RUNS; 150 under a launcher), on pins of their own and on pins
// they share.  Nothing is lost, nothing untouched changes, nothing tears.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "workers.hpp"

namespace hwtest {
namespace {

using clock_type = std::chrono::steady_clock;

// A worker's index is also the number of the pin it owns, so pins 0 to 7 belong to one worker
// each. Raising this must not reach the shared pins or the pins set up as untouched.
constexpr int workers = 8;
// These must stay clear of the owned pins and of pins 24 to 28. The last loop of the stress test
// skips them by index, so a third entry needs adding there too.
constexpr int shared_pins[] = {16, 17};

// A worker's own record of what its pin should hold, kept in step with each tool it runs. Mode 1
// is output, pull 1 is down, and drive is the latch, which outlives a change to input.
struct Pin {
	int mode = 0, pull = 0, drive = 0;
};

// The stress test casts a random number from 0 to 3 to this type, so the values must stay
// contiguous from 0 and match that modulus.
enum Op { switch_on, switch_off, level, sense };

// The two times bracket the whole process, so its write to the board fell somewhere between them.
// Runs whose spans overlap may have landed in either order.
struct ToolRun {
	Op op;
	clock_type::time_point start, end;
};

class Concurrent : public BoardTest {};

TEST_F(Concurrent, ProcessesCreatingTheBoardAtOnceShareOne)
{
	// No hw_sim command runs first, so the tools themselves have to make the board.
	std::vector<Process> runs;
	for (int pin = 0; pin < 24; pin++)
		runs.push_back(start("hw_switch", {std::to_string(pin), "1"}));
	// Waiting starts only once all 24 are running; waiting in the loop above would run them one
	// after another and test nothing.
	for (auto &p : runs) {
		Outcome o = p.wait(default_timeout);
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(o.err, "");
	}
	// A 0 among the first 24 means one process replaced the board after another had written to it.
	for (int pin = 0; pin < HW_PINS; pin++)
		EXPECT_EQ(field(pin, "drive"), pin < 24 ? "1" : "0") << "pin " << pin;
}

TEST_F(Concurrent, WritersKeepEveryPin)
{
	sim({"attach", "light", "31"});
	// Each pin's level flips every round: pin 5 gets 1, 0, 1, 0. A lost write therefore leaves the
	// previous round's level behind and is caught.
	for (int round = 0; round < 4; round++) {
		std::vector<Process> runs;
		for (int pin = 0; pin < 30; pin++)
			runs.push_back(start("hw_switch", {std::to_string(pin), std::to_string((pin + round) % 2)}));
		for (auto &p : runs)
			EXPECT_EQ(p.wait(default_timeout).status, 0);
		for (int pin = 0; pin < 30; pin++)
			ASSERT_EQ(field(pin, "drive"), std::to_string((pin + round) % 2)) << "pin " << pin;
	}
	EXPECT_EQ(pin(30), "30 mode=input pull=up drive=0 level=1 device=none") << "untouched pin changed";
	EXPECT_EQ(pin(31), "31 mode=input pull=up drive=0 level=1 device=light lit=no");
}

TEST_F(Concurrent, ProcessesAtOnceLoseNothing)
{
	const char *env = std::getenv("HW_STRESS_RUNS");
	// Text that atoi cannot read gives 0 runs, and the test then fails because the shared pins
	// have no runs to compare.
	const int runs = env ? std::atoi(env) : launcher().empty() ? 1000 : 150;

	// Pins nobody touches, in states worth keeping.
	sim({"attach", "ranger", "24", "25", "echo", "1234.5"});
	sim({"attach", "light", "26"});
	sim({"set", "26", "mode", "output", "drive", "1"});
	sim({"attach", "sensor", "27", "high"});
	sim({"set", "28", "pull", "up", "drive", "1"});
	// The pull starts up so that a pull found down at the end can only come from hw_sense.
	for (int p : shared_pins)
		sim({"set", std::to_string(p), "pull", "up"});
	const std::string before = board_bytes();

	std::mutex lock; // over shared_runs
	Failures failures;
	std::array<std::vector<ToolRun>, std::size(shared_pins)> shared_runs;
	// Each worker touches only its own element, so this needs no lock, unlike shared_runs.
	std::array<Pin, workers> own;

	run_workers(workers, [&](unsigned worker) {
		const int w = static_cast<int>(worker);
		// The seed depends only on the index, so a worker picks the same tools and pins every
		// time; only the interleaving between workers varies.
		std::mt19937 rng(worker * 7919u + 1u);
		Pin &mine = own[worker];
		for (int i = 0; i < runs; i++) {
			// About 3 runs in 10 go to a shared pin, the rest to the worker's own.
			bool shared = rng() % 10 < 3;
			std::size_t which = rng() % std::size(shared_pins);
			int pin = shared ? shared_pins[which] : w;
			auto op = static_cast<Op>(rng() % 4);
			std::vector<std::string> args{std::to_string(pin)};
			const char *name = op == level ? "hw_level" : op == sense ? "hw_sense" : "hw_switch";
			if (op == switch_on || op == switch_off)
				args.push_back(op == switch_on ? "1" : "0");

			auto start = clock_type::now();
			Outcome o = tool(name, args);
			auto end = clock_type::now();

			std::string expect;
			// Nobody else uses this pin, so its output is predictable: hw_level makes it an output
			// and reads back the latch, while hw_sense makes it an input pulled down and reads 0.
			if (!shared) {
				if (op == switch_on || op == switch_off) {
					mine.mode = 1;
					mine.drive = op == switch_on;
				} else if (op == level) {
					mine.mode = 1;
					expect = std::to_string(mine.drive) + "\n";
				} else {
					mine.mode = 0;
					mine.pull = 1;
					expect = "0\n";
				}
			}
			// On a shared pin another worker may write at any moment, so a printed level may be 0
			// or 1 but must still be a whole, well-formed line.
			bool ok =
			    o.status == 0 && o.err.empty() &&
			    (shared ? (op == level || op == sense ? (o.out == "0\n" || o.out == "1\n") : o.out.empty())
				    : o.out == expect);
			if (shared) {
				std::lock_guard<std::mutex> guard(lock);
				shared_runs[which].push_back({op, start, end});
			}
			if (!ok)
				failures.add(std::string(name) + " " + args[0] + ": status " +
					     std::to_string(o.status) + ", printed '" + o.out + "', said '" + o.err +
					     "'");
		}
	});
	failures.report();

	Outcome shown = tool("hw_sim", {"show"});
	ASSERT_EQ(shown.status, 0) << "the board was damaged: " << shown.err;
	const std::string after = board_bytes();
	ASSERT_EQ(after.size(), before.size());

	for (int w = 0; w < workers; w++) {
		const Pin &m = own[static_cast<std::size_t>(w)];
		EXPECT_EQ(field(w, "mode"), m.mode ? "output" : "input") << "pin " << w;
		EXPECT_EQ(field(w, "pull"), m.pull ? "down" : "off") << "pin " << w;
		EXPECT_EQ(field(w, "drive"), std::to_string(m.drive)) << "pin " << w;
	}

	// A shared pin ends as one of the runs that nothing started after ended.
	for (std::size_t s = 0; s < std::size(shared_pins); s++) {
		const auto &all = shared_runs[s];
		// Finds the latest start among the runs that count, then keeps those that had not ended
		// before it. With spans 0-10, 5-20 and 12-15 the latest start is 12: the first run was
		// surely overwritten, while either of the others may have written last.
		auto possibly_last = [&](bool (*counts)(Op)) {
			std::vector<ToolRun> candidates;
			clock_type::time_point latest{};
			for (const auto &r : all)
				if (counts(r.op))
					latest = std::max(latest, r.start);
			for (const auto &r : all)
				if (counts(r.op) && r.end >= latest)
					candidates.push_back(r);
			return candidates;
		};
		std::vector<std::string> modes, drives;
		// Every tool sets the mode, so all runs compete for it; only hw_switch sets the drive, so
		// the next list leaves out the other two tools.
		for (const auto &r : possibly_last([](Op) { return true; }))
			modes.push_back(r.op == sense ? "input" : "output");
		for (const auto &r : possibly_last([](Op op) { return op == switch_on || op == switch_off; }))
			drives.push_back(r.op == switch_on ? "1" : "0");
		int pin = shared_pins[s];
		ASSERT_FALSE(modes.empty() || drives.empty());
		EXPECT_NE(std::find(modes.begin(), modes.end(), field(pin, "mode")), modes.end()) << "pin " << pin;
		EXPECT_NE(std::find(drives.begin(), drives.end(), field(pin, "drive")), drives.end()) << "pin " << pin;
		// Only hw_sense changes the pull, and always to down, so one such run at any time settles
		// it and order does not matter.
		bool sensed = std::any_of(all.begin(), all.end(), [](const ToolRun &r) { return r.op == sense; });
		EXPECT_EQ(field(pin, "pull"), sensed ? "down" : "up") << "pin " << pin;
	}

	// Stored bytes are compared, not the shown fields, so a stray change that show would not print
	// still counts.
	for (int pin = workers; pin < HW_PINS; pin++) {
		if (pin != shared_pins[0] && pin != shared_pins[1]) {
			EXPECT_EQ(pin_bytes(after, pin), pin_bytes(before, pin))
			    << "untouched pin " << pin << " changed";
		}
	}
}

} // namespace
} // namespace hwtest
