// One energy_dc_read of a GPU plugin against the bare vendor calls it is made of: one energy
// counter read per GPU, on the tests' stand-in library, for 1, 2 and 8 GPUs.
#include <common/system/monitor.h>
#include <metrics/energy/energy_node.h>

#include <benchmark/benchmark.h>

#include "../common/ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>

#if ENT_GPU_ROCM
#include <rocm_smi/rocm_smi.h>
// Serves both as the registered benchmark name and as the start of the key the reporter looks up,
// so the two cannot drift apart.
constexpr const char *plugin_name = "energy_dc_read_rocm";
constexpr const char *library_env = "ENERGY_ROCM_LIBRARY";
#else
#include "nvml_calls.h"
constexpr const char *plugin_name = "energy_dc_read_nvml";
constexpr const char *library_env = "ENERGY_NVML_LIBRARY";
#endif

namespace {

// Builds one wattage per GPU, comma-separated and starting at 150, so n = 2 gives "150,151". Both
// benchmarks call it before they initialize the library, and the last setenv argument replaces the
// list left by an earlier run.
void set_gpus(int n) {
    std::string watts;
    for (int i = 0; i < n; ++i)
        watts += (i == 0 ? "" : ",") + std::to_string(150 + i);
    setenv("STANDIN_GPU_WATTS", watts.c_str(), 1);
}

// The benchmark library may call this several times while it settles on an iteration count, so
// each call initializes and disposes its own handler. Only the loop is timed.
void plugin_dc_read(benchmark::State &state) {
    set_gpus(static_cast<int>(state.range(0)));
    ehandler_t eh{};
    size_t size = 0;
    if (energy_initialization(&eh) != ST_SUCCESS || energy_datasize(&eh, &size) != ST_SUCCESS) {
        state.SkipWithError(state_msg);
        return;
    }
    // Sized by the plugin's own answer, as the sample grows or shrinks with the plugin, and
    // allocated ahead of the loop to keep the allocation out of the figure.
    std::vector<unsigned char> sample(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(energy_dc_read(&eh, sample.data()));
        benchmark::ClobberMemory();
    }
    energy_dispose(&eh);
}

void bare_calls(benchmark::State &state) {
    set_gpus(static_cast<int>(state.range(0)));
    // RTLD_NOW binds the library's symbols here, so no lazy binding falls inside the timed loop.
    void *dl = dlopen(ENT_GPU_STANDIN, RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        state.SkipWithError(dlerror());
        return;
    }
    const unsigned n = static_cast<unsigned>(state.range(0));
#if ENT_GPU_ROCM
    auto init = reinterpret_cast<rsmi_status_t (*)(uint64_t)>(dlsym(dl, "rsmi_init"));
    auto shut = reinterpret_cast<rsmi_status_t (*)()>(dlsym(dl, "rsmi_shut_down"));
    auto energy = reinterpret_cast<rsmi_status_t (*)(uint32_t, uint64_t *, float *, uint64_t *)>(
        dlsym(dl, "rsmi_dev_energy_count_get"));
    init(0);
    for (auto _ : state) {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t count = 0, stamp = 0;
            float resolution = 0;
            benchmark::DoNotOptimize(energy(i, &count, &resolution, &stamp));
            benchmark::DoNotOptimize(count);
        }
        benchmark::ClobberMemory();
    }
    shut();
#else
    auto init = reinterpret_cast<nvmlInit_v2_fn>(dlsym(dl, "nvmlInit_v2"));
    auto shut = reinterpret_cast<nvmlShutdown_fn>(dlsym(dl, "nvmlShutdown"));
    auto handle = reinterpret_cast<nvmlDeviceGetHandleByIndex_v2_fn>(dlsym(dl, "nvmlDeviceGetHandleByIndex_v2"));
    auto energy = reinterpret_cast<nvmlDeviceGetTotalEnergyConsumption_fn>(
        dlsym(dl, "nvmlDeviceGetTotalEnergyConsumption"));
    init();
    // Handles are looked up once before timing, which leaves one energy read per GPU in each
    // iteration.
    std::vector<nvmlDevice_t> devices(n);
    for (unsigned i = 0; i < n; ++i)
        handle(i, &devices[i]);
    for (auto _ : state) {
        for (nvmlDevice_t d : devices) {
            unsigned long long mj = 0;
            benchmark::DoNotOptimize(energy(d, &mj));
            benchmark::DoNotOptimize(mj);
        }
        benchmark::ClobberMemory();
    }
    shut();
#endif
    dlclose(dl);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Must be in the environment before the plugin is loaded and initialized below.
    setenv(library_env, ENT_GPU_STANDIN, 1);
    char plugin[] = ENT_GPU_PLUGIN;
    if (monitor_init() != ST_SUCCESS || energy_load(plugin) != ST_SUCCESS) {
        std::fprintf(stderr, "cannot load %s: %s\n", plugin, state_msg);
        return 1;
    }
    std::vector<ent_bench::ratio_pair> pairs;
    for (int gpus : {1, 2, 8}) {
        benchmark::RegisterBenchmark("baseline/bare_vendor_calls", bare_calls)->ArgName("gpus")->Arg(gpus);
        benchmark::RegisterBenchmark(plugin_name, plugin_dc_read)->ArgName("gpus")->Arg(gpus);
        // Matches the suffix the benchmark library adds for a named argument, as in "/gpus:2". The
        // reporter finds times by exact run name and prints no ratio for a pair when either name
        // is missing.
        std::string arg = "/gpus:" + std::to_string(gpus);
        pairs.push_back({plugin_name + arg, "baseline/bare_vendor_calls" + arg});
    }
    // The goal of 1.2 is only printed beside each ratio; exceeding it leaves the exit status at 0.
    ent_bench::ratio_reporter reporter(pairs, 1.2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
