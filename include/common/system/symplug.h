#ifndef COMMON_SYSTEM_SYMPLUG_H
#define COMMON_SYSTEM_SYMPLUG_H

#include <common/states.h>
#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the object at path with RTLD_NOW | RTLD_GLOBAL and binds names[i] into calls[i], looked
 * up in that object only. A name the object lacks leaves a null entry; only a failed open is an
 * error: ST_ERROR, state_msg pointing at a copy of the dynamic loader's text in state_buffer, calls
 * untouched. The object is never closed. */
state_t symplug_open(char *path, void **calls, const char **names, uint n);

/* As symplug_open, with the caller's dlopen flags. */
state_t symplug_open_flags(char *path, void **calls, const char **names, uint n, int flags);

/* Binds names[i] into calls[i] from the opened object `handle`; writes all n entries, null where
 * a name is missing. Always ST_SUCCESS. */
state_t symplug_join(void *handle, void **calls, const char **names, uint n);

/* ST_SUCCESS when none of the first n entries is null, otherwise ST_ERROR (no message). */
state_t symplug_test(void **calls, uint n);

#ifdef __cplusplus
}
#endif
#endif
