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
#include <sys/statfs.h>
#include <time.h>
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
_Static_assert(offsetof(struct hw_pin, stall_us) == 28, "pin layout");
_Static_assert(offsetof(struct hw_pin, echo_ns) == 32, "pin layout");
_Static_assert(offsetof(struct hw_pin, rise_ns) == 40, "pin layout");
_Static_assert(offsetof(struct hw_pin, pulse_end_ns) == 48, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_step_ns) == 56, "pin layout");
_Static_assert(offsetof(struct hw_pin, wall_at_ns) == 64, "pin layout");
_Static_assert(offsetof(struct hw_pin, stall_at_us) == 72, "pin layout");
_Static_assert(offsetof(struct hw_pin, stall_left) == 76, "pin layout");
_Static_assert(offsetof(struct hw_pin, leftover_ns) == 80, "pin layout");
_Static_assert(offsetof(struct hw_pin, fault_left) == 88, "pin layout");
_Static_assert(offsetof(struct hw_pin, spare) == 92, "pin layout");
_Static_assert(sizeof(struct hw_pin) == 96, "pin layout");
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

/* The file open on fd starts as a board does: sound or damaged, it is one to replace. */
static int starts_as_board(int fd)
{
	char head[sizeof board_magic];

	return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && memcmp(head, board_magic, sizeof head) == 0;
}

/* What a damaged board's refusal adds: the way out. */
#define REPAIR "; hw_sim reset makes a fresh one"

/*
 * How long any process waits for another's lock on the board: never
 * without bound.  Counted in short sleeps, not by a clock, since the
 * process's own clocks may be the board's virtual one, which stands still.
 */
enum { LOCK_WAIT_MS = 2000 };

size_t hw_escape(char *dst, size_t len, const char *src)
{
	static const char hex[] = "0123456789abcdef";
	size_t n = 0;

	if (len == 0)
		return 0;
	for (const unsigned char *p = (const unsigned char *)src; *p; p++) {
		char e[5] = {(char)*p, 0, 0, 0, 0};
		if (*p == '\n' || *p == '\t' || *p == '\r') {
			e[0] = '\\';
			e[1] = (char)(*p == '\n' ? 'n' : *p == '\t' ? 't' : 'r');
		} else if (*p < 0x20 || *p == 0x7f) {
			e[0] = '\\';
			e[1] = 'x';
			e[2] = hex[*p >> 4];
			e[3] = hex[*p & 15];
		}
		size_t el = strlen(e);
		if (n + el >= len)
			break;
		memcpy(dst + n, e, el);
		n += el;
	}
	dst[n] = '\0';
	return n;
}

/* Every message names paths, which may hold any byte: escaped, it stays one line. */
__attribute__((format(printf, 3, 4))) static void set_error(char *err, size_t len, const char *fmt, ...)
{
	char raw[PATH_MAX + 256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(raw, sizeof raw, fmt, ap);
	va_end(ap);
	hw_escape(err, len, raw);
}

int hw_above_standard(int fd)
{
	int high, e;

	if (fd < 0 || fd > STDERR_FILENO)
		return fd;
	high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	e = errno;
	close(fd);
	errno = e;
	return high;
}

static void sleep_ms(void)
{
	const struct timespec ms = {0, 1000000};
	nanosleep(&ms, NULL);
}

/* flock, waiting at most LOCK_WAIT_MS; errno EWOULDBLOCK when the wait ran out. */
static int lock_bounded(int fd, int op)
{
	for (int i = 0;; i++) {
		if (flock(fd, op | LOCK_NB) == 0)
			return 0;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return -1;
		if (i >= LOCK_WAIT_MS) {
			errno = EWOULDBLOCK;
			return -1;
		}
		sleep_ms();
	}
}

static void lock_error(const char *path, char *err, size_t errlen)
{
	if (errno == EWOULDBLOCK)
		set_error(err, errlen,
			  "%s: board busy: another program has held it locked for %d s; not waiting longer", path,
			  LOCK_WAIT_MS / 1000);
	else
		set_error(err, errlen, "%s: cannot lock: %s", path, strerror(errno));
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
		/* A leftover echo's end is any board time: no value of it is out of range. */
		if (p->fault_left > HW_FAULT_PULSES_MAX + 1 || p->spare != 0)
			return "a fault's pulse count out of range";
	}
	return NULL;
}

