// The board restored while tools run on it.  Alone (hw_realtime_tests): the
// runs of hw_range here, on a board reset to real time with no ranger, hold
// the measurement lock every run shares for 100 ms at a time.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

using BoardUnderLoad = BoardTest;

TEST_F(BoardUnderLoad, LoadWhileToolsRunKillsNoneAndKeepsTheBoardSound)
{
	const int rounds = launcher().empty() ? 60 : 6;
	std::string saved = dir_ + "/saved";
	sim({"attach", "ranger", "4", "5", "distance", "50"});
	sim({"set", "4", "mode", "output"});
	sim({"clock", "virtual"});
	sim({"save", saved});
	std::atomic<bool> stop{false};
	std::atomic<int> runs{0}, signalled{0};
	std::vector<std::thread> workers;
	for (const auto &w :
	     {std::vector<std::string>{"hw_range", "4", "5"}, std::vector<std::string>{"hw_switch", "3", "1"},
	      std::vector<std::string>{"hw_range", "4", "5"}}) {
		workers.emplace_back([&, w] {
			while (!stop) {
				Outcome o = tool(w[0], {w.begin() + 1, w.end()});
				runs++;
				signalled += o.signal != 0;
			}
		});
	}
	for (int i = 0; i < rounds; i++) {
		Outcome o = i % 2 ? tool("hw_sim", {"load", saved}) : tool("hw_sim", {"reset"});
		EXPECT_EQ(o.status, 0) << o.err;
	}
	sim({"load", saved});
	stop = true;
	for (auto &t : workers)
		t.join();
	EXPECT_EQ(signalled, 0) << "of " << runs << " runs";
	EXPECT_GT(runs, 0);
	expect_board_sound();
	EXPECT_EQ(tool("hw_range", {"4", "5"}).out, "50\n");
}

} // namespace
} // namespace hwtest
