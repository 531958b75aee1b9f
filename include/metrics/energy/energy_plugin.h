#ifndef METRICS_ENERGY_ENERGY_PLUGIN_H
#define METRICS_ENERGY_ENERGY_PLUGIN_H

/* The plugin's side of the energy contract: the symbols an energy plugin may export. Include
 * this in a plugin instead of <metrics/energy/energy_node.h>, whose API functions bear the same
 * names with other parameters. Export any subset; the API treats a missing one as undefined.
 *
 * The executable exports functions under eleven of these names. Inside a plugin, call your own
 * operations through internal functions, not through these names, or link the plugin with
 * -Wl,-Bsymbolic-functions: otherwise the call may bind to the executable's function.
 *
 * Mark each definition ENERGY_PLUGIN_EXPORT: the API finds only exported names, also when the
 * plugin is built with -fvisibility=hidden. */

#include <common/states.h>
#include <common/types/generic.h>
#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_source.h>

#define ENERGY_PLUGIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* May store the plugin's context through c; later calls pass that value. */
ENERGY_PLUGIN_EXPORT state_t energy_init(void **c);
ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c);
/* Bytes of one sample. */
ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size);
/* A span in microseconds, if the plugin knows its update period. */
ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *freq_us);
/* DC energy into the sample; its first 8 bytes must change when the source updates. */
ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj);
ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms);
ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t emj);
/* Units of accumulated energy per joule; *units holds 1 on entry. */
ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units);
/* Energy from init to end, in those units; *e holds 0 on entry. */
ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end);
/* The sample as text, NUL-terminated, within ENERGY_TO_STR_BUFFER_SIZE bytes: the caller gives
 * no size, and our tools pass a buffer of that size. */
ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e);
ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong limit, ulong target);
/* Non-zero for a null sample. */
ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e);

/* Optional, outside the twelve: what the figures are (see <metrics/energy/energy_source.h>).
 * Called after energy_init with its context; fills the fields that lie within info->size. */
ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info);

/* Optional, outside the twelve, and a pair: export both or neither. They let a caller put back
 * the limits energy_power_limit changes; energy_plugin_check applies --power-limit only to a
 * plugin that exports both (or when told to apply it anyway).
 *
 * energy_power_limit_save writes into state, a buffer of size bytes that the caller owns, a
 * NUL-terminated text that names every limit energy_power_limit would change and its present
 * value. The text is the plugin's own (the caller keeps it and hands it back as it is; our tools
 * show it in their reports, so plain words are best) and fits in size bytes with its NUL, or the
 * call fails without writing past size. energy_plugin_check gives 65536 bytes.
 *
 * energy_power_limit_restore sets every limit that state names back to its value there. state
 * comes from energy_power_limit_save of this plugin on this node, possibly in another process
 * (the caller may restore from a new process after the one that applied the limit died): keep in
 * it what the plugin needs to find the limits again, and refuse a text that names anything else.
 * The plugin does not keep the pointer.
 *
 * Both are called after energy_init with its context, on the caller's thread, like
 * energy_power_limit; a failure returns a code other than ST_SUCCESS with state_msg set. */
ENERGY_PLUGIN_EXPORT state_t energy_power_limit_save(void *c, char *state, size_t size);
ENERGY_PLUGIN_EXPORT state_t energy_power_limit_restore(void *c, const char *state);

#ifdef __cplusplus
}
#endif
#endif
