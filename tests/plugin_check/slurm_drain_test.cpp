// --slurm-drain's parts: scontrol's line read, the step a verdict takes on a node's state, the
// reason and the node's name (the command runner's own tests are in tests/tools_common). The whole against a real slurmd is
// tests/cluster_check's health_drain.
#include "slurm_drain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using testing::StartsWith;
using namespace zel::plugin_check;

// Each line goes through parse_node_line and is compared with the state text, the reason text and
// the two flags derived from the state. The flags are independent: DOWN+DRAIN sets both, and
// DOWN+NOT_RESPONDING sets down alone.
TEST(slurm_drain, scontrol_line_read) {
    struct case_t {
        const char *what, *line, *state, *reason;
        bool drained, down;
    };
    // The lines cover where a field begins and ends. NextState=RESUME must not be taken for
    // State=. A reason runs over spaces and commas up to its closing [user@time], so "disk [x]
    // swap" keeps its inner brackets and the Comment= after it is left out. With no such ending
    // the reason is the rest of the line, and DRAINED does not count as DRAIN.
    const case_t cases[] = {
        {"drained by us",
         "NodeName=n1 Arch=x86_64 CoresPerSocket=1 State=IDLE+DRAIN ThreadsPerCore=1 Partitions=debug "
         "Reason=energy: init, power [root@2026-12-21T15:00:00]\n",
         "IDLE+DRAIN", "energy: init, power", true, false},
        {"a field after the reason", "NodeName=n2 State=MIXED+DRAIN Reason=disk [x] swap [admin@2026-01-01T00:00:00] "
                                     "Comment=later",
         "MIXED+DRAIN", "disk [x] swap", true, false},
        {"no reason", "NodeName=n3 NextState=RESUME State=IDLE Partitions=debug", "IDLE", "", false, false},
        {"down", "NodeName=n4 State=DOWN+NOT_RESPONDING Reason=Not responding [slurm@2026-12-21T15:00:00]",
         "DOWN+NOT_RESPONDING", "Not responding", false, true},
        {"a reason without its user and time", "NodeName=n5 State=DOWN+DRAIN Reason=gone", "DOWN+DRAIN", "gone",
         true, true},
        {"a flag is a whole word", "NodeName=n6 State=IDLE+DRAINED", "IDLE+DRAINED", "", false,
         false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = parse_node_line(c.line);
        ASSERT_TRUE(s) << s.why();
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->reason, c.reason);
        EXPECT_EQ(s->drained(), c.drained);
        EXPECT_EQ(s->down(), c.down);
    }
    // A line that can't be used gives a false result whose why() quotes the input, so the text
    // scontrol printed reaches the reader.
    auto none = parse_node_line("Node n9 not found");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.why(), "no NodeName= in \"Node n9 not found\"");
    auto stateless = parse_node_line("NodeName=n1 Arch=x86_64");
    ASSERT_FALSE(stateless);
    EXPECT_EQ(stateless.why(), "no State= in \"NodeName=n1 Arch=x86_64\"");
}

