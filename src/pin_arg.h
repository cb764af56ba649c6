// A pin number from the command line, as every tool reads it.

#ifndef HW_PIN_ARG_H
#define HW_PIN_ARG_H

#include <climits>
#include <cstdlib>

// Pins are 32-bit, and on a 32-bit long atol saturates at the int range:
// clamping a 64-bit long the same way gives every build one answer, and a
// pin past 32 bits never wraps round to a real pin.
static inline int pin_arg(const char *text)
{
	long value = atol(text);
	return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

#endif
