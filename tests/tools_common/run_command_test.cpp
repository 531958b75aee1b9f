// The command runner the Slurm-facing tools share: no shell, a time bound, a bound on what is kept.
#include <run_command.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using zel::tools::run_command;

TEST(run_command, runs_without_a_shell_and_tells_its_failure) {
    // printf reuses its format for each further argument, so the semicolons show where one ends:
    // "a b" stays whole, and $HOME stays literal because no shell expands it.
    auto said = run_command({"printf", "%s;", "a b", "$HOME"}, 30);
    ASSERT_TRUE(said) << said.why();
    EXPECT_EQ(*said, "a b;$HOME;") << "each argument as given, nothing expanded";
    struct case_t {
        std::vector<std::string> argv;
        double bound_s;
        const char *says;
    };
    // Each text is matched as a substring, so the last case can leave out the time after "within".
    // The first expects an argument with spaces to be quoted, and stderr, not stdout, to follow
    // the status.
    const case_t cases[] = {
        {{"sh", "-c", "echo out; echo 'no such node' >&2; exit 3"},
         30,
         "sh -c \"echo out; echo 'no such node' >&2; exit 3\" exited with status 3: no such node"},
        {{"ent-no-such-command"}, 30, "cannot run ent-no-such-command: No such file or directory"},
        {{"sh", "-c", "kill -TERM $$"}, 30, "was killed by signal 15"},
        {{"sleep", "30"}, 0.3, "sleep 30 did not end within"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run_command(c.argv, c.bound_s);
        ASSERT_FALSE(r) << *r;
        EXPECT_THAT(r.why(), HasSubstr(c.says));
    }
    // A flood is read to its end and kept bounded.
    auto flood = run_command({"head", "-c", "10000000", "/dev/zero"}, 60);
    // Success here means that head could write all 10000000 bytes, though the result must stay
    // under 69632.
    ASSERT_TRUE(flood) << flood.why();
    EXPECT_GE(flood->size(), 65536u);
    EXPECT_LT(flood->size(), 65536u + 4096u);
}

// The third argument replaces the default bound, downwards first and then upwards; the kept size
// may pass it by less than 4096 bytes.
TEST(run_command, keeps_what_it_is_asked_to) {
    auto small = run_command({"head", "-c", "100000", "/dev/zero"}, 60, 1000);
    ASSERT_TRUE(small) << small.why();
    EXPECT_GE(small->size(), 1000u);
    EXPECT_LT(small->size(), 1000u + 4096u);
    auto big = run_command({"head", "-c", "1000000", "/dev/zero"}, 60, 2000000);
    ASSERT_TRUE(big) << big.why();
    EXPECT_EQ(big->size(), 1000000u) << "all of it, when the bound is above it";
}

} // namespace
