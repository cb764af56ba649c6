// hw_range's turns: one measurement at a time on the machine, on one lock
// file that every user's runs take, and the last pulse's end kept in that
// file, so that the next run, wherever this one ends, keeps the module's
// cycle.

#ifndef HW_RANGE_TURN_H
#define HW_RANGE_TURN_H

#include <cstdint>
#include <ctime>

// A pulse's end on the monotonic clock, and that clock's identity.
struct Stamp {
	int64_t end_s, end_ns, clock_ns;
};
static constexpr int stamp_clocks = 64;
struct Stamps {
	Stamp clock[stamp_clocks];
	int count;
};

// The lock every run on the machine takes.
inline constexpr char lock_path[] = "/run/lock/hw_range.lock";

// A turn taken: the lock's descriptor, this run's clock and the stamps the
// file held when the turn began.
struct Turn {
	int lock;
	int64_t clock;
	Stamps found;
};

// Why a run has no turn: none (it has one), the lock held by other runs
// past the bound, the lock file refused or not to be had at all, or one the
// run could not record its pulse's end in (it may not write the file, or
// there is no room for the stamp).  A run without a turn measures nothing.
enum class NoTurn { none, held, refused, unrecorded };

// Waits a bounded time for the turn.
NoTurn take_turn(Turn &turn);

// Lets the turn go: a run that sent a pulse whose end it could not record
// keeps the cycle itself first; one that sent none puts back the stamps it
// found.  Before the line is written, so that a caller's blocked output
// holds no one's turn.
void end_turn(const Turn &turn, bool sent, bool stamped, const timespec &last_end);

// The end of the last pulse on this clock, wherever the run that sent it
// ended; false where none is owed a wait.
bool last_pulse_end(const Turn &turn, timespec &end);

// Where the module's cycle after a pulse that ended at end is over.
timespec cycle_end(const timespec &end);

// Before a pulse, a stamp that says one is on its way; after it, its end;
// false where the file could not be written.
bool stamp_before_pulse(const Turn &turn);
bool stamp_pulse_end(const Turn &turn, const timespec &end);
void restore_stamps(const Turn &turn);

#endif
