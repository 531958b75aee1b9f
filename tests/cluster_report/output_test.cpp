/*
 * Runs result lines through the merger and checks what the table, JSON and CSV writers make of the
 * merged report. Most tests build one line per node with result_line, wrap the text in merged, and
 * pass its member m to the writers, each with a string stream of its own. The table is for people:
 * it folds equal findings into host lists, ranges their figures and lines up columns. JSON and CSV
 * are checked to keep one entry per node. Text that came from a node has its control characters
 * escaped before it is shown.
 */
#include "output.hpp"
#include "report_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace cluster_report_test;
using zel::cluster::csv_field;
using zel::cluster::printable;

namespace {

// Four nodes and two silent ones: each kind of row the report has.
const std::string mixed_input =
    result_line("n1", "pass", 100.2) + "\n" +
    result_line("n2", "pass", 99.4, {{"is_null", "warn", "0 for an all-zero sample"}}) + "\n" +
    result_line("n3", "fail", std::nullopt, {{"init", "fail", "no sensor"}}) + "\n" +
    result_line("n4", "pass", 950.0) + "\n" + result_line("n8", "pass", 100.8) + "\n" + "{\"node\"\n";

// Expecting n1 to n7 against input from n1 to n4 and n8 leaves n5 to n7 missing and n8 unexpected.
// The cut-off sixth line is the one input problem. Tests rely on these numbers and on the row
// order, so a change to the input or to this list shifts the counts and indexes below.
struct mixed_report : merged {
    mixed_report() : merged(mixed_input, {"n1", "n2", "n3", "n4", "n5", "n6", "n7"}) {}
};

// getline drops the newline and yields no empty last line for text that ends in one, but blank
// lines in between are kept. Index 0 of a table or CSV is therefore its heading, and the nodes
// start at index 1.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(report_output, table_rows_and_summary) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    const std::string text = out.str();
    auto lines = lines_of(text);
    // One heading and eight node rows. The assertion has to stop the test here, as the rows below
    // are read by index without a further check.
    ASSERT_GE(lines.size(), 9U);
    EXPECT_EQ(lines[0].rfind("NODE", 0), 0U) << lines[0];
    struct row_t {
        size_t line;
        std::vector<const char *> words;
    };
    // n2 was sent as "pass" with a warning among its checks, and its row has to say "warn".
    const row_t rows[] = {
        {1, {"n1", "pass", "uJ", "100.0 us", "612 ns", "100.2 W"}},
        {2, {"n2", "warn", "99.4 W", "is_null (warn)"}},
        {3, {"n3", "fail", "init"}},
        {4, {"n4", "pass", "950.0 W", "outlier"}},
        {5, {"n5", "missing", "sent no result"}},
        {8, {"n8", "pass", "not expected"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(lines[row.line]);
        for (const char *w : row.words)
            EXPECT_NE(lines[row.line].find(w), std::string::npos) << w;
    }
    // Power is taken from the four nodes that gave a figure, the unexpected n8 included: sorted
    // 99.4, 100.2, 100.8 and 950.0, so the median is (100.2 + 100.8) / 2 = 100.5. n3 has no figure
    // and is left out.
    const char *summary[] = {
        "  n2: is_null (warn): 0 for an all-zero sample\n",
        "  n3: init (fail): no sensor\n",
        // The counts add up: 4 reported and 3 missing of 7 expected; the unexpected node apart.
        "Nodes: 7 expected: 4 reported (2 passed, 1 warned, 1 failed), 3 missing\n",
        "Not expected: 1 node: 1 passed, 0 warned, 0 failed, 0 missing\n",
        "Power: min 99.4 W, median 100.5 W, max 950.0 W over 4 nodes\n",
        "from the median): n4 (950.0 W)\n",
        "Missing:\n  n[5-7]: sent no result\n",
        "Plugin: /opt/zel/lib/plugins/energy/energy_dummy.so\n",
        "Input: 1 problem, 0 lines repeated",
    };
    for (const char *s : summary)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\nin:\n" << text;
    // With default options the table holds no escape character at all, so it can go to a file or a
    // pipe.
    EXPECT_EQ(text.find('\033'), std::string::npos);
}

TEST(report_output, table_colours_verdicts_only_when_asked) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {true, 3});
    // ANSI colour 32 is green and 31 is red. The code has to stand directly before the word, so
    // padding or other text between the two would fail this.
    EXPECT_NE(out.str().find("\033[32mpass"), std::string::npos);
    EXPECT_NE(out.str().find("\033[31mfail"), std::string::npos);
}

