/* A meter that adds 12345 mJ per read. */
#include <metrics/energy/energy_plugin.h>

#include <string.h>

/* One counter for the whole process. Its address also serves as the context, and a new energy_init
   does not set it back. */
static ulong counter;

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    *c = &counter;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    *size = sizeof counter;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    *units = 1000;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    /* Only the pointer that energy_init hands out is accepted, so a read before init fails with a
       message. */
    if (c != &counter) {
        state_msg = "outside: not initialised";
        return ST_ERROR;
    }
    counter += 12345;
    /* Copied bytewise, as the caller's buffer need not be aligned for a ulong. */
    memcpy(emj, &counter, sizeof counter);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {
    ulong a, b;
    memcpy(&a, init, sizeof a);
    memcpy(&b, end, sizeof b);
    *e = b - a;
    return ST_SUCCESS;
}
