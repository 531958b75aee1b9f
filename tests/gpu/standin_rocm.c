/* A stand-in for ROCm SMI with the calls energy_rocm makes, built against the library's own
 * header, its status codes included; its GPUs as standin_gpu.h says. */
#include "standin_gpu.h"

#include <rocm_smi/rocm_smi.h>

#include <stdio.h>

#define EXPORT __attribute__((visibility("default")))

static int initialised;

EXPORT rsmi_status_t rsmi_init(uint64_t flags) {
    (void)flags;
    int code = standin_setup();
    /* On failure a line goes to standard error as well as the code to the caller, and initialised
       is not set. */
    if (code != 0) {
        fprintf(stderr, "Stand-in failed to open its devices.\n");
        return (rsmi_status_t)code;
    }
    initialised = 1;
    return RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_shut_down(void) {
    initialised = 0;
    return RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_status_string(rsmi_status_t status, const char **text) {
    if (text == NULL)
        return RSMI_STATUS_INVALID_ARGS;
    switch (status) {
    case RSMI_STATUS_SUCCESS: *text = "RSMI_STATUS_SUCCESS: The function has been executed successfully."; break;
    case RSMI_STATUS_INVALID_ARGS: *text = "RSMI_STATUS_INVALID_ARGS: The provided arguments are not valid."; break;
    case RSMI_STATUS_NOT_SUPPORTED: *text = "RSMI_STATUS_NOT_SUPPORTED: This function is not supported."; break;
    case RSMI_STATUS_FILE_ERROR: *text = "RSMI_STATUS_FILE_ERROR: A file of the device could not be read."; break;
    case RSMI_STATUS_INIT_ERROR: *text = "RSMI_STATUS_INIT_ERROR: An error occurred during initialization."; break;
    default: *text = "RSMI_STATUS_UNKNOWN_ERROR: An unknown error occurred."; break;
    }
    return RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_num_monitor_devices(uint32_t *num_devices) {
    if (!initialised)
        return RSMI_STATUS_INIT_ERROR;
    if (num_devices == NULL)
        return RSMI_STATUS_INVALID_ARGS;
    *num_devices = (uint32_t)standin_shown;
    return RSMI_STATUS_SUCCESS;
}

/* The upper bound is the number of configured GPUs, not the number shown, so an index the count
   call promises can still be refused here. */
static rsmi_status_t check(uint32_t i, const void *out) {
    if (!initialised)
        return RSMI_STATUS_INIT_ERROR;
    if (out == NULL || i >= standin_count)
        return RSMI_STATUS_INVALID_ARGS;
    return standin_lost(i) ? RSMI_STATUS_FILE_ERROR : RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_dev_name_get(uint32_t i, char *name, size_t len) {
    rsmi_status_t r = check(i, name);
    if (r != RSMI_STATUS_SUCCESS)
        return r;
    int n = snprintf(name, len, "Stand-in Radeon %u", i);
    return (size_t)n < len ? RSMI_STATUS_SUCCESS : RSMI_STATUS_INSUFFICIENT_SIZE;
}

EXPORT rsmi_status_t rsmi_dev_energy_count_get(uint32_t i, uint64_t *count, float *resolution, uint64_t *stamp) {
    rsmi_status_t r = check(i, count);
    if (r != RSMI_STATUS_SUCCESS)
        return r;
    if (resolution == NULL || stamp == NULL)
        return RSMI_STATUS_INVALID_ARGS;
    if (!standin_gpus[i].counter)
        return RSMI_STATUS_NOT_SUPPORTED;
    /* Runs after the refusals, so a GPU without a counter fails at once instead of hanging. */
    standin_maybe_hang(i);
    /* The accumulator's step, as the library gives it on every ASIC, unless a test sets one. */
    const float resolution_uj = (float)standin_resolution_uj;
    /* Computed counts are in steps of 15.3 uJ whatever resolution is reported: 100 W after 1 s
       gives 6535947. A test's own resolution therefore changes what the caller multiplies by, not
       the count. */
    uint64_t raw = 0;
    *count = standin_listed_raw(i, &raw) ? raw : (uint64_t)(standin_energy_uj(i) / (double)15.3f);
    *resolution = resolution_uj;
    *stamp = standin_mono_ns();
    return RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_dev_power_ave_get(uint32_t i, uint32_t sensor, uint64_t *power) {
    rsmi_status_t r = check(i, power);
    if (r != RSMI_STATUS_SUCCESS)
        return r;
    /* Sensor 0 is the one accepted; an uninitialised library or lost GPU is reported first. */
    if (sensor != 0)
        return RSMI_STATUS_INVALID_ARGS;
    const struct standin_gpu *g = &standin_gpus[i];
    *power = g->power_raw_set ? g->power_raw : (uint64_t)(g->watts * 1e6 + 0.5);
    return RSMI_STATUS_SUCCESS;
}

/* Serves both cap calls; a limit of 0 means none is configured and gives
   RSMI_STATUS_NOT_SUPPORTED. */
static rsmi_status_t limit(uint32_t i, uint64_t *uw) {
    rsmi_status_t r = check(i, uw);
    if (r != RSMI_STATUS_SUCCESS)
        return r;
    if (standin_gpus[i].limit_w <= 0)
        return RSMI_STATUS_NOT_SUPPORTED;
    *uw = (uint64_t)(standin_gpus[i].limit_w * 1e6 + 0.5);
    return RSMI_STATUS_SUCCESS;
}

EXPORT rsmi_status_t rsmi_dev_power_cap_get(uint32_t i, uint32_t sensor, uint64_t *cap) {
    return sensor != 0 ? RSMI_STATUS_INVALID_ARGS : limit(i, cap);
}

EXPORT rsmi_status_t rsmi_dev_power_cap_range_get(uint32_t i, uint32_t sensor, uint64_t *max, uint64_t *min) {
    /* Only min is tested here because check, reached through limit, rejects a null max. The
       minimum is written before limit runs, so it is set to 0 even when the call then fails. */
    if (sensor != 0 || min == NULL)
        return RSMI_STATUS_INVALID_ARGS;
    *min = 0;
    return limit(i, max);
}
