// The built binaries themselves: what a board will load, checked with
// binutils' readelf and nm, whatever the target; the host's control tool on
// the target's board; and each program under valgrind's memcheck.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

// Every tool the build makes.
const char *const tools[] = {HW_TOOL_NAMES};

std::string inspect(const std::vector<std::string> &argv)
{
	Outcome o = run(argv, {"LC_ALL=C"}, default_timeout);
	EXPECT_EQ(o.status, 0) << argv[0] << ": " << o.err;
	return o.out;
}

// What the target is: HW_TEST_ELF ("ELF32 ARM"), else this host.
std::pair<std::string, std::string> expected_elf()
{
	const char *e = std::getenv("HW_TEST_ELF");
	std::istringstream in(e && *e ? e :
#if defined(__x86_64__)
				      "ELF64 X86-64"
#elif defined(__aarch64__)
				      "ELF64 AArch64"
#else
				      ""
#endif
	);
	std::string cls, machine;
	in >> cls >> machine;
	return {cls, machine};
}

std::set<std::string> needed(const std::string &path)
{
	std::set<std::string> libs;
	std::istringstream in(inspect({"readelf", "-d", path}));
	for (std::string line; std::getline(in, line);) {
		auto open = line.find("(NEEDED)");
		auto lb = line.find('[');
		if (open != std::string::npos && lb != std::string::npos)
			libs.insert(line.substr(lb + 1, line.find(']') - lb - 1));
	}
	return libs;
}

TEST(Binaries, ToolsAreForTheTargetAndNeedOnlyTheGpioLibraryAndLibc)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "sanitizer builds link their runtimes";
#endif
	auto [cls, machine] = expected_elf();
	ASSERT_FALSE(cls.empty()) << "set HW_TEST_ELF for this host";
	for (const char *name : tools) {
		SCOPED_TRACE(name);
		std::string header = inspect({"readelf", "-h", tool_path(name)});
		EXPECT_NE(header.find("Class:                             " + cls), std::string::npos) << header;
		EXPECT_NE(header.find(machine), std::string::npos) << header;
		if (machine == "ARM") {
			EXPECT_NE(header.find("hard-float ABI"), std::string::npos) << header;
		}
		// On 32-bit ARM the stack protector's guard lives in the dynamic
		// loader, which is part of libc and always there as the interpreter.
		std::set<std::string> libs = needed(tool_path(name));
		std::string program = inspect({"readelf", "-l", tool_path(name)});
		auto at = program.find("program interpreter: ");
		ASSERT_NE(at, std::string::npos);
		std::string interp = program.substr(at + 21, program.find(']', at) - at - 21);
		libs.erase(interp.substr(interp.rfind('/') + 1));
		EXPECT_EQ(libs, (std::set<std::string>{"libwiringPi.so", "libc.so.6"}));
	}
}

// The library's calls a tool binds to when it is loaded (what it needs
// that no version of libc names): those every release of the library has,
// and the clocks the simulated one stands in for.  The edge events, which
// older releases lack, are looked up by name when hw_range runs, so that it
// loads and runs on those too.
TEST(Binaries, ToolsBindOnlyToCallsEveryLibraryHas)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "sanitizer builds bind to their runtimes";
#endif
	const std::set<std::string> every = {
	    "wiringPiSetup",     "pinMode",       "pullUpDnControl", "digitalWrite",      "digitalRead",
	    "delayMicroseconds", "clock_gettime", "gettimeofday",    "__clock_gettime64", "__gettimeofday64"};
	for (const char *name : tools) {
		SCOPED_TRACE(name);
		std::istringstream in(inspect({"nm", "-D", "--undefined-only", tool_path(name)}));
		for (std::string kind, symbol; in >> kind >> symbol;) {
			if (kind == "U" && symbol.find('@') == std::string::npos) {
				EXPECT_TRUE(every.count(symbol)) << symbol << " is not in every library";
			}
		}
	}
}

