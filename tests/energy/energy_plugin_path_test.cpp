// The one function that makes "<dir>/energy/<file>", into a string and into a fixed buffer.

#include <metrics/energy/energy_node_internal.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Runs both forms of plugin_path over one table: the first test hands each case a buffer of the
// stated size, the last takes the path as a string. The buffer form returns the length of the
// whole path even when it cuts, so a result not below the size tells the caller that text was
// lost. The guard character fills the buffer before each call, which makes a stray write visible.
constexpr char guard = '#';

struct path_case {
    const char *what;
    std::string_view dir, file;
    std::size_t size;         // of the buffer handed in
    std::string_view written; // what the buffer then holds before its NUL
    std::size_t length;       // the whole path's length, as returned
};

// The lengths add up as 6 for "/opt/p", 8 for "/energy/" and 4 for "a.so", so 18; a size of 18
// leaves 17 characters and the NUL.
const path_case cases[] = {
    {"room for all", "/opt/p", "a.so", 32, "/opt/p/energy/a.so", 18},
    {"exactly room for all and the NUL", "/opt/p", "a.so", 19, "/opt/p/energy/a.so", 18},
    {"one short: the last character goes", "/opt/p", "a.so", 18, "/opt/p/energy/a.s", 18},
    {"cut inside the file name", "/opt/p", "a.so", 16, "/opt/p/energy/a", 18},
    {"cut inside the fixed part", "/opt/p", "a.so", 10, "/opt/p/en", 18},
    {"cut inside the directory", "/opt/p", "a.so", 4, "/op", 18},
    {"room for the NUL only", "/opt/p", "a.so", 1, "", 18},
    {"empty directory and file", "", "", 32, "/energy/", 8},
    {"a directory of no storage at all", std::string_view(), "f", 32, "/energy/f", 9},
    {"separators and '%' kept as they are", "d/%s/", "%n.so", 32, "d/%s//energy/%n.so", 18},
    {"parts with a NUL inside are taken by their length", std::string_view("a\0b", 3), "f", 32,
     std::string_view("a\0b/energy/f", 12), 12},
};

TEST(energy_plugin_path, written_into_a_buffer_cut_as_snprintf_cuts) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::array<char, 40> buffer;
        buffer.fill(guard);
        // Strictly less, so that at least one guard byte lies past the size handed in.
        ASSERT_LT(c.size, buffer.size());
        EXPECT_EQ(zel::energy::plugin_path(c.dir, c.file, buffer.data(), c.size), c.length);
        // Compared by length, since one case holds a NUL inside the path.
        EXPECT_EQ(std::string_view(buffer.data(), c.written.size()), c.written);
        EXPECT_EQ(buffer[c.written.size()], '\0');
        // Starts right after the NUL, so unused room within the size must stay untouched too.
        for (std::size_t i = c.written.size() + 1; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], guard) << "byte " << i << " written";
    }
}

TEST(energy_plugin_path, a_buffer_of_no_bytes_is_left_alone) {
    char byte = guard;
    EXPECT_EQ(zel::energy::plugin_path("/opt/p", "a.so", &byte, 0), 18u);
    EXPECT_EQ(byte, guard);
    // With a size of 0 the pointer may be null; the call still measures the path.
    EXPECT_EQ(zel::energy::plugin_path("/opt/p", "a.so", nullptr, 0), 18u);
}

TEST(energy_plugin_path, as_a_string_the_whole_path) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = zel::energy::plugin_path(c.dir, c.file);
        EXPECT_EQ(path.size(), c.length);
        // Uncut where the buffer had room; else what the buffer kept leads it.
        EXPECT_EQ(std::string_view(path).substr(0, c.written.size()), c.written);
    }
}

} // namespace
