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

struct mixed_report : merged {
    mixed_report() : merged(mixed_input, {"n1", "n2", "n3", "n4", "n5", "n6", "n7"}) {}
};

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
    ASSERT_GE(lines.size(), 9U);
    EXPECT_EQ(lines[0].rfind("NODE", 0), 0U) << lines[0];
    struct row_t {
        size_t line;
        std::vector<const char *> words;
    };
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
    EXPECT_EQ(text.find('\033'), std::string::npos);
}

TEST(report_output, table_colours_verdicts_only_when_asked) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {true, 3});
    EXPECT_NE(out.str().find("\033[32mpass"), std::string::npos);
    EXPECT_NE(out.str().find("\033[31mfail"), std::string::npos);
}

TEST(report_output, node_texts_cannot_drive_the_terminal) {
    merged r(result_line("n1", "fail", 1, {{"to_str", "fail", "wrote \"\033]2;owned\007\" and\nmore"}}) +
             "\n");
    std::ostringstream out;
    zel::cluster::write_table(out, r.m, {});
    EXPECT_EQ(out.str().find('\033'), std::string::npos);
    EXPECT_EQ(out.str().find('\007'), std::string::npos);
    EXPECT_NE(out.str().find("wrote \"\\x1b]2;owned\\x07\" and\\x0amore"), std::string::npos) << out.str();
    EXPECT_EQ(printable("tab\there"), "tab\\x09here");
}

TEST(report_output, json_is_one_object_with_every_node) {
    mixed_report r;
    std::ostringstream out;
    zel::cluster::write_json(out, r.m, 3);
    const std::string text = out.str();
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["verdict"], "fail");
    const auto &s = j["summary"];
    EXPECT_EQ(s["expected"], 7);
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
    ASSERT_EQ(j["nodes"].size(), 8U);
    const auto &n1 = j["nodes"][0];
    EXPECT_EQ(n1["node"], "n1");
    EXPECT_EQ(n1["unit"], 1000000);
    EXPECT_DOUBLE_EQ(n1["avg_power_w"].get<double>(), 100.2);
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
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[0],
              "node,verdict,checks,unit,datasize,update_period_us,read_ns_median,read_ns_max,avg_power_w,"
              "outlier,expected,reason,figures,compare_ratio,ratio_outlier,allowed");
    EXPECT_EQ(lines[1], "n1,pass,,1000000,24,100,612,3100,100.2,no,yes,,measured,,no,no");
    EXPECT_EQ(lines[2], "n2,warn,is_null=warn: 0 for an all-zero sample,1000000,24,100,612,3100,99.4,no,yes,,"
                        "measured,,no,no");
    EXPECT_EQ(lines[3], "n3,fail,init=fail: no sensor,1000000,24,100,612,3100,,no,yes,,measured,,no,no");
    EXPECT_EQ(lines[4], "n4,pass,,1000000,24,100,612,3100,950,yes,yes,,measured,,no,no");
    EXPECT_EQ(lines[5], "n5,missing,,,,,,,,no,yes,sent no result,,,no,no");
    EXPECT_EQ(lines[8], "n8,pass,,1000000,24,100,612,3100,100.8,no,no,,measured,,no,no");
}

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
