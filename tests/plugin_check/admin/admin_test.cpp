// The checker as an administrator runs it: the result written to a file for a folder of results,
// messages that say where to look and what to mend, and a terminal that takes no escapes.
#include "admin_support.hpp"

#include <gmock/gmock.h>

using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace plugin_check_test {
namespace {

struct output_case {
    const char *name;
    std::vector<std::string> args; // before the --output and the plugin
    std::string plugin;
    int status;
};

// The file holds the JSON line whatever standard output shows, under the node's name.
TEST(plugin_check_admin, output_file_holds_the_json_line) {
    const output_case cases[] = {
        {"json_on_stdout", {"--json"}, fixture("sound"), 0},
        {"table_on_stdout", {}, fixture("sound"), 0},
        {"a_failing_plugin", {"--json"}, fixture("init_fails"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_result r = run_checker(
            quick + c.args + std::vector<std::string>{"--output", dir.path() + "/r-%n.json", c.plugin},
            {"SLURMD_NODENAME=n042"});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"r-n042.json"});
        std::string file = slurp(fs::path(dir.path()) / "r-n042.json");
        EXPECT_EQ(file.find('\n'), file.size() - 1) << "one line: " << file;
        auto report = nlohmann::json::parse(file, nullptr, false);
        ASSERT_TRUE(report.is_object()) << file;
        EXPECT_EQ(report.value("node", ""), "n042");
        EXPECT_EQ(report.value("verdict", ""), c.status == 0 ? "pass" : "fail");
        EXPECT_EQ(checks_of(report).size(), all_checks.size());
        if (c.args.empty())
            EXPECT_THAT(r.out, StartsWith("plugin " + c.plugin + " on node n042\n"));
        else
            EXPECT_EQ(r.out, file) << "the same line on standard output";
    }
}

// A second run replaces the first file whole; "%%" is a '%'.
TEST(plugin_check_admin, output_replaces_an_earlier_result) {
    temp_dir dir;
    fs::path target = fs::path(dir.path()) / "100%.json";
    std::ofstream(target) << std::string(100000, 'x');
    run_result r = run_checker(
        quick + std::vector<std::string>{"--output", dir.path() + "/100%%.json", fixture("sound")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(slurp(target), nullptr, false).is_object())
        << slurp(target).substr(0, 100);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"100%.json"});
}

struct output_failure {
    const char *name;
    std::string output; // --output's value, under the test folder
    std::vector<std::string> env;
    std::string says; // on standard error, after the program name
};

// Refused before the run as a usage error, with the path and the reason: a result that cannot go
// anywhere is not run for.
TEST(plugin_check_admin, an_unwritable_output_is_refused_before_the_run) {
    temp_dir dir;
    fs::create_directory(fs::path(dir.path()) / "taken.json");
    const std::string too_long(256, 'n');
    const output_failure cases[] = {
        {"missing_folder",
         "/missing/r.json",
         {},
         "cannot write the result to @/missing/r.json: its folder @/missing: No such file or directory"},
        {"unsafe_node_name",
         "/r-%n.json",
         {"SLURMD_NODENAME=../etc"},
         "--output @/r-%n.json: the node name \"../etc\" cannot be put into a file name (it holds a '/')"},
        {"folder_in_the_way", "/taken.json", {}, "cannot write the result to @/taken.json: it is a folder"},
        // The path is cut in the message, the reason is not.
        {"name_too_long", "/" + too_long, {}, "its name is 256 bytes long, at most 255 are accepted in @"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string says = c.says;
        for (std::size_t at; (at = says.find('@')) != std::string::npos;)
            says.replace(at, 1, dir.path());
        run_result r = run_checker(
            quick + std::vector<std::string>{"--json", "--output", dir.path() + c.output, fixture("sound")},
            c.env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, StartsWith("energy_plugin_check: "));
        EXPECT_THAT(r.err, HasSubstr(says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "") << "no check run";
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"taken.json"}) << "no temporary file left";
    EXPECT_THAT(files_in(dir.path() + "/taken.json"), IsEmpty());
}

struct load_case {
    const char *name;
    std::vector<std::string> plugin; // the positional arguments
    const char *verdict;
    std::vector<const char *> says; // parts of the load check's detail
    std::vector<const char *> not_says = {};
};

// The load check points at the fix: where plugins are looked for, a missing extern "C", a call
// that binds to the loading program's function of the same name.
// Without scontrol on the PATH (no Slurm is asked here; the real one is tests/cluster_check's):
// the report is printed, the node's name and its source are said, and the status tells.
TEST(plugin_check_admin, slurm_drain_tells_when_slurm_cannot_be_told) {
    struct case_t {
        const char *name;
        std::string plugin;
        std::vector<std::string> args, env;
        const char *says;
    };
    const case_t cases[] = {
        {"a pass", fixture("sound"), {"--slurm-node", "n9"}, {"SLURMD_NODENAME=n042"},
         "energy_plugin_check: --slurm-drain: cannot read Slurm node n9 (--slurm-node): cannot run scontrol: "
         "No such file or directory\n"},
        {"a failure", fixture("init_fails"), {}, {"SLURMD_NODENAME=n042"},
         "energy_plugin_check: --slurm-drain: cannot read Slurm node n042 (SLURMD_NODENAME): cannot run "
         "scontrol: No such file or directory\n"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir no_tools;
        std::vector<std::string> env = c.env;
        env.push_back("PATH=" + no_tools.path());
        run_result r = run_checker(quick + std::vector<std::string>{"--json", "--slurm-drain"} + c.args +
                                       std::vector<std::string>{c.plugin},
                                   env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, c.says);
        EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object()) << r.out;
    }
}

TEST(plugin_check_admin, load_detail_points_at_the_fix) {
    const std::string reminder = "(plugins are looked up as <plugin dir>/energy/<plugin file>)";
    const std::string bound = "through the exported name";
    const load_case cases[] = {
        {"missing_in_dir_form",
         {ENT_FIXTURE_PLUGIN_DIR, "nothing.so"},
         "fail",
         {"No such file or directory", reminder.c_str()}},
        {"missing_as_a_path",
         {std::string(ENT_FIXTURE_PLUGIN_DIR) + "/nothing.so"},
         "fail",
         {"No such file or directory"},
         {reminder.c_str()}},
        {"cxx_linkage",
         {ENT_FIXTURE_PLUGIN_DIR, "cxx_linkage.so"},
         "fail",
         {"it exports energy_init(void**) with C++ linkage: declare it extern \"C\"",
          "it exports energy_datasize(unsigned long*) with C++ linkage: declare it extern \"C\""},
         {reminder.c_str()}},
        {"own_call_without_symbolic_functions",
         {fixture("self_call")},
         "fail",
         {"it calls energy_dc_read through the exported name, so the call goes to energy_dc_read of the "
          "program "
          "that loads it: link the plugin with -Wl,-Bsymbolic-functions"},
         {"energy_dc_time_read through"}},
        {"sound_built_by_the_recipe",
         {fixture("sound")},
         "pass",
         {"exports 12 of 12 operations"},
         {bound.c_str(), "C++ linkage"}},
        {"shipped_dummy", {ENT_PLUGIN_DIR, "energy_dummy.so"}, "pass", {}, {bound.c_str(), "C++ linkage"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_checker(quick + std::vector<std::string>{"--json"} + c.plugin);
        ASSERT_TRUE(r.exited);
        auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
        ASSERT_EQ(checks.size(), all_checks.size()) << r.out;
        EXPECT_EQ(checks["load"].verdict, c.verdict) << checks["load"].detail;
        for (const char *part : c.says)
            EXPECT_THAT(checks["load"].detail, HasSubstr(part));
        for (const char *part : c.not_says)
            EXPECT_THAT(checks["load"].detail, Not(HasSubstr(part)));
    }
}

// After a failed load the JSON keeps every check, and the table says the rest in one line.
TEST(plugin_check_admin, a_failed_load_is_one_table_line) {
    temp_dir dir;
    run_result table = run_checker({ENT_FIXTURE_PLUGIN_DIR, "nothing.so"});
    EXPECT_EQ(table.status, 1);
    std::vector<std::string> lines = lines_of(table.out);
    ASSERT_EQ(lines.size(), 5u) << table.out;
    EXPECT_THAT(lines[2], StartsWith("load           fail     cannot load "));
    EXPECT_EQ(lines[3], "others         skip     " + std::to_string(all_checks.size() - 1) +
                            " checks not run: the plugin could not be loaded");
    EXPECT_THAT(lines[4], StartsWith("fail: load failed; unit unknown"));

    run_result json = run_checker({"--json", ENT_FIXTURE_PLUGIN_DIR, "nothing.so"});
    auto checks = checks_of(nlohmann::json::parse(json.out, nullptr, false));
    EXPECT_EQ(checks.size(), all_checks.size());
    EXPECT_EQ(checks["counter"].verdict, "skip");
}

// TERM=dumb: neither colour nor the progress line's cursor movement; any other terminal both.
TEST(plugin_check_admin, a_dumb_terminal_gets_no_escapes) {
    const std::vector<std::string> args = quick + std::vector<std::string>{shipped("energy_dummy.so")};
    run_result dumb = run_on_terminal(args, {"TERM=dumb", "NO_COLOR="});
    ASSERT_TRUE(dumb.exited);
    EXPECT_EQ(dumb.status, 0) << dumb.out;
    EXPECT_EQ(dumb.out.find('\033'), std::string::npos) << dumb.out;
    // The terminal itself ends each line with \r\n: no other carriage return.
    std::size_t returns = std::count(dumb.out.begin(), dumb.out.end(), '\r');
    std::size_t line_ends = 0;
    for (std::size_t at = 0; (at = dumb.out.find("\r\n", at)) != std::string::npos; at += 2)
        ++line_ends;
    EXPECT_EQ(returns, line_ends) << dumb.out;
    EXPECT_THAT(dumb.out, HasSubstr("pass: unit "));

    run_result xterm = run_on_terminal(args, {"TERM=xterm", "NO_COLOR="});
    EXPECT_THAT(xterm.out, HasSubstr("\033[32mpass\033[0m"));
    EXPECT_THAT(xterm.out, HasSubstr("\033[K"));
}

// --help's examples name the installed plugin directory: beside the program once it is installed,
// the configured one in the build tree.
TEST(plugin_check_admin, help_examples_use_the_installed_plugin_directory) {
    run_result help = run_checker({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("energy_plugin_check --seconds 3 " +
                                    std::string(ENT_INSTALLED_PLUGIN_DIR) + " energy_dummy.so\n"));
    EXPECT_THAT(help.out, Not(HasSubstr("/usr/lib/plugins")));

    temp_dir prefix;
    fs::path bin = fs::path(prefix.path()) / ENT_INSTALL_BINDIR;
    fs::path plugins = fs::path(prefix.path()) / ENT_PLUGIN_BASE_INSTALL_DIR;
    fs::create_directories(bin);
    fs::create_directories(plugins);
    fs::copy_file(ENT_CHECKER, bin / "energy_plugin_check");
    auto moved = ent_test_support::run_program({(bin / "energy_plugin_check").string(), "--help"},
                                               ent_test_support::child_options().captured());
    EXPECT_EQ(moved.status, 0);
    EXPECT_THAT(moved.out,
                HasSubstr("energy_plugin_check --seconds 3 " + plugins.string() + " energy_dummy.so\n"));
}

} // namespace
} // namespace plugin_check_test
