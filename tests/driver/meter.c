/* A fixture meter whose behaviour is chosen at build time, one variant per plugin file:
 *   METER_UNITS n          energy_units writes n (default 1000)
 *   METER_SIZE n           bytes of one sample (default 16)
 *   METER_REPORTED_SIZE n  what energy_datasize reports (default METER_SIZE)
 *   METER_STEP n           energy added per read (default 5000)
 *   METER_INIT_RESULT n    what energy_init returns (default 0)
 *   METER_DISPOSE_RESULT n what energy_dispose returns (default 0)
 *   METER_DATASIZE_FAILS   energy_datasize fails with its own message
 *   METER_NO_<OP>          the symbol is not exported (UNITS, ACCUMULATED, DISPOSE, DATASIZE, DC_READ)
 *   METER_READ_FAILS_FROM n  reads from the n-th on (the first is 1) fail and write nothing
 *   METER_READ_FAILS_FIRST a, METER_READ_FAILS_LAST b  reads a to b fail and write nothing while
 *                          the counter goes on, as a meter that refuses to answer for a while
 *   METER_ACCUMULATED_FAILS_AT n  the n-th call of energy_accumulated fails and writes nothing
 * energy_accumulated gives 0 for two equal samples; otherwise it checks that its first sample is,
 * byte for byte, the sample read before the last one, and its second the last one, and else
 * reports the total 424242. */
#include <metrics/energy/energy_plugin.h>

#include <stdint.h>
#include <string.h>

#ifndef METER_UNITS
#define METER_UNITS 1000
#endif
#ifndef METER_SIZE
#define METER_SIZE 16
#endif
#ifndef METER_REPORTED_SIZE
#define METER_REPORTED_SIZE METER_SIZE
#endif
#ifndef METER_STEP
#define METER_STEP 5000
#endif
#ifndef METER_INIT_RESULT
#define METER_INIT_RESULT 0
#endif
#ifndef METER_DISPOSE_RESULT
#define METER_DISPOSE_RESULT 0
#endif

#define METER_MISMATCH 424242UL

static int context_token;
static unsigned char prev[METER_SIZE > 8 ? METER_SIZE : 8];
static unsigned char last[sizeof prev];

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    *c = &context_token;
    return METER_INIT_RESULT;
}

#ifndef METER_NO_DISPOSE
ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    *c = NULL;
    return METER_DISPOSE_RESULT;
}
#endif

#ifndef METER_NO_DATASIZE
ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
#ifdef METER_DATASIZE_FAILS
    (void)size;
    state_msg = "meter: size unknown";
    return -42;
#else
    *size = (size_t)METER_REPORTED_SIZE;
    return ST_SUCCESS;
#endif
}
#endif

#ifndef METER_NO_DC_READ
ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    static uint64_t counter;
    (void)c;
#ifdef METER_READ_FAILS_FROM
    static int reads;
    if (++reads >= METER_READ_FAILS_FROM) {
        state_msg = "meter: counter unreadable";
        return -7;
    }
#endif
#ifdef METER_READ_FAILS_FIRST
    static int tries;
    ++tries;
    if (tries >= METER_READ_FAILS_FIRST && tries <= METER_READ_FAILS_LAST) {
        counter += METER_STEP;
        state_msg = "meter: no answer";
        return -7;
    }
#endif
    unsigned char sample[sizeof prev];
    counter += METER_STEP;
    memcpy(sample, &counter, 8);
    for (size_t i = 8; i < sizeof sample; ++i)
        sample[i] = (unsigned char)(counter / METER_STEP * 7 + i);
    memcpy(prev, last, sizeof prev);
    memcpy(last, sample, sizeof last);
    memcpy(emj, sample, METER_SIZE);
    return ST_SUCCESS;
}
#endif

#ifndef METER_NO_UNITS
ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    *units = METER_UNITS;
    return ST_SUCCESS;
}
#endif

#ifndef METER_NO_ACCUMULATED
ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {
#ifdef METER_ACCUMULATED_FAILS_AT
    static int calls;
    if (++calls == METER_ACCUMULATED_FAILS_AT) {
        state_msg = "meter: accumulation refused";
        return -9;
    }
#endif
    if (memcmp(init, end, METER_SIZE) == 0) {
        *e = 0;
        return ST_SUCCESS;
    }
    if (memcmp(init, prev, METER_SIZE) != 0 || memcmp(end, last, METER_SIZE) != 0) {
        state_msg = "meter: samples out of order";
        *e = METER_MISMATCH;
        return ST_ERROR;
    }
    uint64_t a, b;
    memcpy(&a, init, 8);
    memcpy(&b, end, 8);
    *e = (ulong)(b - a);
    return ST_SUCCESS;
}
#endif
