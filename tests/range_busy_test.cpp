// hw_range on a busy machine: runs started together, a measurement lock that
// another process holds, and the priority a run measures at.  These run
// alone (hw_realtime_tests): a test that holds the lock that every run of
// the program shares would make other tests' runs give up.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include "range_fixture.hpp"

namespace hwtest {
namespace {

using std::chrono::milliseconds;

class RangeBusy : public Range {
protected:
	// The lock that every run on the machine shares, held by this process
	// as another run would hold it.
	struct HeldLock {
		int fd;
		HeldLock() : fd(open(measurement_lock_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644))
		{
			EXPECT_GE(fd, 0) << measurement_lock_path;
			EXPECT_TRUE(measurement_lock_let_go()) << "another run holds it";
			EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "a run holds it already";
		}
		HeldLock(const HeldLock &) = delete;
		HeldLock &operator=(const HeldLock &) = delete;
		~HeldLock()
		{
			release();
		}
		void release()
		{
			if (fd >= 0)
				close(fd);
			fd = -1;
		}
	};
};

TEST_F(RangeBusy, RunsStartedTogetherMeasureOneAfterAnother)
{
	// In virtual time every GPIO call of every process moves the one board
	// clock: runs that overlapped at all would read each other's calls.
	wire("1000");
	std::vector<Process> runs;
	for (int i = 0; i < 8; i++)
		runs.push_back(start("hw_range", {"4", "5"}));
	for (auto &run : runs) {
		Outcome o = run.wait(default_timeout);
		EXPECT_EQ(o.out, "17\n");
		EXPECT_EQ(o.status, 17);
		EXPECT_EQ(o.err, "");
	}
	EXPECT_EQ(field(4, "drive"), "0") << "the trigger is left low";
}

// A busy machine can make any run's brackets wide, so a run may print
// nothing; what it cannot do is make a wrong reading or two pulses within
// the module's cycle.
TEST_F(RangeBusy, RealTimeRunsStartedTogetherEachReadWithinACentimetre)
{
	wire_real_time("5882");
	const std::string trace = dir_ + "/trace";
	std::vector<Process> runs;
	for (int i = 0; i < 4; i++)
		runs.push_back(Process(command("hw_range", {"4", "5"}), {board_env(board_), "HW_SIM_TRACE=" + trace}));
	for (auto &run : runs) {
		Outcome o = run.wait(default_timeout);
		EXPECT_EQ(o.err, "");
		if (o.out.empty()) {
			EXPECT_EQ(o.status, 0);
			continue;
		}
		int cm = std::stoi(o.out);
		EXPECT_EQ(o.out, std::to_string(cm) + "\n");
		EXPECT_GE(cm, 99);
		EXPECT_LE(cm, 101);
		EXPECT_TRUE(o.status == cm || o.status == cm - 1) << o.status;
	}
	std::vector<Pulse> pulses = trigger_pulses(trace);
	ASSERT_GE(pulses.size(), runs.size()) << "a run sent no pulse";
	for (std::size_t i = 1; i < pulses.size(); i++)
		EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, 60000000u) << "pulse " << i;
}

TEST_F(RangeBusy, LockHeldPastItsBoundEndsTheRunUntouched)
{
	wire("1000");
	unsigned long long before = board_now();
	HeldLock held;
	Outcome o = tool("hw_range", {"4", "5"});
	held.release();
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_FALSE(o.timed_out);
	EXPECT_EQ(board_now(), before) << "a pulse was sent without the lock";
	// It waits about two seconds; far longer means a wait without its bound.
	EXPECT_GE(o.took, milliseconds(1900));
	EXPECT_LT(o.took, milliseconds(launcher().empty() ? 6000 : 12000));
}

TEST_F(RangeBusy, RunWaitsForTheLockToBeLetGo)
{
	wire("1000");
	const std::string trace = dir_ + "/trace";
	HeldLock held;
	Process run(command("hw_range", {"4", "5"}), {board_env(board_), "HW_SIM_TRACE=" + trace});
	// The run has set up (traced) and is at the lock; a while later it has
	// still made no GPIO call at all, and the board's clock stands.
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (read_file(trace).find("wiringPiSetup") == std::string::npos &&
	       std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(milliseconds(1));
	unsigned long long before = board_now();
	std::this_thread::sleep_for(milliseconds(200));
	EXPECT_EQ(read_file(trace).find("digital"), std::string::npos) << "a GPIO call while the lock was held";
	EXPECT_EQ(board_now(), before);
	auto released = std::chrono::steady_clock::now();
	held.release();
	Outcome o = run.wait(default_timeout);
	auto ended = std::chrono::steady_clock::now();
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
	EXPECT_TRUE(measurement_lock_let_go());
	EXPECT_EQ(trigger_pulses(trace).size(), 1u);
	// At release, not when the wait's 2 s bound ran out (which sends nothing).
	EXPECT_LT(ended - released, milliseconds(launcher().empty() ? 1000 : 5000));
}

// A process's argument vector, from /proc.
std::vector<std::string> arguments(const std::string &pid)
{
	std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
	std::vector<std::string> args;
	for (std::string a; std::getline(in, a, '\0');)
		args.push_back(a);
	return args;
}

// The process whose arguments end with these, under whatever launcher.
pid_t find_process(const std::vector<std::string> &tail)
{
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
		std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::vector<std::string> args = arguments(name);
		if (args.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), args.rbegin()))
			return static_cast<pid_t>(std::stol(name));
	}
	return 0;
}

