/* A plugin whose DC read is a counter increment: the cost measured is the call path alone. */
#include <metrics/energy/energy_plugin.h>

#include <string.h>

static ulong counter;

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    *c = &counter;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    ulong *n = c;
    ++*n;
    memcpy(emj, n, sizeof *n);
    return ST_SUCCESS;
}
