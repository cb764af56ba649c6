// hw_range times only its own pulse's echo and keeps the module's cycle
// between runs, in virtual time, where every figure is exact.  The same in
// real time is in range_cycle_test.cpp.

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

// The module's cycle: from the end of one pulse to the next, any run's.
constexpr uint64_t cycle_ns = 60000000;

class RangeTracedRuns : public Range {
protected:
	std::string trace_path() const
	{
		return dir_ + "/trace";
	}
	Process start_traced()
	{
		return Process(command("hw_range", {std::to_string(trigger), std::to_string(echo)}),
			       {board_env(board_), "HW_SIM_TRACE=" + trace_path()});
	}
	// The board time of the first traced call that is call, 0 if none is.
	uint64_t first_read(const std::string &call)
	{
		for (const TraceCall &c : read_trace(trace_path()))
			if (c.call == call)
				return c.t;
		return 0;
	}
	const std::string low_echo = "digitalRead(" + std::to_string(echo) + ") = 0";
	// The pulses every run so far sent.
	std::vector<Pulse> pulses_sent()
	{
		return trigger_pulses(trace_path());
	}
};

struct OwnEchoCase {
	const char *name;
	std::vector<std::string> setup; // after `hw_sim ranger 4`
	const char *out;
	int status;
	std::size_t pulses;
	uint64_t line_falls_ns; // a leftover echo: how long after the setting the line falls
};

void PrintTo(const OwnEchoCase &c, std::ostream *os)
{
	*os << c.name;
}

class RangeOwnEcho : public RangeTracedRuns, public ::testing::WithParamInterface<OwnEchoCase> {};

// An echo is this pulse's only if the line was low before the pulse and
// seen low again after it ended; anything else is a module still sounding
// (a leftover) or an echo that rose with the pulse, which no module gives.
TEST_P(RangeOwnEcho, ReadsOnlyAnEchoThatRoseAfterItsPulse)
{
	const OwnEchoCase &c = GetParam();
	// 10 us steps: a wait of 100 ms is 10,000 polls, not a million, and
	// the run holds the measurement lock that every other test's runs share.
	wire("1000", "10000");
	std::vector<std::string> set = {"ranger", std::to_string(trigger)};
	set.insert(set.end(), c.setup.begin(), c.setup.end());
	sim(set);
	uint64_t set_at = board_now();
	Outcome o = start_traced().wait(default_timeout);
	EXPECT_EQ(o.out, c.out);
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, "");
	std::vector<Pulse> pulses = pulses_sent();
	EXPECT_EQ(pulses.size(), c.pulses);
	if (c.line_falls_ns != 0) {
		// The leftover ends on its time: high before, low from then on.
		EXPECT_EQ(first_read(low_echo), set_at + c.line_falls_ns);
	}
	if (c.line_falls_ns != 0 && !pulses.empty()) {
		// Sent once the leftover fell: at once, not a cycle later.
		EXPECT_GE(pulses[0].rose, set_at + c.line_falls_ns);
		EXPECT_LT(pulses[0].rose, set_at + c.line_falls_ns + 100000);
	}
	for (std::size_t i = 1; i < pulses.size(); i++)
		EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, cycle_ns) << "pulse " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, RangeOwnEcho,
    ::testing::Values(OwnEchoCase{"early_on_every_pulse", {"fault", "early"}, "", 0, 3, 0},
		      OwnEchoCase{"early_on_the_first_pulse", {"fault", "early", "pulses", "1"}, "17\n", 17, 2, 0},
		      OwnEchoCase{"early_on_two_pulses", {"fault", "early", "pulses", "2"}, "17\n", 17, 3, 0},
		      OwnEchoCase{"leftover_of_30ms", {"leftover", "30000"}, "17\n", 17, 1, 30000000},
		      OwnEchoCase{"leftover_of_99ms", {"leftover", "99000"}, "17\n", 17, 1, 99000000},
		      // The wait for the line to clear is an echo's bound: 100 ms.
		      OwnEchoCase{"leftover_past_100ms", {"leftover", "100100"}, "", 0, 0, 0},
		      OwnEchoCase{"leftover_of_a_second", {"leftover", "1000000"}, "", 0, 0, 0},
		      OwnEchoCase{"stuck", {"fault", "stuck"}, "", 0, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });

// A leftover echo is the module's: a ranger wired anew is another module,
// whose line is low at once.
TEST_F(RangeOwnEcho, LeftoverGoesWithADetach)
{
	wire("1000", "10000");
	sim({"ranger", "4", "leftover", "50000"});
	sim({"detach", "4"});
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	EXPECT_EQ(tool("hw_sim", {"show", "4"}).out.find("leftover"), std::string::npos);
	uint64_t set_at = board_now();
	Outcome o = start_traced().wait(default_timeout);
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(first_read(low_echo), set_at + 10000) << "the first poll, one step in";
}

