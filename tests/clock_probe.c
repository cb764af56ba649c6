/*
 * Makes the process clock calls and the GPIO calls with odd arguments, once
 * before wiringPiSetup and once after, and prints what each returned: one
 * line a call, "CALL = RESULT", RESULT the return value, then the errno's
 * name when it failed, then what the call wrote where that matters.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <wiringPi.h>

/* The NULLs are the point: the headers say no caller passes them. */
#pragma GCC diagnostic ignored "-Wnonnull"

static const char *errno_name(int e)
{
	switch (e) {
	case EFAULT:
		return "EFAULT";
	case EINVAL:
		return "EINVAL";
	default:
		return "other";
	}
}

static void said(const char *call, int rc)
{
	if (rc == 0)
		printf("%s = 0\n", call);
	else
		printf("%s = %d %s\n", call, rc, errno_name(errno));
}

static void clocks(void)
{
	struct timespec ts;
	struct timeval tv;
	struct timezone tz;
	const clockid_t unknown = (clockid_t)0x7fff;

	said("clock_gettime(MONOTONIC, ts)", clock_gettime(CLOCK_MONOTONIC, &ts));
	errno = 0;
	said("clock_gettime(MONOTONIC, NULL)", clock_gettime(CLOCK_MONOTONIC, NULL));
	errno = 0;
	said("clock_gettime(REALTIME, NULL)", clock_gettime(CLOCK_REALTIME, NULL));
	errno = 0;
	said("clock_gettime(unknown, ts)", clock_gettime(unknown, &ts));
	errno = 0;
	said("clock_gettime(unknown, NULL)", clock_gettime(unknown, NULL));
	said("clock_gettime(PROCESS_CPUTIME_ID, ts)", clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts));

	memset(&tz, 0x5a, sizeof tz);
	said("gettimeofday(NULL, tz)", gettimeofday(NULL, &tz));
	printf("  tz = %d %d\n", tz.tz_minuteswest, tz.tz_dsttime);
	said("gettimeofday(NULL, NULL)", gettimeofday(NULL, NULL));
	memset(&tv, 0x5a, sizeof tv);
	said("gettimeofday(tv, NULL)", gettimeofday(&tv, NULL));
	printf("  tv_usec in range: %s\n", tv.tv_usec >= 0 && tv.tv_usec < 1000000 ? "yes" : "no");
}

static void gpio(void)
{
	pinMode(32, OUTPUT);
	pinMode(-1, OUTPUT);
	pinMode(3, 2);
	pullUpDnControl(3, 9);
	digitalWrite(3, 7);
	digitalWrite(-2147483647 - 1, HIGH);
	printf("digitalRead(32) = %d\n", digitalRead(32));
	delayMicroseconds(0);
}

int main(void)
{
	printf("before wiringPiSetup\n");
	clocks();
	gpio();
	printf("wiringPiSetup() = %d\n", wiringPiSetup());
	clocks();
	gpio();
	return 0;
}
