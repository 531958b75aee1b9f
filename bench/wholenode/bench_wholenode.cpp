// One energy_dc_read of the whole-node plugins against what it is made of. The integrated power of
// energy_dcmi.so (the test BMC simulator polled by the monitor) and of a power-only hwmon chip is
// handed out without I/O: its baseline is a bare copy of the sample plus one clock read. An hwmon
// energy counter is read at each call: its baseline is the bare pread.
#include <common/states.h>
#include <common/system/monitor.h>
#include <metrics/accumulators/types.h>

#include <benchmark/benchmark.h>

#include "../common/ratio_reporter.hpp"

#ifdef ENT_DCMI_PLUGIN
#include "../../tests/dcmi/bmc_simulator.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using init_f = state_t (*)(void **);
using read_f = state_t (*)(void *, edata_t);
using size_f = state_t (*)(size_t *);

// A plugin opened on its own, its operations called through pointers as the API does.
struct plugin_t {
    void *handle = nullptr;
    init_f init = nullptr, dispose = nullptr;
    read_f dc_read = nullptr;
    size_f datasize = nullptr;

    // Returns true only when the object opens and all four symbols resolve, so later calls through
    // the pointers need no null checks. RTLD_NOW makes an unresolved function reference fail here
    // rather than in the middle of a measurement. RTLD_LOCAL keeps the energy_* names, which the
    // plugins share, out of the global scope; each lookup goes through its own handle.
    bool open(const char *path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return false;
        init = reinterpret_cast<init_f>(dlsym(handle, "energy_init"));
        dispose = reinterpret_cast<init_f>(dlsym(handle, "energy_dispose"));
        dc_read = reinterpret_cast<read_f>(dlsym(handle, "energy_dc_read"));
        datasize = reinterpret_cast<size_f>(dlsym(handle, "energy_datasize"));
        return init != nullptr && dispose != nullptr && dc_read != nullptr && datasize != nullptr;
    }
};

plugin_t hwmon;
std::string tree_root;

// Runs one whole plugin life around the timed loop: init, datasize, reads, dispose. Only the loop
// is timed. The caller must set the plugin's environment variables first, because the plugin reads
// its settings in init.
void run_dc_read(benchmark::State &state, plugin_t &p) {
    void *ctx = nullptr;
    size_t size = 0;
    if (p.init(&ctx) != ST_SUCCESS || p.datasize(&size) != ST_SUCCESS) {
        state.SkipWithError(state_msg != nullptr ? state_msg : "energy_init failed");
        return;
    }
    // The plugin writes within the size it reported, so the buffer is allocated once here, outside
    // the timing.
    std::vector<unsigned char> sample(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.dc_read(ctx, sample.data()));
        // Makes the compiler treat the sample as read, so the writes into it count as used in each
        // iteration.
        benchmark::ClobberMemory();
    }
    p.dispose(&ctx);
}

// The plugin's work without the plugin: a sample of that size copied and the clock read.
void bare_copy_and_clock(benchmark::State &state) {
    // The benchmark argument is the sample size in bytes: 32 gives four 8-byte words. The second
    // vector takes its size from the first, so their order matters.
    std::vector<unsigned char> from(static_cast<size_t>(state.range(0))), to(from.size());
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
}

// Builds a one-chip tree and returns its root, the directory above hwmon0. Each chip name gets its
// own root, so the power chip never appears beside the counter chip. Calling it again with the
// same arguments rewrites the same files, which matters because the library may run a benchmark
// function several times.
std::string make_chip(const std::string &name, const std::string &file, const std::string &value) {
    std::string root = tree_root + "/" + name;
    std::filesystem::create_directories(root + "/hwmon0");
    std::ofstream(root + "/hwmon0/name") << name << "\n";
    std::ofstream(root + "/hwmon0/" + file) << value << "\n";
    return root;
}

