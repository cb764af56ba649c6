/*
 * Making a new board: where the C library can open an unnamed file and
 * /proc can name it, in one step (written whole, then linked in); elsewhere
 * (no O_TMPFILE on the file system, no /proc in a chroot) through a
 * scratch file beside it, renamed into place.
 */
#include "create.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "file.h"

/* A new board: exactly 0600 whatever the umask, written whole. */
static int write_fresh(int fd)
{
	struct hw_board fresh;
	hw_board_init(&fresh);
	if (fchmod(fd, 0600) != 0)
		return -1;
	return hw_write_all(fd, &fresh, sizeof fresh);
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
	hw_dir_of(path, dir, sizeof dir);
	fd = hw_above_standard(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (fd < 0) {
		e = errno;
		if (e == EISDIR || e == EOPNOTSUPP || e == EINVAL)
			return errno = ENOTSUP, -1;
		hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (write_fresh(fd) != 0 || linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
		e = errno;
		close(fd);
		if (e == ENOENT && access("/proc/self/fd", F_OK) != 0)
			return errno = ENOTSUP, -1;
		if (e != EEXIST)
			hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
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
	struct stat st, now;
	enum hw_refusal why;
	int busy;
	/* Read-write: where locks are emulated (NFS), an exclusive one needs it. */
	int fd = hw_open_checked(tmp, O_RDWR, HW_KIND_REGULAR, &st, &why);

	if (fd < 0 && why == HW_OPEN_FAILED && errno != ENOENT) {
		hw_set_error(err, errlen, "%s: %s", tmp, strerror(errno));
		return -1;
	}
	if (fd < 0 && why != HW_OPEN_FAILED && why != HW_OPEN_CHANGED) {
		hw_set_error(err, errlen, "%s: cannot create board: %s is in the way", path, tmp);
		return -1;
	}
	if (fd < 0)
		return 0; /* gone, or going: look again */
	if (st.st_uid != geteuid()) {
		close(fd);
		hw_set_error(err, errlen, "%s: cannot create board: %s is in the way", path, tmp);
		return -1;
	}
	busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
	if (busy && errno != EWOULDBLOCK) {
		hw_set_error(err, errlen, "%s: cannot lock: %s", tmp, strerror(errno));
		close(fd);
		return -1;
	}
	/* Only the one locked here: the name may be a new maker's by now. */
	if (!busy && lstat(tmp, &now) == 0 && hw_same_file(&st, &now))
		unlink(tmp);
	close(fd);
	return busy;
}

static int link_named(const char *path, char *err, size_t errlen)
{
	char tmp[PATH_MAX];
	struct stat st;
	enum hw_refusal why;
	int fd, e;

	if (snprintf(tmp, sizeof tmp, "%s" NEW_SUFFIX, path) >= (int)sizeof tmp) {
		hw_set_error(err, errlen, "%s: path too long", path);
		return errno = ENAMETOOLONG, -1;
	}
	for (int i = 0; i <= HW_WAIT_MS; i++) {
		int r = reap_new(tmp, path, err, errlen);
		if (r < 0)
			return errno = EPERM, -1;
		if (r > 0) {
			hw_sleep_ms();
			if (access(path, F_OK) == 0)
				return errno = EEXIST, -1;
			continue;
		}
		fd = hw_open_checked(tmp, O_RDWR | O_CREAT | O_EXCL, HW_KIND_REGULAR, &st, &why);
		if (fd < 0 && why == HW_OPEN_FAILED && errno == EEXIST)
			continue;
		if (fd < 0) {
			e = why == HW_OPEN_FAILED ? errno : EPERM;
			hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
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
			hw_set_error(err, errlen, "%s: cannot create board: cannot lock %s: %s", path, tmp,
				     strerror(e));
			return errno = e, -1;
		}
		if (write_fresh(fd) != 0) {
			e = errno;
			unlink(tmp);
			close(fd);
			hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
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
			hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	hw_set_error(err, errlen, "%s: cannot create board: another program is making it and does not finish", path);
	return errno = EWOULDBLOCK, -1;
}

int hw_board_create(const char *path, char *err, size_t errlen)
{
	int fd = link_unnamed(path, err, errlen);

	if (fd < 0 && errno == ENOTSUP)
		fd = link_named(path, err, errlen);
	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}
