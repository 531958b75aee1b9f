// One energy_dc_read of energy_powercap.so against the bare pread calls it is made of: the same
// energy_uj files of a fake powercap tree in tmpfs, one pread of each per sample.
#include <metrics/energy/energy_node.h>

#include <benchmark/benchmark.h>

#include "../common/ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// As the plugin reads: room for a 64-bit decimal and its newline.
constexpr size_t read_size = 32;

std::string tree_root;

// A root holding `zones` package zones, made once per count.
std::string make_tree(int zones) {
    std::string root = tree_root + "/zones" + std::to_string(zones);
    for (int i = 0; i < zones; ++i) {
        std::string dir = root + "/intel-rapl:" + std::to_string(i);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/name") << "package-" << i << "\n";
        std::ofstream(dir + "/max_energy_range_uj") << "262143328850\n";
        std::ofstream(dir + "/energy_uj") << 123456789012UL + static_cast<ulong>(i) << "\n";
    }
    return root;
}

void plugin_dc_read(benchmark::State &state) {
    std::string root = make_tree(static_cast<int>(state.range(0)));
    setenv("ENERGY_POWERCAP_ROOT", root.c_str(), 1);
    ehandler_t eh{};
    size_t size = 0;
    if (energy_initialization(&eh) != ST_SUCCESS || energy_datasize(&eh, &size) != ST_SUCCESS) {
        state.SkipWithError(state_msg);
        return;
    }
    std::vector<unsigned char> sample(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(energy_dc_read(&eh, sample.data()));
        benchmark::ClobberMemory();
    }
    energy_dispose(&eh);
}

void bare_pread(benchmark::State &state) {
    std::string root = make_tree(static_cast<int>(state.range(0)));
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < state.range(0); ++i)
        fds.push_back(open((root + "/intel-rapl:" + std::to_string(i) + "/energy_uj").c_str(), O_RDONLY));
    char buf[read_size];
    for (auto _ : state) {
        for (int fd : fds)
            benchmark::DoNotOptimize(pread(fd, buf, sizeof buf, 0));
        benchmark::ClobberMemory();
    }
    for (int fd : fds)
        close(fd);
}

BENCHMARK(bare_pread)->Name("baseline/bare_pread")->ArgName("zones")->Arg(1)->Arg(2)->Arg(8);
BENCHMARK(plugin_dc_read)->Name("energy_dc_read_powercap")->ArgName("zones")->Arg(1)->Arg(2)->Arg(8);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // tmpfs: no disk, and reads cheaper than sysfs ones, so the plugin's own share shows the most.
    std::string base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = base + "/ent_bench_powercap.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    tree_root = pattern;
    char plugin[] = ENT_POWERCAP_PLUGIN;
    int status = 0;
    if (energy_load(plugin) != ST_SUCCESS) {
        std::fprintf(stderr, "cannot load %s: %s\n", plugin, state_msg);
        status = 1;
    } else {
        std::vector<ent_bench::ratio_pair> pairs;
        for (int zones : {1, 2, 8}) {
            std::string arg = "/zones:" + std::to_string(zones);
            pairs.push_back({"energy_dc_read_powercap" + arg, "baseline/bare_pread" + arg});
        }
        ent_bench::ratio_reporter reporter(pairs, 1.2);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    std::error_code ec;
    std::filesystem::remove_all(tree_root, ec);
    benchmark::Shutdown();
    return status;
}
