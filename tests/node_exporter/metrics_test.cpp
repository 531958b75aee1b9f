// The exporter's parts on made-up input: the counter's bookkeeping, Accept negotiation, label
// escaping, the options, and the two text formats.
#include "exporter.hpp"
#include "metrics.hpp"

#include <metrics/energy/energy_source.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zel::node_exporter;

// One event of a child's life, as the supervisor sees it.
struct event {
    enum { read, fail, end } what;
    double t = 0;
    std::optional<double> joules;
};

struct counter_case {
    const char *name;
    std::vector<event> events;
    double joules, gap_s, watts;
    std::uint64_t errors;
    bool up;
};

void PrintTo(const counter_case &c, std::ostream *os) {
    *os << c.name;
}

class NodeExporterCounter : public testing::TestWithParam<counter_case> {};

TEST_P(NodeExporterCounter, CountsOnlyWhatThePluginVouchesFor) {
    const counter_case &c = GetParam();
    energy_counter counter;
    double before = 0;
    for (const event &e : c.events) {
        if (e.what == event::read)
            counter.add(e.t, e.joules);
        else if (e.what == event::fail)
            counter.failed(e.t);
        else
            counter.child_ended();
        EXPECT_GE(counter.joules(), before) << "the counter went back";
        before = counter.joules();
    }
    EXPECT_DOUBLE_EQ(counter.joules(), c.joules);
    EXPECT_DOUBLE_EQ(counter.gap_seconds(), c.gap_s);
    EXPECT_DOUBLE_EQ(counter.watts(), c.watts);
    EXPECT_EQ(counter.read_errors(), c.errors);
    EXPECT_EQ(counter.up(), c.up);
}

INSTANTIATE_TEST_SUITE_P(
    Events, NodeExporterCounter,
    testing::Values(
        counter_case{"steady",
                     {{event::read, 1, {}}, {event::read, 2, 100.0}, {event::read, 3, 100.0}},
                     200,
                     0,
                     100,
                     0,
                     true},
        // The child differences against its last good read: the energy over the failure is measured.
        counter_case{
            "failed_reads_hold",
            {{event::read, 1, {}}, {event::fail, 2, {}}, {event::fail, 3, {}}, {event::read, 4, 300.0}},
            300,
            0,
            100,
            2,
            true},
        counter_case{"still_failing",
                     {{event::read, 1, {}}, {event::read, 2, 50.0}, {event::fail, 3, {}}},
                     50,
                     0,
                     50,
                     1,
                     false},
        // A reset: the read is the new base, its interval a gap.
        counter_case{
            "reset",
            {{event::read, 1, {}}, {event::read, 2, 10.0}, {event::read, 3, {}}, {event::read, 4, 10.0}},
            20,
            1,
            10,
            0,
            true},
        // A restarted child's first read cannot be differenced with the old child's last.
        counter_case{"restart",
                     {{event::read, 1, {}},
                      {event::read, 2, 10.0},
                      {event::end, 0, {}},
                      {event::read, 7, 99.0},
                      {event::read, 8, 10.0}},
                     20,
                     5,
                     10,
                     0,
                     true},
        // Each gap adds to the ones before: a reset's second, then a restart's four.
        counter_case{"reset_then_restart",
                     {{event::read, 1, {}},
                      {event::read, 2, 10.0},
                      {event::read, 3, {}},
                      {event::read, 4, 10.0},
                      {event::end, 0, {}},
                      {event::read, 8, 99.0},
                      {event::read, 9, 10.0}},
                     30,
                     5,
                     10,
                     0,
                     true},
        // An idle interval is measured, not lost: no gap, and its power is 0 W.
        counter_case{"zero_energy",
                     {{event::read, 1, {}}, {event::read, 2, 10.0}, {event::read, 4, 0.0}},
                     10,
                     0,
                     0,
                     0,
                     true},
        counter_case{"ended", {{event::read, 1, {}}, {event::end, 0, {}}}, 0, 0, 0, 0, false},
        // Nonsense from a child adds nothing.
        counter_case{"negative_energy", {{event::read, 1, {}}, {event::read, 2, -5.0}}, 0, 1, 0, 0, true}),
    [](const testing::TestParamInfo<counter_case> &i) { return std::string(i.param.name); });

struct accept_case {
    const char *accept;
    format want;
};

