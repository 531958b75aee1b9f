#ifndef COMMON_UTILS_STRING_H
#define COMMON_UTILS_STRING_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bound for formatting into a fixed buffer of `size` bytes, terminator included. */
size_t xsnsize(size_t size);

#ifdef __cplusplus
}
#endif
#endif
