#ifndef TESTS_CLUSTER_REPORT_REPORT_SUPPORT_HPP
#define TESTS_CLUSTER_REPORT_REPORT_SUPPORT_HPP

// Result lines as energy_plugin_check --json writes them, and a merger fed from text.

#include "report.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cluster_report_test {

struct check_t {
    const char *name;
    const char *verdict;
    const char *detail;
};

inline std::string result_line(const std::string &node, const char *verdict, std::optional<double> power_w,
                               const std::vector<check_t> &checks = {}) {
    nlohmann::ordered_json line = {
        {"node", node},          {"plugin", "/opt/zel/lib/plugins/energy/energy_dummy.so"},
        {"verdict", verdict},    {"unit", 1000000},
        {"datasize", 24},        {"update_period_us", 100},
        {"read_ns_median", 612}, {"read_ns_max", 3100},
    };
    line["avg_power_w"] = power_w ? nlohmann::ordered_json(*power_w) : nlohmann::ordered_json(nullptr);
    line["checks"] = nlohmann::ordered_json::array();
    for (const check_t &c : checks)
        line["checks"].push_back({{"name", c.name}, {"verdict", c.verdict}, {"detail", c.detail}});
    return line.dump();
}

// A merger that has read text as the source "in" and is finished.
struct merged {
    zel::cluster::merger m;
    explicit merged(const std::string &text, const std::vector<std::string> &expect = {},
                    double mad_factor = zel::cluster::default_mad_factor) {
        m.expect(expect);
        std::istringstream in(text);
        m.add_stream(in, "in");
        m.finish(mad_factor);
    }
    const zel::cluster::node_row *row(const std::string &node) const {
        for (const auto &r : m.rows())
            if (r.node == node)
                return &r;
        return nullptr;
    }
    std::vector<std::string> nodes() const {
        std::vector<std::string> out;
        for (const auto &r : m.rows())
            out.push_back(r.node);
        return out;
    }
};

} // namespace cluster_report_test

#endif