// The step depends on three things: whether the check failed, whether the node is already drained
// or down, and whether the present reason starts with "energy:". The space after the colon is not
// needed ("energy:meter" is ours), but the position is ("not energy: x" is not).
TEST(slurm_drain, a_verdict_drains_or_resumes_only_what_is_ours) {
    struct case_t {
        const char *what;
        bool failed;
        const char *state, *reason_now;
        slurm_step step;
        const char *why;
    };
    const std::string reason = "energy: init";
    // On a failure, a node already out of service under a foreign reason is left alone, and this
    // is the one outcome here with a why. On a pass, resume needs both the DRAIN flag and our
    // prefix; IDLE with "energy: init" lacks the flag, so nothing is done.
    const case_t cases[] = {
        {"a failing idle node is drained", true, "IDLE", "", slurm_step::drain, ""},
        {"a busy one too (Slurm drains it once its jobs end)", true, "MIXED", "", slurm_step::drain, ""},
        {"drained by us for the same: left", true, "IDLE+DRAIN", "energy: init", slurm_step::none, ""},
        {"drained by us for another check: the reason follows", true, "IDLE+DRAIN", "energy: power",
         slurm_step::drain, ""},
        {"drained by hand: left, and said", true, "IDLE+DRAIN", "maintenance", slurm_step::none,
         "left as it is: IDLE+DRAIN for another reason (\"maintenance\")"},
        {"down for Slurm's reason: left", true, "DOWN+NOT_RESPONDING", "Not responding", slurm_step::none,
         "left as it is: DOWN+NOT_RESPONDING for another reason (\"Not responding\")"},
        {"a pass resumes our drain", false, "IDLE+DRAIN", "energy: init", slurm_step::resume, ""},
        {"and one set as energy:... by hand", false, "MIXED+DRAIN", "energy:meter", slurm_step::resume, ""},
        {"a pass leaves a hand drain", false, "IDLE+DRAIN", "maintenance", slurm_step::none, ""},
        {"a prefix elsewhere is not ours", false, "IDLE+DRAIN", "not energy: x", slurm_step::none, ""},
        {"a pass leaves a node in service", false, "IDLE", "", slurm_step::none, ""},
        {"an old reason of ours on a node in service", false, "IDLE", "energy: init", slurm_step::none, ""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        slurm_plan p = plan_slurm_step(c.failed, reason, node_state{c.state, c.reason_now});
        EXPECT_EQ(p.step, c.step);
        EXPECT_EQ(p.why, c.why);
    }
}

// Only checks with the verdict fail are named; memory is set to warn and must not appear.
TEST(slurm_drain, the_reason_names_the_failed_checks_within_the_limit) {
    outcome o;
    o.checks[static_cast<std::size_t>(check_id::init)].v = verdict::fail;
    o.checks[static_cast<std::size_t>(check_id::power)].v = verdict::fail;
    o.checks[static_cast<std::size_t>(check_id::memory)].v = verdict::warn;
    EXPECT_EQ(drain_reason(o), "energy: init, power");
    compare_row failing;
    failing.plugin = "/p/energy/energy_hwmon.so";
    failing.result.v = verdict::fail;
    // The copy keeps the plugin's path, so a passing row counted by mistake would show as a second
    // energy_hwmon.so in the reason.
    compare_row passing = failing;
    passing.result.v = verdict::pass;
    o.compare = {failing, passing};
    EXPECT_EQ(drain_reason(o), "energy: init, power, compare with energy_hwmon.so");
    // The file name alone has 303 characters, which forces a cut. The closing "..." counts towards
    // drain_reason_max.
    failing.plugin = "/p/" + std::string(300, 'x') + ".so";
    o.compare = {failing};
    std::string cut = drain_reason(o);
    EXPECT_LE(cut.size(), drain_reason_max);
    EXPECT_THAT(cut, StartsWith("energy: init, power, compare with xxx"));
    EXPECT_THAT(cut, testing::EndsWith("..."));
}

TEST(slurm_drain, the_node_name_and_where_it_came_from) {
    const char *before = std::getenv("SLURMD_NODENAME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string saved = before != nullptr ? before : "";
    setenv("SLURMD_NODENAME", "n7", 1);
    // The sources are tried from strongest to weakest: the argument wins while SLURMD_NODENAME is
    // still set, then the variable, then the host name once the variable is gone.
    slurm_node given = this_slurm_node("n9");
    EXPECT_EQ(given.name, "n9");
    EXPECT_EQ(given.from, "--slurm-node");
    slurm_node slurm = this_slurm_node("");
    EXPECT_EQ(slurm.name, "n7");
    EXPECT_EQ(slurm.from, "SLURMD_NODENAME");
    unsetenv("SLURMD_NODENAME");
    slurm_node host = this_slurm_node("");
    // The zeroed array is one byte longer than the length given to gethostname, so the name is
    // terminated even if it fills that length.
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string full = name;
    // A name such as n7.cluster gives n7. Without a dot, find returns npos and substr keeps the
    // whole name.
    EXPECT_EQ(host.name, full.substr(0, full.find('.')));
    EXPECT_EQ(host.from, "the short host name");
    if (before != nullptr)
        setenv("SLURMD_NODENAME", saved.c_str(), 1);
}

} // namespace
