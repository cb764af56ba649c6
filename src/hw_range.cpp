// hw_range: measures the distance in front of an ultrasonic ranging module
// and prints it in whole centimetres; the exit status is the distance too.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <wiringPi.h>

#include "pin_arg.h"

// A module with nothing in front holds its echo 38 ms, some 66 ms; 400 cm is
// 23.5 ms.  Past this a module that is missing or stuck gives no reading.
static constexpr int32_t echo_limit_us = 100000;

// A microsecond count that wraps at 32 bits, as the timing arithmetic does.
static uint32_t micros(const timespec &t)
{
	return static_cast<uint32_t>(t.tv_sec) * 1000000u + static_cast<uint32_t>(t.tv_nsec / 1000);
}

int main(int argc, char *argv[])
{
	if (argc != 3)
		return 0;

	int trigger = pin_arg(argv[1]);
	int echo = pin_arg(argv[2]);

	if (wiringPiSetup() == -1)
		return 0;

	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	digitalWrite(trigger, LOW);

	// The monotonic clock: a step of the system time must not enter a reading.
	timespec pulse_end, start, end, now;
	clock_gettime(CLOCK_MONOTONIC, &pulse_end);

	while (digitalRead(echo) == LOW) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (static_cast<int32_t>(micros(now) - micros(pulse_end)) > echo_limit_us)
			return 0;
	}
	clock_gettime(CLOCK_MONOTONIC, &start);

	while (digitalRead(echo) == HIGH) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (static_cast<int32_t>(micros(now) - micros(start)) > echo_limit_us)
			return 0;
	}
	clock_gettime(CLOCK_MONOTONIC, &end);

	int32_t elapsed = static_cast<int32_t>(micros(end) - micros(start));
	float distance = static_cast<float>(elapsed);
	distance = distance / 1000000.0f;
	distance = distance * 34000.0f;
	distance = distance / 2.0f;

	printf("%0.0f\n", static_cast<double>(distance));
	return static_cast<int>(distance);
}
