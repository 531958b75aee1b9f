#ifndef TESTS_PLUGIN_CHECK_CHECKER_SUPPORT_HPP
#define TESTS_PLUGIN_CHECK_CHECKER_SUPPORT_HPP

// Runs the built energy_plugin_check as a user would, and reads its JSON report.

#include <ent_support.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace plugin_check_test {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

inline std::string fixture(const std::string &name) {
    return std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/check_" + name + ".so";
}

inline std::string shipped(const std::string &file) {
    return std::string(ENT_PLUGIN_DIR) + "/energy/" + file;
}

struct run_result {
    bool exited = false;
    int status = -1; // exit status, or the signal
    bool hung = false;
    std::string out, err;
    double seconds = 0;
};

using ent_test_support::temp_dir;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The checker with these arguments and NAME=value settings added to the environment; a run
// beyond the deadline is killed and fails the test as a hang.
inline run_result run_checker_with(std::vector<std::string> args, ent_test_support::child_options opt) {
    // Saved power limits go to a folder of the test's, never the machine's; a test's own
    // --state-dir comes later and wins.
    static const temp_dir state("plugin_check_state");
    args.insert(args.begin(), {ENT_CHECKER, "--state-dir", state.path()});
    const auto start = clock_type::now();
    const auto c = ent_test_support::run_program(args, opt);
    return {c.exited,    c.exited ? c.status : c.signal,
            c.timed_out, c.out,
            c.err,       std::chrono::duration<double>(clock_type::now() - start).count()};
}

// Its standard output and error apart.
inline run_result run_checker(const std::vector<std::string> &args,
                              const std::vector<std::string> &env_set = {}) {
    return run_checker_with(args, ent_test_support::child_options().captured().with_env(env_set));
}

// Its standard output and error on a terminal: everything it printed there, in out.
inline run_result run_on_terminal(const std::vector<std::string> &args,
                                  const std::vector<std::string> &env_set = {}) {
    return run_checker_with(args, ent_test_support::child_options().on_terminal().with_env(env_set));
}

struct check_seen {
    std::string verdict, detail;
};

// The checks of a report by name; empty when the text is not one JSON object.
inline std::map<std::string, check_seen> checks_of(const nlohmann::json &report) {
    std::map<std::string, check_seen> out;
    if (!report.is_object() || !report.contains("checks") || !report["checks"].is_array())
        return out;
    for (const auto &c : report["checks"])
        out[c.value("name", "")] = {c.value("verdict", ""), c.value("detail", "")};
    return out;
}

// Every check of a run without --probe, in the checker's own order: sensor is --probe's.
const std::vector<std::string> all_checks = [] {
    std::vector<std::string> all = {
#define ENT_CHECK(id, stage) #id,
#include "../../src/tools/plugin_check/checks.def"
    };
    all.erase(std::find(all.begin(), all.end(), "sensor"));
    return all;
}();

} // namespace plugin_check_test

#endif
