/*
 * Making a new board at a path, whole and 0600, so that no program ever
 * sees one half written and one killed half way leaves nothing in the way.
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

#ifdef __cplusplus
}
#endif

#endif
