// hw_switch: makes a pin an output and drives it high (1) or low (0),
// switching the light wired to it on or off.

#include <cstdlib>

#include <wiringPi.h>

#include "pin_arg.h"
#include "why.h"

int main(int argc, char *argv[])
{
	if (argc != 3) {
		why_usage("hw_switch", "a pin and 1 or 0", argc - 1);
		return 0;
	}

	// A pin that names no pin is refused before any call could name it.
	int pin = pin_arg(argv[1]);
	if (pin == no_pin) {
		why_pin("hw_switch", argv[1]);
		return 1;
	}

	// A switch that never reached the board must not look done.
	if (wiringPiSetup() == -1) {
		why_setup("hw_switch");
		return 1;
	}

	pinMode(pin, OUTPUT);

	// Compared as atol returns it: a state past 32 bits is neither 1 nor 0.
	long state = atol(argv[2]);
	if (state == 1)
		digitalWrite(pin, HIGH);
	if (state == 0)
		digitalWrite(pin, LOW);
	if (state != 0 && state != 1) {
		char named[64];
		pin_name(named, sizeof named, pin);
		why("hw_switch", "state %ld is neither 1 nor 0: %s was made an output and left at its level", state,
		    named);
	}
	return 0;
}
