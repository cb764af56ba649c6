// The board file against careless and hostile use: closed standard
// descriptors, files that are not boards, locks held without end, someone
// else's board, odd paths, save and load.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

namespace fs = std::filesystem;

const std::string magic = "HWSIMBRD";

long lines(const std::string &s)
{
	return std::count(s.begin(), s.end(), '\n');
}

class Guard : public BoardTest {
protected:
	// An argv run by /bin/sh after a shell command (umask, unshare's umount ...).
	Outcome after(const std::string &shell, const std::string &name, const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/bin/sh", "-c", shell + " && exec \"$@\"", "sh"};
		for (const auto &w : command(name, args))
			argv.push_back(w);
		return run_on_board(argv);
	}
};

// A program's own output never lands in the board, whichever of 0, 1, 2 is closed.
struct Closed {
	const char *tool;
	std::vector<std::string> args;
	const char *redirection;
	bool board_first; // the board exists before, or is made by this run
};

void PrintTo(const Closed &c, std::ostream *os)
{
	*os << c.tool;
	for (const auto &a : c.args)
		*os << " " << a;
	*os << " " << c.redirection << (c.board_first ? " on a board" : " making the board");
}

class ClosedDescriptors : public Guard, public ::testing::WithParamInterface<Closed> {};

TEST_P(ClosedDescriptors, NeverPutTheBoardOnThem)
{
	if (GetParam().board_first)
		sim({"show"});
	Outcome o = tool_in_shell(GetParam().tool, GetParam().args, GetParam().redirection);
	EXPECT_NE(o.status, -1) << "killed by signal " << o.signal;
	expect_board_sound();
}

std::string closed_name(const ::testing::TestParamInfo<Closed> &p)
{
	std::string name = p.param.tool;
	for (const auto &a : p.param.args)
		name += "_" + a;
	return words_name(name) + "_" + redirection_name(p.param.redirection) +
	       (p.param.board_first ? "" : "_new_board");
}

INSTANTIATE_TEST_SUITE_P(Files, ClosedDescriptors,
			 ::testing::Values(Closed{"hw_sim", {"show"}, ">&-", true},
					   Closed{"hw_sim", {"show"}, ">&-", false},
					   Closed{"hw_sim", {"sensor", "7", "high"}, "2>&-", true},
					   Closed{"hw_sim", {"attach", "light", "1"}, "<&- >&- 2>&-", false},
					   Closed{"hw_sim", {"reset"}, "<&- >&- 2>&-", false},
					   Closed{"hw_switch", {"3", "1"}, "<&- >&- 2>&-", false},
					   Closed{"hw_level", {"3"}, ">&-", true},
					   Closed{"hw_sense", {"x"}, "2>&-", true}),
			 closed_name);

TEST_F(Guard, ResetAndToolsNeverWriteAFileThatIsNoBoard)
{
	// An empty file is someone's, and so is every file on procfs (size 0
	// too); /proc/self/comm is the program's own name, harmless to aim at.
	write_file(board_, "");
	for (const char *name : {"hw_sim", "hw_switch"}) {
		Outcome o = tool(name, name == std::string("hw_sim") ? std::vector<std::string>{"reset"}
								     : std::vector<std::string>{"3", "1"});
		EXPECT_EQ(o.status, 1) << name;
		EXPECT_EQ(lines(o.err), 1) << o.err;
		EXPECT_NE(o.err.find(board_ + ": not a board file"), std::string::npos) << o.err;
	}
	EXPECT_EQ(board_bytes(), "");

	board_ = "/proc/self/comm";
	for (const auto &args : {std::vector<std::string>{"reset"}, std::vector<std::string>{"load", "/dev/null"},
				 std::vector<std::string>{"set", "3", "drive", "1"}}) {
		Outcome o = tool("hw_sim", args);
		EXPECT_EQ(o.status, 1) << args[0] << ": " << o.err;
		EXPECT_EQ(lines(o.err), 1) << o.err;
	}
	Outcome o = tool("hw_switch", {"3", "1"});
	EXPECT_EQ(o.err, "wiringPi-sim: /proc/self/comm: not a regular file\n");
	board_ = dir_ + "/board";
}

// What the lock holder is, and what each command does meanwhile.
struct Held {
	int lock; // LOCK_EX: `flock -x` on the board; LOCK_SH: a long-running old-style tool
	const char *tool;
	std::vector<std::string> args;
	int status;
};

