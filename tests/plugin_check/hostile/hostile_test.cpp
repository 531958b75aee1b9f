// The checker against plugins that turn on it: each run ends within its bounds, names the fault,
// writes nothing into the plugin's files and leaves no process behind, also when the checker is
// sent SIGTERM in the middle.
#include "../checker_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace {

using namespace plugin_check_test;
using namespace std::chrono_literals;

// A short run with these arguments after its own.
std::vector<std::string> quick(std::vector<std::string> more) {
    std::vector<std::string> args = {"--seconds", "1", "--interval", "0.25"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// This test process is the subreaper of whatever the checker leaves: once the checker has been
// reaped, any child of ours but the checker is a process it left behind, unless it is dead. A
// keeper the checker had to kill before it reaped what it killed hands that to us as zombies.
class leftovers {
  public:
    leftovers() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    // The children left running, each then killed and reaped so that a failing test leaves
    // nothing.
    std::vector<pid_t> take() {
        // One killed a moment ago may not have ended yet: the loaded machine gets its time.
        std::vector<child> now = children();
        for (auto until = clock_type::now() + 10s; !all_dead(now) && clock_type::now() < until;) {
            std::this_thread::sleep_for(20ms);
            now = children();
        }
        std::vector<pid_t> found;
        for (const child &c : now)
            if (c.state != 'Z')
                found.push_back(c.pid);
        for (int round = 0; round < 1000 && !now.empty(); ++round) {
            for (const child &c : now) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
            }
            now = children();
        }
        return found;
    }

  private:
    struct child {
        pid_t pid;
        char state;
    };

    static bool all_dead(const std::vector<child> &now) {
        return std::all_of(now.begin(), now.end(), [](const child &c) { return c.state == 'Z'; });
    }

    // Read with read(2): a process may end while its stat is read, which an ifstream reports by
    // throwing.
    static std::string stat_of(long pid) {
        std::string text;
        int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return text;
    }

    static std::vector<child> children() {
        std::vector<child> out;
        const pid_t self = getpid();
        DIR *d = opendir("/proc");
        while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0)
                continue;
            const std::string text = stat_of(pid);
            const std::size_t paren = text.rfind(')');
            if (paren == std::string::npos)
                continue;
            std::istringstream fields(text.substr(paren + 1));
            char state = 0;
            long ppid = 0;
            if (fields >> state >> ppid && ppid == self)
                out.push_back({static_cast<pid_t>(pid), state});
        }
        if (d != nullptr)
            closedir(d);
        return out;
    }
};

std::string hostile(const std::string &kind) {
    return fixture("hostile_" + kind);
}

