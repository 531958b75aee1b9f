// The command line: jobs or a span, the settings' bounds, and usage errors named.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zel::job_report;

// A fixed clock handed to the parser, so that the word now on the command line gives a value the
// test can check.
constexpr double now = 1'800'000'000;

TEST(job_report_cli, reads_jobs_and_settings) {
    // Mixes the spellings on purpose: a short option, values after an equals sign and values as
    // the next argument. The three plain words at the end are jobs, with an array task and a
    // second component among the forms accepted.
    auto o = parse_cli({"-p",
                        "https://prom:9090/x",
                        "--node-label=host",
                        "--plugin",
                        "energy_dcmi",
                        "--max-gap",
                        "10",
                        "--max-watts=900",
                        "--margin",
                        "30",
                        "--ca-file",
                        "ca.pem",
                        "--user",
                        "me",
                        "--password-file",
                        "pw",
                        "--timeout",
                        "5",
                        "--max-bytes",
                        "2048",
                        "--allow",
                        "modelled,shared",
                        "--csv",
                        "12",
                        "13_2",
                        "14+1"},
                       now);
    ASSERT_TRUE(o) << o.why();
    EXPECT_EQ(o->jobs, (std::vector<std::string>{"12", "13_2", "14+1"}));
    EXPECT_EQ(o->prometheus.url, "https://prom:9090/x");
    EXPECT_EQ(o->settings.node_label, "host");
    EXPECT_EQ(o->settings.plugin, "energy_dcmi");
    // Given in percent and kept as a share: 10 becomes 0.10.
    EXPECT_DOUBLE_EQ(o->settings.max_gap_share, 0.10);
    EXPECT_EQ(o->settings.max_power_w, 900.0);
    EXPECT_EQ(o->settings.margin_s, 30);
    EXPECT_EQ(o->prometheus.ca_file, "ca.pem");
    EXPECT_EQ(o->prometheus.user, "me");
    EXPECT_EQ(o->password_file, "pw");
    EXPECT_EQ(o->prometheus.timeout_s, 5);
    EXPECT_EQ(o->prometheus.max_bytes, 2048u);
    // The comma list is split and kept in the order given.
    EXPECT_EQ(o->allowed, (std::vector<flag>{flag::modelled, flag::shared}));
    EXPECT_EQ(o->out, cli_options::output::csv);

    // The long form of -p with one job and nothing else shows the defaults: a gap share of 5 %, no
    // power limit and the table as output.
    auto d = parse_cli({"--prometheus", "http://p:9090", "7"}, now);
    ASSERT_TRUE(d) << d.why();
    EXPECT_EQ(d->settings.node_label, "node");
    EXPECT_DOUBLE_EQ(d->settings.max_gap_share, 0.05);
    EXPECT_FALSE(d->settings.max_power_w);
    EXPECT_EQ(d->out, cli_options::output::table);

    // Nodes with a start and an end take the place of job ids. The start lies 10000 s before the
    // fixed clock, and the bracket range is expanded into single names.
    auto span = parse_cli(
        {"-p", "http://p", "--json", "--nodes", "n[1-3]", "--start", "1799990000", "--end", "now"}, now);
    ASSERT_TRUE(span) << span.why();
    EXPECT_EQ(span->nodes, (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(span->start_s, 1799990000.0);
    EXPECT_EQ(span->end_s, now);
    EXPECT_TRUE(span->jobs.empty());
    EXPECT_EQ(span->out, cli_options::output::json);
    EXPECT_TRUE(parse_cli({"--help"}, now)->help) << "no URL needed for --help";
}

TEST(job_report_cli, refuses_what_makes_no_sense) {
    // Arguments that must be refused, with a part of the message that has to name the reason.
    struct bad_case {
        std::vector<std::string> args;
        const char *says;
    };
    // Apart from the first case, each has what it needs up to the one thing tested, so that
    // another complaint does not come first. -5 is taken for an option, not a job. An end equal to
    // the start is refused, as is a user without a password file. --plugin stands last, so that no
    // value can follow it.
    const bad_case cases[] = {
        {{"12"}, "no --prometheus"},
        {{"-p", "prom:9090", "12"}, "not an http:// or https://"},
        {{"-p", "file:///etc/passwd", "12"}, "not an http:// or https://"},
        {{"-p", "http://p"}, "no job id"},
        {{"-p", "http://p", "12;rm"}, "not a Slurm job id"},
        {{"-p", "http://p", "-5"}, "unknown option"},
        {{"-p", "http://p", "12_"}, "not a Slurm job id"},
        {{"-p", "http://p", "--node-label", "no-de", "12"}, "not a Prometheus label name"},
        {{"-p", "http://p", "--node-label", "x\"}", "12"}, "not a Prometheus label name"},
        {{"-p", "http://p", "--nodes", "n1", "12"}, "not both"},
        {{"-p", "http://p", "--nodes", "n1", "--start", "1"}, "go together"},
        {{"-p", "http://p", "--nodes", "n[1-", "--start", "1", "--end", "2"}, "--nodes"},
        {{"-p", "http://p", "--nodes", "n1", "--start", "5", "--end", "5"}, "not after"},
        {{"-p", "http://p", "--nodes", "n1", "--start", "yesterday", "--end", "5"}, "--start yesterday"},
        {{"-p", "http://p", "--max-gap", "101", "1"}, "--max-gap"},
        {{"-p", "http://p", "--max-watts", "0", "1"}, "--max-watts"},
        {{"-p", "http://p", "--margin", "0.5", "1"}, "--margin"},
        {{"-p", "http://p", "--timeout", "nan", "1"}, "--timeout"},
        {{"-p", "http://p", "--max-bytes", "10", "1"}, "--max-bytes"},
        {{"-p", "http://p", "--allow", "shared,bogus", "1"}, "bogus is not a flag"},
        {{"-p", "http://p", "--user", "me", "1"}, "go together"},
        {{"-p", "http://p", "--json", "--csv", "1"}, "one of them"},
        {{"-p", "http://p", "1", "--plugin"}, "needs a value"},
        {{"-p", "http://p", "--bogus", "1"}, "unknown option --bogus"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.says);
        auto o = parse_cli(c.args, now);
        // Has to stop the test here: the reason asked for on the next line exists only where
        // parsing failed.
        ASSERT_FALSE(o);
        // Only a part is compared, so the wording around it may change without breaking the test.
        EXPECT_NE(o.why().find(c.says), std::string::npos) << o.why();
    }
}

} // namespace
