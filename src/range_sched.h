// hw_range's hold on the processor and on time: the priority and memory it
// measures with, the slice an ordinary run asks for, the one alarm that
// bounds its waits in real time, and its waits in board time.

#ifndef HW_RANGE_SCHED_H
#define HW_RANGE_SCHED_H

#include <csignal>
#include <ctime>

#include <sys/time.h>

// Set by the alarm's signal; cleared by set_alarm.
extern volatile sig_atomic_t alarm_rang;

// The alarm at first, then every again (none: once).  Its signal only ends
// the call it interrupts, and says it rang.
void set_alarm(const timeval &first, const timeval &again);
void clear_alarm();

// Asks the fair scheduler for a slice that outlasts an echo; a refusal
// leaves the run as it was.
void ask_measuring_slice();

// Real-time priority and locked memory, where the run has the right to
// them; true at the priority.
bool measure_at_priority();

// Waits until deadline on the monotonic clock, in board time.
void wait_until(const timespec &deadline);

#endif
