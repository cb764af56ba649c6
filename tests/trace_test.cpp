// The library's trace of GPIO calls: HW_SIM_TRACE names where each call
// goes as one line with its board time; and hw_sim vcd, which draws it.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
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
#include "range_fixture.hpp"
#include "trace_line.h"
#include <wiringPi.h>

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

	// hw_sim vcd of args: the dump it printed in file, the outcome.
	Outcome vcd(const std::vector<std::string> &args, const std::string &file)
	{
		std::vector<std::string> argv = {"vcd"};
		argv.insert(argv.end(), args.begin(), args.end());
		Outcome o = run(command("hw_sim", argv), {}, default_timeout);
		write_file(file, o.out);
		return o;
	}

	std::string trace_;
};

// A pin's wire in the dump, named as hw_sim vcd names it.
std::string wire(int pin)
{
	return "wPi" + std::to_string(pin) + "_BCM" + std::to_string(hw_header_of(pin)->bcm);
}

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
	// microsecond 200 us after the pulse, high for its 1000 us, and low for
	// the 117 us that end it (no glitch after it).
	const uint64_t pulse_end = 1000010600, rise = 1000211000, fall = rise + 1000000, quiet = 117000;
	uint64_t t = pulse_end;
	for (std::size_t i = start.size(); i < lines.size(); i++) {
		TraceCall c = parse_trace_line(lines[i]);
		t += 100;
		ASSERT_EQ(c.t, t) << lines[i];
		ASSERT_EQ(c.call, std::string("digitalRead(5) = ") + (t >= rise && t < fall ? "1" : "0")) << lines[i];
	}
	// And nothing after it: the module's cycle is the next run's wait.
	EXPECT_GE(t, fall + quiet);
	EXPECT_LT(t, fall + quiet + 1000) << "calls after the echo ended";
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

// Read by sigrok, whose timing decoder measures the widths between a wire's
// edges: the trigger's pulse as the trace has it, at least its 10 us, and
// the echo as wide as the ranger's is set.
TEST_F(Trace, VcdOfARunIsWhatSigrokMeasures)
{
	sim({"clock", "virtual"});
	sim({"attach", "ranger", "4", "5", "echo", "5882"});
	sim({"set", "4", "mode", "output"});
	Outcome range = traced(trace_, "hw_range", {"4", "5"});
	ASSERT_EQ(range.out, "100\n") << range.err;
	const std::vector<Pulse> pulses = trigger_pulses(trace_, 4);
	ASSERT_EQ(pulses.size(), 1u);
	const std::string dump = dir_ + "/run.vcd";
	Outcome o = vcd({trace_}, dump);
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, "");

	ASSERT_STRNE(HW_SIGROK_CLI, "HW_SIGROK_CLI-NOTFOUND") << "no sigrok-cli: scripts/install-deps installs it";
	auto widths = [&dump](int pin) {
		Outcome s =
		    run({HW_SIGROK_CLI, "-i", dump, "-I", "vcd", "-P", "timing:data=" + wire(pin), "-A", "timing=time"},
			{}, default_timeout);
		EXPECT_EQ(s.status, 0) << s.err;
		// "timing-1: 10.100 μs (99.010 kHz)", a line an edge after the first
		std::vector<double> ns;
		std::istringstream lines(s.out);
		for (std::string line; std::getline(lines, line);) {
			std::istringstream words(line);
			std::string name, unit;
			double value = 0;
			words >> name >> value >> unit;
			const double scale = unit == "s"    ? 1e9
					     : unit == "ms" ? 1e6
					     : unit == "μs" ? 1e3
					     : unit == "ns" ? 1
							    : 0;
			EXPECT_NE(scale, 0) << line;
			ns.push_back(value * scale);
		}
		return ns;
	};
	const std::vector<double> trigger = widths(4), echo = widths(5);
	ASSERT_EQ(trigger.size(), 1u) << "the trigger's one pulse";
	EXPECT_NEAR(trigger[0], static_cast<double>(pulses[0].ended - pulses[0].rose), 1);
	EXPECT_GE(trigger[0], 10000);
	ASSERT_EQ(echo.size(), 1u) << "the echo's rise and fall";
	EXPECT_NEAR(echo[0], 5882000, 1);
}