bool has_capability(int bit)
{
	std::ifstream in("/proc/self/status");
	for (std::string line; std::getline(in, line);)
		if (line.rfind("CapEff:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> bit & 1) != 0;
	return false;
}

std::string status_field(pid_t pid, const std::string &name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(in, line);)
		if (line.rfind(name + ":", 0) == 0) {
			std::istringstream words(line.substr(name.size() + 1));
			std::string value;
			words >> value;
			return value;
		}
	return {};
}

TEST_F(RangeBusy, MeasuresAtRealTimePriorityWithItsMemoryLocked)
{
	constexpr int cap_ipc_lock = 14, cap_sys_nice = 23;
	if (!has_capability(cap_sys_nice) || !has_capability(cap_ipc_lock))
		GTEST_SKIP() << "a run of ours would be refused both";
	// An echo that never comes: the run spends 100 ms in its wait, at the
	// priority it measures at.  Digits then text read as the digits, so
	// the last argument marks this run among all processes.
	wire_real_time("1000");
	sim({"ranger", "4", "fault", "silent"});
	// The run polls without a pause at its priority: on a machine with one
	// free core a watcher at an ordinary priority would first run again
	// once the run is over.  The watcher goes above it, and the reset flag
	// keeps the run from inheriting that and passing for one that raised
	// itself.
	sched_param watching = {};
	watching.sched_priority = 30;
	ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &watching), 0);
	const std::vector<std::string> args = {"4", "5 priority check " + dir_};
	Process run = start("hw_range", args);
	std::vector<std::string> tail = {tool_path("hw_range")};
	tail.insert(tail.end(), args.begin(), args.end());

	pid_t pid = 0;
	int policy = -1;
	sched_param param = {};
	std::string locked, mapped, resident;
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (policy != SCHED_FIFO && std::chrono::steady_clock::now() < give_up) {
		if (!pid)
			pid = find_process(tail);
		if (pid) {
			policy = sched_getscheduler(pid);
			if (policy < 0 || arguments(std::to_string(pid)).empty())
				break; // ended
			sched_getparam(pid, &param);
			locked = status_field(pid, "VmLck");
			mapped = status_field(pid, "VmSize");
			resident = status_field(pid, "VmRSS");
		}
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	sched_param ordinary = {};
	sched_setscheduler(0, SCHED_OTHER, &ordinary);
	Outcome o = run.wait(default_timeout);
	EXPECT_EQ(o.out, "");
	ASSERT_NE(pid, 0) << "never saw the run";
	EXPECT_EQ(policy, SCHED_FIFO);
	// Above ordinary work, below the kernel's interrupt threads.
	EXPECT_GT(param.sched_priority, 0);
	EXPECT_LT(param.sched_priority, 50);
	EXPECT_NE(locked, "") << "no VmLck line";
#if !defined(__SANITIZE_ADDRESS__)
	// The sanitizers' runtime turns mlockall into nothing.
	EXPECT_NE(locked, "0") << "memory not locked";
	// Locked as it is touched, not all that is mapped (which would make it
	// all resident: natively nearly all of VmSize, under an emulator its
	// whole translation buffer, some 170 MiB).  Natively a run touches about
	// half of what it maps, under an emulator far less.
	ASSERT_NE(mapped, "");
	ASSERT_NE(resident, "");
	EXPECT_LT(std::stoull(resident) * 4, std::stoull(mapped) * 3)
	    << "VmRSS " << resident << " kB of VmSize " << mapped << " kB: all of it made resident";
#endif
}

} // namespace
} // namespace hwtest
