/*
 * Checks how a merger turns result lines, one JSON object to a line, into node rows, a list of
 * problems, a summary and an exit status. Text made by result_line and its companions goes in
 * through merged, or straight through expect, expect_with_reason, add_line and add_stream; finish
 * comes last, and rows, summary and exit status are read only after it. The tests share no state,
 * as each builds its own mergers. Tables of cases run in a loop under SCOPED_TRACE, so that a
 * failure names its case. read_lines, format_age and parse_duration are also called directly,
 * without a merger.
 */
#include "report_support.hpp"

#include <gtest/gtest.h>

#include "result_fields.hpp"

#include <algorithm>
#include <fstream>
#include <ios>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

using namespace cluster_report_test;
using zel::cluster::node_verdict;

// The verdict of a row is the worst of what the line says and what its checks say: a line with
// "pass" and one warned check becomes warn, with one failed check fail. Passed and skipped checks
// leave no note.
TEST(report, verdict_of_each_node_from_its_line) {
    struct case_t {
        const char *what;
        std::string line;
        node_verdict want;
        std::vector<std::string> notes; // name/verdict of the checks kept, in order
    };
    // In the "fail" case reinit/warn comes first in the line but init/fail first in the notes, so
    // failures are sorted ahead of warnings. In the case of unknown fields, "extra" holds a
    // "checks" of 7: a parser that matched keys without regard to depth would take it for the real
    // array and refuse the line.
    const case_t cases[] = {
        {"pass",
         result_line("n1", "pass", 100, {{"load", "pass", "12 of 12"}, {"power_limit", "skip", "not asked"}}),
         node_verdict::pass,
         {}},
        {"warn",
         result_line("n1", "pass", 100, {{"is_null", "warn", "0 for zeros"}, {"time", "pass", ""}}),
         node_verdict::warn,
         {"is_null/warn"}},
        {"fail",
         result_line("n1", "fail", std::nullopt, {{"reinit", "warn", "w"}, {"init", "fail", "no sensor"}}),
         node_verdict::fail,
         {"init/fail", "reinit/warn"}},
        {"a failed check fails a line that says pass",
         result_line("n1", "pass", 100, {{"bounds", "fail", "+3"}}),
         node_verdict::fail,
         {"bounds/fail"}},
        {"unknown fields at every depth are skipped",
         R"({"version":"1","node":"n1","extra":{"a":[1,{"b":null}],"checks":7},"verdict":"pass",)"
         R"("checks":[{"name":"load","verdict":"warn","detail":"d","more":[{"x":1}]}],"seconds":10})",
         node_verdict::warn,
         {"load/warn"}},
        {"checks may be absent", R"({"node":"n1","verdict":"pass"})", node_verdict::pass, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        merged r(c.line + "\n");
        // The streamed message indexes problems()[0], which is sound because gtest evaluates it
        // only when the assertion fails, that is, when there is at least one problem.
        ASSERT_EQ(r.m.problems().size(), 0U) << r.m.problems()[0].message;
        const auto *row = r.row("n1");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->verdict, c.want);
        std::vector<std::string> notes;
        for (const auto &n : row->notes)
            notes.push_back(n.name + "/" + n.verdict);
        EXPECT_EQ(notes, c.notes);
    }
}

// The numbers expected for n1 are the fixed fields that result_line writes into every line; only
// the power is passed in. A null power must give an empty optional, not 0, since 0 W is a figure
// that takes part in the statistics.
TEST(report, figures_are_kept_and_null_stays_unknown) {
    merged r(result_line("n1", "pass", 351.5) + "\n" + result_line("n2", "fail", std::nullopt) + "\n");
    const auto *n1 = r.row("n1");
    const auto *n2 = r.row("n2");
    ASSERT_NE(n1, nullptr);
    ASSERT_NE(n2, nullptr);
    EXPECT_EQ(n1->unit, 1000000);
    EXPECT_EQ(n1->datasize, 24);
    EXPECT_EQ(n1->update_period_us, 100);
    EXPECT_EQ(n1->read_ns_median, 612);
    EXPECT_EQ(n1->read_ns_max, 3100);
    EXPECT_EQ(n1->avg_power_w, 351.5);
    EXPECT_EQ(n1->plugin, "/opt/zel/lib/plugins/energy/energy_dummy.so");
    EXPECT_EQ(n1->source, "in:1");
    EXPECT_FALSE(n2->avg_power_w.has_value());
}

