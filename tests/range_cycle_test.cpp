// hw_range's runs on one machine in real time: the module's cycle kept
// between runs, a caller that never waits for it, and the lock an
// execute-only install takes.  These run alone (hw_realtime_tests): the
// cycle is held on the lock that every run of the program shares.

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

constexpr uint64_t cycle_ns = 60000000;

// No pulse, the other run's included, left within the module's cycle after
// the one before, and each reading is within a centimetre.  A run may print
// none: a busy machine or an emulator can make every bracket wide, but not
// move a pulse closer or make a wrong reading.
void expect_readings_a_cycle_apart(const std::vector<Outcome> &runs, const std::vector<Pulse> &pulses)
{
	for (const Outcome &o : runs) {
		EXPECT_EQ(o.err, "");
		if (o.out.empty()) {
			EXPECT_EQ(o.status, 0);
			continue;
		}
		int cm = std::stoi(o.out);
		EXPECT_GE(cm, 99);
		EXPECT_LE(cm, 101);
		EXPECT_EQ(o.err, "");
	}
	ASSERT_GE(pulses.size(), runs.size());
	for (std::size_t i = 1; i < pulses.size(); i++) {
		ASSERT_GT(pulses[i].rose, pulses[i - 1].ended) << "pulses interleave at " << i;
		EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, cycle_ns) << "pulse " << i;
	}
}

class RangeCycleRealTime : public Range {
protected:
	std::string trace() const
	{
		return dir_ + "/trace";
	}
	Process start_traced()
	{
		return Process(command("hw_range", {"4", "5"}), {board_env(board_), "HW_SIM_TRACE=" + trace()});
	}
	std::vector<Pulse> pulses_sent()
	{
		return trigger_pulses(trace());
	}
};

TEST_F(RangeCycleRealTime, RunsStartedTogetherKeepTheModulesCycle)
{
	wire_real_time("5882");
	Process a = start_traced(), b = start_traced();
	std::vector<Outcome> runs = {a.wait(default_timeout), b.wait(default_timeout)};
	expect_readings_a_cycle_apart(runs, pulses_sent());
}

TEST_F(RangeCycleRealTime, RunsOneAfterAnotherKeepTheModulesCycle)
{
	wire_real_time("5882");
	std::vector<Outcome> runs;
	runs.push_back(start_traced().wait(default_timeout));
	runs.push_back(start_traced().wait(default_timeout));
	expect_readings_a_cycle_apart(runs, pulses_sent());
}

// The cycle is the next run's wait, not the caller's: once hw_range has
// ended, nothing of it holds what the caller gave it (a script's lock on
// descriptor 9), and no process of it is left.
TEST_F(RangeCycleRealTime, RunHoldsNothingOfTheCallersOnceEnded)
{
	wire_real_time("1000");
	const std::string mark = dir_ + "/caller.lock";
	Outcome o =
	    run_on_board({"/bin/sh", "-c",
			  "exec 9>" + quoted(mark) + "; flock 9; " + shell_line(command("hw_range", {"4", "5"})) +
			      ">/dev/null; exec 9>&-; flock -n " + quoted(mark) + " true; echo $?"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "0\n") << "the caller's lock still held after the run";
}

// Two oneshot units one after the other: systemd kills what is left of the
// first one's processes the moment its main process ends, and starts the
// second; their pulses still keep the module's cycle.
TEST_F(RangeCycleRealTime, RunAfterARunWhoseGroupWasKilledKeepsTheCycle)
{
	wire_real_time("5882");
	const std::string range = shell_line(command("hw_range", {"4", "5"}));
	Outcome o = run({"/bin/sh", "-c", "setsid " + range + "& wait $!; kill -KILL -$! 2>/dev/null; " + range},
			{board_env(board_), "HW_SIM_TRACE=" + trace()}, default_timeout);
	EXPECT_FALSE(o.timed_out);
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_GE(pulses.size(), 2u);
	for (std::size_t i = 1; i < pulses.size(); i++)
		EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, cycle_ns) << "pulse " << i;
}

class RangeEndedBySignal : public RangeCycleRealTime, public ::testing::WithParamInterface<const char *> {};

