// The tests' process helper: what a child hands back, how it ended, and that none is left behind.
#include <child_process.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ent_test_support;

// No child of this process is left to reap.
bool no_child_left() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(child_process, forked_function_hands_back_its_output_report_and_status) {
    const auto r = run_forked(
        [] {
            std::printf("out line\n");
            std::fprintf(stderr, "err line\n");
            report_to_parent("report");
            return 3;
        },
        child_options().captured());
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.shell_status(), 3);
    EXPECT_EQ(r.out, "out line\n");
    EXPECT_EQ(r.err, "err line\n");
    EXPECT_EQ(r.report, "report");
    EXPECT_TRUE(no_child_left());
}

TEST(child_process, end_by_a_signal_is_decoded) {
    const auto r = run_forked([] {
        std::raise(SIGTERM); // not SIGSEGV: the sanitizers catch that one and exit instead
        return 0;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.shell_status(), 128 + SIGTERM);
    EXPECT_EQ(r.describe(),
              std::string("ended by signal ") + std::to_string(SIGTERM) + " (" + strsignal(SIGTERM) + ")");
    EXPECT_TRUE(no_child_left());
}

// A child far past its deadline is killed and reaped, and the test fails saying so, with what the
// child wrote before.
TEST(child_process, deadline_kills_the_child_and_fails_the_test) {
    struct case_t {
        const char *what;
        std::function<child_result()> run;
    };
    const case_t cases[] = {
        {"forked function",
         [] {
             return run_forked(
                 [] {
                     std::printf("before the hang\n");
                     std::fflush(stdout);
                     pause();
                     return 0;
                 },
                 child_options().captured().within(std::chrono::milliseconds(300)));
         }},
        {"program",
         [] {
             return run_program({"sh", "-c", "echo before the hang; exec sleep 600"},
                                child_options().captured().within(std::chrono::milliseconds(300)));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r;
        EXPECT_NONFATAL_FAILURE(r = c.run(),
                                "did not end within 300 ms and was killed; what it wrote:\nbefore the hang");
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.describe(), "killed at its deadline");
        EXPECT_TRUE(no_child_left());
    }
}

// With SIGCHLD ignored the kernel reaps the child itself: the helper says it lost it instead of
// waiting for the deadline or taking it for a success.
TEST(child_process, child_reaped_elsewhere_fails_the_test) {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    child_result r;
    EXPECT_NONFATAL_FAILURE(r = run_forked([] { return 0; }), "waitpid(");
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.describe(), "lost: not reaped here");
}

// Standard output goes to the callback line by line as it comes, the last line even without its
// newline left in the output.
TEST(child_process, program_output_line_by_line) {
    std::vector<std::string> lines;
    const auto r = run_program({"sh", "-c", "printf 'one\\ntwo\\nrest'; echo oops >&2; exit 4"},
                               child_options().each_line([&](const std::string &l) { lines.push_back(l); }));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(r.out, "one\ntwo\nrest");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_TRUE(no_child_left());
}

// Settings reach the child's environment, replacing the test's own; standard input is empty; on a
// terminal both output streams are one.
TEST(child_process, environment_input_and_terminal) {
    setenv("ENT_CHILD_REPLACED", "before", 1);
    const std::vector<std::string> env = {"ENT_CHILD_REPLACED=after", "ENT_CHILD_ADDED=new"};
    const std::string script = "echo \"$ENT_CHILD_REPLACED $ENT_CHILD_ADDED\"; cat; "
                               "if [ -t 1 ] && [ -t 2 ]; then echo terminal >&2; else echo pipes >&2; fi";
    const auto piped = run_program({"sh", "-c", script}, child_options().captured().with_env(env));
    EXPECT_TRUE(piped.succeeded()) << piped.describe();
    EXPECT_EQ(piped.out, "after new\n");
    EXPECT_EQ(piped.err, "pipes\n");

    const auto tty = run_program({"sh", "-c", script}, child_options().on_terminal().with_env(env));
    EXPECT_TRUE(tty.succeeded()) << tty.describe();
    EXPECT_EQ(tty.out, "after new\r\nterminal\r\n"); // the terminal turns each newline into CR LF
    EXPECT_EQ(tty.err, "");

    const auto forked = run_forked(
        [] {
            report_to_parent(std::getenv("ENT_CHILD_REPLACED"));
            return 0;
        },
        child_options().with_env(env));
    EXPECT_EQ(forked.report, "after");
    EXPECT_STREQ(std::getenv("ENT_CHILD_REPLACED"), "before") << "the test's own environment is left";
    unsetenv("ENT_CHILD_REPLACED");
    EXPECT_TRUE(no_child_left());
}

// Input is written while the output is read, so that neither pipe fills and blocks the other;
// a program that stops reading early ends its input, not the test (no SIGPIPE here).
TEST(child_process, input_flows_while_output_is_read) {
    std::string big(4 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 64)
        big[i] = '\n';
    const auto echoed = run_program({"cat"}, child_options().captured().with_input(big));
    EXPECT_TRUE(echoed.succeeded()) << echoed.describe();
    EXPECT_TRUE(echoed.out == big) << echoed.out.size() << " of " << big.size() << " bytes came back";

    const auto early = run_program({"head", "-c", "3"}, child_options().captured().with_input(big));
    EXPECT_TRUE(early.succeeded()) << early.describe();
    EXPECT_EQ(early.out, big.substr(0, 3));

    const auto none = run_program({"cat"}, child_options().captured().with_input(""));
    EXPECT_TRUE(none.succeeded());
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(no_child_left());
}

TEST(child_process, program_that_cannot_run_fails_the_test) {
    child_result r;
    EXPECT_NONFATAL_FAILURE(r = run_program({"/nonexistent/ent_no_such_program"}),
                            "cannot run /nonexistent/");
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(no_child_left());
}

// A failure inside the scenario's child fails the test in the parent; a failure the parent had
// before is not taken for the child's. Seen from a child of its own, whose output shows what the
// test printed.
TEST(child_process, isolated_scenario_failures_reach_the_parent) {
    struct case_t {
        const char *what;
        bool fails_before, scenario_fails, reported;
    };
    static constexpr case_t cases[] = {
        {"scenario fails", false, true, true},
        {"scenario passes", false, false, false},
        {"scenario passes after an earlier failure", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_forked(
            [&c] {
                if (c.fails_before)
                    ADD_FAILURE() << "before";
                run_isolated([&c] { EXPECT_FALSE(c.scenario_fails) << "in the child"; });
                return 0;
            },
            child_options().captured());
        EXPECT_EQ(r.out.find("the scenario failed in its own process (exit status 1)") != std::string::npos,
                  c.reported)
            << r.out;
        EXPECT_EQ(r.out.find("in the child") != std::string::npos, c.scenario_fails) << r.out;
    }
    EXPECT_TRUE(no_child_left());
}

} // namespace
