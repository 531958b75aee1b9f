/* Every operation fails with a code and a message of its own. */
#include <metrics/energy/energy_plugin.h>

/* Returns from the function that uses it, so nothing after it runs. The text must be a string
   literal or otherwise outlive the call, because state_msg keeps the pointer. The do/while form
   makes the two statements act as one, also under an if without braces. */
#define FAIL(code, text)                                                                                     \
    do {                                                                                                     \
        state_msg = text;                                                                                    \
        return code;                                                                                         \
    } while (0)

/* The handle is not written, so the caller's pointer keeps its old value. badinput_test.cpp looks
   for this code and message, and for those of energy_datasize, word for word. */
ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    (void)c;
    FAIL(-101, "all_fail: init failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    (void)c;
    FAIL(-102, "all_fail: dispose failed");
}
/* The size is left unwritten: a caller has to go by the code, not by what the variable holds. */
ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    (void)size;
    FAIL(-103, "all_fail: datasize failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *us) {
    (void)us;
    FAIL(-104, "all_fail: frequency failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t e) {
    (void)c, (void)e;
    FAIL(-105, "all_fail: dc_read failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t e, ulong *t) {
    (void)c, (void)e, (void)t;
    FAIL(-106, "all_fail: dc_time_read failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t e) {
    (void)c, (void)e;
    FAIL(-107, "all_fail: ac_read failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    (void)units;
    FAIL(-108, "all_fail: units failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t a, edata_t b) {
    (void)e, (void)a, (void)b;
    FAIL(-109, "all_fail: accumulated failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *s, edata_t e) {
    (void)s, (void)e;
    FAIL(-110, "all_fail: to_str failed");
}
ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong l, ulong t) {
    (void)c, (void)l, (void)t;
    FAIL(-111, "all_fail: power_limit failed");
}
/* This answer is a uint and not a state_t, so it has no way to report a failure; 0 says that the
   sample is not null. */
ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) {
    (void)e;
    return 0;
}
