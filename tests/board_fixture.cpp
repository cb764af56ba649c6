#include "board_fixture.hpp"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "names.h"
#include "trace_line.h"

namespace hwtest {

std::string tool_path(const std::string &name)
{
	const char *dir = std::getenv("HW_TEST_BIN");
	return std::string(dir && *dir ? dir : HW_DEFAULT_BIN) + "/" + name;
}

std::vector<std::string> launcher()
{
	std::vector<std::string> words;
	const char *l = std::getenv("HW_TEST_LAUNCHER");
	std::istringstream in(l ? l : "");
	// Split on blanks with no quoting, so a launcher path holding a space would become two words.
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

std::string host_sim_path()
{
	return HW_DEFAULT_BIN "/hw_sim";
}

std::vector<std::string> command(const std::string &name, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = launcher();
	argv.push_back(tool_path(name));
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

bool measurement_lock_let_go(std::chrono::milliseconds timeout)
{
	// Close-on-exec, or a tool started meanwhile would share this open file and keep the lock
	// after the close below.
	int fd = open(measurement_lock_path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT;
	auto give_up = std::chrono::steady_clock::now() + timeout;
	bool free = false;
	// The lock is tried before the clock is read, so even a zero timeout gets one try.
	while (!(free = flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	close(fd);
	return free;
}

std::string board_env(const std::string &path)
{
	return HW_BOARD_ENV "=" + path;
}

namespace {

WithoutProc find_without_proc()
{
	WithoutProc w;
	if (geteuid() != 0) {
		w.why = "hiding /proc needs root";
		return w;
	}
	// In the first way the last "sh" becomes $0, so the words appended later are exactly "$@";
	// exec then puts the tool in the shell's place, and a signal to the process reaches the tool
	// itself.
	const std::vector<WithoutProc> ways = {
	    {true, "", {"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$@\"", "sh"}, {}},
	    {true,
	     "",
	     {},
	     {"LD_PRELOAD=" HW_HIDE_PROC, "HW_HIDE_PROC=1", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}}};
	for (const WithoutProc &way : ways) {
		std::vector<std::string> argv = way.prefix, env = way.env;
		for (const auto &word : command("hw_sim", {"path"}))
			argv.push_back(word);
		env.push_back(board_env("/nonexistent/board"));
		Outcome o = run(argv, env, default_timeout);
		// The dynamic loader only warns on stderr about a library it cannot preload and runs the
		// program anyway, so status 0 alone would not show that /proc was hidden.
		if (o.status == 0 && o.err.empty())
			return way;
		w.why += (w.why.empty() ? "cannot run without /proc here: " : "; ") + o.err;
	}
	return w;
}

} // namespace

const WithoutProc &without_proc()
{
	static const WithoutProc found = find_without_proc();
	return found;
}

std::string case_name(std::size_t index, const std::string &text)
{
	// Test names take only letters, digits and underscores; the index keeps apart texts that
	// differ only in punctuation: 3 with "-1" gives "3_1", 4 with "+1" gives "4_1".
	std::string name = std::to_string(index);
	for (char c : text)
		name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
	return name;
}

std::string words_name(const std::string &text)
{
	std::string name;
	for (char c : text) {
		if (std::isalnum(static_cast<unsigned char>(c)))
			name += c;
		else if (!name.empty() && name.back() != '_')
			name += '_';
	}
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	return name;
}

std::string redirection_name(const std::string &redirections)
{
	static const char *const streams[] = {"stdin", "stdout", "stderr"};
	std::string name;
	std::istringstream words(redirections);
	for (std::string word; words >> word;) {
		std::size_t op = word.find_first_of("<>");
		int fd = op == 0 ? (word[0] == '<' ? 0 : 1) : std::atoi(word.substr(0, op).c_str());
		std::size_t to = word.find_first_not_of("<>&", op == std::string::npos ? 0 : op);
		if (!name.empty())
			name += '_';
		name += fd >= 0 && fd <= 2 ? std::string(streams[fd]) : "fd" + std::to_string(fd);
		name += word.find("&-") != std::string::npos
			    ? "_closed"
			    : "_to_" + words_name(to == std::string::npos ? "" : word.substr(to));
	}
	return name;
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened reads as empty, the same as an empty one; board_exists tells
	// them apart.
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string pin_bytes(const std::string &board, int n)
{
	return board.substr(pin_offset(n), sizeof(hw_pin));
}

std::string conflict_line(const std::string &call, int pin, hw_device driver)
{
	char line[256];
	// A device that drives a line says how an output fights it, or the line would end in "; ".
	EXPECT_STRNE(hw_device_words[driver].fight, "") << hw_device_words[driver].shown;
	std::snprintf(line, sizeof line, HW_CONFLICT_LINE, call.c_str(), pin, hw_device_words[driver].what,
		      hw_device_words[driver].fight);
	return std::string("wiringPi-sim: ") + line + "\n";
}

TraceCall parse_trace_line(const std::string &line)
{
	TraceCall c;
	const int call = hw_trace_split(line.c_str(), &c.t);
	if (call < 0 || line.find('\n') != std::string::npos)
		ADD_FAILURE() << "not a trace line: " << line;
	else
		c.call = line.substr(static_cast<std::size_t>(call));
	return c;
}

std::vector<TraceCall> read_trace(const std::string &path, int *torn)
{
	std::ifstream in(path);
	std::vector<TraceCall> calls;
	int cut = 0;
	for (std::string line; std::getline(in, line);) {
		// A killed writer's first part of a line, then the next writer's line; or its last, unended.
		if (const std::size_t whole = hw_trace_after_torn(line.c_str()); whole > 0) {
			cut++;
			line.erase(0, whole);
		} else if (in.eof()) {
			cut++;
			break;
		}
		calls.push_back(parse_trace_line(line));
	}
	if (torn)
		*torn = cut;
	else
		EXPECT_EQ(cut, 0) << "torn lines in " << path;
	return calls;
}

// The machine's lock file as it is once a run has used it.  One that no run
// has recorded in yet (after a boot, on a fresh machine) makes the first
// run on it wait out whatever turn a file it replaced may still be giving:
// the lock's own tests test that, in a /run/lock of their own, and every
// other test would see a wait it does not expect.  So a run on a scratch
// board in virtual time, where that wait takes no real time, goes first,
// where this user's run could record in the file at all.
static void machine_lock_used(const std::string &dir)
{
	const char *lock = "/run/lock/hw_range.lock";
	struct stat st;
	if (stat(lock, &st) == 0) {
		if (st.st_size != 0 || access(lock, W_OK) != 0)
			return;
	} else if (errno != ENOENT || access("/run/lock", W_OK) != 0) {
		return;
	}
	const std::vector<std::string> env = {board_env(dir + "/lock-board")};
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"clock", "virtual"}, {"attach", "ranger", "4", "5"}})
		run(command("hw_sim", args), env, default_timeout);
	run(command("hw_range", {"4", "5"}), env, default_timeout);
}

void BoardTest::SetUp()
{
	std::string base = std::filesystem::temp_directory_path() / "hw-test.XXXXXX";
	ASSERT_NE(mkdtemp(base.data()), nullptr);
	dir_ = base;
	board_ = dir_ + "/board";
	machine_lock_used(dir_);
}

void BoardTest::TearDown()
{
	std::error_code ec;
	// A test may have taken away rights on the directory, and removing its files needs them back.
	std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
	std::filesystem::remove_all(dir_, ec);
}

Outcome BoardTest::tool(const std::string &name, const std::vector<std::string> &args,
			std::chrono::milliseconds timeout)
{
	return twice(name, [&](const std::vector<std::string> &prefix, const std::vector<std::string> &env) {
		std::vector<std::string> argv = prefix, all = {board_env(board_)};
		for (const auto &word : command(name, args))
			argv.push_back(word);
		all.insert(all.end(), env.begin(), env.end());
		return run(argv, all, timeout);
	});
}

namespace {

bool in_virtual_time(const std::string &board)
{
	uint32_t mode = HW_CLOCK_REAL;
	if (board.size() >= offsetof(hw_board, clock_mode) + sizeof mode)
		std::memcpy(&mode, board.data() + offsetof(hw_board, clock_mode), sizeof mode);
	return mode == HW_CLOCK_VIRTUAL;
}

} // namespace

Outcome BoardTest::twice(const std::string &name, const Runner &run_with)
{
	if (!ask_why_too_ || name == "hw_sim")
		return run_with({}, {});
	// A run of hw_range keeps its last pulse's end in the lock file, and the
	// next run on the same board clock waits out its cycle.  So the test's
	// runs take a /run/lock of their own, and the asked run, on the board as
	// the first found it, one that holds the file as the first found it: it
	// runs as the first did, and neither waits for the machine's lock, which
	// other runs may keep past its bound.  Where there is none to be had (no
	// root), only what the two print is compared.
	std::vector<std::string> own, apart;
	bool same_board = true;
	if (name == "hw_range" && ask_why_lock_ == WhyLock::apart) {
		same_board = geteuid() == 0;
		if (same_board) {
			const std::string locks = dir_ + "/why-lock", copy = dir_ + "/why-lock-asked";
			mkdir(locks.c_str(), 0755);
			mkdir(copy.c_str(), 0755);
			// A file that has served before: one no run has recorded in
			// yet makes its first run wait out whatever turn a file it
			// replaced may still be giving, which these runs do not test.
			if (access((locks + "/hw_range.lock").c_str(), F_OK) != 0) {
				const int64_t foreign[3] = {0, 0, INT64_MAX};
				write_file(locks + "/hw_range.lock",
					   std::string(reinterpret_cast<const char *>(foreign), sizeof foreign));
			}
			std::string stamps = read_file(locks + "/hw_range.lock");
			unlink((copy + "/hw_range.lock").c_str());
			if (!stamps.empty())
				write_file(copy + "/hw_range.lock", stamps);
			own = {"unshare",
			       "-m",
			       "--propagation",
			       "private",
			       "/bin/sh",
			       "-c",
			       "mount --bind \"$0\" /run/lock && exec \"$@\"",
			       locks};
			apart = own;
			apart.back() = copy;
		}
	}
	const bool existed = board_exists();
	const std::string before = board_bytes();
	Outcome first = run_with(own, {});
	const bool left = board_exists();
	const std::string after = board_bytes();
	if (existed)
		write_board(before);
	else
		unlink(board_.c_str());
	Outcome second = run_with(apart, {"HW_DEBUG=1"});
	// Every GPIO call takes a step of the virtual clock, and leaves the pins
	// as it leaves them: the same board is the same calls.  In real time
	// only hw_range's pulse stores a time.
	if (same_board && (in_virtual_time(before) || name != "hw_range")) {
		EXPECT_TRUE(board_bytes() == after) << name << " asked why left the board other than unasked";
	}
	if (left)
		write_board(after);
	else
		unlink(board_.c_str());

	EXPECT_EQ(second.out, first.out) << name << " asked why";
	EXPECT_EQ(second.status, first.status) << name << " asked why";
	const std::string &err = first.err;
	EXPECT_EQ(second.err.substr(0, err.size()), err) << name << " asked why";
	reason_ = second.err.size() > err.size() ? second.err.substr(err.size()) : "";
	if (!reason_.empty()) {
		EXPECT_EQ(reason_.rfind(name + ": ", 0), 0u) << reason_;
		EXPECT_EQ(reason_.find('\n'), reason_.size() - 1) << "not one line: " << reason_;
		reason_.pop_back();
	}
	// hw_range's result is its line; the others' a status of 0.
	bool result = name == "hw_range" ? !first.out.empty() : first.status == 0;
	if (!result) {
		EXPECT_NE(reason_, "") << name << " gave no result and no reason";
	}
	if (name == "hw_range") {
		EXPECT_EQ(reason_.empty(), result) << name << " gave a reason for a reading: " << reason_;
	}
	return first;
}

Outcome BoardTest::traced(const std::string &trace, const std::string &name, const std::vector<std::string> &args)
{
	return run(command(name, args), {board_env(board_), "HW_SIM_TRACE=" + trace}, default_timeout);
}

Outcome BoardTest::run_on_board(const std::vector<std::string> &argv)
{
	return run(argv, {board_env(board_)}, default_timeout);
}

Outcome BoardTest::tool_in_shell(const std::string &name, const std::vector<std::string> &args,
				 const std::string &redirection, const std::vector<std::string> &prefix)
{
	std::vector<std::string> argv = prefix;
	for (const auto &word : command(name, args))
		argv.push_back(word);
	std::string line;
	for (const auto &word : argv) {
		line += "'";
		for (char c : word)
			line += c == '\'' ? std::string("'\\''") : std::string(1, c);
		line += "' ";
	}
	return twice(name, [&](const std::vector<std::string> &outer, const std::vector<std::string> &env) {
		std::vector<std::string> shell = outer, all = {board_env(board_)};
		shell.insert(shell.end(), {"/bin/sh", "-c", line + redirection});
		all.insert(all.end(), env.begin(), env.end());
		return run(shell, all, default_timeout);
	});
}

Process BoardTest::start(const std::string &name, const std::vector<std::string> &args)
{
	return Process(command(name, args), {board_env(board_)});
}

void BoardTest::sim(const std::vector<std::string> &args)
{
	Outcome o = tool("hw_sim", args);
	std::string line;
	for (const auto &a : args)
		line += " " + a;
	// A fatal failure here leaves only this helper; the calling test is marked failed but runs on.
	ASSERT_EQ(o.status, 0) << "hw_sim" << line << ": " << o.err;
}

std::string BoardTest::pin(int n)
{
	Outcome o = tool("hw_sim", {"show", std::to_string(n)});
	EXPECT_EQ(o.status, 0) << o.err;
	if (!o.out.empty() && o.out.back() == '\n')
		o.out.pop_back();
	return o.out;
}

std::string BoardTest::field(int n, const std::string &name)
{
	std::istringstream in(pin(n));
	for (std::string word; in >> word;)
		if (word.rfind(name + "=", 0) == 0)
			return word.substr(name.size() + 1);
	ADD_FAILURE() << "pin " << n << " shows no " << name;
	return {};
}

// Only silence is retried; a wrong reading fails at once. An exit status keeps 8 bits, so a line
// of 300 goes with status 43 or 44.
void BoardTest::expect_real_time_reading(const std::vector<std::string> &args, int low, int high)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		Outcome o = tool("hw_range", args);
		// No line is an answer too: three pulses whose edges were all seen
		// late, which a loaded machine or an emulator's first run can cause.
		// A line is a reading, and a reading must be right.
		if (o.out.empty()) {
			EXPECT_EQ(o.status, 0);
			EXPECT_EQ(o.err, "");
			continue;
		}
		int cm = std::stoi(o.out);
		// stoi stops at the first character that is no digit, so printing the number back catches
		// trailing text.
		ASSERT_EQ(o.out, std::to_string(cm) + "\n");
		EXPECT_GE(cm, low);
		EXPECT_LE(cm, high);
		// The status truncates what the line rounds.
		EXPECT_TRUE(o.status == ((cm - 1) & 255) || o.status == (cm & 255)) << o.status;
		return;
	}
	ADD_FAILURE() << "no reading in five runs";
}

void BoardTest::expect_board_sound()
{
	// This comes first because it makes a missing board, which the byte checks then read.
	Outcome shown = tool("hw_sim", {"show"});
	EXPECT_EQ(shown.status, 0) << shown.err;
	std::string bytes = board_bytes();
	EXPECT_EQ(bytes.size(), sizeof(hw_board));
	EXPECT_EQ(bytes.substr(0, 8), "HWSIMBRD");
	EXPECT_EQ(tool("hw_level", {"3"}).status, 0);
}

std::string BoardTest::board_bytes() const
{
	return read_file(board_);
}

bool BoardTest::board_exists() const
{
	std::error_code ec;
	// The link itself is looked at, not its target, so a dangling link still counts as there.
	return std::filesystem::symlink_status(board_, ec).type() != std::filesystem::file_type::not_found;
}

void BoardTest::write_board(const std::string &bytes) const
{
	write_file(board_, bytes);
}

} // namespace hwtest
