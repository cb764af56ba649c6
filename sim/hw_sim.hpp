// What the control tool's files share: how hw_sim fails.
#pragma once

namespace hwsim {

// Exit statuses: the command line is wrong; the board (or output) failed.
enum Status { usage_status = 2, board_status = 1 };

// Ends a usage error that is about the command line's shape.
#define SEE_HELP " (hw_sim help lists the commands)"

// The one way hw_sim fails: one line on standard error, "hw_sim: " first,
// its control bytes escaped, written at once, after the board's lock is let
// go; then it exits with status.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(Status status, const char *fmt, ...);

// The list of commands, from the command table.
void print_help();

} // namespace hwsim
