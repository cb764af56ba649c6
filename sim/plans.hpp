// What an hw_sim command does, once its words are read: a plan, a type of
// its own for each kind of command, and what the command has of the board
// when it runs.
#pragma once

#include <cstdint>
#include <variant>

#include "board.h"

namespace hwsim {

// What a command has of the board when it runs, as its row's Need (in
// hw_sim.cpp) gives it.
struct Target {
	const char *path = nullptr; // every need but Need::nothing
	hw_board *board = nullptr;  // Need::look (only read) and Need::lock
	// The list of commands, which only the command table can print: given
	// here so that the plans need nothing of the file that runs them.
	void (*print_help)() = nullptr;
};

// The plans: one type for each kind of command, holding what its words
// said, each field named for the word that sets it.  Its run() (in
// plans.cpp) does the command; a plan for the locked board may also have a
// check() of the board's state, which comes before any change.
struct Help {};
struct Path {};
struct Reset {};
struct Save {
	const char *file;
};
struct Load {
	const char *file;
};
struct Show {
	int pin = -1; // -1: every pin
};
struct Header {};
struct Set {
	int pin;
	int mode = -1, pull = -1, drive = -1; // -1: not given
};
struct AttachLight {
	int pin;
};
struct AttachSensor {
	int pin;
	hw_sensor_out sensor = HW_SENSOR_OPEN;
};
struct AttachRanger {
	int trigger, echo;
	uint64_t echo_ns;
};
struct Detach {
	int pin;
};
struct Sensor {
	int pin;
	hw_sensor_out sensor;
};
struct RangerEcho { // ranger PIN distance CM | echo US
	int pin;
	uint64_t echo_ns;
};
struct RangerFault {
	int pin;
	hw_fault fault;
	uint32_t pulses;        // ranger PIN fault F pulses N; 0: for good
	uint32_t glitch_us = 0; // ranger PIN fault spike|dip US ...
	uint32_t at_us = 0;     // ... at US
};
struct RangerAnswer {
	int pin;
	uint32_t answer_us; // ranger PIN answer US
};
struct RangerWallstep {
	int pin;
	int64_t wallstep_ns; // ranger PIN wallstep US ...
	uint64_t at_ns;      // ... at US
};
struct RangerStall {
	int pin;
	uint32_t stall_us; // ranger PIN stall US ...
	uint32_t at_us;    // ... at US ...
	uint32_t pulses;   // ... pulses N
};
struct RangerLeftover {
	int pin;
	uint64_t leftover_ns; // ranger PIN leftover US; 0: let go
};
struct Clock {
	hw_clock_mode clock;
	uint64_t step_ns = HW_DEFAULT_STEP_NS; // clock virtual STEP_NS
};
struct Library {
	bool events; // library events on|off
};
struct LibraryLag {
	uint32_t lag_us; // library lag US
};

using Plan = std::variant<Help, Path, Reset, Save, Load, Show, Header, Set, AttachLight, AttachSensor, AttachRanger,
			  Detach, Sensor, RangerEcho, RangerFault, RangerAnswer, RangerWallstep, RangerStall,
			  RangerLeftover, Clock, Library, LibraryLag>;

// Refuses, with status 1, a plan that the board's present state does not
// allow; a plan without a check() passes.
void check_plan(const hw_board &b, const Plan &plan);
// Does what the plan says, with what its command's need gave it.
void run_plan(const Target &t, const Plan &plan);

} // namespace hwsim
