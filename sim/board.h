/*
 * The simulated board's persistent state: one small file, mapped shared by
 * every process that uses the board, as the hardware's registers are.
 *
 * The layout is fixed-width and little-endian with explicit offsets, so a
 * 64-bit host process and a 32-bit ARM process share one board.  Every field
 * a GPIO call changes is one aligned word written atomically: processes
 * running at once, or one killed half way, never tear the file, and a change
 * to one pin never touches another pin's words.
 */
#ifndef HW_SIM_BOARD_H
#define HW_SIM_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_BOARD_ENV "HW_SIM_BOARD"
#define HW_BOARD_VERSION 4u

enum { HW_PINS = 32 };

enum hw_device {
	HW_DEV_NONE,
	HW_DEV_LIGHT,
	HW_DEV_SENSOR,
	HW_DEV_TRIGGER, /* ranger's trigger input; holds the ranger's settings */
	HW_DEV_ECHO,    /* ranger's echo output */
	HW_DEV_LAST = HW_DEV_ECHO
};

enum hw_sensor_out { HW_SENSOR_OPEN, HW_SENSOR_LOW, HW_SENSOR_HIGH, HW_SENSOR_LAST = HW_SENSOR_HIGH };

enum hw_fault {
	HW_FAULT_NONE,
	HW_FAULT_SILENT, /* never answers a pulse */
	HW_FAULT_STUCK,  /* echo held high */
	HW_FAULT_EARLY,  /* echo already high when the pulse ends */
	HW_FAULT_BOUNCE, /* the echo's fall bounces (HW_BOUNCE_NS) */
	/* The glitches, the faults with a width and a time (glitch_us, glitch_at_us): */
	HW_FAULT_SPIKE, /* a short high, that long after the pulse's end */
	HW_FAULT_DIP,   /* a short low, that far into the echo */
	HW_FAULT_LAST = HW_FAULT_DIP
};
/* Whether a fault takes a width and a time, as a glitch does. */
static inline int hw_fault_is_glitch(uint32_t fault)
{
	return fault == HW_FAULT_SPIKE || fault == HW_FAULT_DIP;
}
/* A fault may be set for this many pulses at most (then none). */
#define HW_FAULT_PULSES_MAX 1000u
/* The longest of a ranger's times in microseconds: an answer delay, a glitch's width or time. */
#define HW_RANGER_US_MAX 1000000u
/* The longest an edge event's hand-over may be held back, in microseconds. */
#define HW_EVENT_LAG_US_MAX 1000000u

enum hw_clock_mode { HW_CLOCK_REAL, HW_CLOCK_VIRTUAL };

/* What the stand-in library offers beyond the GPIO calls: the edge events (0, as at power-on), or not. */
enum hw_library { HW_LIBRARY_EVENTS, HW_LIBRARY_NO_EVENTS, HW_LIBRARY_LAST = HW_LIBRARY_NO_EVENTS };

/*
 * A pin's fields, one line each in the order of their offsets: the record,
 * its layout checks, what a sound board may hold, the copy that load and
 * reset write with, a pin's clear (power-on and detach) and show's snapshot
 * are all made from this list.  The file format depends on it.
 *
 * X(type, name, offset, write, clear, check, bound, damage):
 *   write: when a change of many words (load, reset, a detach) writes the
 *     field, so that the board works after every word, since any process
 *     may read in between: PLAIN with the rest, ARMING after the settings
 *     it sets going (an amount, a count), PAIRING after those (a ranger's
 *     other pin), WIRING last (the device, seen only once it is whole).
 *     Each field but a PLAIN one reads its clear value while the rest change.
 *   clear: its value on a pin with no device: ZERO, NO_PIN (-1), or KEEP,
 *     the pin's own (no device sets it; its power-on value is the header's).
 *   check, bound: what a sound board holds there: ANY value, UPTO bound, or
 *     a PIN of the board or -1; damage: the words (SAYS_ in image.c) that
 *     refuse a board holding anything else, NONE for ANY.
 */
