/*
 * Whether a run that waited its turn keeps the processor while it measures.
 * Each trial is a fresh process, started as a shell starts a tool; it waits
 * as a run may (not at all, in flock for a lock another process lets go
 * 55 ms on, in a 60 ms sleep, each with or without a request of the
 * scheduler), then polls the clock back to back for 25 ms, as hw_range
 * polls an echo, and reports the first gap over 29 us (hw_range's widest
 * sound bracket) and where in the stretch it came.  The ways take turns,
 * one trial each, so that every way sees the same load.
 *
 *   hw_wake_probe LOCKFILE TRIALS [WAY...]
 *
 * Prints one table row a way: trials, the share with no gap in the first
 * 6.5 ms (a 100 cm echo and the wait for it) and in all 25 ms (400 cm), and
 * the median of where the first gap came and how long it was.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MS 1000000ll
static const int64_t long_gap = 500000;

static int64_t now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000ll + t.tv_nsec;
}

static void sleep_until(int64_t deadline)
{
	struct timespec t = {(time_t)(deadline / 1000000000ll), (long)(deadline % 1000000000ll)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR)
		;
}

/* As the board's delays wait: asleep to the last 100 us, then spinning. */
static void board_delay(int64_t ns)
{
	int64_t until = now_ns() + ns;
	if (ns > 200000)
		sleep_until(until - 100000);
	while (now_ns() < until)
		;
}

struct sched_attr_v0 {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
};

/* An ordinary task's slice, for EEVDF kernels that honour it (6.12 on). */
static int ask_slice(int64_t ns)
{
	struct sched_attr_v0 a;
	memset(&a, 0, sizeof a);
	a.size = sizeof a;
	a.policy = SCHED_OTHER;
	errno = 0;
	a.nice = getpriority(PRIO_PROCESS, 0);
	a.runtime = (uint64_t)ns;
	return (int)syscall(SYS_sched_setattr, 0, &a, 0);
}

enum { no_wait, by_flock, by_sleep };

struct way {
	const char *name, *what;
	int wait;
	int64_t slice;    /* asked before the wait, 0 for none */
	int holder_spins; /* the lock's holder spins its last 100 us */
	int yield;        /* sched_yield once the wait is over */
	int64_t early;    /* sleep ends this much before the deadline, then spins */
	int nb_poll_us;   /* the lock taken by LOCK_NB tries this far apart (0: block) */
	int64_t nap;      /* a second, short sleep once the wait is over */
	int naps;         /* from early on, naps of nap ns to the deadline instead of spinning */
	int fork;         /* a new process measures once the wait is over */
	int presp;        /* spins after the wait until taken once (or 12 ms) */
};

