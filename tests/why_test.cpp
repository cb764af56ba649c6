// Each cause of no result, a row: the line a tool gives for it asked why
// (HW_DEBUG=1), which the fixture's twin run also holds to the unasked run's
// output, status and GPIO calls; and the troubleshooting sections of the
// README and the man pages, held to those lines.

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "header.h"
#include "pin_names.h"
#include "range_fixture.hpp"
#include "reasons.hpp"

namespace hwtest {
namespace {

enum class Runs { plain, without_priority, at_priority, on_no_board };

struct Cause {
	const char *cause, *tool;
	std::vector<std::string> args;
	std::vector<std::vector<std::string>> setup = {}; // hw_sim commands after the ranger
	const char *redirection = "";
	Runs runs = Runs::plain;
	const char *step_ns = "100";
};

void PrintTo(const Cause &c, std::ostream *os)
{
	*os << c.cause;
}

class Why : public Range, public ::testing::WithParamInterface<Cause> {};

TEST_P(Why, SaysTheLineTheDocumentsShow)
{
	const Cause &c = GetParam();
	if (c.runs == Runs::at_priority && geteuid() != 0)
		GTEST_SKIP() << "real-time priority needs root";
	if (c.runs == Runs::on_no_board) {
		write_board("not a board");
	} else {
		wire("1000", c.step_ns);
		for (const auto &command : c.setup)
			sim(command);
	}
	ask_why_too();
	Outcome o = c.runs == Runs::without_priority ? tool_in_shell(c.tool, c.args, c.redirection, without_priority())
						     : tool_in_shell(c.tool, c.args, c.redirection);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(reason_, said(c.cause));
}

const std::vector<std::string> stalled = {"ranger", "4", "stall", "500", "at", "1100", "pulses", "3"};

INSTANTIATE_TEST_SUITE_P(
    Causes, Why,
    ::testing::Values(
	Cause{"no_echo", "hw_range", {"4", "5"}, {{"ranger", "4", "fault", "silent"}}},
	Cause{"bcm_numbers", "hw_range", {"23", "24"}}, Cause{"header_pins", "hw_range", {"16", "18"}},
	Cause{"swapped", "hw_range", {"5", "4"}},
	Cause{"never_clears", "hw_range", {"4", "5"}, {{"ranger", "4", "fault", "stuck"}}},
	Cause{"never_falls", "hw_range", {"4", "5"}, {{"ranger", "4", "echo", "100002"}}},
	Cause{"glitches_only", "hw_range", {"4", "5"}, {{"ranger", "4", "echo", "50"}}},
	Cause{"late_edges", "hw_range", {"4", "5"}, {stalled}, "", Runs::without_priority, "1000"},
	Cause{"late_edges_with_events",
	      "hw_range",
	      {"4", "5"},
	      {{"library", "events", "on"}, {"ranger", "4", "stall", "500", "at", "0", "pulses", "3"}},
	      "",
	      Runs::without_priority,
	      "1000"},
	Cause{"late_edges_at_priority", "hw_range", {"4", "5"}, {stalled}, "", Runs::at_priority, "1000"},
	Cause{"range_pin", "hw_range", {"4", "40"}}, Cause{"range_line", "hw_range", {"4", "5"}, {}, ">/dev/full"},
	Cause{"range_usage", "hw_range", {"4"}},
	Cause{"range_library", "hw_range", {"4", "5"}, {}, "", Runs::on_no_board},
	Cause{"switch_pin", "hw_switch", {"40", "1"}}, Cause{"switch_state", "hw_switch", {"7", "2"}},
	Cause{"switch_usage", "hw_switch", {"7"}},
	Cause{"switch_library", "hw_switch", {"7", "1"}, {}, "", Runs::on_no_board},
	Cause{"sense_pin", "hw_sense", {"40"}}, Cause{"sense_line", "hw_sense", {"6"}, {}, ">/dev/full"},
	Cause{"sense_usage", "hw_sense", {}}, Cause{"sense_library", "hw_sense", {"6"}, {}, "", Runs::on_no_board},
	Cause{"level_pin", "hw_level", {"40"}}, Cause{"level_line", "hw_level", {"7"}, {}, ">/dev/full"},
	Cause{"level_usage", "hw_level", {}}, Cause{"level_library", "hw_level", {"7"}, {}, "", Runs::on_no_board}),
    [](const auto &p) { return std::string(p.param.cause); });

// The tools' own map of where each wiringPi pin is, which they name pins
// by, is the board's header.
TEST(PinNames, AreWhereTheHeaderHasThePins)
{
	for (int wpi = 0; wpi < named_pins; wpi++) {
		const hw_header_row *row = hw_header_of(wpi);
		ASSERT_NE(row, nullptr) << "wiringPi " << wpi;
		EXPECT_EQ(pin_places[wpi].bcm, row->bcm) << "wiringPi " << wpi;
		EXPECT_EQ(pin_places[wpi].physical, row->physical) << "wiringPi " << wpi;
	}
	EXPECT_EQ(hw_header_of(named_pins), nullptr) << "the board has a pin the tools cannot name";
}

// A document's troubleshooting lines: those of its section that begin as a
// tool's reason does, roff's escapes undone.
std::vector<std::string> tool_lines(const std::string &path, const std::string &from, const std::string &to)
{
	std::ifstream in(path);
	EXPECT_TRUE(in) << path;
	std::vector<std::string> lines;
	bool inside = false;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind(from, 0) == 0) {
			inside = true;
			continue;
		}
		if (inside && line.rfind(to, 0) == 0)
			break;
		std::size_t at = line.find_first_not_of(" \t");
		if (!inside || at == std::string::npos || line.compare(at, 3, "hw_") != 0 ||
		    line.find(": ", at) == std::string::npos || line.find(' ', at) < line.find(": ", at))
			continue;
		std::string text = line.substr(at), plain;
		for (std::size_t i = 0; i < text.size(); i++) {
			if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == 'e')) {
				plain += text[i + 1] == '-' ? '-' : '\\';
				i++;
			} else if (text.compare(i, 4, "\\(aq") == 0) {
				plain += '\'';
				i += 3;
			} else {
				plain += text[i];
			}
		}
		lines.push_back(plain);
	}
	EXPECT_TRUE(inside) << path << " has no " << from;
	return lines;
}

