// The simulated board as the Raspberry Pi's 40-pin header: each pin's pull
// at power-on, the fixed pull-ups of GPIO2 and GPIO3, the library's pins off
// the header, outputs that fight a device, and `hw_sim header` (checked byte
// for byte, and against the pin map in hw-tools(7)).

#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace hwtest {
namespace {

class Header : public BoardTest {};

// The processor's pull at reset, by GPIO number, as hw_sim(1) gives it.
const char *reset_pull(int bcm)
{
	if (bcm <= 8)
		return "up";
	return bcm == 28 || bcm == 29 ? "off" : "down";
}

class PowerOnPull : public Header, public ::testing::WithParamInterface<int> {};

TEST_P(PowerOnPull, IsTheProcessorsResetPullOnANewBoardAndAfterReset)
{
	const int pin = GetParam();
	const hw_header_row *row = hw_header_of(pin);
	ASSERT_NE(row, nullptr);
	const std::string pull = reset_pull(row->bcm);
	EXPECT_EQ(field(pin, "pull"), pull);
	EXPECT_EQ(field(pin, "level"), pull == "up" || hw_header_fixed_pull_up(pin) ? "1" : "0");
	EXPECT_EQ(field(pin, "mode"), "input");
	sim({"set", std::to_string(pin), "mode", "output", "pull", pull == "off" ? "up" : "off"});
	sim({"reset"});
	EXPECT_EQ(field(pin, "pull"), pull);
	EXPECT_EQ(field(pin, "mode"), "input");
}

// Every pin of the board, by the GPIO the header's table gives it.
INSTANTIATE_TEST_SUITE_P(Pins, PowerOnPull, ::testing::Range(0, static_cast<int>(HW_PINS)), [](const auto &p) {
	return "pin" + std::to_string(p.param) + "_GPIO" + std::to_string(hw_header_of(p.param)->bcm);
});

TEST_F(Header, ShowCountsAPinQuietAtItsOwnPowerOnPull)
{
	const std::string quiet = "all " + std::to_string(HW_PINS) +
				  " pins as at power-on: mode=input drive=0 device=none, each with its reset pull\n";
	sim({"set", "13", "pull", "down"}); // GPIO9's own
	sim({"set", "30", "pull", "up"});   // GPIO0's own
	const std::string head = "board " + board_ + "\nclock real wall-offset-us=0\n";
	EXPECT_EQ(tool("hw_sim", {"show"}).out, head + quiet);

	sim({"set", "30", "pull", "down"});
	EXPECT_EQ(tool("hw_sim", {"show"}).out,
		  head + "30 mode=input pull=down drive=0 level=0 device=none\n" + "the other " +
		      std::to_string(HW_PINS - 1) +
		      " pins as at power-on: mode=input drive=0 device=none, each with its reset pull\n");
}

struct Sensing {
	std::vector<std::vector<std::string>> setup; // hw_sim commands first
	int pin;
	const char *prints;
};

void PrintTo(const Sensing &c, std::ostream *os)
{
	*os << "hw_sense " << c.pin << " after " << c.setup.size() << " commands";
}

class FixedPullUp : public Header, public ::testing::WithParamInterface<Sensing> {};

TEST_P(FixedPullUp, HoldsAnUndrivenLineHighWhateverThePull)
{
	for (const auto &command : GetParam().setup)
		sim(command);
	Outcome o = tool("hw_sense", {std::to_string(GetParam().pin)});
	EXPECT_EQ(o.out, GetParam().prints);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(field(GetParam().pin, "pull"), "down") << "hw_sense turns the pull-down on";
}

// The pins the board's own resistor pulls up, by its header table.
std::vector<int> fixed_pull_ups()
{
	std::vector<int> pins;
	for (int pin = 0; pin < HW_PINS; pin++)
		if (hw_header_fixed_pull_up(pin))
			pins.push_back(pin);
	return pins;
}

std::vector<Sensing> sensing_cases()
{
	// Nothing attached: the 1.8 kOhm pull-up beats the pull-down on its pins only.
	std::vector<Sensing> cases;
	for (int pin = 0; pin < HW_PINS; pin++)
		cases.push_back(Sensing{{}, pin, hw_header_fixed_pull_up(pin) ? "1\n" : "0\n"});
	const std::vector<int> fixed = fixed_pull_ups();
	if (fixed.size() < 2)
		return cases; // the pin map's test says the table is wrong
	const std::string a = std::to_string(fixed[0]), b = std::to_string(fixed[1]);
	// A sensor driving the line low wins; an open one drives nothing.
	cases.push_back(Sensing{{{"attach", "sensor", a, "low"}}, fixed[0], "0\n"});
	cases.push_back(Sensing{{{"attach", "sensor", b, "open"}}, fixed[1], "1\n"});
	// A ranger's echo, low between echoes.
	cases.push_back(Sensing{{{"attach", "ranger", "4", b}}, fixed[1], "0\n"});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Pins, FixedPullUp, ::testing::ValuesIn(sensing_cases()),
			 [](const auto &p) { return case_name(p.index, "pin" + std::to_string(p.param.pin)); });

TEST_F(Header, FixedPullUpGivesWayToTheOutputItself)
{
	sim({"set", "8", "pull", "off"});
	EXPECT_EQ(field(8, "level"), "1");
	EXPECT_EQ(tool("hw_switch", {"8", "0"}).err, "");
	EXPECT_EQ(tool("hw_level", {"8"}).out, "0\n");
	EXPECT_EQ(pin(8), "8 mode=output pull=off drive=0 level=0 device=none");
}

TEST_F(Header, PinsOffTheHeaderWorkAndAreMarked)
{
	int off_header = 0;
	for (int n = 0; n < HW_PINS; n++) {
		if (hw_header_of(n)->physical != 0) {
			EXPECT_EQ(pin(n).find("off-header"), std::string::npos) << "pin " << n << " is on the header";
			continue;
		}
		off_header++;
		const std::string p = std::to_string(n);
		Outcome sw = tool("hw_switch", {p, "1"});
		EXPECT_EQ(sw.err, "") << "the library takes pin " << n;
		EXPECT_EQ(sw.status, 0);
		EXPECT_EQ(tool("hw_level", {p}).out, "1\n");
		EXPECT_EQ(pin(n), p + " mode=output pull=" + reset_pull(hw_header_of(n)->bcm) +
				      " drive=1 level=1 device=none off-header");
	}
	// Each of the table's rows past the header's 40 pins is a pin of the board.
	EXPECT_EQ(off_header, HW_HEADER_ROWS - HW_HEADER_PINS);
}

struct Fight {
	std::vector<std::vector<std::string>> setup;
	const char *tool;
	std::vector<std::string> args;
	int pin;          // the pin made an output
	const char *says; // the one line on standard error; "" for none
	const char *level;
};

void PrintTo(const Fight &c, std::ostream *os)
{
	*os << c.tool << " on pin " << c.pin;
}

class Conflict : public Header, public ::testing::WithParamInterface<Fight> {};

TEST_P(Conflict, IsSaidOnceAndShown)
{
	const Fight &c = GetParam();
	sim({"clock", "virtual", "10000"}); // hw_range's wait for an echo: 10,000 reads
	for (const auto &command : c.setup)
		sim(command);
	Outcome o = tool(c.tool, c.args);
	EXPECT_EQ(o.err, c.says);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(field(c.pin, "mode"), "output");
	EXPECT_EQ(field(c.pin, "level"), c.level) << "an output reads its own drive";
	const std::string shown = pin(c.pin), mark = " conflict";
	const bool marked = shown.size() > mark.size() && shown.substr(shown.size() - mark.size()) == mark;
	EXPECT_EQ(marked, *c.says != '\0') << shown;

	// An input again, the pin drives nothing and the fight is over.
	EXPECT_EQ(tool("hw_sense", {std::to_string(c.pin)}).err, "");
	EXPECT_EQ(pin(c.pin).find("conflict"), std::string::npos) << pin(c.pin);
}

const std::string sensor_6 = conflict_line("pinMode", 6, HW_DEV_SENSOR),
		  echo_5 = conflict_line("pinMode", 5, HW_DEV_ECHO),
		  sensor_4_written = conflict_line("digitalWrite", 4, HW_DEV_SENSOR);

INSTANTIATE_TEST_SUITE_P(
    Devices, Conflict,
    ::testing::Values(
	// The output reads its own drive, the sensor's level notwithstanding.
	Fight{{{"attach", "sensor", "6", "high"}}, "hw_level", {"6"}, 6, sensor_6.c_str(), "0"},
	// pinMode says it; the write that follows does not say it again.
	Fight{{{"attach", "sensor", "6", "low"}}, "hw_switch", {"6", "1"}, 6, sensor_6.c_str(), "1"},
	Fight{{{"attach", "sensor", "6", "open"}}, "hw_switch", {"6", "1"}, 6, "", "1"},
	Fight{{{"attach", "ranger", "4", "5"}}, "hw_level", {"5"}, 5, echo_5.c_str(), "0"},
	Fight{{{"attach", "ranger", "4", "5"}, {"ranger", "4", "fault", "stuck"}},
	      "hw_switch",
	      {"5", "0"},
	      5,
	      echo_5.c_str(),
	      "0"},
	// The trigger is the ranger's input; a light drives nothing.
	Fight{{{"attach", "ranger", "4", "5"}}, "hw_switch", {"4", "0"}, 4, "", "0"},
	Fight{{{"attach", "light", "6"}}, "hw_switch", {"6", "1"}, 6, "", "1"},
	// A line already fought over: hw_range's three writes say it once.
	Fight{{{"attach", "sensor", "4", "high"}, {"set", "4", "mode", "output"}},
	      "hw_range",
	      {"4", "5"},
	      4,
	      sensor_4_written.c_str(),
	      "0"}),
    [](const auto &p) { return case_name(p.index, std::string(p.param.tool) + "_" + p.param.args[0]); });

TEST_F(Header, ViewShowsTheHeaderAsOnTheBoard)
{
	sim({"attach", "ranger", "4", "5", "distance", "100"});
	sim({"attach", "light", "1"});
	sim({"attach", "sensor", "6", "high"});
	sim({"set", "1", "mode", "output", "drive", "1"});
	sim({"set", "4", "mode", "output"});
	sim({"set", "8", "mode", "output", "drive", "0"}); // GPIO2 driven low over its pull-up
	sim({"set", "9", "pull", "off"});                  // GPIO3 still high
	sim({"set", "0", "pull", "up"});
	sim({"set", "17", "mode", "output", "drive", "1"}); // off the header: not in the view
	Outcome o = tool("hw_sim", {"header"});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.out, R"(The 40-pin header, pin 1 top left; wPi: the pin numbers the tools take
+---------+-----+-----+----------------+--------+---+----++----+---+--------+----------------+-----+-----+---------+
|  Device | BCM | wPi |      Name      |  Mode  | V | Physical | V |  Mode  |      Name      | wPi | BCM | Device  |
+---------+-----+-----+----------------+--------+---+----++----+---+--------+----------------+-----+-----+---------+
|         |     |     |           3.3V |        |   |  1 || 2  |   |        | 5V             |     |     |         |
|         |   2 |   8 |   GPIO2 (SDA1) | output | 0 |  3 || 4  |   |        | 5V             |     |     |         |
|         |   3 |   9 |   GPIO3 (SCL1) |  input | 1 |  5 || 6  |   |        | GND            |     |     |         |
|         |   4 |   7 | GPIO4 (GPCLK0) |  input | 1 |  7 || 8  | 0 | input  | GPIO14 (TXD)   | 15  | 14  |         |
|         |     |     |            GND |        |   |  9 || 10 | 0 | input  | GPIO15 (RXD)   | 16  | 15  |         |
|         |  17 |   0 |         GPIO17 |  input | 1 | 11 || 12 | 1 | output | GPIO18         | 1   | 18  | light   |
|         |  27 |   2 |         GPIO27 |  input | 0 | 13 || 14 |   |        | GND            |     |     |         |
|         |  22 |   3 |         GPIO22 |  input | 0 | 15 || 16 | 0 | output | GPIO23         | 4   | 23  | trigger |
|         |     |     |           3.3V |        |   | 17 || 18 | 0 | input  | GPIO24         | 5   | 24  | echo    |
|         |  10 |  12 |  GPIO10 (MOSI) |  input | 0 | 19 || 20 |   |        | GND            |     |     |         |
|         |   9 |  13 |   GPIO9 (MISO) |  input | 0 | 21 || 22 | 1 | input  | GPIO25         | 6   | 25  | sensor  |
|         |  11 |  14 |  GPIO11 (SCLK) |  input | 0 | 23 || 24 | 1 | input  | GPIO8 (CE0)    | 10  | 8   |         |
|         |     |     |            GND |        |   | 25 || 26 | 1 | input  | GPIO7 (CE1)    | 11  | 7   |         |
|         |   0 |  30 |  GPIO0 (ID_SD) |  input | 1 | 27 || 28 | 1 | input  | GPIO1 (ID_SC)  | 31  | 1   |         |
|         |   5 |  21 |          GPIO5 |  input | 1 | 29 || 30 |   |        | GND            |     |     |         |
|         |   6 |  22 |          GPIO6 |  input | 1 | 31 || 32 | 0 | input  | GPIO12         | 26  | 12  |         |
|         |  13 |  23 |         GPIO13 |  input | 0 | 33 || 34 |   |        | GND            |     |     |         |
|         |  19 |  24 |         GPIO19 |  input | 0 | 35 || 36 | 0 | input  | GPIO16         | 27  | 16  |         |
|         |  26 |  25 |         GPIO26 |  input | 0 | 37 || 38 | 0 | input  | GPIO20         | 28  | 20  |         |
|         |     |     |            GND |        |   | 39 || 40 | 0 | input  | GPIO21         | 29  | 21  |         |
+---------+-----+-----+----------------+--------+---+----++----+---+--------+----------------+-----+-----+---------+
Not on the header: wPi 17 (BCM 28), wPi 18 (BCM 29), wPi 19 (BCM 30), wPi 20 (BCM 31)
)");
}

