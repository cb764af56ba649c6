// The library's trace of GPIO calls: HW_SIM_TRACE names where each call
// goes as one line with its board time.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

class Trace : public BoardTest {
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		trace_ = dir_ + "/trace";
	}

	std::vector<std::string> lines_of(const std::string &path) const
	{
		std::ifstream in(path);
		std::vector<std::string> lines;
		for (std::string line; std::getline(in, line);)
			lines.push_back(line);
		return lines;
	}

	std::string trace_;
};

TEST_F(Trace, VirtualTimeGivesEachCallItsBoardTime)
{
	sim({"clock", "virtual"});
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	Outcome sw = traced(trace_, "hw_switch", {"4", "0"});
	ASSERT_EQ(sw.status, 0) << sw.err;
	Outcome range = traced(trace_, "hw_range", {"4", "5"});
	EXPECT_EQ(range.out, "17\n");
	EXPECT_EQ(range.err, "") << "the trace goes only to its file";
	EXPECT_EQ(sw.out + sw.err, "");

	std::vector<std::string> lines = lines_of(trace_);
	const std::vector<std::string> start = {
	    // hw_switch: the board's clock starts at 1 s; each call takes 100 ns.
	    "wiringPi-sim: trace t=1000000000 wiringPiSetup() = 0",
	    "wiringPi-sim: trace t=1000000100 pinMode(4, 1)",
	    "wiringPi-sim: trace t=1000000200 digitalWrite(4, 0)",
	    // hw_range: the echo line low, then a 10 us pulse, timed from the delay's start.
	    "wiringPi-sim: trace t=1000000200 wiringPiSetup() = 0",
	    "wiringPi-sim: trace t=1000000300 digitalRead(5) = 0",
	    "wiringPi-sim: trace t=1000000400 digitalWrite(4, 0)",
	    "wiringPi-sim: trace t=1000000500 digitalWrite(4, 1)",
	    "wiringPi-sim: trace t=1000000500 delayMicroseconds(10)",
	    "wiringPi-sim: trace t=1000010600 digitalWrite(4, 0)",
	};
	ASSERT_GT(lines.size(), start.size());
	for (std::size_t i = 0; i < start.size(); i++)
		EXPECT_EQ(lines[i], start[i]) << "line " << i;

	// Then the echo polled, call by call: low until the first whole
	// microsecond 200 us after the pulse, high for its 1000 us, and one low
	// read that ends it.
	const uint64_t pulse_end = 1000010600, rise = 1000211000, fall = rise + 1000000;
	uint64_t t = pulse_end;
	std::size_t i = start.size();
	for (; i < lines.size(); i++) {
		TraceCall c = parse_trace_line(lines[i]);
		t += 100;
		ASSERT_EQ(c.t, t) << lines[i];
		ASSERT_EQ(c.call, std::string("digitalRead(5) = ") + (t >= rise && t < fall ? "1" : "0")) << lines[i];
		if (t >= fall)
			break;
	}
	EXPECT_EQ(t, fall);
	// And nothing after it: the module's cycle is the next run's wait.
	EXPECT_EQ(i, lines.size() - 1) << "calls after the echo ended";
}

TEST_F(Trace, RealTimeLinesCarryTheMonotonicClock)
{
	Outcome o = traced("-", "hw_switch", {"7", "1"});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, "");
	std::istringstream err(o.err);
	std::vector<std::string> calls;
	uint64_t last = 0;
	for (std::string line; std::getline(err, line);) {
		TraceCall c = parse_trace_line(line);
		EXPECT_GE(c.t, last) << line;
		last = c.t;
		calls.push_back(c.call);
	}
	EXPECT_EQ(calls, (std::vector<std::string>{"wiringPiSetup() = 0", "pinMode(7, 1)", "digitalWrite(7, 1)"}));
	EXPECT_EQ(field(7, "drive"), "1");
}

TEST_F(Trace, OffWithoutTheVariable)
{
	// No variable at all (the board's twice instead), then an empty one.
	for (const std::string &env : std::vector<std::string>{board_env(board_), "HW_SIM_TRACE="}) {
		Outcome o = run(command("hw_switch", {"7", "1"}), {board_env(board_), env}, default_timeout);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out + o.err, "") << env;
	}
	std::vector<std::string> files;
	for (const auto &entry : std::filesystem::directory_iterator(dir_))
		files.push_back(entry.path().filename().string());
	EXPECT_EQ(files, std::vector<std::string>{"board"});
}

// Where a trace cannot go: the tool goes on untraced, with one line that
// says why, and nothing where the trace would have gone is harmed.
struct Refused {
	const char *name;
	std::string (*target)(const std::string &dir, const std::string &board);
	const char *why;
};

void PrintTo(const Refused &c, std::ostream *os)
{
	*os << c.name;
}

class TraceRefused : public Trace, public ::testing::WithParamInterface<Refused> {};

