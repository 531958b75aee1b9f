// energy_nvml: the energy of the node's NVIDIA GPUs, through the driver's management library.
//
// The library (libnvidia-ml.so.1, installed with the driver) is opened at energy_init, so the
// plugin loads on any node and says why it cannot read where there is no driver. Each GPU's
// total-energy counter (mJ since the driver was loaded, Volta and newer) is read at every
// energy_dc_read; a GPU that answers "Not Supported" has its power polled on the periodic monitor
// and integrated. The power reading is a one-second average on recent GPUs, an instant one on
// older ones, and samples only a fraction of the time on some: the counter is preferred wherever it is.
// Environment:
//   ENERGY_NVML_LIBRARY    the library to open instead of libnvidia-ml.so.1
//   ENERGY_NVML_DEVICES    the GPUs to sum, comma separated: indices or UUIDs (default: all)
//   ENERGY_NVML_PERIOD_MS  the power poll period, 100 to 3600000 ms (default 1000)
//   ENERGY_NVML_TIMEOUT_MS the bound on each call into the library, 10 to 600000 ms (default 2000)
//   ENERGY_NVML_MAX_WATTS  the bound on a GPU's power where the library gives no limit, 0 for none
//                          (default 2000)
// A GPU's bound is the larger of its enforced and its management power limit.
// The sample and the rest as gpu_plugin.hpp says. The host must have started the periodic monitor
// (monitor_init) before energy_init. A context serves one thread at a time.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/power_integrator.hpp"
#include "../common/plugin_adapter.hpp"
#include "../common/gpu_plugin.hpp"
#include "nvml_calls.h"

namespace {

struct nvml {
    static constexpr const char *plugin = "energy_nvml";
    static constexpr const char *library = "libnvidia-ml.so.1";
    static constexpr const char *library_env = "ENERGY_NVML_LIBRARY";
    static constexpr const char *devices_env = "ENERGY_NVML_DEVICES";
    static constexpr const char *period_env = "ENERGY_NVML_PERIOD_MS";
    static constexpr const char *timeout_env = "ENERGY_NVML_TIMEOUT_MS";
    static constexpr const char *max_watts_env = "ENERGY_NVML_MAX_WATTS";
    static constexpr const char *missing_hint = "is the NVIDIA driver installed?";
    static constexpr const char *origin = "nvml";
    static constexpr uint64_t window_us = 1000000;

    nvmlInit_v2_fn init_v2 = nullptr;
    nvmlShutdown_fn shutdown_f = nullptr;
    nvmlErrorString_fn error_string = nullptr;
    nvmlDeviceGetCount_v2_fn get_count = nullptr;
    nvmlDeviceGetHandleByIndex_v2_fn get_handle = nullptr;
    nvmlDeviceGetTotalEnergyConsumption_fn get_energy = nullptr;
    nvmlDeviceGetPowerUsage_fn get_power = nullptr;
    nvmlDeviceGetName_fn get_name = nullptr;
    nvmlDeviceGetUUID_fn get_uuid = nullptr;
    // Optional: a library without them gives no limit.
    nvmlDeviceGetEnforcedPowerLimit_fn get_enforced = nullptr;
    nvmlDeviceGetPowerManagementLimit_fn get_management = nullptr;

    // By gpu_op, in its order.
    static constexpr const char *call_names[] = {
        "nvmlInit_v2", "nvmlShutdown", "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2, nvmlDeviceGetName or nvmlDeviceGetUUID",
        "nvmlDeviceGetTotalEnergyConsumption", "nvmlDeviceGetPowerUsage",
        "nvmlDeviceGetEnforcedPowerLimit or nvmlDeviceGetPowerManagementLimit",
    };

    const char *text(nvmlReturn_t r) const noexcept {
        const char *s = error_string(r);
        return s != nullptr ? s : "no text for this code";
    }

    bool failed(gpu_text &why, const char *call, nvmlReturn_t r) const noexcept {
        return why("%s: %s (code %d)", call, text(r), static_cast<int>(r));
    }

    template <typename F> static bool find(void *dl, const char *name, F &f, gpu_text &why) noexcept {
        f = reinterpret_cast<F>(dlsym(dl, name));
        return f != nullptr || why("the library has no %s: not NVIDIA's management library, or too old", name);
    }