void PrintTo(const Held &c, std::ostream *os)
{
	*os << (c.lock == LOCK_EX ? "exclusive" : "shared") << " lock held, " << c.tool;
	for (const auto &a : c.args)
		*os << " " << a;
	*os << " exits " << c.status;
}

class HeldLock : public Guard, public ::testing::WithParamInterface<Held> {};

TEST_P(HeldLock, IsWaitedForABoundedTimeThenRefusedInOneLine)
{
	sim({"set", "3", "drive", "1"});
	std::string before = board_bytes();
	int fd = open(board_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, GetParam().lock), 0);
	Outcome o = tool(GetParam().tool, GetParam().args, std::chrono::milliseconds(20000));
	close(fd);
	EXPECT_FALSE(o.timed_out);
	EXPECT_EQ(o.status, GetParam().status) << o.err;
	if (GetParam().status == 1) {
		std::string head = GetParam().tool == std::string("hw_sim") ? "hw_sim: " : "wiringPi-sim: ";
		EXPECT_EQ(o.err.rfind(head + board_ + ": board busy: ", 0), 0u) << o.err;
		EXPECT_EQ(lines(o.err), 1) << o.err;
		EXPECT_EQ(board_bytes(), before);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Locks, HeldLock,
    ::testing::Values(Held{LOCK_EX, "hw_switch", {"3", "0"}, 1}, Held{LOCK_EX, "hw_sim", {"set", "3", "drive", "0"}, 1},
		      Held{LOCK_EX, "hw_sim", {"reset"}, 1}, Held{LOCK_EX, "hw_sim", {"attach", "light", "1"}, 1},
		      Held{LOCK_EX, "hw_sim", {"show"}, 0}, Held{LOCK_EX, "hw_sim", {"header"}, 0},
		      Held{LOCK_SH, "hw_sim", {"ranger", "4", "fault", "none"}, 1},
		      Held{LOCK_SH, "hw_sim", {"reset"}, 1}, Held{LOCK_SH, "hw_switch", {"3", "0"}, 0}),
    [](const auto &p) {
	    std::string name = std::string(p.param.lock == LOCK_EX ? "ex_" : "sh_") + p.param.tool;
	    for (const auto &a : p.param.args)
		    name += "_" + a;
	    return words_name(name);
    });

// A save waiting for the board's lock has made nothing yet: killed then (by
// its user, tired of waiting), it leaves no scratch copy beside FILE.
TEST_F(Guard, SaveKilledWhileWaitingForTheLockLeavesNoFileBehind)
{
	sim({"set", "3", "drive", "1"});
	int fd = open(board_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	Process save(command("hw_sim", {"save", dir_ + "/saved"}), {board_env(board_)});
	// Well into its wait of 2 s, which a kill then cuts short.
	std::this_thread::sleep_for(std::chrono::milliseconds(launcher().empty() ? 500 : 1500));
	save.kill_now();
	Outcome o = save.wait(default_timeout);
	close(fd);
	EXPECT_EQ(o.signal, SIGKILL) << "it was to be waiting still: " << o.err;
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir_))
		names.push_back(e.path().filename());
	EXPECT_EQ(names, std::vector<std::string>{"board"});
}

// A save killed while it writes, syncs or names its copy (seconds, on a slow
// card) leaves the copy that was there or the new one, whole, and nothing
// beside it.  A kill that comes during a call takes effect as it returns.
// A signal the caller ignores stays ignored: it neither ends the save nor
// takes its copy away.
struct SaveKill {
	const char *name;
	const char *call; // where it dies (tests/die_in.c)
	int sig;
	bool after;           // once the call returned
	bool existing;        // a copy is there before
	bool done;            // the new copy is in place as it dies
	bool no_proc;         // where nothing can be unnamed
	bool ignored = false; // the caller ignores the signal: the save goes on, whole
};

void PrintTo(const SaveKill &c, std::ostream *os)
{
	*os << c.name;
}

class SaveKilled : public Guard, public ::testing::WithParamInterface<SaveKill> {};