TEST(Binaries, SimulatedLibraryHasTheRealSonameAndExportsOnlyItsCalls)
{
	std::string lib = tool_path("../lib/libwiringPi.so");
	std::string dynamic = inspect({"readelf", "-d", lib});
	EXPECT_NE(dynamic.find("Library soname: [libwiringPi.so]"), std::string::npos) << dynamic;

	std::set<std::string> exported;
	std::istringstream in(inspect({"nm", "-D", "--defined-only", lib}));
	for (std::string addr, kind, name; in >> addr >> kind >> name;)
		exported.insert(name);
	std::set<std::string> gpio = {"wiringPiSetup", "pinMode",           "pullUpDnControl", "digitalWrite",
				      "digitalRead",   "delayMicroseconds", "wiringPiISR2",    "wiringPiISRStop"};
	// The clocks it stands in for, under the names the target's C library gives them.
	std::set<std::string> clocks64 = {"clock_gettime", "gettimeofday"};
	std::set<std::string> clocks32 = {"__clock_gettime64", "__gettimeofday64"};
	std::set<std::string> rest;
	std::set_difference(exported.begin(), exported.end(), gpio.begin(), gpio.end(),
			    std::inserter(rest, rest.end()));
	EXPECT_TRUE(rest == clocks64 || rest == clocks32) << "also exported: " << ::testing::PrintToString(rest);
	EXPECT_TRUE(std::includes(exported.begin(), exported.end(), gpio.begin(), gpio.end()));
}

class OnABoard : public BoardTest {};

TEST_F(OnABoard, HostControlToolAndTargetToolsShareOneBoard)
{
	auto host_sim = [&](const std::vector<std::string> &args) {
		std::vector<std::string> argv{host_sim_path()};
		argv.insert(argv.end(), args.begin(), args.end());
		return run_on_board(argv);
	};
	ASSERT_EQ(host_sim({"attach", "ranger", "4", "5", "echo", "1000"}).status, 0);
	ASSERT_EQ(host_sim({"set", "4", "mode", "output"}).status, 0);
	ASSERT_EQ(host_sim({"clock", "virtual"}).status, 0);
	Outcome o = tool("hw_range", {"4", "5"});
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);

	ASSERT_EQ(tool("hw_switch", {"7", "1"}).status, 0);
	EXPECT_EQ(host_sim({"show", "7"}).out, "7 mode=output pull=up drive=1 level=1 device=none\n");
	EXPECT_EQ(tool("hw_sim", {"show"}).out, host_sim({"show"}).out);
}

TEST_F(OnABoard, EachToolRunsCleanUnderMemcheck)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "valgrind does not run sanitized programs";
#endif
	if (!launcher().empty())
		GTEST_SKIP() << "valgrind runs the host's programs only";
	if (run({"sh", "-c", "command -v valgrind"}, {}, default_timeout).status != 0)
		GTEST_SKIP() << "no valgrind";
	sim({"attach", "ranger", "4", "5", "echo", "1000"});
	sim({"set", "4", "mode", "output"});
	sim({"clock", "virtual", "1000"});
	const std::vector<std::pair<std::vector<std::string>, int>> runs = {{{"hw_range", "4", "5"}, 17},
									    {{"hw_switch", "7", "1"}, 0},
									    {{"hw_sense", "6"}, 0},
									    {{"hw_level", "7"}, 0},
									    {{"hw_sim", "show"}, 0}};
	for (const auto &[args, status] : runs) {
		// No launcher here (skipped above): the tool and its arguments.
		std::vector<std::string> argv = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
						 "--errors-for-leak-kinds=all"};
		for (const auto &word : command(args[0], {args.begin() + 1, args.end()}))
			argv.push_back(word);
		Outcome o = run_on_board(argv);
		EXPECT_EQ(o.status, status) << args[0] << ": " << o.err;
		EXPECT_EQ(o.err, "") << args[0];
	}
}

} // namespace
} // namespace hwtest
