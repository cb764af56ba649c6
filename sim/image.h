/*
 * The board's image, apart from the file that holds it: what makes one sound
 * and the word-by-word copy that writes one into a board in use.  The layout
 * and the power-on state are board.h's.
 */
#ifndef HW_SIM_IMAGE_H
#define HW_SIM_IMAGE_H

#include <stddef.h>
#include <sys/stat.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file open on fd starts as a board does: sound or damaged, it is one to replace. */
int hw_starts_as_board(int fd);

/*
 * The file open on fd, a regular file whose fstat is st, holds a sound
 * board: its image read into *img.  Else -1, with one line in err naming
 * path, ended by repair when the file is a board, damaged.
 */
int hw_image_check(int fd, const struct stat *st, const char *path, struct hw_board *img, const char *repair, char *err,
		   size_t errlen);

/*
 * Copies a sound image into dst word by word, each atomically, in an order
 * that leaves dst a working board after every word, for the programs using
 * it meanwhile.  dst's magic is left as it is.
 */
void hw_image_copy(struct hw_board *dst, const struct hw_board *src);

/* A pin as no device has left it: power-on, or after a detach; mode, pull and drive are the pin's own. */
void hw_pin_clear(struct hw_pin *p);

/* Stamps img as a board's, for a copy taken word by word. */
void hw_image_mark(struct hw_board *img);

#ifdef __cplusplus
}
#endif

#endif