TEST_P(SaveKilled, LeavesOneWholeCopyAndNothingBesideIt)
{
	const SaveKill &c = GetParam();
	if (!launcher().empty())
		GTEST_SKIP() << "the kill is preloaded into the host's programs only";
	const WithoutProc hidden = c.no_proc ? without_proc() : WithoutProc{true, "", {}, {}};
	if (!hidden.ok)
		GTEST_SKIP() << hidden.why;
	const std::string saved = dir_ + "/saved";
	sim({"set", "3", "drive", "1"});
	if (c.existing)
		sim({"save", saved});
	const std::string old = c.existing ? read_file(saved) : "";
	sim({"set", "3", "drive", "0"});
	const std::string now = board_bytes();

	// Through env, so that the kill is hw_sim's alone, after whatever hides
	// /proc; a shim that hides it is preloaded beside the kill's.
	std::vector<std::string> argv, vars;
	// Ignored by the caller, so by hw_sim from its start, as an exec keeps it.
	if (c.ignored)
		argv = {"/bin/sh", "-c", "trap '' " + std::string(sigabbrev_np(c.sig)) + "; exec \"$@\"", "sh"};
	argv.insert(argv.end(), hidden.prefix.begin(), hidden.prefix.end());
	std::string preload = HW_DIE_IN, asan = "ASAN_OPTIONS=verify_asan_link_order=0";
	for (const std::string &e : hidden.env) {
		if (e.rfind("LD_PRELOAD=", 0) == 0)
			preload = e.substr(e.find('=') + 1) + " " + preload;
		else if (e.rfind("ASAN_OPTIONS=", 0) == 0)
			asan = e; // the link order's option among them
		else
			vars.push_back(e);
	}
	argv.emplace_back("env");
	for (const std::string &v :
	     {"LD_PRELOAD=" + preload, asan, "HW_DIE_IN=" + std::string(c.call), "HW_DIE_BY=" + std::to_string(c.sig)})
		argv.push_back(v);
	argv.insert(argv.end(), vars.begin(), vars.end());
	if (c.after)
		argv.emplace_back("HW_DIE_AFTER=1");
	for (const auto &w : command("hw_sim", {"save", saved}))
		argv.push_back(w);
	Outcome o = run(argv, {board_env(board_)}, default_timeout);
	EXPECT_EQ(o.signal, c.ignored ? 0 : c.sig) << "status " << o.status << ": " << o.err;
	if (c.ignored) {
		EXPECT_EQ(o.status, 0) << o.err;
	}

	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir_))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	std::vector<std::string> want = {"board"};
	if (c.existing || c.done)
		want.emplace_back("saved");
	EXPECT_EQ(names, want);
	if (c.done || c.existing) {
		EXPECT_EQ(read_file(saved), c.done ? now : old);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Points, SaveKilled,
    ::testing::Values(SaveKill{"write_term", "write", SIGTERM, false, false, false, false},
		      SaveKill{"fsync_kill", "fsync", SIGKILL, false, true, false, false},
		      SaveKill{"fsync_term", "fsync", SIGTERM, false, false, false, false},
		      SaveKill{"link_kill", "linkat", SIGKILL, false, true, false, false},
		      SaveKill{"link_term", "linkat", SIGTERM, false, false, true, false},
		      SaveKill{"rename_term", "rename", SIGTERM, false, true, true, false},
		      SaveKill{"rename_kill", "rename", SIGKILL, true, true, true, false},
		      SaveKill{"named_write_term", "write", SIGTERM, false, true, false, true},
		      SaveKill{"named_fsync_term", "fsync", SIGTERM, false, false, false, true},
		      SaveKill{"named_rename_term", "rename", SIGTERM, false, true, true, true},
		      SaveKill{"write_hup_ignored", "write", SIGHUP, false, false, true, false, true},
		      SaveKill{"named_write_hup_ignored", "write", SIGHUP, false, false, true, true, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Guard, ToolBlockedOnItsOutputHoldsNoLock)
{
	sim({"show"});
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
	std::string block(4096, 'x');
	while (write(out[1], block.data(), block.size()) > 0) {
	}
	ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
	std::vector<std::string> argv = command("hw_level", {"3"});
	std::vector<char *> cargv;
	for (auto &a : argv)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);
	std::string env = board_env(board_);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		putenv(env.data());
		execvp(cargv[0], cargv.data());
		_exit(127);
	}
	// It is blocked in its write of a reading, long past its set-up.
	std::this_thread::sleep_for(std::chrono::milliseconds(launcher().empty() ? 300 : 3000));
	Outcome set = tool("hw_sim", {"set", "3", "drive", "1"}, std::chrono::milliseconds(20000));
	Outcome reset = tool("hw_sim", {"reset"}, std::chrono::milliseconds(20000));
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the tool was to be blocked on its output";
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	close(out[0]);
	close(out[1]);
	EXPECT_EQ(set.status, 0) << set.err;
	EXPECT_EQ(reset.status, 0) << reset.err;
}

