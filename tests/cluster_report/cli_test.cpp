// The program as an administrator runs it: options, files, standard input, exit statuses.
#include "report_support.hpp"

#include <ent_support.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace cluster_report_test;

namespace {

// What a finished run leaves behind. The fields are filled by position in run_report, so their
// order matters there.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with args, feeding it input while its output is read.
run_result run_report(std::vector<std::string> args, const std::string &input = "") {
    // The program path goes in front, which is why args is taken by value.
    args.insert(args.begin(), ENT_CLUSTER_REPORT);
    const auto c =
        ent_test_support::run_program(args, ent_test_support::child_options().captured().with_input(input));
    return {c.shell_status(), c.out, c.err};
}

// A folder of its own, removed with what is written into it.
class temp_dir : public ent_test_support::temp_dir {
  public:
    // Adds file() to the shared helper, with a fixed name prefix. An existing file of the same
    // name is overwritten, which lets a loop reuse one name for case after case.
    temp_dir() : ent_test_support::temp_dir("cluster_report_test") {}
    std::string file(const std::string &name, const std::string &text) const {
        std::string p = path() + "/" + name;
        // The unnamed stream closes here, so the text is complete before the path is handed to a
        // child process.
        std::ofstream(p) << text;
        return p;
    }
};

} // namespace

