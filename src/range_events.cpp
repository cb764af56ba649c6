// hw_range's edge events (range_events.h): looked up, armed and stopped, the
// slots the library's thread fills, and the rules by which a stamp is taken
// or shows a stretch empty.

#include "range_events.h"

#include <csignal>
#include <ctime>

#include <dlfcn.h>
#include <pthread.h>

#include "range_sched.h"

// No module answers sooner after its pulse: it sends its burst of sound
// first (eight cycles at 40 kHz, 200 us).  An echo that rose before this
// rose with the pulse, and is no answer to it.
static constexpr int64_t answer_min_ns = 100000;

// The library's edge events, from its release 3.16 on: its thread reads the
// kernel's stamp of each edge of a line, taken in the interrupt (the
// monotonic clock, in microseconds) however late this process runs.  Looked
// up when the run starts, so that the program still builds against, and
// runs on, a library without them.  The record as the library hands it over.
struct EdgeStatus {
	int status_ok;
	unsigned int pin_bcm; // cppcheck-suppress unusedStructMember ; one line is armed
	int edge;
	long long stamp_us;
};
using EdgeHandler = void (*)(EdgeStatus, void *);
using ArmEdges = int (*)(int, int, EdgeHandler, unsigned long, void *);
using StopEdges = int (*)(int);
static constexpr int edge_falling = 1, edge_rising = 2, edge_both = 3;

// What the library's one thread for the echo line hands to this one: each
// slot written before the count that shows it.  Edges past the slots are
// counted but lost, and then none is taken.
static constexpr unsigned edge_slots = 32;
static EdgeStatus edges[edge_slots];
static unsigned edges_seen;
static bool armed;
static StopEdges stop_call;

// By value: the library calls it so.
// cppcheck-suppress passedByValue
static void note_edge(EdgeStatus status, void * /*unused*/)
{
	unsigned n = __atomic_load_n(&edges_seen, __ATOMIC_RELAXED);
	if (n < edge_slots)
		edges[n] = status;
	__atomic_store_n(&edges_seen, n + 1, __ATOMIC_RELEASE);
}

// Whether the event, stamped to the microsecond, may lie after from; and
// in the bracket.
static bool stamped_after(const EdgeStatus &e, int64_t from)
{
	return e.stamp_us * 1000 + 999 > from;
}

static bool stamped_in(const EdgeStatus &e, const Bracket &b)
{
	return stamped_after(e, b.from) && e.stamp_us * 1000 <= b.to;
}

// The events the library's thread has handed over; 0 once any was lost.
static unsigned edges_delivered()
{
	unsigned n = __atomic_load_n(&edges_seen, __ATOMIC_ACQUIRE);
	return n <= edge_slots ? n : 0;
}

// The kernel stamped the fall that polling saw, a few microseconds after
// the edge (the interrupt's latency: the stamp may lie past the poll that
// saw it); the library's thread hands the events over in order, when it
// next runs: an ordinary thread, which may wait for the processor as this
// one did, so a bound of real time.  Once the fall's event is here, so is
// every edge before it; a bounce after it comes with it or just after, so
// a short quiet is waited for too.  False if the fall's event never came;
// where no event has come at all, none will (the line is another
// process's, or the library could not open the GPIO device): the run then
// polls alone, and waits no more.
static bool edges_caught_up(const Bracket &fall)
{
	static constexpr timespec nap = {0, 200000};
	static constexpr timeval catch_up = {0, 20000};
	static constexpr int quiet_naps = 5;
	bool fall_here = false;
	unsigned last = 0;
	int quiet = 0;

	set_alarm(catch_up, {});
	while (!alarm_rang) {
		unsigned n = edges_delivered();
		for (unsigned k = last; k < n && !fall_here; k++)
			fall_here = edges[k].status_ok > 0 && edges[k].edge == edge_falling &&
				    stamped_after(edges[k], fall.from);
		quiet = n == last ? quiet + 1 : 0;
		last = n;
		if (fall_here && quiet >= quiet_naps)
			break;
		nanosleep(&nap, nullptr);
	}
	clear_alarm();
	if (!fall_here && edges_delivered() == 0)
		armed = false;
	return fall_here;
}

// The events of either edge stamped in the stretch, and the last of them.
static unsigned events_in(const Bracket &b, const EdgeStatus *&last)
{
	unsigned n = edges_delivered(), found = 0;
	for (unsigned k = 0; k < n; k++) {
		if (edges[k].status_ok > 0 && stamped_in(edges[k], b)) {
			found++;
			last = &edges[k];
		}
	}
	return found;
}

// A blind stretch holds no edge if it holds no stamp: an edge stamped past
// its end lies within the interrupt's latency (some microseconds) of it, so
// a pulse hidden there is that short, a glitch the polled rules pass over.
// An edge's stretch holds its one event and no other: two more would be a
// glitch or a hidden pulse that no stamp tells apart.  A rise counts only
// once a module could have answered.  Only edges polling saw are placed, so
// an event never makes a reading the line did not show.
bool placed_by_events(int64_t pulse_end_ns, Edge *edge, int count, const Bracket *blind, int blinds)
{
	if (!armed || count == 0 || !edges_caught_up(edge[count - 1].in))
		return false;
	const EdgeStatus *e = nullptr;
	for (int i = 0; i < blinds; i++)
		if (events_in(blind[i], e) != 0)
			return false;
	for (int i = 0; i < count; i++) {
		Edge &d = edge[i];
		if (d.in.sound)
			continue;
		int64_t floor = pulse_end_ns + (d.rising ? answer_min_ns : 0);
		if (events_in(d.in, e) != 1 || e->edge != (d.rising ? edge_rising : edge_falling) ||
		    !stamped_after(*e, floor))
			return false;
		d.at_us = static_cast<uint32_t>(e->stamp_us);
		d.in = {e->stamp_us * 1000, e->stamp_us * 1000 + 999, true};
	}
	return true;
}

bool arm_edges(int echo)
{
	auto arm = reinterpret_cast<ArmEdges>(dlsym(RTLD_DEFAULT, "wiringPiISR2"));
	auto stop = reinterpret_cast<StopEdges>(dlsym(RTLD_DEFAULT, "wiringPiISRStop"));
	if (!arm || !stop)
		return false;
	// The library's thread inherits this thread's mask: the run's alarm,
	// which the kernel may hand to any thread that does not block it, must
	// never reach it (its wait for the kernel ends on any error, an
	// interrupted call included, and this thread's wait would go uncut).
	sigset_t timer_signal, was;
	sigemptyset(&timer_signal);
	sigaddset(&timer_signal, SIGALRM);
	pthread_sigmask(SIG_BLOCK, &timer_signal, &was);
	int refused = arm(echo, edge_both, note_edge, 0, nullptr);
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
	if (refused != 0)
		return false;
	armed = true;
	stop_call = stop;
	return true;
}

// Stopped even where the events stopped coming: the library's thread is
// still there.
void stop_edges(int echo)
{
	if (stop_call)
		stop_call(echo);
}