TEST_F(Guard, SaveAndLoadRestoreABoardInPlace)
{
	std::string saved = dir_ + "/saved";
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	sim({"set", "3", "mode", "output", "drive", "1"});
	sim({"clock", "virtual", "250"});
	std::string before = board_bytes();
	struct stat st;
	ASSERT_EQ(lstat(board_.c_str(), &st), 0);

	sim({"save", saved});
	EXPECT_EQ(read_file(saved), before);
	struct stat sv;
	ASSERT_EQ(lstat(saved.c_str(), &sv), 0);
	EXPECT_EQ(sv.st_mode & 07777, 0600u);
	sim({"save", saved}); // a board file is replaced
	sim({"reset"});
	sim({"load", saved});
	EXPECT_EQ(board_bytes(), before);
	struct stat after;
	ASSERT_EQ(lstat(board_.c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, st.st_ino) << "loaded in place";
	EXPECT_EQ(tool("hw_range", {"4", "5"}).out, "17\n");
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir_))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"board", "saved"}));
}

// A file that save must not replace, or load must not take.
struct Refused {
	const char *command;
	std::string (*make)(const std::string &path); // what is at FILE; gives its bytes
	const char *says;
};

void PrintTo(const Refused &c, std::ostream *os)
{
	*os << c.command << " FILE: " << c.says;
}

class SaveLoadRefusal : public Guard, public ::testing::WithParamInterface<Refused> {};

TEST_P(SaveLoadRefusal, LeavesBothFilesAsTheyWere)
{
	std::string file = dir_ + "/file";
	sim({"set", "3", "drive", "1"});
	std::string board = board_bytes();
	std::string bytes = GetParam().make(file);
	Outcome o = tool("hw_sim", {GetParam().command, file});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: " + file + ": " + GetParam().says + "\n");
	EXPECT_EQ(board_bytes(), board);
	if (fs::is_regular_file(fs::symlink_status(file))) {
		EXPECT_EQ(read_file(file), bytes);
	}
}

std::string notes(const std::string &path)
{
	write_file(path, "my notes\n");
	return "my notes\n";
}

std::string damaged(const std::string &path)
{
	std::string b(sizeof(hw_board), '\0');
	b.replace(0, 8, magic);
	b[offsetof(hw_board, version)] = HW_BOARD_VERSION;
	write_file(path, b);
	return b;
}

std::string board_itself(const std::string &path)
{
	std::string board = fs::path(path).parent_path() / "board";
	link(board.c_str(), path.c_str());
	return read_file(board);
}

std::string fifo(const std::string &path)
{
	mkfifo(path.c_str(), 0600);
	return "";
}

INSTANTIATE_TEST_SUITE_P(Files, SaveLoadRefusal,
			 ::testing::Values(Refused{"save", notes, "not a board file; not replacing it"},
					   Refused{"save", fifo, "not a regular file; not replacing it"},
					   Refused{"save", board_itself, "is the board itself; not replacing it"},
					   Refused{"load", notes, "not a board file"},
					   Refused{"load", damaged, "damaged board: header does not match its size"},
					   Refused{"load", fifo, "not a regular file"},
					   Refused{"load", [](const std::string &) { return std::string(); },
						   "No such file or directory"}),
			 [](const auto &p) { return words_name(std::string(p.param.command) + "_" + p.param.says); });

// Someone else may lock, truncate or rewrite the board under its user's tools.
struct Foreign {
	const char *name;
	bool (*make)(const std::string &path); // false: cannot here
	const char *says;
};

void PrintTo(const Foreign &c, std::ostream *os)
{
	*os << c.name << ": " << c.says;
}

class ForeignBoard : public Guard, public ::testing::WithParamInterface<Foreign> {};