TEST(NodeExporterAccept, PicksTheFormatTheScraperWeighsMost) {
    const accept_case cases[] = {
        {"", format::text},
        {"*/*", format::text},
        {"text/plain;version=0.0.4", format::text},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         format::openmetrics},
        {"application/openmetrics-text; version=1.0.0", format::openmetrics},
        {"APPLICATION/OpenMetrics-Text", format::openmetrics},
        {"text/plain;q=1,application/openmetrics-text;q=0.5", format::text},
        // A tie goes to OpenMetrics, in either order.
        {"application/openmetrics-text;q=0.5,text/plain;q=0.5", format::openmetrics},
        {"text/plain;q=0.5,application/openmetrics-text;q=0.5", format::openmetrics},
        {"application/openmetrics-text;q=0", format::text},
        {"application/openmetrics-text;q=banana", format::text},
        {",,;;=,", format::text},
    };
    for (const accept_case &c : cases)
        EXPECT_EQ(negotiate(c.accept), c.want) << c.accept;
}

TEST(NodeExporterLabels, EscapesWhatBothFormatsRequire) {
    const std::pair<const char *, const char *> cases[] = {{"plain", "plain"},
                                                           {"a\"b", "a\\\"b"},
                                                           {"back\\slash", "back\\\\slash"},
                                                           {"two\nlines", "two\\nlines"},
                                                           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                                                           // Not UTF-8: Prometheus would drop the scrape.
                                                           {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
                                                           {"a\xff\"", "a\xef\xbf\xbd\\\""}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(escape_label(in), out) << in;
}

TEST(NodeExporterListen, TakesAddressAndPort) {
    struct listen_case {
        const char *text;
        bool ok;
        const char *host;
        unsigned port;
    };
    const listen_case cases[] = {
        {"127.0.0.1:9792", true, "127.0.0.1", 9792},
        {":9100", true, "", 9100},
        {"[::1]:80", true, "::1", 80},
        {"localhost:0", true, "localhost", 0},
        {"9792", false, "", 0},
        {"::1:80", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:", false, "", 0},
        {"host:12x", false, "", 0},
    };
    for (const listen_case &c : cases) {
        auto l = parse_listen(c.text);
        ASSERT_EQ(l.ok(), c.ok) << c.text << ": " << (l ? "" : l.why());
        if (l) {
            EXPECT_EQ(l->host, c.host) << c.text;
            EXPECT_EQ(l->port, c.port) << c.text;
        } else {
            EXPECT_FALSE(l.why().empty()) << c.text;
        }
    }
}

TEST(NodeExporterOptions, RefusesWhatMakesNoSense) {
    struct bad_case {
        std::vector<std::string> args;
        const char *says;
    };
    const bad_case cases[] = {
        {{}, "no plugin"},
        {{"a.so", "b", "c"}, "too many"},
        {{"--interval", "0.05", "a.so"}, "--interval"},
        {{"--interval", "0.15", "a.so"}, "--interval"},
        {{"--interval=abc", "a.so"}, "--interval"},
        {{"--plugin"}, "needs a value"},
        {{"--bogus", "a.so"}, "unknown option"},
        {{"--plugin", "x/a.so", "y/a.so"}, "two plugins named a"},
        {{"--textfile", "dir/", "a.so"}, "--textfile"},
        {{"--listen", "nowhere", "a.so"}, "--listen"},
    };
    for (const bad_case &c : cases) {
        auto o = parse_options(c.args);
        ASSERT_FALSE(o.ok()) << c.says;
        EXPECT_NE(o.why().find(c.says), std::string::npos) << o.why();
    }
}

TEST(NodeExporterOptions, ReadsPluginsListenersAndTheTextfile) {
    auto o = parse_options(
        {"--listen", "127.0.0.1:1", "--listen=[::1]:2", "--interval=0.5", "--plugin", "b.so", "d", "f.so"});
    ASSERT_TRUE(o) << o.why();
    ASSERT_EQ(o->plugins.size(), 2u);
    EXPECT_EQ(o->plugins[0], "b.so");
    EXPECT_EQ(o->plugins[1], "d/energy/f.so");
    ASSERT_EQ(o->listen.size(), 2u);
    EXPECT_EQ(o->listen[1].host, "::1");
    EXPECT_DOUBLE_EQ(o->interval_s, 0.5);

    auto defaults = parse_options({"a.so"});
    ASSERT_TRUE(defaults);
    ASSERT_EQ(defaults->listen.size(), 1u);
    EXPECT_EQ(defaults->listen[0].port, default_port);
    EXPECT_TRUE(defaults->listen[0].host.empty());

    auto textfile_only = parse_options({"--textfile", "out/e.prom", "a.so"});
    ASSERT_TRUE(textfile_only);
    EXPECT_TRUE(textfile_only->listen.empty());
    EXPECT_EQ(plugin_label("/x/energy_dummy.so"), "energy_dummy");
    EXPECT_EQ(plugin_label("meter"), "meter");
}

source_view sample_source() {
    source_view s;
    s.plugin = "energy_\"odd\"";
    s.described = true;
    s.scope = ENERGY_SCOPE_PARTIAL;
    s.components = ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM;
    s.method = ENERGY_METHOD_COUNTER;
    s.origin = "/sys/x";
    s.joules = 1234.5;
    s.watts = 99.5;
    s.up = true;
    s.read_errors = 3;
    s.created_unix_s = 1700000000;
    return s;
}

bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(NodeExporterRender, TextFormatNamesTheCounterWithItsSuffix) {
    std::string t = render({sample_source()}, format::text, "1.2.3");
    const char *lines[] = {
        "# TYPE energy_node_energy_joules_total counter",
        ("energy_node_energy_joules_total{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_"
         "package+dram\","
         "method=\"counter\"} 1234.5"),
        "energy_node_power_watts{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_package+"
        "dram\","
        "method=\"counter\"} 99.5",
        "energy_node_up{plugin=\"energy_\\\"odd\\\"\"} 1",
        "energy_node_read_errors_total{plugin=\"energy_\\\"odd\\\"\"} 3",
        ("energy_node_source_info{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_package+"
         "dram\","
         "method=\"counter\",origin=\"/sys/x\"} 1"),
        "energy_node_exporter_build_info{version=\"1.2.3\"} 1",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(t, l)) << l << "\nin\n" << t;
    EXPECT_EQ(t.find("# EOF"), std::string::npos);
    EXPECT_EQ(t.find("_created"), std::string::npos);
    EXPECT_EQ(t.find("# UNIT"), std::string::npos);
    // No good read yet: no age rather than a made-up one.
    EXPECT_EQ(t.find("energy_node_last_read_age_seconds{"), std::string::npos);
}

TEST(NodeExporterRender, OpenMetricsHasUnitsCreatedAndEof) {
    source_view s = sample_source();
    s.last_read_age_s = 0.25;
    std::string t = render({s}, format::openmetrics, "1.2.3");
    const char *lines[] = {
        "# TYPE energy_node_energy_joules counter",
        "# UNIT energy_node_energy_joules joules",
        ("energy_node_energy_joules_created{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\","
         "component=\"cpu_package+dram\",method=\"counter\"} 1700000000"),
        "# TYPE energy_node_source info",
        "energy_node_last_read_age_seconds{plugin=\"energy_\\\"odd\\\"\"} 0.25",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(t, l)) << l << "\nin\n" << t;
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t.substr(t.size() - 6), "# EOF\n");
}

// The origin is the plugin's text: whatever it holds, the line stays one well-formed sample.
TEST(NodeExporterRender, TheOriginIsEscapedInTheSourceInfo) {
    const std::pair<const char *, const char *> cases[] = {
        {"file \"meter\"", "file \\\"meter\\\""},
        {"C:\\meters\\a", "C:\\\\meters\\\\a"},
        {"bmc\n10.0.0.1", "bmc\\n10.0.0.1"},
    };
    for (format f : {format::text, format::openmetrics}) {
        for (const auto &[origin, escaped] : cases) {
            SCOPED_TRACE(origin);
            source_view s = sample_source();
            s.origin = origin;
            std::string t = render({s}, f, "v");
            EXPECT_TRUE(has_line(t, "energy_node_source_info{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\","
                                    "component=\"cpu_package+dram\",method=\"counter\",origin=\"" +
                                        std::string(escaped) + "\"} 1"))
                << t;
        }
    }
}

TEST(NodeExporterRender, AnUndescribedSourceSaysUnknown) {
    source_view s;
    s.plugin = "p";
    std::string t = render({s}, format::text, "v");
    EXPECT_TRUE(has_line(
        t, "energy_node_source_info{plugin=\"p\",scope=\"unknown\",component=\"\",method=\"unknown\","
           "origin=\"\"} 1"))
        << t;
    EXPECT_TRUE(has_line(t, "energy_node_up{plugin=\"p\"} 0")) << t;
}

} // namespace
