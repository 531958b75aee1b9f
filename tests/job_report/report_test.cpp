// A job's figures from the series found: the node label and the instance fallback, the flags
// and which of them count, no total from a node without data, and the three outputs.
#include "output.hpp"
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zel::job_report;

// One sample a second, both ends included, with the value watts * t. From 0 to 40 that makes 41
// samples, and a sample's index equals its time, which the gap made further down relies on.
series counter(std::string node, std::string plugin, std::string method, double watts, double from,
               double to) {
    series s;
    s.labels = {{"node", std::move(node)}, {"plugin", std::move(plugin)}, {"method", std::move(method)}};
    for (double t = from; t <= to; t += 1)
        s.samples.push_back({t, watts * t});
    return s;
}

// Job 42 runs from 10 to 30 s, so a steady 100 W must come out as 2000 J. Both edges fall on
// samples of counter(), which keeps interpolation out of these figures.
job_span span_of(std::vector<std::string> nodes, std::vector<std::string> shared = {}) {
    return job_span{"42", std::move(nodes), 10, 30, false, std::move(shared)};
}

TEST(job_report_report, nodes_found_by_their_label_or_their_instance_host) {
    series a = counter("n1", "p", "counter", 100, 0, 40);
    series b = counter("", "p", "counter", 100, 0, 40);
    // The label is removed, not just left empty, so that this series can be found by its instance
    // alone.
    b.labels.erase("node");
    b.labels["instance"] = "n2.cluster:9792";
    series c = b;
    c.labels["instance"] = "[fe80::1]:9792";
    series d = b;
    d.labels["instance"] = "n4";
    // A series that lacks the label asked for is left out: b has no node label here, and a has no
    // instance label below.
    auto by_node = by_node_label({a, b}, "node", false);
    EXPECT_EQ(by_node.size(), 1u);
    EXPECT_TRUE(by_node.contains("n1"));
    // With true the value is cut to its host: the port goes, and so do the brackets around an IPv6
    // address, whose own colons must not be taken for the port's. A value without a port, like n4,
    // stays whole.
    auto by_host = by_node_label({a, b, c, d}, "instance", true);
    EXPECT_TRUE(by_host.contains("n2.cluster"));
    EXPECT_TRUE(by_host.contains("fe80::1"));
    EXPECT_TRUE(by_host.contains("n4"));
    EXPECT_FALSE(by_host.contains("n1"));
}

TEST(job_report_report, flags_and_the_total) {
    struct report_case {
        const char *name;
        std::vector<std::string> nodes, shared;
        std::map<std::string, found_series> found;
        std::vector<std::string> flags;
        std::optional<double> energy_j;
        bool unreliable;
    };
    const series n1 = counter("n1", "p", "counter", 100, 0, 40);
    const series n2 = counter("n2", "p", "counter", 150, 0, 40);
    const series model = counter("n1", "p", "model", 100, 0, 40);
    const series other = counter("n1", "q", "counter", 100, 0, 40);
    series gappy = counter("n1", "p", "counter", 100, 0, 40);
    // Takes out the samples at 15 to 24 s, so 14 s is followed directly by 25 s.
    gappy.samples.erase(gappy.samples.begin() + 15, gappy.samples.begin() + 25);
    // The value now falls from 1400 at 14 s to 500 at 25 s, which is how a restart shows. The
    // span's total is then 400 J up to 14 s, 11 s estimated at the 100 W around it, 1100 J, and
    // 500 J from 25 to 30 s: 2000 J again.
    for (sample &s : gappy.samples)
        if (s.t_s >= 25)
            s.v -= 2000; // restarted: begins again
    // A doubtful figure is still given with its flag, as for shared, modelled and gap. There is no
    // total when a node has no data, as the sum would be too low, nor when two plugins measure one
    // node, as adding them would count it twice.
    const report_case cases[] = {
        {"two sound nodes",
         {"n1", "n2"},
         {},
         {{"n1", {{n1}, {}, {}}}, {"n2", {{n2}, {}, {}}}},
         {},
         5000,
         false},
        {"shared", {"n1"}, {"7"}, {{"n1", {{n1}, {}, {}}}}, {"shared"}, 2000, true},
        {"a node without data", {"n1", "n2"}, {}, {{"n1", {{n1}, {}, {}}}}, {"no_data"}, std::nullopt, true},
        {"modelled", {"n1"}, {}, {{"n1", {{model}, {}, {}}}}, {"modelled"}, 2000, true},
        {"two plugins", {"n1"}, {}, {{"n1", {{n1, other}, {}, {}}}}, {"several_sources"}, std::nullopt, true},
        {"a restart", {"n1"}, {}, {{"n1", {{gappy}, {}, {}}}}, {"gap"}, 2000, true},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.name);
        job_result r = judge(span_of(c.nodes, c.shared), report_settings{}, c.found, {});
        std::vector<std::string> flags;
        for (flag f : r.flags)
            flags.emplace_back(flag_name(f));
        EXPECT_EQ(flags, c.flags);
        // Stops the case here on a mismatch, so the dereferences below meet a value on both sides.
        ASSERT_EQ(r.energy_j.has_value(), c.energy_j.has_value());
        if (c.energy_j) {
            EXPECT_NEAR(*r.energy_j, *c.energy_j, 1e-6);
            EXPECT_NEAR(*r.average_w, *c.energy_j / 20, 1e-6);
            // The reported error has to cover the distance to the true energy, also where part of
            // it was estimated.
            EXPECT_LE(std::fabs(*r.energy_j - *c.energy_j), *r.error_j);
        }
        EXPECT_EQ(r.unreliable(), c.unreliable);
        // A node without data keeps its entry, so the outputs can name it.
        EXPECT_EQ(r.nodes.size(), c.nodes.size());
    }
}

