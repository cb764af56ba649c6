// hw_sim vcd: the library's trace (trace_line.h) as a Value Change Dump
// (IEEE 1364), which PulseView, sigrok-cli and GTKWave read.
//
// A pin's wire takes the level a line states, at the line's time: a write's
// level, a read's result, an edge event's edge.  A read or an event so shows
// when the process learnt of a level, not when the line changed.  Lines of
// several processes (and files) go in time order, each file's in its own
// order where two have one time.  Every input is read whole before anything
// is printed, so a refused input prints nothing but its one line.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.hpp"
#include "header.h"
#include "plans.hpp"
#include "trace_line.h"

namespace hwsim {
namespace {

struct Level {
	uint64_t t;
	int pin;
	char level; // '0' or '1'
};

struct Read {
	std::vector<Level> levels;
	uint64_t last = 0; // the time of the last whole line, with a level or not
	unsigned long torn = 0, foreign = 0;
};

// The whole of an input; "-" is standard input.
std::string slurp(const char *name)
{
	const bool standard = std::strcmp(name, "-") == 0;
	const int fd = standard ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd < 0)
		fail(board_status, "vcd: %s: %s", name, std::strerror(errno));
	if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
		fail(board_status, "vcd: %s: a directory, not a trace", name);
	std::string text;
	char buf[65536];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail(board_status, "vcd: %s: %s", standard ? "standard input" : name, std::strerror(errno));
		text.append(buf, static_cast<std::size_t>(n));
	}
	if (!standard)
		close(fd);
	return text;
}

// Whether call is all of one of the formats, which scanf's %n tells.
bool whole(const char *call, int used)
{
	return used > 0 && call[used] == '\0';
}

// The level a trace line's call states, if any: '0', '1', else 0.  A call
// of no known form makes the line another program's.
char level_of(const char *call, int *pin, bool *known)
{
	int a = 0, b = 0, c = 0, used = 0;
	long long stamp = 0;
	unsigned u = 0;
	*known = true;
	if (std::sscanf(call, HW_TRACE_WRITE "%n", pin, &a, &used) == 2 && whole(call, used))
		return a ? '1' : '0';
	if (std::sscanf(call, HW_TRACE_READ "%n", pin, &a, &used) == 2 && whole(call, used) && (a == 0 || a == 1))
		return static_cast<char>('0' + a);
	if (std::sscanf(call, HW_TRACE_EVENT "%n", pin, &a, &stamp, &used) == 3 && whole(call, used) &&
	    (a == 1 || a == 2))
		return a == 2 ? '1' : '0'; // INT_EDGE_RISING, INT_EDGE_FALLING
	used = 0;
	if ((std::sscanf(call, HW_TRACE_SETUP "%n", &a, &used) == 1 && whole(call, used)) ||
	    (std::sscanf(call, HW_TRACE_MODE "%n", &a, &b, &used) == 2 && whole(call, used)) ||
	    (std::sscanf(call, HW_TRACE_PULL "%n", &a, &b, &used) == 2 && whole(call, used)) ||
	    (std::sscanf(call, HW_TRACE_DELAY "%n", &u, &used) == 1 && whole(call, used)) ||
	    (std::sscanf(call, HW_TRACE_ARM "%n", &a, &b, &c, &used) == 3 && whole(call, used)) ||
	    (std::sscanf(call, HW_TRACE_DISARM "%n", &a, &b, &used) == 2 && whole(call, used)))
		return 0;
	*known = false;
	return 0;
}

// One input's lines, its levels added to levels.
void take(std::string text, Read &read)
{
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			// The last line without its newline: its writer was killed mid-line.
			read.torn++;
			break;
		}
		text[end] = '\0';
		const char *line = text.c_str() + at;
		at = end + 1;
		if (const std::size_t after = hw_trace_after_torn(line); after > 0) {
			read.torn++;
			line += after;
		}
		uint64_t t = 0;
		int pin = -1;
		bool known = false;
		const int call = hw_trace_split(line, &t);
		const char level = call < 0 ? '\0' : level_of(line + call, &pin, &known);
		if (call < 0 || !known || (level && !hw_header_of(pin))) {
			read.foreign++;
			continue;
		}
		read.last = std::max(read.last, t);
		if (level)
			read.levels.push_back(Level{t, pin, level});
	}
}

// The dump, which ends 1 ns after the trace's last line: a reader that
// samples it then sees the last change as one, not as the end.
void print_dump(std::vector<Level> levels, uint64_t last)
{
	std::stable_sort(levels.begin(), levels.end(), [](const Level &a, const Level &b) { return a.t < b.t; });
	// The pins the trace gives a level of, in wiringPi order; each one's code, a printable byte from '!'.
	char code[HW_PINS] = {};
	for (const Level &l : levels)
		code[l.pin] = 1;
	std::printf("$timescale 1 ns $end\n$scope module board $end\n");
	char next = '!';
	for (int pin = 0; pin < HW_PINS; pin++)
		if (code[pin]) {
			code[pin] = next++;
			std::printf("$var wire 1 %c wPi%d_BCM%d $end\n", code[pin], pin, hw_header_of(pin)->bcm);
		}
	std::printf("$upscope $end\n$enddefinitions $end\n");

	// Each time's last level of a pin is the one shown; a level a wire has already is no change.
	char shown[HW_PINS], now[HW_PINS];
	std::memset(shown, 'x', sizeof shown);
	for (std::size_t i = 0; i < levels.size();) {
		const uint64_t t = levels[i].t;
		std::memcpy(now, shown, sizeof now);
		for (; i < levels.size() && levels[i].t == t; i++)
			now[levels[i].pin] = levels[i].level;
		const bool first = t == levels.front().t;
		if (std::memcmp(now, shown, sizeof now) == 0)
			continue;
		std::printf("#%" PRIu64 "\n%s", t, first ? "$dumpvars\n" : "");
		for (int pin = 0; pin < HW_PINS; pin++)
			if (code[pin] && (first || now[pin] != shown[pin]))
				std::printf("%c%c\n", now[pin], code[pin]);
		if (first)
			std::printf("$end\n");
		std::memcpy(shown, now, sizeof shown);
	}
	std::printf("#%" PRIu64 "\n", last + 1);
}

} // namespace

void run(const Target &, const Vcd &plan)
{
	std::vector<const char *> files = plan.files;
	if (files.empty())
		files.push_back("-");
	Read read;
	for (const char *name : files)
		take(slurp(name), read);
	if (read.levels.empty())
		fail(board_status, "vcd: no level of any pin in the trace%s", files.size() > 1 ? "s" : "");
	print_dump(std::move(read.levels), read.last);
	if (const unsigned long skipped = read.torn + read.foreign)
		std::fprintf(stderr, "hw_sim: vcd: skipped %lu line%s: %lu torn, %lu not the library's trace\n",
			     skipped, skipped == 1 ? "" : "s", read.torn, read.foreign);
}

} // namespace hwsim
