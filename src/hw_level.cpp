// hw_level: prints the level (0 or 1) that an output pin drives.  The pin
// is made an output, not an input, so a light on it stays driven.

#include <cstdio>

#include <wiringPi.h>

#include "pin_arg.h"
#include "why.h"

int main(int argc, char *argv[])
{
	if (argc != 2) {
		why_usage("hw_level", "one pin", argc - 1);
		return 0;
	}

	// A pin that names no pin is refused before any call could name it.
	int pin = pin_arg(argv[1]);
	if (pin == no_pin) {
		why_pin("hw_level", argv[1]);
		return 1;
	}

	// A level from a board that was never reached must not look like one.
	if (wiringPiSetup() == -1) {
		why_setup("hw_level");
		return 1;
	}

	pinMode(pin, OUTPUT);
	int reading = digitalRead(pin);

	// A reading the caller never got is a failure, not a success.
	if (printf("%d\n", reading) < 0 || fflush(stdout) != 0) {
		why_unwritten("hw_level", reading ? "the reading (1)" : "the reading (0)");
		return 1;
	}
	return 0;
}
