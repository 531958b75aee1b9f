// Prometheus's answers read: matrices and vectors, its errors in its own words, bodies that are
// not its JSON; the quoting of node names and the password file's checks.
#include "prometheus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zel::job_report;

// Prometheus sends each sample as a pair of a numeric time and a quoted value, so the parser has
// to turn "NaN" and "+Inf" into doubles as well as plain decimals. Such a sample comes through as
// it is and does not fail the answer.
TEST(job_report_prometheus, reads_matrices_and_vectors) {
    auto m = parse_query_answer(
        R"({"status":"success","data":{"resultType":"matrix","result":[
            {"metric":{"__name__":"energy_node_energy_joules_total","node":"n1","plugin":"energy_dummy"},
             "values":[[1766339769.123,"100"],[1766339770.123,"200.5"]]},
            {"metric":{"node":"n2"},"values":[[1766339769,"NaN"]]}]}})",
        200);
    ASSERT_TRUE(m) << m.why();
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[0].labels.at("node"), "n1");
    ASSERT_EQ((*m)[0].samples.size(), 2u);
    // The fraction of the time must survive: at this size a double still resolves well under a
    // microsecond, so .123 is kept.
    EXPECT_DOUBLE_EQ((*m)[0].samples[1].t_s, 1766339770.123);
    EXPECT_DOUBLE_EQ((*m)[0].samples[1].v, 200.5);
    EXPECT_TRUE(std::isnan((*m)[1].samples[0].v));
    // A vector's series has one "value" pair where a matrix has a "values" list. Both come out as
    // a series with samples, here just one, so a caller reads them alike.
    auto v = parse_query_answer(R"({"status":"success","data":{"resultType":"vector","result":[
        {"metric":{"node":"n1"},"value":[5,"+Inf"]}]}})",
                                200);
    ASSERT_TRUE(v) << v.why();
    EXPECT_TRUE(std::isinf((*v)[0].samples[0].v));
    // An answer without series is a success with an empty list; only the caller can tell whether
    // that matters.
    auto empty =
        parse_query_answer(R"({"status":"success","data":{"resultType":"matrix","result":[]}})", 200);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(job_report_prometheus, says_what_went_wrong) {
    struct error_case {
        const char *body;
        long status;
        const char *says;
    };
    // Three kinds of failure: Prometheus's own error JSON, whose text, type and status are passed
    // on; bodies that are not its JSON, where "[1,2]" parses but is no object; and answers of
    // status 200 whose data has the wrong shape. A pair with no value and a pair with a value that
    // is no number give the same message.
    const error_case cases[] = {
        {R"({"status":"error","errorType":"bad_data","error":"1:28: parse error: unexpected \"}\""})", 400,
         "Prometheus: 1:28: parse error: unexpected \"}\" (bad_data, HTTP status 400)"},
        {R"({"status":"error","errorType":"execution","error":"query processing would load too many samples into memory"})",
         422, "too many samples"},
        {R"({"status":"error"})", 503, "Prometheus: no reason given"},
        {"404 page not found\n", 404, "HTTP status 404, not Prometheus's JSON: \"404 page not found"},
        {"", 502, "HTTP status 502, not Prometheus's JSON"},
        {"[1,2]", 200, "not Prometheus's JSON"},
        {R"({"status":"success"})", 200, "no data.result"},
        {R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})", 200, "a scalar"},
        {R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1]]}]}})", 200,
         "not [time, \"value\"]"},
        {R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1,"x"]]}]}})", 200,
         "not [time, \"value\"]"},
        {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{}}]}})", 200, "no values"},
        {R"({"status":"success","data":{"resultType":"vector","result":[7]}})", 200, "not a series"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_query_answer(c.body, c.status);
        ASSERT_FALSE(r);
        EXPECT_NE(r.why().find(c.says), std::string::npos) << r.why();
    }
}

TEST(job_report_prometheus, quotes_names_for_promql_and_urls) {
    // The dot and the plus are escaped to match only themselves; a bare n.2 would also match nx2.
    // The doubled backslash is C++ quoting, the result holds one.
    EXPECT_EQ(regex_of({"n1", "n.2", "a+b"}), "n1|n\\.2|a\\+b");
    EXPECT_EQ(regex_of({}), "");
    EXPECT_EQ(url_encode("up{node=~\"n1|n2\"}[30s]"), "up%7Bnode%3D~%22n1%7Cn2%22%7D%5B30s%5D");
}

TEST(job_report_prometheus, a_password_file_must_be_private) {
    std::string dir_t = (std::filesystem::temp_directory_path() / "job_report_pw_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_t.data()), nullptr);
    std::filesystem::path dir = dir_t;
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode changes. Setting the mode last lets a 0400 file be written at all, and chmod is not
    // narrowed by the umask.
    auto file = [&](const char *name, const char *text, mode_t mode) {
        std::filesystem::path p = dir / name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p.string();
    };
    // Only the first line is the password, without its line end, be it LF or CRLF.
    auto good = read_password_file(file("good", "s3cret\nignored\n", 0600));
    ASSERT_TRUE(good) << good.why();
    EXPECT_EQ(*good, "s3cret");
    auto crlf = read_password_file(file("crlf", "s3cret\r\n", 0400));
    ASSERT_TRUE(crlf) << crlf.why();
    EXPECT_EQ(*crlf, "s3cret");
    struct bad_case {
        std::string path;
        const char *says;
    };
    // Group and others are tried apart, since either read bit alone must be enough to refuse. "\n"
    // is a file with an empty first line, and 5000 bytes exceed the limit of 4096.
    const bad_case bad[] = {
        {file("group", "x\n", 0640), "group or others may read"},
        {file("others", "x\n", 0604), "group or others may read"},
        {file("empty", "\n", 0600), "empty"},
        {(dir / "none").string(), "No such file"},
        {dir.string(), "not a regular file"},
        {file("long", std::string(5000, 'x').c_str(), 0600), "longer than 4 KiB"},
    };
    for (const bad_case &c : bad) {
        SCOPED_TRACE(c.path);
        auto r = read_password_file(c.path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.why().find(c.says), std::string::npos) << r.why();
    }
    // The link points at the file accepted above, so the link itself is the only reason left to
    // refuse.
    std::filesystem::create_symlink(dir / "good", dir / "link");
    EXPECT_FALSE(read_password_file((dir / "link").string())) << "a link is not followed";
    std::filesystem::remove_all(dir);
}

} // namespace