int hw_pseudo_fs(uint32_t type)
{
	static const uint32_t pseudo[] = {
	    0x9fa0,     /* proc */
	    0x62656572, /* sysfs */
	    0x64626720, /* debugfs */
	    0x74726163, /* tracefs */
	    0x73636673, /* securityfs */
	    0x27e0eb,   /* cgroup */
	    0x63677270, /* cgroup2 */
	    0x1cd1,     /* devpts */
	    0xcafe4a11, /* bpf */
	    0x62656570, /* configfs */
	    0x65735543, /* fusectl */
	    0x6165676c, /* pstore */
	    0xde5e81e4, /* efivarfs */
	    0xf97cff8c, /* selinuxfs */
	    0x43415d53, /* smackfs */
	    0x6e736673, /* nsfs */
	    0x42494e4d, /* binfmt_misc */
	    0x50495045, /* pipefs */
	    0x534f434b, /* sockfs */
	};
	for (size_t i = 0; i < sizeof pseudo / sizeof pseudo[0]; i++)
		if (type == pseudo[i])
			return 1;
	return 0;
}

/*
 * That fd is a file a board may be: a regular file on a real file system,
 * owned by us and writable by no one else, since whoever else may write it
 * may truncate or rewrite it under every program using it.
 */
static int fit_for_board(int fd, const char *path, struct stat *st, char *err, size_t errlen)
{
	struct statfs fs;

	if (fstat(fd, st) != 0 || fstatfs(fd, &fs) != 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if (!S_ISREG(st->st_mode) || hw_pseudo_fs((uint32_t)fs.f_type)) {
		set_error(err, errlen, "%s: not a regular file", path);
		return -1;
	}
	if (st->st_uid != geteuid()) {
		set_error(err, errlen, "%s: owned by uid %u, not by this user (uid %u); a board must be one's own",
			  path, (unsigned)st->st_uid, (unsigned)geteuid());
		return -1;
	}
	if (st->st_mode & (S_IWGRP | S_IWOTH)) {
		set_error(err, errlen, "%s: writable by group or others; a board must be its owner's alone (chmod 600)",
			  path);
		return -1;
	}
	return 0;
}

/*
 * That fd, a regular file whose fstat is st, holds a sound board; its image
 * in *img.  repair is what the refusal of a damaged one adds.
 */
static int check_image(int fd, const struct stat *st, const char *path, struct hw_board *img, const char *repair,
		       char *err, size_t errlen)
{
	ssize_t got;
	const char *what;
	int where;

	got = pread(fd, img, sizeof *img, 0);
	if (got < 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if ((size_t)got < sizeof img->magic || memcmp(img->magic, board_magic, sizeof board_magic) != 0) {
		set_error(err, errlen, "%s: not a board file", path);
		return -1;
	}
	if ((size_t)got < offsetof(struct hw_board, size) || img->version != HW_BOARD_VERSION) {
		set_error(err, errlen, "%s: board format %u, this library reads format %u%s", path,
			  (size_t)got < offsetof(struct hw_board, size) ? 0u : img->version, HW_BOARD_VERSION, repair);
		return -1;
	}
	if (st->st_size != (off_t)sizeof *img || (size_t)got != sizeof *img) {
		set_error(err, errlen, "%s: damaged board: %lld bytes, a board has %u%s", path, (long long)st->st_size,
			  (unsigned)sizeof *img, repair);
		return -1;
	}
	what = damage(img, &where);
	if (what) {
		if (where >= 0)
			set_error(err, errlen, "%s: damaged board: pin %d: %s%s", path, where, what, repair);
		else
			set_error(err, errlen, "%s: damaged board: %s%s", path, what, repair);
		return -1;
	}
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

/* A new board: exactly 0600 whatever the umask, written whole. */
static int write_fresh(int fd)
{
	struct hw_board fresh;
	hw_board_init(&fresh);
	if (fchmod(fd, 0600) != 0)
		return -1;
	return write_all(fd, &fresh, sizeof fresh);
}

static void dir_of(const char *path, char *dir, size_t len)
{
	const char *slash = strrchr(path, '/');

	if (!slash)
		snprintf(dir, len, ".");
	else
		snprintf(dir, len, "%.*s", slash == path ? 1 : (int)(slash - path), path);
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
	int fd, e;

	if (strlen(path) >= sizeof dir)
		return errno = ENAMETOOLONG, -1;
	dir_of(path, dir, sizeof dir);
	fd = hw_above_standard(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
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

/*
 * Where unnamed files cannot be made, the board is written in PATH.hw-new
 * and renamed into place.  Its maker holds it locked, so a lockable one is
 * a killed maker's: the next maker removes it and starts again.  Only one
 * maker at a time has one; the others wait for its board.
 */
#define NEW_SUFFIX ".hw-new"

/* 0: a stale one was removed, or none is there; 1: a maker is at work; -1: error. */
static int reap_new(const char *tmp, const char *path, char *err, size_t errlen)
{
	struct stat ls, st;
	int fd, busy;

	if (lstat(tmp, &ls) != 0)
		return errno == ENOENT ? 0 : (set_error(err, errlen, "%s: %s", tmp, strerror(errno)), -1);
	if (!S_ISREG(ls.st_mode) || ls.st_uid != geteuid()) {
		set_error(err, errlen, "%s: cannot create board: %s is in the way", path, tmp);
		return -1;
	}
	/* Read-write: where locks are emulated (NFS), an exclusive one needs it. */
	fd = hw_above_standard(open(tmp, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (fd < 0)
		return errno == ENOENT ? 0 : (set_error(err, errlen, "%s: %s", tmp, strerror(errno)), -1);
	busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
	if (busy && errno != EWOULDBLOCK) {
		set_error(err, errlen, "%s: cannot lock: %s", tmp, strerror(errno));
		close(fd);
		return -1;
	}
	if (!busy && fstat(fd, &st) == 0 && lstat(tmp, &ls) == 0 && st.st_ino == ls.st_ino && st.st_dev == ls.st_dev)
		unlink(tmp);
	close(fd);
	return busy;
}

static int link_named(const char *path, char *err, size_t errlen)
{
	char tmp[PATH_MAX];
	int fd, e;

	if (snprintf(tmp, sizeof tmp, "%s" NEW_SUFFIX, path) >= (int)sizeof tmp) {
		set_error(err, errlen, "%s: path too long", path);
		return errno = ENAMETOOLONG, -1;
	}
	for (int i = 0; i <= LOCK_WAIT_MS; i++) {
		int r = reap_new(tmp, path, err, errlen);
		if (r < 0)
			return errno = EPERM, -1;
		if (r > 0) {
			sleep_ms();
			if (access(path, F_OK) == 0)
				return errno = EEXIST, -1;
			continue;
		}
		fd = hw_above_standard(open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd < 0 && errno == EEXIST)
			continue;
		if (fd < 0) {
			e = errno;
			set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
			return errno = e, -1;
		}
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			e = errno;
			if (e == EWOULDBLOCK) { /* a reaper came between: start again */
				close(fd);
				continue;
			}
			unlink(tmp);
			close(fd);
			set_error(err, errlen, "%s: cannot create board: cannot lock %s: %s", path, tmp, strerror(e));
			return errno = e, -1;
		}
		if (write_fresh(fd) != 0) {
			e = errno;
			unlink(tmp);
			close(fd);
			set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
			return errno = e, -1;
		}
		int moved = renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE), removed = 0;
		if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
			moved = link(tmp, path);
			e = errno;
			unlink(tmp);
			removed = 1;
			errno = e;
		}
		if (moved == 0) {
			return fd;
		}
		e = errno;
		/* Never a second time: the name may be another maker's by now. */
		if (e != ENOENT && !removed)
			unlink(tmp);
		close(fd);
		if (e == ENOENT)
			continue; /* reaped under us */
		if (e != EEXIST)
			set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	set_error(err, errlen, "%s: cannot create board: another program is making it and does not finish", path);
	return errno = EWOULDBLOCK, -1;
}

static int create_board(const char *path, char *err, size_t errlen)
{
	int fd = link_unnamed(path, err, errlen);
	return fd < 0 && errno == ENOTSUP ? link_named(path, err, errlen) : fd;
}

/*
 * Opens the board read-write, making it if there is none and create is
 * set.  What is at path is looked at before it is opened, so a FIFO or a
 * device is never opened, nor its other end released.
 */
static int open_board(const char *path, int create, char *err, size_t errlen)
{
	const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

	for (int tries = 0; tries < 100; tries++) {
		struct stat ls, st;
		int fd;

		if (lstat(path, &ls) != 0) {
			if (errno != ENOENT || !create) {
				set_error(err, errlen, "%s: %s", path, strerror(errno));
				return -1;
			}
			fd = create_board(path, err, errlen);
			if (fd >= 0 || errno != EEXIST)
				return fd;
			continue; /* another process made it first */
		}
		if (S_ISLNK(ls.st_mode)) {
			set_error(err, errlen, "%s: is a symbolic link; a board must be a plain file", path);
			return -1;
		}
		if (!S_ISREG(ls.st_mode)) {
			set_error(err, errlen, "%s: not a regular file", path);
			return -1;
		}
		fd = hw_above_standard(open(path, flags));
		if (fd < 0 && (errno == ENOENT || errno == ELOOP))
			continue; /* changed between the look and the open */
		if (fd < 0) {
			set_error(err, errlen, "%s: %s", path, strerror(errno));
			return -1;
		}
		if (fstat(fd, &st) == 0 && st.st_dev == ls.st_dev && st.st_ino == ls.st_ino)
			return fd;
		close(fd);
	}
	set_error(err, errlen, "%s: keeps changing while being opened", path);
	return -1;
}

/* Maps the sound board open on fd; NULL with err set. */
static struct hw_board *map_board(int fd, const char *path, char *err, size_t errlen)
{
	struct hw_board img;
	struct stat st;
	void *map;

	if (fit_for_board(fd, path, &st, err, errlen) != 0 ||
	    check_image(fd, &st, path, &img, REPAIR, err, errlen) != 0)
		return NULL;
	/* Writes through the map must never meet a hole on a full disk: a board
	   written whole has none, one made sparse by hand gets its blocks now. */
	if ((off_t)st.st_blocks * 512 < st.st_size && fallocate(fd, 0, 0, sizeof(struct hw_board)) != 0 &&
	    errno != EOPNOTSUPP && errno != ENOSYS) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return NULL;
	}
	map = mmap(NULL, sizeof(struct hw_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
	if (map == MAP_FAILED) {
		set_error(err, errlen, "%s: cannot map: %s", path, strerror(errno));
		return NULL;
	}
	return map;
}

struct hw_board *hw_board_open(const char *path, int *lock_fd, char *err, size_t errlen)
{
	int fd = open_board(path, 1, err, errlen);
	struct hw_board *map;

	if (fd < 0)
		return NULL;
	if (lock_bounded(fd, lock_fd ? LOCK_EX : LOCK_SH) != 0) {
		lock_error(path, err, errlen);
		close(fd);
		return NULL;
	}
	map = map_board(fd, path, err, errlen);
	if (map && lock_fd) {
		*lock_fd = fd;
		return map;
	}
	/* The mapping keeps the open file, and with it the lock, for the
	   process's life: it must go now, not at exit. */
	flock(fd, LOCK_UN);
	close(fd);
	return map;
}

struct hw_board *hw_board_peek(const char *path, char *err, size_t errlen)
{
	int fd = open_board(path, 1, err, errlen);
	struct hw_board *map;

	if (fd < 0)
		return NULL;
	map = map_board(fd, path, err, errlen);
	close(fd);
	return map;
}

/*
 * Copies a board word by word, each one atomically, a ranger unpaired
 * while its parts change and paired last: a process using dst meanwhile
 * sees a sound board at every step.  The magic is the same in both.
 */
static void copy_words(struct hw_board *dst, const struct hw_board *src)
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
		COPY(pin[i].fault_left);
		COPY(pin[i].fault);
		COPY(pin[i].stall_us);
		COPY(pin[i].stall_at_us);
		COPY(pin[i].echo_ns);
		COPY(pin[i].rise_ns);
		COPY(pin[i].pulse_end_ns);
		COPY(pin[i].wall_at_ns);
		COPY(pin[i].wall_step_ns);
		COPY(pin[i].leftover_ns);
		COPY(pin[i].spare);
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

/*
 * Writes img into the board at path in place, under the lock, if the file
 * there is a board (sound or damaged) or there is none: never truncated
 * under the programs using it, and never someone's other file.
 */
static int replace(const char *path, const struct hw_board *img, char *err, size_t errlen)
{
	struct stat st;
	struct hw_board *map;
	int fd = open_board(path, 1, err, errlen);

	if (fd < 0)
		return -1;
	if (lock_bounded(fd, LOCK_EX) != 0) {
		lock_error(path, err, errlen);
		goto fail;
	}
	if (fit_for_board(fd, path, &st, err, errlen) != 0)
		goto fail;
	if (!starts_as_board(fd)) {
		set_error(err, errlen, "%s: not a board file; not replacing it", path);
		goto fail;
	}
	if (st.st_size != (off_t)sizeof *img) {
		/* A board of the wrong size is refused by every program: none uses it. */
		if (pwrite(fd, img, sizeof *img, 0) != (ssize_t)sizeof *img || ftruncate(fd, sizeof *img) != 0) {
			set_error(err, errlen, "%s: cannot write: %s", path, strerror(errno));
			goto fail;
		}
		close(fd);
		return 0;
	}
	map = mmap(NULL, sizeof *map, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		set_error(err, errlen, "%s: cannot map: %s", path, strerror(errno));
		goto fail;
	}
	copy_words(map, img);
	munmap(map, sizeof *map);
	close(fd);
	return 0;
fail:
	close(fd);
	return -1;
}

int hw_board_reset(const char *path, char *err, size_t errlen)
{
	struct hw_board fresh;
	hw_board_init(&fresh);
	return replace(path, &fresh, err, errlen);
}

/*
 * The regular file at path, opened read-only once lstat says it is one, so
 * that a FIFO or device is never opened, its fstat in *st; refusal ends the
 * message of a file that is not regular.  -1 with err set.
 */
static int open_regular(const char *path, const char *refusal, struct stat *st, char *err, size_t errlen)
{
	struct stat ls;
	int fd;

	if (lstat(path, &ls) != 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if (!S_ISREG(ls.st_mode)) {
		set_error(err, errlen, "%s: not a regular file%s", path, refusal);
		return -1;
	}
	fd = hw_above_standard(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (fd < 0) {
		set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if (fstat(fd, st) != 0 || st->st_dev != ls.st_dev || st->st_ino != ls.st_ino) {
		set_error(err, errlen, "%s: changed while being opened", path);
		close(fd);
		return -1;
	}
	return fd;
}

/* The sound board in the regular file at path, read whole. */
static int read_board_file(const char *path, struct hw_board *img, char *err, size_t errlen)
{
	struct stat st;
	int fd = open_regular(path, "", &st, err, errlen);

	if (fd < 0)
		return -1;
	int r = check_image(fd, &st, path, img, "", err, errlen);
	close(fd);
	return r;
}

int hw_board_load(const char *path, const char *file, char *err, size_t errlen)
{
	struct hw_board img;
	if (read_board_file(file, &img, err, errlen) != 0)
		return -1;
	return replace(path, &img, err, errlen);
}

int hw_board_save(const char *path, const char *file, char *err, size_t errlen)
{
	struct hw_board img, *b;
	struct stat ls;
	char tmp[PATH_MAX];
	int lock, fd, e;

	/* An existing file is replaced only if it is a board; whether it is this
	   board, which renamed over would go from under the programs using it,
	   is looked at once the board is open below. */
	if (lstat(file, &ls) == 0) {
		int old = open_regular(file, "; not replacing it", &ls, err, errlen);
		if (old < 0)
			return -1;
		e = !starts_as_board(old);
		close(old);
		if (e) {
			set_error(err, errlen, "%s: not a board file; not replacing it", file);
			return -1;
		}
	} else if (errno != ENOENT) {
		set_error(err, errlen, "%s: %s", file, strerror(errno));
		return -1;
	}

	if (strcmp(file, path) == 0) {
		set_error(err, errlen, "%s: is the board itself; not replacing it", file);
		return -1;
	}
	/* The copy's file first: a save refused for its file makes no board. */
	if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", file) >= (int)sizeof tmp) {
		set_error(err, errlen, "%s: path too long", file);
		return -1;
	}
	fd = hw_above_standard(mkostemp(tmp, O_CLOEXEC));
	if (fd < 0) {
		set_error(err, errlen, "%s: cannot save: %s", file, strerror(errno));
		return -1;
	}

	/* A copy taken while no edit is under way: one board, not two halves. */
	b = hw_board_open(path, &lock, err, errlen);
	if (!b) {
		unlink(tmp);
		close(fd);
		return -1;
	}
	{
		/* Looked at with the board open, since it may have been made
		   just now at the very name the copy would go to. */
		struct stat bs, fs;
		e = fstat(lock, &bs) == 0 && lstat(file, &fs) == 0 && bs.st_dev == fs.st_dev && bs.st_ino == fs.st_ino;
		if (!e)
			copy_words(&img, b);
		flock(lock, LOCK_UN);
		close(lock);
		munmap(b, sizeof *b);
		if (e) {
			unlink(tmp);
			close(fd);
			set_error(err, errlen, "%s: is the board itself; not replacing it", file);
			return -1;
		}
	}
	memcpy(img.magic, board_magic, sizeof board_magic);

	if (fchmod(fd, 0600) != 0 || write_all(fd, &img, sizeof img) != 0 || fsync(fd) != 0 || rename(tmp, file) != 0) {
		e = errno;
		unlink(tmp);
		close(fd);
		set_error(err, errlen, "%s: cannot save: %s", file, strerror(e));
		return -1;
	}
	close(fd);
	return 0;
}
