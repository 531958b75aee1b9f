// The host's text for labels and lines of a bounded size: never longer than the bound, never a
// character cut in two, and UTF-8 whatever a plugin wrote.
#include <host/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace zel::host;

bool is_utf8(std::string_view s) {
    return valid_utf8(s) == s;
}

TEST(host_text, printable_within_never_passes_its_bound_nor_cuts_a_character) {
    struct case_t {
        std::string in;
        std::size_t max;
        std::string want;
    };
    const std::string euro = "\xe2\x82\xac";
    auto euros = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += euro;
        return s;
    };
    const case_t cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"}, // no mark when all of it fits
        {"abcdefghijk", 10, "abcdefg..."},
        // An escape taken whole or not at all: that of 0x01 is four bytes.
        {"ab\x01"
         "cdefgh",
         9, "ab\\x01..."},
        {"abc\x01"
         "defgh",
         9, "abc..."},
        // Three-byte characters at the cut: the last whole one that leaves room for the mark.
        {"a" + euros(4), 10, "a" + euros(2) + "..."},
        // Escapes early push a character across the bound, as in an origin of 128 bytes.
        {"\x01\x01" + euros(40), 127, "\\x01\\x01" + euros(38) + "..."},
        {"abc", 2, ""}, // no room even for the mark
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " within " + std::to_string(c.max));
        std::string got = printable_within(c.in, c.max);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), c.max);
        EXPECT_TRUE(is_utf8(got)) << got;
    }
}

TEST(host_text, valid_utf8_replaces_each_stray_byte_and_keeps_the_rest) {
    const std::string fffd = "\xef\xbf\xbd";
    struct case_t {
        std::string in, want;
    };
    const case_t cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xf0\x9f\x94\x8b", "\xf0\x9f\x94\x8b"},
        {"cut\xe2\x82", "cut" + fffd + fffd}, // a character cut in two
        {"a\xff"
         "b",
         "a" + fffd + "b"},                   // a byte that is never UTF-8
        {"\xc0\xaf", fffd + fffd},            // an overlong form
        {"\xed\xa0\x80", fffd + fffd + fffd}, // a surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(valid_utf8(c.in), c.want);
    }
}

} // namespace
