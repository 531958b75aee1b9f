// One forwarding operation of the energy node API against a direct call of the same plugin
// function through a function pointer.
#include <metrics/energy/energy_node.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

ehandler_t eh{};

void load_once() {
    static bool loaded = [] {
        char path[] = ENT_BENCH_PLUGIN;
        if (energy_load(path) != ST_SUCCESS || energy_initialization(&eh) != ST_SUCCESS) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, state_msg);
            std::exit(1);
        }
        return true;
    }();
    (void)loaded;
}

void api_dc_read(benchmark::State &state) {
    load_once();
    ulong sample = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(energy_dc_read(&eh, &sample));
        benchmark::ClobberMemory();
    }
}

void direct_dc_read(benchmark::State &state) {
    load_once();
    // The bound slot, read through a volatile pointer so the call stays indirect.
    auto *volatile fn = energy_ops.dc_read;
    ulong sample = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(eh.context, &sample));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(direct_dc_read)->Name("baseline/direct_call_dc_read");
BENCHMARK(api_dc_read)->Name("energy_dc_read_through_api");

} // namespace

BENCHMARK_MAIN();
