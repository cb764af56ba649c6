/* Nanoseconds per digitalRead of one pin, on the board of $HW_SIM_BOARD. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <wiringPi.h>

int main(int argc, char **argv)
{
	struct timespec a, b;
	long calls;
	int pin, sink = 0;

	if (argc != 3)
		return 2;
	pin = atoi(argv[1]);
	calls = atol(argv[2]);
	if (wiringPiSetup() == -1 || calls <= 0)
		return 1;
	/* A tenth as many reads run untimed first (none when calls is under 10), so one-time costs
	   such as binding the symbol stay out of the average. */
	for (long i = 0; i < calls / 10; i++)
		sink += digitalRead(pin);
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (long i = 0; i < calls; i++)
		sink += digitalRead(pin);
	clock_gettime(CLOCK_MONOTONIC, &b);
	double ns = (double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec);
	printf("%.1f\n", ns / (double)calls);
	/* Makes the exit status depend on the summed levels, so the reads' results count as used. */
	return sink < 0;
}
