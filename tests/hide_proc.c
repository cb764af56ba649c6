/*
 * Preloaded by the tests, with HW_HIDE_PROC set, into a sanitized program to
 * run it without /proc, as in a chroot: a sanitizer reads its options there
 * as it starts, so /proc goes only once the sanitizer is up, in a mount
 * namespace of the process's own (root only).  A program without a
 * sanitizer (env, sh before it in a chain) leaves /proc as it is.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

extern void __asan_init(void) __attribute__((weak));

__attribute__((constructor)) static void hide_proc(void)
{
	if (!getenv("HW_HIDE_PROC") || !__asan_init)
		return;
	__asan_init(); /* up already, or now: it does its start once */
	if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
	    umount2("/proc", MNT_DETACH) != 0) {
		perror("hide_proc");
		_exit(125);
	}
}
