#include <metrics/energy/driver.hpp>

#include <child_process.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string fixture_dir = ENT_FIXTURE_PLUGIN_DIR;

// The sleeps a run asked for, in the child that made it, handed back to the parent.
std::vector<unsigned> sleeps;
void no_sleep(unsigned seconds) {
    sleeps.push_back(seconds);
}

struct outcome {
    int status;
    std::string out;
    std::string err;
    std::vector<unsigned> sleeps;
};

// Runs the driver in a child process of its own: loading a plugin is never undone in a process.
outcome run_driver(std::vector<std::string> args) {
    args.insert(args.begin(), "energy_node_test");
    const auto r = ent_test_support::run_forked(
        [&args] {
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const int status = zel::driver::run(static_cast<int>(args.size()), argv.data(), no_sleep);
            std::string slept;
            for (unsigned s : sleeps)
                slept += std::to_string(s) + " ";
            ent_test_support::report_to_parent(slept);
            return status;
        },
        ent_test_support::child_options().captured());
    outcome o{r.shell_status(), r.out, r.err, {}};
    std::istringstream slept(r.report);
    for (unsigned s; slept >> s;)
        o.sleeps.push_back(s);
    return o;
}

std::string repeat(const std::string &line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line;
    return s;
}

// The two debug lines of every load, with the source line numbers left open.
std::string load_lines_pattern(const std::string &file, const std::string &path) {
    auto esc = [](const std::string &s) {
        return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    return "energy_node\\.cpp:energy_init:[0-9]+: Using zel\\.conf energy plugin " + esc(file) +
           "\n"
           "energy_node\\.cpp:energy_init:[0-9]+: loading shared object '" +
           esc(path) + "'\n";
}

TEST(driver, usage_line_for_fewer_than_two_arguments) {
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{fixture_dir}}) {
        SCOPED_TRACE(args.size());
        outcome o = run_driver(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "usage:energy_node_test /zel_install_path/lib/plugins energy_plugin.so\n");
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.sleeps.empty());
    }
}

// An execve with an empty argv: the program's own name stands in for the missing argv[0].
TEST(driver, usage_line_without_a_program_name) {
    char *argv[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zel::driver::run(0, argv, no_sleep), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage:energy_node_test /zel_install_path/lib/plugins energy_plugin.so\n");
}

TEST(driver, report_of_a_full_run) {
    outcome o = run_driver({fixture_dir, "meter.so", "ignored", "also ignored"});
    EXPECT_EQ(o.status, 0);
    // The meter checks each interval's first sample against the previous second one, byte for byte.
    EXPECT_EQ(o.out, "Energy units 1000 Energy size 16\n" +
                         repeat("Total energy 5000 mj. Avg Power 1.00 W\n", 10) + "energy_dispose 0\n");
    EXPECT_TRUE(
        std::regex_match(o.err, std::regex(load_lines_pattern("meter.so", fixture_dir + "/energy/meter.so"))))
        << o.err;
    EXPECT_EQ(o.sleeps, std::vector<unsigned>(10, 5));
}

// The report on stdout is the same whatever went wrong; stderr and the exit status say when its
// figures are not measurements.
TEST(driver, report_lines_by_plugin) {
    struct case_t {
        const char *plugin;
        const char *units_line;
        const char *interval_line;
        const char *dispose_line;
        int status;
        const char *note; // what stderr says once, after the path; "" for nothing
    };
    const case_t cases[] = {
        {"meter_no_units.so", "Energy units 1 Energy size 16\n",
         "Total energy 5000 mj. Avg Power 1000.00 W\n", "energy_dispose 0\n", 0,
         "it does not export energy_units: the unit 1 is assumed"},
        {"meter_no_accumulated.so", "Energy units 1000 Energy size 16\n",
         "Total energy 0 mj. Avg Power 0.00 W\n", "energy_dispose 0\n", zel::driver::exit_failed,
         "it does not export energy_accumulated: every total will be 0"},
        {"meter_no_dc_read.so", "Energy units 1000 Energy size 16\n", "Total energy 0 mj. Avg Power 0.00 W\n",
         "energy_dispose 0\n", zel::driver::exit_failed,
         "it does not export energy_dc_read: every total will be 0 or stale"},
        {"meter_init_fails.so", "Energy units 1000 Energy size 16\n",
         "Total energy 5000 mj. Avg Power 1.00 W\n", "energy_dispose 0\n", zel::driver::exit_failed,
         "energy_init failed (-5: "},
        {"meter_no_dispose.so", "Energy units 1000 Energy size 16\n",
         "Total energy 5000 mj. Avg Power 1.00 W\n", "energy_dispose 0\n", 0, ""},
        {"meter_dispose_code.so", "Energy units 1000 Energy size 16\n",
         "Total energy 5000 mj. Avg Power 1.00 W\n", "energy_dispose 7\n", 0, ""},
        // In double, 858993460 * 5 does not wrap to 4.
        {"meter_unit_wraps.so", "Energy units 858993460 Energy size 16\n",
         "Total energy 5000 mj. Avg Power 0.00 W\n", "energy_dispose 0\n", 0, ""},
        {"meter_unit_zero.so", "Energy units 0 Energy size 16\n", "Total energy 5000 mj. Avg Power inf W\n",
         "energy_dispose 0\n", 0, ""},
        {"meter_size_large.so", "Energy units 1000 Energy size 100000\n",
         "Total energy 5000 mj. Avg Power 1.00 W\n", "energy_dispose 0\n", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        outcome o = run_driver({fixture_dir, c.plugin});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.units_line + repeat(c.interval_line, 10) + c.dispose_line);
        EXPECT_EQ(o.sleeps, std::vector<unsigned>(10, 5)) << "the ten intervals still run";
        // Only the API's debug lines and, once, the driver's own note.
        const std::string own = "energy_node_test: " + fixture_dir + "/energy/" + c.plugin + ": ";
        if (*c.note == 0) {
            EXPECT_THAT(o.err, Not(HasSubstr("energy_node_test:")));
            continue;
        }
        const size_t at = o.err.find(own + c.note);
        EXPECT_NE(at, std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("energy_node_test:", at + 1), std::string::npos) << "said once: " << o.err;
    }
}

TEST(driver, init_failure_says_the_figures_are_not_measurements) {
    outcome o = run_driver({fixture_dir, "meter_init_fails.so"});
    EXPECT_EQ(o.status, zel::driver::exit_failed);
    EXPECT_THAT(o.err, HasSubstr(": the figures that follow are not measurements\n"));
    // The loading call's init failure writes no debug line.
    EXPECT_THAT(o.err, Not(HasSubstr("energy_ops.init()")));
}

// Reads that fail from the third interval on: one line when they start failing, not one per
// interval, and a failed run.
TEST(driver, failing_reads_are_noticed_once) {
    outcome o = run_driver({fixture_dir, "meter_reads_fail.so"});
    EXPECT_EQ(o.status, zel::driver::exit_failed);
    EXPECT_EQ(o.out, "Energy units 1000 Energy size 16\n" +
                         repeat("Total energy 5000 mj. Avg Power 1.00 W\n", 2) +
                         repeat("Total energy 0 mj. Avg Power 0.00 W\n", 8) + "energy_dispose 0\n");
    const std::string line =
        "energy_node_test: interval 3: energy_dc_read failed (-7: meter: counter unreadable)\n";
    const size_t at = o.err.find(line);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("energy_node_test:", at + 1), std::string::npos) << o.err;
}

