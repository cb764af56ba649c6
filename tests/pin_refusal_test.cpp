// Pin numbers that name no pin: every tool refuses them before the library
// hears of them, and the numbers wiringPi does have still work.

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

struct PinCase {
	const char *tool;
	std::vector<std::string> args;
	int status;
};

void PrintTo(const PinCase &c, std::ostream *os)
{
	*os << c.tool;
	for (const auto &a : c.args)
		*os << " '" << a << "'";
}

class RefusedPin : public BoardTest, public ::testing::WithParamInterface<PinCase> {
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		// A ranger that would answer, in virtual time: a pulse sent on
		// either pin would show in the board's bytes and its clock.
		sim({"attach", "ranger", "4", "5", "echo", "1000"});
		sim({"set", "4", "mode", "output"});
		sim({"clock", "virtual"});
		ask_why_too();
	}
};

// Past 31 the library's tables hold no pin (a write through them reaches
// some other register); below 0 or past 32 bits nothing at all.  Refused
// without a word, the board untouched, a failure (hw_range: no reading).
TEST_P(RefusedPin, NumberThatNamesNoPinIsRefusedUntouched)
{
	const PinCase &c = GetParam();
	const std::string before = board_bytes();
	Outcome o = tool(c.tool, c.args);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(board_bytes(), before) << "a library call named the pin or the other one";
}

std::vector<PinCase> refused_cases()
{
	std::vector<PinCase> cases;
	for (const char *pin :
	     {"32", "40", "63", "64", "-1", "4294967297", "4294967300", "-4294967300", "99999999999999999999"}) {
		cases.push_back({"hw_switch", {pin, "1"}, 1});
		cases.push_back({"hw_sense", {pin}, 1});
		cases.push_back({"hw_level", {pin}, 1});
		// Either pin refused: no pulse on the other either.
		cases.push_back({"hw_range", {pin, "5"}, 0});
		cases.push_back({"hw_range", {"4", pin}, 0});
	}
	// Read as atol reads them, then refused.
	cases.push_back({"hw_switch", {"32 cm", "1"}, 1});
	cases.push_back({"hw_level", {" +40"}, 1});
	return cases;
}

std::string refused_name(const ::testing::TestParamInfo<PinCase> &p)
{
	std::string text = p.param.tool;
	for (const auto &a : p.param.args)
		text += "_" + a;
	return case_name(p.index, text);
}

INSTANTIATE_TEST_SUITE_P(Pins, RefusedPin, ::testing::ValuesIn(refused_cases()), refused_name);

class RefusedPinNoBoard : public BoardTest, public ::testing::WithParamInterface<PinCase> {};

// Refused before set-up, which on a working board changes nothing to see:
// where there is no board, set-up would make one; where a file that is no
// board is in its place, it would say so.
TEST_P(RefusedPinNoBoard, NumberThatNamesNoPinNeverReachesTheBoardFile)
{
	const PinCase &c = GetParam();
	ASSERT_FALSE(board_exists());
	Outcome o = tool(c.tool, c.args);
	EXPECT_EQ(o.out + o.err, "");
	EXPECT_EQ(o.status, c.status);
	EXPECT_FALSE(board_exists()) << "set-up made a board";

	write_file(board_, "my notes\n");
	o = tool(c.tool, c.args);
	EXPECT_EQ(o.out + o.err, "");
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(read_file(board_), "my notes\n");
}

INSTANTIATE_TEST_SUITE_P(Pins, RefusedPinNoBoard, ::testing::ValuesIn(refused_cases()), refused_name);

class KnownPin : public RefusedPin {};

// The ends of wiringPi's numbers and the old P5 header's last still reach
// the board, read as atol reads them.
TEST_F(KnownPin, EdgesOfTheRangeStillWork)
{
	for (const char *pin : {"31", "20", "0"}) {
		SCOPED_TRACE(pin);
		const std::string n = std::to_string(std::atoi(pin));
		Outcome sw = tool("hw_switch", {pin, "1"});
		EXPECT_EQ(sw.status, 0);
		EXPECT_EQ(sw.err, "");
		EXPECT_EQ(field(std::atoi(pin), "drive"), "1");
		EXPECT_EQ(tool("hw_level", {pin}).out, "1\n");
		Outcome sense = tool("hw_sense", {pin});
		EXPECT_EQ(sense.status, 0);
		EXPECT_EQ(sense.out, "0\n") << "pulled down, nothing drives it";
		EXPECT_EQ(field(std::atoi(pin), "mode"), "input");
		EXPECT_EQ(tool("hw_switch", {n + "th", "0"}).status, 0);
		EXPECT_EQ(field(std::atoi(pin), "drive"), "0");
	}
	// A ranger on the edge pins measures.
	sim({"attach", "ranger", "31", "0", "echo", "1000"});
	sim({"set", "31", "mode", "output"});
	sim({"set", "0", "mode", "input"});
	Outcome o = tool("hw_range", {"31", "0"});
	EXPECT_EQ(o.out, "17\n");
	EXPECT_EQ(o.status, 17);
}

} // namespace
} // namespace hwtest
