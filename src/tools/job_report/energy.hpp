#ifndef TOOLS_JOB_REPORT_ENERGY_HPP
#define TOOLS_JOB_REPORT_ENERGY_HPP

// A node's energy over a span from the raw samples of the exporter's counter: interpolated at the
// span's edges, with an error bar made of the source's uncertainty, the time whose energy was not
// counted (gaps) and the edges. Pure arithmetic: no Prometheus, no Slurm.

#include <optional>
#include <string>
#include <vector>

namespace zel::job_report {

struct sample {
    double t_s = 0; // Unix seconds
    double v = 0;
};

// What Prometheus holds of one node's source, each series in time order.
struct node_series {
    std::vector<sample> energy_j;      // energy_node_energy_joules_total
    std::vector<sample> gap_s;         // energy_node_gap_seconds_total; empty: none served
    std::vector<sample> uncertainty_w; // energy_node_power_uncertainty_watts; empty: none known
    std::string method;                // the source's method label; empty: not known
};

struct node_figure {
    bool has_data = false;
    std::string why_none; // without data: why
    double energy_j = 0;  // counted, plus the gaps at the power around them
    double source_error_j = 0;
    double gap_error_j = 0;
    double edge_error_j = 0;
    double gap_s = 0;          // time of the span whose energy is estimated, not counted
    double power_around_w = 0; // the counted energy over the counted time
    bool uncertainty_known = false;
    bool gap_at_bound = false; // gaps valued at the power bound given, else at the power around
    std::size_t intervals = 0; // intervals between counter samples that overlap the span
    double error_j() const { return source_error_j + gap_error_j + edge_error_j; }
};

// The energy of [start_s, end_s] (end_s > start_s). max_power_w bounds the power in gaps and at the
// edges when given. The parts of the error add up: a bound, not a standard deviation.
node_figure node_energy(const node_series &s, double start_s, double end_s,
                        std::optional<double> max_power_w);

} // namespace zel::job_report

#endif