// Lines of several processes and files, in time order whatever the files'
// order: a wire a pin whose level a line gives (a write's, a read's), x until
// its first; a line another program wrote, or one its killed writer cut,
// skipped and counted, the line after a cut one kept.
TEST_F(Trace, VcdMergesFilesInTimeOrderAndCountsWhatItSkips)
{
	sim({"clock", "virtual"});
	sim({"attach", "sensor", "3", "high"});
	const std::string later = dir_ + "/later", noisy = dir_ + "/noisy", dump = dir_ + "/dump.vcd";
	ASSERT_EQ(traced(trace_, "hw_switch", {"7", "1"}).status, 0);
	ASSERT_EQ(traced(later, "hw_sense", {"3"}).out, "1\n");
	ASSERT_EQ(traced(trace_, "hw_switch", {"7", "0"}).status, 0);
	std::ifstream in(trace_);
	const std::string first((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// And an edge event's lines, as a process with pin 5 armed writes them: its rise, then its fall.
	std::string events;
	for (const auto &[t, edge] : {std::pair{1000000300ull, INT_EDGE_RISING}, {1000000600ull, INT_EDGE_FALLING}}) {
		char line[HW_TRACE_LINE_MAX];
		std::snprintf(line, sizeof line, HW_TRACE_PREFIX HW_TRACE_TIME HW_TRACE_EVENT "\n", t, 5, edge,
			      static_cast<long long>(t / 1000 + 2));
		events += line;
	}
	write_file(noisy, "wirin" + first + "not a trace line\n" + events +
			      "wiringPi-sim: trace t=1000000900 digitalWrite(7, ");

	Outcome o = vcd({later, noisy}, dump);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "hw_sim: vcd: skipped 3 lines: 2 torn, 1 not the library's trace\n");
	// hw_switch 7 1: written at 200 ns; the edge at 300; hw_sense 3 reads a 1 at 500; the edge at 600;
	// hw_switch 7 0 at 700.
	EXPECT_EQ(o.out, "$timescale 1 ns $end\n"
			 "$scope module board $end\n"
			 "$var wire 1 ! " +
			     wire(3) + " $end\n" + "$var wire 1 \" " + wire(5) + " $end\n" + "$var wire 1 # " +
			     wire(7) +
			     " $end\n"
			     "$upscope $end\n"
			     "$enddefinitions $end\n"
			     "#1000000200\n$dumpvars\nx!\nx\"\n1#\n$end\n"
			     "#1000000300\n1\"\n"
			     "#1000000500\n1!\n"
			     "#1000000600\n0\"\n"
			     "#1000000700\n0#\n"
			     "#1000000701\n");
}

// What hw_sim vcd refuses: one line, status 1, no dump.
struct VcdRefused {
	const char *name;
	std::vector<std::string> (*args)(const std::string &dir);
	const char *says;
};

void PrintTo(const VcdRefused &c, std::ostream *os)
{
	*os << c.name;
}

class TraceVcdRefused : public Trace, public ::testing::WithParamInterface<VcdRefused> {};

TEST_P(TraceVcdRefused, IsOneLineAndNoDump)
{
	Outcome o = run(command("hw_sim", GetParam().args(dir_)), {}, default_timeout);
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, "");
	const std::string ends = std::string(GetParam().says) + "\n";
	EXPECT_EQ(o.err.rfind("hw_sim: vcd: ", 0), 0u) << o.err;
	EXPECT_TRUE(o.err.size() >= ends.size() && o.err.compare(o.err.size() - ends.size(), ends.size(), ends) == 0)
	    << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TraceVcdRefused,
    ::testing::Values(VcdRefused{"missing",
				 [](const std::string &dir) {
					 return std::vector<std::string>{"vcd", dir + "/none"};
				 },
				 "/none: No such file or directory"},
		      VcdRefused{"a_directory",
				 [](const std::string &) {
					 return std::vector<std::string>{"vcd", "/"};
				 },
				 "/: a directory, not a trace"},
		      // One refused input of several refuses them all, a sound one before it too.
		      VcdRefused{"one_of_two",
				 [](const std::string &dir) {
					 write_file(dir + "/sound",
						    "wiringPi-sim: trace t=1000000000 digitalWrite(7, 1)\n");
					 return std::vector<std::string>{"vcd", dir + "/sound", dir + "/none"};
				 },
				 "/none: No such file or directory"},
		      VcdRefused{"no_level",
				 [](const std::string &dir) {
					 write_file(dir + "/setup",
						    "wiringPi-sim: trace t=1000000000 wiringPiSetup() = 0\n"
						    "wiringPi-sim: trace t=1000000100 pinMode(7, 1)\n");
					 return std::vector<std::string>{"vcd", dir + "/setup"};
				 },
				 "no level of any pin in the trace"}),
    [](const auto &p) { return std::string(p.param.name); });

// No file: standard input, as a pipe gives it.
TEST_F(Trace, VcdReadsStandardInput)
{
	ASSERT_EQ(traced(trace_, "hw_switch", {"7", "1"}).status, 0);
	std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", trace_};
	for (const std::string &word : command("hw_sim", {"vcd"}))
		argv.push_back(word);
	Outcome o = run(argv, {}, default_timeout);
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find("$var wire 1 ! " + wire(7) + " $end\n"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("\n1!\n"), std::string::npos) << o.out;
}

} // namespace
} // namespace hwtest
