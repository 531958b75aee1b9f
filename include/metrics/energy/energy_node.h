#ifndef METRICS_ENERGY_ENERGY_NODE_H
#define METRICS_ENERGY_ENERGY_NODE_H

#include <common/states.h>
#include <common/types/configuration/cluster_conf.h>
#include <common/types/generic.h>
#include <metrics/accumulators/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ENERGY_NOPS 12

/* The plugin's operations, bound by position from energy_names. A null slot means the plugin
 * does not export that symbol. Plugins declare their side in <metrics/energy/energy_plugin.h>. */
typedef struct energy_op {
    state_t (*init)(void **context);
    state_t (*dispose)(void **context);
    state_t (*datasize)(size_t *size);
    state_t (*frequency)(ulong *freq_us);
    state_t (*dc_read)(void *context, edata_t emj);
    state_t (*dc_time_read)(void *context, edata_t emj, ulong *tms);
    state_t (*ac_read)(void *context, edata_t emj);
    state_t (*units)(uint *units);
    state_t (*accumulated)(ulong *e, edata_t init, edata_t end);
    state_t (*energy_to_str)(char *str, edata_t e);
    state_t (*power_limit)(void *context, ulong limit, ulong target);
    uint (*is_null)(edata_t e);
} energy_op;

/* The one process-wide table, its symbol names in slot order, and their count (12). */
extern energy_op energy_ops;
extern const char *energy_names[ENERGY_NOPS];
extern const int energy_nops;

/* Loading, once per process, on one thread, before any other thread uses the API. */

/* Opens the plugin at energy_obj and binds the table; does not initialise it. */
state_t energy_load(char *energy_obj);
/* Initialises the loaded plugin into eh (ST_NOT_INITIALIZED when nothing is loaded). */
state_t energy_initialization(ehandler_t *eh);
/* Loads "<dir_plug>/energy/<obj_ener>" while nothing is loaded, then initialises it into eh;
 * once loaded, only initialises and conf may be null. */
state_t energy_init(cluster_conf_t *conf, ehandler_t *eh);
/* Lets the plugin release eh's context; ST_SUCCESS when it has no dispose operation. */
state_t energy_dispose(ehandler_t *eh);
/* Clears the first eight bytes of the handler record. */
state_t energy_handler_clean(ehandler_t *eh);

/* Forwarders: ST_UNDEFINED with state_msg = Generr.api_undefined when the slot is empty,
 * otherwise the plugin's result unchanged. Only the four taking a context read eh, and only
 * when their slot is filled. */
state_t energy_datasize(ehandler_t *eh, size_t *size);
state_t energy_dc_read(ehandler_t *eh, edata_t emj);
state_t energy_dc_time_read(ehandler_t *eh, edata_t emj, ulong *tms);
state_t energy_ac_read(ehandler_t *eh, edata_t emj);
/* Sets *units to 1 first. */
state_t energy_units(ehandler_t *eh, uint *units);
/* Sets *e to 0 first. */
state_t energy_accumulated(ehandler_t *eh, unsigned long *e, edata_t init, edata_t end);
/* str must be large enough for the plugin's text: no size is passed. */
state_t energy_to_str(ehandler_t *eh, char *str, edata_t e);
/* Forwards to the plugin's "energy_power_limit". */
state_t energy_set_power_limit(ehandler_t *eh, ulong limit, ulong target);
/* The plugin's answer, or 1 (null) when it lacks the operation. */
uint energy_data_is_null(ehandler_t *eh, edata_t e);

/* A span in microseconds: the plugin's own answer, or ten times the measured interval between
 * two updates of the first 8 bytes of its DC reading. Busy-polls the plugin meanwhile. When no
 * estimate can be made the result is ST_SUCCESS and *fus keeps its value. */
state_t energy_frequency(ehandler_t *eh, ulong *fus);

#ifdef __cplusplus
}
#endif
#endif
