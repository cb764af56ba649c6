/*
 * The edge events of the board's lines (events.h): who holds a line, the
 * thread that watches it, the edges it finds and their stamps.
 */
#include "events.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "devices.h"
#include "file.h"
#include "header.h"
#include "trace.h"

/* How often the thread looks, in real time: an edge is delivered about this soon after its stamp. */
#define LOOK_NS 100000L
/* Edges found and not yet delivered; as the kernel's buffer, a full one drops what comes. */
enum { PENDING = 64 };

struct edge {
	uint64_t at_ns, stamp_ns;
	uint64_t due_ns; /* real time it could first be handed over; 0: not yet */
	int edge;
};

struct line {
	pthread_t thread;
	struct hw_board *board;
	hw_edge_callback fn;
	void *userdata;
	uint64_t last_ns, last_edge_ns, last_stamp_ns;
	struct edge pending[PENDING];
	struct hw_board seen; /* the pins' words as of last_ns */
	int in_use;           /* under the lines' lock */
	int detached;         /* stopped from its own callback: the thread ends itself */
	int stop;             /* atomic */
	int fd;               /* holds the line: an open file description's lock */
	int pin, mode, level, queued;
};

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static struct line lines[HW_PINS];

/*
 * The interrupt's latency, 1 to 4 us: a function of the edge's time, so that
 * virtual time repeats exactly.
 */
static uint64_t latency_ns(uint64_t edge_ns)
{
	uint64_t x = edge_ns * 0x9e3779b97f4a7c15ull;
	return 1000u + (x >> 40) % 3001u;
}

/* The pins' words, each loaded whole: the level of a time past is worked out from them. */
static void take_words(struct hw_board *dst, const struct hw_board *src)
{
#define TAKE(type, name, ...) dst->pin[i].name = HW_LOAD(&src->pin[i].name);
	for (int i = 0; i < HW_PINS; i++) {
		HW_PIN_FIELDS(TAKE)
	}
#undef TAKE
}

static void found(struct line *l, uint64_t at_ns, int level)
{
	int edge = level ? INT_EDGE_RISING : INT_EDGE_FALLING;
	uint64_t stamp = at_ns + latency_ns(at_ns);

	l->level = level;
	l->last_edge_ns = at_ns;
	if (!(l->mode & edge) || l->queued == PENDING)
		return;
	/* Stamps keep the edges' order, however close two edges come. */
	if (stamp < l->last_stamp_ns)
		stamp = l->last_stamp_ns;
	l->last_stamp_ns = stamp;
	l->pending[l->queued++] = (struct edge){at_ns, stamp, 0, edge};
}

struct when {
	uint64_t at;
	const struct hw_board *words;
};

static int earlier(const void *a, const void *b)
{
	uint64_t x = ((const struct when *)a)->at, y = ((const struct when *)b)->at;
	return (x > y) - (x < y);
}

/*
 * The edges in (last_ns, now]: the old words hold until a pulse that ended
 * since (its end in the new words), the new ones from then on; a change the
 * words do not place (an edit of the board, an output's drive) is the
 * level's at now, seen now.  A pulse's end is stored a moment after it was
 * timed, so a look may come between and the end lie before it: the new
 * words' edges count from the last edge found, not from that look.
 */
static void look(struct line *l, const struct hw_board *now_words, uint64_t now)
{
	struct when at[2 * HW_ECHO_EDGES + 1];
	uint64_t t[HW_ECHO_EDGES], end = 0;
	int n = 0, k = hw_echo_edges(&l->seen, l->pin, t);
	int trigger = hw_ranger_of(now_words, l->pin);

	if (trigger >= 0 && now_words->pin[trigger].pulse_end_ns != 0 &&
	    (hw_ranger_of(&l->seen, l->pin) != trigger ||
	     l->seen.pin[trigger].pulse_end_ns != now_words->pin[trigger].pulse_end_ns))
		end = now_words->pin[trigger].pulse_end_ns;
	for (int i = 0; i < k; i++)
		if (t[i] > l->last_ns && t[i] <= now && (end == 0 || t[i] < end))
			at[n++] = (struct when){t[i], &l->seen};
	if (end != 0) {
		k = hw_echo_edges(now_words, l->pin, t);
		for (int i = 0; i < k; i++)
			if (t[i] >= end && t[i] > l->last_edge_ns && t[i] <= now)
				at[n++] = (struct when){t[i], now_words};
	}
	qsort(at, (size_t)n, sizeof at[0], earlier);
	for (int i = 0; i < n; i++) {
		int level = hw_pin_level(at[i].words, l->pin, at[i].at);
		if (level != l->level)
			found(l, at[i].at, level);
	}
	if (hw_pin_level(now_words, l->pin, now) != l->level)
		found(l, now, !l->level);
}

