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

_Static_assert(offsetof(struct hw_pin, mode) == 0, "pin layout");
_Static_assert(offsetof(struct hw_pin, pull) == 4, "pin layout");
_Static_assert(offsetof(struct hw_pin, drive) == 8, "pin layout");
_Static_assert(offsetof(struct hw_pin, device) == 12, "pin layout");
_Static_assert(offsetof(struct hw_pin, peer) == 16, "pin layout");
_Static_assert(offsetof(struct hw_pin, sensor) == 20, "pin layout");
_Static_assert(offsetof(struct hw_pin, fault) == 24, "pin layout");
_Static_assert(offsetof(struct hw_pin, stall_us) == 28, "pin layout");
_Static_assert(offsetof(struct hw_pin, echo_ns) == 32, "pin layout");
_Static_assert(offsetof(struct hw_pin, rise_ns) == 40, "pin layout");
_Static_assert(offsetof(struct hw_pin, pulse_end_ns) == 48, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_step_ns) == 56, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_at_ns) == 64, "pin layout");
_Static_assert(offsetof(struct hw_pin, stall_at_us) == 72, "pin layout");
_Static_assert(offsetof(struct hw_pin, stall_left) == 76, "pin layout");
_Static_assert(sizeof(struct hw_pin) == 80, "pin layout");
_Static_assert(offsetof(struct hw_board, version) == 8, "board layout");
_Static_assert(offsetof(struct hw_board, size) == 12, "board layout");
_Static_assert(offsetof(struct hw_board, pins) == 16, "board layout");
_Static_assert(offsetof(struct hw_board, clock_mode) == 20, "board layout");
_Static_assert(offsetof(struct hw_board, step_ns) == 24, "board layout");
_Static_assert(offsetof(struct hw_board, vclock_ns) == 32, "board layout");
_Static_assert(offsetof(struct hw_board, wall_base_ns) == 40, "board layout");
_Static_assert(offsetof(struct hw_board, wall_offset_ns) == 48, "board layout");
_Static_assert(offsetof(struct hw_board, stall_pending) == 56, "board layout");
_Static_assert(offsetof(struct hw_board, pin) == 64, "board layout");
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
	/* As the real board comes up: each pin with its processor's reset pull. */
	for (int i = 0; i < HW_PINS; i++) {
		b->pin[i].peer = -1;
		b->pin[i].pull = (uint32_t)hw_header_of(i)->reset_pull;
	}
}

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
	for (int i = 0; i < HW_PINS; i++) {
		const struct hw_pin *p = &b->pin[i];
		*where = i;
		if (p->mode > OUTPUT || p->pull > PUD_UP || p->drive > HIGH)
			return "mode, pull or level out of range";
		if (p->device > HW_DEV_LAST || p->sensor > HW_SENSOR_LAST || p->fault > HW_FAULT_LAST)
			return "unknown device setting";
		/* A ranger whose pins disagree is half wired (an edit cut short): the
		   devices treat it as no ranger, so it is sound, only unpaired. */
		if (p->peer < -1 || p->peer >= HW_PINS)
			return "a ranger's other pin is not on the board";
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

/*
 * Copies a board word by word, each one atomically, a ranger unpaired
 * while its parts change and paired last: a process using dst meanwhile
 * sees a sound board at every step.  The magic is the same in both.
 */
void hw_image_copy(struct hw_board *dst, const struct hw_board *src)
{
#define COPY(f) HW_STORE(&dst->f, HW_LOAD(&src->f))
	/* No stall to come while a stall's words change: the mark goes last. */
	HW_STORE(&dst->stall_pending, 0);
	for (int i = 0; i < HW_PINS; i++) {
		HW_STORE(&dst->pin[i].device, HW_DEV_NONE);
		HW_STORE(&dst->pin[i].peer, -1);
		HW_STORE(&dst->pin[i].stall_left, 0);
	}
	COPY(version);
	COPY(size);
	COPY(pins);
	COPY(clock_mode);
	COPY(step_ns);
	COPY(vclock_ns);
	COPY(wall_base_ns);
	COPY(wall_offset_ns);
	for (int i = 0; i < HW_PINS; i++) {
		COPY(pin[i].mode);
		COPY(pin[i].pull);
		COPY(pin[i].drive);
		COPY(pin[i].sensor);
		COPY(pin[i].fault);
		COPY(pin[i].stall_us);
		COPY(pin[i].stall_at_us);
		COPY(pin[i].echo_ns);
		COPY(pin[i].rise_ns);
		COPY(pin[i].pulse_end_ns);
		COPY(pin[i].wall_at_ns);
		COPY(pin[i].wall_step_ns);
	}
	for (int i = 0; i < HW_PINS; i++)
		COPY(pin[i].stall_left);
	for (int i = 0; i < HW_PINS; i++)
		COPY(pin[i].peer);
	for (int i = 0; i < HW_PINS; i++)
		COPY(pin[i].device);
	COPY(stall_pending);
#undef COPY
}
