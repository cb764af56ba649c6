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
#define HW_BOARD_VERSION 2u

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
	HW_FAULT_LAST = HW_FAULT_EARLY
};
/* A fault may be set for this many pulses at most (then none). */
#define HW_FAULT_PULSES_MAX 1000u

enum hw_clock_mode { HW_CLOCK_REAL, HW_CLOCK_VIRTUAL };

/* Offsets are checked in board.c; the file format depends on them. */
struct hw_pin {
	uint32_t mode;         /*  0: INPUT or OUTPUT */
	uint32_t pull;         /*  4: PUD_OFF, PUD_DOWN or PUD_UP */
	uint32_t drive;        /*  8: output latch, kept while the pin is an input */
	uint32_t device;       /* 12: enum hw_device */
	int32_t peer;          /* 16: a ranger's other pin */
	uint32_t sensor;       /* 20: enum hw_sensor_out */
	uint32_t fault;        /* 24: enum hw_fault, on the trigger pin */
	uint32_t stall_us;     /* 28: stall of the clock, on the trigger pin ... */
	uint64_t echo_ns;      /* 32: echo width, on the trigger pin */
	uint64_t rise_ns;      /* 40: when the trigger last went high; 0: it is low */
	uint64_t pulse_end_ns; /* 48: end of the last pulse that left the board; 0: none */
	int64_t wall_step_ns;  /* 56: pending step of the wall clock ... */
	uint64_t wall_at_ns;   /* 64: ... this far into the next echo */
	uint32_t stall_at_us;  /* 72: ... this far after each of the next ... */
	uint32_t stall_left;   /* 76: ... this many pulses */
	uint64_t leftover_ns;  /* 80: echo held high until then, on the trigger pin; 0: none */
	uint32_t fault_left;   /* 88: 1 + the pulses the fault still covers; 0: it holds for good */
	uint32_t spare;        /* 92: 0 */
};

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
	struct hw_pin pin[HW_PINS]; /* 64 */
};

enum { HW_BOARD_SIZE = 64 + HW_PINS * 96 };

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

/*
 * Each function that can fail writes one line without a newline into
 * err (what is wrong, with the board's path where it helps) and returns
 * NULL or -1.
 */

/* The board's path: $HW_SIM_BOARD, else a per-user default. */
int hw_board_path(char *path, size_t len, char *err, size_t errlen);

void hw_board_init(struct hw_board *b);

/*
 * Maps the board at path, creating it at power-on if there is none.  The
 * board must be a regular file of the effective user's, writable by no one
 * else.  With lock_fd non-NULL the file stays locked for exclusive use until
 * the caller closes *lock_fd; otherwise it is checked under a shared lock,
 * released before this returns, and no descriptor is kept.  No lock is
 * waited for longer than 2 s.  A file that is not a sound board is refused
 * and left as it is.  No descriptor it opens is ever 0, 1 or 2.
 */
struct hw_board *hw_board_open(const char *path, int *lock_fd, char *err, size_t errlen);

/* The same, taking no lock: to read the board's words, each atomically. */
struct hw_board *hw_board_peek(const char *path, char *err, size_t errlen);

/*
 * Makes the file at path a fresh board, if it is one (sound or damaged) or
 * absent, in place under the exclusive lock, word by word.
 */
int hw_board_reset(const char *path, char *err, size_t errlen);

/* Writes a copy of the board to file, mode 0600, whole or not at all; an existing file must be a board. */
int hw_board_save(const char *path, const char *file, char *err, size_t errlen);

/* Writes the sound board in file into the board at path, as a reset does. */
int hw_board_load(const char *path, const char *file, char *err, size_t errlen);

/*
 * fd moved above the standard three (closing fd), errno kept on failure: a
 * file opened as 0, 1 or 2 would receive a program's own input or output.
 */
int hw_above_standard(int fd);

/* A file system whose files are the kernel's or a device's (statfs's f_type): never a board, never written. */
int hw_pseudo_fs(uint32_t type);

/* src with control bytes as \n, \t, \r or \xNN, cut to fit len; gives dst's length. */
size_t hw_escape(char *dst, size_t len, const char *src);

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

static inline int hw_pin_valid(int pin)
{
	return pin >= 0 && pin < HW_PINS;
}

#ifdef __cplusplus
}
#endif

#endif
