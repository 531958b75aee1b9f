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
#define debug(...) debug_line(__FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
