// The simulated board itself: the state the tools meet through, and the
// files it refuses.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

namespace fs = std::filesystem;

// Runs the built tools on a throwaway board file and checks what they print, their exit status and
// the file's bytes afterwards. Each test sets up state through hw_sim or by patching bytes
// directly, runs one or more tools as separate processes, then reads the result back through the
// file, the only state they share. The offsets are literal numbers, not taken from hw_board, so a
// change of layout fails here: 64 bytes of header and 32 records of 80 make 2624. Parameterised
// suites cover damaged files and bad hw_sim command lines.
constexpr std::size_t board_size = 2624, version_at = 8, pin_at = 64, pin_size = 80;

// Hides the fixture's function of the same name for the tests below. It truncates in place, so an
// existing board keeps its 0600 mode and a refusal is about its bytes, not its permissions. The
// stream is a temporary, closed at the end of the statement, so the next tool sees the whole
// content.
void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Board : public BoardTest {
protected:
	std::string fresh_board()
	{
		// Showing a board that does not exist makes its file, which gives the test bytes to patch.
		sim({"show"});
		std::string b = board_bytes();
		// EXPECT, since gtest's ASSERT macros need a function that returns void.
		EXPECT_EQ(b.size(), board_size);
		return b;
	}
};

TEST_F(Board, NoFileIsABoardAtPowerOn)
{
	Outcome o = tool("hw_sim", {"show"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "board " + board_ + "\nclock real wall-offset-us=0\n" +
			     "all 32 pins as at power-on: mode=input pull=off drive=0 device=none\n");
	// The summary above leaves out the level, so each pin is also asked for by itself.
	for (int n = 0; n < 32; n++)
		EXPECT_EQ(pin(n), std::to_string(n) + " mode=input pull=off drive=0 level=0 device=none");

	struct stat st;
	// lstat, so that a symbolic link would show as one and not as the file it leads to.
	ASSERT_EQ(lstat(board_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(fs::directory_iterator(dir_)->path(), board_) << "no temporary file is left behind";
}

TEST_F(Board, DefaultPlaceIsPerUser)
{
	std::string sim_path = tool_path("hw_sim");
	std::vector<std::string> argv = launcher();
	argv.push_back(sim_path);
	argv.push_back("path");
	// Run directly, since tool() would point the process at this test's own board. The runtime
	// directory is tried before HOME, and the name gains a leading dot in HOME.
	Outcome runtime = run(argv, {"HW_SIM_BOARD=", "XDG_RUNTIME_DIR=" + dir_, "HOME=/nonexistent"}, default_timeout);
	EXPECT_EQ(runtime.out, dir_ + "/hw-sim-board\n");
	Outcome home = run(argv, {"HW_SIM_BOARD=", "XDG_RUNTIME_DIR=", "HOME=" + dir_}, default_timeout);
	EXPECT_EQ(home.out, dir_ + "/.hw-sim-board\n");
}

TEST_F(Board, StateOutlastsProcesses)
{
	// Each sim() and pin() is a process of its own, so a value can reach the next one only through
	// the board file.
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"set", "9", "pull", "up"});
	EXPECT_EQ(pin(3), "3 mode=output pull=off drive=1 level=1 device=none");
	EXPECT_EQ(pin(9), "9 mode=input pull=up drive=0 level=1 device=none");
	// An input shows its pull, not the latch it keeps for when it drives again.
	sim({"set", "3", "mode", "input"});
	EXPECT_EQ(pin(3), "3 mode=input pull=off drive=1 level=0 device=none");
}

// One way to spoil a board: make takes a sound board's bytes and returns the damaged ones, and
// says is a part of the expected message.
struct Damage {
	const char *name;
	std::string (*make)(std::string board);
	const char *says;
};

void PrintTo(const Damage &c, std::ostream *os)
{
	*os << c.name;
}


// WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test base
// beside Board's.
class DamagedBoard : public Board, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedBoard, IsRefusedInOneLineAndLeftAsItWas)
{
	std::string bytes = GetParam().make(fresh_board());
	write_file(board_, bytes);

