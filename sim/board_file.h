/*
 * The board file: where it is, and how a program opens, maps, locks,
 * resets, saves and loads it.  A file that is not a sound board is refused
 * and left as it is.
 */
#ifndef HW_SIM_BOARD_FILE_H
#define HW_SIM_BOARD_FILE_H

#include <stddef.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Each function that can fail writes one line without a newline into
 * err (what is wrong, with the board's path where it helps) and returns
 * NULL or -1.
 */

/* The board's path: $HW_SIM_BOARD, else a per-user default. */
int hw_board_path(char *path, size_t len, char *err, size_t errlen);

/*
 * Maps the board at path, creating it at power-on if there is none.  Only
 * a sound board file is mapped (what one is: hw_sim(1), FILES); any other is
 * refused and left as it is.  With lock_fd non-NULL the file stays locked
 * for exclusive use until the caller closes *lock_fd; otherwise it is
 * checked under a shared lock, released before this returns, and no
 * descriptor is kept.  No lock is waited for longer than 2 s.  No descriptor
 * it opens is ever 0, 1 or 2.
 */
struct hw_board *hw_board_open(const char *path, int *lock_fd, char *err, size_t errlen);

/* The same, taking no lock: to read the board's words, each atomically. */
struct hw_board *hw_board_peek(const char *path, char *err, size_t errlen);

/*
 * Makes the file at path a fresh board, if it is one (sound or damaged) or
 * absent, in place under the exclusive lock, word by word.
 */
int hw_board_reset(const char *path, char *err, size_t errlen);

/* Writes a copy of the board to file, mode 0600, whole or not at all; an existing file must be a board. */
int hw_board_save(const char *path, const char *file, char *err, size_t errlen);

/* Writes the sound board in file into the board at path, as a reset does. */
int hw_board_load(const char *path, const char *file, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