/* clang-format off */
#define HW_PIN_FIELDS(X) \
	X(uint32_t, mode,         0,  PLAIN,   KEEP,   UPTO, OUTPUT,         LEVEL  ) /* INPUT or OUTPUT */ \
	X(uint32_t, pull,         4,  PLAIN,   KEEP,   UPTO, PUD_UP,         LEVEL  ) /* PUD_OFF, PUD_DOWN or PUD_UP */ \
	X(uint32_t, drive,        8,  PLAIN,   KEEP,   UPTO, HIGH,           LEVEL  ) /* output latch, kept while the pin is an input */ \
	X(uint32_t, device,       12, WIRING,  ZERO,   UPTO, HW_DEV_LAST,    SETTING) /* enum hw_device */ \
	X(int32_t,  peer,         16, PAIRING, NO_PIN, PIN,  0,              PEER   ) /* a ranger's other pin; half wired, no ranger */ \
	X(uint32_t, sensor,       20, PLAIN,   ZERO,   UPTO, HW_SENSOR_LAST, SETTING) /* enum hw_sensor_out */ \
	X(uint32_t, fault,        24, PLAIN,   ZERO,   UPTO, HW_FAULT_LAST,  SETTING) /* enum hw_fault, on the trigger pin */ \
	X(uint32_t, stall_us,     28, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* stall of the clock, on the trigger pin ... */ \
	X(uint64_t, echo_ns,      32, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* echo width, on the trigger pin */ \
	X(uint64_t, rise_ns,      40, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* when the trigger last went high; 0: it is low */ \
	X(uint64_t, pulse_end_ns, 48, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* end of the last pulse that left the board; 0: none */ \
	X(int64_t,  wall_step_ns, 56, ARMING,  ZERO,   ANY,  0,              NONE   ) /* pending step of the wall clock ... */ \
	X(uint64_t, wall_at_ns,   64, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* ... this far into the next echo */ \
	X(uint32_t, stall_at_us,  72, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* ... stall this far after each of the next ... */ \
	X(uint32_t, stall_left,   76, ARMING,  ZERO,   ANY,  0,              NONE   ) /* ... this many pulses */ \
	X(uint64_t, leftover_ns,  80, PLAIN,   ZERO,   ANY,  0,              NONE   ) /* echo held high until then, on the trigger pin; 0: none */ \
	X(uint32_t, fault_left,   88, PLAIN,   ZERO,   UPTO, HW_FAULT_PULSES_MAX + 1, COUNT) /* 1 + the pulses the fault still covers; 0: it holds for good */ \
	X(uint32_t, answer_us,    92, PLAIN,   ZERO,   UPTO, HW_RANGER_US_MAX, TIME ) /* answer delay, on the trigger pin; 0: HW_ECHO_DELAY_NS */ \
	X(uint32_t, glitch_us,    96, PLAIN,   ZERO,   UPTO, HW_RANGER_US_MAX, TIME ) /* a glitch fault's width, on the trigger pin ... */ \
	X(uint32_t, glitch_at_us, 100, PLAIN,  ZERO,   UPTO, HW_RANGER_US_MAX, TIME ) /* ... and time */ \
	/* a new field: a line above, at the next offset */
/* clang-format on */

/* The write classes of the list, in the order a change of many words writes them. */
enum hw_write { HW_WRITE_PLAIN, HW_WRITE_ARMING, HW_WRITE_PAIRING, HW_WRITE_WIRING };

#define HW_PIN_FIELD(type, name, ...) type name;
struct hw_pin {
	HW_PIN_FIELDS(HW_PIN_FIELD)
};
#undef HW_PIN_FIELD

struct hw_board {
	char magic[8];              /*  0 */
	uint32_t version;           /*  8 */
	uint32_t size;              /* 12: bytes in the file */
	uint32_t pins;              /* 16 */
	uint32_t clock_mode;        /* 20: enum hw_clock_mode */
	uint64_t step_ns;           /* 24: virtual time one GPIO call takes */
	uint64_t vclock_ns;         /* 32: virtual monotonic clock */
	int64_t wall_base_ns;       /* 40: virtual wall clock at virtual time 0 */
	int64_t wall_offset_ns;     /* 48: steps applied to the wall clock */
	uint64_t stall_pending;     /* 56: trigger pins whose last pulse's stall is to come */
	uint32_t library;           /* 64: enum hw_library */
	uint32_t event_lag_us;      /* 68: each edge event handed over this much later; 0: none */
	struct hw_pin pin[HW_PINS]; /* 72 */
};

/* A pin record's bytes, every one a field's: no padding the compiler could lay out otherwise. */
#define HW_PIN_FIELD_SIZE(type, ...) +sizeof(type) /* NOLINT(bugprone-macro-parentheses): a term of the sum */
enum { HW_PIN_SIZE = 0 HW_PIN_FIELDS(HW_PIN_FIELD_SIZE), HW_BOARD_SIZE = 72 + HW_PINS * HW_PIN_SIZE };
#undef HW_PIN_FIELD_SIZE

/*
 * The virtual step's range.  A 100 ms wait runs out after 100 ms / step
 * polls, each costing some 25-100 ns of real time natively: at 50 ns that is
 * a fifth of a second at most (an emulator takes several times that).  At 10 us an edge is still seen within two
 * steps (20 us), inside what a sound reading allows.  A ranger's echo must
 * also be longer than the step, or a poll could miss it (devices.h).
 */
#define HW_MIN_STEP_NS 50ull
#define HW_MAX_STEP_NS 10000ull
#define HW_DEFAULT_STEP_NS 100ull
/* Far from zero, which marks "no pulse yet" in the pin records. */
#define HW_VCLOCK_START_NS 1000000000ull

/* The board as it comes up: real time, every pin an input with its reset pull, nothing wired. */
void hw_board_init(struct hw_board *b);

/*
 * The only ways to touch a board word: each is one atomic access of an
 * aligned word, so no process ever sees one half written.  A load acquires
 * and a change is sequentially consistent, so a word written after others
 * (a ranger's pairing, a wall step's amount) is seen only with them.
 */
#define HW_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define HW_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
/* Gives the word's old value. */
#define HW_EXCHANGE(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)
/* Gives the word's new value. */
#define HW_ADD(p, v) __atomic_add_fetch((p), (v), __ATOMIC_SEQ_CST)
/* Stores v if the word holds *old, else puts what it holds in *old; true if stored. */
#define HW_CAS(p, old, v) __atomic_compare_exchange_n((p), (old), (v), 0, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)

/*
 * Whether the library offers its edge events to a program that looks them
 * up: one word, read when a program looks, so a change reaches the next
 * program (and the next look) at once.
 */
static inline int hw_board_has_events(const struct hw_board *b)
{
	return HW_LOAD(&b->library) == HW_LIBRARY_EVENTS;
}
static inline void hw_board_set_events(struct hw_board *b, int on)
{
	HW_STORE(&b->library, on ? HW_LIBRARY_EVENTS : HW_LIBRARY_NO_EVENTS);
}
/* How much later than its time each edge event is handed over, in real microseconds (0: none). */
static inline uint32_t hw_board_event_lag(const struct hw_board *b)
{
	return HW_LOAD(&b->event_lag_us);
}
static inline void hw_board_set_event_lag(struct hw_board *b, uint32_t lag_us)
{
	HW_STORE(&b->event_lag_us, lag_us);
}

static inline int hw_pin_valid(int pin)
{
	return pin >= 0 && pin < HW_PINS;
}

#ifdef __cplusplus
}
#endif

#endif
