// --power-limit leaves the hardware as it found it: the limits are saved before one is applied and
// put back at the end, by the check's process or, when that one died, by a new one.
#include "admin_support.hpp"
#include "limit_store.hpp"
#include "power_limit.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace plugin_check_test {
namespace {

using zel::plugin_check::check_result;
using zel::host::failure;
using zel::plugin_check::judge_power_limit;
using zel::plugin_check::limit_run;
using zel::plugin_check::parent_restore_note;
using zel::host::status;
using zel::plugin_check::verdict;

// A powercap root of `packages` package zones, each limited to limit_uw, whose energy counters a
// thread moves on every 50 ms, as the kernel's would.
class powercap_tree {
  public:
    // max_uw: each zone's constraint_0_max_power_uw, none when 0.
    powercap_tree(unsigned packages, unsigned long limit_uw, unsigned long max_uw = 0) {
        // The ofstreams are temporaries that close at the end of their statements, so a zone's
        // files are complete on disk before the thread starts or a checker reads them. A limit of
        // 150000000 is written in microwatts, which is 150 W.
        for (unsigned i = 0; i < packages; ++i) {
            fs::path zone = fs::path(dir_.path()) / ("intel-rapl:" + std::to_string(i));
            fs::create_directories(zone);
            std::ofstream(zone / "name") << "package-" << i << "\n";
            std::ofstream(zone / "max_energy_range_uj") << "262143328850\n";
            std::ofstream(zone / "constraint_0_name") << "long_term\n";
            std::ofstream(zone / "constraint_0_power_limit_uw") << limit_uw << "\n";
            // With max_uw 0 the file does not exist at all, rather than holding a 0, so a tree can
            // stand for a zone that states no maximum.
            if (max_uw != 0)
                std::ofstream(zone / "constraint_0_max_power_uw") << max_uw << "\n";
            // Twenty digits and a newline from the start: move_counters overwrites these 21 bytes
            // in place and the file never changes its length.
            std::ofstream(zone / "energy_uj") << std::string(20, '0') << "\n";
            zones_.push_back(zone);
        }
        // Started last, once zones_ is complete: the thread walks zones_ without a lock, so
        // nothing may be added to it from here on.
        mover_ = std::thread([this] { move_counters(); });
    }
    ~powercap_tree() {
        // The thread must have ended before the members go: destroying a joinable std::thread
        // terminates the program, and the loop still uses stop_ and the files under dir_. The wait
        // is about one 5 ms step.
        stop_ = true;
        mover_.join();
    }
    // The thread holds this object's address, so a copy would have no thread of its own.
    powercap_tree(const powercap_tree &) = delete;
    powercap_tree &operator=(const powercap_tree &) = delete;

    std::string root() const { return dir_.path(); }
    // Each package's limit, as its file reads.
    std::vector<unsigned long> limits_uw() const {
        // Read from the files at each call, in zone order, so a test sees what the checker and the
        // plugin really left there and not what the report claims. std::stoul stops at the newline
        // and throws on an empty file.
        std::vector<unsigned long> out;
        for (const fs::path &z : zones_)
            out.push_back(std::stoul(slurp(z / "constraint_0_power_limit_uw")));
        return out;
    }