TEST(report_output, node_texts_cannot_drive_the_terminal) {
    // ESC ]2; followed by text and BEL sets the window title on many terminals. The newline
    // matters as well: printed raw, it would let one detail start a line of its own in the table.
    merged r(result_line("n1", "fail", 1, {{"to_str", "fail", "wrote \"\033]2;owned\007\" and\nmore"}}) +
             "\n");
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    EXPECT_EQ(out.str().find('\033'), std::string::npos);
    EXPECT_EQ(out.str().find('\007'), std::string::npos);
    // Control bytes come out as \x and two hex digits, the newline as \x0a, while the plain quotes
    // in the text stay as they are.
    EXPECT_NE(out.str().find("wrote \"\\x1b]2;owned\\x07\" and\\x0amore"), std::string::npos) << out.str();
    EXPECT_EQ(printable("tab\there"), "tab\\x09here");
}

TEST(report_output, json_is_one_object_with_every_node) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_json(out, r.m, 3);
    const std::string text = out.str();
    // The only newline is the last character, so a consumer can read the report as one line.
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["verdict"], "fail");
    const auto &s = j["summary"];
    EXPECT_EQ(s["expected"], 7);
    // The summary's counts are about expected nodes: 2 passed, 1 warned and 1 failed make 4
    // reported, and 3 missing make 7. The pass of n8 is counted under not_expected instead.
    EXPECT_EQ(s["reported"], 4);
    EXPECT_EQ(s["passed"], 2);
    EXPECT_EQ(s["warned"], 1);
    EXPECT_EQ(s["failed"], 1);
    EXPECT_EQ(s["missing"], 3);
    EXPECT_EQ(s["unexpected"], 1);
    EXPECT_EQ(s["not_expected"]["passed"], 1);
    EXPECT_EQ(s["outliers"], nlohmann::json::array({"n4"}));
    EXPECT_EQ(s["power_w"]["count"], 4);
    EXPECT_DOUBLE_EQ(s["power_w"]["median"].get<double>(), 100.5);
    EXPECT_EQ(s["problems"], 1);
    // Seven expected nodes and n8, in name order, so index 4 is n5 and index 7 is n8. The broken
    // line has no entry here; it shows up under problems.
    ASSERT_EQ(j["nodes"].size(), 8U);
    // Bound as const, because the non-const operator[] of nlohmann::json adds a missing key as
    // null, and the is_null() check below would then pass for a field that was not written.
    const auto &n1 = j["nodes"][0];
    EXPECT_EQ(n1["node"], "n1");
    EXPECT_EQ(n1["unit"], 1000000);
    EXPECT_DOUBLE_EQ(n1["avg_power_w"].get<double>(), 100.2);
    // The source is the input's name and the line number counted from 1; problems count the same
    // way, which puts the cut-off line at 6.
    EXPECT_EQ(n1["source"], "in:1");
    EXPECT_TRUE(n1["reason"].is_null());
    const auto &n3 = j["nodes"][2];
    EXPECT_EQ(n3["verdict"], "fail");
    EXPECT_TRUE(n3["avg_power_w"].is_null());
    EXPECT_EQ(n3["checks"][0]["name"], "init");
    EXPECT_EQ(n3["checks"][0]["detail"], "no sensor");
    const auto &n5 = j["nodes"][4];
    EXPECT_EQ(n5["verdict"], "missing");
    EXPECT_EQ(n5["reason"], "sent no result");
    EXPECT_TRUE(n5["source"].is_null());
    EXPECT_TRUE(j["nodes"][3]["outlier"].get<bool>());
    EXPECT_FALSE(j["nodes"][7]["expected"].get<bool>());
    ASSERT_EQ(j["problems"].size(), 1U);
    EXPECT_EQ(j["problems"][0]["line"], 6);
}

