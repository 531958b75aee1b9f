#ifndef COMMON_OUTPUT_DEBUG_H
#define COMMON_OUTPUT_DEBUG_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor of debug lines; read at every write. */
ZEL_WEAK int debug_channel = 2;

/* Writes "<file>:<function>:<line>: ", the formatted message and "\n" to debug_channel as three
 * separate writes. `file` may carry directories: only its base name is printed. */
void debug_line(const char *file, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* One debug line from the calling statement. */
#define ZEL_DEBUG(...) debug_line(__FILE__, __func__, __LINE__, __VA_ARGS__)

/* The short name, for C. In C++ a function-like macro named debug would rewrite every member or
 * function of that name (x.debug(...)) in the includer, so C++ code gets it only on request, with
 * ZEL_SHORT_DEBUG defined before the include; C code that must keep its own debug names defines
 * ZEL_NO_SHORT_DEBUG. */
#if (!defined(__cplusplus) || defined(ZEL_SHORT_DEBUG)) && !defined(ZEL_NO_SHORT_DEBUG)
#define debug(...) ZEL_DEBUG(__VA_ARGS__)
#endif

#ifdef __cplusplus
}
#endif
#endif
