// Each tool with thousands of generated argument vectors, every run checked
// against a small model of the tool's contract: the argument count rule,
// atol as the target computes it, and the GPIO calls the tool makes.
//
// HW_FUZZ_CASES sets the cases per tool (10,000 natively, 300 under a
// launcher); HW_FUZZ_SEED replays a run, whose seed every run prints.

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "workers.hpp"

namespace hwtest {
namespace {

constexpr int pins = HW_PINS;

struct Pin {
	uint32_t mode = 0, pull = 0, drive = 0;
	bool operator==(const Pin &) const = default;
};
using Pins = std::array<Pin, pins>;

Pins read_pins(const std::string &bytes)
{
	Pins p{};
	if (bytes.size() != sizeof(hw_board))
		return p;
	for (int i = 0; i < pins; i++) {
		hw_pin record;
		std::memcpy(&record, pin_bytes(bytes, i).data(), sizeof record);
		p[static_cast<std::size_t>(i)] = {record.mode, record.pull, record.drive};
	}
	return p;
}

// The target's long: 32 bits on a 32-bit ARM board, saturating as atol does.
int long_bits()
{
	const char *e = std::getenv("HW_TEST_ELF");
	if (e && std::string(e).rfind("ELF32", 0) == 0)
		return 32;
	return static_cast<int>(sizeof(long) * 8);
}

int64_t model_atol(const std::string &s, int bits)
{
	const uint64_t limit = uint64_t{1} << (bits - 1); // |LONG_MIN|; LONG_MAX is one less
	std::size_t i = 0;
	while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
		i++;
	bool negative = false;
	if (i < s.size() && (s[i] == '+' || s[i] == '-'))
		negative = s[i++] == '-';
	uint64_t v = 0;
	for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
		auto digit = static_cast<uint64_t>(s[i] - '0');
		v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
	}
	if (negative)
		return v == limit ? INT64_MIN >> (64 - bits) : -static_cast<int64_t>(v);
	return static_cast<int64_t>(std::min(v, limit - 1));
}

// The pin a tool takes a number for: wiringPi's 0-31, else none (-1), which
// no tool passes to the library.
int model_pin(const std::string &s, int bits)
{
	int64_t v = model_atol(s, bits);
	return v >= 0 && v <= 31 ? static_cast<int>(v) : -1;
}

struct Expect {
	std::string out, err;
	int status = 0;
	Pins after;
};

// The board every case starts from: a ranger (trigger 4, echo 5), a sensor
// driving pin 6 high, pin 9 pulled up, pin 10 driving high, virtual time.
// The board's fixed pull-ups are its header table's (GPIO2 and GPIO3).
constexpr int trigger = 4, echo = 5, sensor = 6;

// What pin reads on the board above before a tool runs: an output its
// latch, an input what drives it, else its pull-up or the board's.
int level(const Pins &board, int pin)
{
	const Pin &p = board[static_cast<std::size_t>(pin)];
	if (p.mode == 1)
		return static_cast<int>(p.drive);
	if (pin == sensor || pin == echo)
		return pin == sensor;
	return p.pull == 2 || hw_header_fixed_pull_up(pin); // PUD_UP
}

// The line a tool that makes pin an output adds: the echo and the sensor
// drive their lines, so an output there fights them.
std::string conflict(int pin)
{
	if (pin != echo && pin != sensor)
		return "";
	return conflict_line("pinMode", pin, pin == echo ? HW_DEV_ECHO : HW_DEV_SENSOR);
}

// The arguments a tool takes; 0 for one the model below does not know.
std::size_t arity(const std::string &tool)
{
	if (tool == "hw_range" || tool == "hw_switch")
		return 2;
	return tool == "hw_sense" || tool == "hw_level" ? 1 : 0;
}

Expect model(const std::string &tool, const std::vector<std::string> &args, const Pins &before, int bits)
{
	Expect e;
	e.after = before;
	if (args.size() != arity(tool))
		return e;
	int pin = model_pin(args[0], bits);
	bool refused = pin < 0 || (tool == "hw_range" && model_pin(args[1], bits) < 0);
	if (refused) {
		// Refused before the library hears of it: a failure, except to
		// hw_range, whose every status is a reading.
		e.status = tool == "hw_range" ? 0 : 1;
		return e;
	}
	Pin *p = &e.after[static_cast<std::size_t>(pin)];

	if (tool == "hw_range") {
		int echo_pin = model_pin(args[1], bits);
		// An echo line high before the pulse is waited out; one that
		// never falls sends no pulse at all.
		if (echo_pin < 0 || level(before, echo_pin))
			return e;
		p->drive = 0;
		if (pin == trigger && echo_pin == echo) {
			e.out = "17\n";
			e.status = 17;
		}
	} else if (tool == "hw_switch") {
		p->mode = 1;
		e.err = conflict(pin);
		int64_t state = model_atol(args[1], bits);
		if (state == 0 || state == 1)
			p->drive = static_cast<uint32_t>(state);
	} else if (tool == "hw_sense") {
		p->mode = 0;
		p->pull = 1;
		e.out = pin == sensor || hw_header_fixed_pull_up(pin) ? "1\n" : "0\n";
	} else {
		p->mode = 1;
		e.err = conflict(pin);
		e.out = std::to_string(p->drive) + "\n";
	}
	return e;
}

std::string random_arg(std::mt19937_64 &rng)
{
	static const char *const edges[] = {"0",
					    "1",
					    "4",
					    "5",
					    "6",
					    "8",
					    "9",
					    "10",
					    "31",
					    "32",
					    "-1",
					    "2147483647",
					    "2147483648",
					    "-2147483648",
					    "-2147483649",
					    "4294967296",
					    "4294967297",
					    "9223372036854775807",
					    "9223372036854775808",
					    "-9223372036854775809",
					    "99999999999999999999999999"};
	auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
	std::string s;
	switch (pick(8)) {
	case 0: // any bytes but NUL, which an argument cannot hold
		for (std::size_t n = pick(8); n > 0; n--)
			s += static_cast<char>(1 + pick(255));
		return s;
	case 1:
		return "";
	case 2:
		return edges[pick(std::size(edges))];
	case 3: { // blanks, a sign, digits, trailing text
		static const char blanks[] = " \t\n\v\f\r";
		for (std::size_t n = pick(3); n > 0; n--)
			s += blanks[pick(6)];
		s += "+- "[pick(3)];
		for (std::size_t n = 1 + pick(4); n > 0; n--)
			s += static_cast<char>('0' + pick(10));
		if (pick(2))
			s += std::string(".x cm\xff")[pick(6)];
		return s;
	}
	case 4: // a long run of digits
		for (std::size_t n = 1 + pick(30); n > 0; n--)
			s += static_cast<char>('0' + pick(10));
		return pick(2) ? "-" + s : s;
	default: // a pin or state near the board's
		return std::to_string(static_cast<int>(pick(40)) - 4);
	}
}

std::string shown(const std::vector<std::string> &args)
{
	std::ostringstream o;
	for (const auto &a : args) {
		o << " '";
		for (char ch : a) {
			auto c = static_cast<unsigned char>(ch);
			if (c < 32 || c >= 127 || c == '\'')
				o << "\\x" << std::hex << static_cast<int>(c) << std::dec;
			else
				o << ch;
		}
		o << "'";
	}
	return o.str();
}

class Fuzz : public BoardTest, public ::testing::WithParamInterface<const char *> {
protected:
	std::string template_board()
	{
		sim({"attach", "ranger", "4", "5", "echo", "1000"});
		sim({"set", "4", "mode", "output"});
		sim({"attach", "sensor", "6", "high"});
		sim({"set", "9", "pull", "up"});
		sim({"set", "10", "mode", "output", "drive", "1"});
		// 10 us steps: a wait that runs out takes 10,000 calls, not a million.
		sim({"clock", "virtual", "10000"});
		return board_bytes();
	}
};

TEST_P(Fuzz, EveryRunMatchesTheModel)
{
	const std::string name = GetParam();
	ASSERT_NE(arity(name), 0u) << name << " has no model: add its contract to model()";
	const char *cases_env = std::getenv("HW_FUZZ_CASES");
	const char *seed_env = std::getenv("HW_FUZZ_SEED");
	const int cases = cases_env ? std::atoi(cases_env) : launcher().empty() ? 10000 : 300;
	const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 0) : std::random_device{}();
	const int bits = long_bits();
	std::printf("%s: %d cases, HW_FUZZ_SEED=%" PRIu64 "\n", name.c_str(), cases, seed);

