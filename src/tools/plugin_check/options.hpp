#ifndef TOOLS_PLUGIN_CHECK_OPTIONS_HPP
#define TOOLS_PLUGIN_CHECK_OPTIONS_HPP

#include "failure.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::plugin_check {

constexpr const char *program_name = "energy_plugin_check";

struct options {
    std::string plugin; // the path opened
    double seconds = 10;
    double interval_s = 1;
    double op_timeout_s = 10;
    double min_watts = 1;
    double max_watts = 50000;
    std::optional<unsigned long> power_limit_w;
    // Apply power_limit_w also when the plugin cannot save and restore its limits.
    bool power_limit_no_restore = false;
    // Where the saved limits wait until they are back, so that a run killed with a limit applied
    // leaves them for the next.
    std::string state_dir;
    bool restore_power_limit = false; // only put back what an earlier run left applied
    std::optional<double> expect_watts; // the power the node is known to draw
    double expect_tolerance_pct = 10;   // how far from it the average may be
    bool json = false;
    bool plugin_in_dir = false; // given as PLUGIN_DIR PLUGIN_FILE
    std::string output;         // --output's path, %n and %% not yet replaced; empty: none
    std::vector<std::string> compare; // other plugins sampled beside it, the paths opened
    // The NAME=VALUE settings of each compare[i]'s environment, from the --compare-env before it.
    std::vector<std::vector<std::string>> compare_env;
    std::optional<std::pair<double, double>> expect_ratio; // other / checked energy, lo to hi
    bool slurm_drain = false; // drain this Slurm node on a failing verdict, resume it on a pass
    bool probe = false;       // load the CPUs in steps and pulses and measure the source against it
    std::string slurm_node;   // --slurm-node's name; empty: SLURMD_NODENAME or the short host name
    std::vector<int> probe_cpus; // the CPUs loaded; empty: every one the process may run on
    double probe_seconds = 60;   // the probe's budget
};

enum class parse_status { run, help, version };

struct parsed_options {
    parse_status status = parse_status::run;
    options opt;
};

// getopt_long over argv, GNU style; a usage error is one line, without the program name. Resets
// getopt's state first, so it may be called again.
host::expected<parsed_options> parse_options(int argc, char *argv[]);

std::string help_text();
std::string version_text();

} // namespace zel::plugin_check

#endif