// The argument of unreliable() lists flags to accept: modelled passes once it is named, but naming
// shared does not excuse modelled. The running flag does not count in either form.
TEST(job_report_report, which_flags_count) {
    job_result r;
    r.flags = {flag::running};
    EXPECT_FALSE(r.unreliable()) << "a running job's figure is as far as it went";
    r.flags = {flag::modelled, flag::running};
    EXPECT_TRUE(r.unreliable());
    EXPECT_FALSE(r.unreliable({flag::modelled}));
    EXPECT_TRUE(r.unreliable({flag::shared}));
    // Names and flags must map back and forth without loss; the lookup is case-sensitive and an
    // empty name is no flag.
    for (const char *name : {"shared", "no_data", "several_sources", "gap", "modelled", "running"}) {
        auto f = flag_named(name);
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(flag_name(*f), name);
    }
    EXPECT_FALSE(flag_named("Shared"));
    EXPECT_FALSE(flag_named(""));
}

TEST(job_report_report, the_three_outputs) {
    const series n1 = counter("n1", "p", "counter", 100, 0, 40);
    // The last argument says by which label each node was found; it comes out as matched_by in the
    // JSON.
    job_result ok = judge(span_of({"n1"}), report_settings{}, {{"n1", {{n1}, {}, {}}}}, {{"n1", "node"}});
    job_result none = judge(span_of({"n2"}, {"7"}), report_settings{}, {}, {});
    // A row holds either a result or, with nullopt, a job id and the reason there is none. The
    // last reason starts with = to try the CSV escaping.
    std::vector<job_row> rows = {{ok, {}},
                                 {none, {}},
                                 {std::nullopt, {"43", "unknown to scontrol, and to sacct"}},
                                 {std::nullopt, {"44", "=cmd|x"}}};

    std::ostringstream json_out;
    write_json(json_out, rows);
    // One object per line: each line must parse by itself, and a line that does not throws and
    // fails the test.
    std::istringstream lines(json_out.str());
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0]["job"], "42");
    EXPECT_NEAR(objects[0]["energy_j"].get<double>(), 2000, 1e-6);
    EXPECT_EQ(objects[0]["per_node"][0]["matched_by"], "node");
    EXPECT_EQ(objects[0]["source_uncertainty_known"], false);
    EXPECT_EQ(objects[0]["flags"], nlohmann::json::array());
    EXPECT_TRUE(objects[1]["energy_j"].is_null()) << "no data is not 0 J";
    EXPECT_EQ(objects[1]["flags"], (nlohmann::json{"shared", "no_data"}));
    // The braces build an array, so this expects ["7"] and not the string "7".
    EXPECT_EQ(objects[1]["shared_with"], nlohmann::json{"7"});
    EXPECT_EQ(objects[2]["error"], "unknown to scontrol, and to sacct");
    // A null field counts as present: the keys stay the same whatever could be measured.
    for (const char *field :
         {"job", "nodes", "start", "end", "duration_s", "running", "energy_j", "error_j", "average_w",
          "source_error_j", "gap_error_j", "edge_error_j", "source_uncertainty_known", "gap_power", "flags",
          "unreliable", "shared_with", "per_node"})
        EXPECT_TRUE(objects[0].contains(field)) << field;

    std::ostringstream csv;
    write_csv(csv, rows);
    std::string c = csv.str();
    EXPECT_EQ(c.substr(0, c.find('\n')),
              "job,nodes,start,end,duration_s,energy_j,error_j,average_w,flags,error");
    EXPECT_NE(c.find("\n42,n1,10.000,30.000,20.000,2000.0,"), std::string::npos) << c;
    // Energy, error and average stay empty instead of 0. Flags are joined by a space, so the field
    // needs no quotes, and the last comma leaves the error column empty.
    EXPECT_NE(c.find("\n42,n2,10.000,30.000,20.000,,,,shared no_data,\n"), std::string::npos) << c;
    // Nine commas put the reason into the tenth column; it holds a comma itself and is therefore
    // quoted.
    EXPECT_NE(c.find("\n43,,,,,,,,,\"unknown to scontrol, and to sacct\"\n"), std::string::npos) << c;
    // The apostrophe in front makes a spreadsheet take the field as text.
    EXPECT_NE(c.find("\n44,,,,,,,,,'=cmd|x\n"), std::string::npos) << "no formula for a spreadsheet: " << c;

    std::ostringstream table;
    write_table(table, rows);
    std::string t = table.str();
    // The table shows whole joules, joins flags by a comma, and explains each doubt in a note that
    // starts with the job id.
    EXPECT_NE(t.find("2000 ± "), std::string::npos) << t;
    EXPECT_NE(t.find("shared,no_data"), std::string::npos) << t;
    EXPECT_NE(t.find("42: n2: no series of energy_node_energy_joules_total"), std::string::npos) << t;
    EXPECT_NE(t.find("42: its nodes also ran job 7"), std::string::npos) << t;
    EXPECT_NE(t.find("42: no source uncertainty known"), std::string::npos) << t;
    EXPECT_NE(t.find("43: unknown to scontrol"), std::string::npos) << t;
}

} // namespace