// Every bad line is reported with its line number, and the good lines around it are all kept.
TEST(report, bad_lines_are_reported_and_lose_nothing_else) {
    struct case_t {
        std::string line;
        const char *why;
    };
    const std::string good1 = result_line("n1", "pass", 100);
    // The cases go from broken syntax to wrong types at deeper levels. Less obvious ones: 1e999 is
    // valid JSON grammar but overflows a double, two objects on one line are not one JSON text,
    // and the bytes ff fe are not valid UTF-8. "checks" as an empty object must be refused too,
    // though it would hold no check either way.
    const case_t cases[] = {
        {R"({"node":"n2","verdict":"pa)", "truncated JSON"},
        {good1.substr(0, good1.size() / 2), "truncated JSON"},
        {"srun: error: n5: task 4: Exited with exit code 1", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"42", "not a JSON object"},
        {R"({"verdict":"pass"})", "no \"node\" text"},
        {R"({"node":7,"verdict":"pass"})", "\"node\" is not a text"},
        {R"({"node":"n 2","verdict":"pass"})", "not a node name"},
        {R"({"node":"n[2]","verdict":"pass"})", "not a node name"},
        {R"({"node":"","verdict":"pass"})", "not a node name"},
        {R"({"node":"n2","verdict":"maybe"})", "\"verdict\" is neither"},
        {R"({"node":"n2"})", "\"verdict\" is neither"},
        {R"({"node":"n2","verdict":"pass","checks":{}})", "\"checks\" is not an array"},
        {R"({"node":"n2","verdict":"pass","checks":"none"})", "\"checks\" is not an array"},
        {R"({"node":"n2","verdict":"pass","checks":[1]})", "\"checks\"[0] is not an object"},
        {R"({"node":"n2","verdict":"pass","checks":[{"name":"a","verdict":"pass"},[]]})",
         "\"checks\"[1] is not"},
        {R"({"node":"n2","verdict":"pass","checks":[{"verdict":"pass"}]})", "has no \"name\" text"},
        {R"({"node":"n2","verdict":"pass","checks":[{"name":"a"}]})", "has no \"verdict\" text"},
        {R"({"node":"n2","verdict":"pass","checks":[{"name":"a","verdict":"ok"}]})", "none of pass, warn"},
        {R"({"node":"n2","verdict":"pass","checks":[{"name":"a","verdict":"pass","detail":3}]})",
         "\"detail\" is not a text"},
        {R"({"node":"n2","verdict":"pass","unit":"uJ"})", "\"unit\" is neither a number nor null"},
        {R"({"node":"n2","verdict":"pass","avg_power_w":[1]})", "\"avg_power_w\" is neither"},
        {R"({"node":"n2","verdict":"pass","avg_power_w":1e999})", "not JSON"},
        {R"({"node":"n2","verdict":"pass","plugin":1})", "\"plugin\" is not a text"},
        {R"({"node":"n2","verdict":"pass"}{"node":"n3","verdict":"pass"})", "not JSON"},
        {"{\"node\":\"n2\",\"verdict\":\"pass\",\"plugin\":\"\xff\xfe\"}", "not JSON"},
        {std::string(zel::cluster::max_line_bytes + 10, 'x'), "longer than 1048576"},
    };
    for (const auto &c : cases) {
        // Cut to 80 characters because the last case is more than a mebibyte long and would flood
        // the output of a failure.
        SCOPED_TRACE(c.line.substr(0, 80));
        merged r(good1 + "\n" + c.line + "\n" + result_line("n3", "pass", 101) + "\n");
        ASSERT_EQ(r.m.problems().size(), 1U);
        const auto &p = r.m.problems()[0];
        EXPECT_EQ(p.source, "in");
        EXPECT_EQ(p.line, 2U);
        EXPECT_FALSE(p.harmless);
        EXPECT_NE(p.message.find(c.why), std::string::npos) << p.message;
        // n2, named in many of the bad lines, must not get a row: no node was expected here, so a
        // refused line leaves nothing behind but its problem.
        EXPECT_EQ(r.nodes(), (std::vector<std::string>{"n1", "n3"}));
        EXPECT_EQ(r.m.exit_status(), 1);
    }
}

TEST(report, node_of_an_unreadable_line_is_missing_with_where_it_was) {
    // The leading blank line is skipped but still counted, hence in:2. The line is refused for its
    // "unit", yet its node name can be read, so the problem can name n7.
    merged r("\n" + std::string(R"({"node":"n7","verdict":"pass","unit":"x"})") + "\n", {"n7"});
    ASSERT_EQ(r.m.problems().size(), 1U);
    EXPECT_NE(r.m.problems()[0].message.find("node n7: "), std::string::npos);
    const auto *row = r.row("n7");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->verdict, node_verdict::missing);
    // Without the link from the bad line to the expected node, the reason would be the plain "sent
    // no result" and hide that the node did answer.
    EXPECT_EQ(row->reason, "sent an unreadable result (in:2)");
}

// Two ways to see a node twice: the very same line again, which is harmless, and a different
// result, which is a problem.
TEST(report, repeated_lines_count_once_and_a_second_result_is_refused) {
    const std::string a = result_line("n1", "pass", 100);
    const std::string b = result_line("n1", "fail", 100, {{"counter", "fail", "frozen"}});
    {
        merged r(a + "\n" + a + "\n" + result_line("n2", "pass", 100) + "\n");
        EXPECT_EQ(r.nodes(), (std::vector<std::string>{"n1", "n2"}));
        EXPECT_EQ(r.m.summary().duplicates, 1U);
        // A harmless repeat is listed in problems() but not counted in summary().problems, so the
        // list can hold one entry while the count is 0 and the exit status stays 0.
        EXPECT_EQ(r.m.summary().problems, 0U);
        ASSERT_EQ(r.m.problems().size(), 1U);
        EXPECT_TRUE(r.m.problems()[0].harmless);
        EXPECT_NE(r.m.problems()[0].message.find("the same line as in:1"), std::string::npos);
        EXPECT_EQ(r.m.exit_status(), 0);
    }
    {
        merged r(a + "\n" + b + "\n");
        ASSERT_EQ(r.m.rows().size(), 1U);
        // The first result stands, even though the second one says fail; the row only remembers in
        // twice where the other came from. The run fails through the problem, not through the
        // verdict of the row.
        EXPECT_EQ(r.m.rows()[0].verdict, node_verdict::pass);
        EXPECT_EQ(r.m.rows()[0].twice, "in:2");
        ASSERT_EQ(r.m.problems().size(), 1U);
        EXPECT_EQ(r.m.problems()[0].line, 2U);
        EXPECT_NE(r.m.problems()[0].message.find("reported again with a different result (first at in:1)"),
                  std::string::npos);
        EXPECT_EQ(r.m.exit_status(), 1);
    }
}