	Outcome o = tool("hw_level", {"3"});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err.rfind("wiringPi-sim: " + board_ + ": ", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

	// The control tool applies the same checks as the library but puts its own name before the
	// message.
	Outcome shown = tool("hw_sim", {"show"});
	EXPECT_EQ(shown.status, 1);
	EXPECT_EQ(shown.out, "");
	EXPECT_EQ(shown.err.rfind("hw_sim: " + board_ + ": ", 0), 0u) << shown.err;
	EXPECT_EQ(board_bytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedBoard,
    ::testing::Values(
	Damage{"garbage", [](std::string) { return std::string("#!/bin/sh\necho hello\n"); }, "not a board file"},
	Damage{"empty", [](std::string) { return std::string(); }, "not a board file"},
	Damage{"truncated", [](std::string b) { return b.substr(0, 100); }, "damaged board: 100 bytes"},
	Damage{"too_long", [](std::string b) { return b + "x"; }, "damaged board: 2625 bytes"},
	Damage{"foreign_version",
	       [](std::string b) {
		       // Size and magic stay right, so only the format number can be the cause.
		       b[version_at] = 2;
		       return b;
	       },
	       "board format 2"},
	Damage{"bad_mode",
	       [](std::string b) {
		       // The first byte of pin 3's record, at 64 + 3 * 80 = 304.
		       b[pin_at + 3 * pin_size] = 7;
		       return b;
	       },
	       "pin 3: mode, pull or level out of range"},
	Damage{"peer_off_board",
	       [](std::string b) {
		       // No ranger is attached on this fresh board: the field must be in range even when
		       // it is not in use.
		       b[pin_at + 4 * pin_size + 16] = 99; // a ranger's other pin
		       return b;
	       },
	       "pin 4: a ranger's other pin is not on the board"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Board, SymlinkOrDirectoryInItsPlaceIsRefused)
{
	std::string real = dir_ + "/real-board";
	sim({"show"});
	// The link leads to a sound board, so the link itself is the only thing to refuse.
	fs::rename(board_, real);
	fs::create_symlink(real, board_);
	Outcome o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "wiringPi-sim: " + board_ + ": is a symbolic link; a board must be a plain file\n");
	Outcome reset = tool("hw_sim", {"reset"});
	EXPECT_EQ(reset.status, 1);
	EXPECT_TRUE(fs::is_symlink(board_));

	// Removes the link, not the board it leads to.
	fs::remove(board_);
	fs::create_directory(board_);
	o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err.rfind("wiringPi-sim: " + board_ + ": ", 0), 0u) << o.err;
}

TEST_F(Board, ResetReplacesABoardButNeverAnotherFile)
{
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"reset"});
	EXPECT_EQ(pin(3), "3 mode=input pull=off drive=0 level=0 device=none");

	// A damaged board is still a board: reset is the way out.
	std::string b = board_bytes();
	// Ten bytes still hold the eight of the magic, which is what tells a damaged board from
	// someone's notes.
	write_file(board_, b.substr(0, 10));
	sim({"reset"});
	EXPECT_EQ(board_bytes().size(), board_size);

	write_file(board_, "my notes\n");
	Outcome o = tool("hw_sim", {"reset"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: " + board_ + ": not a board file; not replacing it\n");
	EXPECT_EQ(board_bytes(), "my notes\n");
}

TEST_F(Board, ProcessesCreatingItAtOnceShareOneBoard)
{
	std::vector<Process> runs;
	// All start with no board there. Had two of them made separate files, the pins written to the
	// losing one would read 0 below.
	for (int pin = 0; pin < 24; pin++)
		runs.push_back(start("hw_switch", {std::to_string(pin), "1"}));
	for (auto &p : runs) {
		Outcome o = p.wait(default_timeout);
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(o.err, "");
	}
	for (int pin = 0; pin < 32; pin++)
		EXPECT_EQ(field(pin, "drive"), pin < 24 ? "1" : "0") << "pin " << pin;
}

TEST_F(Board, ConcurrentWritersKeepEveryPin)
{
	sim({"attach", "light", "31"});
	for (int round = 0; round < 4; round++) {
		std::vector<Process> runs;
		// Neighbouring pins get opposite values and every pin flips each round: pin 5 gets 1, 0,
		// 1, 0. From the second round on, a lost write therefore shows as the previous round's
		// value.
		for (int pin = 0; pin < 30; pin++)
			runs.push_back(start("hw_switch", {std::to_string(pin), std::to_string((pin + round) % 2)}));
		for (auto &p : runs)
			EXPECT_EQ(p.wait(default_timeout).status, 0);
		for (int pin = 0; pin < 30; pin++)
			ASSERT_EQ(field(pin, "drive"), std::to_string((pin + round) % 2)) << "pin " << pin;
	}
	EXPECT_EQ(pin(30), "30 mode=input pull=off drive=0 level=0 device=none") << "untouched pin changed";
	EXPECT_EQ(pin(31), "31 mode=input pull=off drive=0 level=0 device=light lit=no");
}

// A command hw_sim must refuse: status 2 for a bad command line, 1 for a sound command that the
// board's state does not allow.
struct SimError {
	std::vector<std::string> args;
	int status;
	const char *says;
};

void PrintTo(const SimError &c, std::ostream *os)
{
	*os << "hw_sim with " << c.args.size() << " arguments";
}


class ControlToolError : public Board, public ::testing::WithParamInterface<SimError> {};

TEST_P(ControlToolError, IsOneLineAndChangesNothing)
{
	// Gives the refusals something to spoil, and pin 7 a device of the wrong kind for the sensor
	// case.
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"attach", "light", "7"});
	sim({"set", "7", "mode", "output", "drive", "1"});
	std::string before = board_bytes();