TEST(cluster_report_cli, help_and_version) {
    auto help = run_report({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this text.
    EXPECT_EQ(help.out.rfind("Usage: energy_cluster_report [OPTION]... [FILE|FOLDER]...", 0), 0U);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    EXPECT_TRUE(help.err.empty());
    auto version = run_report({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("energy_cluster_report (energy_node_test) ", 0), 0U);
}

TEST(cluster_report_cli, usage_errors) {
    struct case_t {
        std::vector<std::string> args;
        const char *err;
    };
    // Covers unknown options, missing values, bad node lists, bad numbers and options that exclude
    // each other. When --json and --csv meet, the error names the one that came second. The last
    // row asks for 9999999999 days, about 8.6e14 seconds, which must be refused and not taken as a
    // bound.
    const case_t cases[] = {
        {{"--bogus"}, "energy_cluster_report: --bogus: unknown option\n"},
        {{"-x"}, "energy_cluster_report: -x: unknown option\n"},
        {{"--expect"}, "energy_cluster_report: --expect: needs a value\n"},
        {{"--expect", "n[1-"}, "energy_cluster_report: --expect: \"n[1-\": unclosed '['\n"},
        {{"--expect", ","}, "energy_cluster_report: --expect: \",\" names no node\n"},
        {{"--mad", "0"}, "energy_cluster_report: --mad: \"0\" is not a positive number\n"},
        {{"--mad=x"}, "energy_cluster_report: --mad: \"x\" is not a positive number\n"},
        {{"--json", "--csv"}, "energy_cluster_report: --csv: --json and --csv exclude each other\n"},
        {{"--max-age", "0"}, "energy_cluster_report: --max-age: \"0\" is not a duration"},
        {{"--max-age", "2w"}, "energy_cluster_report: --max-age: \"2w\" is not a duration"},
        {{"--max-age", "h"}, "energy_cluster_report: --max-age: \"h\" is not a duration"},
        {{"--max-age", "9999999999d"}, "energy_cluster_report: --max-age: \"9999999999d\" is not a duration"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The input is a sound result throughout, so status 2 can come only from the arguments.
        auto r = run_report(c.args, result_line("n1", "pass", 100) + "\n");
        EXPECT_EQ(r.status, 2);
        // Compared as a beginning, because the duration messages go on after the part given in the
        // table.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0U) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(cluster_report_cli, exit_status_follows_the_expected_nodes) {
    const std::string input = result_line("n1", "pass", 100) + "\n" + result_line("n2", "pass", 101) + "\n";
    EXPECT_EQ(run_report({"--expect", "n[1-2]"}, input).status, 0);
    // Repeated -e options add up: n1 and n[2-3] expect three nodes, the input holds two, and n3 is
    // left over as missing.
    auto missing = run_report({"-e", "n1", "-e", "n[2-3]"}, input);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("n3: sent no result"), std::string::npos) << missing.out;
    // With neither results nor expected nodes there is nothing to vouch for, and that gives status
    // 1 instead of an empty success.
    auto empty = run_report({});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no result in the input and no node expected"), std::string::npos);
}

TEST(cluster_report_cli, files_and_standard_input_in_any_order) {
    temp_dir dir;
    std::string a = dir.file("a.jsonl", result_line("n2", "pass", 100) + "\nnot json\n");
    std::string b = dir.file("b.jsonl", result_line("n1", "pass", 100));
    std::string reasons = dir.file("reasons", "n[4-5]\tNot responding (state down*)\nbad line\n");
    // The last operand is the path of an existing empty file with ".absent" added, a path at which
    // nothing exists. The operands come as b, standard input, a, which is not the order of the
    // nodes in the output.
    auto r = run_report({"--csv", "--reasons", reasons, b, "-", a, dir.file("none", "") + ".absent"},
                        result_line("n3", "pass", 100) + "\n");
    EXPECT_EQ(r.status, 1);
    // Keeps the text before the second comma of each line, the node and its verdict:
    // "n4,missing,..." becomes "n4,missing". A line with fewer than two commas is kept whole.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            out.push_back(l.substr(0, l.find(',', l.find(',') + 1)));
        return out;
    }();
    // The rows are ordered by node, not by input. No --expect is given: n4 and n5 are in the list
    // because the reasons file names them.
    EXPECT_EQ(lines, (std::vector<std::string>{"node,verdict", "n1,pass", "n2,pass", "n3,pass", "n4,missing",
                                               "n5,missing"}));
    EXPECT_NE(r.out.find(",Not responding (state down*)"), std::string::npos);
    EXPECT_NE(r.err.find(a + ":2: not JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reasons + ":2: not \"NODELIST<tab>REASON\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".absent: cannot open: No such file or directory"), std::string::npos) << r.err;
}

TEST(cluster_report_cli, json_on_one_line_and_no_colour_into_a_pipe) {
    auto r = run_report({"--json"}, result_line("n1", "pass", 100) + "\n");
    EXPECT_EQ(r.status, 0);
    // The first newline is also the last character, so the document takes exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["nodes"][0]["node"], "n1");
    auto table = run_report({}, result_line("n1", "pass", 100) + "\n");
    // Output goes to the test's capture, not to a terminal, so no escape character may appear.
    EXPECT_EQ(table.out.find('\033'), std::string::npos);
}

// The merge of a large input through the real program: every node, and the bad lines named.
TEST(cluster_report_cli, many_nodes_through_standard_input) {
    std::string input;
    for (int i = 1; i <= 5000; ++i) {
        input += result_line("n" + std::to_string(i), "pass", 300 + i % 5) + "\n";
        if (i == 2500)
            input += "{\"node\":\"n9999\",\"verdict\":\"pass\",\"checks\":[\n";
    }
    auto r = run_report({"--csv", "--expect", "n[1-5000]"}, input);
    // All 5000 expected nodes have reported, so the bad line alone accounts for the status.
    EXPECT_EQ(r.status, 1);
    // 5000 nodes and the header line; the broken record for n9999 adds no row.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5001);
    // Compared in full, so that one bad line gives one message and nothing else is said.
    EXPECT_EQ(r.err,
              "energy_cluster_report: stdin:2501: node n9999: truncated JSON (column 44: syntax error while "
              "parsing value - unexpected end of input; expected '[', '{', or a literal)\n");
}

// The folder that each node's health check writes its result into, one file per node.
TEST(cluster_report_cli, a_folder_of_results_and_the_age_of_each) {
    temp_dir dir;
    std::filesystem::create_directory(dir.path() + "/results");
    const std::string folder = dir.path() + "/results";
    // Writes a result and then sets its age. The times must be set after the write, which would
    // otherwise move the modification time back to now.
    auto put = [&](const std::string &name, const std::string &text, long age_s) {
        std::string p = folder + "/" + name;
        std::ofstream(p) << text;
        struct timespec times[2] = {{time(nullptr) - age_s, 0}, {time(nullptr) - age_s, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    put("n1.json", result_line("n1", "pass", 100) + "\n", 30);
    // 3 h 12 min 30 s: the odd 30 seconds keep the printed age at "3 h 12 min" while the test
    // itself takes time.
    put("n2.json", result_line("n2", "pass", 101) + "\n", 3 * 3600 + 12 * 60 + 30);
    put("n3.json", result_line("n3", "pass", 99) + "\n", 150);
    // A write in progress (the temporary file of an atomic write) and a folder are no results.
    put(".n4.json.tmp", "{\"node\":\"n4\",\"ver", 0);
    std::filesystem::create_directory(folder + "/old");

    // Without --max-age the old result of n2 counts as well. The empty error output shows that the
    // temporary file and the subfolder are passed over in silence.
    auto fresh = run_report({"--csv", "--expect", "n[1-3]", folder});
    EXPECT_EQ(fresh.status, 0) << fresh.err << fresh.out;
    EXPECT_TRUE(fresh.err.empty()) << fresh.err;

    // The bound is 5400 s. n1 at 30 s and n3 at 150 s are within it and n2 at 11550 s is not; n4
    // has no finished file, so two nodes have reported and two are missing.
    auto bounded = run_report({"--expect", "n[1-4]", "--max-age", "90m", folder});
    EXPECT_EQ(bounded.status, 1);
    const char *want[] = {
        "Nodes: 4 expected: 2 reported (2 passed, 0 warned, 0 failed), 2 missing\n",
        "  n2: last result 3 h 12 min old (",
        "  n4: sent no result\n",
    };
    for (const char *w : want)
        EXPECT_NE(bounded.out.find(w), std::string::npos) << w << "\nin:\n" << bounded.out;
    // A stale result is named by file and line, so that an administrator can find it.
    EXPECT_NE(bounded.out.find(folder + "/n2.json:1)"), std::string::npos) << bounded.out;

    // Now the bound is 120 s, and no node list is given: the three nodes come from the files
    // alone, the stale ones included.
    auto json = run_report({"--json", "--max-age", "2m", folder});
    auto j = nlohmann::json::parse(json.out);
    ASSERT_EQ(j["nodes"].size(), 3U);
    EXPECT_EQ(j["nodes"][0]["verdict"], "pass");
    // A lower bound only, since the file goes on ageing while the test runs.
    EXPECT_GE(j["nodes"][0]["age_s"].get<double>(), 30);
    EXPECT_EQ(j["nodes"][1]["verdict"], "missing");
    // Two and a half minutes: over the bound of 2 min.
    EXPECT_EQ(j["nodes"][2]["verdict"], "missing");

    auto unreadable = run_report({dir.path() + "/absent"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("absent: cannot open"), std::string::npos) << unreadable.err;
}

TEST(cluster_report_cli, reasons_say_which_nodes_are_busy_and_which_are_allowed) {
    temp_dir dir;
    const std::string input = result_line("n1", "pass", 100) + "\n";
    struct case_t {
        // Tab-separated fields: the node list, the reason and, optionally, flags joined by commas.
        const char *reasons;
        int status;
        const char *out;
    };
    // The status turns on "allowed": a node with that flag, busy or missing, gives 0, while "busy"
    // alone or no flag gives 1.
    const case_t cases[] = {
        {"n2\tbusy with other jobs (state allocated)\tbusy\n", 1,
         "Busy (not checked):\n  n2: busy with other jobs (state allocated)\n"},
        {"n2\tbusy with other jobs (state allocated)\tbusy,allowed\n", 0,
         "  n2: busy with other jobs (state allocated) (allowed)\n"},
        {"n[2-3]\tfan replaced (state drained)\tallowed\n", 0,
         "Missing:\n  n[2-3]: fan replaced (state drained) (allowed)\n"},
        {"n2\tfan replaced (state drained)\n", 1, "Missing:\n  n2: fan replaced (state drained)\n"},
        // A last field that is no flag stays part of the reason.
        {"n2\tcable\tloose\n", 1, "  n2: cable\tloose\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reasons);
        // Only n1 is expected by option and it has reported, so a status of 1 must come from the
        // reasons file, which is rewritten for each case.
        auto r = run_report({"--expect", "n1", "--reasons", dir.file("reasons", c.reasons)}, input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The table shows a tab in a reason escaped.
        std::string want = c.out;
        // The replacement text holds no tab, so the search comes to an end.
        for (size_t at = want.find('\t'); at != std::string::npos; at = want.find('\t'))
            want.replace(at, 1, "\\x09");
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\nin:\n" << r.out;
    }
}

TEST(cluster_report_cli, node_lists_whose_sizes_add_up_past_two_to_the_64_are_refused) {
    // The 18 ranges hold 10^18 names each and the last one 446744073709551621, together 2^64 + 5.
    // A 64-bit sum would wrap to 5 and slip under the limit of 1048576, so the size has to be
    // checked before it can overflow.
    std::string list = "n[";
    for (int i = 0; i < 18; ++i)
        list += "0-999999999999999999,";
    list += "0-446744073709551620]";
    auto expect = run_report({"--expect", list}, result_line("n1", "pass", 100) + "\n");
    // The same list is a usage error as an option, status 2, but a bad line of input in a reasons
    // file, status 1 with the line number.
    EXPECT_EQ(expect.status, 2);
    EXPECT_NE(expect.err.find("expands to more than 1048576 names"), std::string::npos) << expect.err;
    temp_dir dir;
    auto reasons = run_report({"--reasons", dir.file("reasons", list + "\tgone\n")},
                              result_line("n1", "pass", 100) + "\n");
    EXPECT_EQ(reasons.status, 1);
    EXPECT_NE(reasons.err.find(":1: \"n[0-999999999999999999,"), std::string::npos) << reasons.err;
    EXPECT_NE(reasons.err.find("expands to more than 1048576 names"), std::string::npos) << reasons.err;
}

// What is not a regular file is refused without waiting on it, also when it stands where a listed
// file was: a FIFO without a writer blocks an open for ever.
TEST(cluster_report_cli, what_is_not_a_regular_file_is_refused_at_once) {
    temp_dir dir;
    const std::string fifo = dir.path() + "/n2.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link checks that the type is taken from what the path leads to, not from the link
    // itself.
    const std::string link = dir.path() + "/to_fifo.json";
    std::filesystem::create_symlink(fifo, link);
    const std::string good = dir.file("n1.json", result_line("n1", "pass", 100) + "\n");
    struct case_t {
        const char *name;
        std::string operand;
    };
    // Opening the FIFO would block, directly or through the link, and /dev/zero would open but
    // never come to an end.
    const case_t cases[] = {{"fifo", fifo}, {"link_to_a_fifo", link}, {"device", "/dev/zero"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {ENT_CLUSTER_REPORT, "--expect", "n1", good, c.operand};
        // Started directly instead of through run_report, to set a deadline: a program that waits
        // fails the test after 20 seconds.
        const auto r = ent_test_support::run_program(
            args, ent_test_support::child_options().captured().within(std::chrono::seconds(20)));
        ASSERT_FALSE(r.timed_out) << "waited on " << c.operand;
        // n1 is expected and has reported, so the status comes from the refused operand.
        EXPECT_EQ(r.shell_status(), 1) << r.err;
        EXPECT_NE(r.err.find(c.operand + ": not a regular file: not read"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("1 passed"), std::string::npos) << "the other file is still read: " << r.out;
    }
}

// A modification time in the future is said, and the result is never taken as fresh for it.
TEST(cluster_report_cli, a_result_from_the_future_is_said_and_not_fresh) {
    temp_dir dir;
    const std::string folder = dir.path() + "/results";
    std::filesystem::create_directory(folder);
    const std::string ahead = folder + "/n1.json";
    std::ofstream(ahead) << result_line("n1", "pass", 100) << "\n";
    // Two hours and one minute ahead: the spare minute keeps the text at "2 h" while time passes.
    struct timespec times[2] = {{time(nullptr) + 2 * 3600 + 60, 0}, {time(nullptr) + 2 * 3600 + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ahead.c_str(), times, 0), 0);
    std::ofstream(folder + "/n2.json") << result_line("n2", "pass", 101) << "\n";
    const std::string note = ahead + ": modified 2 h in the future (a clock is wrong)";

    auto unbounded = run_report({"--expect", "n[1-2]", folder});
    EXPECT_EQ(unbounded.status, 0) << "said, of no consequence without --max-age: " << unbounded.err;
    EXPECT_NE(unbounded.err.find(note), std::string::npos) << unbounded.err;

    // An age of about -7260 s is below the bound of one day, so a plain comparison would take it
    // as fresh; n1 has to count as missing instead.
    auto bounded = run_report({"--expect", "n[1-2]", "--max-age", "1d", folder});
    EXPECT_EQ(bounded.status, 1);
    EXPECT_NE(bounded.err.find(note), std::string::npos) << bounded.err;
    EXPECT_NE(bounded.out.find("  n1: last result modified 2 h in the future (" + ahead + ":1)"),
              std::string::npos)
        << bounded.out;
    auto json = nlohmann::json::parse(run_report({"--json", "--max-age", "1d", folder}).out);
    ASSERT_EQ(json["nodes"].size(), 2U);
    EXPECT_EQ(json["nodes"][0]["verdict"], "missing");
    // The age is reported as negative, near -7260; -7000 leaves some minutes for a slow run.
    EXPECT_LT(json["nodes"][0]["age_s"].get<double>(), -7000);
    EXPECT_EQ(json["nodes"][1]["verdict"], "pass");
}
