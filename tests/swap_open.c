/*
 * Preloaded into a program by the tests: the first open() of the path in
 * HW_SWAP_PATH first renames HW_SWAP_LINK (a symbolic link) over that path,
 * as a hostile user racing the program would between its look at the path
 * and its open.  What the program then opens shows whether it follows links.
 * With HW_SWAP_ON_CREATE set it waits for the first open that would make the
 * file, as a second run making it at that moment would.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

typedef int (*open_fn)(const char *, int, ...);

static void swap_once(const char *path, int flags)
{
	static int swapped;
	const char *target = getenv("HW_SWAP_PATH"), *link = getenv("HW_SWAP_LINK");

	if (swapped || !target || !link || strcmp(path, target) != 0)
		return;
	if (getenv("HW_SWAP_ON_CREATE") && !(flags & O_CREAT))
		return;
	swapped = 1;
	if (rename(link, target) != 0)
		perror("swap_open: rename");
}

static int forward(const char *name, const char *path, int flags, mode_t mode)
{
	open_fn real = (open_fn)dlsym(RTLD_NEXT, name);

	swap_once(path, flags);
	return real(path, flags, mode);
}

static mode_t mode_of(int flags, va_list ap)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...);
int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_of(flags, ap);
	va_end(ap);
	return forward("open", path, flags, mode);
}

int open64(const char *path, int flags, ...);
int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_of(flags, ap);
	va_end(ap);
	return forward("open64", path, flags, mode);
}

/* What a fortified open() calls. */
int __open_2(const char *path, int flags);
int __open_2(const char *path, int flags)
{
	return forward("open", path, flags, 0);
}

int __open64_2(const char *path, int flags);
int __open64_2(const char *path, int flags)
{
	return forward("open64", path, flags, 0);
}
