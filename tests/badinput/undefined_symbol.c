/* Refers to a function that nothing defines: refused when opened with RTLD_NOW. */
#include <metrics/energy/energy_plugin.h>

state_t ent_function_nobody_defines(void);

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    (void)c;
    return ent_function_nobody_defines();
}
