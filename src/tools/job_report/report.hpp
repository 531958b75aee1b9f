#ifndef TOOLS_JOB_REPORT_REPORT_HPP
#define TOOLS_JOB_REPORT_REPORT_HPP

// One job's (or span's) energy: the nodes' series found in Prometheus, each node's figure, the
// job's total and the flags that say when the figure is not the job's alone.

#include "energy.hpp"
#include "prometheus.hpp"

#include <host/failure.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::job_report {

// The flags, in the order they are shown; counts: whether it makes the exit status 1.
#define JOB_REPORT_FLAGS(X)                                                                                  \
    X(shared, true, "a node ran another job during the span")                                                \
    X(no_data, true, "a node has no samples of its energy around the span")                                  \
    X(several_sources, true, "a node serves several plugins' energy and --plugin does not pick one")         \
    X(gap, true, "a node's energy was not counted for more than --max-gap of the span")                      \
    X(modelled, true, "a node's source is modelled or synthetic, not measured")                              \
    X(running, false, "the job is still running: its end is now")

enum class flag : unsigned {
#define X(name, counts, text) name,
    JOB_REPORT_FLAGS(X)
#undef X
};
std::string_view flag_name(flag f);
std::optional<flag> flag_named(std::string_view name);
bool flag_counts(flag f);

struct job_span {
    std::string id; // empty for --nodes/--start/--end
    std::vector<std::string> nodes;
    double start_s = 0, end_s = 0;
    bool running = false;
    std::vector<std::string> shared_with; // other jobs on its nodes during the span
};

struct report_settings {
    std::string node_label = "node";
    std::string plugin;                // empty: any, when a node has one
    std::optional<double> max_power_w; // the power bound of gaps and edges
    double max_gap_share = 0.05;
    double margin_s = 120; // looked at beyond the span for the samples at its edges
};

struct node_result {
    std::string node;
    std::string plugin, method;
    std::string matched_by; // the label the series was found by
    node_figure figure;     // has_data false: why_none says why
    std::vector<flag> flags;
};

struct job_result {
    job_span span;
    std::vector<node_result> nodes;
    std::optional<double> energy_j, error_j, average_w; // none when a node has no figure
    double source_error_j = 0, gap_error_j = 0, edge_error_j = 0;
    bool uncertainty_known = false; // for every node with a figure, and there is one
    bool gap_at_bound = false;
    std::vector<flag> flags;
    // A flag that counts and is not allowed.
    bool unreliable(const std::vector<flag> &allowed = {}) const;
};

// What Prometheus answered for one metric, whatever label found it.
struct found_series {
    std::vector<series> energy, gaps, uncertainty;
};

// The figures of span from what was found; matched_by is the label each node's series were found by
// ("node", or "instance" for the fallback).
job_result judge(const job_span &span, const report_settings &s,
                 const std::map<std::string, found_series> &by_node,
                 const std::map<std::string, std::string> &matched_by);

// The series of one metric keyed by node: under label, or the host of "instance" (without its port).
std::map<std::string, std::vector<series>> by_node_label(const std::vector<series> &all,
                                                         const std::string &label, bool instance_host);

// The queries to Prometheus, then judge.
host::expected<job_result> report_span(const prometheus_config &c, const report_settings &s,
                                       const job_span &span);

} // namespace zel::job_report

#endif