// No input and no expected nodes still give a whole object with the verdict "fail", so an empty
// run cannot be taken for a pass. The median of nothing is null, not 0.
TEST(report_output, json_of_an_empty_report) {
    merged r("");
    std::ostringstream out;
    zel::cluster::write_json(out, r.m, 3);
    auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["verdict"], "fail");
    EXPECT_TRUE(j["nodes"].empty());
    EXPECT_TRUE(j["summary"]["power_w"]["median"].is_null());
}

TEST(report_output, csv_rows) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_csv(out, r.m);
    auto lines = lines_of(out.str());
    // One heading and eight nodes; the broken input line gets no row.
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[0],
              "node,verdict,checks,unit,datasize,update_period_us,read_ns_median,read_ns_max,avg_power_w,"
              "outlier,expected,reason,figures,compare_ratio,ratio_outlier,allowed");
    // The cells follow the heading by position, so a new column means changing each row here. A
    // pass without checks leaves the checks cell empty, and n1 has no ratio, which leaves
    // compare_ratio empty between "measured" and the two flags.
    EXPECT_EQ(lines[1], "n1,pass,,1000000,24,100,612,3100,100.2,no,yes,,measured,,no,no");
    EXPECT_EQ(lines[2], "n2,warn,is_null=warn: 0 for an all-zero sample,1000000,24,100,612,3100,99.4,no,yes,,"
                        "measured,,no,no");
    // A plugin that did not init read nothing: its figures are none.
    EXPECT_EQ(lines[3], "n3,fail,init=fail: no sensor,1000000,24,100,612,3100,,no,yes,,none,,no,no");
    // The CSV writes 950 where the table shows 950.0 W, so its numbers are not rounded to the
    // table's one decimal.
    EXPECT_EQ(lines[4], "n4,pass,,1000000,24,100,612,3100,950,yes,yes,,measured,,no,no");
    // A node that sent nothing has an empty figures cell, unlike n3 above, which reported and says
    // "none".
    EXPECT_EQ(lines[5], "n5,missing,,,,,,,,no,yes,sent no result,,,no,no");
    EXPECT_EQ(lines[8], "n8,pass,,1000000,24,100,612,3100,100.8,no,no,,measured,,no,no");
}

