#ifndef METRICS_ENERGY_ENERGY_PLUGIN_H
#define METRICS_ENERGY_ENERGY_PLUGIN_H

/* The plugin's side of the energy contract: the symbols an energy plugin may export. Include
 * this in a plugin instead of <metrics/energy/energy_node.h>, whose API functions bear the same
 * names with other parameters. Export any subset; the API treats a missing one as undefined
 * (ST_UNDEFINED to its caller).
 *
 * Results: every operation but energy_data_is_null returns ST_SUCCESS (0) or a negative code;
 * on failure point state_msg at a text first. That text must live at least until the plugin's
 * next call: a static string, a buffer of the plugin's own, or the executable's state_buffer
 * (STATE_BUFFER_SIZE bytes); never a buffer on the stack.
 *
 * Context and instances: energy_init may store one context; energy_dispose, energy_dc_read,
 * energy_dc_time_read, energy_ac_read and energy_power_limit receive it, the others none. One
 * process holds one instance: a second energy_init before energy_dispose may fail, and the
 * operations without a context use the instance that energy_init set up. energy_init after
 * energy_dispose must work, as a fresh start (tools re-initialise a plugin in one process).
 *
 * Threads: the caller's thread makes every call above, one at a time. A plugin that polls a
 * source registers a subscription on the executable's monitor (<common/system/monitor.h>); its
 * calls then run on the monitor thread, concurrently with the caller's reads, so what they
 * share must be atomic or locked. Unregister it in energy_dispose: monitor_unregister waits for
 * a call that runs.
 *
 * Samples (edata_t): buffers of energy_datasize bytes owned by the caller, which allocates them
 * and may copy or compare them byte for byte; the plugin writes within those bytes only. The
 * first 8 bytes are a cumulative counter (ulong) in the units energy_units declares, which does
 * not go down except at the counter's own wrap; energy_accumulated handles that wrap. A failed
 * read may leave the sample as it was.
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

/* Sets the plugin up; may store its context through c (the caller's ehandler_t field), which
 * the context operations then receive as it is. Reads its settings (the environment) here.
 * Called again after energy_dispose, it must start afresh. */
ENERGY_PLUGIN_EXPORT state_t energy_init(void **c);
/* Releases what energy_init set up (subscriptions, files, memory) and may set *c to null; the
 * last call before a new energy_init, or before the object is closed. */
ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c);
/* Bytes of one sample into *size, 8 or more (the counter; the checker warns below): the caller
 * allocates each sample with this size. The driver asks also when energy_init failed; a plugin
 * that cannot tell then fails with its reason. */
ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size);
/* The source's update period in microseconds into *freq_us, if the plugin knows it; without
 * this export the API estimates it by polling energy_dc_read. */
ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *freq_us);
/* DC energy of the node (or of what the plugin measures) into the caller's sample; its first 8
 * bytes change when the source updates. Called from the caller's thread, often (keep it cheap:
 * no blocking I/O where the figure can be polled on the monitor). */
ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj);
/* As energy_dc_read, and *tms receives the time of the reading in milliseconds on the
 * monotonic clock (CLOCK_MONOTONIC): it never goes back. */
ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms);
/* Energy at the wall (AC) into the sample, in the same form as energy_dc_read. A plugin without
 * an AC meter does not export it (its callers then get ST_UNDEFINED); it never passes a DC
 * figure off as AC. */
ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t emj);
/* Units of the counter and of accumulated energy per joule (1000 for mJ, 1000000 for uJ) into
 * *units, which holds 1 on entry; 0 is no unit. Asked also when energy_init failed. */
ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units);
/* Energy from sample init to sample end (both the caller's, init the earlier), in those units,
 * into *e, which holds 0 on entry: 0 for two equal samples, and across a wrap of the counter the
 * energy the counter really went through (the plugin knows its modulus). */
ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end);
/* The sample as text, NUL-terminated, into the caller's buffer str of
 * ENERGY_TO_STR_BUFFER_SIZE bytes (<metrics/accumulators/types.h>): the call carries no size,
 * and our tools pass a buffer of that size. */
ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e);
/* Applies a power limit of `limit` watts; `target` is the plugin's own (the shipped plugins
 * ignore it). It changes the hardware and stays changed: energy_powercap.so writes it into each
 * package's constraint (per package, not per node). A limit it refuses leaves every limit as it
 * was and returns a failure code. */
ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong limit, ulong target);
/* Non-zero for a null sample (never read, or all zero), else 0; the one result that is no
 * state_t. */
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