struct hostile_case {
    const char *name;
    std::string kind;
    int status;
    std::string check, verdict, detail; // one check that names the fault (or passes)
    bool own_file_stays_empty;          // HOSTILE_FILE is the plugin's own file: no record in it
    // Long where an operation's own work takes as long as the machine makes it: past the bound
    // the operation fails, and its case asserts what happens when it returns.
    const char *op_timeout = "3";
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

class checker_hostile : public testing::TestWithParam<hostile_case> {};

const hostile_case hostile_cases[] = {
    // A helper that writes into every descriptor it inherited: the run still ends, the writes are
    // named, and the other checks run.
    {"chatter", "chatter", 1, "", "fail", "not the checker's child", false},
    {"daemon", "daemon", 1, "init", "fail", "energy_init daemonised", false},
    {"setsid_helper", "setsid", 0, "counter", "pass", "", false},
    {"close_0_to_10", "close_low", 0, "counter", "pass", "", false},
    // Put back after the operation, and named on its check.
    {"close_0_to_10_warned", "close_low", 0, "init", "warn",
     "energy_init changed the host's state: closed standard input; closed standard output; closed standard error "
     "(the checker put it back", false},
    {"block_every_signal", "block", 0, "init", "warn", "energy_init changed the host's state: blocked SIGHUP, SIGINT",
     false},
    {"close_3_to_10_and_open_a_file", "own_file", 0, "counter", "pass", "", true},
    {"close_every_descriptor", "close_all", 1, "init", "fail",
     "energy_init closed the checker's result channel", false},
    {"replace_every_descriptor", "replace", 1, "init", "fail",
     "energy_init replaced the checker's result channel with a file of its own", true},
    // 128 MiB in energy_init, and as much again in the second one: a pipe's worth at a time, as
    // fast as the checker is scheduled to read it (half a second each beside a parallel test run).
    {"flood_standard_output", "flood", 0, "output", "warn", "wrote 268435456 bytes to standard output",
     false, "30"},
    {"c1_controls_in_to_str", "c1", 0, "to_str", "pass", "\\u009b31m", false},
};

TEST_P(checker_hostile, ends_names_the_fault_and_leaves_nothing) {
    const hostile_case &c = GetParam();
    leftovers left;
    temp_dir dir;
    const std::string own = dir.path() + "/own";
    run_result r = run_checker_with(
        quick({"--op-timeout", c.op_timeout, "--json", hostile(c.kind)}),
        ent_test_support::child_options().captured().within(90s).with_env({"HOSTILE_FILE=" + own}));
    ASSERT_FALSE(r.hung);
    // Bounded, also on a loaded machine: the run is 1 s, each operation may take its timeout.
    EXPECT_LT(r.seconds, 40.0);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out << r.err;
    if (c.check.empty()) {
        // Charged to the check that ran when the first write came, wherever that was.
        int named = 0;
        for (const auto &[name, seen] : checks)
            named += seen.verdict == c.verdict && seen.detail.find(c.detail) != std::string::npos ? 1 : 0;
        EXPECT_EQ(named, 1) << r.out;
        EXPECT_EQ(checks["power"].verdict, "pass") << r.out;
    } else {
        EXPECT_EQ(checks[c.check].verdict, c.verdict) << r.out;
        EXPECT_THAT(checks[c.check].detail, HasSubstr(c.detail)) << r.out;
    }
    if (c.own_file_stays_empty) {
        struct stat st {};
        ASSERT_EQ(stat(own.c_str(), &st), 0) << "the plugin opened no file of its own";
        EXPECT_EQ(st.st_size, 0) << "the checker wrote into the plugin's file";
    }
    EXPECT_THAT(left.take(), testing::IsEmpty()) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(plugin_check, checker_hostile, testing::ValuesIn(hostile_cases),
                         [](const testing::TestParamInfo<hostile_case> &i) {
                             return std::string(i.param.name);
                         });

// The table, not only the JSON, holds no C1 control: a terminal would obey it.
TEST(plugin_check_hostile, c1_controls_never_reach_the_terminal) {
    run_result r = run_checker(quick({hostile("c1")}));
    ASSERT_TRUE(r.exited);
    EXPECT_THAT(r.out, HasSubstr("\\u009b31m"));
    EXPECT_THAT(r.out, HasSubstr("\\x9b0m"));
    EXPECT_THAT(r.out, Not(HasSubstr("\xc2\x9b")));
    EXPECT_THAT(r.out, Not(HasSubstr("\x9b")));
}

// What a plugin writes to standard output costs the checker no more than its bound: the peak
// memory of a run that writes 2 x 128 MiB stays near that of a run that writes nothing.
TEST(plugin_check_hostile, a_flood_on_standard_output_leaves_memory_bounded) {
    auto peak_kib = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return u.ru_maxrss;
    };
    run_result quiet = run_checker(quick({"--json", fixture("sound")}));
    ASSERT_TRUE(quiet.exited);
    const long base = peak_kib();
    run_result flood = run_checker(quick({"--json", hostile("flood")}));
    ASSERT_TRUE(flood.exited);
    EXPECT_THAT(flood.out, HasSubstr("wrote 268435456 bytes to standard output"));
    EXPECT_LT(peak_kib(), base + 32 * 1024) << "peak of the quiet run " << base << " KiB";
}

// SIGTERM (as timeout sends it) in the middle of a run: the checker ends as SIGTERM ends a
// process, and the helper the plugin put in a session of its own goes with it.
TEST(plugin_check_hostile, sigterm_mid_run_leaves_no_process_behind) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        leftovers left;
        temp_dir dir;
        const std::string own = dir.path() + "/own";
        std::vector<std::string> args = {ENT_CHECKER, "--seconds", "60", "--json", hostile("setsid")};
        std::vector<std::string> env = ent_test_support::detail::environment_with({"HOSTILE_FILE=" + own});
        std::vector<char *> argv = ent_test_support::detail::pointers(args);
        std::vector<char *> envp = ent_test_support::detail::pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, ENT_CHECKER, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The helper says it is there; generous, for a loaded machine.
        pid_t helper = 0;
        for (auto until = clock_type::now() + 60s; helper == 0 && clock_type::now() < until;) {
            helper = static_cast<pid_t>(std::atol(slurp(own).c_str()));
            if (helper == 0)
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_GT(helper, 0) << "the plugin's helper never started";
        kill(pid, sig);
        int status = 0;
        pid_t got = 0;
        for (auto until = clock_type::now() + 60s; got == 0 && clock_type::now() < until;) {
            got = waitpid(pid, &status, WNOHANG);
            if (got == 0)
                std::this_thread::sleep_for(20ms);
        }
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the checker did not end after the signal";
        }
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_THAT(left.take(), testing::IsEmpty()) << "processes left behind";
    }
}

} // namespace