	Outcome o = tool("hw_sim", GetParam().args);
	EXPECT_EQ(o.status, GetParam().status);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err.rfind("hw_sim: ", 0), 0u) << o.err;
	EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	// Also holds where a good pair comes before the bad one, as in "mode output colour red":
	// nothing is applied until the whole line is accepted.
	EXPECT_EQ(board_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlToolError,
    ::testing::Values(SimError{{}, 2, "no command"}, SimError{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
		      SimError{{"set", "32", "mode", "output"}, 2, "pin 32 is not on the board (0-31)"},
		      SimError{{"set", "-1", "mode", "output"}, 2, "pin -1 is not on the board"},
		      SimError{{"set", "4x", "mode", "output"}, 2, "bad pin '4x'"},
		      SimError{{"set", "3", "mode", "output", "drive"}, 2, "pairs"},
		      SimError{{"set", "3", "mode", "sideways"}, 2, "bad mode 'sideways'"},
		      SimError{{"set", "3", "mode", "output", "colour", "red"}, 2, "unknown setting 'colour'"},
		      SimError{{"attach", "ranger", "6", "6"}, 2, "two pins"},
		      SimError{{"attach", "toaster", "6"}, 2, "unknown device 'toaster'"},
		      SimError{{"ranger", "4", "echo", "1e3"}, 2, "bad echo width '1e3'"},
		      SimError{{"ranger", "4", "echo", "0"}, 2, "bad echo width '0'"},
		      SimError{{"ranger", "4", "distance", "-5"}, 2, "bad distance '-5'"},
		      SimError{{"ranger", "4", "fault", "melted"}, 2, "bad fault 'melted'"},
		      SimError{{"ranger", "9", "echo", "100"}, 1, "pin 9 has no ranger"},
		      SimError{{"sensor", "7", "high"}, 1, "pin 7 has no sensor"},
		      SimError{{"clock", "virtual", "0"}, 2, "bad step '0'"},
		      SimError{{"clock", "sundial"}, 2, "unknown clock 'sundial'"},
		      SimError{{"show", "1", "2"}, 2, "wrong number of arguments for 'show'"}),
    [](const auto &p) {
	    std::string words;
	    for (const auto &a : p.param.args)
		    words += "_" + a;
	    // The index keeps names unique, since case_name drops signs and punctuation.
	    return case_name(p.index, words);
    });

TEST_F(Board, RangerAndSensorShowTheirWiring)
{
	// Sound goes out and back at 0.034 cm/us: 2 * 100 / 0.034 = 5882.353 us.
	sim({"attach", "ranger", "4", "5", "distance", "100"});
	EXPECT_EQ(pin(4), "4 mode=input pull=off drive=0 level=0 device=ranger-trigger echo-pin=5 "
			  "echo-us=5882.353 fault=none");
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=0 device=ranger-echo trigger-pin=4");
	// Taking the echo pin for another device must free the trigger pin too, or pin 4 would name a
	// partner that is gone.
	sim({"attach", "sensor", "5", "high"});
	EXPECT_EQ(pin(4), "4 mode=input pull=off drive=0 level=0 device=none") << "a ranger goes whole";
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=1 device=sensor sensor=high");
	sim({"detach", "5"});
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=0 device=none");
}

TEST_F(Board, HalfWiredRangerIsNoRangerUntilWiredAgain)
{
	// What an attach cut short leaves: the echo wired, the trigger not yet.
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	sim({"clock", "virtual"});
	std::string b = board_bytes();
	// Byte 12 of pin 4's record, at 64 + 4 * 80 + 12 = 396. Pin 5's record is left alone and still
	// names pin 4 as its trigger.
	b[pin_at + 4 * pin_size + 12] = 0;
	write_file(board_, b);
	EXPECT_EQ(pin(5), "5 mode=input pull=off drive=0 level=0 device=ranger-echo trigger-pin=4 unpaired");
	Outcome o = tool("hw_range", {"4", "5"});
	EXPECT_EQ(o.out, "");
	// A missing echo is no error to hw_range: it prints no reading and still exits 0.
	EXPECT_EQ(o.status, 0);
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	// 1000 us * 0.034 / 2 = 17 cm, so attaching again repairs the pair without a reset.
	EXPECT_EQ(tool("hw_range", {"4", "5"}).out, "17\n");
}

} // namespace
} // namespace hwtest
