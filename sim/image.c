/*
 * The board's image: its fixed layout checked at compile time, the power-on
 * state, what makes an image sound, and the copy that load and reset write
 * with.
 */
#include "image.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <wiringPi.h>

#include "file.h"
#include "header.h"

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the board file is little-endian and mapped as it is"
#endif

/* Each field at its offset, aligned to its size: a 32-bit and a 64-bit process map one layout. */
#define LAYOUT(type, name, offset, ...)                                                                                \
	_Static_assert(offsetof(struct hw_pin, name) == (offset) && (offset) % sizeof(type) == 0, "pin "               \
												  "layout: " #name);
HW_PIN_FIELDS(LAYOUT)
#undef LAYOUT
_Static_assert(sizeof(struct hw_pin) == HW_PIN_SIZE && HW_PIN_SIZE % 8 == 0, "pin layout: padding");
_Static_assert(offsetof(struct hw_board, version) == 8, "board layout");
_Static_assert(offsetof(struct hw_board, size) == 12, "board layout");
_Static_assert(offsetof(struct hw_board, pins) == 16, "board layout");
_Static_assert(offsetof(struct hw_board, clock_mode) == 20, "board layout");
_Static_assert(offsetof(struct hw_board, step_ns) == 24, "board layout");
_Static_assert(offsetof(struct hw_board, vclock_ns) == 32, "board layout");
_Static_assert(offsetof(struct hw_board, wall_base_ns) == 40, "board layout");
_Static_assert(offsetof(struct hw_board, wall_offset_ns) == 48, "board layout");
_Static_assert(offsetof(struct hw_board, stall_pending) == 56, "board layout");
_Static_assert(offsetof(struct hw_board, library) == 64, "board layout");
_Static_assert(offsetof(struct hw_board, event_lag_us) == 68, "board layout");
_Static_assert(offsetof(struct hw_board, pin) == 72, "board layout");
_Static_assert(sizeof(struct hw_board) == HW_BOARD_SIZE, "board layout");

static const char board_magic[8] = {'H', 'W', 'S', 'I', 'M', 'B', 'R', 'D'};

int hw_starts_as_board(int fd)
{
	char head[sizeof board_magic];

	return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && memcmp(head, board_magic, sizeof head) == 0;
}

void hw_image_mark(struct hw_board *img)
{
	memcpy(img->magic, board_magic, sizeof board_magic);
}

void hw_board_init(struct hw_board *b)
{
	memset(b, 0, sizeof *b);
	memcpy(b->magic, board_magic, sizeof board_magic);
	b->version = HW_BOARD_VERSION;
	b->size = sizeof *b;
	b->pins = HW_PINS;
	b->clock_mode = HW_CLOCK_REAL;
	b->step_ns = HW_DEFAULT_STEP_NS;
	b->vclock_ns = HW_VCLOCK_START_NS;
	/* As the real board comes up: nothing wired, each pin with its processor's reset pull. */
	for (int i = 0; i < HW_PINS; i++) {
		hw_pin_clear(&b->pin[i]);
		b->pin[i].pull = (uint32_t)hw_header_of(i)->reset_pull;
	}
}

/* The list's check column: a value out of the field's range is refused with the field's words. */
#define CHECK_ANY(v, bound, says)
#define CHECK_UPTO(v, bound, says)                                                                                     \
	if ((v) > (bound))                                                                                             \
		return says;
#define CHECK_PIN(v, bound, says)                                                                                      \
	if ((v) < -1 || (v) >= HW_PINS)                                                                                \
		return says;
#define SAYS_LEVEL "mode, pull or level out of range"
#define SAYS_SETTING "unknown device setting"
#define SAYS_PEER "a ranger's other pin is not on the board"
#define SAYS_COUNT "a fault's pulse count out of range"
#define SAYS_SPARE "a spare word is not 0"
#define SAYS_TIME "a ranger's time out of range"
#define DAMAGE(type, name, offset, write, clear, check, bound, says) CHECK_##check(p->name, bound, SAYS_##says)

/* What is wrong with a board image of the right size, or NULL. */
static const char *damage(const struct hw_board *b, int *where)
{
	*where = -1;
	if (b->size != sizeof *b || b->pins != HW_PINS)
		return "header does not match its size";
	if (b->clock_mode > HW_CLOCK_VIRTUAL)
		return "unknown clock mode";
	if (b->step_ns < HW_MIN_STEP_NS || b->step_ns > HW_MAX_STEP_NS)
		return "virtual clock step out of range";
	if (b->library > HW_LIBRARY_LAST)
		return "unknown library setting";
	if (b->event_lag_us > HW_EVENT_LAG_US_MAX)
		return "edge events' lag out of range";
	for (int i = 0; i < HW_PINS; i++) {
		const struct hw_pin *p = &b->pin[i];
		*where = i;
		/* A ranger whose pins disagree is half wired (an edit cut short): the
		   devices treat it as no ranger, so it is sound, only unpaired. */
		HW_PIN_FIELDS(DAMAGE)
	}
	return NULL;
}

int hw_image_check(int fd, const struct stat *st, const char *path, struct hw_board *img, const char *repair, char *err,
		   size_t errlen)
{
	ssize_t got;
	const char *what;
	int where;

	got = pread(fd, img, sizeof *img, 0);
	if (got < 0) {
		hw_set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if ((size_t)got < sizeof img->magic || memcmp(img->magic, board_magic, sizeof board_magic) != 0) {
		hw_set_error(err, errlen, "%s: not a board file", path);
		return -1;
	}
	if ((size_t)got < offsetof(struct hw_board, size) || img->version != HW_BOARD_VERSION) {
		hw_set_error(err, errlen, "%s: board format %u, this library reads format %u%s", path,
			     (size_t)got < offsetof(struct hw_board, size) ? 0u : img->version, HW_BOARD_VERSION,
			     repair);
		return -1;
	}
	if (st->st_size != (off_t)sizeof *img || (size_t)got != sizeof *img) {
		hw_set_error(err, errlen, "%s: damaged board: %lld bytes, a board has %u%s", path,
			     (long long)st->st_size, (unsigned)sizeof *img, repair);
		return -1;
	}
	what = damage(img, &where);
	if (what) {
		if (where >= 0)
			hw_set_error(err, errlen, "%s: damaged board: pin %d: %s%s", path, where, what, repair);
		else
			hw_set_error(err, errlen, "%s: damaged board: %s%s", path, what, repair);
		return -1;
	}
	return 0;
}

/* The list's clear column. */
#define CLEARS_KEEP 0
#define CLEARS_ZERO 1
#define CLEARS_NO_PIN 1
#define CLEAR_KEEP 0
#define CLEAR_ZERO 0
#define CLEAR_NO_PIN (-1)

/* Writes the fields of one write class: src's values, or with src NULL their clear values. */
static void write_class(struct hw_pin *dst, const struct hw_pin *src, enum hw_write class)
{
#define WRITE(type, name, offset, write, clear, ...)                                                                   \
	if (HW_WRITE_##write == class && (src || CLEARS_##clear))                                                      \
		HW_STORE(&dst->name, src ? HW_LOAD(&src->name) : (type)CLEAR_##clear);
	HW_PIN_FIELDS(WRITE)
#undef WRITE
}

/* The fields written after the rest go to their clear value first, the device first. */
static void unwire(struct hw_pin *p)
{
	for (int c = HW_WRITE_WIRING; c > HW_WRITE_PLAIN; c--)
		write_class(p, NULL, (enum hw_write)c);
}

void hw_pin_clear(struct hw_pin *p)
{
	unwire(p);
	write_class(p, NULL, HW_WRITE_PLAIN);
}

/*
 * Copies a board word by word, each one atomically, every ranger unpaired
 * and every stall disarmed while the words change, and paired and armed
 * last (the list's write column): a process using dst meanwhile sees a
 * sound board at every step.  The magic is the same in both.
 */
void hw_image_copy(struct hw_board *dst, const struct hw_board *src)
{
#define COPY(f) HW_STORE(&dst->f, HW_LOAD(&src->f))
	/* No stall to come while a stall's words change: the mark goes last. */
	HW_STORE(&dst->stall_pending, 0);
	for (int i = 0; i < HW_PINS; i++)
		unwire(&dst->pin[i]);
	COPY(version);
	COPY(size);
	COPY(pins);
	COPY(clock_mode);
	COPY(step_ns);
	COPY(vclock_ns);
	COPY(wall_base_ns);
	COPY(wall_offset_ns);
	COPY(library);
	COPY(event_lag_us);
	for (int c = HW_WRITE_PLAIN; c <= HW_WRITE_WIRING; c++)
		for (int i = 0; i < HW_PINS; i++)
			write_class(&dst->pin[i], &src->pin[i], (enum hw_write)c);
	COPY(stall_pending);
#undef COPY
}
