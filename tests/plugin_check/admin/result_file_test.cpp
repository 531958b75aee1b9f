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
using zel::plugin_check::expand_output_path;
using zel::plugin_check::output_folder_error;
using zel::plugin_check::output_pattern_error;
using zel::plugin_check::write_atomically;
namespace fs = std::filesystem;

TEST(plugin_check_output, pattern_replaces_node_and_percent) {
    struct case_t {
        const char *pattern, *node, *want;
    };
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
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.path, c.want);
    }
}

TEST(plugin_check_output, unsafe_node_names_are_refused) {
    struct case_t {
        const char *node, *says;
    };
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
        EXPECT_EQ(r.path, "");
        EXPECT_THAT(r.error, HasSubstr("cannot be put into a file name (" + std::string(c.says) + ")"));
    }
}

TEST(plugin_check_output, bad_patterns_say_what_is_replaced) {
    for (const char *bad : {"r-%x.json", "r-%", "%N", "%%%"}) {
        SCOPED_TRACE(bad);
        auto why = output_pattern_error(bad);
        ASSERT_TRUE(why.has_value());
        EXPECT_THAT(*why, HasSubstr("only %n (the node name) and %% (a '%') are replaced"));
        EXPECT_NE(expand_output_path(bad, "n1").error, "");
    }
    EXPECT_EQ(output_pattern_error(""), "the path is empty");
    EXPECT_FALSE(output_pattern_error("%n-%%.json").has_value());
}

TEST(plugin_check_output, write_replaces_the_file_whole_and_leaves_no_temporary) {
    ent_test_support::temp_dir dir;
    fs::path target = fs::path(dir.path()) / "n1.json";
    ASSERT_FALSE(write_atomically(target.string(), "{\"a\":1}\n").has_value());
    EXPECT_EQ(slurp(target), "{\"a\":1}\n");
    // A shorter text replaces a longer one whole: a new file, not a rewrite.
    std::ofstream(fs::path(dir.path()) / "other") << "kept";
    ASSERT_FALSE(write_atomically(target.string(), "{}\n").has_value());
    EXPECT_EQ(slurp(target), "{}\n");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"n1.json", "other"}));
    // The mode a created file gets, not mkstemp's 0600.
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(plugin_check_output, a_link_is_replaced_not_followed) {
    ent_test_support::temp_dir dir;
    fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    fs::path link = fs::path(dir.path()) / "result.json";
    fs::create_symlink(elsewhere, link);
    ASSERT_FALSE(write_atomically(link.string(), "{}\n").has_value());
    EXPECT_EQ(slurp(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "{}\n");
}

TEST(plugin_check_output, failures_name_the_reason_and_keep_what_was_there) {
    ent_test_support::temp_dir dir;
    fs::path folder_in_the_way = fs::path(dir.path()) / "taken";
    fs::create_directory(folder_in_the_way);
    std::ofstream(folder_in_the_way / "inside") << "kept";
    auto why = write_atomically(folder_in_the_way.string(), "{}\n");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr("Is a directory"));
    EXPECT_EQ(slurp(folder_in_the_way / "inside"), "kept");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"taken"}) << "the temporary file is removed";

    why = write_atomically((fs::path(dir.path()) / "missing" / "n1.json").string(), "{}\n");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr("cannot create a temporary file in"));
    EXPECT_THAT(*why, HasSubstr("No such file or directory"));

    why = write_atomically(dir.path() + "/", "{}\n");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr("names a folder"));
}

TEST(plugin_check_output, folder_is_checked_before_the_run) {
    ent_test_support::temp_dir dir;
    EXPECT_FALSE(output_folder_error(dir.path() + "/n1.json").has_value());
    EXPECT_FALSE(output_folder_error("relative.json").has_value()) << "the current folder";
    auto why = output_folder_error(dir.path() + "/missing/n1.json");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr("missing: No such file or directory"));
    fs::path file = fs::path(dir.path()) / "file";
    std::ofstream(file) << "x";
    why = output_folder_error((file / "n1.json").string());
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr("file is not a folder"));
}

} // namespace
