// A fresh simulated board for each test, and the built tools run on it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace hwtest {

// Where the tools under test are and what starts them: a cross build runs
// under an emulator.  Set by the environment, else this build's own tools.
std::string tool_path(const std::string &name);
std::vector<std::string> launcher();
// The control tool of the machine running the tests, whatever the tools' target.
std::string host_sim_path();

constexpr std::chrono::milliseconds default_timeout{30000};

// A test name from a case's text: its index, then the text's letters and digits.
std::string case_name(std::size_t index, const std::string &text);

class BoardTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Runs a tool (hw_range, hw_sim, ...) on this test's board.
	Outcome tool(const std::string &name, const std::vector<std::string> &args,
		     std::chrono::milliseconds timeout = default_timeout);
	Process start(const std::string &name, const std::vector<std::string> &args);
	// hw_sim with args, which must succeed.
	void sim(const std::vector<std::string> &args);
	// One pin as hw_sim shows it, and one of its NAME=VALUE fields.
	std::string pin(int n);
	std::string field(int n, const std::string &name);
	// hw_range with args in real time must read low..high cm: a machine may
	// preempt it at an edge, so the first of up to five readings in range counts.
	void expect_real_time_reading(const std::vector<std::string> &args, int low, int high);
	// The board file's bytes; empty when there is none.
	std::string board_bytes() const;
	bool board_exists() const;

	std::string dir_, board_;
};

} // namespace hwtest
