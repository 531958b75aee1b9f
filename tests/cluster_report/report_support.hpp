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

// extra: more top-level fields ("measurement", "compare"), written after the others.
inline std::string result_line(const std::string &node, const char *verdict, std::optional<double> power_w,
                               const std::vector<check_t> &checks = {},
                               const nlohmann::ordered_json &extra = nlohmann::ordered_json::object()) {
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
    for (const auto &[key, value] : extra.items())
        line[key] = value;
    return line.dump();
}

// The "measurement" object of a line: method and origin, the rest unknown.
inline nlohmann::ordered_json measured_by(const char *method, const char *origin = nullptr) {
    nlohmann::ordered_json m = {{"scope", nullptr},        {"component", nullptr},
                                {"method", method},        {"source_period_us", nullptr},
                                {"window_us", nullptr},    {"age_ms", nullptr},
                                {"resolution_uj", nullptr}};
    m["origin"] = origin != nullptr ? nlohmann::ordered_json(origin) : nlohmann::ordered_json(nullptr);
    return {{"measurement", m}};
}

// A "compare" array of one pair.
inline nlohmann::ordered_json compared_with(const char *plugin, std::optional<double> ratio,
                                            const char *verdict = "pass", const char *detail = "") {
    nlohmann::ordered_json pair = {{"plugin", plugin}, {"scope", "node_dc"}};
    pair["ratio"] = ratio ? nlohmann::ordered_json(*ratio) : nlohmann::ordered_json(nullptr);
    pair["offset_w"] = 1.5;
    pair["correlation"] = 0.99;
    pair["lag_ms"] = nullptr;
    pair["verdict"] = verdict;
    pair["detail"] = detail;
    return {{"compare", nlohmann::ordered_json::array({pair})}};
}

// A merger that has read text as the source "in" and is finished.
struct merged {
    zel::cluster::merger m;
    explicit merged(const std::string &text, const std::vector<std::string> &expect = {},
                    double mad_factor = zel::cluster::default_mad_factor) {
        m.expect(expect);
        std::istringstream in(text);
        (void)m.add_stream(in, "in"); // a read error is among the problems
        m.finish(mad_factor);
    }
    // Fed by a function that may call expect_with_reason, add_line or add_stream first.
    template <typename Feed> merged(Feed feed, std::optional<double> max_age_s) {
        feed(m);
        m.finish(zel::cluster::default_mad_factor, max_age_s);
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
