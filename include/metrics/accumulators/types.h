#ifndef METRICS_ACCUMULATORS_TYPES_H
#define METRICS_ACCUMULATORS_TYPES_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Energy handler: owned by the caller, passed to every energy operation. Only `context`, the
 * plugin's own pointer, is used by the API. */
typedef struct ehandler {
    char manufacturer[256];
    char product[256];
    void *context;
    int fds_rapl[16];
} ehandler_t;

/* One energy sample in caller-owned memory, of the size the plugin reports. */
typedef void *edata_t;

/* Bytes of the buffer that callers give energy_to_str, which takes no size. */
#define ENERGY_TO_STR_BUFFER_SIZE 65536

#ifdef __cplusplus
}
#endif
#endif
