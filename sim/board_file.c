/*
 * The board file: its path, the bounded lock, the checked open of the board
 * and its mapping, peek, reset, save and load.  What an image must hold is
 * image.c's; how a new board is made, create.c's.
 */
#include "board_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "create.h"
#include "file.h"
#include "image.h"

/* What a damaged board's refusal adds: the way out. */
#define REPAIR "; hw_sim reset makes a fresh one"

/* flock, waiting at most HW_WAIT_MS; errno EWOULDBLOCK when the wait ran out. */
static int lock_bounded(int fd, int op)
{
	for (int i = 0;; i++) {
		if (flock(fd, op | LOCK_NB) == 0)
			return 0;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return -1;
		if (i >= HW_WAIT_MS) {
			errno = EWOULDBLOCK;
			return -1;
		}
		hw_sleep_ms();
	}
}

static void lock_error(const char *path, char *err, size_t errlen)
{
	if (errno == EWOULDBLOCK)
		hw_set_error(err, errlen,
			     "%s: board busy: another program has held it locked for %d s; not waiting longer", path,
			     HW_WAIT_MS / 1000);
	else
		hw_set_error(err, errlen, "%s: cannot lock: %s", path, strerror(errno));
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
			hw_set_error(err, errlen, "board path is too long");
			return -1;
		}
		memcpy(path, env, n_env + 1);
		return 0;
	} else if (dir && dir[0] == '/')
		n = snprintf(path, len, "%s/hw-sim-board", dir);
	else if (home && home[0] == '/')
		n = snprintf(path, len, "%s/.hw-sim-board", home);
	else {
		hw_set_error(err, errlen, "no board file: set %s to its path", HW_BOARD_ENV);
		return -1;
	}
	if (n < 0 || (size_t)n >= len) {
		hw_set_error(err, errlen, "board path is too long");
		return -1;
	}
	return 0;
}

/*
 * That fd, opened as a regular file on a real file system, is one a board
 * may be: owned by us and writable by no one else, since whoever else may
 * write it may truncate or rewrite it under every program using it.  Its
 * fstat, taken now (under the caller's lock), in *st.
 */
static int fit_for_board(int fd, const char *path, struct stat *st, char *err, size_t errlen)
{
	if (fstat(fd, st) != 0) {
		hw_set_error(err, errlen, "%s: %s", path, strerror(errno));
		return -1;
	}
	if (st->st_uid != geteuid()) {
		hw_set_error(err, errlen, "%s: owned by uid %u, not by this user (uid %u); a board must be one's own",
			     path, (unsigned)st->st_uid, (unsigned)geteuid());
		return -1;
	}
	if (st->st_mode & (S_IWGRP | S_IWOTH)) {
		hw_set_error(err, errlen,
			     "%s: writable by group or others; a board must be its owner's alone (chmod 600)", path);
		return -1;
	}
	return 0;
}

/* Opens the board read-write, making it if there is none. */
static int open_board(const char *path, char *err, size_t errlen)
{
	for (int tries = 0; tries < 100; tries++) {
		struct stat st;
		enum hw_refusal why;
		int fd = hw_open_checked(path, O_RDWR, HW_KIND_REGULAR, &st, &why);

		if (fd >= 0)
			return fd;
		switch (why) {
		case HW_OPEN_CHANGED:
			continue;
		case HW_OPEN_LINK:
			hw_set_error(err, errlen, "%s: is a symbolic link; a board must be a plain file", path);
			return -1;
		case HW_OPEN_KIND:
		case HW_OPEN_KERNEL:
			hw_set_error(err, errlen, "%s: not a regular file", path);
			return -1;
		case HW_OPEN_FAILED:
			break;
		}
		if (errno != ENOENT) {
			hw_set_error(err, errlen, "%s: %s", path, strerror(errno));
			return -1;
		}
		/* Made here or by another program first, it is opened as any board is. */
		if (hw_board_create(path, err, errlen) != 0 && errno != EEXIST)
			return -1;
	}
	hw_set_error(err, errlen, "%s: keeps changing while being opened", path);
	return -1;
}

/* Maps the sound board open on fd; NULL with err set. */
static struct hw_board *map_board(int fd, const char *path, char *err, size_t errlen)
{
	struct hw_board img;
	struct stat st;
	void *map;

