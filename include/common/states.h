#ifndef COMMON_STATES_H
#define COMMON_STATES_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every fallible operation: 0 is success, any other value a failure. A plugin's
 * own codes pass through unchanged. */
typedef int32_t state_t;

#define ST_SUCCESS 0
#define ST_ERROR -1
#define ST_NOT_INITIALIZED -9
#define ST_BAD_ARGUMENT -13
#define ST_UNDEFINED -24

#define STATE_BUFFER_SIZE 4096

/* Text of the most recent failure in the process; never freed by a reader. */
extern char *state_msg;
/* Room for a formatted failure text; state_msg then points here. */
extern char state_buffer[STATE_BUFFER_SIZE];
extern int state_no;
extern int intern_error_num;

/* Generic failure texts. Plugins reach the members by position: order and count are fixed. */
typedef struct generr_s {
    const char *api_undefined;
    const char *api_incompatible;
    const char *api_uninitialized;
    const char *api_initialized;
    const char *alloc_error;
    const char *input_null;
    const char *input_uninitialized;
    const char *lock;
    const char *context_null;
    const char *arg_outbounds;
    const char *cpu_invalid;
    const char *no_permissions;
    const char *not_found;
} generr_t;

ZEL_WEAK struct generr_s Generr = {
    "the API is undefined",
    "current hardware is not supported by the API",
    "the API is not initialized",
    "the API is already initialized",
    "error ocurred during allocation",
    "an argument of the input is NULL",
    "an argument is not initialized",
    "error while using mutex_lock",
    "context can not be null",
    "argument out of bounds",
    "invalid CPU",
    "not enough privileges to perform this action.",
    "Not found",
};

#ifdef __cplusplus
}
#endif
#endif
