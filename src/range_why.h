// Why a run of hw_range gave no reading, in words a maker acts on: kept as
// the run goes and said at its very end, and only when asked (why.h).

#ifndef HW_RANGE_WHY_H
#define HW_RANGE_WHY_H

#include "range_measure.h"
#include "range_turn.h"

// How far the run got: the step where it stopped, and what that step knew.
enum class Missed { nothing, usage, pin, setup, turn, echo, line };
struct Reason {
	Missed missed = Missed::nothing;
	int given = 0;            // usage: the arguments given
	const char *refused = ""; // pin: the argument refused
	int trigger = 0, echo = 0;
	NoTurn turn = NoTurn::none;
	Echo got = Echo::sound;
	int late = 0; // the pulses disturbed
	bool real_time = false, events = false;
	float distance = 0; // line: the reading not written
};

// One line on standard error where the run was asked why; nothing where it
// gave a reading.  Said only once the run holds no turn: a standard error
// that blocks must never keep other runs from measuring.
void say_why(const Reason &r);

#endif