	if (fit_for_board(fd, path, &st, err, errlen) != 0 ||
	    hw_image_check(fd, &st, path, &img, REPAIR, err, errlen) != 0)
		return NULL;
	/* Writes through the map must never meet a hole on a full disk: a board
	   written whole has none, one made sparse by hand gets its blocks now. */
	if ((off_t)st.st_blocks * 512 < st.st_size && fallocate(fd, 0, 0, sizeof(struct hw_board)) != 0 &&
	    errno != EOPNOTSUPP && errno != ENOSYS) {
		hw_set_error(err, errlen, "%s: %s", path, strerror(errno));
		return NULL;
	}
	map = mmap(NULL, sizeof(struct hw_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
	if (map == MAP_FAILED) {
		hw_set_error(err, errlen, "%s: cannot map: %s", path, strerror(errno));
		return NULL;
	}
	return map;
}

struct hw_board *hw_board_open(const char *path, int *lock_fd, char *err, size_t errlen)
{
	int fd = open_board(path, err, errlen);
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
	int fd = open_board(path, err, errlen);
	struct hw_board *map;

	if (fd < 0)
		return NULL;
	map = map_board(fd, path, err, errlen);
	close(fd);
	return map;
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
	int fd = open_board(path, err, errlen);

	if (fd < 0)
		return -1;
	if (lock_bounded(fd, LOCK_EX) != 0) {
		lock_error(path, err, errlen);
		goto fail;
	}
	if (fit_for_board(fd, path, &st, err, errlen) != 0)
		goto fail;
	if (!hw_starts_as_board(fd)) {
		hw_set_error(err, errlen, "%s: not a board file; not replacing it", path);
		goto fail;
	}
	if (st.st_size != (off_t)sizeof *img) {
		/* A board of the wrong size is refused by every program: none uses it. */
		if (pwrite(fd, img, sizeof *img, 0) != (ssize_t)sizeof *img || ftruncate(fd, sizeof *img) != 0) {
			hw_set_error(err, errlen, "%s: cannot write: %s", path, strerror(errno));
			goto fail;
		}
		close(fd);
		return 0;
	}
	map = mmap(NULL, sizeof *map, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		hw_set_error(err, errlen, "%s: cannot map: %s", path, strerror(errno));
		goto fail;
	}
	hw_image_copy(map, img);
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
 * The regular file at path, opened read-only by the checked open, its fstat
 * in *st; refusal ends the message of a file that is not regular.  -1 with
 * err set.
 */
static int open_regular(const char *path, const char *refusal, struct stat *st, char *err, size_t errlen)
{
	enum hw_refusal why;
	int fd = hw_open_checked(path, O_RDONLY, HW_KIND_REGULAR, st, &why);

	if (fd >= 0)
		return fd;
	if (why == HW_OPEN_FAILED)
		hw_set_error(err, errlen, "%s: %s", path, strerror(errno));
	else if (why == HW_OPEN_CHANGED)
		hw_set_error(err, errlen, "%s: changed while being opened", path);
	else
		hw_set_error(err, errlen, "%s: not a regular file%s", path, refusal);
	return -1;
}

/*
 * The sound board in the regular file at path, read whole: one's own and
 * writable by no one else, as a board in use must be, since whoever else may
 * write it chose what the board becomes.
 */
static int read_board_file(const char *path, struct hw_board *img, char *err, size_t errlen)
{
	struct stat st;
	int fd = open_regular(path, "", &st, err, errlen);

	if (fd < 0)
		return -1;
	int r =
	    fit_for_board(fd, path, &st, err, errlen) == 0 ? hw_image_check(fd, &st, path, img, "", err, errlen) : -1;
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
	int lock, e;

	/* An existing file is replaced only if it is a board; whether it is this
	   board, which renamed over would go from under the programs using it,
	   is looked at once the board is open below. */
	if (lstat(file, &ls) == 0) {
		int old = open_regular(file, "; not replacing it", &ls, err, errlen);
		if (old < 0)
			return -1;
		e = !hw_starts_as_board(old);
		close(old);
		if (e) {
			hw_set_error(err, errlen, "%s: not a board file; not replacing it", file);
			return -1;
		}
	} else if (errno != ENOENT) {
		hw_set_error(err, errlen, "%s: %s", file, strerror(errno));
		return -1;
	}

	if (strcmp(file, path) == 0) {
		hw_set_error(err, errlen, "%s: is the board itself; not replacing it", file);
		return -1;
	}
	/* A save refused for its file makes no board: the directory is looked
	   at now, the scratch copy made only once the board has been copied,
	   so that a save killed while it waits for the lock leaves nothing. */
	if (strlen(file) >= sizeof tmp - sizeof ".XXXXXX") {
		hw_set_error(err, errlen, "%s: path too long", file);
		return -1;
	}
	hw_dir_of(file, tmp, sizeof tmp);
	if (faccessat(AT_FDCWD, tmp, W_OK | X_OK, AT_EACCESS) != 0) {
		hw_set_error(err, errlen, "%s: cannot save: %s", file, strerror(errno));
		return -1;
	}

	/* A copy taken while no edit is under way: one board, not two halves. */
	b = hw_board_open(path, &lock, err, errlen);
	if (!b)
		return -1;
	{
		/* Looked at with the board open, since it may have been made
		   just now at the very name the copy would go to. */
		struct stat bs, fs;
		e = fstat(lock, &bs) == 0 && lstat(file, &fs) == 0 && hw_same_file(&bs, &fs);
		if (!e)
			hw_image_copy(&img, b);
		flock(lock, LOCK_UN);
		close(lock);
		munmap(b, sizeof *b);
		if (e) {
			hw_set_error(err, errlen, "%s: is the board itself; not replacing it", file);
			return -1;
		}
	}
	hw_image_mark(&img);

	if (hw_put_file(file, &img, sizeof img) != 0) {
		hw_set_error(err, errlen, "%s: cannot save: %s", file, strerror(errno));
		return -1;
	}
	return 0;
}
