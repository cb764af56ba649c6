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
// past the bound, or the lock file refused or not to be had at all.  A run
// without a turn measures nothing.
enum class NoTurn { none, held, refused };

// Waits a bounded time for the turn.
NoTurn take_turn(Turn &turn);

// The end of the last pulse on this clock, wherever the run that sent it
// ended; false where none is owed a wait.
bool last_pulse_end(const Turn &turn, timespec &end);

// Where the module's cycle after a pulse that ended at end is over.
timespec cycle_end(const timespec &end);

// Before a pulse, a stamp past the latest it can end; after it, its end;
// false where the file could not be written.  A run that sent nothing puts
// back what it found.
bool stamp_before_pulse(const Turn &turn);
bool stamp_pulse_end(const Turn &turn, const timespec &end);
void restore_stamps(const Turn &turn);

#endif
