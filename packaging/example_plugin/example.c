/* A synthetic node drawing a fixed 50 W, counted in millijoules from the monotonic clock: every
 * operation a caller relies on, in the least code that keeps the contract of
 * <metrics/energy/energy_plugin.h>. Replace read_counter_mj with a real meter's counter. */
/* clock_gettime, also under -std=c11. */
#define _POSIX_C_SOURCE 200809L

#include <metrics/energy/energy_plugin.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#define EXAMPLE_WATTS 50

/* One instance per process: the context is this flag's address. */
static int initialised;

static ulong read_counter_mj(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (ulong)t.tv_sec * EXAMPLE_WATTS * 1000 + (ulong)t.tv_nsec / 1000000 * EXAMPLE_WATTS;
}

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    if (initialised) {
        state_msg = "energy_example: already initialised; energy_dispose it first";
        return ST_ERROR;
    }
    initialised = 1;
    *c = &initialised;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    initialised = 0;
    *c = NULL;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    *size = sizeof(ulong);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    *units = 1000; /* mJ */
    return ST_SUCCESS;
}

/* Called by both reads: the executable exports functions named energy_dc_read too, so one
 * operation never calls another by its exported name. */
static state_t energy_dc_read_sample(void *c, edata_t emj) {
    if (c != &initialised || !initialised) {
        state_msg = "energy_example: not initialised";
        return ST_ERROR;
    }
    ulong mj = read_counter_mj();
    memcpy(emj, &mj, sizeof mj);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    return energy_dc_read_sample(c, emj);
}

/* Unsigned subtraction: a counter that wraps at 2^64 is still counted right. */
ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms) {
    struct timespec t;
    state_t s = energy_dc_read_sample(c, emj);
    if (s != ST_SUCCESS)
        return s;
    clock_gettime(CLOCK_MONOTONIC, &t);
    *tms = (ulong)t.tv_sec * 1000 + (ulong)t.tv_nsec / 1000000;
    return ST_SUCCESS;
}

/* The counter steps once a millisecond. */
ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *freq_us) {
    *freq_us = 1000;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {
    ulong a, b;
    memcpy(&a, init, sizeof a);
    memcpy(&b, end, sizeof b);
    *e = b - a;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e) {
    ulong mj;
    memcpy(&mj, e, sizeof mj);
    snprintf(str, ENERGY_TO_STR_BUFFER_SIZE, "energy_example: %lu mJ", mj);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) {
    ulong mj;
    memcpy(&mj, e, sizeof mj);
    return mj == 0;
}
