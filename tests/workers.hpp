// Load from many threads at once: a pool of workers, and the failures they
// find, reported on the test's own thread once all are done.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hwtest {

// Runs work(0) .. work(n - 1), each on a thread of its own, and waits for all.
inline void run_workers(unsigned n, const std::function<void(unsigned)> &work)
{
	std::vector<std::thread> threads;
	for (unsigned w = 0; w < n; w++)
		threads.emplace_back(work, w);
	for (auto &t : threads)
		t.join();
}

// The first few failures: past them a broken build would only repeat itself.
class Failures {
public:
	void add(std::string what)
	{
		std::lock_guard<std::mutex> guard(lock_);
		if (list_.size() < kept)
			list_.push_back(std::move(what));
	}

	// One test failure each, with note (how to replay the run) after it.
	void report(const std::string &note = "") const
	{
		std::lock_guard<std::mutex> guard(lock_);
		for (const auto &f : list_)
			ADD_FAILURE() << f << note;
	}

private:
	static constexpr std::size_t kept = 10;
	mutable std::mutex lock_;
	std::vector<std::string> list_;
};

} // namespace hwtest
