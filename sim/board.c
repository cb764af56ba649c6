#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wiringPi.h>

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
_Static_assert(offsetof(struct hw_pin, echo_ns) == 32, "pin layout");
_Static_assert(offsetof(struct hw_pin, rise_ns) == 40, "pin layout");
_Static_assert(offsetof(struct hw_pin, pulse_end_ns) == 48, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_step_ns) == 56, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_at_ns) == 64, "pin layout");
_Static_assert(sizeof(struct hw_pin) == 80, "pin layout");
_Static_assert(offsetof(struct hw_board, version) == 8, "board layout");
_Static_assert(offsetof(struct hw_board, size) == 12, "board layout");
_Static_assert(offsetof(struct hw_board, pins) == 16, "board layout");
_Static_assert(offsetof(struct hw_board, clock_mode) == 20, "board layout");
_Static_assert(offsetof(struct hw_board, step_ns) == 24, "board layout");
_Static_assert(offsetof(struct hw_board, vclock_ns) == 32, "board layout");
_Static_assert(offsetof(struct hw_board, wall_base_ns) == 40, "board layout");
_Static_assert(offsetof(struct hw_board, wall_offset_ns) == 48, "board layout");
_Static_assert(offsetof(struct hw_board, pin) == 64, "board layout");
_Static_assert(sizeof(struct hw_board) == HW_BOARD_SIZE, "board layout");

static const char board_magic[8] = {'H', 'W', 'S', 'I', 'M', 'B', 'R', 'D'};

__attribute__((format(printf, 3, 4))) static void set_error(char *err, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(err, len, fmt, ap);
	va_end(ap);
}

