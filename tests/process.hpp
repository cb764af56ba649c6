// Runs a built program as a process: its standard output, standard error
// and exit status, under a timeout that kills it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hwtest {

struct Outcome {
	std::string out, err;
	int status = -1; // exit status, or -1 when killed by a signal
	int signal = 0;  // the signal that ended it
	bool timed_out = false;
	std::chrono::milliseconds took{0};
};

class Process {
public:
	// argv[0] is run as given; env entries NAME=VALUE are added to ours.  A
	// command line that names hw_range first waits for the tests' turn at
	// measuring, and holds it until the process is reaped.
	Process(const std::vector<std::string> &argv, const std::vector<std::string> &env);
	Process(Process &&other) noexcept;
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;
	~Process();

	Outcome wait(std::chrono::milliseconds timeout);
	void kill_now(); // SIGKILL, then wait() reaps it
	pid_t pid() const
	{
		return pid_;
	}

private:
	void spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env);

	pid_t pid_ = -1;
	int out_ = -1, err_ = -1;
	bool measuring_ = false;
	std::chrono::steady_clock::time_point started_;
};

Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	    std::chrono::milliseconds timeout);

} // namespace hwtest
