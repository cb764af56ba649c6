// hw_range's measurement lock and the stamp it keeps there, each run in a
// private /run/lock (a mount namespace of its own, root only): what a user
// may plant in its place, the file's making, and stamps that are wrong.
// Never the machine's file, which every checkout's runs share.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "range_fixture.hpp"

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
	// hw_range with lock_dir() as /run/lock, after prep (shell, in the namespace).
	Outcome measure_privately(const std::string &prep = "", const std::string &redirection = "",
				  const std::vector<std::string> &env = {}, const std::string &mount = "")
	{
		std::string line = prep + (mount.empty() ? "mount --bind \"$0\" /run/lock" : mount) + " && exec " +
				   shell_line(command("hw_range", {"4", "5"})) + redirection;
		std::vector<std::string> all = {board_env(board_), "HW_SIM_TRACE=" + trace()};
		all.insert(all.end(), env.begin(), env.end());
		return run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", line, lock_dir()}, all,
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
}

INSTANTIATE_TEST_SUITE_P(Files, RangePlantedLock,
			 ::testing::Values(Planted{"link", "ln -s \"$T\" \"$L\""}, Planted{"fifo", "mkfifo \"$L\""},
					   Planted{"directory", "mkdir \"$L\""},
					   Planted{"another_users_0600_file",
						   "touch \"$L\" && chmod 600 \"$L\" && chown nobody \"$L\""},
					   Planted{"second_name_of_a_file", "ln \"$T\" \"$L\""}),
			 [](const auto &p) { return std::string(p.param.name); });

TEST_F(RangePrivateLock, NoFreeInodeIsNoReading)
{
	wire("1000");
	expect_no_reading_and_no_pulse(measure_privately("", "", {}, "mount -t tmpfs -o nr_inodes=1 none /run/lock"));
}

// Made where it was not yet, readable by every user's runs whatever the
// umask, and owned by the run's user.
TEST_F(RangePrivateLock, MadeReadableByAllUnderATightUmask)
{
	wire("1000");
	Outcome o = measure_privately("umask 077; ");
	EXPECT_EQ(o.out, "17\n");
	struct stat st = {};
	ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(st.st_uid, 0u);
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
// half a second ahead (a board clock switched under a run), or bytes that
// are no stamp at all.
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
}

} // namespace
} // namespace hwtest
