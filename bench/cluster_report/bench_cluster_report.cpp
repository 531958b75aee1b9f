// Merging node results as energy_plugin_check --json writes them: 1 000 to 100 000 lines of
// sixteen checks each, parsed, merged with the expected list, sorted and judged; the table is
// written to a stream that keeps nothing.
#include "hostlist.hpp"
#include "output.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <istream>
#include <streambuf>
#include <string>

namespace {

constexpr const char *check_names[] = {
    "load",        "init",  "dispose",       "reinit",    "units", "datasize", "bounds",  "counter",
    "accumulated", "power", "update_period", "read_cost", "time",  "to_str",   "is_null", "power_limit"};

// One node's line: a pass with a varied power, every 50th node warned, every 200th failed.
std::string node_line(size_t i) {
    char head[512];
    std::snprintf(head, sizeof head,
                  R"({"node":"n%06zu","plugin":"/usr/lib/zel/plugins/energy/energy_dummy.so","verdict":"%s",)"
                  R"("unit":1000000,"datasize":24,"update_period_us":100,"read_ns_median":%zu,)"
                  R"("read_ns_max":%zu,"avg_power_w":%.3f,"seconds":10,"checks":[)",
                  i, i % 200 == 7 ? "fail" : "pass", 600 + i % 97, 3000 + i % 1013, 350.0 + (i % 37) * 0.25);
    std::string line = head;
    const char *sep = "";
    for (const char *name : check_names) {
        const char *verdict = "pass";
        if (i % 200 == 7 && std::string_view(name) == "counter")
            verdict = "fail";
        else if (i % 50 == 3 && std::string_view(name) == "is_null")
            verdict = "warn";
        line += sep;
        line += R"({"name":")";
        line += name;
        line += R"(","verdict":")";
        line += verdict;
        line += R"(","detail":"what the check saw on this node, in one line of about sixty chars"})";
        sep = ",";
    }
    line += "]}\n";
    return line;
}

std::string input_of(size_t nodes) {
    std::string text;
    text.reserve(nodes * 1600);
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

void merge(benchmark::State &state) {
    auto nodes = static_cast<size_t>(state.range(0));
    const std::string input = input_of(nodes);
    char expect[64];
    std::snprintf(expect, sizeof expect, "n[000000-%06zu]", nodes - 1);
    null_buffer sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        zel::cluster::merger m;
        std::vector<std::string> expected;
        std::string error;
        zel::cluster::hostlist_expand(expect, expected, error);
        m.expect(expected);
        view_buffer view(input);
        std::istream in(&view);
        m.add_stream(in, "stdin");
        m.finish();
        zel::cluster::write_table(out, m, {});
        benchmark::DoNotOptimize(m.exit_status());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    state.SetComplexityN(state.range(0));
}

} // namespace

// Real time: the lines are parsed on several threads.
BENCHMARK(merge)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
