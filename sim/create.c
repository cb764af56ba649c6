/*
 * Making a new file whole at a path: a new board, or a saved copy.  Where the
 * C library can open an unnamed file and /proc can name it, it is written
 * unnamed, then linked in; elsewhere (no O_TMPFILE on the file system, no
 * /proc in a chroot) through a scratch file beside it, renamed into place.
 */
#include "create.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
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
 * An unnamed file in path's directory; -1 with errno ENOTSUP where the file
 * system cannot make one or there is no /proc to name it by later.
 */
static int open_unnamed(const char *path)
{
	char dir[PATH_MAX];
	int fd;

	if (strlen(path) >= sizeof dir)
		return errno = ENAMETOOLONG, -1;
	if (access("/proc/self/fd", F_OK) != 0)
		return errno = ENOTSUP, -1;
	hw_dir_of(path, dir, sizeof dir);
	fd = hw_above_standard(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL))
		errno = ENOTSUP;
	return fd;
}

/* The unnamed file fd named path; -1 with errno EEXIST when path is taken, ENOTSUP with no /proc to name it by. */
static int link_fd(int fd, const char *path)
{
	char self[64];

	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
		return 0;
	if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
		errno = ENOTSUP;
	return -1;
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
	int fd = open_unnamed(path), e;

	if (fd < 0) {
		e = errno;
		if (e != ENOTSUP)
			hw_set_error(err, errlen, "%s: cannot create board: %s", path, strerror(e));
		return errno = e, -1;
	}
	if (write_fresh(fd) != 0 || link_fd(fd, path) != 0) {
		e = errno;
		close(fd);
		if (e != EEXIST && e != ENOTSUP)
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

/*
 * A saved copy is named only once whole, so that a save killed while it
 * writes or syncs (seconds on a slow card) leaves nothing: linked straight
 * in where nothing is at path, else linked at a scratch name and at once
 * renamed over what is there.  Signals that can wait wait for that to pass.
 */
static int link_over(int fd, const char *path)
{
	char scratch[PATH_MAX];
	unsigned int tag;

	if (link_fd(fd, path) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;
	for (int tries = 0; tries < 100; tries++) {
		if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != (ssize_t)sizeof tag)
			tag = (unsigned int)getpid() * 2654435761u + (unsigned int)tries;
		if (snprintf(scratch, sizeof scratch, "%s.%06x", path, tag & 0xffffffu) >= (int)sizeof scratch)
			return errno = ENAMETOOLONG, -1;
		if (link_fd(fd, scratch) == 0) {
			if (rename(scratch, path) == 0)
				return 0;
			int e = errno;
			unlink(scratch);
			return errno = e, -1;
		}
		if (errno != EEXIST)
			return -1;
	}
	return errno = EEXIST, -1;
}

static int put_unnamed(int fd, const char *path, const void *buf, size_t len)
{
	sigset_t all, was;
	int r, e;

	if (fchmod(fd, 0600) != 0 || hw_write_all(fd, buf, len) != 0 || fsync(fd) != 0)
		return -1;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &was);
	r = link_over(fd, path);
	e = errno;
	sigprocmask(SIG_SETMASK, &was, NULL);
	return errno = e, r;
}

/*
 * Where nothing can be unnamed, the copy is written in a scratch file beside
 * path, which the signals that end a process but can be caught remove first.
 */
static char named_scratch[PATH_MAX];
static const int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

static void drop_scratch(int sig)
{
	unlink(named_scratch);
	signal(sig, SIG_DFL);
	raise(sig); /* blocked in here: it ends the process on return, as it would have */
}

static int put_named(const char *path, const void *buf, size_t len)
{
	struct sigaction drop, old[sizeof ending / sizeof ending[0]];
	sigset_t all, was;
	int fd, r, e;

	if (snprintf(named_scratch, sizeof named_scratch, "%s.XXXXXX", path) >= (int)sizeof named_scratch)
		return errno = ENAMETOOLONG, -1;
	memset(&drop, 0, sizeof drop);
	drop.sa_handler = drop_scratch;
	sigfillset(&drop.sa_mask);
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &was);
	fd = hw_above_standard(mkostemp(named_scratch, O_CLOEXEC));
	if (fd < 0) {
		e = errno;
		sigprocmask(SIG_SETMASK, &was, NULL);
		return errno = e, -1;
	}
	for (size_t i = 0; i < sizeof ending / sizeof ending[0]; i++) {
		sigaction(ending[i], NULL, &old[i]);
		/* A signal the caller ignores stays ignored. */
		if (old[i].sa_handler == SIG_DFL)
			sigaction(ending[i], &drop, NULL);
	}
	sigprocmask(SIG_SETMASK, &was, NULL);
	r = fchmod(fd, 0600) != 0 || hw_write_all(fd, buf, len) != 0 || fsync(fd) != 0 ? -1 : 0;
	sigprocmask(SIG_BLOCK, &all, NULL);
	if (r == 0)
		r = rename(named_scratch, path);
	e = errno;
	if (r != 0)
		unlink(named_scratch);
	for (size_t i = 0; i < sizeof ending / sizeof ending[0]; i++)
		sigaction(ending[i], &old[i], NULL);
	close(fd);
	sigprocmask(SIG_SETMASK, &was, NULL);
	return errno = e, r;
}

int hw_put_file(const char *path, const void *buf, size_t len)
{
	int fd = open_unnamed(path), r, e;

	if (fd < 0)
		return errno == ENOTSUP ? put_named(path, buf, len) : -1;
	r = put_unnamed(fd, path, buf, len);
	e = errno;
	close(fd);
	if (r != 0 && e == ENOTSUP)
		return put_named(path, buf, len);
	return errno = e, r;
}