TEST_P(TraceRefused, IsOneLineAndTheToolGoesOn)
{
	sim({"show"}); // the board exists, for the row that aims at it
	std::string before = board_bytes();
	std::string target = GetParam().target(dir_, board_);
	Outcome o = traced(target, "hw_switch", {"7", "1"});
	EXPECT_FALSE(o.timed_out);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err.rfind("wiringPi-sim: HW_SIM_TRACE=", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().why), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	EXPECT_EQ(board_bytes().size(), before.size()) << "the trace went into the board";
	EXPECT_EQ(field(7, "drive"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TraceRefused,
    ::testing::Values(
	Refused{"missing_directory",
		[](const std::string &dir, const std::string &) { return dir + "/no-such-dir/trace"; },
		"No such file or directory"},
	Refused{"the_board", [](const std::string &, const std::string &board) { return board; }, "is the board file"},
	Refused{"fifo_nobody_reads",
		[](const std::string &dir, const std::string &) {
			std::string fifo = dir + "/fifo";
			EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
			return fifo;
		},
		"a FIFO that nothing reads"},
	Refused{"newline_in_the_path",
		[](const std::string &dir, const std::string &) { return dir + "/no\ndir/trace"; }, "no\\ndir"},
	// Written to, a kernel file changes the process or the machine.
	Refused{"a_kernel_file",
		[](const std::string &, const std::string &) { return std::string("/proc/self/comm"); },
		"a file of the kernel's"},
	// Opening a device may be what acts; only a terminal is opened.
	Refused{"a_device_not_a_terminal",
		[](const std::string &, const std::string &) { return std::string("/dev/null"); },
		"not a file, FIFO or terminal"},
	Refused{"a_symbolic_link",
		[](const std::string &dir, const std::string &) {
			std::string link = dir + "/link";
			EXPECT_EQ(symlink("/dev/null", link.c_str()), 0);
			return link;
		},
		"a symbolic link"}),
    [](const auto &p) { return std::string(p.param.name); });

// The other places a trace may go, each read back as the tool wrote it.
TEST_F(Trace, GoesToAFifoThatIsReadAndToATerminal)
{
	std::string fifo = dir_ + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fifo_reader, 0);
	int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(terminal, 0);
	ASSERT_EQ(grantpt(terminal), 0);
	ASSERT_EQ(unlockpt(terminal), 0);
	fcntl(terminal, F_SETFL, O_NONBLOCK);
	const std::pair<std::string, int> targets[] = {{fifo, fifo_reader}, {ptsname(terminal), terminal}};
	for (const auto &[path, reader] : targets) {
		SCOPED_TRACE(path);
		Outcome o = traced(path, "hw_switch", {"7", "1"});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.err, "");
		std::string got;
		char buf[4096];
		for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<std::size_t>(n));
		parse_trace_line(got.substr(0, got.find('\n')));
		EXPECT_NE(got.find("digitalWrite(7, 1)"), std::string::npos) << got;
	}
	close(fifo_reader);
	close(terminal);
}

TEST_F(Trace, ProgramsStartedTogetherShareANewFile)
{
	// Each of eight may find the file missing and then made by another.
	const int rounds = launcher().empty() ? 50 : 10;
	for (int round = 0; round < rounds; round++) {
		std::string shared = trace_ + std::to_string(round);
		std::vector<Process> runs;
		for (int i = 0; i < 8; i++)
			runs.emplace_back(command("hw_switch", {"7", "1"}),
					  std::vector<std::string>{board_env(board_), "HW_SIM_TRACE=" + shared});
		for (auto &r : runs) {
			Outcome o = r.wait(default_timeout);
			ASSERT_EQ(o.status, 0);
			ASSERT_EQ(o.err, "") << "round " << round;
		}
		std::vector<std::string> lines = lines_of(shared);
		EXPECT_EQ(std::count_if(
			      lines.begin(), lines.end(),
			      [](const std::string &l) { return l.find("digitalWrite(7, 1)") != std::string::npos; }),
			  8);
	}
}

// A standard descriptor closed: the trace's open() would get it, and take
// what the tool prints (1) or the library's warnings (2, with a conflict on
// the line, so there is one to write).
struct ClosedStd {
	int fd;
	const char *tool;
	std::vector<std::string> args;
	const char *last_call;
};

void PrintTo(const ClosedStd &c, std::ostream *os)
{
	*os << c.tool;
	for (const auto &a : c.args)
		*os << " " << a;
	*os << " with descriptor " << c.fd << " closed, last call " << c.last_call;
}

class TraceOnClosed : public Trace, public ::testing::WithParamInterface<ClosedStd> {};

TEST_P(TraceOnClosed, FileNeverTakesTheToolsStandardDescriptors)
{
	const ClosedStd &c = GetParam();
	sim({"attach", "sensor", "3", "high"});
	std::vector<std::string> argv = {"/bin/sh", "-c", "exec " + std::to_string(c.fd) + ">&-; exec \"$@\"", "sh"};
	for (const auto &w : command(c.tool, c.args))
		argv.push_back(w);
	Outcome o = run(argv, {board_env(board_), "HW_SIM_TRACE=" + trace_}, default_timeout);
	std::vector<std::string> lines = lines_of(trace_);
	ASSERT_FALSE(lines.empty()) << o.err;
	for (const auto &line : lines)
		parse_trace_line(line); // each one a trace line
	EXPECT_EQ(parse_trace_line(lines.back()).call, c.last_call);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, TraceOnClosed,
			 ::testing::Values(ClosedStd{1, "hw_sense", {"3"}, "digitalRead(3) = 1"},
					   ClosedStd{2, "hw_switch", {"3", "1"}, "digitalWrite(3, 1)"}),
			 [](const auto &p) { return "fd_" + std::to_string(p.param.fd); });

} // namespace
} // namespace hwtest
