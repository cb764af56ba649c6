// hw_switch: makes a pin an output and drives it high (1) or low (0),
// switching the light wired to it on or off.

#include <cstdlib>

#include <wiringPi.h>

#include "pin_arg.h"

int main(int argc, char *argv[])
{
	if (argc != 3)
		return 0;

	// A pin that names no pin is refused before any call could name it.
	int pin = pin_arg(argv[1]);
	if (pin == no_pin)
		return 1;

	// A switch that never reached the board must not look done.
	if (wiringPiSetup() == -1)
		return 1;

	pinMode(pin, OUTPUT);

	// Compared as atol returns it: a state past 32 bits is neither 1 nor 0.
	long state = atol(argv[2]);
	if (state == 1)
		digitalWrite(pin, HIGH);
	if (state == 0)
		digitalWrite(pin, LOW);
	return 0;
}
