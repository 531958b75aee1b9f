// energy_rocm: the energy of the node's AMD GPUs, through ROCm SMI.
//
// The library (librocm_smi64.so.1) is opened at energy_init, so the plugin loads on any node and
// says why it cannot read where there is no GPU. Each GPU's energy accumulator (its count times
// the resolution the library gives, 15.3 uJ on every ASIC so far) is read at every
// energy_dc_read; a GPU whose accumulator is not supported has its average power polled on the
// periodic monitor and integrated. Known faults of the accumulator, a count that goes back under
// concurrent use and one frozen until a reboot, are told in the sample's text.
// What the library prints on standard error while it starts is kept out of our output and put
// into the failure's text instead.
// Environment:
//   ENERGY_ROCM_LIBRARY    the library to open instead of librocm_smi64.so.1
//   ENERGY_ROCM_DEVICES    the GPUs to sum, comma separated indices (default: all)
//   ENERGY_ROCM_PERIOD_MS  the power poll period, 100 to 3600000 ms (default 1000)
//   ENERGY_ROCM_TIMEOUT_MS, ENERGY_ROCM_MAX_WATTS  as energy_nvml's
// A GPU's bound is the larger of its power cap and the most its cap may be set to.
// The sample and the rest as gpu_plugin.hpp says. The host must have started the periodic monitor
// (monitor_init) before energy_init. A context serves one thread at a time.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/power_integrator.hpp"
#include "../common/plugin_adapter.hpp"
#include "../common/gpu_plugin.hpp"

#include <rocm_smi/rocm_smi.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Standard error sent into a temporary file while the object lives; text() gives what came.
class stderr_capture {
  public:
    stderr_capture() noexcept {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ != nullptr ? dup(STDERR_FILENO) : -1;
        if (saved_ >= 0 && dup2(fileno(file_), STDERR_FILENO) < 0)
            close_fd(saved_);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    ~stderr_capture() {
        restore();
        if (file_ != nullptr)
            std::fclose(file_);
    }

    // What the library wrote, its line ends made spaces, at most size - 1 bytes.
    void text(char *out, size_t size) noexcept {
        restore();
        out[0] = '\0';
        if (file_ == nullptr)
            return;
        ssize_t n = pread(fileno(file_), out, size - 1, 0);
        size_t len = n > 0 ? static_cast<size_t>(n) : 0;
        while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == ' '))
            --len;
        out[len] = '\0';
        for (size_t i = 0; i < len; ++i)
            if (out[i] == '\n')
                out[i] = ' ';
    }

  private:
    void restore() noexcept {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close_fd(saved_);
    }

    std::FILE *file_ = nullptr;
    int saved_ = -1;
};

using rsmi_init_fn = rsmi_status_t (*)(uint64_t);
using rsmi_shut_down_fn = rsmi_status_t (*)();
using rsmi_status_string_fn = rsmi_status_t (*)(rsmi_status_t, const char **);
using rsmi_num_monitor_devices_fn = rsmi_status_t (*)(uint32_t *);
using rsmi_dev_name_get_fn = rsmi_status_t (*)(uint32_t, char *, size_t);
using rsmi_dev_energy_count_get_fn = rsmi_status_t (*)(uint32_t, uint64_t *, float *, uint64_t *);
using rsmi_dev_power_ave_get_fn = rsmi_status_t (*)(uint32_t, uint32_t, uint64_t *);
using rsmi_dev_power_cap_get_fn = rsmi_status_t (*)(uint32_t, uint32_t, uint64_t *);
using rsmi_dev_power_cap_range_get_fn = rsmi_status_t (*)(uint32_t, uint32_t, uint64_t *, uint64_t *);

struct rocm {
    static constexpr const char *plugin = "energy_rocm";
    static constexpr const char *library = "librocm_smi64.so.1";
    static constexpr const char *library_env = "ENERGY_ROCM_LIBRARY";
    static constexpr const char *devices_env = "ENERGY_ROCM_DEVICES";
    static constexpr const char *period_env = "ENERGY_ROCM_PERIOD_MS";
    static constexpr const char *timeout_env = "ENERGY_ROCM_TIMEOUT_MS";
    static constexpr const char *max_watts_env = "ENERGY_ROCM_MAX_WATTS";
    static constexpr const char *missing_hint = "is ROCm SMI installed (Debian librocm-smi64-1)?";
    static constexpr const char *origin = "rocm-smi";
    static constexpr uint64_t window_us = 1000000;

