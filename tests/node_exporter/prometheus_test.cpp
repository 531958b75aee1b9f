// The exporter against the real counterparts from Debian: a Prometheus server that scrapes it
// every second or every 15 s and computes the rate, and node_exporter reading its textfile. Both started
// here, on loopback, in a temporary folder, and stopped by their PID.
#include "exporter_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace exporter_test;

constexpr double set_watts = 100;

// The URL-encoded form of a PromQL query.
std::string url_encode(const std::string &s) {
    std::string out;
    const char *hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The first value of an instant-vector answer ("value":[<time>,"<number>"]), none if empty.
std::optional<double> first_value(const std::string &json) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]")))
        return std::nullopt;
    return std::strtod(m[1].str().c_str(), nullptr);
}

// A scrape interval and the window of rate() over it, as dashboards use them.
struct scrape_case {
    const char *name;
    int scrape_s;
    int window_s;
};

void PrintTo(const scrape_case &c, std::ostream *os) {
    *os << c.name;
}

class NodeExporterPrometheus : public testing::TestWithParam<scrape_case> {};

// With the exporter's defaults, each scrape reads the source: rate() is the set power within 1 %.
TEST_P(NodeExporterPrometheus, RateOfTheCounterIsTheSetPower) {
    const scrape_case &c = GetParam();
    std::string prometheus = find_program("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    temp_dir dir;
    daemon_process exporter({ENT_EXPORTER, "--listen", "127.0.0.1:0", ENT_DUMMY_PLUGIN}, dir.path(),
                            "exporter",
                            {"ENERGY_DUMMY_WATTS=" + std::to_string(static_cast<int>(set_watts))});
    unsigned port = exporter_port(exporter);
    ASSERT_NE(port, 0u) << exporter.err();

    unsigned prom_port = free_port();
    fs::path config = dir.path() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: " << c.scrape_s
                          << "s\n  evaluation_interval: " << c.scrape_s
                          << "s\n"
                             "scrape_configs:\n  - job_name: energy\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << port << "']\n";
    daemon_process prom({prometheus, "--config.file=" + config.string(),
                         "--storage.tsdb.path=" + (dir.path() / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
                        dir.path(), "prometheus");
    ASSERT_TRUE(wait_until([&] {
        return http_get(prom_port, "/api/v1/targets").body.find("\"health\":\"up\"") != std::string::npos ||
               !prom.running();
    })) << prom.err();
    ASSERT_TRUE(prom.running()) << prom.err();

    auto instant_at = [&](const std::string &promql, std::optional<double> at = std::nullopt) {
        std::string query = "/api/v1/query?query=" + url_encode(promql);
        if (at) {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", *at);
            query += std::string("&time=") + t;
        }
        return first_value(http_get(prom_port, query).body);
    };
    const std::string counter = "energy_node_energy_joules_total";
    const std::string window = std::to_string(c.window_s) + "s";
    // The windows of three rates full of scrapes first: a young series' rate is extrapolated from a few.
    const int wanted = c.window_s / c.scrape_s + 2;
    ASSERT_TRUE(wait_until(
        [&] {
            return instant_at("count_over_time(" + counter + "[" +
                              std::to_string(c.window_s + 2 * c.scrape_s) + "s])")
                       .value_or(0) >= wanted;
        },
        std::chrono::seconds(c.window_s + 4 * c.scrape_s + 30)))
        << prom.err();
    // Each rate is taken at the time of a scrape, not now: a scrape that is late on a loaded
    // machine leaves the window's end without a sample, and the extrapolation stops short of it.
    // The latest three scrapes, each found as the one before the last; their median is judged.
    std::vector<double> rates;
    std::optional<double> at = instant_at("timestamp(" + counter + ")");
    for (int i = 0; i < 3 && at; ++i) {
        if (auto v = instant_at("rate(" + counter + "[" + window + "])", at))
            rates.push_back(*v);
        at = instant_at("timestamp(" + counter + ")", *at - 0.001);
    }
    ASSERT_EQ(rates.size(), 3u) << prom.err();
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[1], set_watts, set_watts * 0.01) << "rates: " << testing::PrintToString(rates);
    RecordProperty("rates_w", testing::PrintToString(rates));

    // Prometheus parsed our text: the counter's type reached its metadata (under the family's
    // name when it scraped OpenMetrics).
    std::string meta;
    EXPECT_TRUE(wait_until(
        [&] {
            meta = http_get(prom_port, "/api/v1/metadata").body;
            return std::regex_search(
                meta, std::regex("\"energy_node_energy_joules(_total)?\":\\[\\{\"type\":\"counter\""));
        },
        30s))
        << meta;
    ASSERT_TRUE(prom.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Scrapes, NodeExporterPrometheus,
                         testing::Values(scrape_case{"every_second_rate_10s", 1, 10},
                                         scrape_case{"every_15s_rate_1m", 15, 60}),
                         [](const testing::TestParamInfo<scrape_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(NodeExporterTextfileCollector, FindsTheMetricInTheTextfile) {
    std::string node_exporter = find_program("prometheus-node-exporter");
    if (node_exporter.empty())
        node_exporter = find_program("node_exporter");
    if (node_exporter.empty())
        GTEST_SKIP() << "prometheus-node-exporter is not installed (scripts/install-deps.sh installs it)";
    temp_dir dir;
    fs::path textdir = dir.path() / "textfile";
    fs::create_directories(textdir);
    daemon_process exporter({ENT_EXPORTER, "--textfile", (textdir / "energy.prom").string(), "--interval",
                             "0.5", ENT_DUMMY_PLUGIN},
                            dir.path(), "exporter", {"ENERGY_DUMMY_WATTS=100"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(textdir / "energy.prom"); })) << exporter.err();

    unsigned port = free_port();
    daemon_process node({node_exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                         "--collector.disable-defaults", "--collector.textfile",
                         "--collector.textfile.directory=" + textdir.string()},
                        dir.path(), "node_exporter");
    std::string body;
    ASSERT_TRUE(wait_until([&] {
        body = http_get(port, "/metrics").body;
        // node_exporter sorts the labels.
        std::smatch m;
        return (std::regex_search(
                    body, m,
                    std::regex("\nenergy_node_energy_joules_total\\{[^}]*plugin=\"energy_dummy\""
                               "[^}]*\\} ([0-9.e+]+)\n")) &&
                std::stod(m[1]) > 0) ||
               !node.running();
    })) << node.err()
        << body;
    EXPECT_NE(body.find("# TYPE energy_node_energy_joules_total counter"), std::string::npos);
    // node_exporter found nothing wrong in the file.
    EXPECT_EQ(sample_value(body, "node_textfile_scrape_error"), 0.0) << node.err();
    ASSERT_TRUE(node.stop().has_value());
}

} // namespace
