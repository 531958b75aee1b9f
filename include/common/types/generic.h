#ifndef COMMON_TYPES_GENERIC_H
#define COMMON_TYPES_GENERIC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Repeating an identical typedef is allowed in C11 and C++, so these coexist with the
 * libc's own where it declares them. */
typedef unsigned long ulong;
typedef unsigned int uint;
typedef unsigned long long ullong;
typedef unsigned char uchar;

/* Marks a default definition carried by a header: every includer links on its own, and a
 * program or plugin that holds several keeps one instance, the executable's first. Default
 * visibility, so that a plugin built with -fvisibility=hidden still binds to the executable's. */
#define ZEL_WEAK __attribute__((weak, visibility("default")))

#endif
