/* string.h for the bare-metal loader: the two routines it provides itself */
#ifndef QV_LOADER_STRING_H
#define QV_LOADER_STRING_H
#include <stddef.h>
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
#endif