TEST_F(RangeOwnEcho, LineThatNeverClearsIsWaitedForOnlyTheBound)
{
	wire("1000", "10000");
	sim({"ranger", "4", "leftover", "5000000"});
	uint64_t before = board_now();
	Outcome o = measure();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	uint64_t spent = board_now() - before;
	EXPECT_GE(spent, 100000000u);
	EXPECT_LT(spent, 100300000u);
	EXPECT_EQ(field(trigger, "drive"), "0") << "no pulse, and the trigger as it was";
}

struct BoundCase {
	const char *echo_us, *out;
	int status;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
	*os << "echo " << c.echo_us << " us";
}

class RangeEchoBound : public Range, public ::testing::WithParamInterface<BoundCase> {};

// The bound passes once the line is still high more than 100,000 us after
// the rise, on the microsecond count: an echo that falls on the microsecond
// after it still reads, one a tenth of a microsecond longer does not.
TEST_P(RangeEchoBound, EchoReadsUpToTheBoundAndNoFurther)
{
	// 1 us steps: the fall lands on the microsecond, in 100,000 polls.
	wire(GetParam().echo_us, "1000");
	ask_why_too();
	Outcome o = measure();
	EXPECT_EQ(o.out, GetParam().out);
	EXPECT_EQ(o.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Bound, RangeEchoBound,
			 ::testing::Values(BoundCase{"99999", "1700\n", 163}, BoundCase{"100000", "1700\n", 164},
					   BoundCase{"100001", "1700\n", 164}, BoundCase{"100001.1", "", 0}),
			 [](const auto &p) { return case_name(p.index, std::string("echo_") + p.param.echo_us); });

class RangeLostLine : public Range, public ::testing::WithParamInterface<const char *> {};

// A reading the caller never got is no reading: the status says none, as
// every run that printed nothing, though the echo was measured.
TEST_P(RangeLostLine, LineThatCannotBeWrittenIsStatusZero)
{
	wire("1000");
	ask_why_too();
	Outcome o = tool_in_shell("hw_range", {"4", "5"}, GetParam());
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(tool("hw_range", {"4", "5"}).status, 17) << "the same ranger, read when the line can be written";
}

INSTANTIATE_TEST_SUITE_P(Outputs, RangeLostLine, ::testing::Values(">/dev/full", ">&-"),
			 [](const auto &p) { return redirection_name(p.param); });

class RangeCycle : public RangeTracedRuns {
protected:
	// Two runs, together or one after the other: each reads the distance,
	// and no pulse leaves within the cycle of the one before, the other
	// run's included; in virtual time the next run waits no longer.
	void expect_two_runs_a_cycle_apart(bool together)
	{
		wire("1000");
		std::vector<Outcome> got;
		if (together) {
			Process a = start_traced(), b = start_traced();
			got = {a.wait(default_timeout), b.wait(default_timeout)};
		} else {
			got.push_back(start_traced().wait(default_timeout));
			got.push_back(start_traced().wait(default_timeout));
		}
		for (const Outcome &o : got) {
			EXPECT_EQ(o.out, "17\n");
			EXPECT_EQ(o.status, 17);
			EXPECT_EQ(o.err, "");
		}
		std::vector<Pulse> pulses = pulses_sent();
		ASSERT_EQ(pulses.size(), 2u);
		EXPECT_GE(pulses[1].rose - pulses[0].ended, cycle_ns);
		EXPECT_LT(pulses[1].rose - pulses[0].ended, cycle_ns + 10000);
	}
};

TEST_F(RangeCycle, RunsStartedTogetherKeepTheModulesCycle)
{
	expect_two_runs_a_cycle_apart(true);
}

TEST_F(RangeCycle, RunsOneAfterAnotherKeepTheModulesCycle)
{
	expect_two_runs_a_cycle_apart(false);
}

extern "C" char **environ;

// A reader that has gone (a caller's timeout, "| head") is a lost line, not
// a reason to die of SIGPIPE: the status says no reading and the next run
// still waits out the cycle.
TEST_F(RangeCycle, ReaderGoneIsNoReadingAndTheCycleIsKept)
{
	wire("1000");
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	close(out[0]);
	std::vector<std::string> argv = command("hw_range", {std::to_string(trigger), std::to_string(echo)});
	std::vector<std::string> env = {board_env(board_), "HW_SIM_TRACE=" + trace_path()};
	for (char **e = environ; *e; e++)
		env.emplace_back(*e);
	std::vector<char *> args, envp;
	for (auto &a : argv)
		args.push_back(a.data());
	args.push_back(nullptr);
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	// As a shell starts it, whatever this test runner does with SIGPIPE.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	posix_spawnattr_setsigdefault(&attr, &pipe_signal);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
	pid_t pid = -1;
	int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	close(out[1]);
	ASSERT_EQ(spawned, 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

	Outcome next = start_traced().wait(default_timeout);
	EXPECT_EQ(next.out, "17\n");
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 2u);
	EXPECT_GE(pulses[1].rose - pulses[0].ended, cycle_ns);
}

// The caller has the line as the run ends, not a cycle later, even where it
// reads to the end of every descriptor it gave (a shell's $(...) of a run
// given the pipe as descriptor 3 too); the next run still keeps the cycle.
TEST_F(RangeCycle, CallerReadingToTheEndHasTheLineBeforeTheCycleEnds)
{
	// A run that may not write the lock file takes no turn.
	if (access("/run/lock/hw_range.lock", F_OK) == 0 && access("/run/lock/hw_range.lock", W_OK) != 0)
		GTEST_SKIP() << "the machine's lock file is not this user's to write";
	wire("1000");
	const std::string range = shell_line(command("hw_range", {"4", "5"}));
	Outcome o = run({"/bin/sh", "-c",
			 "x=$(" + range + "3>&1); " + shell_line(command("hw_sim", {"show"})) +
			     "| grep -o 'now-ns=[0-9]*'; echo \"$x\"; " + range},
			{board_env(board_), "HW_SIM_TRACE=" + trace_path()}, default_timeout);
	ASSERT_EQ(o.status, 17) << o.err;
	auto at = o.out.find("now-ns=");
	ASSERT_NE(at, std::string::npos) << o.out;
	uint64_t had_line = std::stoull(o.out.substr(at + 7));
	EXPECT_EQ(o.out.substr(o.out.find('\n') + 1), "17\n17\n");
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 2u);
	EXPECT_LT(had_line - pulses[0].ended, cycle_ns) << "the caller waited for the cycle";
	EXPECT_GE(pulses[1].rose - pulses[0].ended, cycle_ns);
}

