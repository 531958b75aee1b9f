/* The sound plugin at SOUND_WATTS, saying through energy_source_info that it measures
 * DESCRIBED_SCOPE (an ENERGY_SCOPE_* name's value) with DESCRIBED_COMPONENTS bits; without
 * DESCRIBED_SCOPE it says nothing (no energy_source_info). */
#ifdef DESCRIBED_SCOPE
#define SOUND_OWN_SOURCE_INFO
#else
#define SOUND_NO_SOURCE_INFO
#endif
#ifdef DESCRIBED_SQUARE_W
#define SOUND_OWN_DC_READ
#endif
#include "../fixtures/sound.h"

#ifdef DESCRIBED_SQUARE_W
/* SOUND_WATTS plus DESCRIBED_SQUARE_W in the even half-seconds of the monotonic clock, minus it in
 * the odd ones: two fixtures of opposite signs move in opposite directions at the same instants. */
ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    (void)c;
    const int64_t half_ms = 500;
    int64_t ms = (int64_t)sound_clock_ms();
    int64_t n = ms / half_ms;
    int64_t r = ms - n * half_ms;
    int64_t square = n % 2 == 0 ? r : half_ms - r; /* the integral of the +1/-1 wave, in ms */
    sound_set_word(emj, 0,
                   (uint64_t)((int64_t)SOUND_BASE_MJ + ms * SOUND_WATTS + square * DESCRIBED_SQUARE_W));
    sound_set_word(emj, 1, (uint64_t)ms);
    return ST_SUCCESS;
}
#endif

#include <metrics/energy/energy_source.h>

#ifdef DESCRIBED_SCOPE

#ifndef DESCRIBED_COMPONENTS
#define DESCRIBED_COMPONENTS 0u
#endif

ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info) {
    (void)c;
    if (info == NULL || info->size < offsetof(energy_source_info_t, flags))
        return ST_BAD_ARGUMENT;
    info->scope = DESCRIBED_SCOPE;
    info->components = DESCRIBED_COMPONENTS;
    info->method = ENERGY_METHOD_COUNTER;
    if (info->size >= offsetof(energy_source_info_t, origin) + ENERGY_SOURCE_ORIGIN_SIZE)
        snprintf(info->origin, ENERGY_SOURCE_ORIGIN_SIZE, "fixture at %d W", SOUND_WATTS);
    return ST_SUCCESS;
}
#endif