    rsmi_init_fn init_f = nullptr;
    rsmi_shut_down_fn shut_down = nullptr;
    rsmi_status_string_fn status_string = nullptr;
    rsmi_num_monitor_devices_fn num_devices = nullptr;
    rsmi_dev_name_get_fn name_get = nullptr;
    rsmi_dev_energy_count_get_fn energy_get = nullptr;
    rsmi_dev_power_ave_get_fn power_get = nullptr;
    // Optional: a library without them gives no limit.
    rsmi_dev_power_cap_get_fn cap_get = nullptr;
    rsmi_dev_power_cap_range_get_fn cap_range_get = nullptr;

    // By gpu_op, in its order.
    static constexpr const char *call_names[] = {
        "rsmi_init", "rsmi_shut_down", "rsmi_num_monitor_devices", "rsmi_dev_name_get",
        "rsmi_dev_energy_count_get", "rsmi_dev_power_ave_get",
        "rsmi_dev_power_cap_get or rsmi_dev_power_cap_range_get",
    };

    // The code's name, which the library's text leaves out.
    static const char *code_name(rsmi_status_t r) noexcept {
        switch (r) {
        case RSMI_STATUS_INVALID_ARGS: return "RSMI_STATUS_INVALID_ARGS";
        case RSMI_STATUS_NOT_SUPPORTED: return "RSMI_STATUS_NOT_SUPPORTED";
        case RSMI_STATUS_FILE_ERROR: return "RSMI_STATUS_FILE_ERROR";
        case RSMI_STATUS_PERMISSION: return "RSMI_STATUS_PERMISSION";
        case RSMI_STATUS_OUT_OF_RESOURCES: return "RSMI_STATUS_OUT_OF_RESOURCES";
        case RSMI_STATUS_INTERNAL_EXCEPTION: return "RSMI_STATUS_INTERNAL_EXCEPTION";
        case RSMI_STATUS_INPUT_OUT_OF_BOUNDS: return "RSMI_STATUS_INPUT_OUT_OF_BOUNDS";
        case RSMI_STATUS_INIT_ERROR: return "RSMI_STATUS_INIT_ERROR";
        case RSMI_STATUS_NOT_YET_IMPLEMENTED: return "RSMI_STATUS_NOT_YET_IMPLEMENTED";
        case RSMI_STATUS_NOT_FOUND: return "RSMI_STATUS_NOT_FOUND";
        case RSMI_STATUS_INSUFFICIENT_SIZE: return "RSMI_STATUS_INSUFFICIENT_SIZE";
        case RSMI_STATUS_BUSY: return "RSMI_STATUS_BUSY";
        default: return "code";
        }
    }

    bool failed(gpu_text &why, const char *call, rsmi_status_t r) const noexcept {
        const char *s = nullptr;
        if (status_string(r, &s) != RSMI_STATUS_SUCCESS || s == nullptr)
            s = "no text for this code";
        return why("%s: %s (%s %u)", call, s, code_name(r), static_cast<unsigned>(r));
    }

    template <typename F> static bool find(void *dl, const char *name, F &f, gpu_text &why) noexcept {
        f = reinterpret_cast<F>(dlsym(dl, name));
        return f != nullptr || why("the library has no %s: not ROCm SMI, or too old", name);
    }

    bool bind(void *dl, gpu_text &why) noexcept {
        return find(dl, "rsmi_init", init_f, why) && find(dl, "rsmi_shut_down", shut_down, why) &&
               find(dl, "rsmi_status_string", status_string, why) &&
               find(dl, "rsmi_num_monitor_devices", num_devices, why) &&
               find(dl, "rsmi_dev_name_get", name_get, why) &&
               find(dl, "rsmi_dev_energy_count_get", energy_get, why) &&
               find(dl, "rsmi_dev_power_ave_get", power_get, why) &&
               gpu_optional_call(dl, "rsmi_dev_power_cap_get", cap_get) &&
               gpu_optional_call(dl, "rsmi_dev_power_cap_range_get", cap_range_get);
    }

