/*
 * Sends debug lines into capture objects and compares what take() hands back, where one debug line
 * shows up as three pieces: prefix, message and newline. The channel is process-wide state, so the
 * test that assigns it puts the old value back, and the one that redirects descriptor 2 does so in
 * a forked child.
 */
#include <common/output/debug.h>

#include <ent_support.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using ent_test_support::debug_capture;
using ent_test_support::message_sink;
using ent_test_support::run_isolated;
using lines = std::vector<std::string>;

TEST(common_debug, line_is_prefix_message_newline_in_three_writes) {
    struct line_case {
        const char *file, *function;
        int line;
        const char *text;
        int number;
        const char *want_prefix, *want_message;
    };
    // The prefix keeps only what follows the last slash of the path: /abs/path/to/x.c becomes x.c.
    // An empty text still gives a message, here |0.
    static const line_case cases[] = {
        {"energy_node.cpp", "energy_init", 57, "plain", 1, "energy_node.cpp:energy_init:57: ", "plain|1"},
        {"src/metrics/energy/energy_node.cpp", "energy_load", 3, "dirs", -1,
         "energy_node.cpp:energy_load:3: ", "dirs|-1"},
        {"/abs/path/to/x.c", "f", 123456, "", 0, "x.c:f:123456: ", "|0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        debug_capture cap;
        ASSERT_TRUE(cap.ok());
        debug_line(c.file, c.function, c.line, "%s|%d", c.text, c.number);
        EXPECT_EQ(cap.take(), (lines{c.want_prefix, c.want_message, "\n"}));
    }
}

TEST(common_debug, macro_names_this_file_function_and_line) {
    debug_capture cap;
    ASSERT_TRUE(cap.ok());
    // This is the line of the first ZEL_DEBUG, and second counts on the other one following
    // directly, so a line inserted between these statements breaks the expected prefixes.
    const int first = __LINE__ + 1;
    ZEL_DEBUG("first %s", "one");
    ZEL_DEBUG("second %d", 2);
    const int second = first + 1;
    // GoogleTest places a TEST body in a method named TestBody, which is the function name the
    // macro reports.
    const std::string here = "debug_line_test.cpp:TestBody:";
    EXPECT_EQ(cap.take(), (lines{here + std::to_string(first) + ": ", "first one", "\n",
                                 here + std::to_string(second) + ": ", "second 2", "\n"}));
}

// C++ code that includes the header keeps its own debug names: the short macro is C's.
#ifdef debug
#error "debug is a macro in C++ code that did not ask for it"
#endif
struct own_debug {
    int calls = 0;
    void debug(int times) { calls += times; }
};

TEST(common_debug, cpp_keeps_its_own_debug_names) {
    own_debug d;
    d.debug(2);
    EXPECT_EQ(d.calls, 2);
}

// The header default sends debug lines to descriptor 2.
TEST(common_debug, default_channel_is_standard_error) {
    run_isolated([] {
        ASSERT_EQ(debug_channel, 2);
        message_sink sink;
        ASSERT_TRUE(sink.ok());
        int saved = dup(2);
        ASSERT_GE(saved, 0);
        // From here until the saved copy is put back, anything written to standard error in this
        // child lands in the sink.
        ASSERT_EQ(dup2(sink.write_end(), 2), 2);
        debug_line("dir/file.cpp", "fn", 8, "to %s", "stderr");
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(sink.take(), (lines{"file.cpp:fn:8: ", "to stderr", "\n"}));
    });
}

// The channel is read at each line: a change takes effect with the next line.
TEST(common_debug, lines_follow_debug_channel) {
    message_sink a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    // Put back before the sinks go out of scope, so that later debug lines do not go to a closed
    // or reused descriptor.
    const int saved = debug_channel;
    debug_channel = a.write_end();
    debug_line("f.c", "one", 1, "to a");
    debug_channel = b.write_end();
    debug_line("f.c", "two", 2, "to b");
    debug_line("f.c", "three", 3, "to b again");
    debug_channel = saved;
    EXPECT_EQ(a.take(), (lines{"f.c:one:1: ", "to a", "\n"}));
    EXPECT_EQ(b.take(), (lines{"f.c:two:2: ", "to b", "\n", "f.c:three:3: ", "to b again", "\n"}));
}