static const struct way ways[] = {
    {"fresh", "no wait: the first thing after exec", no_wait, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"flock", "blocked in flock, holder spins its last 100 us (main)", by_flock, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"flock-quiet", "blocked in flock, holder only sleeps", by_flock, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flock-nb1ms", "flock LOCK_NB tried every 1 ms", by_flock, 0, 1, 0, 0, 1000, 0, 0, 0, 0},
    {"flock-spin", "flock LOCK_NB tried back to back", by_flock, 0, 1, 0, 0, -1, 0, 0, 0, 0},
    {"flock-yield", "blocked in flock, then sched_yield", by_flock, 0, 1, 1, 0, 0, 0, 0, 0, 0},
    {"sleep", "60 ms clock_nanosleep", by_sleep, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"sleep-yield", "60 ms sleep, then sched_yield", by_sleep, 0, 1, 1, 0, 0, 0, 0, 0, 0},
    {"sleep-early2", "sleep to 2 ms before, spin the rest", by_sleep, 0, 1, 0, 2 * MS, 0, 0, 0, 0, 0},
    {"slice30-fresh", "30 ms slice asked, no wait", no_wait, 30 * MS, 1, 0, 0, 0, 0, 0, 0, 0},
    {"slice30-flock", "30 ms slice asked, blocked in flock", by_flock, 30 * MS, 1, 0, 0, 0, 0, 0, 0, 0},
    {"slice30-sleep", "30 ms slice asked, 60 ms sleep", by_sleep, 30 * MS, 1, 0, 0, 0, 0, 0, 0, 0},
    {"slice100-sleep", "100 ms slice asked, 60 ms sleep", by_sleep, 100 * MS, 1, 0, 0, 0, 0, 0, 0, 0},
    {"slice0.1-sleep", "0.1 ms slice asked, 60 ms sleep", by_sleep, MS / 10, 1, 0, 0, 0, 0, 0, 0, 0},
    {"sleep-nap", "60 ms sleep, then a 0.2 ms one", by_sleep, 0, 1, 0, 0, 0, MS / 5, 0, 0, 0},
    {"flock-nap", "blocked in flock, then a 0.2 ms sleep", by_flock, 0, 1, 0, 0, 0, MS / 5, 0, 0, 0},
    {"slice30-sleep-nap", "30 ms slice, 60 ms sleep, then a 0.2 ms one", by_sleep, 30 * MS, 1, 0, 0, 0, MS / 5, 0, 0,
     0},
    {"sleep-naps8", "sleep to 8 ms before, then 50 us naps to the deadline", by_sleep, 0, 1, 0, 8 * MS, 0, MS / 20, 1,
     0, 0},
    {"slice30-sleep-naps8", "30 ms slice, sleep to 8 ms before, 50 us naps to it", by_sleep, 30 * MS, 1, 0, 8 * MS, 0,
     MS / 20, 1, 0, 0},
    {"flock-fork", "blocked in flock, then a fork measures", by_flock, 0, 1, 0, 0, 0, 0, 0, 1, 0},
    {"sleep-fork", "60 ms sleep, then a fork measures", by_sleep, 0, 1, 0, 0, 0, 0, 0, 1, 0},
    {"sleep-presp", "60 ms sleep, then spin until taken once or 12 ms", by_sleep, 0, 1, 0, 0, 0, 0, 0, 0, 1},
    {"flock-presp", "blocked in flock, then spin until taken once or 12 ms", by_flock, 0, 1, 0, 0, 0, 0, 0, 0, 1},
};
#define WAYS (int)(sizeof ways / sizeof ways[0])

static const struct way *way_named(const char *name)
{
	for (int i = 0; i < WAYS; i++)
		if (strcmp(ways[i].name, name) == 0)
			return &ways[i];
	return NULL;
}

/* The trial's child, once exec'd: wait, then poll; one line to out. */
static int trial(const struct way *w, const char *lockfile)
{
	int refused = 0;
	if (w->slice && ask_slice(w->slice) != 0)
		refused = errno;
	if (w->wait == by_flock) {
		int fd = open(lockfile, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return 1;
		if (w->nb_poll_us == 0) {
			flock(fd, LOCK_EX);
		} else {
			while (flock(fd, LOCK_EX | LOCK_NB) != 0)
				if (w->nb_poll_us > 0)
					sleep_until(now_ns() + w->nb_poll_us * 1000ll);
		}
	} else if (w->wait == by_sleep) {
		int64_t deadline = now_ns() + 60 * MS;
		sleep_until(deadline - w->early);
		if (w->naps)
			while (now_ns() < deadline)
				sleep_until(now_ns() + w->nap);
		while (now_ns() < deadline)
			;
	}
	if (w->yield)
		sched_yield();
	if (w->presp) {
		int64_t from = now_ns(), last = from, t;
		while ((t = now_ns()) - from < 12 * MS && t - last < long_gap)
			last = t;
	}
	if (w->fork) {
		pid_t child = fork();
		if (child > 0) {
			waitpid(child, NULL, 0);
			_exit(0);
		}
	}
	if (w->nap && !w->naps)
		sleep_until(now_ns() + w->nap);

	int64_t start = now_ns(), prev = start, now;
	int gaps = 0;
	static char buf[16384];
	setvbuf(stdout, buf, _IOFBF, sizeof buf);
	printf("%d", refused);
	while ((now = now_ns()) - start < 25 * MS) {
		if (now - prev > 29000 && gaps++ < 200)
			printf(" %lld %lld", (long long)(prev - start), (long long)(now - prev));
		prev = now;
	}
	printf("\n");
	return 0;
}

/* Holds the lock 55 ms from when it took it, as the last run's cycle does. */
static pid_t hold_lock(const char *lockfile, int spins)
{
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(lockfile, O_RDONLY | O_CLOEXEC);
		flock(fd, LOCK_EX);
		close(ready[0]);
		close(ready[1]);
		if (spins)
			board_delay(55 * MS);
		else
			sleep_until(now_ns() + 55 * MS);
		_exit(0);
	}
	close(ready[1]);
	char c;
	while (read(ready[0], &c, 1) < 0 && errno == EINTR)
		;
	close(ready[0]);
	return pid;
}

/*
 * A 100 cm echo rises 0.2 ms after the pulse and falls 5.882 ms later; a
 * 400 cm one falls 23.53 ms later.  An edge inside a gap over 29 us is seen
 * too late and spoils the reading.  A long gap (over 0.5 ms) is another
 * task given the processor, not an interrupt.
 */
static const int64_t rise_ns = 200000, fall100_ns = 200000 + 5882000, fall400_ns = 200000 + 23529000;
static const int64_t long_gap_ns = 500000;

struct tally {
	int n, read100, read400, long6, long25, refused;
	int64_t at[4096], len[4096];
	int longs;
};

static int in_gap(int64_t edge, int64_t at, int64_t len)
{
	return edge > at && edge < at + len;
}

static int cmp64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
	return (x > y) - (x < y);
}