// A node becomes expected through either call: n3 is named in both and counts once, n9 only
// through its reason. That makes four expected nodes, n1, n2, n3 and n9, while x1 reports without
// being expected.
TEST(report, expected_nodes_missing_with_their_reasons) {
    zel::cluster::merger m;
    m.expect({"n1", "n2", "n3"});
    m.expect_with_reason("n3", "Not responding (state down*)");
    m.expect_with_reason("n9", "fan replaced (state drained)");
    m.add_line(result_line("n1", "pass", 100), "in", 1);
    m.add_line(result_line("n9", "pass", 100), "in", 2); // a reason is no match for a result
    m.add_line(result_line("x1", "pass", 100), "in", 3);
    m.finish();
    struct want_t {
        const char *node;
        node_verdict verdict;
        bool expected;
        const char *reason;
    };
    // Rows come sorted by node. A reason given beforehand shows only while the node is silent: n3
    // keeps it, but n9 sent a result and its reason is dropped.
    const want_t want[] = {
        {"n1", node_verdict::pass, true, ""},
        {"n2", node_verdict::missing, true, "sent no result"},
        {"n3", node_verdict::missing, true, "Not responding (state down*)"},
        {"n9", node_verdict::pass, true, ""},
        {"x1", node_verdict::pass, false, ""},
    };
    // Must be an ASSERT, since the loop indexes rows() by the position in want and would run past
    // the end of a shorter list.
    ASSERT_EQ(m.rows().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].node);
        EXPECT_EQ(m.rows()[i].node, want[i].node);
        EXPECT_EQ(m.rows()[i].verdict, want[i].verdict);
        EXPECT_EQ(m.rows()[i].expected, want[i].expected);
        EXPECT_EQ(m.rows()[i].reason, want[i].reason);
    }
    const auto &s = m.summary();
    EXPECT_EQ(s.expected, 4U);
    EXPECT_EQ(s.unexpected, 1U);
    // Expected nodes only (n1, n9): x1 is counted apart.
    EXPECT_EQ(s.reported, 2U);
    EXPECT_EQ(s.not_expected.passed, 1U);
    EXPECT_EQ(s.missing, 2U);
    // Each expected node falls into exactly one of the three groups, here 4 = 2 + 0 + 2. Adding
    // the unexpected x1 to reported would break the sum.
    EXPECT_EQ(s.expected, s.reported + s.busy + s.missing);
    EXPECT_EQ(m.exit_status(), 1);
}

