/*
 * Covers turning a bracketed node list into names, turning names back into a list, and the order
 * of node names. hostlist_expand appends to a vector the caller owns and returns a result that
 * tests as a bool and gives its reason through why(). hostlist_compress is checked by its exact
 * text and by expanding that text again. node_name_less fixes the order by hand-written pairs, and
 * node_sort_key is then held to it.
 */
#include "hostlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using zel::cluster::hostlist_compress;
using zel::cluster::hostlist_expand;
using zel::cluster::node_name_less;
using zel::cluster::node_sort_key;
using names_t = std::vector<std::string>;

// The low bound of a range sets the padding: [08-10] gives 08, 09, 10 while [8-10] gives 8, 9, 10.
// Two brackets in one name multiply, the right one varying fastest. Blanks, tabs and newlines
// separate names as commas do, and empty items are skipped.
TEST(hostlist, expands_slurm_syntax) {
    struct case_t {
        const char *list;
        names_t want;
    };
    const case_t cases[] = {
        {"n1", {"n1"}},
        {"n[1-3]", {"n1", "n2", "n3"}},
        {"n[001-003]", {"n001", "n002", "n003"}},
        {"n[8-10]", {"n8", "n9", "n10"}},
        {"n[08-10]", {"n08", "n09", "n10"}},
        {"n[098-101]", {"n098", "n099", "n100", "n101"}},
        {"a[1-3,7],b5", {"a1", "a2", "a3", "a7", "b5"}},
        {"r[1-2]-n[01-02]", {"r1-n01", "r1-n02", "r2-n01", "r2-n02"}},
        {"n[00-01]x", {"n00x", "n01x"}},
        {"[1-2]", {"1", "2"}},
        {"n[7]", {"n7"}},
        {" n1 , n2\tn3\n", {"n1", "n2", "n3"}},
        {"n1,,n2,", {"n1", "n2"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        names_t names;
        auto listed = hostlist_expand(c.list, names);
        ASSERT_TRUE(listed) << listed.why();
        EXPECT_EQ(names, c.want);
    }
}

// Nineteen ranges whose sizes add up to 2^64 + 5: eighteen of 10^18 names and one of
// 446744073709551621. A sum that wrapped would say 5 names and go on to expand them all.
static std::string ranges_past_two_to_the_64() {
    // Each bound has 18 digits at most, so the digit limit does not refuse the list before the
    // sizes are added up.
    std::string list = "n[";
    for (int i = 0; i < 18; ++i)
        list += "0-999999999999999999,";
    return list + "0-446744073709551620]";
}

TEST(hostlist, refuses_bad_lists_and_keeps_what_it_had) {
    static const std::string wrapping = ranges_past_two_to_the_64();
    struct case_t {
        const char *list;
        const char *why;
    };
    const case_t cases[] = {
        {"n[1-", "unclosed '['"},
        {"n]1", "']' without '['"},
        {"n[1[2]]", "nested '['"},
        {"n[]", "empty brackets"},
        {"n[3-1]", "range 3-1 goes down"},
        {"n[a-b]", "\"a-b\" is not a number"},
        {"n[1-]", "\"1-\" is not a number"},
        {"n[1-2,]", "empty range"},
        {"n[1234567890123456789]", "at most 18 digits"},
        {"n[0-2000000]", "expands to more than 1048576 names"},
        // The product is caught before it overflows or allocates.
        {"n[0-999999999999999999][0-999999999999999999]", "expands to more than"},
        {"ok1,n[1-", "\"n[1-\": unclosed '['"},
        {wrapping.c_str(), "expands to more than 1048576 names"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // The vector starts with one name to show that a refusal leaves it alone, even for
        // "ok1,n[1-", where a good item comes before the bad one.
        names_t names = {"kept"};
        auto listed = hostlist_expand(c.list, names);
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.why().find(c.why), std::string::npos) << listed.why();
        EXPECT_EQ(names, names_t{"kept"});
    }
}

// The bound is inclusive and covers the whole vector: 2 names plus 3 makes 5, over 4, and is
// refused; 2 plus 2 makes exactly 4 and passes.
TEST(hostlist, bound_counts_the_names_already_there) {
    names_t names = {"a", "b"};
    EXPECT_FALSE(hostlist_expand("n[1-3]", names, 4));
    EXPECT_EQ(names.size(), 2U);
    auto listed = hostlist_expand("n[1-2]", names, 4);
    EXPECT_TRUE(listed) << listed.why();
    EXPECT_EQ(names.size(), 4U);
}

TEST(hostlist, compresses_into_lists_that_expand_back) {
    struct case_t {
        names_t names;
        const char *want;
    };
    // Only numbers of a fitting width join a range: 9 and 010 follow each other in value but stay
    // apart, as 9 would have to be written 009. Of several numbers in a name, just the last goes
    // into brackets.
    const case_t cases[] = {
        {{"n3", "n1", "n2"}, "n[1-3]"},
        {{"n1", "n3"}, "n[1,3]"},
        {{"n5"}, "n5"},
        {{"n08", "n09", "n10"}, "n[08-10]"},
        {{"n8", "n9", "n10"}, "n[8-10]"},
        {{"n9", "n010"}, "n[9,010]"},
        {{"n1", "n01"}, "n[1,01]"},
        {{"b2", "a1", "b1"}, "a1,b[1-2]"},
        {{"n1", "login", "n2", "n2"}, "login,n[1-2]"},
        {{"r1-n01", "r1-n02", "r2-n01"}, "r1-n[01-02],r2-n01"},
        {{"n1", "n2", "n4", "n5", "n6", "n9"}, "n[1-2,4-6,9]"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        std::string list = hostlist_compress(c.names);
        EXPECT_EQ(list, c.want);
        names_t back;
        auto listed = hostlist_expand(list, back);
        ASSERT_TRUE(listed) << listed.why();
        // Compressing drops duplicates and changes the order, so the round trip is compared as
        // sorted, unique names.
        names_t unique = c.names;
        std::sort(unique.begin(), unique.end());
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        std::sort(back.begin(), back.end());
        EXPECT_EQ(back, unique);
    }
}

TEST(hostlist, sort_keys_order_as_node_names_do) {
    // Each name meets each other one in both directions, and itself. '/' and ':' are the ASCII
    // neighbours of the digits, and the runs of 300 digits are longer than one byte can count and
    // differ in the last digit alone.
    const std::vector<std::string> names = {
        "n9",
        "n10",
        "n1",
        "n01",
        "n001",
        "n2",
        "n",
        "n1a",
        "n1b",
        "a",
        "b",
        "r2-n1",
        "r10-n1",
        "n007",
        "n7",
        "n0",
        "n00",
        "n-1",
        "n.1",
        "n/1",
        "n:1",
        "n1-2",
        "n1-10",
        "x" + std::string(300, '5'),
        "x" + std::string(299, '5') + "6",
        "09",
        "9",
        "",
    };
    for (const auto &a : names)
        for (const auto &b : names) {
            SCOPED_TRACE(testing::Message() << a << " < " << b);
            EXPECT_EQ(node_sort_key(a) < node_sort_key(b), node_name_less(a, b));
        }
}

TEST(hostlist, natural_order_of_node_names) {
    struct case_t {
        const char *a, *b;
        bool less;
    };
    // Digit runs compare by value first, so n01 comes before n2; at equal value the one with fewer
    // zeros in front comes first, so n1 precedes n01. The last pair does not fit a 64-bit integer,
    // so converting the digits would not do.
    const case_t cases[] = {
        {"n9", "n10", true},
        {"n10", "n9", false},
        {"n1", "n01", true},
        {"n01", "n2", true},
        {"n", "n1", true},
        {"n1a", "n1b", true},
        {"a", "b", true},
        {"n2", "n2", false},
        {"r2-n1", "r10-n1", true},
        {"n007", "n7", false},
        {"n99999999999999999999", "n100000000000000000000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " < " << c.b);
        EXPECT_EQ(node_name_less(c.a, c.b), c.less);
    }
}
