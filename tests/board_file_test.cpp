// The board file: made at power-on where there is none, refused when it
// is damaged or no board, reset, and kept sound on a full disk, a read-only
// one and under writers killed half way.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

namespace fs = std::filesystem;

class Board : public BoardTest {
protected:
	std::string fresh_board()
	{
		sim({"show"});
		std::string b = board_bytes();
		EXPECT_EQ(b.size(), sizeof(hw_board));
		return b;
	}
};

TEST_F(Board, NoFileIsABoardAtPowerOn)
{
	Outcome o = tool("hw_sim", {"show"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "board " + board_ + "\nclock real wall-offset-us=0\n" +
			     "all 32 pins as at power-on: mode=input drive=0 device=none, each with its reset pull\n");
	// Each pin's reset pull by wiringPi number (down, up, off): GPIO 0-8 up,
	// 9-27 down, 28 and 29 none, 30 and 31 down; pins 17-20 are off the header.
	const std::string pulls = "dddddddu"
				  "uuuudddd"
				  "doodduud"
				  "dddddduu";
	auto word = [](char p) { return std::string(p == 'u' ? "up" : p == 'd' ? "down" : "off"); };
	for (int n = 0; n < HW_PINS; n++) {
		char p = pulls[static_cast<std::size_t>(n)];
		// GPIO2 and GPIO3 (pins 8 and 9) read high through the board's fixed pull-ups too.
		std::string level = p == 'u' ? "1" : "0";
		EXPECT_EQ(pin(n), std::to_string(n) + " mode=input pull=" + word(p) + " drive=0 level=" + level +
				      " device=none" + (n >= 17 && n <= 20 ? " off-header" : ""));
	}

	struct stat st;
	ASSERT_EQ(lstat(board_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(fs::directory_iterator(dir_)->path(), board_) << "no temporary file is left behind";
}

TEST_F(Board, DefaultPlaceIsPerUser)
{
	std::vector<std::string> argv = command("hw_sim", {"path"});
	Outcome runtime = run(argv, {board_env(""), "XDG_RUNTIME_DIR=" + dir_, "HOME=/nonexistent"}, default_timeout);
	EXPECT_EQ(runtime.out, dir_ + "/hw-sim-board\n");
	Outcome home = run(argv, {board_env(""), "XDG_RUNTIME_DIR=", "HOME=" + dir_}, default_timeout);
	EXPECT_EQ(home.out, dir_ + "/.hw-sim-board\n");
}

struct Damage {
	const char *name;
	std::string (*make)(std::string board);
	std::string says;
};

// A change of many words (load, reset, a detach) writes a pin's fields by
// their write class: the device last, so a process reading in between sees
// a device only once whole, the ranger's pairing before it, the amounts
// that set the others going before that.  Which field is which is the
// order rule itself; a race alone would show it wrong.
TEST(PinFields, WriteClassesPutTheDeviceLastThenThePairingThenTheArmingAmounts)
{
	std::map<int, std::vector<std::string>> by_class;
#define HW_TEST_CLASS(type, name, offset, write, ...) by_class[HW_WRITE_##write].emplace_back(#name);
	HW_PIN_FIELDS(HW_TEST_CLASS)
#undef HW_TEST_CLASS
	EXPECT_EQ(by_class[HW_WRITE_WIRING], std::vector<std::string>{"device"});
	EXPECT_EQ(by_class[HW_WRITE_PAIRING], std::vector<std::string>{"peer"});
	EXPECT_EQ(by_class[HW_WRITE_ARMING], (std::vector<std::string>{"wall_step_ns", "stall_left"}));
}

void PrintTo(const Damage &c, std::ostream *os)
{
	*os << c.name;
}

class DamagedBoard : public Board, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedBoard, IsRefusedInOneLineAndLeftAsItWas)
{
	std::string bytes = GetParam().make(fresh_board());
	write_board(bytes);

	Outcome o = tool("hw_level", {"3"});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err.rfind("wiringPi-sim: " + board_ + ": ", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	// A board, however damaged, is one reset repairs, and the refusal says so.
	bool board = GetParam().says != "not a board file";
	EXPECT_EQ(o.err.find("; hw_sim reset makes a fresh one\n") != std::string::npos, board) << o.err;

	Outcome shown = tool("hw_sim", {"show"});
	EXPECT_EQ(shown.status, 1);
	EXPECT_EQ(shown.out, "");
	EXPECT_EQ(shown.err.rfind("hw_sim: " + board_ + ": ", 0), 0u) << shown.err;
	EXPECT_EQ(board_bytes(), bytes);

	EXPECT_EQ(tool("hw_sim", {"reset"}).status, board ? 0 : 1);
	EXPECT_EQ(tool("hw_level", {"3"}).status, board ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedBoard,
    ::testing::Values(Damage{"garbage", [](std::string) { return std::string("#!/bin/sh\necho hello\n"); },
			     "not a board file"},
		      Damage{"empty", [](std::string) { return std::string(); }, "not a board file"},
		      Damage{"truncated", [](std::string b) { return b.substr(0, 100); }, "damaged board: 100 bytes"},
		      Damage{"too_long", [](std::string b) { return b + "x"; },
			     "damaged board: " + std::to_string(sizeof(hw_board) + 1) + " bytes"},
		      Damage{"foreign_version",
			     [](std::string b) {
				     b[offsetof(hw_board, version)] = static_cast<char>(HW_BOARD_VERSION + 1);
				     return b;
			     },
			     "board format " + std::to_string(HW_BOARD_VERSION + 1) + ", this library reads format " +
				 std::to_string(HW_BOARD_VERSION)},
		      Damage{"unknown_library_setting",
			     [](std::string b) {
				     b[offsetof(hw_board, library)] = HW_LIBRARY_LAST + 1;
				     return b;
			     },
			     "damaged board: unknown library setting"},
		      Damage{"event_lag_past_the_most",
			     [](std::string b) {
				     uint32_t lag = HW_EVENT_LAG_US_MAX + 1;
				     b.replace(offsetof(hw_board, event_lag_us), sizeof lag,
					       reinterpret_cast<const char *>(&lag), sizeof lag);
				     return b;
			     },
			     "damaged board: edge events' lag out of range"},
		      // An older format at today's size: refused by its version, not its size.
		      Damage{"older_version",
			     [](std::string b) {
				     uint32_t older = HW_BOARD_VERSION - 1;
				     b.replace(offsetof(hw_board, version), sizeof older,
					       reinterpret_cast<const char *>(&older), sizeof older);
				     return b;
			     },
			     "board format " + std::to_string(HW_BOARD_VERSION - 1) + ", this library reads format " +
				 std::to_string(HW_BOARD_VERSION)},
		      Damage{"bad_mode",
			     [](std::string b) {
				     b[pin_offset(3, offsetof(hw_pin, mode))] = 7;
				     return b;
			     },
			     "pin 3: mode, pull or level out of range"},
		      Damage{"unknown_device",
			     [](std::string b) {
				     b[pin_offset(5, offsetof(hw_pin, device))] = HW_DEV_LAST + 1;
				     return b;
			     },
			     "pin 5: unknown device setting"},
		      Damage{"unknown_fault",
			     [](std::string b) {
				     b[pin_offset(4, offsetof(hw_pin, fault))] = HW_FAULT_LAST + 1;
				     return b;
			     },
			     "pin 4: unknown device setting"},
		      Damage{"peer_off_board",
			     [](std::string b) {
				     b[pin_offset(4, offsetof(hw_pin, peer))] = 99;
				     return b;
			     },
			     "pin 4: a ranger's other pin is not on the board"},
		      Damage{"fault_pulses_past_the_most",
			     [](std::string b) {
				     uint32_t left = HW_FAULT_PULSES_MAX + 2;
				     b.replace(pin_offset(4, offsetof(hw_pin, fault_left)), sizeof left,
					       reinterpret_cast<const char *>(&left), sizeof left);
				     return b;
			     },
			     "pin 4: a fault's pulse count out of range"},
		      Damage{"glitch_time_past_the_most",
			     [](std::string b) {
				     uint32_t at = HW_RANGER_US_MAX + 1;
				     b.replace(pin_offset(4, offsetof(hw_pin, glitch_at_us)), sizeof at,
					       reinterpret_cast<const char *>(&at), sizeof at);
				     return b;
			     },
			     "pin 4: a ranger's time out of range"}),
    [](const auto &p) { return std::string(p.param.name); });

// A row for each spare word of the field list, set: taking the spare word
// for a setting, or adding one, needs no edit here.
std::vector<Damage> spare_words_set()
{
	std::vector<Damage> rows;
#define SPARE_ROW(type, name, offset, write, clear, check, bound, damage)                                              \
	if (std::string_view(#damage) == "SPARE")                                                                      \
		rows.push_back(Damage{#name "_word_set",                                                               \
				      [](std::string b) {                                                              \
					      b[pin_offset(6, offset)] = 1;                                            \
					      return b;                                                                \
				      },                                                                               \
				      "pin 6: a spare word is not 0"});
	HW_PIN_FIELDS(SPARE_ROW)
#undef SPARE_ROW
	return rows;
}

INSTANTIATE_TEST_SUITE_P(SpareWords, DamagedBoard, ::testing::ValuesIn(spare_words_set()),
			 [](const auto &p) { return std::string(p.param.name); });

TEST_F(Board, SymlinkOrDirectoryInItsPlaceIsRefused)
{
	std::string real = dir_ + "/real-board";
	sim({"show"});
	fs::rename(board_, real);
	fs::create_symlink(real, board_);
	Outcome o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": is a symbolic link; a board must be a plain file\n");
	Outcome reset = tool("hw_sim", {"reset"});
	EXPECT_EQ(reset.status, 1);
	EXPECT_TRUE(fs::is_symlink(board_));

	fs::remove(board_);
	fs::create_directory(board_);
	o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err.rfind("wiringPi-sim: " + board_ + ": ", 0), 0u) << o.err;
}

// A link put in the board's place after the look at the path, just before
// the open: the open must not follow it, or a board would be opened (and a
// FIFO's other end released) that the look never saw.
TEST_F(Board, LinkSwappedInBeforeTheOpenIsNeverFollowed)
{
	if (!launcher().empty())
		GTEST_SKIP() << "the race is preloaded into the host's programs only";
	std::string elsewhere = dir_ + "/elsewhere", link = dir_ + "/link";
	sim({"show"});
	fs::copy_file(board_, elsewhere);
	fs::create_symlink(elsewhere, link);
	const std::string bytes = read_file(elsewhere);
	int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(watch, 0);
	ASSERT_GE(inotify_add_watch(watch, elsewhere.c_str(), IN_OPEN), 0);

	Outcome o = run(command("hw_switch", {"3", "1"}),
			{board_env(board_), "LD_PRELOAD=" HW_SWAP_OPEN, "HW_SWAP_PATH=" + board_,
			 "HW_SWAP_LINK=" + link, "ASAN_OPTIONS=verify_asan_link_order=0"},
			default_timeout);
	EXPECT_TRUE(fs::is_symlink(board_)) << "the link was never swapped in: " << o.err;
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": is a symbolic link; a board must be a plain file\n");
	char events[4096];
	EXPECT_LT(read(watch, events, sizeof events), 0) << "the link was followed: its target was opened";
	close(watch);
	EXPECT_EQ(read_file(elsewhere), bytes);
}

TEST_F(Board, ResetReplacesABoardButNeverAnotherFile)
{
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"reset"});
	EXPECT_EQ(pin(3), "3 mode=input pull=down drive=0 level=0 device=none");

	// A damaged board is still a board: reset is the way out.
	std::string b = board_bytes();
	write_board(b.substr(0, 10));
	sim({"reset"});
	EXPECT_EQ(board_bytes().size(), sizeof(hw_board));

	write_board("my notes\n");
	Outcome o = tool("hw_sim", {"reset"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: " + board_ + ": not a board file; not replacing it\n");
	EXPECT_EQ(board_bytes(), "my notes\n");
}

TEST_F(Board, HalfWiredRangerIsNoRangerUntilWiredAgain)
{
	// What an attach cut short leaves: the echo wired, the trigger not yet.
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	sim({"clock", "virtual"});
	std::string b = board_bytes();
	b[pin_offset(4, offsetof(hw_pin, device))] = HW_DEV_NONE;
	write_board(b);
	EXPECT_EQ(pin(5), "5 mode=input pull=down drive=0 level=0 device=ranger-echo trigger-pin=4 unpaired");
	Outcome o = tool("hw_range", {"4", "5"});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 0);
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	EXPECT_EQ(tool("hw_range", {"4", "5"}).out, "17\n");
}

class Faults : public BoardTest {
protected:
	// A small file system of its own; needs the right to mount (CI is root).
	bool mount_tmpfs(const char *options)
	{
		mnt_ = dir_ + "/mnt";
		fs::create_directory(mnt_);
		if (mount("hw-test", mnt_.c_str(), "tmpfs", 0, options) != 0) {
			mnt_.clear();
			return false;
		}
		board_ = mnt_ + "/board";
		return true;
	}

	void TearDown() override
	{
		if (!mnt_.empty())
			umount2(mnt_.c_str(), MNT_DETACH);
		BoardTest::TearDown();
	}

	void fill_disk()
	{
		std::ofstream fill(mnt_ + "/filler", std::ios::binary);
		std::string block(4096, 'x');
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
	EXPECT_TRUE(files_beside_board().empty()) << files_beside_board()[0];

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
	before = board_bytes();
	ASSERT_EQ(mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
	o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": Read-only file system\n");
	EXPECT_EQ(board_bytes(), before);
}

// Where the kills happen: natively, and without /proc (as in a chroot or
// under an emulator), where a new board is made through a named file.
class KilledWriter : public Faults, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledWriter, NeverDamagesTheBoardNorLeavesAFileBehind)
{
	const bool no_proc = GetParam();
	const WithoutProc hidden = no_proc ? without_proc() : WithoutProc{true, "", {}, {}};
	if (!hidden.ok)
		GTEST_SKIP() << hidden.why;
	const int rounds = launcher().empty() ? 200 : 40;
	const std::vector<std::vector<std::string>> writers = {{"hw_switch", "3", "1"},
							       {"hw_sense", "6"},
							       {"hw_range", "4", "5"},
							       {"hw_sim", "attach", "ranger", "4", "5", "echo", "500"},
							       {"hw_sim", "attach", "ranger", "5", "6"},
							       {"hw_sim", "detach", "5"},
							       {"hw_sim", "clock", "virtual"},
							       {"hw_sim", "reset"}};
	// The kill lands on the tool itself: what hides /proc execs it.
	auto argv_of = [&](const std::string &name, const std::vector<std::string> &args) {
		std::vector<std::string> argv = hidden.prefix;
		for (const auto &w : command(name, args))
			argv.push_back(w);
		return argv;
	};
	std::vector<std::string> env = hidden.env;
	env.push_back(board_env(board_));
	// Kills spread over the whole run: hiding /proc costs some milliseconds first.
	long spread_us = launcher().empty() ? 3000 : 30000;
	if (no_proc) {
		Outcome probe = run(argv_of("hw_sim", {"path"}), env, default_timeout);
		ASSERT_EQ(probe.status, 0) << probe.err;
		spread_us += 1000 * static_cast<long>(probe.took.count());
		// The tools too: their library is found without /proc to name them.
		Outcome tool_probe = run(argv_of("hw_level", {"3"}), env, default_timeout);
		ASSERT_EQ(tool_probe.status, 0) << tool_probe.err;
		ASSERT_EQ(tool_probe.out, "0\n") << tool_probe.err;
	}
	std::mt19937 rng(12345);
	int killed = 0;
	// On a busy machine this thread wakes late and more writers end before
	// the kill: more rounds then, until enough kills have landed.
	for (int i = 0; i < rounds || (killed <= rounds / 4 && i < 4 * rounds); i++) {
		if (i % 4 == 0)
			fs::remove(board_); // a board being made, too
		const auto &w = writers[rng() % writers.size()];
		Process p(argv_of(w[0], {w.begin() + 1, w.end()}), env);
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned long>(spread_us)));
		p.kill_now();
		Outcome o = p.wait(default_timeout);
		killed += o.signal == SIGKILL;

		// The next program that makes or opens the board finds it sound, or
		// makes it, and removes what a killed maker left.
		Outcome shown = run(argv_of("hw_sim", {"show"}), env, default_timeout);
		ASSERT_EQ(shown.status, 0) << "after killing " << w[0] << " " << w[1] << ": " << shown.err;
		Outcome level = run(argv_of("hw_level", {"3"}), env, default_timeout);
		ASSERT_EQ(level.status, 0) << "after killing " << w[0] << " " << w[1] << ": " << level.err;
		ASSERT_EQ(level.out.size(), 2u) << level.out;
		for (const auto &e : fs::directory_iterator(dir_))
			ASSERT_EQ(e.path(), board_) << "left behind by " << w[0] << " " << w[1];
	}
	EXPECT_GT(killed, rounds / 4) << "too few kills landed while the writer ran";
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledWriter, ::testing::Bool(),
			 [](const auto &p) { return std::string(p.param ? "without_proc" : "native"); });

} // namespace
} // namespace hwtest