// Spreadsheets take a cell that starts with =, + or @ as a formula, so such text gets an
// apostrophe in front. That comes before the quoting: =HYPERLINK("x") first becomes
// '=HYPERLINK("x"), then is wrapped in quotes with the inner ones doubled. A number such as -5 is
// passed with is_text false and keeps its sign untouched.
TEST(report_output, csv_fields_quoted_and_never_formulas) {
    struct case_t {
        const char *text;
        bool is_text;
        const char *want;
    };
    const case_t cases[] = {
        {"plain", true, "plain"},
        {"a,b", true, "\"a,b\""},
        {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
        {"two\nlines", true, "\"two\nlines\""},
        {" padded", true, "\" padded\""},
        {"=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", true, "'+1"},
        {"@SUM(A1)", true, "'@SUM(A1)"},
        {"-5", false, "-5"},
        {"", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csv_field(c.text, c.is_text), c.want);
    }
}

TEST(report_output, identical_details_make_one_line_with_a_host_list) {
    // n1 to n5 share one detail, n6 fails the same check with another text, and n7 and n9 share a
    // warning without being neighbours, which gives [7,9] and not a range.
    std::string text;
    for (int i = 1; i <= 5; ++i)
        text += result_line("n" + std::to_string(i), "fail", std::nullopt,
                            {{"init", "fail", "energy_init returned -1 (no BMC)"}}) +
                "\n";
    text += result_line("n6", "fail", std::nullopt, {{"init", "fail", "energy_init returned -1 (timeout)"}}) +
            "\n";
    text += result_line("n7", "pass", 100, {{"is_null", "warn", "w"}}) + "\n";
    text += result_line("n9", "pass", 100, {{"is_null", "warn", "w"}}) + "\n";
    merged r(text);
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    const std::string table = out.str();
    // The literals join into one string, as no comma stands between them. It runs from the blank
    // line before the block to the one after it, so an extra line or another order inside the
    // block fails the test.
    const char *want[] = {
        "\nChecks that failed or warned:\n"
        "  n[1-5]: init (fail): energy_init returned -1 (no BMC)\n"
        "  n6: init (fail): energy_init returned -1 (timeout)\n"
        "  n[7,9]: is_null (warn): w\n\n",
    };
    for (const char *w : want)
        EXPECT_NE(table.find(w), std::string::npos) << w << "\nin:\n" << table;
    // The JSON keeps one entry per node.
    std::ostringstream json_out;
    zel::cluster::write_json(json_out, r.m, 3);
    auto j = nlohmann::json::parse(json_out.str());
    ASSERT_EQ(j["nodes"].size(), 8U);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(j["nodes"][i]["checks"][0]["detail"], "energy_init returned -1 (no BMC)");
}

// A result that says nothing of its origin counts as measured and its row carries no mark; the
// other two kinds are named beside the figure. Each kind has its own power line, since a modelled
// 58.4 W mixed into the measured 300 W would move the minimum and the median.
TEST(report_output, modelled_figures_never_look_measured) {
    const std::string text = result_line("n1", "pass", 300) + "\n" +
                             result_line("n2", "pass", 58.4, {}, measured_by("model")) + "\n" +
                             result_line("n3", "pass", 100, {}, measured_by("synthetic")) + "\n";
    merged r(text);
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    const std::string table = out.str();
    auto lines = lines_of(table);
    ASSERT_GE(lines.size(), 4U);
    EXPECT_NE(lines[1].find("300.0 W"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("modelled"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("58.4 W modelled"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("100.0 W synthetic"), std::string::npos) << lines[3];
    const char *summary[] = {
        "Figures: 1 measured, 1 modelled, 1 synthetic",
        "Power: min 300.0 W, median 300.0 W, max 300.0 W over 1 node\n",
        "Power, modelled: min 58.4 W, median 58.4 W, max 58.4 W over 1 node\n",
        "Power, synthetic: min 100.0 W",
    };
    for (const char *s : summary)
        EXPECT_NE(table.find(s), std::string::npos) << s << "\nin:\n" << table;
    std::ostringstream csv;
    zel::cluster::write_csv(csv, r.m);
    // The cells before "modelled" are outlier, expected and an empty reason. Expected is "no"
    // because this report was built without a list of expected nodes.
    EXPECT_NE(csv.str().find(",no,no,,modelled,"), std::string::npos) << csv.str();
    std::ostringstream json_out;
    zel::cluster::write_json(json_out, r.m, 3);
    auto j = nlohmann::json::parse(json_out.str());
    EXPECT_EQ(j["nodes"][1]["figures"], "modelled");
    EXPECT_EQ(j["summary"]["modelled"], 1);
    // power_w in the JSON covers measured figures only, so one of the three nodes counts.
    EXPECT_EQ(j["summary"]["power_w"]["count"], 1);
}

// A failed "load" has the same effect on the figures as a failed "init": they are "none" in each
// format. The node still has its row and is counted in the summary, where it would otherwise be
// taken for measured.
TEST(report_output, a_plugin_that_did_not_load_shows_no_figures) {
    const std::string text = result_line("n1", "pass", 300) + "\n" +
                             result_line("n2", "fail", std::nullopt, {{"load", "fail", "no such file"}}) +
                             "\n";
    merged r(text);
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    const std::string table = out.str();
    EXPECT_NE(
        table.find("Figures: 1 measured, 0 modelled, 0 synthetic, 1 none (modelled and synthetic figures "
                   "are no measurement; none: the plugin did not load or init)\n"),
        std::string::npos)
        << table;
    auto lines = lines_of(table);
    ASSERT_GE(lines.size(), 3U);
    // The row must not say "measured", which is what a result without a stated origin would count
    // as.
    EXPECT_EQ(lines[2].find("measured"), std::string::npos) << lines[2];
    std::ostringstream csv;
    zel::cluster::write_csv(csv, r.m);
    auto rows = lines_of(csv.str());
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_NE(rows[1].find(",measured,"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find(",none,"), std::string::npos) << rows[2];
    std::ostringstream json_out;
    zel::cluster::write_json(json_out, r.m, 3);
    auto j = nlohmann::json::parse(json_out.str());
    EXPECT_EQ(j["nodes"][0]["figures"], "measured");
    EXPECT_EQ(j["nodes"][1]["figures"], "none");
    EXPECT_EQ(j["summary"]["none"], 1);
}

TEST(report_output, ratios_shared_sources_and_busy_nodes_in_the_table) {
    // This form of merged takes a function that drives the merger itself, which is needed to give
    // reasons for expected nodes that send no result.
    merged r(
        [](zel::cluster::merger &m) {
            m.expect({"n1", "n2", "n3", "n4"});
            // The first flag makes a silent node "busy" rather than "missing", the second marks
            // its state as allowed. n5 is thus busy and not allowed, n6 missing and allowed, which
            // gives the "1 of the busy and missing in an allowed state" below.
            m.expect_with_reason("n5", "busy with other jobs (state allocated)", true, false);
            m.expect_with_reason("n6", "fan replaced (state drained)", false, true);
            // Sorted 0.99, 1.0, 1.01 and 1.2, so the median is (1.0 + 1.01) / 2 = 1.005, and 1.2
            // is the one far enough off to be named. The power is 250 W on each node, so the ratio
            // is the only thing that sets n4 apart.
            const double ratios[] = {1.0, 1.01, 0.99, 1.2};
            for (int i = 0; i < 4; ++i) {
                auto extra = compared_with("/p/energy_hwmon.so", ratios[i]);
                // update() adds these keys to the ones for the comparison. The source is the same
                // text on the four nodes, and that sameness is what brings up the warning about
                // n[1-4].
                extra.update(measured_by("integrated", "bmc 10.0.0.5:623"));
                // The line number is handed over by the caller and starts at 1, hence i + 1.
                m.add_line(result_line("n" + std::to_string(i + 1), "pass", 250, {}, extra), "in",
                           static_cast<size_t>(i + 1));
            }
        },
        std::nullopt);
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    const std::string table = out.str();
    auto lines = lines_of(table);
    EXPECT_NE(lines[0].find("RATIO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[4].find("1.200"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("ratio outlier"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("busy"), std::string::npos) << lines[5];
    const char *want[] = {
        ("Nodes: 6 expected: 4 reported (4 passed, 0 warned, 0 failed), 1 busy, 1 missing; 1 of the busy and "
         "missing in an allowed state\n"),
        "Compare ratio: min 0.990, median 1.005, max 1.200 over 4 nodes\n",
        "from the median): n4 (1.200)\n",
        "Warning: n[1-4] read one source (bmc 10.0.0.5:623)",
        "Busy (not checked):\n  n5: busy with other jobs (state allocated)\n",
        "Missing:\n  n6: fan replaced (state drained) (allowed)\n",
    };
    for (const char *w : want)
        EXPECT_NE(table.find(w), std::string::npos) << w << "\nin:\n" << table;
    // Without a pair on any node there is no ratio column.
    merged plain(result_line("n1", "pass", 100) + "\n");
    std::ostringstream plain_out;
    zel::cluster::write_table(plain_out, plain.m, {});
    EXPECT_EQ(plain_out.str().find("RATIO"), std::string::npos);
}

// U+0080 to U+009F are control characters too, and U+009B alone does on some terminals what ESC [
// does. In UTF-8 they are the byte C2 and a second byte from 80 to 9F, so a filter that looks for
// bytes below 0x20 lets them through.
TEST(report_output, c1_controls_and_stray_bytes_are_escaped_like_c0_ones) {
    struct case_t {
        const char *text;
        const char *want;
    };
    const case_t cases[] = {
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m"},
        {"nel \xc2\x85 end", "nel \\u0085 end"},
        {"first \xc2\x80 last \xc2\x9f", "first \\u0080 last \\u009f"},
        {"no-break \xc2\xa0 space", "no-break \xc2\xa0 space"},
        {"w\xc3\xa4rme 25 \xc2\xb0"
         "C",
         "w\xc3\xa4rme 25 \xc2\xb0"
         "C"},
        {"euro \xe2\x82\xac", "euro \xe2\x82\xac"},
        {"raw \x9b byte", "raw \\x9b byte"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\x9b", "overlong \\xc0\\x9b"},
        {"esc \x1b[2J", "esc \\x1b[2J"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printable(c.text), c.want) << c.text;
    // Through the table, the CSV and the messages alike.
    merged r(result_line("n1", "fail", 1,
                         {{"to_str", "fail",
                           "wrote \xc2\x9b"
                           "2J"}}) +
             "\n" + "{\"node\":\"n2\",\"verdict\":\"what\xc2\x9b\"}\n");
    std::ostringstream table, csv, err;
    zel::cluster::write_table(table, r.m, {});
    zel::cluster::write_csv(csv, r.m);
    // The second input line carries the same character in an unknown verdict, so that it can reach
    // the messages about the input as well as the report.
    zel::cluster::write_problems(err, "energy_cluster_report", r.m);
    for (const std::string &text : {table.str(), csv.str()}) {
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
        EXPECT_NE(text.find("wrote \\u009b2J"), std::string::npos) << text;
    }
    // Only the raw character is ruled out here; how the message words the problem is left open.
    EXPECT_EQ(err.str().find("\xc2\x9b"), std::string::npos) << err.str();
}

namespace {

// The lines of the table's "Checks that failed or warned:" block.
std::vector<std::string> note_lines(const std::string &table) {
    const std::string head = "Checks that failed or warned:\n";
    size_t from = table.find(head);
    if (from == std::string::npos)
        return {};
    from += head.size();
    return lines_of(table.substr(from, table.find("\n\n", from) - from));
}

} // namespace

// Nodes share a line when check name, verdict and the words of the detail agree, whatever the
// figures in it are. Each figure is then ranged by its place in the text: "3 of 10 reads (30%)"
// and "5 of 10 reads (50%)" become "3-5 of 10 reads (30-50%)", with the common 10 written once.
TEST(report_output, details_that_differ_only_in_figures_make_one_line_with_their_ranges) {
    struct node_check {
        const char *node;
        const char *name;
        const char *verdict;
        const char *detail;
    };
    struct case_t {
        const char *what;
        std::vector<node_check> checks;
        std::vector<const char *> want;
    };
    // Negative figures are joined by "to", since a dash would run into the minus sign. Digits
    // inside a longer token, such as ipmi0, an address, a version, a date, a time or 0x1f, count
    // as words: they have to match, and so they keep lines apart. A single node keeps its text to
    // the letter, 248.10 with its last zero.
    const case_t cases[] = {
        {"each figure its range, a shared figure once, the lowest and highest whatever their order",
         {{"n1", "power", "fail", "power 251.9 W above 200.0 W"},
          {"n2", "power", "fail", "power 248.1 W above 200.0 W"},
          {"n3", "power", "fail", "power 250.0 W above 200.0 W"}},
         {"  n[1-3]: power (fail): power 248.1-251.9 W above 200.0 W"}},
        {"one node: its detail as it came",
         {{"n1", "power", "fail", "power 248.10 W above 200 W"}},
         {"  n1: power (fail): power 248.10 W above 200 W"}},
        {"other words stay apart",
         {{"n1", "init", "fail", "energy_init returned -1 (no BMC)"},
          {"n2", "init", "fail", "energy_init returned -1 (timeout)"}},
         {"  n1: init (fail): energy_init returned -1 (no BMC)",
          "  n2: init (fail): energy_init returned -1 (timeout)"}},
        {"negative figures",
         {{"n1", "init", "fail", "energy_init returned -1"},
          {"n2", "init", "fail", "energy_init returned -12"},
          {"n3", "init", "fail", "energy_init returned -1"}},
         {"  n[1-3]: init (fail): energy_init returned -12 to -1"}},
        {"figures before a sign, a stop or a bracket, nodes apart keep their host list",
         {{"n1", "is_null", "warn", "3 of 10 reads (30%)."},
          {"n2", "is_null", "warn", "4 reads"},
          {"n3", "is_null", "warn", "5 of 10 reads (50%)."}},
         {"  n[1,3]: is_null (warn): 3-5 of 10 reads (30-50%).", "  n2: is_null (warn): 4 reads"}},
        {"a device name is no figure",
         {{"n1", "load", "fail", "/dev/ipmi0 silent"}, {"n2", "load", "fail", "/dev/ipmi1 silent"}},
         {"  n1: load (fail): /dev/ipmi0 silent", "  n2: load (fail): /dev/ipmi1 silent"}},
        {"an address is no figure",
         {{"n1", "init", "fail", "bmc 10.0.0.5:623 refused"},
          {"n2", "init", "fail", "bmc 10.0.0.6:623 refused"}},
         {"  n1: init (fail): bmc 10.0.0.5:623 refused", "  n2: init (fail): bmc 10.0.0.6:623 refused"}},
        {"versions, dates, times and hex are no figures",
         {{"n1", "abi", "fail", "version 1.2.3 of 2026-12-01 at 10:15, flags 0x1f"},
          {"n2", "abi", "fail", "version 1.2.4 of 2026-12-02 at 10:16, flags 0x2f"}},
         {"  n1: abi (fail): version 1.2.3 of 2026-12-01 at 10:15, flags 0x1f",
          "  n2: abi (fail): version 1.2.4 of 2026-12-02 at 10:16, flags 0x2f"}},
        {"a check's name and verdict are never ranged",
         {{"n1", "sample 1", "fail", "drift 5 W"},
          {"n2", "sample 2", "fail", "drift 6 W"},
          {"n3", "sample 1", "warn", "drift 7 W"}},
         {"  n1: sample 1 (fail): drift 5 W", "  n2: sample 2 (fail): drift 6 W",
          "  n3: sample 1 (warn): drift 7 W"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const node_check &n : c.checks)
            text += result_line(n.node, std::string(n.verdict) == "warn" ? "pass" : "fail", 100,
                                {{n.name, n.verdict, n.detail}}) +
                    "\n";
        merged r(text);
        std::ostringstream out;
        zel::cluster::write_table(out, r.m, {});
        std::vector<std::string> want(c.want.begin(), c.want.end());
        // The whole list is compared, so a missing line, an extra one or another order fails. In
        // these cases the lines go by their first node, which puts n[1,3] before n2.
        EXPECT_EQ(note_lines(out.str()), want) << out.str();
        // The JSON and the CSV keep each node's own detail.
        std::ostringstream json_out;
        zel::cluster::write_json(json_out, r.m, 3);
        auto j = nlohmann::json::parse(json_out.str());
        ASSERT_EQ(j["nodes"].size(), c.checks.size());
        // The index fits both lists because each case names its nodes in the order in which the
        // report sorts them.
        for (size_t i = 0; i < c.checks.size(); ++i)
            EXPECT_EQ(j["nodes"][i]["checks"][0]["detail"], c.checks[i].detail);
    }
}

TEST(report_output, columns_are_as_wide_as_their_widest_cell_shows) {
    struct case_t {
        const char *node;
        size_t columns; // on a terminal
    };
    const case_t cases[] = {
        {"n1", 2},
        {"node-with-a-long-name", 21},
        {"n\xc3\xb6"
         "d\xc3\xa9",
         4},                             // two letters of two bytes each
        {"\xe8\x8a\x82\xe7\x82\xb9", 4}, // two wide letters
        {"e\xcc\x81x1", 3},              // a combining accent takes no column
        {"\xf0\x9f\x94\xa5n", 3},        // a wide emoji
        {"n\xc2\x9b", 7},                // a C1 control, shown as \u009b
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.node);
        merged r(result_line("n0", "pass", 100) + "\n" + result_line(c.node, "pass", 100) + "\n");
        std::ostringstream out;
        zel::cluster::write_table(out, r.m, {});
        auto lines = lines_of(out.str());
        ASSERT_GE(lines.size(), 3U);
        // The heading NODE is 4 wide, so the column is no narrower than that even for n1.
        size_t width = std::max<size_t>(4, c.columns);
        // The heading is padded to the column's width plus a gap of two: for the 21 column name,
        // NODE is followed by 21 - 4 + 2 = 19 spaces.
        EXPECT_EQ(lines[0].rfind("NODE" + std::string(width - 4 + 2, ' ') + "VERDICT", 0), 0U) << lines[0];
        // The tested name may sort before or after n0, so the row that is not n0's is taken. The
        // space after "n0" keeps a longer name that starts the same way from matching.
        const std::string &row = lines[1].rfind("n0 ", 0) == 0 ? lines[2] : lines[1];
        // The padding comes from the columns given in the case, not from the string's size. For
        // the two wide letters that is 4 - 4 + 2 = 2 spaces, where counting their 6 bytes would
        // come out wrong.
        EXPECT_EQ(row.rfind(printable(c.node) + std::string(width - c.columns + 2, ' ') + "pass ", 0), 0U)
            << row;
    }
    // The widest POWER cell (a modelled figure) and the NOTES: each row's notes start where the
    // heading's do, two spaces after the POWER column.
    merged r(mixed_input + result_line("n9", "pass", 58.4, {{"is_null", "warn", "w"}}, measured_by("model")) +
             "\n");
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    auto lines = lines_of(out.str());
    // A byte offset can serve as a column here because the names and cells in this input are plain
    // ASCII.
    size_t notes = lines[0].find("NOTES");
    ASSERT_NE(notes, std::string::npos);
    size_t with_notes = 0;
    // The node rows end at the first blank line; the summary after it has no columns to check.
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        SCOPED_TRACE(lines[i]);
        // A row without notes may end before this offset, and indexing it there would run past its
        // end.
        if (lines[i].size() <= notes)
            continue;
        ++with_notes;
        EXPECT_EQ(lines[i].substr(notes - 2, 2), "  ");
        EXPECT_NE(lines[i][notes], ' ');
    }
    // Guards against a loop that skipped its rows and so checked nothing.
    EXPECT_GE(with_notes, 5U);
    EXPECT_NE(out.str().find("58.4 W modelled  is_null (warn)"), std::string::npos) << out.str();
}
