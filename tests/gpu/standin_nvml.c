/* A stand-in for NVIDIA's management library with the calls energy_nvml makes, written from the
 * library's public C API, its return codes included; its GPUs as standin_gpu.h says. */
#include "standin_gpu.h"
#include "nvml_calls.h"

#include <stdio.h>

#define EXPORT __attribute__((visibility("default")))

/* A handle is a pointer into this array, so it can be range-checked by address, and index leads
   back to the matching entry of standin_gpus. */
static struct nvmlDevice_st {
    unsigned index;
} devices[STANDIN_MAX_GPUS];

static int initialised;

EXPORT nvmlReturn_t nvmlInit_v2(void) {
    int code = standin_setup();
    /* Returns before initialised is set, so after a failed first init the later calls still report
       NVML_ERROR_UNINITIALIZED. */
    if (code != 0)
        return (nvmlReturn_t)code;
    for (unsigned i = 0; i < STANDIN_MAX_GPUS; ++i)
        devices[i].index = i;
    initialised = 1;
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlShutdown(void) {
    if (!initialised)
        return NVML_ERROR_UNINITIALIZED;
    initialised = 0;
    return NVML_SUCCESS;
}

EXPORT const char *nvmlErrorString(nvmlReturn_t r) {
    switch (r) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
    case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
    case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
    case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
    default: return "Unknown Error";
    }
}

/* May report more GPUs than have handles: with a count of 100, indices 64 to 99 fail in
   nvmlDeviceGetHandleByIndex_v2. */
EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count) {
    if (!initialised)
        return NVML_ERROR_UNINITIALIZED;
    if (count == NULL)
        return NVML_ERROR_INVALID_ARGUMENT;
    *count = (unsigned int)standin_shown;
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device) {
    if (!initialised)
        return NVML_ERROR_UNINITIALIZED;
    if (device == NULL || index >= standin_count)
        return NVML_ERROR_INVALID_ARGUMENT;
    *device = &devices[index];
    return NVML_SUCCESS;
}

/* Shared gate for the readings: the handle is validated before its index is read, and a lost GPU
   is reported before any missing feature. */
static nvmlReturn_t check(nvmlDevice_t d, const void *out) {
    if (!initialised)
        return NVML_ERROR_UNINITIALIZED;
    if (d == NULL || out == NULL || d < devices || d >= devices + standin_count)
        return NVML_ERROR_INVALID_ARGUMENT;
    return standin_lost(d->index) ? NVML_ERROR_GPU_IS_LOST : NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t d, unsigned long long *energy) {
    nvmlReturn_t r = check(d, energy);
    if (r != NVML_SUCCESS)
        return r;
    if (!standin_gpus[d->index].counter)
        return NVML_ERROR_NOT_SUPPORTED;
    /* The wait comes before the reading, so the energy includes the time spent hanging. */
    standin_maybe_hang(d->index);
    /* A listed value is passed on unscaled. Otherwise microjoules become whole millijoules: 150 W
       after 2 s gives 300000. */
    uint64_t raw = 0;
    *energy =
        standin_listed_raw(d->index, &raw) ? raw : (unsigned long long)(standin_energy_uj(d->index) / 1000.0);
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t d, unsigned int *power) {
    nvmlReturn_t r = check(d, power);
    if (r != NVML_SUCCESS)
        return r;
    /* Adding 0.5 rounds to the nearest milliwatt, so 150 W reads 150000; a raw setting bypasses
       the conversion. */
    const struct standin_gpu *g = &standin_gpus[d->index];
    *power = g->power_raw_set ? (unsigned int)g->power_raw : (unsigned int)(g->watts * 1000.0 + 0.5);
    return NVML_SUCCESS;
}

static nvmlReturn_t limit(nvmlDevice_t d, unsigned int *mw) {
    nvmlReturn_t r = check(d, mw);
    if (r != NVML_SUCCESS)
        return r;
    if (standin_gpus[d->index].limit_w <= 0)
        return NVML_ERROR_NOT_SUPPORTED;
    *mw = (unsigned int)(standin_gpus[d->index].limit_w * 1000.0 + 0.5);
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t d, unsigned int *mw) {
    return limit(d, mw);
}

EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t d, unsigned int *mw) {
    return limit(d, mw);
}

/* Does not ask standin_lost, so a lost GPU still gives its name and UUID. */
static nvmlReturn_t text(nvmlDevice_t d, char *out, unsigned length, const char *fmt) {
    if (!initialised)
        return NVML_ERROR_UNINITIALIZED;
    if (d == NULL || out == NULL || d < devices || d >= devices + standin_count)
        return NVML_ERROR_INVALID_ARGUMENT;
    char s[96];
    int n = snprintf(s, sizeof s, fmt, d->index);
    if ((unsigned)n + 1 > length)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    memcpy(out, s, (size_t)n + 1);
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t d, char *name, unsigned int length) {
    return text(d, name, length, "Stand-in GPU %u");
}

EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t d, char *uuid, unsigned int length) {
    return text(d, uuid, length, "GPU-5afe0000-0000-4000-8000-00000000000%u");
}
