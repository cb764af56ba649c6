#include "process.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace hwtest {

namespace {

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Whether a word of a command line names hw_range: the program itself, or a
// shell's line that runs it.
bool names_hw_range(const std::string &word)
{
	const std::string name = "hw_range";
	for (std::size_t at = word.find(name); at != std::string::npos; at = word.find(name, at + 1)) {
		const std::size_t end = at + name.size();
		if ((at == 0 || word[at - 1] == '/') &&
		    (end == word.size() || word[end] == '\'' || word[end] == '"' || word[end] == ' '))
			return true;
	}
	return false;
}

// Every run of hw_range on the machine takes turns at one measurement lock
// and waits for it at most 2 s, so tests running at once would starve each
// other's runs, which then print nothing.  The tests take their own turn
// first: a lock on a file of the build, held while any hw_range this process
// started runs.  Runs that one test starts together share it (their contest
// for the measurement is what such a test is about), and a test's runs never
// wait on another test's.
std::mutex turn_mutex;
int turn_holders = 0;
int turn_fd = -1;

void take_turn()
{
	std::lock_guard<std::mutex> hold(turn_mutex);
	if (turn_holders == 0) {
		if (turn_fd < 0)
			turn_fd = open(HW_MEASUREMENT_TURN, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (turn_fd < 0)
			fail("cannot open " HW_MEASUREMENT_TURN);
		while (flock(turn_fd, LOCK_EX) != 0)
			if (errno != EINTR)
				fail("cannot lock " HW_MEASUREMENT_TURN);
	}
	turn_holders++;
}

void give_turn()
{
	std::lock_guard<std::mutex> hold(turn_mutex);
	if (--turn_holders == 0)
		flock(turn_fd, LOCK_UN);
}

} // namespace

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	for (const auto &word : argv)
		measuring_ |= names_hw_range(word);
	if (measuring_)
		take_turn();
	try {
		spawn(argv, env);
	} catch (...) {
		if (measuring_)
			give_turn();
		throw;
	}
}

void Process::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe");

	std::vector<std::string> envs;
	for (char **e = environ; *e; e++) {
		std::string entry = *e;
		bool replaced = false;
		for (const auto &add : env)
			replaced |= entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1);
		if (!replaced)
			envs.push_back(entry);
	}
	envs.insert(envs.end(), env.begin(), env.end());

	std::vector<char *> args, envp;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	for (const auto &e : envs)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err[1], 2);
	started_ = std::chrono::steady_clock::now();
	int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	close(err[1]);
	out_ = out[0];
	err_ = err[0];
	if (rc != 0) {
		close(out_);
		close(err_);
		errno = rc;
		fail("cannot run " + argv[0]);
	}
}

Process::Process(Process &&other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_), measuring_(other.measuring_), started_(other.started_)
{
	other.pid_ = -1;
	other.out_ = other.err_ = -1;
	other.measuring_ = false;
}

Process::~Process()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (measuring_)
		give_turn();
	if (out_ >= 0)
		close(out_);
	if (err_ >= 0)
		close(err_);
}

void Process::kill_now()
{
	if (pid_ > 0)
		kill(pid_, SIGKILL);
}

Outcome Process::wait(std::chrono::milliseconds timeout)
{
	using clock = std::chrono::steady_clock;
	Outcome o;
	auto deadline = started_ + timeout;
	pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
	std::string *sinks[2] = {&o.out, &o.err};
	int open_fds = 2;

	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
		if (left.count() <= 0) {
			o.timed_out = true;
			kill(pid_, SIGKILL);
			break;
		}
		int n = poll(fds, 2, static_cast<int>(left.count()));
		if (n < 0 && errno != EINTR)
			fail("poll");
		for (int i = 0; i < 2 && n > 0; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t got = read(fds[i].fd, buf, sizeof buf);
			if (got > 0) {
				sinks[i]->append(buf, static_cast<size_t>(got));
			} else {
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	// Output closed is not the end: the process may linger past its timeout.
	int status = 0;
	for (;;) {
		pid_t got = waitpid(pid_, &status, o.timed_out ? 0 : WNOHANG);
		if (got == pid_)
			break;
		if (got < 0 && errno != EINTR)
			fail("waitpid");
		if (!o.timed_out && clock::now() >= deadline) {
			o.timed_out = true;
			kill(pid_, SIGKILL);
		} else if (!o.timed_out) {
			usleep(200);
		}
	}
	pid_ = -1;
	if (measuring_) {
		measuring_ = false;
		give_turn();
	}
	o.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started_);
	if (WIFEXITED(status))
		o.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		o.signal = WTERMSIG(status);
	return o;
}

Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	    std::chrono::milliseconds timeout)
{
	return Process(argv, env).wait(timeout);
}

} // namespace hwtest
