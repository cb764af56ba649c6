/*
 * Arms a pin's edge events as a tool that also runs on an older library
 * would (looked up by name once set up), optionally sends a ranger's
 * trigger pulse and polls its echo as hw_range does, waits a bounded real
 * time for the events, stops, and prints what came:
 *
 *   hw_event_probe PIN MODE TRIGGER WAIT_MS EVENTS [sleep|presetup|nullfn]
 *
 * TRIGGER -1 sends no pulse; waiting ends after WAIT_MS of real time or
 * once EVENTS events came (0: the whole wait).  sleep: no polling, the
 * process sleeps 50 ms through the echo.  presetup: the calls before
 * wiringPiSetup.  nullfn: no function to call.  twice: the pin armed again,
 * with another function.  alarm: armed with SIGALRM blocked, as hw_range
 * arms, then an alarm every millisecond; alarm-thread: the same alarm, with
 * SIGALRM blocked in this thread only once armed, so that only the
 * library's thread can take it, rung until that thread is gone ("rang = N",
 * the rings taken).
 * hold: board time left alone while it waits, as a holder of the line
 * beside a run in virtual time, whose polls a jump of the clock would disturb.  Lines: "wiringPiISR2 absent" (and nothing more)
 * when the library lacks it; "wiringPiISR2 = R"; "setup-ns = N", the board
 * time the call took; "arm-ns = N", board time before it; "event EDGE bcm=N
 * ok=N us=STAMP ud=ok|bad" for each; "wiringPiISRStop = R"; with twice,
 * "second = R, N events".
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <wiringPi.h>

typedef int isr2_fn(int, int, void (*)(struct WPIWfiStatus, void *), unsigned long, void *);
typedef int stop_fn(int);

enum { MOST = 64 };
static struct WPIWfiStatus got[MOST];
static int ud_ok[MOST];
static int count;
static int mark;
static int second_count;

static void on_edge_again(struct WPIWfiStatus s, void *userdata)
{
	(void)s;
	(void)userdata;
	__atomic_add_fetch(&second_count, 1, __ATOMIC_RELAXED);
}

static void on_edge(struct WPIWfiStatus s, void *userdata)
{
	int n = __atomic_load_n(&count, __ATOMIC_RELAXED);
	if (n == MOST)
		return;
	got[n] = s;
	ud_ok[n] = userdata == &mark;
	__atomic_store_n(&count, n + 1, __ATOMIC_RELEASE);
}

static volatile sig_atomic_t rang;

static void ring(int signal)
{
	(void)signal;
	rang++;
}

/* The alarm every millisecond from now, its signal interrupting what it meets. */
static void alarm_every_ms(void)
{
	struct sigaction on = {0};
	struct itimerval every = {{0, 1000}, {0, 1000}};

	on.sa_handler = ring;
	sigemptyset(&on.sa_mask);
	sigaction(SIGALRM, &on, NULL);
	setitimer(ITIMER_REAL, &every, NULL);
}

static void alarm_mask(int how)
{
	sigset_t s;

	sigemptyset(&s);
	sigaddset(&s, SIGALRM);
	pthread_sigmask(how, &s, NULL);
}

/* Board time: this process's clock is the stand-in's. */
static uint64_t board_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Real time passes in sleeps, counted: the process's own clock may be virtual and stand still. */
static void real_sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0)
		;
}

