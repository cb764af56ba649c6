// What hw_sim show and hw_sim header print (show.hpp): each pin from one
// snapshot of its words, and the 40-pin header as a table of both columns.
#include "show.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>

#include <wiringPi.h>

#include "devices.h"
#include "file.h"
#include "header.h"
#include "names.hpp"

namespace hwsim {
namespace {

// The pin's words as they are now, each read once, in the list's order (a
// wall step's amount before its point: a step seen has its point).
hw_pin snapshot(const hw_pin &p)
{
	hw_pin s{};
#define LOAD_FIELD(type, name, ...) s.name = HW_LOAD(&p.name);
	HW_PIN_FIELDS(LOAD_FIELD)
#undef LOAD_FIELD
	return s;
}

void print_pin(const hw_board *b, int pin, const hw_pin &p, uint64_t now)
{
	std::printf("%d mode=%s pull=%s drive=%u level=%d device=%s", pin, name_of(mode_names, p.mode),
		    name_of(pull_names, p.pull), p.drive, hw_pin_level(b, pin, now), device_words(p.device).shown);
	switch (p.device) {
	case HW_DEV_LIGHT:
		std::printf(" lit=%s", hw_light_lit(b, pin) ? "yes" : "no");
		break;
	case HW_DEV_SENSOR:
		std::printf(" sensor=%s", name_of(hw_sensor_names, p.sensor));
		break;
	case HW_DEV_TRIGGER: {
		std::printf(" echo-pin=%d echo-us=%llu.%03llu distance-cm=%.2f fault=%s", p.peer,
			    static_cast<unsigned long long>(p.echo_ns / 1000),
			    static_cast<unsigned long long>(p.echo_ns % 1000),
			    static_cast<double>(p.echo_ns) / HW_NS_PER_CM, name_of(hw_fault_names, p.fault));
		if (hw_fault_is_glitch(p.fault))
			std::printf(" glitch-us=%u glitch-at-us=%u", p.glitch_us, p.glitch_at_us);
		if (p.answer_us != 0)
			std::printf(" answer-us=%u", p.answer_us);
		if (p.wall_step_ns != 0)
			std::printf(" wallstep-us=%lld at-us=%llu", static_cast<long long>(p.wall_step_ns / 1000),
				    static_cast<unsigned long long>(p.wall_at_ns / 1000));
		uint32_t fault_pulses = hw_ranger_fault_pulses(b, pin);
		if (fault_pulses != 0)
			std::printf(" fault-pulses=%u", fault_pulses);
		// What is left of a leftover echo; one that has ended is gone.
		if (p.leftover_ns > now)
			std::printf(" leftover-us=%llu",
				    static_cast<unsigned long long>((p.leftover_ns - now + 999) / 1000));
		uint32_t stalls = hw_ranger_stall_pulses(b, pin);
		if (stalls != 0)
			std::printf(" stall-us=%u at-us=%u pulses=%u", p.stall_us, p.stall_at_us, stalls);
		break;
	}
	case HW_DEV_ECHO:
		std::printf(" trigger-pin=%d", p.peer);
		break;
	default:
		break;
	}
	// Left so by an edit cut short; works as no ranger until wired again.
	if ((p.device == HW_DEV_TRIGGER || p.device == HW_DEV_ECHO) && hw_ranger_of(b, pin) < 0)
		std::printf(" unpaired");
	// An output on a line its device drives too.
	if (hw_pin_conflict(b, pin) != HW_DEV_NONE)
		std::printf(" conflict");
	// A pin the library numbers that the 40-pin header has not.
	if (hw_header_of(pin)->physical == 0)
		std::printf(" off-header");
	std::printf("\n");
}

// As the pin came up: an input, its own reset pull, driving low, nothing wired.
bool at_power_on(int pin, const hw_pin &p)
{
	return p.mode == INPUT && p.pull == static_cast<uint32_t>(hw_header_of(pin)->reset_pull) && p.drive == LOW &&
	       p.device == HW_DEV_NONE;
}

// A pin's half of a header row, a cell for each column: device, BCM, wPi, name, mode, level.
constexpr std::size_t columns = 6;
using Cells = std::array<std::string, columns>;

// A power or ground pin has its name only.
Cells header_cells(const hw_board *b, const hw_header_row &row, uint64_t now)
{
	if (row.bcm < 0 || !hw_pin_valid(row.wpi))
		return {"", "", "", row.name, "", ""};
	hw_pin p = snapshot(b->pin[row.wpi]);
	return {device_words(p.device).part, std::to_string(row.bcm),
		std::to_string(row.wpi),     row.name,
		name_of(mode_names, p.mode), std::to_string(hw_pin_level(b, row.wpi, now))};
}

// Text in width columns: to the right, to the left, or centred with the odd space on the side named.
enum Align { right, left, centre_right, centre_left };

std::string fit(const std::string &text, std::size_t width, Align align)
{
	std::size_t pad = text.size() < width ? width - text.size() : 0;
	std::size_t before = align == right ? pad : align == left ? 0 : align == centre_right ? (pad + 1) / 2 : pad / 2;
	std::string out(before, ' ');
	out += text;
	out.append(pad - before, ' ');
	return out;
}

// A row of the header view: the odd pin's cells, the two pin numbers, the even
// pin's cells in mirror order; each cell one space either side of its text.
std::string header_line(const Cells &odd, const std::string &middle, const Cells &even,
			const std::array<std::size_t, columns> &widths, Align odd_align, Align even_align)
{
	std::string line = "|";
	auto cell = [&line](const std::string &text, std::size_t width, Align align) {
		line += ' ';
		line += fit(text, width, align);
		line += " |";
	};
	for (std::size_t i = 0; i < columns; i++)
		cell(odd[i], widths[i], odd_align);
	line += middle;
	line += '|';
	for (std::size_t i = columns; i-- > 0;)
		cell(even[i], widths[i], even_align);
	return line;
}

std::size_t widest_part()
{
	std::size_t w = 0;
	for (const hw_device_word &d : hw_device_words)
		w = std::max(w, std::string(d.part).size());
	return w;
}

template <std::size_t N> std::size_t widest(const char *const (&names)[N])
{
	std::size_t w = 0;
	for (const char *n : names)
		w = std::max(w, std::string(n).size());
	return w;
}

} // namespace

void show_pin(const hw_board *b, int pin, uint64_t now)
{
	print_pin(b, pin, snapshot(b->pin[pin]), now);
}

void show_board(const hw_board *b, const char *path, uint64_t now)
{
	char shown[4 * PATH_MAX]; // escaped, as in every message: no byte of it acts on a terminal
	hw_escape(shown, sizeof shown, path);
	std::printf("board %s\n", shown);
	if (HW_LOAD(&b->clock_mode) == HW_CLOCK_VIRTUAL)
		std::printf("clock virtual step-ns=%llu now-ns=%llu",
			    static_cast<unsigned long long>(HW_LOAD(&b->step_ns)),
			    static_cast<unsigned long long>(HW_LOAD(&b->vclock_ns)));
	else
		std::printf("clock real");
	std::printf(" wall-offset-us=%lld\n", static_cast<long long>(HW_LOAD(&b->wall_offset_ns) / 1000));
	if (!hw_board_has_events(b) || hw_board_event_lag(b) != 0) {
		std::printf("library");
		if (!hw_board_has_events(b))
			std::printf(" events=off");
		if (hw_board_event_lag(b) != 0)
			std::printf(" lag-us=%u", hw_board_event_lag(b));
		std::printf("\n");
	}
	int quiet = 0;
	for (int pin = 0; pin < HW_PINS; pin++) {
		hw_pin p = snapshot(b->pin[pin]);
		if (at_power_on(pin, p))
			quiet++;
		else
			print_pin(b, pin, p, now);
	}
	if (quiet)
		std::printf("%s %d pins as at power-on: mode=input drive=0 device=none, each with its reset pull\n",
			    quiet == HW_PINS ? "all" : "the other", quiet);
}

void show_header(const hw_board *b, uint64_t now)
{
	const Cells heads = {"Device", "BCM", "wPi", "Name", "Mode", "V"};
	std::array<std::size_t, columns> widths{};
	for (std::size_t i = 0; i < columns; i++)
		widths[i] = heads[i].size();
	widths[0] = std::max(widths[0], widest_part());
	widths[4] = std::max(widths[4], widest(mode_names));
	for (int i = 0; i < HW_HEADER_PINS; i++)
		widths[3] = std::max(widths[3], std::string(hw_header[i].name).size());

	Cells dashes;
	for (std::size_t i = 0; i < columns; i++)
		dashes[i] = std::string(widths[i], '-');
	std::string border = header_line(dashes, "----++----", dashes, widths, left, left);
	std::replace(border.begin(), border.end(), ' ', '-');
	std::replace(border.begin(), border.end(), '|', '+');

	std::printf("The 40-pin header, pin 1 top left; wPi: the pin numbers the tools take\n");
	std::printf("%s\n%s\n%s\n", border.c_str(),
		    header_line(heads, " Physical ", heads, widths, centre_right, centre_left).c_str(), border.c_str());
	for (int i = 0; i < HW_HEADER_PINS; i += 2) {
		const hw_header_row &odd = hw_header[i], &even = hw_header[i + 1];
		std::string middle = " ";
		middle += fit(std::to_string(odd.physical), 2, right);
		middle += " || ";
		middle += fit(std::to_string(even.physical), 2, left);
		middle += ' ';
		std::printf("%s\n", header_line(header_cells(b, odd, now), middle, header_cells(b, even, now), widths,
						right, left)
					.c_str());
	}
	std::printf("%s\n", border.c_str());
	std::string off;
	for (int i = HW_HEADER_PINS; i < HW_HEADER_ROWS; i++)
		off += (off.empty() ? "wPi " : ", wPi ") + std::to_string(hw_header[i].wpi) + " (BCM " +
		       std::to_string(hw_header[i].bcm) + ")";
	std::printf("Not on the header: %s\n", off.c_str());
}

} // namespace hwsim