TEST(report, line_endings_blank_lines_and_a_last_line_without_newline) {
    // Five lines: a lone CR LF, n1 with CR LF, three blanks, a tab, and n2 with no newline at all.
    // The blank ones give no problem but keep their numbers, so n2 is found at in:5.
    merged r("\r\n" + result_line("n1", "pass", 100) + "\r\n   \n\t\n" + result_line("n2", "pass", 100));
    EXPECT_EQ(r.m.problems().size(), 0U);
    EXPECT_EQ(r.nodes(), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(r.row("n2")->source, "in:5");
    EXPECT_EQ(r.m.exit_status(), 0);
}

// A run without any result must not look like a good one, even when no node was expected and so
// none can be missing.
TEST(report, empty_input_is_no_success) {
    merged nothing("");
    EXPECT_TRUE(nothing.m.rows().empty());
    EXPECT_EQ(nothing.m.exit_status(), 1);
    merged expected_only("", {"n1", "n2"});
    EXPECT_EQ(expected_only.m.summary().missing, 2U);
    EXPECT_EQ(expected_only.m.exit_status(), 1);
}

namespace {

// Fills the first request in full with the results of nodes n1, n2..., the last one cut, then
// fails the next read as a file's buffer does: by throwing, which the stream turns into its bad
// state.
class failing_after_one_read : public std::streambuf {
  public:
    // Also serves as the running node number while the text is built, so the nodes served are n1
    // up to this count, each with its own name and therefore its own row.
    size_t whole_lines = 0; // in what was served

  protected:
    // Block reads of a stream arrive here. Lines are added until they cover the n bytes asked for,
    // and only n bytes are handed out. If lines were 400 bytes and n were 1000, three lines would
    // be built and the third cut, leaving whole_lines at 2.
    std::streamsize xsgetn(char *s, std::streamsize n) override {
        // An exception from the buffer is caught inside the stream's own read and becomes badbit;
        // it reaches the caller only if the stream was told to throw. Returning 0 here would look
        // like a plain end of input instead.
        if (served_)
            throw std::ios_base::failure("read failed");
        served_ = true;
        std::string text;
        while (text.size() < static_cast<size_t>(n))
            text += result_line("n" + std::to_string(++whole_lines), "pass", 100) + "\n";
        // Only a text longer than the request has its last line cut. On an exact fit that line was
        // served whole and stays counted.
        if (text.size() > static_cast<size_t>(n))
            --whole_lines;
        text.copy(s, static_cast<size_t>(n));
        return n;
    }
    // Reads of single characters come this way, as no get area is ever set up. It fails from the
    // start, whatever served_ says, so the class suits only readers that ask for blocks.
    int_type underflow() override { throw std::ios_base::failure("read failed"); }

  private:
    bool served_ = false;
};

} // namespace

// A read error says after which line it came, to the caller and among the problems; the lines
// before it are kept.
TEST(report, a_read_error_names_the_last_line_read) {
    {
        failing_after_one_read buf;
        std::istream in(&buf);
        size_t given = 0;
        zel::host::status read = zel::cluster::read_lines(in, [&](const zel::cluster::input_line &l) {
            // Line numbers must start at 1 and grow by one with each call, which makes given both
            // the count of lines and the number of the last one.
            EXPECT_EQ(l.line_no, given + 1);
            given = l.line_no;
        });
        ASSERT_FALSE(read);
        // Shows that lines were delivered before the failure; otherwise the message compared next
        // could be right for an error on the very first read.
        EXPECT_GT(given, 1U);
        EXPECT_EQ(read.why(), "read error after line " + std::to_string(given));
    }
    {
        // A folder opened as a file: its first read fails.
        std::ifstream folder(".", std::ios::binary);
        // On Linux a directory can be opened for reading and only the read itself fails, so the
        // error must be noticed at the read and not at the open.
        ASSERT_TRUE(folder.is_open());
        zel::host::status read = zel::cluster::read_lines(folder, [](const zel::cluster::input_line &) {});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.why(), "read error after line 0");
    }
    {
        failing_after_one_read buf;
        std::istream in(&buf);
        zel::cluster::merger m;
        zel::host::status read = m.add_stream(in, "in");
        ASSERT_FALSE(read);
        // finish is called despite the read error: the lines taken in before it still become rows.
        m.finish();
        EXPECT_EQ(m.rows().size(), buf.whole_lines);
        // The cut line, then the read error.
        ASSERT_EQ(m.problems().size(), 2U);
        // The remainder at the cut is treated as a line of its own and refused, rather than
        // dropped in silence. It follows the whole lines, hence the + 1.
        EXPECT_EQ(m.problems()[0].line, buf.whole_lines + 1);
        EXPECT_EQ(m.problems()[1].message, read.why());
        // The read error belongs to no line, so its number is 0; the place is given in the message
        // only.
        EXPECT_EQ(m.problems()[1].line, 0U);
        EXPECT_EQ(m.exit_status(), 1);
    }
}

// Many batches, parsed on several threads: every line lands, in input order, and each bad line
// keeps its own number.
TEST(report, large_input_keeps_order_and_line_numbers) {
    constexpr size_t nodes = 20000;
    std::string text;
    std::vector<size_t> bad_lines;
    size_t line_no = 0;
    for (size_t i = 0; i < nodes; ++i) {
        // Nodes are written from n20000 down to n1, the reverse of the expected row order, so the
        // rows cannot come out right just by keeping the input order.
        text += result_line("n" + std::to_string(nodes - i), "pass", 100 + static_cast<double>(i % 3)) + "\n";
        ++line_no;
        // After every thousandth good line one broken line follows. The bad numbers are thus 1001,
        // 2002, 3003 and so on, 20 in all, because each bad line also shifts those after it.
        if (i % 1000 == 999) {
            text += "{\"node\":\"broken\n";
            bad_lines.push_back(++line_no);
        }
    }
    // The same node once more, differently: merged after every other line of the input.
    text += result_line("n1", "fail", 1) + "\n";
    merged r(text);
    ASSERT_EQ(r.m.rows().size(), nodes);
    EXPECT_EQ(r.m.rows().front().node, "n1");
    // Names are ordered by their number: plain text order would put n9999 last instead of n20000.
    EXPECT_EQ(r.m.rows().back().node, "n" + std::to_string(nodes));
    // The later "fail" line for n1 must lose to the "pass" line before it, though the two may be
    // parsed by different threads. Only merging in input order ensures that.
    EXPECT_EQ(r.row("n1")->verdict, node_verdict::pass);
    // One problem for each broken line plus one for the second result of n1, which comes last as
    // it was last in the input.
    ASSERT_EQ(r.m.problems().size(), bad_lines.size() + 1);
    for (size_t i = 0; i < bad_lines.size(); ++i)
        EXPECT_EQ(r.m.problems()[i].line, bad_lines[i]);
    EXPECT_NE(r.m.problems().back().message.find("reported again"), std::string::npos);
}

TEST(report, problems_beyond_the_kept_ones_are_counted) {
    std::string text;
    for (size_t i = 0; i < zel::cluster::max_kept_problems + 5; ++i)
        text += "x\n";
    merged r(text);
    // The list stops growing at its bound, but the summary goes on counting, so the five problems
    // left out still show in the total.
    EXPECT_EQ(r.m.problems().size(), zel::cluster::max_kept_problems);
    EXPECT_EQ(r.m.summary().problems, zel::cluster::max_kept_problems + 5);
}