void hwmon_power_dc_read(benchmark::State &state) {
    // hwmon states power in microwatts, so 250000000 is 250 W. The chip has no energy file.
    setenv("ENERGY_HWMON_ROOT", make_chip("power_meter", "power1_average", "250000000").c_str(), 1);
    run_dc_read(state, hwmon);
}

void hwmon_counter_dc_read(benchmark::State &state) {
    // hwmon states energy in microjoules, so this is about 123457 J.
    setenv("ENERGY_HWMON_ROOT", make_chip("amdgpu", "energy1_input", "123456789012").c_str(), 1);
    run_dc_read(state, hwmon);
}

void bare_pread(benchmark::State &state) {
    std::string root = make_chip("amdgpu", "energy1_input", "123456789012");
    // Opened once, outside the timing, on the same file contents that the counter benchmark uses.
    int fd = open((root + "/hwmon0/energy1_input").c_str(), O_RDONLY);
    char buf[32];
    for (auto _ : state) {
        // Offset 0 rereads the value each time without a seek; its 12 digits and newline fit in
        // the 32 bytes.
        benchmark::DoNotOptimize(pread(fd, buf, sizeof buf, 0));
        benchmark::ClobberMemory();
    }
    close(fd);
}

// Sample sizes: 4 words for energy_dcmi and a one-chip hwmon tree.
BENCHMARK(bare_copy_and_clock)->Name("baseline/copy_and_clock")->Arg(32);
BENCHMARK(hwmon_power_dc_read)->Name("energy_dc_read_hwmon_power");
BENCHMARK(bare_pread)->Name("baseline/bare_pread");
BENCHMARK(hwmon_counter_dc_read)->Name("energy_dc_read_hwmon_counter");

#ifdef ENT_DCMI_PLUGIN
plugin_t dcmi;

void dcmi_dc_read(benchmark::State &state) {
    // Local to the function, so the simulator outlives run_dc_read, including the plugin's
    // dispose, and ends on return. An empty string from start means success.
    dcmi_test::bmc_simulator sim;
    if (std::string why = sim.start("250"); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    setenv("ENERGY_DCMI_HOST", sim.host().c_str(), 1);
    setenv("ENERGY_DCMI_USER", dcmi_test::bmc_simulator::user, 1);
    setenv("ENERGY_DCMI_PASSWORD_FILE", sim.password_file().c_str(), 1);
    setenv("ENERGY_DCMI_WORKAROUNDS", "opensesspriv", 1);
    run_dc_read(state, dcmi);
}
BENCHMARK(dcmi_dc_read)->Name("energy_dc_read_dcmi");
#endif

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/ent_bench_wholenode.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real directory name.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    // Must be set before the benchmarks run, since make_chip builds its paths from it.
    tree_root = pattern;
    int status = 0;
    // Starts the thread that serves plugin subscriptions; without it a polled source would never
    // be updated.
    monitor_init();
    if (!hwmon.open(ENT_HWMON_PLUGIN)) {
        std::fprintf(stderr, "cannot open %s: %s\n", ENT_HWMON_PLUGIN, dlerror());
        status = 1;
    }
#ifdef ENT_DCMI_PLUGIN
    if (status == 0 && !dcmi.open(ENT_DCMI_PLUGIN)) {
        std::fprintf(stderr, "cannot open %s: %s\n", ENT_DCMI_PLUGIN, dlerror());
        status = 1;
    }
#endif
    // A plugin that failed to open skips the run but not the cleanup below.
    if (status == 0) {
        // Each pair names the measured benchmark, then its baseline, exactly as registered; the
        // library appends the argument, hence "/32".
        ent_bench::ratio_reporter reporter({{"energy_dc_read_dcmi", "baseline/copy_and_clock/32"},
                                            {"energy_dc_read_hwmon_power", "baseline/copy_and_clock/32"},
                                            {"energy_dc_read_hwmon_counter", "baseline/bare_pread"}},
                                           1.2);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    std::error_code ec;
    // With an error_code a failed removal does not throw, and the exit status stays as it was.
    std::filesystem::remove_all(tree_root, ec);
    benchmark::Shutdown();
    return status;
}