// The pattern of a row of the pin map, which the documents' checks read too.
std::regex pin_map_row()
{
	std::ifstream in(HW_SOURCE_DIR "/man/pin-map-row.regex");
	std::string pattern;
	for (std::string line; std::getline(in, line);)
		if (!line.empty() && line[0] != '#')
			pattern = line;
	EXPECT_NE(pattern, "") << "man/pin-map-row.regex holds no pattern";
	return std::regex(pattern);
}

// The pin map in hw-tools(7), row by row: (name, BCM, wiringPi, pull).
std::map<int, std::vector<std::string>> manual_pin_map()
{
	std::ifstream in(HW_SOURCE_DIR "/man/hw-tools.7");
	const std::regex row = pin_map_row();
	std::map<int, std::vector<std::string>> rows;
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, m, row)) {
			std::vector<std::string> cells;
			for (std::size_t i = 2; i <= 5; i++)
				cells.push_back(m[i] == "\\(em" ? "" : m[i].str());
			rows[std::stoi(m[1])] = cells;
		}
	return rows;
}

std::string trimmed(const std::string &s)
{
	std::size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

TEST_F(Header, ViewAndBoardAgreeWithTheManualsPinMap)
{
	const auto manual = manual_pin_map();
	ASSERT_EQ(manual.size(), 40u) << "hw-tools(7) has no pin map";

	// The view's rows as (name, BCM, wiringPi) by physical pin.
	std::map<int, std::vector<std::string>> view;
	std::istringstream out(tool("hw_sim", {"header"}).out);
	for (std::string line; std::getline(out, line);) {
		if (line.find("||") == std::string::npos || line[0] != '|' ||
		    line.find("Physical") != std::string::npos)
			continue;
		std::vector<std::string> c;
		std::istringstream cells(line.substr(1));
		for (std::string cell; std::getline(cells, cell, '|');)
			c.push_back(trimmed(cell));
		ASSERT_EQ(c.size(), 15u) << line;
		view[std::stoi(c[6])] = {c[3], c[1], c[2]};
		view[std::stoi(c[8])] = {c[11], c[13], c[12]};
	}
	ASSERT_EQ(view.size(), 40u);

	for (const auto &[physical, m] : manual) {
		SCOPED_TRACE("header pin " + std::to_string(physical));
		EXPECT_EQ(view[physical], (std::vector<std::string>{m[0], m[1], m[2]}));
		if (m[2].empty())
			continue;
		// The pull a new board gives it; and whether the board's own resistor
		// holds it high against the pull-down.
		int wpi = std::stoi(m[2]);
		EXPECT_EQ(field(wpi, "pull"), m[3].substr(0, m[3].find(',')));
		sim({"set", m[2], "pull", "down"});
		EXPECT_EQ(field(wpi, "level"), m[3].find("on board") != std::string::npos ? "1" : "0");
	}
}

} // namespace
} // namespace hwtest
