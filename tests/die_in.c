/*
 * Preloaded into a program by the tests: the first call of the one named by
 * HW_DIE_IN (write, to a regular file; fsync; linkat; rename) raises the
 * signal HW_DIE_BY, before the call or, with HW_DIE_AFTER set, once it
 * returned, as a kill that came while the call was under way takes effect.
 * What the program leaves shows whether a kill there could harm it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

static int armed(const char *call)
{
	static int done;
	const char *in = getenv("HW_DIE_IN");

	if (done || !in || strcmp(in, call) != 0)
		return 0;
	done = 1;
	return 1;
}

static void die(void)
{
	raise(atoi(getenv("HW_DIE_BY") ? getenv("HW_DIE_BY") : "9"));
}

static int after(void)
{
	return getenv("HW_DIE_AFTER") != NULL;
}

#define FORWARD(type, name, call_args, ...)                                                                            \
	type (*real)(__VA_ARGS__) = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name);                                     \
	int fire = armed(#name);                                                                                       \
	if (fire && !after())                                                                                          \
		die();                                                                                                 \
	type r = real call_args;                                                                                       \
	if (fire && after())                                                                                           \
		die();                                                                                                 \
	return r

int fsync(int fd);
int fsync(int fd)
{
	FORWARD(int, fsync, (fd), int);
}

int rename(const char *from, const char *to);
int rename(const char *from, const char *to)
{
	FORWARD(int, rename, (from, to), const char *, const char *);
}

int linkat(int olddir, const char *from, int newdir, const char *to, int flags);
int linkat(int olddir, const char *from, int newdir, const char *to, int flags)
{
	FORWARD(int, linkat, (olddir, from, newdir, to, flags), int, const char *, int, const char *, int);
}

ssize_t write(int fd, const void *buf, size_t len);
ssize_t write(int fd, const void *buf, size_t len)
{
	ssize_t (*real)(int, const void *, size_t) = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	struct stat st;

	/* Only the copy: the program's own output is no point to die at. */
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && armed("write"))
		die();
	return real(fd, buf, len);
}
