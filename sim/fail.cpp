// How hw_sim fails: one line, after the board's lock is let go.
#include "fail.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/file.h>
#include <unistd.h>

#include "file.h"

namespace hwsim {

// The descriptor that carries the lock, or -1 when none is held.
int held_lock = -1;

void release_board()
{
	if (held_lock >= 0) {
		flock(held_lock, LOCK_UN);
		close(held_lock);
		// Back to -1, so that a second call does nothing instead of closing a number that may by
		// then be another file's.
		held_lock = -1;
	}
}

void fail(Status status, const char *fmt, ...)
{
	char raw[PATH_MAX + 512], line[PATH_MAX + 512];
	int n = std::snprintf(line, sizeof line, "hw_sim: ");
	va_list ap;

	release_board();
	va_start(ap, fmt);
	std::vsnprintf(raw, sizeof raw, fmt, ap);
	va_end(ap);
	n += static_cast<int>(hw_escape(line + n, sizeof line - static_cast<std::size_t>(n) - 1, raw));
	// The newline overwrites the NUL that hw_escape left, so the line goes out by its length n.
	line[n++] = '\n';
	ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(n));
	(void)ignored;
	// exit does not unwind the stack: destructors of the callers' local objects do not run.
	std::exit(status);
}

} // namespace hwsim
