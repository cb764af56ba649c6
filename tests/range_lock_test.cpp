// hw_range's measurement lock and the stamp it keeps there, each run in a
// private /run/lock (a mount namespace of its own, root only): what a user
// may plant in its place, the file's making, and stamps that are wrong.
// Never the machine's file, which every checkout's runs share.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "range_fixture.hpp"
#include "reasons.hpp"

namespace hwtest {
namespace {

// A stamp as the lock file holds it, newest clock first.
struct Stamp {
	int64_t end_s, end_ns, clock_ns;
};

class RangePrivateLock : public Range {
protected:
	void SetUp() override
	{
		Range::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "a private /run/lock needs root";
		if (run({"unshare", "-m", "--propagation", "private", "true"}, {}, default_timeout).status != 0)
			GTEST_SKIP() << "no mount namespace here";
		ASSERT_EQ(mkdir(lock_dir().c_str(), 01777), 0);
		ASSERT_EQ(chmod(lock_dir().c_str(), 01777), 0);
	}
	std::string lock_dir() const
	{
		return dir_ + "/run-lock";
	}
	std::string lock_file() const
	{
		return lock_dir() + "/hw_range.lock";
	}
	std::string trace() const
	{
		return dir_ + "/trace";
	}
	// hw_range with lock_dir() as /run/lock, after prep (shell, in the
	// namespace, with the trace's path as $1), as the users given.
	std::vector<std::string> private_argv(const std::string &prep = "", const std::string &redirection = "",
					      const std::string &mount = "",
					      const std::vector<std::string> &as = {}) const
	{
		std::vector<std::string> range = as;
		for (const std::string &word : command("hw_range", {"4", "5"}))
			range.push_back(word);
		std::string line = prep + (mount.empty() ? "mount --bind \"$0\" /run/lock" : mount) + " && exec " +
				   shell_line(range) + redirection;
		return {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", line, lock_dir(), trace()};
	}
	std::vector<std::string> private_env(const std::vector<std::string> &env = {}) const
	{
		std::vector<std::string> all = {board_env(board_), "HW_SIM_TRACE=" + trace()};
		all.insert(all.end(), env.begin(), env.end());
		return all;
	}
	Outcome measure_privately(const std::string &prep = "", const std::string &redirection = "",
				  const std::vector<std::string> &env = {}, const std::string &mount = "")
	{
		return run(private_argv(prep, redirection, mount), private_env(env), default_timeout);
	}
	// The words that run a program as nobody, and a board of nobody's own (a
	// board is its user's alone), wired as wire() wires one.
	const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
	std::string nobody_board()
	{
		const std::string home = dir_ + "/nobody", board = home + "/board";
		EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
		EXPECT_EQ(chown(home.c_str(), 65534, 65534), 0);
		EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
		write_file(trace(), "");
		EXPECT_EQ(chown(trace().c_str(), 65534, 65534), 0);
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"attach", "ranger", "4", "5", "echo", "1000"},
		      std::vector<std::string>{"set", "4", "mode", "output"},
		      std::vector<std::string>{"clock", "virtual", "1000"},
		      std::vector<std::string>{"library", "events", "off"}}) {
			std::vector<std::string> argv = as_nobody;
			argv.push_back(host_sim_path());
			argv.insert(argv.end(), args.begin(), args.end());
			Outcome o = run(argv, {board_env(board)}, default_timeout);
			EXPECT_EQ(o.status, 0) << o.err;
		}
		return board;
	}
	Outcome measure_as_nobody(const std::string &board)
	{
		return run(private_argv("", "", "", as_nobody), {board_env(board), "HW_SIM_TRACE=" + trace()},
			   default_timeout);
	}
	void expect_no_reading_and_no_pulse(const Outcome &o)
	{
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.err, "");
		EXPECT_TRUE(trigger_pulses(trace()).empty()) << "a pulse without the lock";
	}
};

