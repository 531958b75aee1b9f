/* The sound plugin at SOUND_WATTS, saying through energy_source_info that it measures
 * DESCRIBED_SCOPE (an ENERGY_SCOPE_* name's value) with DESCRIBED_COMPONENTS bits; without
 * DESCRIBED_SCOPE it says nothing (no energy_source_info). */
#ifdef DESCRIBED_SCOPE
#define SOUND_OWN_SOURCE_INFO
#else
#define SOUND_NO_SOURCE_INFO
#endif
#include "../fixtures/sound.h"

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