int hw_board_path(char *path, size_t len, char *err, size_t errlen)
{
	const char *env = getenv(HW_BOARD_ENV);
	const char *dir = getenv("XDG_RUNTIME_DIR");
	const char *home = getenv("HOME");
	int n;

	if (env && *env) {
		/* Plain copying: every tool's set-up comes this way. */
		size_t n_env = strlen(env);
		if (n_env >= len) {
			set_error(err, errlen, "board path is too long");
			return -1;
		}
		memcpy(path, env, n_env + 1);
		return 0;
	} else if (dir && dir[0] == '/')
		n = snprintf(path, len, "%s/hw-sim-board", dir);
	else if (home && home[0] == '/')
		n = snprintf(path, len, "%s/.hw-sim-board", home);
	else {
		set_error(err, errlen, "no board file: set %s to its path", HW_BOARD_ENV);
		return -1;
	}
	if (n < 0 || (size_t)n >= len) {
		set_error(err, errlen, "board path is too long");
		return -1;
	}
	return 0;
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
	if (b->step_ns == 0 || b->step_ns > HW_MAX_STEP_NS)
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

static int check(int fd, const char *path, struct stat *out, char *err, size_t errlen)
{
	struct hw_board img;
	struct stat st;
	ssize_t got;
	const char *what;
	int where;

	if (fstat(fd, &st) != 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		set_error(err, errlen, "%s: not a regular file", path);
		return -1;
	}
	got = pread(fd, &img, sizeof img, 0);
	if (got < 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if ((size_t)got < sizeof img.magic || memcmp(img.magic, board_magic, sizeof board_magic) != 0) {
		set_error(err, errlen, "%s: not a board file", path);
		return -1;
	}
	if ((size_t)got < offsetof(struct hw_board, size) || img.version != HW_BOARD_VERSION) {
		set_error(err, errlen, "%s: board format %u, this library reads format %u", path,
			  (size_t)got < offsetof(struct hw_board, size) ? 0u : img.version, HW_BOARD_VERSION);
		return -1;
	}
	if (st.st_size != (off_t)sizeof img || (size_t)got != sizeof img) {
		set_error(err, errlen, "%s: damaged board: %lld bytes, a board has %u", path, (long long)st.st_size,
			  (unsigned)sizeof img);
		return -1;
	}
	what = damage(&img, &where);
	if (what) {
		if (where >= 0)
			set_error(err, errlen, "%s: damaged board: pin %d: %s", path, where, what);
		else
			set_error(err, errlen, "%s: damaged board: %s", path, what);
		return -1;
	}
	*out = st;
	return 0;
}

static int write_all(int fd, const void *buf, size_t len)
{
	const char *p = buf;
	while (len > 0) {
		ssize_t n = write(fd, p, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += n;
		len -= (size_t)n;
	}
	return 0;
}

static int write_fresh(int fd)
{
	struct hw_board fresh;
	hw_board_init(&fresh);
	return write_all(fd, &fresh, sizeof fresh);
}

/*
 * Gives a fresh board, written whole in an unnamed file, the name path in one
 * step: no process sees it half written, and one killed half way leaves
 * nothing behind.  Returns the descriptor; -1 with errno EEXIST when another
 * process made the board first, and with ENOTSUP where the file system or a
 * missing /proc cannot do this.
 */
static int link_unnamed(const char *path, char *err, size_t errlen)
{
	char dir[PATH_MAX], self[64];
	const char *slash = strrchr(path, '/');
	int fd, e;

	if (!slash)
		snprintf(dir, sizeof dir, ".");
	else if ((size_t)(slash - path) >= sizeof dir)
		return errno = ENAMETOOLONG, -1;
	else
		snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : (int)(slash - path), path);
	fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0) {
		e = errno;
		if (e == EISDIR || e == EOPNOTSUPP || e == EINVAL)
			return errno = ENOTSUP, -1;
		set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (write_fresh(fd) != 0 || linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
		e = errno;
		close(fd);
		if (e == ENOENT && access("/proc/self/fd", F_OK) != 0)
			return errno = ENOTSUP, -1;
		if (e != EEXIST)
			set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	return fd;
}

/* The same through a named temporary file, where unnamed ones cannot be made. */
static int link_named(const char *path, char *err, size_t errlen)
{
	char tmp[PATH_MAX];
	int fd, e;

	if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= (int)sizeof tmp) {
		set_error(err, errlen, "%s: path too long", path);
		return errno = ENAMETOOLONG, -1;
	}
	fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0) {
		e = errno;
		set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	if (write_fresh(fd) != 0 || link(tmp, path) != 0) {
		e = errno;
		unlink(tmp);
		close(fd);
		if (e != EEXIST)
			set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	unlink(tmp);
	return fd;
}

static int create_board(const char *path, char *err, size_t errlen)
{
	int fd = link_unnamed(path, err, errlen);
	return fd < 0 && errno == ENOTSUP ? link_named(path, err, errlen) : fd;
}

static int open_board(const char *path, char *err, size_t errlen)
{
	const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	int fd = open(path, flags);

	if (fd < 0 && errno == ENOENT) {
		fd = create_board(path, err, errlen);
		if (fd < 0 && errno == EEXIST)
			fd = open(path, flags); /* another process made it first */
		else if (fd < 0)
			return -1;
	}
	if (fd < 0) {
		if (errno == ELOOP)
			set_error(err, errlen, "%s: is a symbolic link; a board must be a plain file", path);
		else
			set_error(err, errlen, "%s: %s", path, strerror(errno));
	}
	return fd;
}

struct hw_board *hw_board_open(const char *path, int *lock_fd, char *err, size_t errlen)
{
	int fd = open_board(path, err, errlen);
	struct stat st;
	void *map;

	if (fd < 0)
		return NULL;
	if (flock(fd, lock_fd ? LOCK_EX : LOCK_SH) != 0) {
		set_error(err, errlen, "%s: cannot lock: %s", path, strerror(errno));
		goto fail;
	}
	if (check(fd, path, &st, err, errlen) != 0)
		goto fail;
	/* Writes through the map must never meet a hole on a full disk: a board
	   written whole has none, one made sparse by hand gets its blocks now. */
	if ((off_t)st.st_blocks * 512 < st.st_size && fallocate(fd, 0, 0, sizeof(struct hw_board)) != 0 &&
	    errno != EOPNOTSUPP && errno != ENOSYS) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		goto fail;
	}
	map = mmap(NULL, sizeof(struct hw_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
	if (map == MAP_FAILED) {
		set_error(err, errlen, "%s: cannot map: %s", path, strerror(errno));
		goto fail;
	}
	if (lock_fd)
		*lock_fd = fd;
	else
		close(fd);
	return map;
fail:
	close(fd);
	return NULL;
}

int hw_board_reset(const char *path, char *err, size_t errlen)
{
	struct hw_board fresh;
	char head[sizeof board_magic];
	struct stat st;
	ssize_t got;
	int fd = open_board(path, err, errlen);

	if (fd < 0)
		return -1;
	/* In place and under the lock: no process sees it half done, and one
	   killed part way leaves a board, if one with bytes to spare. */
	if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		goto fail;
	}
	if (!S_ISREG(st.st_mode)) {
		set_error(err, errlen, "%s: not a regular file", path);
		goto fail;
	}
	/* Only a board, sound or not, is replaced: never someone's other file. */
	got = pread(fd, head, sizeof head, 0);
	if (st.st_size > 0 && (got != (ssize_t)sizeof head || memcmp(head, board_magic, sizeof head) != 0)) {
		set_error(err, errlen, "%s: not a board file; not replacing it", path);
		goto fail;
	}
	hw_board_init(&fresh);
	if (pwrite(fd, &fresh, sizeof fresh, 0) != (ssize_t)sizeof fresh || ftruncate(fd, sizeof fresh) != 0) {
		set_error(err, errlen, "%s: cannot reset: %s", path, strerror(errno));
		goto fail;
	}
	close(fd);
	return 0;
fail:
	close(fd);
	return -1;
}