// Every line the tools give for a cause is in its tool's page, hw_range's in
// the README too, and every such line there is one the tools give: the
// documents cannot drift from the program.
TEST(Troubleshooting, DocumentsShowTheLinesTheToolsGive)
{
	std::set<std::string> given;
	for (const Said &s : said_reasons())
		given.insert(s.line);
	const auto readme = tool_lines(HW_SOURCE_DIR "/README.md", "## Troubleshooting", "## ");
	const std::set<std::string> in_readme(readme.begin(), readme.end());
	for (const std::string &line : readme)
		EXPECT_EQ(given.count(line), 1u) << "README.md shows a line no tool gives: " << line;
	for (const char *tool : {"hw_range", "hw_switch", "hw_sense", "hw_level"}) {
		const auto page =
		    tool_lines(std::string(HW_SOURCE_DIR "/man/") + tool + ".1", ".Sh DIAGNOSTICS", ".Sh ");
		const std::set<std::string> in_page(page.begin(), page.end());
		for (const std::string &line : page)
			EXPECT_EQ(given.count(line), 1u) << tool << "(1) shows a line no tool gives: " << line;
		for (const Said &s : said_reasons()) {
			if (std::string(s.tool) != tool)
				continue;
			EXPECT_EQ(in_page.count(s.line), 1u)
			    << tool << "(1) DIAGNOSTICS lacks " << s.cause << ": " << s.line;
			if (std::string(tool) == "hw_range") {
				EXPECT_EQ(in_readme.count(s.line), 1u)
				    << "README.md's Troubleshooting lacks " << s.cause << ": " << s.line;
			}
		}
	}
}

} // namespace
} // namespace hwtest
