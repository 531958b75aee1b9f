// The --output file's path and its write: a reader of the folder sees the old file or the whole
// new one, and a path that a node name would move elsewhere is refused.
#include "admin_support.hpp"
#include "result_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace {

using plugin_check_test::files_in;
using plugin_check_test::slurp;
using testing::HasSubstr;
using zel::plugin_check::check_output_file;
using zel::plugin_check::check_output_folder;
using zel::plugin_check::check_output_pattern;
using zel::plugin_check::expand_output_path;
using zel::plugin_check::write_atomically;
namespace fs = std::filesystem;

TEST(plugin_check_output, pattern_replaces_node_and_percent) {
    struct case_t {
        const char *pattern, *node, *want;
    };
    // A '/' in the pattern itself is allowed, as in "%n/%n.json", where both places get the name.
    // Pairs are read from the left: in "%%n" the first two characters become '%' and the 'n' stays
    // plain text.
    static constexpr case_t cases[] = {
        {"/var/tmp/%n.json", "n042", "/var/tmp/n042.json"},
        {"%n/%n.json", "n1", "n1/n1.json"},
        {"plain.json", "n1", "plain.json"},
        {"100%%-%n", "n7", "100%-n7"},
        {"%%n", "n7", "%n"}, // a literal '%' before an 'n'
        {"%%", "a/b", "%"},  // no %n: the node name is not used, however unsafe
        {"r-%n", "node.example", "r-node.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        auto r = expand_output_path(c.pattern, c.node);
        ASSERT_TRUE(r) << r.why();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(plugin_check_output, unsafe_node_names_are_refused) {
    struct case_t {
        const char *node, *says;
    };
    // The name is judged by itself, not by the path it would give: ".." in this pattern would make
    // the harmless "...json" and is refused all the same. "../etc" gets the '/' reason, as only a
    // whole name of "." or ".." counts as a folder.
    static constexpr case_t cases[] = {
        {"../etc", "it holds a '/'"},
        {"a/b", "it holds a '/'"},
        {"..", "it names a folder"},
        {".", "it names a folder"},
        {"", "it is empty"},
        {"n\n1", "it holds a control character"},
        {"n\x7f", "it holds a control character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        auto r = expand_output_path("/var/tmp/%n.json", c.node);
        ASSERT_FALSE(r) << *r;
        EXPECT_THAT(r.why(), HasSubstr("cannot be put into a file name (" + std::string(c.says) + ")"));
    }
}

TEST(plugin_check_output, bad_patterns_say_what_is_replaced) {
    // "%%%" fails on its last character: the first two make a literal '%', and the third has
    // nothing after it. "%N" shows that case matters.
    for (const char *bad : {"r-%x.json", "r-%", "%N", "%%%"}) {
        SCOPED_TRACE(bad);
        auto checked = check_output_pattern(bad);
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.why(), HasSubstr("only %n (the node name) and %% (a '%') are replaced"));
        auto path = expand_output_path(bad, "n1");
        ASSERT_FALSE(path) << *path;
        // Both functions must give the same reason, so a pattern refused early reads the same as
        // one refused at expansion.
        EXPECT_EQ(path.why(), checked.why());
    }
    auto empty = check_output_pattern("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.why(), "the path is empty");
    EXPECT_TRUE(check_output_pattern("%n-%%.json"));
}

TEST(plugin_check_output, write_replaces_the_file_whole_and_leaves_no_temporary) {
    ent_test_support::temp_dir dir;
    fs::path target = fs::path(dir.path()) / "n1.json";
    auto written = write_atomically(target.string(), "{\"a\":1}\n");
    ASSERT_TRUE(written) << written.why();
    EXPECT_EQ(slurp(target), "{\"a\":1}\n");
    // A shorter text replaces a longer one whole: a new file, not a rewrite.
    std::ofstream(fs::path(dir.path()) / "other") << "kept";
    written = write_atomically(target.string(), "{}\n");
    ASSERT_TRUE(written) << written.why();
    EXPECT_EQ(slurp(target), "{}\n");
    // The exact list proves two things at once: the neighbour is still there, and neither write
    // left a second file.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"n1.json", "other"}));
    // The mode a created file gets, not mkstemp's 0600.
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // umask() can be read only by setting it, so it is put to 0 and restored at once. It belongs
    // to the whole process: a file created by another thread in between would get too wide a mode.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022, for example, the file must have mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The temporary name is no longer than the folder allows, whatever the final name's length.
TEST(plugin_check_output, names_up_to_the_limit_are_written) {
    ent_test_support::temp_dir dir;
    // 255 bytes is the longest file name on common Linux file systems, so a temporary name made by
    // adding a suffix to the final one would fail near the top of this range.
    for (std::size_t length : {1, 247, 248, 249, 254, 255}) {
        SCOPED_TRACE(length);
        std::string target = dir.path() + "/" + std::string(length, 'r');
        auto usable = check_output_file(target);
        EXPECT_TRUE(usable) << usable.why();
        auto written = write_atomically(target, "{}\n");
        ASSERT_TRUE(written) << written.why();
        EXPECT_EQ(slurp(target), "{}\n");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{std::string(length, 'r')}) << "no temporary";
        // Each round expects its own file alone in the folder, so this one has to go before the
        // next length.
        fs::remove(target);
    }
}

TEST(plugin_check_output, a_link_is_replaced_not_followed) {
    ent_test_support::temp_dir dir;
    fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    fs::path link = fs::path(dir.path()) / "result.json";
    // Opening this path for writing would follow the link and put the text into "elsewhere";
    // replacing the name itself leaves that file alone.
    fs::create_symlink(elsewhere, link);
    auto written = write_atomically(link.string(), "{}\n");
    ASSERT_TRUE(written) << written.why();
    EXPECT_EQ(slurp(elsewhere), "untouched");
    // is_symlink looks at the name without following it, so this shows that the link has become a
    // file of its own.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "{}\n");
}

TEST(plugin_check_output, failures_name_the_reason_and_keep_what_was_there) {
    ent_test_support::temp_dir dir;
    fs::path folder_in_the_way = fs::path(dir.path()) / "taken";
    fs::create_directory(folder_in_the_way);
    // A file inside shows that the folder in the way is neither emptied nor replaced when the
    // write fails.
    std::ofstream(folder_in_the_way / "inside") << "kept";
    auto written = write_atomically(folder_in_the_way.string(), "{}\n");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.why(), HasSubstr("Is a directory"));
    EXPECT_EQ(slurp(folder_in_the_way / "inside"), "kept");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"taken"}) << "the temporary file is removed";

    // The parent folder is missing, so the write already stops at creating its temporary file, and
    // the system's reason is passed on with the message.
    written = write_atomically((fs::path(dir.path()) / "missing" / "n1.json").string(), "{}\n");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.why(), HasSubstr("cannot create a temporary file in"));
    EXPECT_THAT(written.why(), HasSubstr("No such file or directory"));

    // A path ending in '/' has no file name left to write to, and gets a reason of its own
    // although the folder exists.
    written = write_atomically(dir.path() + "/", "{}\n");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.why(), HasSubstr("names a folder"));
}

TEST(plugin_check_output, folder_is_checked_before_the_run) {
    ent_test_support::temp_dir dir;
    // n1.json does not exist yet and need not: only the folder part of the path is looked at.
    auto checked = check_output_folder(dir.path() + "/n1.json");
    EXPECT_TRUE(checked) << checked.why();
    // Without a '/' there is no folder part, and the current folder stands in for it.
    checked = check_output_folder("relative.json");
    EXPECT_TRUE(checked) << "the current folder: " << checked.why();
    checked = check_output_folder(dir.path() + "/missing/n1.json");
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.why(), HasSubstr("missing: No such file or directory"));
    // The parent exists here but is a regular file, so a test for existence alone would let it
    // pass.
    fs::path file = fs::path(dir.path()) / "file";
    std::ofstream(file) << "x";
    checked = check_output_folder((file / "n1.json").string());
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.why(), HasSubstr("file is not a folder"));
}

} // namespace
