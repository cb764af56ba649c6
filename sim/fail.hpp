// How hw_sim fails, which every part of the control tool shares.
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

// The board's lock while an edit holds it: released before anything is
// written, since a full pipe must never keep every tool waiting.
extern int held_lock;
void release_board();

} // namespace hwsim
