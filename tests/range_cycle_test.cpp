// hw_range's runs on one machine in real time: the module's cycle kept
// between runs, whatever ends a run, a caller that never waits for it, and
// one lock for every user's runs.  These run alone (hw_realtime_tests): the
// cycle is held on the lock that every run of the program shares.

#include <algorithm>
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
// within the cycle, when the signal ends it, tracing a read after a read:
// the signal waits for the line's end, but SIGKILL may cut one.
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
	int torn = 0;
	std::vector<Pulse> pulses = trigger_pulses(trace(), trigger, &torn);
	if (std::string(GetParam()) != "KILL") {
		EXPECT_EQ(torn, 0) << "SIG" << GetParam() << " cut a trace line";
	}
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

class RangeOneLock : public Range {};

// An ordinary user's runs take the lock root's take: while root holds it,
// a run of nobody's (on a board of its own, a board being its user's
// alone) sends nothing.  The lock is a private /run/lock mounted from one
// directory: never the machine's file, which a run as nobody would
// otherwise make, nobody's, for every later run on the machine.
TEST_F(RangeOneLock, AUsersRunWaitsWhileRootHoldsTheLock)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs as another user need root";
	if (run({"unshare", "-m", "--propagation", "private", "true"}, {}, default_timeout).status != 0)
		GTEST_SKIP() << "no mount namespace here";
	namespace fs = std::filesystem;
	const fs::path locks = dir_ + "/run-lock", home = dir_ + "/nobody";
	const std::string lock = (locks / "hw_range.lock").string();
	fs::create_directory(locks);
	ASSERT_EQ(chmod(locks.c_str(), 01777), 0);
	fs::create_directory(home);
	ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
	// Made as the package makes it: root's, 0664, its group nobody's
	// (nogroup here in gpio's place), so that nobody's run may record its turn.
	write_file(lock, "");
	ASSERT_EQ(chown(lock.c_str(), 0, 65534), 0);
	ASSERT_EQ(chmod(lock.c_str(), 0664), 0);

	const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
	const std::string board = (home / "board").string(), trace = (home / "trace").string();
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"attach", "ranger", "4", "5", "echo", "5882"},
	      std::vector<std::string>{"set", "4", "mode", "output"}}) {
		std::vector<std::string> argv = as_nobody;
		argv.push_back(host_sim_path());
		argv.insert(argv.end(), args.begin(), args.end());
		Outcome o = run(argv, {board_env(board)}, default_timeout);
		ASSERT_EQ(o.status, 0) << o.err;
	}

	timespec before = {};
	clock_gettime(CLOCK_MONOTONIC, &before);
	Process holder({"flock", lock, "sleep", "0.3"}, {});
	for (int i = 0; i < 500 && run({"flock", "-n", lock, "true"}, {}, default_timeout).status == 0; i++)
		usleep(1000);
	std::vector<std::string> argv = as_nobody;
	for (const auto &word : command("hw_range", {"4", "5"}))
		argv.push_back(word);
	Outcome o = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
			 "mount --bind \"$0\" /run/lock && exec " + shell_line(argv), locks.string()},
			{board_env(board), "HW_SIM_TRACE=" + trace}, default_timeout);
	holder.wait(default_timeout);
	expect_readings_a_cycle_apart({o}, trigger_pulses(trace));
	std::vector<Pulse> pulses = trigger_pulses(trace);
	ASSERT_FALSE(pulses.empty());
	const uint64_t let_go =
	    static_cast<uint64_t>(before.tv_sec) * 1000000000u + static_cast<uint64_t>(before.tv_nsec) + 300000000u;
	EXPECT_GE(pulses[0].rose, let_go) << "a pulse while root held the lock";
}

// hw_range(1)'s recipe for a lock file made wrong (remove it, and have the
// tmpfiles entry make it again: here made as the entry makes it) run while a
// run holds the lock, between its pulses: the run that waited on the old
// file and the run that takes the new one both wait their turn, and every
// pulse leaves a cycle after the one before.
TEST_F(RangeOneLock, LockFileMadeAgainWhileHeldKeepsRunsApart)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a private /run/lock needs root";
	if (run({"unshare", "-m", "--propagation", "private", "true"}, {}, default_timeout).status != 0)
		GTEST_SKIP() << "no mount namespace here";
	const std::string locks = dir_ + "/run-lock", lock = locks + "/hw_range.lock", trace = dir_ + "/trace";
	ASSERT_EQ(mkdir(locks.c_str(), 01777), 0);
	ASSERT_EQ(chmod(locks.c_str(), 01777), 0);
	const std::string make_again = "rm -f \"$L\" && : >\"$L\" && chmod 0664 \"$L\" && "
				       "{ chgrp gpio \"$L\" 2>/dev/null || :; }";
	ASSERT_EQ(run({"/bin/sh", "-c", make_again}, {"L=" + lock}, default_timeout).status, 0);
	wire_real_time("5882");
	// The first run's first two pulses are pinged again, 60 ms apart.
	sim({"ranger", "4", "fault", "early", "pulses", "2"});
	auto start = [&] {
		return Process({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
				"mount --bind \"$0\" /run/lock && exec " + shell_line(command("hw_range", {"4", "5"})),
				locks},
			       {board_env(board_), "HW_SIM_TRACE=" + trace});
	};
	Process first = start();
	for (int i = 0; i < 5000 && trigger_pulses(trace).empty(); i++)
		usleep(1000);
	Process waiting = start();
	usleep(20000);
	ASSERT_EQ(run({"/bin/sh", "-c", make_again}, {"L=" + lock}, default_timeout).status, 0);
	Process after = start();
	std::vector<Outcome> runs = {first.wait(default_timeout), waiting.wait(default_timeout),
				     after.wait(default_timeout)};
	EXPECT_GE(trigger_pulses(trace).size(), 3u);
	expect_readings_a_cycle_apart(runs, trigger_pulses(trace));
}

} // namespace
} // namespace hwtest