struct Planted {
	const char *name;
	const char *shell; // makes $L, the lock file's path, outside the namespace
	const char *says;  // asked why, what the run says the file is
	const char *cause; // the documents' line for it, if they show one
};

void PrintTo(const Planted &c, std::ostream *os)
{
	*os << c.name;
}

class RangePlantedLock : public RangePrivateLock, public ::testing::WithParamInterface<Planted> {};

// Whatever a user put at the lock's path is no lock, and a run without the
// lock sends nothing.
TEST_P(RangePlantedLock, IsNoLockAndNoReading)
{
	wire("1000");
	const std::string target = dir_ + "/target";
	write_file(target, "");
	Outcome made = run({"/bin/sh", "-c", GetParam().shell}, {"L=" + lock_file(), "T=" + target}, default_timeout);
	ASSERT_EQ(made.status, 0) << made.err;
	expect_no_reading_and_no_pulse(measure_privately());
	EXPECT_EQ(read_file(target), "") << "written through the link";

	Outcome asked = measure_privately("", "", {"HW_DEBUG=1"});
	EXPECT_EQ(asked.out, "");
	EXPECT_EQ(asked.status, 0);
	EXPECT_TRUE(trigger_pulses(trace()).empty()) << "a pulse without the lock, asked why";
	EXPECT_NE(
	    asked.err.find(std::string("hw_range: no turn: the lock file /run/lock/hw_range.lock ") + GetParam().says),
	    std::string::npos)
	    << asked.err;
	if (GetParam().cause) {
		EXPECT_EQ(asked.err, said(GetParam().cause) + "\n");
	}
}

INSTANTIATE_TEST_SUITE_P(
    Files, RangePlantedLock,
    ::testing::Values(Planted{"link", "ln -s \"$T\" \"$L\"", "is a symbolic link", nullptr},
		      Planted{"fifo", "mkfifo \"$L\"", "is no plain file", nullptr},
		      Planted{"directory", "mkdir \"$L\"", "is a directory", nullptr},
		      Planted{"another_users_0600_file", "touch \"$L\" && chmod 600 \"$L\" && chown nobody \"$L\"",
			      "is owned by user", nullptr},
		      // As a run before the package's entry leaves it.
		      Planted{"a_users_file_from_before_the_package",
			      "touch \"$L\" && chmod 644 \"$L\" && chown 1000 \"$L\"",
			      "is owned by user 1000 (mode 0644)", "lock_owner"},
		      Planted{"second_name_of_a_file", "ln \"$T\" \"$L\"", "has more than one name", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// Asked why, a run that other runs kept from measuring for the bound says so,
// in the one line the documents show, and sends nothing.
TEST_F(RangePrivateLock, HeldPastTheBoundIsSaid)
{
	wire("1000");
	int fd = open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	Outcome o = measure_privately("", "", {"HW_DEBUG=1"});
	close(fd);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, said("held") + "\n");
	EXPECT_TRUE(trigger_pulses(trace()).empty()) << "a pulse without the lock";
}

TEST_F(RangePrivateLock, NoFreeInodeIsNoReading)
{
	wire("1000");
	expect_no_reading_and_no_pulse(measure_privately("", "", {}, "mount -t tmpfs -o nr_inodes=1 none /run/lock"));
}

// Made by a root run where it was not yet as the package makes it, whatever
// the umask: root's, group gpio where the system has one, 0664, so that the
// group's runs can record their turns too.
TEST_F(RangePrivateLock, MadeAsThePackageMakesItUnderATightUmask)
{
	wire("1000");
	Outcome o = measure_privately("umask 077; ");
	EXPECT_EQ(o.out, "17\n");
	struct stat st = {};
	ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0664u);
	EXPECT_EQ(st.st_uid, 0u);
	const group *gpio = getgrnam("gpio");
	EXPECT_EQ(st.st_gid, gpio ? gpio->gr_gid : 0u);
}

// Another run made the file between this one's look and its making of it:
// the file is taken as it is.
TEST_F(RangePrivateLock, MadeByAnotherRunMeanwhileIsTaken)
{
	if (!launcher().empty())
		GTEST_SKIP() << "a host library cannot be preloaded into an emulated program";
	wire("1000");
	write_file(lock_dir() + "/made", "");
	Outcome o = measure_privately("", "",
				      {"LD_PRELOAD=" HW_SWAP_OPEN, "HW_SWAP_PATH=/run/lock/hw_range.lock",
				       "HW_SWAP_LINK=/run/lock/made", "HW_SWAP_ON_CREATE=1",
				       "ASAN_OPTIONS=verify_asan_link_order=0"});
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.err, "");
	EXPECT_NE(access((lock_dir() + "/made").c_str(), F_OK), 0) << "the shim never made it";
}

