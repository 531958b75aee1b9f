#ifndef TOOLS_JOB_REPORT_CLI_HPP
#define TOOLS_JOB_REPORT_CLI_HPP

// energy_job_report's command line and its run.

#include "prometheus.hpp"
#include "report.hpp"

#include <host/failure.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zel::job_report {

struct cli_options {
    std::vector<std::string> jobs;
    std::vector<std::string> nodes; // --nodes, expanded
    std::optional<double> start_s, end_s;
    prometheus_config prometheus;
    std::string password_file;
    report_settings settings;
    std::vector<flag> allowed; // --allow: flags that do not make the exit status 1
    enum class output { table, json, csv } out = output::table;
    bool help = false, version = false;
};

// A time on the command line: Unix seconds, YYYY-MM-DDTHH:MM:SS (local time) or "now".
std::optional<double> parse_time(const std::string &text, double now_s);

// The options, or what is wrong with them (a usage error). The password file is not read here.
host::expected<cli_options> parse_cli(const std::vector<std::string> &args, double now_s);

int job_report_main(int argc, char **argv);

} // namespace zel::job_report

#endif