	const std::string fresh = template_board();
	const Pins start = read_pins(fresh);
	const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
	Failures failures;
	std::atomic<int> ran = 0;

	run_workers(workers, [&](unsigned w) {
		std::mt19937_64 rng(seed + w);
		std::string board = dir_ + "/board" + std::to_string(w);
		for (int i = static_cast<int>(w); i < cases; i += static_cast<int>(workers)) {
			std::vector<std::string> args;
			std::size_t want = arity(name);
			std::size_t count = rng() % 4 ? want : rng() % 4;
			for (std::size_t a = 0; a < count; a++)
				args.push_back(random_arg(rng));

			write_file(board, fresh);
			Outcome o = run(command(name, args), {board_env(board)}, default_timeout);
			Pins after = read_pins(read_file(board));

			Expect e = model(name, args, start, bits);
			std::string why;
			if (o.timed_out || o.signal)
				why = o.timed_out ? "hung" : "killed by signal " + std::to_string(o.signal);
			else if (o.status != e.status)
				why = "status " + std::to_string(o.status) + ", model " + std::to_string(e.status);
			else if (o.out != e.out)
				why = "printed '" + o.out + "', model '" + e.out + "'";
			else if (o.err != e.err)
				why = "said '" + o.err + "', model '" + e.err + "'";
			else if (!(after == e.after))
				why = "left the board other than the model";
			ran++;
			if (!why.empty())
				failures.add(name + shown(args) + ": " + why);
		}
	});

	EXPECT_EQ(ran, cases);
	failures.report(" (HW_FUZZ_SEED=" + std::to_string(seed) + ")");
}

// Every tool the build makes, so that a new one fails here until it has a model.
const char *const tools[] = {HW_TOOL_NAMES};

INSTANTIATE_TEST_SUITE_P(Tools, Fuzz, ::testing::ValuesIn(tools), [](const auto &p) { return std::string(p.param); });

} // namespace
} // namespace hwtest