TEST_P(ForeignBoard, IsRefusedInOneLineAndLeftAsItWas)
{
	sim({"set", "3", "drive", "1"});
	// Loaded, it would be the board: a copy is held to the board's rule.
	const std::string copy = dir_ + "/copy";
	sim({"save", copy});
	sim({"set", "3", "drive", "0"});
	if (!GetParam().make(copy))
		GTEST_SKIP() << "only root can give a file away";
	std::string before = board_bytes();
	Outcome load = tool("hw_sim", {"load", copy});
	EXPECT_EQ(load.status, 1);
	EXPECT_EQ(load.err.rfind("hw_sim: " + copy + ": " + GetParam().says, 0), 0u) << load.err;
	EXPECT_EQ(lines(load.err), 1) << load.err;
	EXPECT_EQ(board_bytes(), before);

	ASSERT_TRUE(GetParam().make(board_));
	before = board_bytes();
	for (const auto &argv : {std::vector<std::string>{"hw_switch", "3", "0"},
				 std::vector<std::string>{"hw_sim", "set", "3", "drive", "0"},
				 std::vector<std::string>{"hw_sim", "reset"}}) {
		Outcome o = tool(argv[0], {argv.begin() + 1, argv.end()});
		EXPECT_EQ(o.status, 1) << argv[0];
		EXPECT_EQ(lines(o.err), 1) << o.err;
		EXPECT_NE(o.err.find(board_ + ": " + GetParam().says), std::string::npos) << o.err;
	}
	EXPECT_EQ(board_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ForeignBoard,
    ::testing::Values(Foreign{"other_user",
			      [](const std::string &p) {
				      return chown(p.c_str(), 65534, 65534) == 0 && geteuid() == 0;
			      },
			      "owned by uid 65534"},
		      Foreign{"other_user_0666",
			      [](const std::string &p) {
				      return chown(p.c_str(), 65534, 65534) == 0 && chmod(p.c_str(), 0666) == 0 &&
					     geteuid() == 0;
			      },
			      "owned by uid 65534"},
		      Foreign{"group_writable", [](const std::string &p) { return chmod(p.c_str(), 0620) == 0; },
			      "writable by group or others"},
		      Foreign{"others_writable", [](const std::string &p) { return chmod(p.c_str(), 0602) == 0; },
			      "writable by group or others"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Guard, NewBoardAndSavedCopyAreExactly0600WhateverTheUmask)
{
	Outcome o = after("umask 0277", "hw_sim", {"show"});
	ASSERT_EQ(o.status, 0) << o.err;
	struct stat st;
	ASSERT_EQ(lstat(board_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(tool("hw_switch", {"3", "1"}).status, 0);

	// A copy the umask left 0400 could not be saved over again.
	const std::string saved = dir_ + "/saved";
	for (int round = 0; round < 2; round++) {
		o = after("umask 0277", "hw_sim", {"save", saved});
		ASSERT_EQ(o.status, 0) << "save " << round << ": " << o.err;
		ASSERT_EQ(lstat(saved.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u) << "save " << round;
	}
}

TEST_F(Guard, FifoInItsPlaceIsNeverOpened)
{
	ASSERT_EQ(mkfifo(board_.c_str(), 0600), 0);
	// A writer waits for the FIFO's reader; the tools must not be it.
	Process writer({"/bin/sh", "-c", "echo line > \"$0\"", board_}, {});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	for (const auto &argv :
	     {std::vector<std::string>{"hw_switch", "3", "1"}, std::vector<std::string>{"hw_sim", "reset"},
	      std::vector<std::string>{"hw_sim", "show"}}) {
		Outcome o = tool(argv[0], {argv.begin() + 1, argv.end()});
		EXPECT_EQ(o.status, 1);
		EXPECT_NE(o.err.find(board_ + ": not a regular file"), std::string::npos) << o.err;
	}
	int fd = open(board_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	pollfd p{fd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 10000), 1);
	char buf[16] = {};
	EXPECT_EQ(read(fd, buf, sizeof buf), 5);
	EXPECT_STREQ(buf, "line\n") << "the writer's line was lost";
	close(fd);
	writer.wait(default_timeout);
}

// Where no unnamed file can be made (no /proc; some emulators), a board is
// written beside its place first; a killed maker's file is found by the
// next maker, which can lock it, and removed.  A locked one is a maker at
// work: waited for, a bounded time.
class NamedMaker : public Guard, public ::testing::WithParamInterface<bool> {};

TEST_P(NamedMaker, RemovesAKilledMakersFileAndWaitsForALiveOne)
{
	const bool live = GetParam();
	const WithoutProc &hidden = without_proc();
	if (!hidden.ok)
		GTEST_SKIP() << hidden.why;
	std::string tmp = board_ + ".hw-new";
	write_file(tmp, "");
	int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	if (live) {
		ASSERT_EQ(flock(fd, LOCK_EX), 0);
	}
	std::vector<std::string> argv = hidden.prefix, env = hidden.env;
	for (const auto &w : command("hw_sim", {"show"}))
		argv.push_back(w);
	env.push_back(board_env(board_));
	Outcome o = run(argv, env, default_timeout);
	close(fd);
	if (live) {
		EXPECT_EQ(o.status, 1);
		EXPECT_NE(o.err.find("hw_sim: " + board_ +
				     ": cannot create board: another program is making it and does not finish\n"),
			  std::string::npos)
		    << o.err;
		EXPECT_TRUE(fs::exists(tmp));
		EXPECT_FALSE(board_exists());
	} else {
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_FALSE(fs::exists(tmp));
		expect_board_sound();
	}
}

INSTANTIATE_TEST_SUITE_P(Makers, NamedMaker, ::testing::Bool(),
			 [](const auto &p) { return std::string(p.param ? "live" : "killed"); });

// Control bytes in a path or a word stay escaped: every refusal is one line.
TEST_F(Guard, ControlBytesInMessagesAreEscaped)
{
	struct Escaped {
		std::string name, shown;
	};
	for (const auto &[name, shown] : {Escaped{"a\nb", "a\\nb"}, Escaped{"a\tb", "a\\tb"},
					  Escaped{"a\x01"
						  "b",
						  "a\\x01b"},
					  Escaped{"a\x7f"
						  "b",
						  "a\\x7fb"}}) {
		board_ = dir_ + "/" + name + "/board";
		for (const auto &argv :
		     {std::vector<std::string>{"hw_switch", "3", "1"}, std::vector<std::string>{"hw_sim", "reset"},
		      std::vector<std::string>{"hw_sim", "show", name}}) {
			Outcome o = tool(argv[0], {argv.begin() + 1, argv.end()});
			EXPECT_EQ(o.status, argv.size() == 3 && argv[1] == "show" ? 2 : 1) << o.err;
			EXPECT_EQ(lines(o.err), 1) << o.err;
			EXPECT_NE(o.err.find(shown), std::string::npos) << o.err;
		}
	}
	board_ = dir_ + "/board";
}

// The board's path as show and path print it, escaped as in every message:
// no byte of it reaches a terminal as a control sequence.
TEST_F(Guard, ShowAndPathPrintTheBoardsPathEscaped)
{
	struct Odd {
		std::string name, shown;
	};
	for (const Odd &odd : {Odd{"a\x1b]2;x\ab", "a\\x1b]2;x\\x07b"}, Odd{"a\nb", "a\\nb"}, Odd{"a\x7f", "a\\x7f"}}) {
		fs::create_directory(dir_ + "/" + odd.name);
		board_ = dir_ + "/" + odd.name + "/board";
		const std::string shown = dir_ + "/" + odd.shown + "/board";
		Outcome path = tool("hw_sim", {"path"});
		EXPECT_EQ(path.status, 0) << path.err;
		EXPECT_EQ(path.out, shown + "\n");
		Outcome show = tool("hw_sim", {"show"});
		EXPECT_EQ(show.status, 0) << show.err;
		EXPECT_EQ(show.out.substr(0, show.out.find('\n')), "board " + shown);
	}
	board_ = dir_ + "/board";
}

// A command refused for the board's state makes no board where there was none.
class RefusedOnNoBoard : public Guard, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RefusedOnNoBoard, LeavesNoBoard)
{
	Outcome o = tool("hw_sim", GetParam());
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(lines(o.err), 1) << o.err;
	EXPECT_TRUE(fs::is_empty(dir_)) << "a board was made";
}

TEST_F(Guard, SaveOntoTheBoardItselfIsRefusedAndMakesNoBoard)
{
	Outcome o = tool("hw_sim", {"save", board_});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "hw_sim: " + board_ + ": is the board itself; not replacing it\n");
	EXPECT_TRUE(fs::is_empty(dir_)) << "a board was made";
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedOnNoBoard,
			 ::testing::Values(std::vector<std::string>{"sensor", "9", "high"},
					   std::vector<std::string>{"ranger", "4", "fault", "none"},
					   std::vector<std::string>{"ranger", "5", "distance", "50"},
					   std::vector<std::string>{"load", "/nonexistent"},
					   std::vector<std::string>{"save", "/nonexistent/saved"}),
			 [](const auto &p) { return case_name(p.index, p.param[0]); });

} // namespace
} // namespace hwtest
