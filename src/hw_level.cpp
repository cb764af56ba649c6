// hw_level: prints the level (0 or 1) that an output pin drives.  The pin
// is made an output, not an input, so a light on it stays driven.

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <wiringPi.h>

int main(int argc, char *argv[])
{
	if (argc != 2)
		return 0;

	// Pins are 32-bit; clamping matches a 32-bit long, where atol saturates.
	long pin_arg = atol(argv[1]);
	int pin = pin_arg > INT_MAX ? INT_MAX : pin_arg < INT_MIN ? INT_MIN : static_cast<int>(pin_arg);

	// A level from a board that was never reached must not look like one.
	if (wiringPiSetup() == -1)
		return 1;

	pinMode(pin, OUTPUT);
	int reading = digitalRead(pin);

	// A reading the caller never got is a failure, not a success.
	if (printf("%d\n", reading) < 0 || fflush(stdout) != 0)
		return 1;
	return 0;
}
