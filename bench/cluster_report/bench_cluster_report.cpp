// Merging node results as energy_plugin_check --json writes them: 1 000 to 100 000 lines of
// sixteen checks each, with what the figures are and one compared source, in no order, parsed, merged with
// the expected list, sorted and judged; the table (or the JSON, or the CSV) is written to a stream that keeps
// nothing.
#include "hostlist.hpp"
#include "output.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The checks of energy_plugin_check --json on a sound plugin, with the details it writes.
constexpr std::pair<const char *, const char *> checks[] = {
    {"load", "exports 12 of 12 operations"},
    {"init", "energy_init succeeded"},
    {"dispose", "energy_dispose succeeded"},
    {"reinit", "energy_init, energy_dc_read and energy_dispose work again after energy_dispose"},
    {"units", "1000000 units per joule (uJ)"},
    {"datasize", "24 bytes per sample"},
    {"bounds", "energy_dc_read, energy_dc_time_read, energy_ac_read write only inside the 24-byte sample"},
    {"counter", "11 reads over 10.00 s; the energy rose by 3515015000 units"},
    {"accumulated", "the 10 intervals add up to the first-to-last total of 3515015000 units; 0 for two equal "
                    "samples; at most 351.60 W in an interval"},
    {"power", "351.50 W over 10.00 s (plausible: 1 to 50000 W)"},
    {"update_period", "the counter updates every 100 us (the API's estimate)"},
    {"read_cost", "median 612 ns, worst 3100 ns over 1000 reads"},
    {"time", "never went back in 10 reads (from 4906039 to 4906057)"},
    {"to_str", R"(\"synthetic: 3515015000 uJ at 4906057000 us, 351.500 W\")"},
    {"is_null", "non-zero for an all-zero sample, 0 for a live one"},
    {"power_limit", "not exercised: it changes the hardware (--power-limit WATTS applies one)"},
};

// One node's line as the checker writes it (about 2.2 KB): a pass with a varied power, every
// 50th node warned, every 200th failed.
std::string node_line(size_t i) {
    bool failed = i % 200 == 7;
    char head[512];
    std::snprintf(head, sizeof head,
                  R"({"node":"n%06zu","plugin":"/usr/lib/energy_node_test/plugins/energy/)"
                  R"(energy_dummy.so","verdict":"%s","unit":1000000,"datasize":24,"update_period_us":100,)"
                  R"("read_ns_median":%zu,"read_ns_max":%zu,"avg_power_w":%.2f,"checks":[)",
                  i, failed ? "fail" : "pass", 600 + i % 97, 3000 + i % 1013, 350.0 + (i % 37) * 0.25);
    std::string line = head;
    const char *sep = "";
    for (const auto &[name, detail] : checks) {
        const char *verdict = "pass";
        if (failed && std::string_view(name) == "counter")
            verdict = "fail";
        else if (i % 50 == 3 && std::string_view(name) == "is_null")
            verdict = "warn";
        else if (std::string_view(name) == "power_limit")
            verdict = "skip";
        line += sep;
        line += R"({"name":")";
        line += name;
        line += R"(","verdict":")";
        line += verdict;
        line += R"(","detail":")";
        line += detail;
        line += R"("})";
        sep = ",";
    }
    // What the figures are, read from an out-of-band BMC of its own (every 100th pair of nodes
    // shares one), and one second source compared.
    char source[640];
    std::snprintf(source, sizeof source,
                  R"(],"measurement":{"scope":"node_dc","component":null,"method":"integrated",)"
                  R"("source_period_us":1000000,"window_us":1000000,"age_ms":250,"resolution_uj":1000000,)"
                  R"("origin":"bmc 10.%zu.%zu.%zu:623"},"compare":[{"plugin":"/usr/lib/energy_node_test/)"
                  R"(plugins/energy/energy_hwmon.so","scope":"node_dc","ratio":%.4f,"offset_w":2.5,)"
                  R"("correlation":0.98,"lag_ms":null,"verdict":"pass","detail":"agree"}])",
                  i / 65536, i / 256 % 256, i % 100 == 1 ? (i - 1) % 256 : i % 256, 1.0 + (i % 13) * 0.001);
    line += source;
    line += R"(,"version":"0.1.0","seconds":10.0,"interval":1.0,"update_period_source":"estimate",)"
            R"("frequency_us":null,"exported":["energy_init","energy_dispose","energy_datasize",)"
            R"("energy_dc_read","energy_dc_time_read","energy_ac_read","energy_units","energy_accumulated",)"
            R"("energy_to_str","energy_power_limit","energy_data_is_null"]})"
            "\n";
    return line;
}

std::string input_of(size_t nodes) {
    std::string text;
    text.reserve(nodes * 2300);
    // Out of order, as the lines of many nodes arrive.
    for (size_t k = 0; k < nodes; ++k)
        text += node_line((k * 7919) % nodes);
    return text;
}

// Reads a string in place: the input is not copied again in each iteration.
class view_buffer : public std::streambuf {
  public:
    explicit view_buffer(const std::string &text) {
        char *start = const_cast<char *>(text.data());
        setg(start, start, start + text.size());
    }
};

class null_buffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

enum class form { table, json, csv };

void merge(benchmark::State &state, form output) {
    auto nodes = static_cast<size_t>(state.range(0));
    const std::string input = input_of(nodes);
    char expect[64];
    std::snprintf(expect, sizeof expect, "n[000000-%06zu]", nodes - 1);
    null_buffer sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        zel::cluster::merger m;
        std::vector<std::string> expected;
        if (!zel::cluster::hostlist_expand(expect, expected)) {
            state.SkipWithError("the expected nodes' list does not expand");
            return;
        }
        m.expect(expected);
        view_buffer view(input);
        std::istream in(&view);
        if (!m.add_stream(in, "stdin")) {
            state.SkipWithError("the input could not be read");
            return;
        }
        m.finish();
        switch (output) {
        case form::table:
            zel::cluster::write_table(out, m, {});
            break;
        case form::json:
            zel::cluster::write_json(out, m, zel::cluster::default_mad_factor);
            break;
        case form::csv:
            zel::cluster::write_csv(out, m);
            break;
        }
        benchmark::DoNotOptimize(m.exit_status());
        // Figures of lines that do not parse would measure the wrong thing.
        if (m.summary().problems != 0 || m.summary().reported != nodes) {
            state.SkipWithError("the generated lines are not all results");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    state.SetComplexityN(state.range(0));
}

} // namespace

// Real time: the lines are parsed on several threads.
BENCHMARK_CAPTURE(merge, table, form::table)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(merge, json, form::json)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(merge, csv, form::csv)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
