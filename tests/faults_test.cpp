// Board files in trouble, writers killed half way, an early echo in real
// time, and each tool under valgrind's memcheck.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the tools against boards on failing storage, kills writers at random moments, and checks
// one real-time reading and memcheck's silence. A test that needs a disk it can fill or make
// read-only calls mount_tmpfs first, which moves board_ onto a private tmpfs, so every later tool
// call works there. The other tests keep the fixture's own board. mnt_ stays empty unless a mount
// succeeded, and TearDown relies on that.
class Faults : public BoardTest {
protected:
	// A small file system of its own; needs the right to mount (CI is root).
	bool mount_tmpfs(const char *options)
	{
		mnt_ = dir_ + "/mnt";
		fs::create_directory(mnt_);
		if (mount("hw-test", mnt_.c_str(), "tmpfs", 0, options) != 0) {
			// clear() leaves errno alone, so the caller's skip message still gives mount's reason.
			mnt_.clear();
			return false;
		}
		board_ = mnt_ + "/board";
		return true;
	}

	void TearDown() override
	{
		// The lazy unmount succeeds even if a process still has a file open there, and it must
		// come before the base class's clean-up.
		if (!mnt_.empty())
			umount2(mnt_.c_str(), MNT_DETACH);
		BoardTest::TearDown();
	}

	void fill_disk()
	{
		std::ofstream fill(mnt_ + "/filler", std::ios::binary);
		std::string block(4096, 'x');
		// Flushing each block brings the full disk to light at once: a failed flush marks the
		// stream bad and the next write ends the loop. A 64k disk holds at most 16 such blocks.
		while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
			fill.flush();
	}

	std::vector<std::string> files_beside_board() const
	{
		std::vector<std::string> names;
		for (const auto &e : fs::directory_iterator(fs::path(board_).parent_path()))
			if (e.path().filename() != "board" && e.path().filename() != "filler")
				names.push_back(e.path().filename());
		return names;
	}

	std::string mnt_;
};

TEST_F(Faults, FullDiskRefusesANewBoardButKeepsAnOldOneWorking)
{
	if (!mount_tmpfs("size=64k,mode=0700"))
		GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
	fill_disk();
	Outcome o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": cannot create board: No space left on device\n");
	EXPECT_FALSE(board_exists());
	// The message is evaluated only when the check fails, so [0] never indexes an empty list.
	EXPECT_TRUE(files_beside_board().empty()) << files_beside_board()[0];

	// Makes room for the board to be created, then takes up the rest again: the switch below has
	// to manage with the blocks the board already owns.
	fs::remove(mnt_ + "/filler");
	sim({"show"});
	fill_disk();
	o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(field(3, "drive"), "1");
}

TEST_F(Faults, ReadOnlyBoardEitherWorksOrIsRefused)
{
	if (!mount_tmpfs("size=64k,mode=0700"))
		GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
	sim({"set", "3", "drive", "1"});
	std::string before = board_bytes();

	// Root may write a file mode 0400; anyone else is refused.
	fs::permissions(board_, fs::perms::owner_read);
	Outcome o = tool("hw_switch", {"3", "0"});
	if (o.status == 0) {
		EXPECT_EQ(field(3, "drive"), "0");
	} else {
		EXPECT_EQ(o.status, 1);
		EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": Permission denied\n");
		EXPECT_EQ(board_bytes(), before);
	}

	// A read-only file system refuses even root.
	fs::permissions(board_, fs::perms::owner_read | fs::perms::owner_write);
	// The write permission is back by now, so the refusal below can come only from the read-only
	// mount.
	before = board_bytes();
	ASSERT_EQ(mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
	o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": Read-only file system\n");
	EXPECT_EQ(board_bytes(), before);
}

TEST_F(Faults, WriterKilledAtAnyMomentNeverDamagesTheBoard)
{
	const int rounds = launcher().empty() ? 200 : 40;
	const std::vector<std::vector<std::string>> writers = {
	    {"hw_switch", "3", "1"},
	    {"hw_sense", "6"},
	    {"hw_range", "4", "5"},
	    {"hw_sim", "attach", "ranger", "4", "5", "echo", "500"},
	    {"hw_sim", "attach", "ranger", "5", "6"},
	    {"hw_sim", "detach", "5"},
	    {"hw_sim", "clock", "virtual"},
	    {"hw_sim", "reset"}};
	// The fixed seed repeats the same writers and delays on each run; where in the writer a kill
	// lands still varies.
	std::mt19937 rng(12345);
	int killed = 0;
	for (int i = 0; i < rounds; i++) {
		// Rounds 0, 4, 8 and so on start without a board; the three after each work on whatever
		// the earlier kills left.
		if (i % 4 == 0)
			fs::remove(board_); // a board being made, too
		const auto &w = writers[rng() % writers.size()];
		Process p = start(w[0], {w.begin() + 1, w.end()});
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % (launcher().empty() ? 3000 : 30000)));
		p.kill_now();
		Outcome o = p.wait(default_timeout);
		// A writer that finished before the kill reports no SIGKILL and is not counted.
		killed += o.signal == SIGKILL;

		// No board at all is a fair result, as the kill may come before one was made.
		if (board_exists()) {
			Outcome shown = tool("hw_sim", {"show"});
			ASSERT_EQ(shown.status, 0) << "after killing " << w[0] << " " << w[1] << ": " << shown.err;
			ASSERT_EQ(tool("hw_level", {"3"}).status, 0);
		}
		// An emulator cannot make unnamed files; there a kill may leave a temporary one.
		if (launcher().empty()) {
			for (const auto &e : fs::directory_iterator(dir_))
				ASSERT_EQ(e.path(), board_) << "left behind by " << w[0] << " " << w[1];
		}
	}
	// Of 200 rounds at least 51 must be real kills, of 40 at least 11; otherwise the checks above
	// would prove little.
	EXPECT_GT(killed, rounds / 4) << "too few kills landed while the writer ran";
}

TEST_F(Faults, EchoAlreadyHighInRealTime)
{
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	sim({"ranger", "4", "fault", "early"});
	expect_real_time_reading({"4", "5"}, launcher().empty() ? 17 : 10, 18);
}

TEST_F(Faults, EachToolRunsCleanUnderMemcheck)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "valgrind does not run sanitized programs";
#endif
	if (!launcher().empty())
		GTEST_SKIP() << "valgrind runs the host's programs only";
	if (run({"sh", "-c", "command -v valgrind"}, {}, default_timeout).status != 0)
		GTEST_SKIP() << "no valgrind";
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	// Virtual time moves by steps, not by the real clock, so valgrind's slowness cannot change the
	// reading of 17.
	sim({"clock", "virtual", "1000"});
	// Each run is paired with its expected exit status; hw_range returns its reading, so 17 is
	// success there and stays distinct from memcheck's 99.
	const std::vector<std::pair<std::vector<std::string>, int>> runs = {
	    {{"hw_range", "4", "5"}, 17}, {{"hw_switch", "7", "1"}, 0}, {{"hw_sense", "6"}, 0},
	    {{"hw_level", "7"}, 0},	      {{"hw_sim", "show"}, 0}};
	for (const auto &[args, status] : runs) {
		std::vector<std::string> argv = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
						 "--errors-for-leak-kinds=all", tool_path(args[0])};
		argv.insert(argv.end(), args.begin() + 1, args.end());
		Outcome o = run(argv, {"HW_SIM_BOARD=" + board_}, default_timeout);
		EXPECT_EQ(o.status, status) << args[0] << ": " << o.err;
		EXPECT_EQ(o.err, "") << args[0];
	}
}

} // namespace
} // namespace hwtest
