/*
 * How the simulated board meets the file system: the one checked open that
 * every path it is given goes through (the board, a file to load or save,
 * the trace, a new board's scratch file), descriptors kept off the standard
 * three, whole writes, short sleeps for bounded waits, and the escape that
 * keeps a path in a message on one line.
 */
#ifndef HW_SIM_FILE_H
#define HW_SIM_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a checked open may find at its path, as a set. */
enum hw_kind { HW_KIND_REGULAR = 1, HW_KIND_FIFO = 2, HW_KIND_TERMINAL = 4 };

/* Why a checked open gave -1; each caller words it for its own file. */
enum hw_refusal {
	HW_OPEN_FAILED,  /* a call failed: errno says why (ENOENT at the look: nothing is there) */
	HW_OPEN_LINK,    /* a symbolic link */
	HW_OPEN_KIND,    /* not of the kinds asked for */
	HW_OPEN_CHANGED, /* what was opened is not what was looked at: look again, or refuse */
	HW_OPEN_KERNEL   /* a regular file of the kernel's (/proc, /sys): writing it acts on the machine */
};

/*
 * Opens path with flags (O_RDONLY, O_RDWR or O_WRONLY, with O_APPEND; with
 * O_CREAT a file is made, 0600 less the umask, when nothing is there, and
 * with O_EXCL as well only a file made just now will do).  What is there is
 * looked at (lstat) before it is opened, so that a link is never followed
 * and a FIFO or device of another kind is never opened (opening one may act:
 * a watchdog starts counting, a FIFO's writer is let go); it is opened
 * without following links or blocking, then checked to be what was looked
 * at and on a real file system.  The descriptor, close-on-exec, is never 0,
 * 1 or 2, and keeps O_NONBLOCK; its fstat is in *st.  On -1, *why says why.
 */
int hw_open_checked(const char *path, int flags, unsigned kinds, struct stat *st, enum hw_refusal *why);

/* a and b, two stats, are of one file. */
static inline int hw_same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * fd moved above the standard three (closing fd), errno kept on failure: a
 * file opened as 0, 1 or 2 would receive a program's own input or output.
 */
int hw_above_standard(int fd);

/* A file system whose files are the kernel's or a device's (statfs's f_type): never a board, never written. */
int hw_pseudo_fs(uint32_t type);

/* All of buf, through short writes and interruptions; -1 with errno. */
int hw_write_all(int fd, const void *buf, size_t len);

/*
 * How long any process waits for another on the board: never without bound.
 * Counted in short sleeps, not by a clock, since the process's own clocks
 * may be the board's virtual one, which stands still.
 */
enum { HW_WAIT_MS = 2000 };
void hw_sleep_ms(void);

/* The directory path names, cut to fit len: "." for a bare name. */
void hw_dir_of(const char *path, char *dir, size_t len);

/* src with control bytes as \n, \t, \r or \xNN, cut to fit len; gives dst's length. */
size_t hw_escape(char *dst, size_t len, const char *src);

/* The message of a failure into err, escaped whole: the paths in it may hold any byte. */
__attribute__((format(printf, 3, 4))) void hw_set_error(char *err, size_t len, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
