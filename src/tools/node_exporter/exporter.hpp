#ifndef TOOLS_NODE_EXPORTER_EXPORTER_HPP
#define TOOLS_NODE_EXPORTER_EXPORTER_HPP

// energy_node_exporter: each plugin sampled in a child process of its own, the totals served
// over HTTP and written to a textfile for node_exporter.

#include "metrics.hpp"

#include <host/failure.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::node_exporter {

// 9792: free in the Prometheus default port allocations when this was chosen.
constexpr std::uint16_t default_port = 9792;
inline constexpr const char *program_name = "energy_node_exporter";

struct listen_address {
    std::string host; // empty: every address
    std::uint16_t port = default_port;
};

struct options {
    std::vector<std::string> plugins;
    std::vector<listen_address> listen;
    std::string web_config_file; // empty: plain HTTP, open to all
    std::string textfile;
    double interval_s = 0; // 0: each source's background period, and the textfile every 15 s
    double max_watts = 10000;
    std::vector<series_label> labels; // --label, %n already the node's name
    bool help = false;
    bool version = false;
};

// "127.0.0.1:9792", ":9792", "[::1]:9792"; a failure for anything else.
host::expected<listen_address> parse_listen(const std::string &text);
// --label NAME=VALUE: NAME a Prometheus label name that is none of ours, %n in VALUE the node's
// short name and %% a %; a failure naming what is wrong.
host::expected<series_label> parse_label(const std::string &text, const std::string &node);
// The host name up to its first dot, as Slurm names nodes.
std::string short_host_name();
// A failure when the arguments make no sense. node: what %n stands for in --label.
host::expected<options> parse_options(const std::vector<std::string> &args,
                                      const std::string &node = short_host_name());
// The plugin label: the file name without ".so".
std::string plugin_label(const std::string &path);

// How often a plugin is read when no scrape asks: interval_s when given (above 0); else half the
// time a counter of the smallest range we know takes to wrap at max_power_w, from 1 s to 60 s, or
// 60 s for a source that says it is not a counter.
double background_period_s(double interval_s, bool described, std::uint32_t method, double max_power_w);

std::string usage();
int run(int argc, char **argv);

} // namespace zel::node_exporter

#endif