  private:
    void move_counters() {
        // The files stay open for the life of the thread, and O_CLOEXEC keeps the descriptors out
        // of the checkers that the tests start meanwhile.
        std::vector<int> fds;
        for (const fs::path &z : zones_)
            fds.push_back(open((z / "energy_uj").c_str(), O_WRONLY | O_CLOEXEC));
        // 40 W a package in steps small enough for the plugin's bound on a 1 ms counter, whatever
        // two reads a loaded machine spaces; the same width each time, so that no read sees a
        // short file.
        for (unsigned long uj = 0; !stop_; uj += 200000) {
            // Room for the 20 digits, the newline and the final NUL, 22 bytes. The second step,
            // for example, writes 00000000000000200000, and 200000 uJ every 5 ms makes the 40 W.
            char text[32];
            int len = std::snprintf(text, sizeof text, "%020lu\n", uj);
            // pwrite at offset 0 replaces the old text without truncating it first, so a reader
            // does not meet an empty file. A file that could not be opened is passed over; a
            // failed or short write ends the movement for all zones.
            for (int fd : fds)
                if (fd >= 0 && pwrite(fd, text, static_cast<size_t>(len), 0) != len)
                    stop_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    // Declaration order matters: members are destroyed in reverse, so the folder goes last, and
    // stop_ is initialised before mover_ exists.
    temp_dir dir_;
    std::vector<fs::path> zones_;
    // Atomic, as the destructor sets it in the test's thread while the loop reads it in its own.
    std::atomic<bool> stop_{false};
    std::thread mover_;
};

// Two packages at 150 W; 200 W is applied to each, and both read 150 W when the check ends.
TEST(plugin_check_power_limit, powercap_packages_keep_their_limits) {
    // 150 W before and 200 W asked for: the two figures differ, so the texts below tell which
    // state the report is quoting.
    powercap_tree tree(2, 150000000);
    run_result r = run_checker(
        quick + std::vector<std::string>{"--json", "--power-limit", "200", shipped("energy_powercap.so")},
        {"ENERGY_POWERCAP_ROOT=" + tree.root()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    // With exceptions turned off, parse returns a discarded value for broken JSON instead of
    // throwing out of the test.
    auto check = checks_of(nlohmann::json::parse(r.out, nullptr, false))["power_limit"];
    EXPECT_EQ(check.verdict, "pass") << check.detail;
    // What was applied, per package, and what was put back.
    EXPECT_THAT(check.detail,
                HasSubstr("energy_power_limit applied 200 W (\"intel-rapl:0/constraint_0_power_limit_uw="
                          "200000000 intel-rapl:1/constraint_0_power_limit_uw=200000000\")"));
    EXPECT_THAT(check.detail,
                HasSubstr("the earlier limits were put back (\"intel-rapl:0/constraint_0_power_limit_uw="
                          "150000000 intel-rapl:1/constraint_0_power_limit_uw=150000000\")"));
    // The report is the checker's own word; the files are the evidence that the limits are back.
    EXPECT_EQ(tree.limits_uw(), (std::vector<unsigned long>{150000000, 150000000}));
}

// The plugin reads a maximum of 200 W: a limit above it is refused with both figures, one at it
// applied.
TEST(plugin_check_power_limit, a_limit_above_the_maximum_is_refused) {
    // The 201 and 200 cases stand on both sides of the boundary: 200 W equals the maximum and is
    // applied, one watt more is refused. A refusal is a warning, not a failure of the plugin.
    struct case_t {
        const char *watts, *verdict, *says;
    };
    const case_t cases[] = {
        {"500", "warn",
         "not applied: 500 W is above the maximum of 200 W that the plugin reads (energy_source_info's "
         "max_power_w)"},
        {"201", "warn", "201 W is above the maximum of 200 W"},
        {"200", "pass", "energy_power_limit applied 200 W"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.watts);
        // A new tree for each case, so a limit left by one cannot pass for another's. The third
        // argument gives the zone a maximum of 200000000 uW, the 200 W that the messages quote.
        powercap_tree tree(1, 150000000, 200000000);
        run_result r = run_checker(
            quick + std::vector<std::string>{"--json", "--power-limit", c.watts, shipped("energy_powercap.so")},
            {"ENERGY_POWERCAP_ROOT=" + tree.root()});
        // Not the exit status: at 200 W the plugin takes the tree's coarse 2 J steps for resets at times.
        ASSERT_TRUE(r.exited);
        auto check = checks_of(nlohmann::json::parse(r.out, nullptr, false))["power_limit"];
        EXPECT_EQ(check.verdict, c.verdict) << check.detail;
        EXPECT_THAT(check.detail, HasSubstr(c.says));
        // Holds for all three cases for different reasons: the refused limits were not written,
        // and the applied one was put back.
        EXPECT_EQ(tree.limits_uw(), (std::vector<unsigned long>{150000000}));
    }
}

// One plugin fixture and what must come of asking it for 200 W. The verdict also decides the
// expected exit status, and file_after is compared with the limit file itself, so a report that
// claims a restore which did not happen fails the test.
struct limit_case {
    const char *name;
    const char *fixture;
    std::vector<std::string> args; // beside --power-limit 200
    const char *verdict;
    std::vector<const char *> says;
    const char *file_after; // the limit the fixture's file holds when the check ends
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages;
// without it the parameter would be dumped as raw bytes, pointers included.
void PrintTo(const limit_case &c, std::ostream *os) {
    *os << c.name;
}

class limit_cases : public testing::TestWithParam<limit_case> {};

// Starts the fixture on a limit file of "150" and compares three things with the case: the
// report's text, the exit status and what the file holds afterwards. The file is named through
// LIMITS_FILE, and it is written without a newline because slurp's result is compared with the
// bare figure.
TEST_P(limit_cases, the_earlier_limit_is_back_or_the_report_says_not) {
    const limit_case &c = GetParam();
    temp_dir dir;
    fs::path file = fs::path(dir.path()) / "limit";
    std::ofstream(file) << "150";
    // The --op-timeout of 2 bounds the fixture that hangs after applying, which is where "did not
    // return within 2.00 s" comes from. The case's own arguments come before the shared ones, and
    // the plugin is last.
    run_result r = run_checker(quick + c.args +
                                   std::vector<std::string>{"--json", "--op-timeout", "2", "--power-limit",
                                                            "200", fixture(c.fixture)},
                               {"LIMITS_FILE=" + file.string()});
    // A checker that hung or was killed left no report worth parsing, so the test stops here
    // before it looks at the output.
    ASSERT_FALSE(r.hung);
    ASSERT_TRUE(r.exited);
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    // The report must stay complete even when the plugin crashed or was killed in the middle of
    // the power limit check.
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out;
    EXPECT_EQ(checks["power_limit"].verdict, c.verdict) << checks["power_limit"].detail;
    for (const char *part : c.says)
        EXPECT_THAT(checks["power_limit"].detail, HasSubstr(part));
    // A warning leaves the exit status at 0, as a pass does: the "without_save_and_restore" case
    // warns and still expects 0.
    EXPECT_EQ(r.status, std::string(c.verdict) == "fail" ? 1 : 0);
    // The checks after it still run in a new process.
    EXPECT_EQ(checks["dispose"].verdict, "pass") << checks["dispose"].detail;
    // "200" is expected in the two cases whose restore crashes or writes nothing, as the limit
    // really stays applied there. In the others the file reads "150", because the limit was put
    // back or the file was not changed.
    EXPECT_EQ(slurp(file), c.file_after);
}

// The cases follow the ways a restore can go: done by the check's own process, done by a new
// process after a crash or a timeout, failed in both, reported as done without effect, and not
// needed because nothing was applied. Without both save and restore the checker applies nothing,
// unless --power-limit-no-restore accepts that the limit stays. The lambda at the end makes the
// test names from the case names, which must therefore be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    plugin_check_power_limit, limit_cases,
    testing::Values(
        limit_case{"kept",
                   "limits_kept",
                   {},
                   "pass",
                   {"energy_power_limit applied 200 W (\"limit=200\"), then the earlier limits were put back "
                    "(\"limit=150\")"},
                   "150"},
        limit_case{"crash_after_applying",
                   "limits_crash_after_apply",
                   {},
                   "fail",
                   {"energy_power_limit crashed: killed by signal SIGSEGV",
                    "the check's process ended before it put the earlier limits back: a new process did "
                    "(\"limit=150\")"},
                   "150"},
        limit_case{"killed_after_applying",
                   "limits_hang_after_apply",
                   {},
                   "fail",
                   {"energy_power_limit did not return within 2.00 s; its process was killed",
                    "a new process did (\"limit=150\")"},
                   "150"},
        limit_case{"restore_crashes_everywhere",
                   "limits_restore_crashes",
                   {},
                   "fail",
                   {"energy_power_limit_restore crashed",
                    "the earlier limits could not be put back, also not from a new process "
                    "(energy_power_limit_restore crashed",
                    "they read \"limit=150\" before the check"},
                   "200"},
        limit_case{
            "restore_that_writes_nothing",
            "limits_restore_ignored",
            {},
            "fail",
            {"energy_power_limit_restore succeeded, but the limits read \"limit=200\", not \"limit=150\""},
            "200"},
        limit_case{
            "save_past_its_buffer",
            "limits_save_overflow",
            {},
            "fail",
            {"not applied, as the limits could not be saved first: energy_power_limit_save wrote outside "
             "its 65536-byte buffer"},
            "150"},
        limit_case{"without_save_and_restore",
                   "sound",
                   {},
                   "warn",
                   {"not applied: the plugin does not export energy_power_limit_save and "
                    "energy_power_limit_restore"},
                   "150"},
        limit_case{"asked_to_apply_anyway",
                   "sound",
                   {"--power-limit-no-restore"},
                   "pass",
                   {"energy_power_limit applied 200 W, and it stays"},
                   "150"}),
    [](const testing::TestParamInfo<limit_case> &p) { return std::string(p.param.name); });

// SIGTERM while the limit is applied (as a timeout sends it): the checker puts the limit back
// first, then ends by the signal.
TEST(plugin_check_power_limit, a_signal_ends_the_check_once_the_limit_is_back) {
    temp_dir dir;
    fs::path file = fs::path(dir.path()) / "limit";
    std::ofstream(file) << "150";
    run_result r =
        run_checker(quick + std::vector<std::string>{"--json", "--op-timeout", "2", "--power-limit", "200",
                                                     fixture("limits_term_after_apply")},
                    {"LIMITS_FILE=" + file.string()});
    // The hang is checked apart from the end by a signal, since both would leave exited false or
    // without meaning.
    ASSERT_FALSE(r.hung);
    // The checker must die of the signal and not exit with a code of its own, so that whoever sent
    // it sees the usual outcome; status then holds the signal's number.
    EXPECT_FALSE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.status, SIGTERM);
    // Together with the status this proves the order: once the process is gone nobody else could
    // restore the file, so the 150 was written before it ended.
    EXPECT_EQ(slurp(file), "150");
}

// The checker started with these arguments, SIGKILLed once the fixture's limit reads "200" (the
// child then hangs in energy_power_limit, the limit applied) and meanwhile has run; its exit
// status from waitpid.
int kill_once_applied(const std::vector<std::string> &checker_args, const fs::path &limit,
                      const std::function<void()> &meanwhile = {}) {
    // The strings stay in named locals because the argument and environment arrays passed to
    // posix_spawn refer to them; they must live, unchanged, until it returns.
    std::vector<std::string> args = {ENT_CHECKER};
    args.insert(args.end(), checker_args.begin(), checker_args.end());
    std::vector<std::string> env =
        ent_test_support::detail::environment_with({"LIMITS_FILE=" + limit.string()});
    std::vector<char *> argv = ent_test_support::detail::pointers(args);
    std::vector<char *> envp = ent_test_support::detail::pointers(env);
    // Both output streams go to /dev/null: the callers judge by the limit file, the state folder
    // and the returned status, and nobody reads the output of a checker that is about to be
    // killed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, ENT_CHECKER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number and leaves no child to wait for. The -1 cannot pass for
    // the expected end: WTERMSIG of it is 127, not SIGKILL's 9.
    if (spawned != 0)
        return -1;
    // Generous, for a loaded machine; the child hangs with the limit applied until --op-timeout.
    for (auto until = clock_type::now() + std::chrono::seconds(60);
         slurp(limit) != "200" && clock_type::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Runs while the checker is still alive. It also runs when the 60 s passed without the limit
    // reading "200", so a caller has to check the file itself. The test is needed because calling
    // an empty std::function throws.
    if (meanwhile)
        meanwhile();
    // SIGKILL cannot be caught, so the checker gets no chance to put the limit back, unlike with
    // SIGTERM. waitpid then makes sure that it has ended before the caller starts the next one.
    kill(pid, SIGKILL);
    int ended = 0;
    waitpid(pid, &ended, 0);
    return ended;
}

// A later run that finds limits left behind: its arguments, its exit status and the words it must
// print on either stream.
struct leftover_case {
    const char *name;
    std::vector<std::string> args; // the later run's, before the plugin
    int status;
    const char *says; // on standard output or error
};

// The checker killed by SIGKILL with a limit applied: the saved limits wait in the state folder
// (as the kernel keeps no note of them), and a later run puts them back first, or
// --restore-power-limit does and exits.
TEST(plugin_check_power_limit, a_limit_left_by_a_killed_checker_is_put_back_later) {
    const leftover_case cases[] = {
        {"a_new_run",
         {"--json"},
         0,
         "energy_plugin_check: put back the power limits that an earlier check (process "},
        {"restore_power_limit",
         {"--restore-power-limit"},
         0,
         "put back the power limits that an earlier check"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit file and the saved records live in separate folders, so counting the files in
        // the state folder counts records alone.
        temp_dir dir, state;
        fs::path limit = fs::path(dir.path()) / "limit";
        std::ofstream(limit) << "150";
        const std::string plugin = fixture("limits_hang_after_apply");
        // A long --op-timeout, unlike the 2 s elsewhere: the checker must not give up on the
        // hanging plugin and restore the limit itself before it is killed.
        int killed =
            kill_once_applied(quick + std::vector<std::string>{"--json", "--op-timeout", "60", "--state-dir",
                                                               state.path(), "--power-limit", "200", plugin},
                              limit);
        // These three are preconditions for the rest: the checker died by the kill, the limit is
        // still applied, and one record waits. If one fails, the later run would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
        ASSERT_EQ(slurp(limit), "200") << "the limit stays applied after the kill";
        ASSERT_EQ(files_in(state.path()).size(), 1U) << "the saved limits are kept";

        // The same plugin and state folder as before, but no --power-limit: putting back what an
        // earlier check left does not depend on asking for a new limit.
        run_result r =
            run_checker(quick + c.args + std::vector<std::string>{"--state-dir", state.path(), plugin},
                        {"LIMITS_FILE=" + limit.string()});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says));
        // The watts, the plugin's path and the old limit in this message were known to the killed
        // process, so they must come from the saved record.
        EXPECT_THAT(r.out + r.err, HasSubstr(", 200 W) left applied through " + plugin + " (\"limit=150\")"));
        EXPECT_EQ(slurp(limit), "150");
        EXPECT_THAT(files_in(state.path()), testing::IsEmpty()) << "removed once the limits are back";

        // A second restore finds nothing to do and counts as success, so the command can be run
        // again without harm to the exit status.
        run_result again = run_checker({"--restore-power-limit", "--state-dir", state.path(), plugin},
                                       {"LIMITS_FILE=" + limit.string()});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "no power limits left applied through " + plugin + " (none saved in " +
                                 state.path() + ")\n");
    }
}

// While a check has a limit applied, another neither saves the limits as they are then nor
// puts back the first one's.
TEST(plugin_check_power_limit, a_check_in_progress_is_left_alone) {
    temp_dir dir, state;
    fs::path limit = fs::path(dir.path()) / "limit";
    std::ofstream(limit) << "150";
    const std::string plugin = fixture("limits_hang_after_apply");
    // Ends at the slash, as the record's file name follows in the real message.
    const std::string in_progress =
        "a check in progress keeps its saved power limits in " + state.path() + "/";
    // Declared outside the lambda, so that the results outlive it and are judged after the first
    // checker has been killed and reaped.
    run_result second, restore;
    kill_once_applied(
        quick + std::vector<std::string>{"--op-timeout", "60", "--state-dir", state.path(), "--power-limit",
                                         "200", plugin},
        limit, [&] {
            // Asks for 300 W where the first has 200 W applied, so the file's final value tells
            // whose limit it is. Saving now would record 200 W as the state to return to and lose
            // the real 150 W.
            second = run_checker(quick + std::vector<std::string>{"--json", "--state-dir", state.path(),
                                                                  "--power-limit", "300", plugin},
                                 {"LIMITS_FILE=" + limit.string()});
            restore = run_checker({"--restore-power-limit", "--state-dir", state.path(), plugin},
                                  {"LIMITS_FILE=" + limit.string()});
        });
    auto checks = checks_of(nlohmann::json::parse(second.out, nullptr, false));
    EXPECT_EQ(checks["power_limit"].verdict, "fail");
    EXPECT_THAT(checks["power_limit"].detail,
                HasSubstr("not applied, as the limits could not be saved first: " + in_progress));
    // An explicit restore that may not touch the limits reports failure rather than "none left",
    // as there is a record.
    EXPECT_EQ(restore.status, 1);
    EXPECT_THAT(restore.err, HasSubstr(in_progress));
    EXPECT_EQ(slurp(limit), "200") << "the first check's limit, neither the second's nor put back";
    // The first check's record survives both attempts and the kill, so its 150 W can still be put
    // back by a later run.
    EXPECT_EQ(files_in(state.path()).size(), 1U);
}

// The same on real files: the powercap packages a killed checker left at 200 W (its saved record
// made as the checker makes it) are at 150 W again after the next run.
TEST(plugin_check_power_limit, powercap_limits_left_by_a_killed_checker_are_put_back) {
    // The tree starts at 200 W, the state a killed checker would leave, and the record below holds
    // the 150 W to return to.
    powercap_tree tree(2, 200000000);
    temp_dir state;
    const std::string plugin = shipped("energy_powercap.so");
    {
        // The store lives in this block alone, so the test's own process has let go of the record
        // before the checker looks for it. The order is reserve, write, release: write_record
        // needs the file, device and inode of the reserved record.
        zel::plugin_check::limit_store store(state.path(), plugin);
        ASSERT_TRUE(store.reserve());
        // In order: the plugin, the process number, the time, the watts applied and the text the
        // plugin saved. The number 4242 comes back in the message checked below.
        zel::plugin_check::limit_record r{plugin, 4242, 1700000000, 200,
                                          "intel-rapl:0/constraint_0_power_limit_uw=150000000 "
                                          "intel-rapl:1/constraint_0_power_limit_uw=150000000"};
        auto written = zel::plugin_check::write_record(store.file(), store.dev(), store.ino(), r);
        ASSERT_TRUE(written) << written.why();
        // Released with true, after which the record is still in the folder for the run below to
        // find.
        store.release(true);
    }
    run_result r =
        run_checker(quick + std::vector<std::string>{"--json", "--state-dir", state.path(), plugin},
                    {"ENERGY_POWERCAP_ROOT=" + tree.root()});
    ASSERT_TRUE(r.exited);
    // The report shows which check failed, should one.
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_THAT(r.err,
                HasSubstr("energy_plugin_check: put back the power limits that an earlier check (process "
                          "4242, "));
    EXPECT_EQ(tree.limits_uw(), (std::vector<unsigned long>{150000000, 150000000}));
    EXPECT_THAT(files_in(state.path()), testing::IsEmpty());
}

// A state folder the checker must refuse, and the whole detail it must give for it.
struct state_case {
    const char *name;
    std::string dir; // --state-dir, '@' the test's folder
    const char *says;
};

// A state folder that cannot keep the saved limits: the limit is not applied, never unsaved.
TEST(plugin_check_power_limit, no_limit_is_applied_that_could_not_be_kept) {
    temp_dir dir;
    // The mode is set in a second step because the umask would take bits away from a folder's mode
    // at creation.
    fs::create_directory(fs::path(dir.path()) / "open");
    fs::permissions(fs::path(dir.path()) / "open", fs::perms::all);
    // A regular file in the middle of a path: creating or opening anything below it fails with
    // "Not a directory".
    std::ofstream(fs::path(dir.path()) / "file") << "x";
    const state_case cases[] = {
        {"writable_by_everyone", "@/open",
         "not applied, as the limits could not be saved first: @/open is writable "
         "by everyone"},
        {"under_a_file", "@/file/state",
         "not applied, as the limits could not be saved first: @/file/state: Not a "
         "directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, so that '@' can be replaced by the test's folder in both the argument and the
        // expected text: "@/open" becomes that folder's path followed by "/open".
        std::string state = c.dir, says = c.says;
        for (std::string *text : {&state, &says})
            for (std::size_t at; (at = text->find('@')) != std::string::npos;)
                text->replace(at, 1, dir.path());
        fs::path limit = fs::path(dir.path()) / "limit";
        std::ofstream(limit) << "150";
        run_result r =
            run_checker(quick + std::vector<std::string>{"--json", "--state-dir", state, "--power-limit",
                                                         "200", fixture("limits_kept")},
                        {"LIMITS_FILE=" + limit.string()});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
        EXPECT_EQ(checks["power_limit"].verdict, "fail");
        // Compared as a whole, unlike in most tests here, so nothing about an applied or restored
        // limit may follow the reason.
        EXPECT_EQ(checks["power_limit"].detail, says);
        EXPECT_EQ(slurp(limit), "150");
    }
    // The refusal comes before anything is written: no record and no temporary file is left in the
    // folder.
    EXPECT_THAT(files_in(fs::path(dir.path()) / "open"), testing::IsEmpty());
}

// Limits that not even a new process could put back stay saved, and --restore-power-limit says
// it could not either.
TEST(plugin_check_power_limit, limits_that_cannot_be_put_back_stay_saved) {
    temp_dir dir, state;
    fs::path limit = fs::path(dir.path()) / "limit";
    std::ofstream(limit) << "150";
    const std::string plugin = fixture("limits_restore_crashes");
    run_result r = run_checker(quick + std::vector<std::string>{"--json", "--state-dir", state.path(),
                                                                "--power-limit", "200", plugin},
                               {"LIMITS_FILE=" + limit.string()});
    EXPECT_EQ(r.status, 1);
    // The message names the record by its folder, the start of its file name and the plugin's file
    // name; the rest of the name is left open.
    EXPECT_THAT(r.err, HasSubstr("energy_plugin_check: the saved power limits stay in " + state.path() +
                                 "/power-limit.check_limits_restore_crashes.so."));
    ASSERT_EQ(files_in(state.path()).size(), 1U);
    // The same plugin's restore crashes again. The attempt must report failure on standard error
    // and keep the record, since deleting it would lose the only note of the 150 W.
    run_result restore = run_checker({"--restore-power-limit", "--state-dir", state.path(), plugin},
                                     {"LIMITS_FILE=" + limit.string()});
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(restore.out, "");
    EXPECT_THAT(restore.err,
                HasSubstr("energy_plugin_check: cannot put back the power limits that an earlier "
                          "check (process "));
    EXPECT_THAT(restore.err, HasSubstr("energy_power_limit_restore crashed"));
    EXPECT_EQ(files_in(state.path()).size(), 1U) << "still saved";
    EXPECT_EQ(slurp(limit), "200");
}

// The record on disk: read back as written, and a cut or foreign one refused.
TEST(plugin_check_power_limit, saved_records_read_back_whole_or_not_at_all) {
    // The space in the path and the newline in the saved text are deliberate: a format that split
    // its fields at blanks or line ends would not read them back.
    zel::plugin_check::limit_record r{"/p/energy x.so", 4242, 1700000000, 200, "limit=150\nsecond line"};
    std::string text = zel::plugin_check::record_text(r);
    auto back = zel::plugin_check::parse_record(text);
    ASSERT_TRUE(back) << back.why();
    EXPECT_EQ(back->plugin, r.plugin);
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->time_s, r.time_s);
    EXPECT_EQ(back->watts, r.watts);
    EXPECT_EQ(back->saved, r.saved);
    struct case_t {
        const char *name;
        std::string text;
        const char *why;
    };
    // Cutting 4 characters damages the closing mark alone, while 10 reach back into the saved
    // text, hence the two different reasons. In the length case the field announces 99 bytes and
    // only "/p" and a newline follow, so the parser must check the length against what is left.
    const case_t cases[] = {
        {"empty", "", "it does not start as a record of saved limits"},
        {"cut_in_the_text", text.substr(0, text.size() - 10), "a field is missing or cut"},
        {"without_its_end", text.substr(0, text.size() - 4), "it does not end as a complete record"},
        {"a_length_past_the_end", "energy_plugin_check saved power limits\nplugin 99\n/p\n",
         "a field is missing or cut"},
        {"more_after_the_end", text + "x", "it does not end as a complete record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = zel::plugin_check::parse_record(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.why(), c.why);
    }
}

// Tests the judgement alone, without a checker or a plugin: a limit_run is filled in by hand and
// the verdict, the restored flag and the text are compared.
TEST(plugin_check_power_limit, judged_from_what_the_child_saw) {
    // The two helpers build a text that was read and a reading that failed with a reason. In the
    // runs below the order is the watts, the limits saved before, the outcome of applying, the
    // limits as applied, the outcome of restoring and the limits at the end; {} is a success.
    auto saved = [](const char *text) { return zel::host::expected<std::string>(std::string(text)); };
    auto unsaved = [](const char *why) { return zel::host::expected<std::string>(failure{why}); };
    struct case_t {
        const char *name;
        limit_run run;
        verdict v;
        // Whether nothing is left to put back, which is not the same as a pass: "not_saved" and
        // "apply_refused" fail with restored true, as the first applied nothing and the second got
        // its limits back.
        bool restored;
        const char *says;
    };
    // A restore counts when the limits read as before, not when the call returns success: with
    // "a=1" saved and "a=2" read at the end, the verdict is fail. When they cannot be read at the
    // end, the successful call is believed and the detail says so.
    const case_t cases[] = {
        {"all_well",
         {200, saved("a=1"), {}, saved("a=2"), {}, saved("a=1")},
         verdict::pass,
         true,
         "energy_power_limit applied 200 W (\"a=2\"), then the earlier limits were put back (\"a=1\")"},
        {"not_saved",
         {200, unsaved("no room"), {}, unsaved("-"), {}, unsaved("-")},
         verdict::fail,
         true,
         "not applied, as the limits could not be saved first: no room"},
        {"apply_refused",
         {200, saved("a=1"), failure{"returned -1 (no)"}, saved("a=1"), {}, saved("a=1")},
         verdict::fail,
         true,
         "energy_power_limit(200 W) returned -1 (no); the earlier limits were put back (\"a=1\")"},
        {"restore_refused",
         {200,
          saved("a=1"),
          {},
          saved("a=2"),
          failure{"energy_power_limit_restore returned -1 (x)"},
          unsaved("-")},
         verdict::fail,
         false,
         "energy_power_limit_restore returned -1 (x); the limits may still read \"a=2\", before "
         "they read \"a=1\""},
        {"apply_and_restore_refused",
         {200, saved("a=1"), failure{"returned -1 (no)"}, saved("a=1"),
          failure{"energy_power_limit_restore returned -1 (x)"}, unsaved("-")},
         verdict::fail,
         false,
         "energy_power_limit(200 W) returned -1 (no); energy_power_limit_restore returned -1 (x); the limits "
         "may still read \"a=1\", before they read \"a=1\""},
        {"restore_left_them_changed",
         {200, saved("a=1"), {}, saved("a=2"), {}, saved("a=2")},
         verdict::fail,
         false,
         "energy_power_limit_restore succeeded, but the limits read \"a=2\", not \"a=1\" as before"},
        {"not_read_again",
         {200, saved("a=1"), {}, unsaved("gone"), {}, unsaved("gone")},
         verdict::pass,
         true,
         "(the limits as applied could not be read: gone), then the earlier limits were put back (\"a=1\"), "
         "though "
         "they could not be read again: gone"},
        {"empty_state",
         {200, saved(""), {}, saved(""), {}, saved("")},
         verdict::pass,
         true,
         "(an empty text)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = judge_power_limit(c.run);
        EXPECT_EQ(v.result.v, c.v);
        EXPECT_EQ(v.restored, c.restored);
        EXPECT_THAT(v.result.detail, HasSubstr(c.says));
    }
    // The note for a restore tried from a new process, where an empty status means that it worked.
    EXPECT_EQ(parent_restore_note("a=1", status{}).detail,
              "the check's process ended before it put the earlier limits back: a new process did (\"a=1\")");
    // When the new process fails too, the note keeps its reason and the earlier limits' text, so
    // that an administrator can set them by hand.
    check_result failed = parent_restore_note("a=1", failure{"init failed"});
    EXPECT_EQ(failed.v, verdict::fail);
    EXPECT_EQ(failed.detail,
              "the earlier limits could not be put back, also not from a new process (init failed): "
              "they read \"a=1\" before the check");
}

} // namespace
} // namespace plugin_check_test