/* This process's threads (an emulator's own among them). */
static int threads(void)
{
	DIR *d = opendir("/proc/self/task");
	struct dirent *e;
	int n = 0;

	if (!d)
		return -1;
	while ((e = readdir(d)) != NULL)
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

/* What dlsym finds, as a function: ISO C converts no object pointer to one. */
union sym {
	void *object;
	isr2_fn *isr2;
	stop_fn *stop;
};

static union sym look_up(const char *name, int say)
{
	union sym s = {dlsym(RTLD_DEFAULT, name)};
	if (!s.object && say)
		printf("%s absent\n", name);
	return s;
}

/* hw_range's pulse, then its polling of the echo until it fell or 100 ms of board time. */
static void pulse(int trigger, int echo, int poll)
{
	uint64_t end, until;
	int seen_high = 0;

	pinMode(trigger, OUTPUT);
	pinMode(echo, INPUT);
	digitalWrite(trigger, LOW);
	digitalWrite(trigger, HIGH);
	delayMicroseconds(10);
	digitalWrite(trigger, LOW);
	end = board_ns();
	if (!poll) {
		real_sleep_ms(50);
		return;
	}
	until = end + 100000000u;
	while (board_ns() < until) {
		int level = digitalRead(echo);
		if (level)
			seen_high = 1;
		else if (seen_high)
			break;
	}
}

int main(int argc, char **argv)
{
	isr2_fn *isr2;
	stop_fn *stop;
	const char *how = argc > 6 ? argv[6] : "";
	int pin, mode, trigger, rc, again = 0, alone, left_to_thread;
	long wait_ms, events;
	uint64_t before;

	if (argc < 6)
		return 2;
	pin = atoi(argv[1]);
	mode = atoi(argv[2]);
	trigger = atoi(argv[3]);
	wait_ms = atol(argv[4]);
	events = atol(argv[5]);
	if (strcmp(how, "presetup") == 0) {
		isr2 = look_up("wiringPiISR2", 0).isr2;
		stop = look_up("wiringPiISRStop", 0).stop;
		printf("before setup: wiringPiISR2 = %d\n", isr2(pin, mode, on_edge, 0, &mark));
		printf("before setup: wiringPiISRStop = %d\n", stop(pin));
	}
	if (wiringPiSetup() != 0) {
		printf("wiringPiSetup failed\n");
		return 1;
	}
	isr2 = look_up("wiringPiISR2", 1).isr2;
	stop = look_up("wiringPiISRStop", 1).stop;
	if (!isr2 || !stop)
		return 0;
	before = board_ns();
	alone = threads();
	left_to_thread = strcmp(how, "alarm-thread") == 0;
	if (strcmp(how, "alarm") == 0)
		alarm_mask(SIG_BLOCK);
	rc = isr2(pin, mode, strcmp(how, "nullfn") == 0 ? NULL : on_edge, 0, &mark);
	if (strcmp(how, "alarm") == 0 || left_to_thread) {
		alarm_mask(strcmp(how, "alarm") == 0 ? SIG_UNBLOCK : SIG_BLOCK);
		alarm_every_ms();
		/* Rings before the pulse, so that whichever thread takes them has
		   met them before there are edges to deliver, however late this
		   one runs.  A ring interrupts the library's thread only where it
		   finds it asleep, which on a crowded core it may seldom: left to
		   that thread, they ring until it is gone, within 2 s. */
		for (int i = 0; i < 2000 && (left_to_thread ? threads() > alone : rang < 5); i++)
			real_sleep_ms(1);
	}
	printf("wiringPiISR2 = %d\n", rc);
	printf("setup-ns = %llu\n", (unsigned long long)(board_ns() - before));
	printf("arm-ns = %llu\n", (unsigned long long)before);
	if (strcmp(how, "twice") == 0)
		again = isr2(pin, mode, on_edge_again, 0, NULL);
	if (trigger >= 0)
		pulse(trigger, pin, strcmp(how, "sleep") != 0);
	for (long i = 0; i < wait_ms && (events == 0 || __atomic_load_n(&count, __ATOMIC_ACQUIRE) < events); i++) {
		/* Board time goes on as a tool's would, in virtual time too. */
		if (strcmp(how, "hold") != 0)
			delayMicroseconds(100);
		real_sleep_ms(1);
	}
	rc = stop(pin);
	if (strncmp(how, "alarm", 5) == 0) {
		struct itimerval off = {{0, 0}, {0, 0}};
		setitimer(ITIMER_REAL, &off, NULL);
		printf("rang = %d\n", (int)rang);
	}
	for (int i = 0, n = __atomic_load_n(&count, __ATOMIC_ACQUIRE); i < n; i++)
		printf("event %s bcm=%u ok=%d us=%lld ud=%s\n",
		       got[i].edge == INT_EDGE_RISING    ? "rising"
		       : got[i].edge == INT_EDGE_FALLING ? "falling"
							 : "other",
		       got[i].pinBCM, got[i].statusOK, got[i].timeStamp_us, ud_ok[i] ? "ok" : "bad");
	printf("wiringPiISRStop = %d\n", rc);
	if (strcmp(how, "twice") == 0)
		printf("second = %d, %d events\n", again, __atomic_load_n(&second_count, __ATOMIC_RELAXED));
	return 0;
}