// The driver's own stderr lines, without the API's debug lines.
std::vector<std::string> own_lines(const std::string &err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("energy_node_test: ", 0) == 0)
            out.push_back(line);
    return out;
}

// Failures in the middle of a run: stdout stays the report it always was, stderr names each
// failure, and the run fails even when the plugin recovers. Reads refused for intervals 2 and 3
// leave interval 4 with 15 s of energy, which stdout divides by 5 s: stderr gives the true power.
TEST(driver, failures_in_the_middle_of_a_run) {
    struct case_t {
        const char *plugin;
        std::string out;
        std::vector<std::string> err;
    };
    const std::string line_1w = "Total energy 5000 mj. Avg Power 1.00 W\n";
    const std::string line_0w = "Total energy 0 mj. Avg Power 0.00 W\n";
    const case_t cases[] = {
        {"meter_reads_gap.so",
         repeat(line_1w, 1) + repeat(line_0w, 2) + "Total energy 15000 mj. Avg Power 3.00 W\n" +
             repeat(line_1w, 6),
         {"energy_node_test: interval 2: energy_dc_read failed (-7: meter: no answer)",
          "energy_node_test: interval 4 holds the energy of 15 s since the last good read: 1.00 W over that "
          "span"}},
        {"meter_accumulated_fails.so", repeat(line_1w, 3) + line_0w + repeat(line_1w, 6),
         {"energy_node_test: interval 4: energy_accumulated failed (-9: meter: accumulation refused)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        outcome o = run_driver({fixture_dir, c.plugin});
        EXPECT_EQ(o.status, zel::driver::exit_failed);
        EXPECT_EQ(o.out, "Energy units 1000 Energy size 16\n" + c.out + "energy_dispose 0\n");
        EXPECT_EQ(own_lines(o.err), c.err) << o.err;
        EXPECT_EQ(o.sleeps, std::vector<unsigned>(10, 5));
    }
}

// No span line where no read failed, nor where the reads never recover.
TEST(driver, no_span_line_without_a_gap) {
    for (const char *plugin : {"meter.so", "meter_reads_fail.so"}) {
        SCOPED_TRACE(plugin);
        outcome o = run_driver({fixture_dir, plugin});
        EXPECT_THAT(o.err, Not(HasSubstr("since the last good read")));
    }
}

TEST(driver, sound_run_says_nothing_and_succeeds) {
    outcome o = run_driver({fixture_dir, "meter.so"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.err, Not(HasSubstr("energy_node_test:")));
}

TEST(driver, no_sample_size_stops_before_the_loop) {
    struct case_t {
        const char *plugin;
        const char *reason;
    };
    const case_t cases[] = {
        {"meter_no_datasize.so", "it does not export energy_datasize"},
        {"meter_datasize_fails.so", "energy_datasize failed (-42: meter: size unknown)"},
        {"meter_size_zero.so", "energy_datasize reported 0 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        outcome o = run_driver({fixture_dir, c.plugin});
        EXPECT_EQ(o.status, zel::driver::exit_failed);
        EXPECT_EQ(o.out, "Energy units 1000 Energy size 0\n");
        // The driver's own line comes last, after the loading lines.
        const std::string want = "energy_node_test: " + fixture_dir + "/energy/" + c.plugin +
                                 " gives no sample size: " + c.reason + "\n";
        ASSERT_GE(o.err.size(), want.size());
        EXPECT_EQ(o.err.substr(o.err.size() - want.size()), want);
        EXPECT_TRUE(o.sleeps.empty());
    }
}

// What cannot be loaded: one line leading with the path and the loader's reason, said once.
TEST(driver, load_failures_say_why_and_where) {
    const std::string how = " (plugins are looked up as <plugin dir>/energy/<plugin file>)\n";
    struct case_t {
        std::string dir, file, reason;
    };
    const case_t cases[] = {
        {fixture_dir, "absent.so", "cannot open shared object file: No such file or directory"},
        {fixture_dir + "/energy", "meter.so", "cannot open shared object file: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir + " " + c.file);
        outcome o = run_driver({c.dir, c.file});
        const std::string path = c.dir + "/energy/" + c.file;
        EXPECT_EQ(o.status, zel::driver::exit_failed);
        EXPECT_EQ(o.out, "Energy units 1 Energy size 0\n");
        const std::string want = "energy_node_test: cannot load " + path + ": " + c.reason + how;
        ASSERT_GE(o.err.size(), want.size()) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - want.size()), want);
        EXPECT_EQ(o.err.find("energy_node_test:"), o.err.size() - want.size()) << "one line: " << o.err;
        EXPECT_TRUE(o.sleeps.empty());
    }
}

// Operations exported with C++ linkage are not found by name: the line says so and how to mend it.
TEST(driver, cpp_linkage_is_pointed_out) {
    outcome o = run_driver({fixture_dir, "cxx_linkage.so"});
    EXPECT_EQ(o.status, zel::driver::exit_failed);
    const std::string path = fixture_dir + "/energy/cxx_linkage.so";
    EXPECT_THAT(o.err,
                HasSubstr("energy_node_test: " + path +
                          " gives no sample size: it does not export energy_datasize (it exports "
                          "energy_datasize(unsigned long*) with C++ linkage: declare it extern \"C\"); "
                          "energy_init failed (-1: The symbol energy_init was not found in " +
                          path +
                          "); it does not export energy_init (it exports energy_init(void**) with C++ "
                          "linkage: declare it extern \"C\")\n"));
}

TEST(driver, unallocatable_sample_size_is_refused) {
    outcome o = run_driver({fixture_dir, "meter_size_max.so"});
    EXPECT_EQ(o.status, zel::driver::exit_failed);
    EXPECT_THAT(o.out, Not(HasSubstr("Total energy")));
    EXPECT_THAT(o.err,
                HasSubstr("energy_node_test: cannot allocate two samples of 18446744073709551615 bytes for " +
                          fixture_dir + "/energy/meter_size_max.so\n"));
}

TEST(driver, arguments_at_and_over_their_field_width) {
    const std::string long_dir = "/" + std::string(2046, 'd');
    const std::string long_file = std::string(1020, 'f') + ".so";
    outcome fits = run_driver({long_dir, long_file});
    EXPECT_EQ(fits.status, zel::driver::exit_failed); // nothing there, but loaded as given
    EXPECT_THAT(fits.err, HasSubstr("loading shared object '" + long_dir + "/energy/" + long_file + "'\n"));

    struct case_t {
        std::string dir, file, what;
    };
    const case_t cases[] = {
        {long_dir + "d", "meter.so", "plugin directory is 2048 characters long, at most 2047"},
        {fixture_dir, "f" + long_file, "plugin file name is 1024 characters long, at most 1023"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = run_driver({c.dir, c.file});
        EXPECT_EQ(o.status, zel::driver::exit_bad_argument);
        EXPECT_EQ(o.out, "");
        EXPECT_THAT(o.err, HasSubstr("energy_node_test: the " + c.what + " are accepted\n"));
        EXPECT_THAT(o.err, Not(HasSubstr("loading shared object")));
    }
}

} // namespace