// A run that ends after more than the cycle owes the next one nothing.
TEST_F(RangeCycle, RunPastTheCycleLeavesNoWait)
{
	wire("70000", "10000");
	start_traced().wait(default_timeout);
	Outcome o = start_traced().wait(default_timeout);
	EXPECT_EQ(o.out, "1190\n");
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 2u);
	// The second run's own calls before its pulse: the read of a clear line, and the writes.
	EXPECT_LT(pulses[1].rose - pulses[0].ended, 70400000u);
}

// A run that sent no pulse (its echo line never cleared) owes the next run
// nothing: it leaves the stamps as it found them.
TEST_F(RangeCycle, RunThatSentNoPulseLeavesNoWait)
{
	wire("1000", "10000");
	sim({"ranger", "4", "fault", "stuck"});
	EXPECT_EQ(start_traced().wait(default_timeout).out, "");
	sim({"ranger", "4", "fault", "none"});
	uint64_t before = board_now();
	EXPECT_EQ(start_traced().wait(default_timeout).out, "17\n");
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 1u);
	EXPECT_LT(pulses[0].rose - before, cycle_ns);
}

// A caller that does not read the line (a full pipe; a stopped job's
// terminal is the same write that blocks) holds no one's turn: the next run
// measures while the first still waits to write, and the cycle is kept.
TEST_F(RangeCycle, BlockedOutputHoldsNoTurn)
{
	wire("1000");
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	// Only the run has the pipe's writing end; its reader is this test alone.
	fcntl(out[0], F_SETFD, FD_CLOEXEC);
	fcntl(out[1], F_SETPIPE_SZ, 4096);
	int flags = fcntl(out[1], F_GETFL);
	ASSERT_EQ(fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
	const std::string fill(4096, 'x');
	while (write(out[1], fill.data(), fill.size()) > 0) {
	}
	ASSERT_EQ(fcntl(out[1], F_SETFL, flags), 0);
	Process blocked(
	    {"/bin/sh", "-c", "exec " + shell_line(command("hw_range", {"4", "5"})) + ">&" + std::to_string(out[1])},
	    {board_env(board_), "HW_SIM_TRACE=" + trace_path()});
	bool writing = false;
	for (int i = 0; i < 5000 && !writing; i++) {
		usleep(1000);
		// Asleep in a pipe's write (pipe_write, anon_pipe_write as kernels name it).
		std::string wchan = read_file("/proc/" + std::to_string(blocked.pid()) + "/wchan");
		writing = wchan.size() >= 10 && wchan.compare(wchan.size() - 10, 10, "pipe_write") == 0;
	}
	Outcome next = start_traced().wait(default_timeout);
	close(out[0]);
	close(out[1]);
	Outcome first = blocked.wait(default_timeout);
	ASSERT_TRUE(writing) << "the run never blocked on its line";
	EXPECT_EQ(next.out, "17\n");
	EXPECT_EQ(first.status, 0) << "its line never reached the caller";
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 2u);
	EXPECT_GE(pulses[1].rose - pulses[0].ended, cycle_ns);
}

} // namespace
} // namespace hwtest