// A figure is judged by its distance from the median, measured in spreads, where the spread comes
// from the median of all such distances. One wild value hardly moves either: for 100, 101, 99 and
// 900 the median is 100.5 and the median distance 1.
TEST(report, outliers_by_the_median_absolute_deviation) {
    struct case_t {
        const char *what;
        std::vector<double> powers; // of n1, n2, ...
        double mad_factor;
        std::vector<std::string> outliers;
        double median;
    };
    // For 100, 102, 98 and 110 the median is 101 and the distances are 1, 1, 3 and 9, with median
    // 2. Since 110 must pass at factor 4, though 9 is more than 4 x 2, a spread is more than the
    // bare 2; the usual scale of 1.4826 gives limits of about 8.9 and 11.9, which fits both cases.
    const case_t cases[] = {
        {"one far node", {100, 101, 99, 900}, 3, {"n4"}, 100.5},
        {"low as well as high", {350, 352, 348, 351, 20, 349, 2000}, 3, {"n5", "n7"}, 350},
        {"identical nodes a fraction apart", {100, 100, 100, 100.5}, 3, {}, 100},
        {"just beyond 3 spreads", {100, 102, 98, 110}, 3, {"n4"}, 101},
        {"within 4 spreads", {100, 102, 98, 110}, 4, {}, 101},
        {"zero power is a figure too", {0, 0, 0, 50}, 3, {"n4"}, 0},
        {"two nodes are not judged", {100, 900}, 3, {}, 500},
    };
    // Two cases have a median distance of 0. 100.5 beside three times 100 must stay in, while 50
    // beside three times 0 must stand out. So a zero spread may neither flag every small
    // difference nor switch the judging off.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (size_t i = 0; i < c.powers.size(); ++i)
            text += result_line("n" + std::to_string(i + 1), "pass", c.powers[i]) + "\n";
        merged r(text, {}, c.mad_factor);
        EXPECT_EQ(r.m.summary().outliers, c.outliers);
        EXPECT_DOUBLE_EQ(r.m.summary().power.median_w, c.median);
        for (const auto &row : r.m.rows()) {
            bool listed = std::find(c.outliers.begin(), c.outliers.end(), row.node) != c.outliers.end();
            EXPECT_EQ(row.outlier, listed) << row.node;
        }
        // All nodes passed their checks here, so an outlier alone is enough to make the run fail.
        EXPECT_EQ(r.m.exit_status(), c.outliers.empty() ? 0 : 1);
    }
}

// A figure counts by being there, not by the verdict: n4 failed but its 100.5 W is used, while n2
// has none and is left out instead of counting as 0.
TEST(report, power_figures_skip_nodes_without_one) {
    merged r(result_line("n1", "pass", 120) + "\n" + result_line("n2", "fail", std::nullopt) + "\n" +
             result_line("n3", "pass", 80) + "\n" + result_line("n4", "fail", 100.5) + "\n");
    const auto &p = r.m.summary().power;
    EXPECT_EQ(p.count, 3U);
    EXPECT_DOUBLE_EQ(p.min_w, 80);
    EXPECT_DOUBLE_EQ(p.median_w, 100.5);
    EXPECT_DOUBLE_EQ(p.max_w, 120);
    // The distances from 100.5 are 19.5, 20.5 and 0; the middle one is 19.5. This is the raw
    // value, without any scaling.
    EXPECT_DOUBLE_EQ(p.mad_w, 19.5);
    EXPECT_TRUE(p.judged);
}