class RangeLockDescriptor : public RangePrivateLock, public ::testing::WithParamInterface<const char *> {};

// The lock never lands on a standard descriptor the caller closed: the
// reading or the library's complaint would be written into the lock file.
TEST_P(RangeLockDescriptor, NothingIsWrittenIntoTheLockFile)
{
	wire("1000", "10000");
	sim({"set", "4", "mode", std::string(GetParam()) == ">&-" ? "output" : "input"});
	Outcome o = measure_privately("", GetParam());
	EXPECT_EQ(o.status, 0);
	// Stamps alone: a line written at the file's start is overwritten by
	// the next stamp only as far as the stamps reach.
	std::string held = read_file(lock_file());
	EXPECT_EQ(held.size() % sizeof(Stamp), 0u) << held.size();
	EXPECT_EQ(held.find("17\n"), std::string::npos);
	EXPECT_EQ(held.find("wiringPi"), std::string::npos);
	EXPECT_EQ(held.find("no pulse"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Closed, RangeLockDescriptor, ::testing::Values(">&-", "2>&-"),
			 [](const auto &p) { return redirection_name(p.param); });

// The board time from a run's start (its set-up) to its first pulse.
uint64_t wait_before_first_pulse(const std::string &trace, std::size_t run)
{
	std::vector<uint64_t> setups;
	for (const TraceCall &c : read_trace(trace))
		if (c.call == "wiringPiSetup() = 0")
			setups.push_back(c.t);
	std::vector<Pulse> pulses = trigger_pulses(trace);
	if (setups.size() <= run || pulses.size() <= run)
		return UINT64_MAX;
	return pulses[run].rose - setups[run];
}

// A stamp that is wrong costs at most one cycle's wait: one of this clock
// half a second ahead (a board clock switched under a run), bytes that are
// no stamp at all, or clocks at the ends of the field's range.
TEST_F(RangePrivateLock, WrongStampCostsAtMostOneCycle)
{
	wire("1000");
	ASSERT_EQ(measure_privately().out, "17\n");
	std::string held = read_file(lock_file());
	ASSERT_GE(held.size(), sizeof(Stamp));
	Stamp st;
	std::memcpy(&st, held.data(), sizeof st);
	st.end_ns += 499000000;
	if (st.end_ns >= 1000000000) {
		st.end_ns -= 1000000000;
		st.end_s++;
	}
	std::memcpy(held.data(), &st, sizeof st);
	write_file(lock_file(), held);
	ASSERT_EQ(measure_privately().out, "17\n");
	EXPECT_LE(wait_before_first_pulse(trace(), 1), 60000000u + 100000u);

	write_file(lock_file(), std::string(sizeof(Stamp) * 8, '\xa5'));
	ASSERT_EQ(measure_privately().out, "17\n");
	EXPECT_LE(wait_before_first_pulse(trace(), 2), 60000000u + 100000u);

	// Clocks at the ends of the field's range, compared with this one's
	// (the sanitizers' build fails on an overflow).
	const Stamp extremes[] = {{0, 0, INT64_MAX}, {0, 0, INT64_MIN}};
	write_file(lock_file(), std::string(reinterpret_cast<const char *>(extremes), sizeof extremes));
	ASSERT_EQ(measure_privately().out, "17\n");
	EXPECT_LE(wait_before_first_pulse(trace(), 3), 60000000u + 100000u);
}

struct Ending {
	const char *name;
	const char *signal;
	// Stalled a second between its stamp and its pulse, as a starved
	// run can be: the board's clock jumps at its look at the echo line.
	bool stalled_before_the_pulse;
};

void PrintTo(const Ending &c, std::ostream *os)
{
	*os << c.name;
}

class RangeEnding : public RangePrivateLock, public ::testing::WithParamInterface<Ending> {};

// However a run ends after its pulse left, the next run's pulse leaves at
// least the module's cycle after it: in virtual time, where the kill lands
// while the run waits for an echo that never comes.
TEST_P(RangeEnding, NextPulseKeepsTheCycle)
{
	const Ending &c = GetParam();
	// 1 us steps: the 100 ms wait for the rise is 100,000 polls, long
	// enough in real time for the signal to land in it.
	wire("1000", "1000");
	ASSERT_EQ(measure_privately().out, "17\n");
	if (c.stalled_before_the_pulse) {
		// Where the next run looks at the echo line before its pulse, after
		// a run before it, in board time from that run's pulse's end.
		ASSERT_EQ(measure_privately().out, "17\n");
		std::vector<Pulse> dry = trigger_pulses(trace());
		ASSERT_EQ(dry.size(), 2u);
		uint64_t look = 0;
		for (const TraceCall &call : read_trace(trace())) {
			if (look == 0 && call.t > dry[0].ended + 60000000 && call.call.rfind("digitalRead(5)", 0) == 0)
				look = call.t;
		}
		ASSERT_NE(look, 0u);
		sim({"ranger", "4", "stall", "1000000", "at", std::to_string((look - dry[0].ended) / 1000)});
		ASSERT_EQ(measure_privately().out, "17\n");
	}
	sim({"ranger", "4", "fault", "silent"});
	std::size_t before = trigger_pulses(trace()).size();
	// The shell sends the signal once the trace shows the pulse's end.
	Outcome o = run(private_argv("", "& p=$!; until [ \"$(grep -c 'digitalWrite(4, 0)' \"$1\")\" -ge " +
					     std::to_string(2 * before + 2) + " ]; do sleep 0.001; done; kill -" +
					     c.signal + " $p; wait $p; echo $?"),
			private_env(), default_timeout);
	sim({"ranger", "4", "fault", "none"});
	EXPECT_EQ(measure_privately().out, "17\n");
	std::vector<Pulse> pulses = trigger_pulses(trace());
	ASSERT_GE(pulses.size(), before + 2);
	if (o.out == "0\n")
		GTEST_SKIP() << "the run ended before the signal came";
	EXPECT_EQ(o.out, std::to_string(128 + (std::string(c.signal) == "TERM" ? SIGTERM : SIGKILL)) + "\n");
	if (c.stalled_before_the_pulse) {
		EXPECT_GE(pulses[before].rose - pulses[before - 1].ended, 1060000000u) << "the stall never came";
	}
	EXPECT_GE(pulses[before + 1].rose - pulses[before].ended, 60000000u);
}

INSTANTIATE_TEST_SUITE_P(Signals, RangeEnding,
			 ::testing::Values(Ending{"term_after_the_pulse", "TERM", false},
					   Ending{"kill_after_the_pulse", "KILL", false},
					   Ending{"kill_after_a_stall_before_the_pulse", "KILL", true}),
			 [](const auto &p) { return std::string(p.param.name); });

// A user's run that made the file itself (no tmpfiles entry yet) takes it
// as its lock, and so does the same user's next run, which keeps the cycle.
TEST_F(RangePrivateLock, AUsersRunsOnTheFileTheirRunMadeBothRead)
{
	const std::string board = nobody_board();
	EXPECT_EQ(measure_as_nobody(board).out, "17\n");
	EXPECT_EQ(measure_as_nobody(board).out, "17\n");
	struct stat st = {};
	ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 65534u) << "made by the user's run";
	std::vector<Pulse> pulses = trigger_pulses(trace());
	ASSERT_EQ(pulses.size(), 2u);
	EXPECT_GE(pulses[1].rose - pulses[0].ended, 60000000u);
}

// A run that could not record its pulse's end for the next run takes no
// turn: it sends nothing and prints nothing.  One that may only read the
// file (root's 0644, as a root run of before made it), and one with no room
// left for the stamp in a full /run/lock.
TEST_F(RangePrivateLock, RunThatCannotRecordItsPulseSendsNone)
{
	write_file(lock_file(), "");
	ASSERT_EQ(chmod(lock_file().c_str(), 0644), 0);
	const std::string board = nobody_board();
	expect_no_reading_and_no_pulse(measure_as_nobody(board));
	Outcome asked = run(private_argv("", "", "", as_nobody),
			    {board_env(board), "HW_SIM_TRACE=" + trace(), "HW_DEBUG=1"}, default_timeout);
	EXPECT_EQ(asked.out, "");
	EXPECT_EQ(asked.err, said("unrecorded") + "\n");
	EXPECT_TRUE(trigger_pulses(trace()).empty()) << "a pulse it could not record, asked why";

	wire("1000");
	expect_no_reading_and_no_pulse(
	    measure_privately("", "", {},
			      "mount -t tmpfs -o size=4k none /run/lock && : >/run/lock/hw_range.lock && "
			      "{ head -c 65536 /dev/zero >/run/lock/fill 2>/dev/null; [ -s /run/lock/fill ]; }"));
}

// The file keeps one stamp a clock, of up to 64 clocks: two boards, each its
// own clock, taking turns past 64 runs (one board's many runs between two
// of the other's), and each board's next pulse still leaves a cycle after
// its own last.
TEST_F(RangePrivateLock, EachClockKeepsItsStampPast64Runs)
{
	wire("1000", "1000");
	const std::string other = dir_ + "/other-board", other_trace = dir_ + "/other-trace";
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"attach", "ranger", "4", "5", "echo", "1000"},
	      std::vector<std::string>{"set", "4", "mode", "output"},
	      std::vector<std::string>{"clock", "virtual", "1000"},
	      std::vector<std::string>{"library", "events", "off"}}) {
		std::vector<std::string> argv = {host_sim_path()};
		argv.insert(argv.end(), args.begin(), args.end());
		ASSERT_EQ(run(argv, {board_env(other)}, default_timeout).status, 0);
	}
	auto on_other = [&] {
		return run(private_argv(), {board_env(other), "HW_SIM_TRACE=" + other_trace}, default_timeout).out;
	};
	EXPECT_EQ(measure_privately().out, "17\n");
	EXPECT_EQ(on_other(), "17\n");
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(measure_privately().out, "17\n") << "run " << i;
	EXPECT_EQ(on_other(), "17\n");
	EXPECT_EQ(measure_privately().out, "17\n");
	for (const std::string &path : {trace(), other_trace}) {
		std::vector<Pulse> pulses = trigger_pulses(path);
		for (std::size_t i = 1; i < pulses.size(); i++)
			EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, 60000000u) << path << " pulse " << i;
	}
}

