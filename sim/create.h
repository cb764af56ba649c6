/*
 * Making a new file at a path, a board or a saved copy, whole and 0600, so
 * that no program ever sees one half written and one killed half way leaves
 * nothing in the way.
 */
#ifndef HW_SIM_CREATE_H
#define HW_SIM_CREATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A fresh board at path, where there is none: 0.  -1 with errno EEXIST when
 * another program made one first (err untouched: open that one), else with
 * one line in err.
 */
int hw_board_create(const char *path, char *err, size_t errlen);

/*
 * The len bytes of buf, synced, as the file at path, replacing what is there
 * in one step: 0, or -1 with errno.  Killed, it leaves path as it was or
 * whole, and nothing beside it; but for a SIGKILL in the moment between a
 * replacing copy's scratch name and its rename, or, where unnamed files
 * cannot be made, at any time before the rename.
 */
int hw_put_file(const char *path, const void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
