#ifndef TESTS_GPU_GPU_SUPPORT_HPP
#define TESTS_GPU_GPU_SUPPORT_HPP

// The two GPU plugins as the tests see them: their settings and their stand-in libraries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace gpu_test {

struct gpu_kind {
    const char *name;        // for test names
    const char *file;        // the plugin
    const char *library_env; // the settings the plugin reads
    const char *devices_env;
    const char *period_env;
    const char *timeout_env;
    const char *max_watts_env;
    const char *standin;     // the stand-in library
    const char *lost_text;   // what the stand-in says of a GPU that does not answer
    const char *gpu_name;    // the stand-in's name of GPU 0
    bool uuids;
};

inline const std::vector<gpu_kind> &kinds() {
    static const std::vector<gpu_kind> all = [] {
        std::vector<gpu_kind> k = {{"nvml", "energy_nvml.so", "ENERGY_NVML_LIBRARY", "ENERGY_NVML_DEVICES",
                                    "ENERGY_NVML_PERIOD_MS", "ENERGY_NVML_TIMEOUT_MS",
                                    "ENERGY_NVML_MAX_WATTS", ENT_STANDIN_NVML, "GPU is lost",
                                    "Stand-in GPU 0", true}};
        if (ENT_HAVE_ROCM)
            k.push_back({"rocm", "energy_rocm.so", "ENERGY_ROCM_LIBRARY", "ENERGY_ROCM_DEVICES",
                         "ENERGY_ROCM_PERIOD_MS", "ENERGY_ROCM_TIMEOUT_MS", "ENERGY_ROCM_MAX_WATTS",
                         ENT_STANDIN_ROCM, "RSMI_STATUS_FILE_ERROR", "Stand-in Radeon 0", false});
        return k;
    }();
    return all;
}

inline void PrintTo(const gpu_kind &k, std::ostream *os) {
    *os << k.name;
}

inline std::string kind_name(const testing::TestParamInfo<gpu_kind> &info) {
    return info.param.name;
}

// The stand-in's own settings (standin_gpu.h), cleared.
inline const char *const standin_settings[] = {
    "STANDIN_GPU_WATTS",     "STANDIN_GPU_NO_COUNTER", "STANDIN_GPU_RESET", "STANDIN_GPU_LOST",
    "STANDIN_GPU_FROZEN",    "STANDIN_GPU_INIT_FAILS", "STANDIN_GPU_LIMIT", "STANDIN_GPU_RAW",
    "STANDIN_GPU_POWER_RAW", "STANDIN_GPU_RESOLUTION", "STANDIN_GPU_HANG",  "STANDIN_GPU_COUNT"};

// The NAME=value list that points a plugin at its stand-in, with a quick poll, plus extra. The
// stand-in gives no power limit unless a test sets one, and its clock runs ahead of the plugin's
// where a test moves it on: no bound on a GPU without a limit, unless extra sets one.
inline std::vector<std::string> standin_env(const gpu_kind &k, std::vector<std::string> extra) {
    std::vector<std::string> env = {std::string(k.library_env) + "=" + k.standin, std::string(k.period_env) + "=100"};
    const std::string bound = std::string(k.max_watts_env) + "=";
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string &e) { return e.starts_with(bound); }))
        env.push_back(bound + "0");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Puts such a list into this process's environment, after clearing every setting.
inline void apply_env(const gpu_kind &k, const std::vector<std::string> &env) {
    for (const char *name : standin_settings)
        unsetenv(name);
    for (const char *name : {k.library_env, k.devices_env, k.period_env, k.timeout_env, k.max_watts_env})
        unsetenv(name);
    for (const auto &e : env) {
        auto eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// Moves the stand-in's clock on, in the process that loaded it. False when it is not loaded.
inline bool advance(const gpu_kind &k, unsigned long ms) {
    void *h = dlopen(k.standin, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    auto *f = reinterpret_cast<void (*)(unsigned long)>(dlsym(h, "standin_gpu_advance_ms"));
    if (f != nullptr)
        f(ms);
    dlclose(h);
    return f != nullptr;
}

} // namespace gpu_test

#endif
