// A pin number from the command line, as every tool reads it.

#ifndef HW_PIN_ARG_H
#define HW_PIN_ARG_H

#include <cstdlib>

// What pin_arg gives for a number that names no pin.
static constexpr int no_pin = -1;

// The pin a number names, read as atol does ("4cm" is 4, text is 0), else
// no_pin.  wiringPi numbers 0-31 on every board (0-16 and 21-31 on the
// 40-pin header, 17-20 on the old P5 header); a library's pin tables may
// run further, but what they hold there is no pin, and a write through them
// reaches some other register.  A 32-bit long saturates at the int range
// and a 64-bit one is compared whole: every build refuses the same numbers,
// and one past 32 bits never wraps round to a real pin.
static inline int pin_arg(const char *text)
{
	long value = atol(text);
	return value >= 0 && value <= 31 ? static_cast<int>(value) : no_pin;
}

#endif