    bool init(gpu_text &why) noexcept {
        char said[512];
        rsmi_status_t r;
        {
            stderr_capture capture;
            r = init_f(0);
            capture.text(said, sizeof said);
        }
        if (r == RSMI_STATUS_SUCCESS)
            return true;
        failed(why, "rsmi_init", r);
        if (said[0] != '\0') {
            gpu_text first = why;
            why("%s; the library said: %s", first.s, said);
        }
        return false;
    }

    void shutdown() noexcept { shut_down(); }

    bool count(unsigned *n, gpu_text &why) noexcept {
        uint32_t v = 0;
        rsmi_status_t r = num_devices(&v);
        if (r != RSMI_STATUS_SUCCESS)
            return failed(why, "rsmi_num_monitor_devices", r);
        *n = v;
        return true;
    }

    bool describe(gpu_device &d, gpu_text &why) noexcept {
        rsmi_status_t r = name_get(d.index, d.name, sizeof d.name);
        // Some boards have no name in the library's tables: the index serves.
        if (r == RSMI_STATUS_NOT_SUPPORTED || r == RSMI_STATUS_INSUFFICIENT_SIZE) {
            std::snprintf(d.name, sizeof d.name, "AMD GPU");
            return true;
        }
        d.name[sizeof d.name - 1] = '\0';
        return r == RSMI_STATUS_SUCCESS || failed(why, "rsmi_dev_name_get", r);
    }

    gpu_read energy(const gpu_device &d, ulong *raw, double *step_uj, gpu_text &why) noexcept {
        uint64_t count = 0;
        float resolution = 0;
        uint64_t stamp = 0;
        rsmi_status_t r = energy_get(d.index, &count, &resolution, &stamp);
        if (r == RSMI_STATUS_NOT_SUPPORTED || r == RSMI_STATUS_NOT_YET_IMPLEMENTED) {
            failed(why, "rsmi_dev_energy_count_get", r);
            return gpu_read::unsupported;
        }
        if (r != RSMI_STATUS_SUCCESS) {
            failed(why, "rsmi_dev_energy_count_get", r);
            return gpu_read::failed;
        }
        if (!(resolution > 0)) {
            why("rsmi_dev_energy_count_get gave a resolution of %g uJ", static_cast<double>(resolution));
            return gpu_read::unsupported;
        }
        *raw = count;
        *step_uj = static_cast<double>(resolution);
        return gpu_read::ok;
    }

    // The larger of the two; "not supported" from both gives none.
    bool limit(const gpu_device &d, double *watts, gpu_text &why) noexcept {
        *watts = 0;
        uint64_t cap = 0, most = 0, least = 0;
        rsmi_status_t r = cap_get != nullptr ? cap_get(d.index, 0, &cap) : RSMI_STATUS_NOT_SUPPORTED;
        if (r != RSMI_STATUS_SUCCESS && r != RSMI_STATUS_NOT_SUPPORTED)
            return failed(why, "rsmi_dev_power_cap_get", r);
        if (r == RSMI_STATUS_SUCCESS)
            *watts = static_cast<double>(cap) / 1e6;
        r = cap_range_get != nullptr ? cap_range_get(d.index, 0, &most, &least) : RSMI_STATUS_NOT_SUPPORTED;
        if (r != RSMI_STATUS_SUCCESS && r != RSMI_STATUS_NOT_SUPPORTED)
            return failed(why, "rsmi_dev_power_cap_range_get", r);
        if (r == RSMI_STATUS_SUCCESS)
            *watts = std::max(*watts, static_cast<double>(most) / 1e6);
        return true;
    }

    bool power(const gpu_device &d, ulong *uw, gpu_text &why) noexcept {
        uint64_t v = 0;
        rsmi_status_t r = power_get(d.index, 0, &v);
        if (r != RSMI_STATUS_SUCCESS)
            return failed(why, "rsmi_dev_power_ave_get", r);
        *uw = v;
        return true;
    }
};

using rocm_plugin = gpu_plugin<rocm>;

} // namespace

ENERGY_PLUGIN_ADAPTER(rocm_plugin)
