// A fresh simulated board for each test, and the built tools run on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "devices.h"
#include "header.h"
#include "process.hpp"

namespace hwtest {

// Where the tools under test are and what starts them: a cross build runs
// under an emulator.  Set by the environment, else this build's own tools.
std::string tool_path(const std::string &name);
std::vector<std::string> launcher();
// The control tool of the machine running the tests, whatever the tools' target.
std::string host_sim_path();
// The argv that runs a tool under test: the launcher, the tool, its arguments.
std::vector<std::string> command(const std::string &name, const std::vector<std::string> &args);
// The environment entry that points a process at the board file at path.
std::string board_env(const std::string &path);
// How a program runs with /proc hidden, as in a chroot or under some
// emulators (root only): prefix, the words before its argv, and env, entries
// of its environment.  It starts in a mount namespace of its own with /proc
// unmounted (unshare); where a sanitizer cannot start so (it reads its
// options there, and its leak check the threads there at exit), a preloaded
// shim unmounts /proc once the sanitizer is up, the leak check off (the
// memory and undefined-behaviour checks stay on).  Where neither can, ok is
// false and why says why.
struct WithoutProc {
	bool ok = false;
	std::string why;
	std::vector<std::string> prefix, env;
};
const WithoutProc &without_proc();

constexpr std::chrono::milliseconds default_timeout{30000};

// The measurement lock every run of hw_range on the machine takes.
inline constexpr const char *measurement_lock_path = "/run/lock/hw_range.lock";

// Waits until no process holds the measurement lock (a run of another
// test's or suite's may, for a moment).  False past timeout.
bool measurement_lock_let_go(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A test name from a case's text: its index, then the text's letters and digits.
std::string case_name(std::size_t index, const std::string &text);
// A test name from words alone: their letters and digits, each run of
// anything else one '_' ("set -1" is set_1); and a shell's redirections so
// named: "<&- 2>&-" is stdin_closed_stderr_closed, ">/dev/full"
// stdout_to_dev_full.
std::string words_name(const std::string &text);
std::string redirection_name(const std::string &redirections);

// A file's bytes, empty when there is none; and a file made to hold bytes.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Where pin n's record, or one of its fields (offsetof(hw_pin, ...)), is in
// a board file; and that record's bytes.
constexpr std::size_t pin_offset(int n, std::size_t field = 0)
{
	return offsetof(hw_board, pin) + static_cast<std::size_t>(n) * sizeof(hw_pin) + field;
}
std::string pin_bytes(const std::string &board, int n);

// The library's line, on standard error, for call making pin an output, or
// writing it, while driver drives the line too.
std::string conflict_line(const std::string &call, int pin, hw_device driver);

// One line of the library's call trace (HW_SIM_TRACE, trace_line.h): the
// call's board time and the call with its result ("digitalRead(5) = 1").  A
// line that is no trace line adds a failure and gives an empty call.
struct TraceCall {
	uint64_t t = 0;
	std::string call;
};
TraceCall parse_trace_line(const std::string &line);
// Every whole line of a trace file, parsed.  A torn one (a killed writer's
// first part of a line) is counted in *torn, or without torn is a failure.
std::vector<TraceCall> read_trace(const std::string &path, int *torn = nullptr);

class BoardTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Runs a tool (hw_range, hw_sim, ...) on this test's board.
	Outcome tool(const std::string &name, const std::vector<std::string> &args,
		     std::chrono::milliseconds timeout = default_timeout);
	Process start(const std::string &name, const std::vector<std::string> &args);
	// A tool run by /bin/sh, its command line ending in redirection
	// (">/dev/full"), and started by prefix (env, prlimit, ...) if given.
	Outcome tool_in_shell(const std::string &name, const std::vector<std::string> &args,
			      const std::string &redirection, const std::vector<std::string> &prefix = {});
	// A tool on this test's board with HW_SIM_TRACE set to trace.
	Outcome traced(const std::string &trace, const std::string &name, const std::vector<std::string> &args);
	// Any argv, as given, on this test's board.
	Outcome run_on_board(const std::vector<std::string> &argv);
	// hw_sim with args, which must succeed.
	void sim(const std::vector<std::string> &args);
	// One pin as hw_sim shows it, and one of its NAME=VALUE fields.
	std::string pin(int n);
	std::string field(int n, const std::string &name);
	// hw_range with args in real time reads low..high cm: the first of up to
	// five runs that prints must be in range, since a run that saw an edge
	// late prints nothing (after three late pulses) rather than a wrong line.
	void expect_real_time_reading(const std::vector<std::string> &args, int low, int high);
	// The board is sound: hw_sim shows it, it has a board's size and
	// magic, and a tool runs on it.
	void expect_board_sound();
	// The board file's bytes; empty when there is none.
	std::string board_bytes() const;
	bool board_exists() const;
	// The board file made to hold bytes, a sound board or not.
	void write_board(const std::string &bytes) const;

	// From here on each run of a tool (tool(), tool_in_shell(); hw_sim
	// aside) is made twice from the same board: first as always, then asked
	// why (HW_DEBUG=1), and the two must print the same, end with the same
	// status and leave the same board (in virtual time its clock counts every
	// call; in real time hw_range's is not compared), and the asked one's standard error have one line more, its
	// reason, which it must give where there is no result.  hw_range's asked
	// run takes a lock of its own, as the first found the machine's, unless
	// the test holds the machine's (WhyLock::shared).  The board is left as
	// the first run left it; reason_ is the second's line.
	enum class WhyLock { apart, shared };
	void ask_why_too(WhyLock lock = WhyLock::apart)
	{
		ask_why_too_ = true;
		ask_why_lock_ = lock;
	}
	std::string reason_;

	std::string dir_, board_;

private:
	// A run of the tool, its argv after prefix, env added to the board's.
	using Runner =
	    std::function<Outcome(const std::vector<std::string> &prefix, const std::vector<std::string> &env)>;
	Outcome twice(const std::string &name, const Runner &run);
	bool ask_why_too_ = false;
	WhyLock ask_why_lock_ = WhyLock::apart;
};

} // namespace hwtest