// What sched_getattr gives, in its first layout.
struct SchedAttr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
};

// An ordinary run waiting for the lock has asked the fair scheduler for a
// 30 ms slice, the slice counting from its wake, and kept the nice value it
// was started with.
TEST_F(RangePrivateLock, RunHeldAtTheLockHasAskedItsSliceAndKeptItsNice)
{
	utsname un = {};
	ASSERT_EQ(uname(&un), 0);
	int major = 0, minor = 0;
	if (sscanf(un.release, "%d.%d", &major, &minor) != 2 || major < 6 || (major == 6 && minor < 12))
		GTEST_SKIP() << "Linux " << un.release << " takes no slice an ordinary task asks for";
	wire("1000");
	write_file(lock_file(), "");
	int held_here = open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held_here, 0);
	ASSERT_EQ(flock(held_here, LOCK_EX), 0);
	errno = 0;
	const int nice = getpriority(PRIO_PROCESS, 0) + 5;
	Process held(private_argv("", "", "", {"nice", "-n", "5"}), private_env());
	SchedAttr attr = {};
	for (int i = 0; i < 1000; i++) {
		usleep(1000);
		if (syscall(SYS_sched_getattr, held.pid(), &attr, sizeof attr, 0u) == 0 && attr.runtime == 30000000)
			break;
	}
	EXPECT_EQ(attr.runtime, 30000000u);
	EXPECT_EQ(attr.nice, nice);
	EXPECT_EQ(attr.policy, static_cast<uint32_t>(SCHED_OTHER));
	close(held_here);
	EXPECT_EQ(held.wait(default_timeout).out, "17\n");
}