// Warnings and unexpected nodes that pass leave the status at 0; a failure, a missing node or an
// unreadable line sets it to 1. With no expected nodes, none can be missing.
TEST(report, exit_status_of_whole_runs) {
    struct case_t {
        const char *what;
        std::string text;
        std::vector<std::string> expect;
        int want;
    };
    const std::string n1 = result_line("n1", "pass", 100) + "\n";
    const std::string n2 = result_line("n2", "pass", 101) + "\n";
    // The line itself says pass and only its check warns, so the node is a warning by the merger's
    // own reading of the checks.
    const std::string n2_warn = result_line("n2", "pass", 101, {{"reinit", "warn", "w"}}) + "\n";
    const std::string n2_fail = result_line("n2", "fail", 101, {{"init", "fail", "f"}}) + "\n";
    const case_t cases[] = {
        {"all passed", n1 + n2, {"n1", "n2"}, 0},
        {"warnings allowed", n1 + n2_warn, {"n1", "n2"}, 0},
        {"one failed", n1 + n2_fail, {"n1", "n2"}, 1},
        {"one missing", n1, {"n1", "n2"}, 1},
        {"no expect, all passed", n1 + n2, {}, 0},
        {"an unexpected node that passed", n1 + n2, {"n1"}, 0},
        {"a bad line", n1 + n2 + "{\n", {"n1", "n2"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        merged r(c.text, c.expect);
        EXPECT_EQ(r.m.exit_status(), c.want);
    }
}

TEST(report, modelled_and_synthetic_figures_stand_apart_from_measured_ones) {
    using zel::cluster::figure_kind;
    // Three measured nodes near 300 W, two modelled near 60 W, one synthetic: a modelled figure
    // that joined the measured ones would move their median and make outliers of them.
    const std::string text = result_line("n1", "pass", 300, {}, measured_by("counter")) + "\n" +
                             result_line("n2", "pass", 302, {}, measured_by("integrated")) + "\n" +
                             result_line("n3", "pass", 298) + "\n" +
                             result_line("n4", "pass", 58, {}, measured_by("model")) + "\n" +
                             result_line("n5", "pass", 61, {}, measured_by("model")) + "\n" +
                             result_line("n6", "pass", 100, {}, measured_by("synthetic")) + "\n";
    merged r(text);
    struct want_t {
        const char *node;
        figure_kind kind;
    };
    // n3 has no "measurement" at all and still counts as measured, so lines without that object
    // keep their place in the main statistics.
    const want_t want[] = {{"n1", figure_kind::measured}, {"n2", figure_kind::measured},
                           {"n3", figure_kind::measured}, {"n4", figure_kind::modelled},
                           {"n5", figure_kind::modelled}, {"n6", figure_kind::synthetic}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.node);
        ASSERT_NE(r.row(w.node), nullptr);
        EXPECT_EQ(r.row(w.node)->kind, w.kind);
        EXPECT_FALSE(r.row(w.node)->outlier);
    }
    const auto &s = r.m.summary();
    EXPECT_EQ(s.modelled, 2U);
    EXPECT_EQ(s.synthetic, 1U);
    EXPECT_EQ(s.power.count, 3U);
    // Only 298, 300 and 302 take part. With all six figures in one group the median would be 199,
    // between 100 and 298.
    EXPECT_DOUBLE_EQ(s.power.median_w, 300);
    EXPECT_EQ(s.power_modelled.count, 2U);
    EXPECT_DOUBLE_EQ(s.power_modelled.min_w, 58);
    EXPECT_EQ(s.power_synthetic.count, 1U);
    EXPECT_TRUE(s.outliers.empty());
    EXPECT_EQ(r.m.exit_status(), 0);
}

TEST(report, a_plugin_that_did_not_load_or_init_has_no_figures) {
    using zel::cluster::figure_kind;
    // Only a failed load or init takes the figures away. A warning from load or a failure of
    // another check leaves the kind as it was, and a power of 250 W in the line does not bring it
    // back once init has failed.
    struct case_t {
        const char *what;
        std::string line;
        figure_kind want;
    };
    // What the plugin says of its figures counts for nothing when it never ran.
    const case_t cases[] = {
        {"load failed", result_line("n1", "fail", std::nullopt, {{"load", "fail", "no such file"}}),
         figure_kind::none},
        {"init failed, measurement said",
         result_line("n1", "fail", 250, {{"load", "pass", ""}, {"init", "fail", "energy_init returned -1"}},
                     measured_by("counter")),
         figure_kind::none},
        {"init failed, line says pass", result_line("n1", "pass", std::nullopt, {{"init", "fail", "-1"}}),
         figure_kind::none},
        {"load warned", result_line("n1", "pass", 250, {{"load", "warn", "slow"}}), figure_kind::measured},
        {"another check failed", result_line("n1", "fail", 250, {{"power", "fail", "0 W"}}),
         figure_kind::measured},
        {"modelled, init passed", result_line("n1", "pass", 60, {{"init", "pass", ""}}, measured_by("model")),
         figure_kind::modelled},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        merged r(c.line + "\n");
        ASSERT_NE(r.row("n1"), nullptr);
        EXPECT_EQ(r.row("n1")->kind, c.want);
        EXPECT_EQ(r.m.summary().none, c.want == figure_kind::none ? 1U : 0U);
        // A figure of a plugin that did not run is never measured power.
        EXPECT_EQ(r.m.summary().power.count, c.want == figure_kind::measured ? 1U : 0U);
    }
}

// The names taken for "did not load" are the checker's own, from its table of checks.
TEST(report, the_checks_that_leave_no_figures_are_checks_of_the_checker) {
    namespace fields = zel::result_fields;
    // Each entry of the table becomes its id as a quoted string, and the stage is dropped. The
    // list follows the table by itself, so renaming load or init there makes this test fail
    // instead of letting the merger silently stop recognising them.
    const std::vector<std::string_view> checker = {
#define ENT_CHECK(id, stage) #id,
#include "../../src/tools/plugin_check/checks.def"
    };
    for (std::string_view name : {fields::check_load, fields::check_init})
        EXPECT_NE(std::find(checker.begin(), checker.end(), name), checker.end()) << name;
}

TEST(report, compare_ratios_and_the_nodes_whose_ratio_stands_apart) {
    // Together with the 1.5 of n6 the median is 1.015 and the median distance 0.02. n4 lies 0.005
    // away and stays in; n5 at 0.185 and n6 at 0.485 stand apart.
    const double ratios[] = {1.01, 0.99, 1.00, 1.02, 1.20};
    std::string text;
    for (size_t i = 0; i < std::size(ratios); ++i)
        text += result_line("n" + std::to_string(i + 1), "pass", 250, {},
                            compared_with("/opt/zel/energy/energy_hwmon.so", ratios[i])) +
                "\n";
    // A pair the checker judged apart is a note of its node; a pair without a ratio is kept.
    text += result_line("n6", "fail", 250, {},
                        compared_with("/opt/zel/energy/energy_dcmi.so", 1.5, "fail", "reads 50 % above")) +
            "\n";
    text +=
        result_line("n7", "pass", 250, {}, compared_with("/opt/zel/energy/energy_dcmi.so", std::nullopt)) +
        "\n";
    merged r(text);
    ASSERT_TRUE(r.m.problems().empty()) << r.m.problems()[0].message;
    const auto &s = r.m.summary();
    // Six ratios from seven nodes, taken together over both plugins compared with. n7 has a pair
    // but no ratio, so it is kept in its row without entering the statistics.
    EXPECT_EQ(s.ratio.count, 6U);
    EXPECT_EQ(s.ratio_outliers, (std::vector<std::string>{"n5", "n6"}));
    EXPECT_TRUE(r.row("n5")->ratio_outlier);
    EXPECT_FALSE(r.row("n4")->ratio_outlier);
    ASSERT_EQ(r.row("n7")->compare.size(), 1U);
    EXPECT_FALSE(r.row("n7")->compare[0].ratio.has_value());
    ASSERT_EQ(r.row("n6")->notes.size(), 1U);
    // The note is named after the last part of the plugin's path only, and carries the detail of
    // the pair.
    EXPECT_EQ(r.row("n6")->notes[0].name, "compare energy_dcmi.so");
    EXPECT_EQ(r.row("n6")->notes[0].detail, "reads 50 % above");
    EXPECT_EQ(r.row("n6")->verdict, node_verdict::fail);
    EXPECT_EQ(r.m.exit_status(), 1);
    // Agreeing ratios fail nothing.
    merged agree(result_line("a1", "pass", 250, {}, compared_with("o.so", 1.0)) + "\n" +
                 result_line("a2", "pass", 250, {}, compared_with("o.so", 1.005)) + "\n" +
                 result_line("a3", "pass", 250, {}, compared_with("o.so", 0.998)) + "\n");
    // The median is 1.0 and the distances 0, 0.005 and 0.002, with median 0.002: small differences
    // stay unflagged even where the nodes agree closely.
    EXPECT_TRUE(agree.m.summary().ratio_outliers.empty());
    EXPECT_EQ(agree.m.exit_status(), 0);
}

// Several nodes reporting the same remote source are really showing one reading. An origin that is
// local to a node, such as a device path or an in-band BMC, may be spelled alike on each node
// without being shared.
TEST(report, nodes_reading_one_source_are_named) {
    struct case_t {
        const char *what;
        std::vector<std::pair<const char *, const char *>> nodes; // node, measurement.method/origin
        std::vector<std::string> shared;                          // nodes flagged
    };
    const case_t cases[] = {
        {"one out-of-band BMC for three nodes, another for one",
         {{"n1", "bmc 10.0.0.5:623"},
          {"n2", "bmc 10.0.0.5:623"},
          {"n3", "bmc 10.0.0.5:623"},
          {"n4", "bmc 10.0.0.6:623"}},
         {"n1", "n2", "n3"}},
        {"a device path is each node's own",
         {{"n1", "/sys/class/powercap/intel-rapl:0"}, {"n2", "/sys/class/powercap/intel-rapl:0"}},
         {}},
        {"an in-band BMC is each node's own", {{"n1", "in-band BMC"}, {"n2", "in-band BMC"}}, {}},
        {"no origin said", {{"n1", nullptr}, {"n2", nullptr}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All nodes get the method "integrated", so within a case only the origin can tell them
        // apart.
        std::string text;
        for (const auto &[node, origin] : c.nodes)
            text += result_line(node, "pass", 250, {}, measured_by("integrated", origin)) + "\n";
        merged r(text);
        std::vector<std::string> flagged;
        for (const auto &row : r.m.rows())
            if (row.shared_source)
                flagged.push_back(row.node);
        EXPECT_EQ(flagged, c.shared);
        // One entry stands for the whole group of n1, n2 and n3. The BMC of n4 is used by one node
        // and makes no entry.
        EXPECT_EQ(r.m.summary().shared_sources.size(), c.shared.empty() ? 0U : 1U);
    }
    // A modelled figure reads no device, whatever its origin says.
    merged model(result_line("n1", "pass", 50, {}, measured_by("model", "cpu model")) + "\n" +
                 result_line("n2", "pass", 50, {}, measured_by("model", "cpu model")) + "\n");
    EXPECT_TRUE(model.m.summary().shared_sources.empty());
}

// The silent nodes are expected through expect_with_reason alone, while n1 always reports. The
// status is 0 only when every silent node is allowed: one allowed beside one that is not still
// fails.
TEST(report, busy_and_allowed_nodes_and_the_exit_status) {
    struct expectation {
        const char *node;
        const char *reason;
        bool busy;
        bool allowed;
    };
    struct case_t {
        const char *what;
        std::vector<expectation> silent;
        size_t busy, missing, allowed;
        int want;
    };
    const case_t cases[] = {
        {"a busy node fails the run",
         {{"n2", "busy with other jobs (state allocated)", true, false}},
         1,
         0,
         0,
         1},
        {"a busy node in an allowed state",
         {{"n2", "busy with other jobs (state allocated)", true, true}},
         1,
         0,
         1,
         0},
        {"a drained node allowed", {{"n2", "fan replaced (state drained)", false, true}}, 0, 1, 1, 0},
        {"one allowed, one not",
         {{"n2", "fan replaced (state drained)", false, true},
          {"n3", "not responding (state down*)", false, false}},
         0,
         2,
         1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        merged r(
            [&](zel::cluster::merger &m) {
                m.expect({"n1"});
                for (const auto &e : c.silent)
                    m.expect_with_reason(e.node, e.reason, e.busy, e.allowed);
                m.add_line(result_line("n1", "pass", 100), "in", 1);
            },
            std::nullopt);
        const auto &s = r.m.summary();
        EXPECT_EQ(s.busy, c.busy);
        EXPECT_EQ(s.missing, c.missing);
        // Allowed is no fourth group: it counts nodes already among the busy or missing ones,
        // which is why it is left out of the sum that follows.
        EXPECT_EQ(s.allowed, c.allowed);
        EXPECT_EQ(s.expected, s.reported + s.busy + s.missing);
        EXPECT_EQ(r.m.exit_status(), c.want);
        for (const auto &e : c.silent) {
            ASSERT_NE(r.row(e.node), nullptr);
            EXPECT_EQ(r.row(e.node)->verdict, e.busy ? node_verdict::busy : node_verdict::missing);
            EXPECT_EQ(r.row(e.node)->reason, e.reason);
        }
    }
}

// The bound is inclusive: 3600 s against 3600 s still counts. Without a bound, or without a known
// age, a result is never too old.
TEST(report, a_result_older_than_the_bound_is_missing_with_its_age) {
    struct case_t {
        const char *what;
        std::optional<double> age_s;
        std::optional<double> max_age_s;
        node_verdict want;
        const char *reason;
    };
    const case_t cases[] = {
        {"fresh", 60, 3600, node_verdict::pass, ""},
        {"at the bound", 3600, 3600, node_verdict::pass, ""},
        {"older", 3 * 3600 + 12 * 60 + 5, 3600, node_verdict::missing, "last result 3 h 12 min old (f:1)"},
        {"no bound", 9e6, std::nullopt, node_verdict::pass, ""},
        {"no age known", std::nullopt, 1, node_verdict::pass, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        merged r(
            [&](zel::cluster::merger &m) {
                m.expect({"n1"});
                // The line fails on purpose, with a failed check, so that a result dropped for its
                // age would betray itself if its verdict or notes were carried over.
                m.add_line(result_line("n1", "fail", 100, {{"init", "fail", "old trouble"}}), "f", 1,
                           c.age_s);
            },
            c.max_age_s);
        const auto *row = r.row("n1");
        ASSERT_NE(row, nullptr);
        // In the table pass means only that the result is accepted; an accepted line then shows
        // its own verdict, which is fail. A result of 11525 s is refused and reads "3 h 12 min",
        // the last 5 s being dropped.
        EXPECT_EQ(row->verdict, c.want == node_verdict::pass ? node_verdict::fail : c.want);
        EXPECT_EQ(row->reason, c.reason);
        // An old result's failures are not today's.
        EXPECT_EQ(row->notes.empty(), c.want == node_verdict::missing);
        EXPECT_EQ(r.m.summary().missing, c.want == node_verdict::missing ? 1U : 0U);
    }
}

TEST(report, ages_and_durations_as_people_write_them) {
    struct age_t {
        double seconds;
        const char *text;
    };
    // Ages are cut, not rounded: 59.9 gives 59 s and 3599 gives 59 min. Hours carry minutes and
    // days carry hours, but a second part of zero is left out, and seconds appear only below a
    // minute.
    const age_t ages[] = {{0, "0 s"},     {59.9, "59 s"},
                          {60, "1 min"},  {3599, "59 min"},
                          {3600, "1 h"},  {3 * 3600 + 12 * 60 + 59, "3 h 12 min"},
                          {86400, "1 d"}, {2 * 86400 + 5 * 3600 + 7, "2 d 5 h"}};
    for (const auto &a : ages)
        EXPECT_EQ(zel::cluster::format_age(a.seconds), a.text) << a.seconds;
    struct duration_t {
        const char *text;
        std::optional<double> seconds;
    };
    // An empty optional marks a text that must be refused. Zero is refused with and without a
    // unit, as are fractions, signs, unknown units and a trailing blank. 1234567890 shows that
    // there is an upper bound as well.
    const duration_t durations[] = {
        {"90", 90}, {"90s", 90}, {"90m", 5400}, {"2h", 7200}, {"1d", 86400}, {"0", {}},          {"0h", {}},
        {"", {}},   {"h", {}},   {"1.5h", {}},  {"-1h", {}},  {"2w", {}},    {"1234567890", {}}, {"1h ", {}},
    };
    for (const auto &d : durations) {
        SCOPED_TRACE(d.text);
        auto seconds = zel::cluster::parse_duration(d.text);
        // Must be an ASSERT: once both sides agree, a parsed value guarantees that d.seconds holds
        // one too, and it can be dereferenced below.
        ASSERT_EQ(seconds.ok(), d.seconds.has_value());
        if (seconds)
            EXPECT_EQ(*seconds, *d.seconds);
        else
            EXPECT_EQ(seconds.why(), "\"" + std::string(d.text) +
                                         "\" is not a duration (a whole number above 0 with s, m, h or d)");
    }
}