static double median_ms(int64_t *v, int n)
{
	if (n == 0)
		return -1;
	qsort(v, (size_t)n, sizeof *v, cmp64);
	return (double)v[n / 2] / 1e6;
}

int main(int argc, char *argv[])
{
	if (argc == 4 && strcmp(argv[1], "--trial") == 0) {
		const struct way *w = way_named(argv[2]);
		return w ? trial(w, argv[3]) : 2;
	}
	if (argc < 3) {
		fprintf(stderr, "usage: %s LOCKFILE TRIALS [WAY...]\n", argv[0]);
		for (int i = 0; i < WAYS; i++)
			fprintf(stderr, "  %-15s %s\n", ways[i].name, ways[i].what);
		return 2;
	}
	const char *lockfile = argv[1];
	int trials = atoi(argv[2]);
	const struct way *use[WAYS];
	int n = 0;
	for (int i = 3; i < argc && n < WAYS; i++)
		if ((use[n] = way_named(argv[i])) != NULL)
			n++;
	if (n == 0)
		for (; n < WAYS; n++)
			use[n] = &ways[n];
	if (trials > 4096)
		trials = 4096;
	int fd = open(lockfile, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return 1;
	close(fd);

	static struct tally t[WAYS];
	for (int k = 0; k < trials; k++) {
		for (int i = 0; i < n; i++) {
			const struct way *w = use[i];
			pid_t holder = w->wait == by_flock ? hold_lock(lockfile, w->holder_spins) : 0;
			int out[2];
			if (pipe(out) != 0)
				return 1;
			pid_t pid = fork();
			if (pid == 0) {
				dup2(out[1], 1);
				close(out[0]);
				close(out[1]);
				execl("/proc/self/exe", argv[0], "--trial", w->name, lockfile, (char *)NULL);
				_exit(127);
			}
			close(out[1]);
			char line[256] = "";
			ssize_t got = 0, r;
			while ((r = read(out[0], line + got, sizeof line - 1 - (size_t)got)) > 0)
				got += r;
			close(out[0]);
			waitpid(pid, NULL, 0);
			if (holder > 0)
				waitpid(holder, NULL, 0);
			line[got > 0 ? got : 0] = 0;
			struct tally *s = &t[i];
			char *p = line, *end;
			long refused = strtol(p, &end, 10);
			if (end == p)
				continue;
			s->n++;
			s->refused += refused != 0;
			int spoil100 = 0, spoil400 = 0, long6 = 0, first_long = 1;
			for (p = end;;) {
				long long at = strtoll(p, &end, 10), len;
				if (end == p)
					break;
				len = strtoll(p = end, &end, 10);
				p = end;
				int edge100 = in_gap(rise_ns, at, len) || in_gap(fall100_ns, at, len);
				spoil100 |= edge100;
				spoil400 |= in_gap(rise_ns, at, len) || in_gap(fall400_ns, at, len);
				if (len > long_gap_ns) {
					long6 |= at < fall100_ns;
					if (first_long && s->longs < 4096) {
						s->at[s->longs] = at;
						s->len[s->longs] = len;
						s->longs++;
						s->long25++;
					}
					first_long = 0;
				}
			}
			s->read100 += !spoil100;
			s->read400 += !spoil400;
			s->long6 += long6;
		}
	}
	printf(
	    "| way | trials | 100 cm edges both seen | 400 cm | taken over 0.5 ms before 6.1 ms | in 25 ms | "
	    "first such at (ms, median) | for (ms, median) | slice refused |\n|---|---|---|---|---|---|---|---|---|\n");
	for (int i = 0; i < n; i++) {
		struct tally *s = &t[i];
		double d = s->n ? 100.0 / s->n : 0;
		printf("| %s | %d | %.0f%% | %.0f%% | %.0f%% | %.0f%% | %.2f | %.2f | %d |\n", use[i]->name, s->n,
		       d * s->read100, d * s->read400, d * s->long6, d * s->long25, median_ms(s->at, s->longs),
		       median_ms(s->len, s->longs), s->refused);
	}
	return 0;
}