// The package's postinst says when tmpfiles could not make the lock file,
// and what to remove, and lets the install go on.
TEST(PackagePostinst, SaysWhatToRemoveWhenTheLockCannotBeMade)
{
	char bin[] = "/tmp/hw-postinst.XXXXXX";
	ASSERT_NE(mkdtemp(bin), nullptr);
	const std::string tmpfiles = std::string(bin) + "/systemd-tmpfiles";
	write_file(tmpfiles, "#!/bin/sh\necho \"$0: $*: File exists\" >&2; exit 1\n");
	ASSERT_EQ(chmod(tmpfiles.c_str(), 0755), 0);
	const char *path = getenv("PATH");
	Outcome o = run({"/bin/sh", HW_SOURCE_DIR "/packaging/postinst", "configure"},
			{"PATH=" + std::string(bin) + ":" + (path ? path : "/usr/bin:/bin")}, default_timeout);
	unlink(tmpfiles.c_str());
	rmdir(bin);
	EXPECT_EQ(o.status, 0);
	EXPECT_NE(o.err.find("/run/lock/hw_range.lock could not be made"), std::string::npos) << o.err;
	EXPECT_NE(o.err.find("sudo rm -r /run/lock/hw_range.lock"), std::string::npos) << o.err;
}

// A run waiting on the lock when the file is made again (hw_range(1)'s
// recipe) takes the new one once it has the old, so that it waits its turn
// after the runs that took the new file meanwhile and keeps the cycle after
// their pulses, in virtual time on one board.
TEST_F(RangePrivateLock, RunWaitingOnAFileMadeAgainTakesTheNewOne)
{
	wire("1000");
	ASSERT_EQ(measure_privately().out, "17\n");
	int old_file = open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(old_file, 0);
	ASSERT_EQ(flock(old_file, LOCK_EX), 0);
	Process waiting(private_argv(), private_env());
	usleep(100000);
	ASSERT_EQ(unlink(lock_file().c_str()), 0);
	write_file(lock_file(), "");
	ASSERT_EQ(chmod(lock_file().c_str(), 0664), 0);
	ASSERT_EQ(measure_privately().out, "17\n");
	ASSERT_EQ(measure_privately().out, "17\n");
	close(old_file);
	EXPECT_EQ(waiting.wait(default_timeout).out, "17\n");
	std::vector<Pulse> pulses = trigger_pulses(trace());
	ASSERT_EQ(pulses.size(), 4u);
	for (std::size_t i = 1; i < pulses.size(); i++)
		EXPECT_GE(pulses[i].rose - pulses[i - 1].ended, 60000000u) << "pulse " << i;
}

} // namespace
} // namespace hwtest
