#ifndef TOOLS_PLUGIN_CHECK_REPORT_HPP
#define TOOLS_PLUGIN_CHECK_REPORT_HPP

#include "compare.hpp"
#include "load_probe.hpp"
#include "options.hpp"
#include "protocol.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zel::plugin_check {

struct check_outcome {
    verdict v = verdict::skip;
    std::string detail;
    bool reported = false;
};

// One other plugin sampled beside it (--compare).
struct compare_row {
    std::string plugin;
    std::vector<std::string> env; // its --compare-env settings
    std::optional<std::string> scope; // what the other plugin says it covers
    compare::pair_result result;
};

// Everything the checker found about one plugin, whatever number of child processes it took.
struct outcome {
    std::string plugin;
    std::string node;
    std::array<check_outcome, check_count> checks;
    std::array<std::optional<double>, figure_count> figures;
    // The figures given as whole numbers, exactly: above 2^53 a double holds them only roughly.
    std::array<std::optional<std::uint64_t>, figure_count> exact;
    std::optional<std::string> origin; // where energy_source_info says the figures come from
    std::vector<compare_row> compare;
    bool probe_asked = false;        // --probe: the sensor check and its card are shown
    std::optional<probe_card> probe; // what the probe measured, when it ran

    // Keeps the worse of the two results; of two alike, the first.
    void merge(check_id c, verdict v, std::string detail);
    bool failed() const;
    const std::optional<double> &figure(figure_id f) const { return figures[static_cast<std::size_t>(f)]; }
};

// SLURMD_NODENAME when set, as in Slurm's node lists; the host name otherwise.
std::string node_name();

// One row per check, then the summary line. colour: the verdicts in ANSI colours.
std::string table_text(const outcome &o, bool colour);
// One JSON object on one line, with its newline.
std::string json_text(const outcome &o, const options &opt);

} // namespace zel::plugin_check

#endif