// A run ended after its pulse (a caller's timeout, a hang-up, a unit
// stopped) leaves no process to keep the module's cycle: the next run still
// keeps it.  The echo never comes, so the run is still waiting for it,
// within the cycle, when the signal ends it.
TEST_P(RangeEndedBySignal, NextRunStillKeepsTheCycle)
{
	wire_real_time("1000");
	sim({"ranger", "4", "fault", "silent"});
	const std::string range = shell_line(command("hw_range", {"4", "5"}));
	Outcome o = run({"/bin/sh", "-c",
			 range + "& p=$!; until [ \"$(grep -c 'digitalWrite(4, 0)' " + quoted(trace()) +
			     " 2>/dev/null)\" -ge 2 ]; do sleep 0.001; done; kill -" + GetParam() +
			     " $p; wait $p; echo $?; " + range},
			{board_env(board_), "HW_SIM_TRACE=" + trace()}, default_timeout);
	std::vector<Pulse> pulses = pulses_sent();
	ASSERT_EQ(pulses.size(), 2u);
	EXPECT_GE(pulses[1].rose - pulses[0].ended, cycle_ns);
	// A machine so busy that the run's 100 ms were over first tests nothing.
	if (o.out == "0\n")
		GTEST_SKIP() << "the run ended before the signal came";
	EXPECT_EQ(o.out, std::to_string(128 + (std::string(GetParam()) == "TERM"  ? SIGTERM
					       : std::string(GetParam()) == "HUP" ? SIGHUP
										  : SIGKILL)) +
			     "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, RangeEndedBySignal, ::testing::Values("TERM", "HUP", "KILL"),
			 [](const auto &p) { return std::string(p.param); });

class RangeLockFallback : public Range {};

// An install that is execute-only (0711) cannot be opened by its users, so
// the program's own file is no lock for them: their runs take the lock in
// /run/lock and still take turns.
TEST_F(RangeLockFallback, ExecuteOnlyInstallStillMeasuresOneRunAtATime)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs as another user need root";
	if (!launcher().empty())
		GTEST_SKIP() << "an emulator reads the program it runs: an execute-only one cannot be run under it";
	if (run({"sh", "-c", "command -v setpriv"}, {}, default_timeout).status != 0)
		GTEST_SKIP() << "no setpriv";
	namespace fs = std::filesystem;
	const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
	// The copy finds the library where the build's tools do: ../lib.
	const fs::path bin = fs::path(tool_path("hw_range")).parent_path();
	const fs::path base = dir_ + "/install", home = dir_ + "/nobody";
	fs::create_directories(base / "bin");
	fs::create_directory_symlink(fs::canonical(bin / ".." / "lib"), base / "lib");
	fs::copy_file(bin / "hw_range", base / "bin" / "hw_range");
	ASSERT_EQ(chmod((base / "bin" / "hw_range").c_str(), 0711), 0);
	fs::create_directory(home);
	ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
	for (const fs::path &p : {fs::path(dir_), base, base / "bin"})
		ASSERT_EQ(chmod(p.c_str(), 0755), 0);

	const std::string program = (base / "bin" / "hw_range").string();
	auto nobody = [&](std::vector<std::string> argv) {
		argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
		return argv;
	};
	const std::vector<std::string> env = {board_env((home / "board").string()),
					      "HW_SIM_TRACE=" + (home / "trace").string()};
	ASSERT_NE(run(nobody({"sh", "-c", "exec 3<\"$0\"", program}), {}, default_timeout).status, 0)
	    << "the copy is readable: this would test nothing";
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"attach", "ranger", "4", "5", "echo", "5882"},
	      std::vector<std::string>{"set", "4", "mode", "output"}}) {
		std::vector<std::string> argv = {host_sim_path()};
		argv.insert(argv.end(), args.begin(), args.end());
		Outcome o = run(nobody(argv), {board_env((home / "board").string())}, default_timeout);
		ASSERT_EQ(o.status, 0) << o.err;
	}

	Process a(nobody({program, "4", "5"}), env), b(nobody({program, "4", "5"}), env);
	std::vector<Outcome> runs = {a.wait(default_timeout), b.wait(default_timeout)};
	// The last run's cycle, held on the lock in /run/lock.
	Outcome waited = run({"flock", "-w", "5", "/run/lock/hw_range.lock", "true"}, {}, default_timeout);
	EXPECT_EQ(waited.status, 0) << "the fallback lock was never let go";
	expect_readings_a_cycle_apart(runs, trigger_pulses((home / "trace").string()));
}

} // namespace
} // namespace hwtest
