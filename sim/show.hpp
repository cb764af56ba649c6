// What `hw_sim show` prints, on standard output.  Each board word is read
// once, atomically, so a line is one view of its pin however processes
// change the board meanwhile; a value no word names is shown as "?".
#pragma once

#include <cstdint>

#include "board.h"

namespace hwsim {

// One line: the pin's settings, its level at board time now, and its device's.
void show_pin(const hw_board *b, int pin, uint64_t now);
// The board's path and clock, a line for each pin not as at power-on, and
// one line counting the rest.
void show_board(const hw_board *b, const char *path, uint64_t now);
// The 40-pin header as a table of its rows of two pins, odd on the left:
// each pin's numbers, name, mode, level at board time now and device.
void show_header(const hw_board *b, uint64_t now);

} // namespace hwsim