/* Real time: a lag is the interrupt's path to its caller, which board time does not measure. */
static uint64_t real_now_ns(void)
{
	struct timespec ts;
	hw_real_clock(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/*
 * The edges whose stamps board time has passed, in order, each once.  In
 * virtual time, once it has passed the edge: the interrupt's latency goes by
 * in real time, while the board's clock stands still for a process that
 * waits for the event without a GPIO call.  The board's lag holds each one
 * back that much real time from when it could first go.
 */
static void deliver(struct line *l, uint64_t now)
{
	int virtual_time = HW_LOAD(&l->board->clock_mode) == HW_CLOCK_VIRTUAL;
	uint64_t lag = hw_board_event_lag(l->board) * 1000ull, real = lag ? real_now_ns() : 1;
	int done = 0;

	for (int i = 0; i < l->queued; i++)
		if (l->pending[i].due_ns == 0 && (virtual_time ? l->pending[i].at_ns : l->pending[i].stamp_ns) <= now)
			l->pending[i].due_ns = real;
	while (done < l->queued && l->pending[done].due_ns != 0 && real >= l->pending[done].due_ns + lag &&
	       !__atomic_load_n(&l->stop, __ATOMIC_ACQUIRE)) {
		const struct edge *e = &l->pending[done++];
		struct WPIWfiStatus s = {1, (unsigned)hw_header_of(l->pin)->bcm, e->edge,
					 (long long)(e->stamp_ns / 1000u)};
		HW_TRACE(now, HW_TRACE_EVENT, l->pin, s.edge, s.timeStamp_us);
		l->fn(s, l->userdata);
	}
	memmove(l->pending, l->pending + done, (size_t)(l->queued - done) * sizeof l->pending[0]);
	l->queued -= done;
}

static void *watch(void *arg)
{
	struct line *l = arg;
	struct hw_board words;

	while (!__atomic_load_n(&l->stop, __ATOMIC_ACQUIRE)) {
		const struct timespec pause = {0, LOOK_NS};
		uint64_t now;

		/* The words first, then the time: a pulse in the words has ended by then. */
		take_words(&words, l->board);
		now = hw_clock_peek(l->board);
		if (now >= l->last_ns) {
			look(l, &words, now);
			l->last_ns = now;
			memcpy(&l->seen, &words, sizeof words);
		}
		deliver(l, now);
		/*
		 * The real library's thread ends on any error of its wait for
		 * the kernel, an interrupted one included: so does this one, and
		 * a program that lets a signal reach it loses its events as it would.
		 */
		if (nanosleep(&pause, NULL) != 0 && errno == EINTR)
			break;
	}
	pthread_mutex_lock(&guard);
	if (l->detached) {
		close(l->fd);
		l->in_use = 0;
	}
	pthread_mutex_unlock(&guard);
	return NULL;
}

/* The line's own lock: one byte past the board's words, independent of the board's flock, gone with the holder. */
static int hold_line(const char *path, int pin)
{
	struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = HW_BOARD_SIZE + pin, .l_len = 1};
	struct stat st;
	enum hw_refusal why;
	int fd = hw_open_checked(path, O_RDWR, HW_KIND_REGULAR, &st, &why);

	if (fd < 0)
		return -1;
	if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int hw_events_arm(struct hw_board *b, const char *path, int pin, int mode, hw_edge_callback fn, void *userdata,
		  uint64_t now)
{
	struct line *l = &lines[pin];
	int fd, armed = 0;

	pthread_mutex_lock(&guard);
	/* This process's own second request is refused as another's is: the first keeps the line. */
	if (!l->in_use && (fd = hold_line(path, pin)) >= 0) {
		l->fd = fd;
		l->board = b;
		l->pin = pin;
		l->mode = mode;
		l->fn = fn;
		l->userdata = userdata;
		l->last_ns = now;
		l->last_edge_ns = now;
		l->last_stamp_ns = 0;
		l->queued = 0;
		l->detached = 0;
		take_words(&l->seen, b);
		l->level = hw_pin_level(&l->seen, pin, now);
		__atomic_store_n(&l->stop, 0, __ATOMIC_RELEASE);
		/*
		 * Born with every signal blocked but the alarm, the thread leaves
		 * the tool's ending signals to the tool's own thread, which blocks
		 * them while it writes a trace line: one this thread took would
		 * end the process at once, mid-line.  The alarm, which a tool
		 * times its waits with and handles itself, it takes as the real
		 * library's thread does, from the mask it inherits: a tool that
		 * leaves it unblocked there has its wait ended here instead.
		 */
		sigset_t all, was;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, NULL, &was);
		if (!sigismember(&was, SIGALRM))
			sigdelset(&all, SIGALRM);
		pthread_sigmask(SIG_BLOCK, &all, NULL);
		if (pthread_create(&l->thread, NULL, watch, l) == 0) {
			l->in_use = 1;
			armed = 1;
		} else {
			close(fd);
		}
		pthread_sigmask(SIG_SETMASK, &was, NULL);
	}
	pthread_mutex_unlock(&guard);
	return armed;
}

void hw_events_stop(int pin)
{
	struct line *l = &lines[pin];
	pthread_t thread;

	pthread_mutex_lock(&guard);
	if (!l->in_use || l->detached) {
		pthread_mutex_unlock(&guard);
		return;
	}
	__atomic_store_n(&l->stop, 1, __ATOMIC_RELEASE);
	thread = l->thread;
	if (pthread_equal(thread, pthread_self())) {
		/* From its own callback: it cannot wait for itself, so it ends itself. */
		l->detached = 1;
		pthread_detach(thread);
		pthread_mutex_unlock(&guard);
		return;
	}
	pthread_mutex_unlock(&guard);
	pthread_join(thread, NULL);
	pthread_mutex_lock(&guard);
	close(l->fd);
	l->in_use = 0;
	pthread_mutex_unlock(&guard);
}