    bool bind(void *dl, gpu_text &why) noexcept {
        return find(dl, "nvmlInit_v2", init_v2, why) && find(dl, "nvmlShutdown", shutdown_f, why) &&
               find(dl, "nvmlErrorString", error_string, why) &&
               find(dl, "nvmlDeviceGetCount_v2", get_count, why) &&
               find(dl, "nvmlDeviceGetHandleByIndex_v2", get_handle, why) &&
               find(dl, "nvmlDeviceGetTotalEnergyConsumption", get_energy, why) &&
               find(dl, "nvmlDeviceGetPowerUsage", get_power, why) &&
               find(dl, "nvmlDeviceGetName", get_name, why) && find(dl, "nvmlDeviceGetUUID", get_uuid, why) &&
               gpu_optional_call(dl, "nvmlDeviceGetEnforcedPowerLimit", get_enforced) &&
               gpu_optional_call(dl, "nvmlDeviceGetPowerManagementLimit", get_management);
    }

    bool init(gpu_text &why) noexcept {
        nvmlReturn_t r = init_v2();
        return r == NVML_SUCCESS || failed(why, "nvmlInit_v2", r);
    }

    void shutdown() noexcept { shutdown_f(); }

    bool count(unsigned *n, gpu_text &why) noexcept {
        nvmlReturn_t r = get_count(n);
        return r == NVML_SUCCESS || failed(why, "nvmlDeviceGetCount_v2", r);
    }

    bool describe(gpu_device &d, gpu_text &why) noexcept {
        nvmlDevice_t h = nullptr;
        if (nvmlReturn_t r = get_handle(d.index, &h); r != NVML_SUCCESS)
            return failed(why, "nvmlDeviceGetHandleByIndex_v2", r);
        d.handle = h;
        if (nvmlReturn_t r = get_name(h, d.name, sizeof d.name); r != NVML_SUCCESS)
            return failed(why, "nvmlDeviceGetName", r);
        if (nvmlReturn_t r = get_uuid(h, d.id, sizeof d.id); r != NVML_SUCCESS)
            return failed(why, "nvmlDeviceGetUUID", r);
        d.name[sizeof d.name - 1] = '\0';
        d.id[sizeof d.id - 1] = '\0';
        return true;
    }

    gpu_read energy(const gpu_device &d, ulong *raw, double *step_uj, gpu_text &why) noexcept {
        unsigned long long mj = 0;
        nvmlReturn_t r = get_energy(static_cast<nvmlDevice_t>(d.handle), &mj);
        if (r == NVML_ERROR_NOT_SUPPORTED) {
            failed(why, "nvmlDeviceGetTotalEnergyConsumption", r);
            return gpu_read::unsupported;
        }
        if (r != NVML_SUCCESS) {
            failed(why, "nvmlDeviceGetTotalEnergyConsumption", r);
            return gpu_read::failed;
        }
        *raw = mj;
        *step_uj = 1000.0;
        return gpu_read::ok;
    }

    // The larger limit; "Not Supported" from both (boards without power management) gives none.
    bool limit(const gpu_device &d, double *watts, gpu_text &why) noexcept {
        *watts = 0;
        auto h = static_cast<nvmlDevice_t>(d.handle);
        const std::pair<nvmlDeviceGetEnforcedPowerLimit_fn, const char *> calls[] = {
            {get_enforced, "nvmlDeviceGetEnforcedPowerLimit"},
            {get_management, "nvmlDeviceGetPowerManagementLimit"}};
        for (const auto &[f, name] : calls) {
            unsigned mw = 0;
            nvmlReturn_t r = f != nullptr ? f(h, &mw) : NVML_ERROR_FUNCTION_NOT_FOUND;
            if (r == NVML_SUCCESS)
                *watts = std::max(*watts, static_cast<double>(mw) / 1000.0);
            else if (r != NVML_ERROR_NOT_SUPPORTED && r != NVML_ERROR_FUNCTION_NOT_FOUND)
                return failed(why, name, r);
        }
        return true;
    }

    bool power(const gpu_device &d, ulong *uw, gpu_text &why) noexcept {
        unsigned mw = 0;
        nvmlReturn_t r = get_power(static_cast<nvmlDevice_t>(d.handle), &mw);
        if (r != NVML_SUCCESS)
            return failed(why, "nvmlDeviceGetPowerUsage", r);
        *uw = static_cast<ulong>(mw) * 1000;
        return true;
    }
};

using nvml_plugin = gpu_plugin<nvml>;

} // namespace

ENERGY_PLUGIN_ADAPTER(nvml_plugin)
