/*
 * The simulated board's one way to open a path it is given, and the small
 * file and message helpers its callers share (file.h says what each does).
 */
#include "file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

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

void hw_set_error(char *err, size_t len, const char *fmt, ...)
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

/* The character devices that are terminals: virtual consoles, /dev/tty and the console, and pseudo-terminals. */
static int terminal_device(dev_t dev)
{
	unsigned int kind = major(dev);

	return kind == 4 || (kind == 5 && minor(dev) <= 1) || (kind >= 136 && kind <= 143);
}

static int kind_allowed(const struct stat *st, unsigned kinds)
{
	if (S_ISREG(st->st_mode))
		return (kinds & HW_KIND_REGULAR) != 0;
	if (S_ISFIFO(st->st_mode))
		return (kinds & HW_KIND_FIFO) != 0;
	if (S_ISCHR(st->st_mode))
		return (kinds & HW_KIND_TERMINAL) != 0 && terminal_device(st->st_rdev);
	return 0;
}

static int refuse(int fd, enum hw_refusal *why, enum hw_refusal what)
{
	int e = errno;

	if (fd >= 0)
		close(fd);
	*why = what;
	errno = e;
	return -1;
}

/* fd, just opened, against what was looked at (named), or a file made just now (named NULL). */
static int verify(int fd, const struct stat *named, struct stat *st, enum hw_refusal *why)
{
	struct statfs fs;

	if (fd < 0 || fstat(fd, st) != 0 || fstatfs(fd, &fs) != 0)
		return refuse(fd, why, HW_OPEN_FAILED);
	if (named ? !hw_same_file(st, named) || (S_ISCHR(st->st_mode) && !isatty(fd)) : !S_ISREG(st->st_mode))
		return refuse(fd, why, HW_OPEN_CHANGED);
	if (S_ISREG(st->st_mode) && hw_pseudo_fs((uint32_t)fs.f_type))
		return refuse(fd, why, HW_OPEN_KERNEL);
	return fd;
}

int hw_open_checked(const char *path, int flags, unsigned kinds, struct stat *st, enum hw_refusal *why)
{
	const int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create = O_CREAT | O_EXCL;
	struct stat named;
	int fd;

	if ((flags & create) == create)
		return verify(hw_above_standard(open(path, flags | always, 0600)), NULL, st, why);
	for (int looks = 0; lstat(path, &named) != 0; looks++) {
		if (errno != ENOENT || !(flags & O_CREAT))
			return refuse(-1, why, HW_OPEN_FAILED);
		fd = hw_above_standard(open(path, flags | create | always, 0600));
		/* EEXIST: another program made it first, and it is looked at anew, once. */
		if (fd >= 0 || errno != EEXIST || looks > 0)
			return verify(fd, NULL, st, why);
	}
	if (S_ISLNK(named.st_mode))
		return refuse(-1, why, HW_OPEN_LINK);
	if (!kind_allowed(&named, kinds))
		return refuse(-1, why, HW_OPEN_KIND);
	fd = hw_above_standard(open(path, (flags & ~create) | always));
	/* Gone, or a link now, between the look and the open. */
	if (fd < 0 && (errno == ENOENT || errno == ELOOP))
		return refuse(-1, why, HW_OPEN_CHANGED);
	return verify(fd, &named, st, why);
}

int hw_write_all(int fd, const void *buf, size_t len)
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

void hw_dir_of(const char *path, char *dir, size_t len)
{
	const char *slash = strrchr(path, '/');

	if (!slash)
		snprintf(dir, len, ".");
	else
		snprintf(dir, len, "%.*s", slash == path ? 1 : (int)(slash - path), path);
}

void hw_sleep_ms(void)
{
	const struct timespec ms = {0, 1000000};
	nanosleep(&ms, NULL);
}
