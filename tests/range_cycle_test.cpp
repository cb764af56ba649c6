// hw_range's runs on one machine in real time: the module's cycle kept
// between runs, a caller that never waits for it, and the lock an
// execute-only install takes.  These run alone (hw_realtime_tests): the
// cycle is held on the lock that every run of the program shares.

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

// A word quoted for /bin/sh.
std::string quoted(const std::string &word)
{
	std::string q = "'";
	for (char c : word)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

std::string shell_line(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &w : argv)
		line += quoted(w) + " ";
	return line;
}

// Each run read the distance within a centimetre, and no pulse, the other
// run's included, left within the module's cycle after the one before.
void expect_readings_a_cycle_apart(const std::vector<Outcome> &runs, const std::vector<Pulse> &pulses)
{
	for (const Outcome &o : runs) {
		ASSERT_FALSE(o.out.empty()) << "no reading: " << o.err;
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
		EXPECT_TRUE(measurement_lock_let_go()) << "the module's cycle is never over";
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

// The cycle is the next run's wait, not the caller's: a shell that reads
// the line to its end has it while the cycle is still being kept.
TEST_F(RangeCycleRealTime, CallerHasTheLineBeforeTheCycleEnds)
{
	wire_real_time("1000");
	const std::string program = tool_path("hw_range");
	Outcome o = run_on_board({"/bin/sh", "-c",
				  "x=$(" + shell_line(command("hw_range", {"4", "5"})) + "); flock -n -E 3 " +
				      quoted(program) + " true; echo \"$x $?\""});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "17 3\n") << "the reading, then the lock still held for the cycle";
}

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
