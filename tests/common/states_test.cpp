/*
 * Pins down the process-wide state that the common code shares with plugins: the values it starts
 * with, the fixed error texts, and how state_msg, state_buffer and intern_error_num change as
 * calls fail or succeed. Formatting fills state_buffer and points state_msg at it, and a later
 * success leaves that pointer and text alone. Since these variables outlive a test, the scenarios
 * that change them run through run_isolated in forked children, and the parent keeps its start
 * values for the first test.
 */
#include <common/hardware/topology.h>
#include <common/output/debug.h>
#include <common/output/error.h>
#include <common/output/log.h>
#include <common/output/timestamp.h>
#include <common/output/verbose.h>
#include <common/states.h>
#include <common/states_format.hpp>
#include <common/string_enhanced.h>
#include <common/system/symplug.h>
#include <common/system/time.h>
#include <common/utils/string.h>
#include <metrics/energy/energy_node.h>

#include <ent_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

using ent_test_support::run_isolated;

namespace {

// Looks at all n bytes and not just the first, so text left behind a leading terminator is found
// too. With n of 0 it returns true.
bool all_zero(const char *p, size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

} // namespace

// Every scenario that fails on purpose runs in a child, so this process still holds the values
// it started with.
TEST(common_states, start_values) {
    EXPECT_EQ(state_msg, nullptr);
    EXPECT_TRUE(all_zero(state_buffer, sizeof state_buffer));
    EXPECT_EQ(state_no, 0);
    EXPECT_EQ(intern_error_num, 0);

    struct int_case {
        const char *name;
        int value, want;
    };
    // The values are copied when the array is built, so the loop compares a snapshot taken at that
    // moment.
    const int_case ints[] = {
        {"debug_channel", debug_channel, 2}, {"error_channel", error_channel, 2},
        {"error_enabled", error_enabled, 1}, {"verb_channel", verb_channel, 2},
        {"verb_enabled", verb_enabled, 1},   {"verb_level", verb_level, 0},
        {"warn_channel", warn_channel, 2},   {"log_bypass", log_bypass, 0},
        {"time_enabled", time_enabled, 0},   {"TPSelect.core", TPSelect.core, 1},
        {"TPSelect.l3", TPSelect.l3, 2},     {"TPSelect.socket", TPSelect.socket, 3},
        {"TPGroup.value", TPGroup.value, 1}, {"TPGroup.merge", TPGroup.merge, 2},
    };
    for (const auto &c : ints) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, c.want);
    }
    EXPECT_EQ(tm_log, nullptr);
    EXPECT_EQ(time_log, 0);
    EXPECT_TRUE(all_zero(s_log, sizeof s_log));
    EXPECT_TRUE(all_zero(tprintf_ibuf, sizeof tprintf_ibuf));
    EXPECT_TRUE(all_zero(tprintf_obuf, sizeof tprintf_obuf));
}

TEST(common_states, generr_texts_by_name_and_position) {
    struct member_case {
        const char *generr_s::*member;
        const char *text;
    };
    static const member_case members[] = {
        {&generr_s::api_undefined, "the API is undefined"},
        {&generr_s::api_incompatible, "current hardware is not supported by the API"},
        {&generr_s::api_uninitialized, "the API is not initialized"},
        {&generr_s::api_initialized, "the API is already initialized"},
        {&generr_s::alloc_error, "error ocurred during allocation"},
        {&generr_s::input_null, "an argument of the input is NULL"},
        {&generr_s::input_uninitialized, "an argument is not initialized"},
        {&generr_s::lock, "error while using mutex_lock"},
        {&generr_s::context_null, "context can not be null"},
        {&generr_s::arg_outbounds, "argument out of bounds"},
        {&generr_s::cpu_invalid, "invalid CPU"},
        {&generr_s::no_permissions, "not enough privileges to perform this action."},
        {&generr_s::not_found, "Not found"},
    };
    // A plugin built against the header sees the record as 13 text pointers in a row.
    ASSERT_EQ(sizeof Generr, 13 * sizeof(const char *));
    // The size check above must come first: it makes sure that reading 13 pointers through this
    // view stays inside Generr. The rows of members have to follow the order of the record,
    // because row i is compared with slot i.
    const auto *by_position = reinterpret_cast<const char *const *>(&Generr);
    for (size_t i = 0; i < std::size(members); ++i) {
        SCOPED_TRACE(testing::Message() << "member " << i << ": " << members[i].text);
        const char *by_name = Generr.*members[i].member;
        ASSERT_NE(by_name, nullptr);
        EXPECT_STREQ(by_name, members[i].text);
        // Compares the pointers, not the texts: a member that moved to another slot fails here
        // even though its text by name is still right.
        EXPECT_EQ(by_position[i], by_name);
    }
}

TEST(common_states, xsnsize_returns_its_argument) {
    // Besides ordinary sizes this covers both ends of the range, 0 and SIZE_MAX, where any
    // rounding or added header would show.
    for (size_t size : {size_t{4096}, size_t{0}, size_t{1}, size_t{64}, SIZE_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(xsnsize(size), size);
    }
}

TEST(common_states, formatted_text_is_cut_at_4095_characters) {
    // A failed ASSERT leaves only this lambda. run_isolated then finds the recorded failure, the
    // child exits with status 1, and the test fails in the parent.
    run_isolated([] {
        struct len_case {
            size_t length, kept;
        };
        // Longest first: each shorter text must end at its own terminator, not the previous one's.
        static constexpr len_case cases[] = {
            {10000, 4095}, {4097, 4095}, {4096, 4095}, {4095, 4095}, {4094, 4094}, {1, 1}, {0, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "text of " << c.length << " characters");
            std::string text(c.length, 'x');
            // A repeating alphabet instead of a single letter, so that shifted or misplaced
            // characters show up in the comparison and not only a wrong length.
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char>('a' + i % 26);
            // Cleared on each round, so that the next check proves this call set the pointer and
            // not an earlier one.
            state_msg = nullptr;
            zel::state_format("%s", text.c_str());
            ASSERT_EQ(state_msg, state_buffer);
            ASSERT_EQ(std::strlen(state_buffer), c.kept);
            EXPECT_EQ(std::string(state_buffer), text.substr(0, c.kept));
        }
        // The cut applies to the formatted result, arguments included.
        std::string pad(4090, 'p');
        zel::state_format("%s %d %s", pad.c_str(), 123456, "tail");
        // The 4090 characters of padding leave room for 5 more: the space and 1234. The rest of
        // the number and the tail are dropped.
        EXPECT_EQ(std::string(state_buffer), pad + " 1234");
        zel::state_format("%d%%", 42);
        EXPECT_STREQ(state_msg, "42%");
    });
}

// Each step runs after the previous one in the same process: a success leaves the message of the
// most recent failure in place.
TEST(common_states, success_leaves_the_last_failure_text) {
    run_isolated([] {
        ehandler_t eh{};
        uint units = 0;
        // The single entry is null. With a count of 0 it does not make symplug_test fail, with a
        // count of 1 it does, so both outcomes come from the same array.
        void *calls[1] = {nullptr};
        timestamp ts{};
        struct step {
            const char *what;
            std::function<state_t()> call;
            state_t want;
            const char *want_msg;
        };
        // The order of the rows matters: each expected message is the one left by the latest row
        // that set a text. The first row sets the undefined API text, which three successes keep,
        // and energy_load of null replaces it for the rest.
        const step steps[] = {
            {"energy_units without plugin", [&] { return energy_units(&eh, &units); }, ST_UNDEFINED,
             "the API is undefined"},
            {"symplug_test of 0 entries", [&] { return symplug_test(calls, 0); }, ST_SUCCESS,
             "the API is undefined"},
            {"energy_dispose without plugin", [&] { return energy_dispose(&eh); }, ST_SUCCESS,
             "the API is undefined"},
            {"energy_handler_clean", [&] { return energy_handler_clean(&eh); }, ST_SUCCESS,
             "the API is undefined"},
            {"energy_load of null", [&] { return energy_load(nullptr); }, ST_ERROR,
             "Trying to load NULL energy plugin"},
            {"time stamps and xsnsize",
             [&] {
                 timestamp_getprecise(&ts);
                 timestamp_diff(&ts, &ts, 1000);
                 // xsnsize(0) gives 0, which stands in as the step's state; what matters in this
                 // row is that the message survives the calls.
                 return static_cast<state_t>(xsnsize(0));
             },
             ST_SUCCESS, "Trying to load NULL energy plugin"},
            // Fails without a message of its own.
            {"symplug_test of a null entry", [&] { return symplug_test(calls, 1); }, ST_ERROR,
             "Trying to load NULL energy plugin"},
        };
        for (const auto &s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(s.call(), s.want);
            ASSERT_NE(state_msg, nullptr);
            EXPECT_STREQ(state_msg, s.want_msg);
        }
    });
}

TEST(common_states, intern_error_num_is_cleared_only_by_the_missing_plugin_failure) {
    // Nonzero values tell a cleared number from an untouched one, which the 0 row alone could not.
    // Each value gets its own child, so no round sees what the one before left.
    for (int before : {7, -1, 0, 123456}) {
        SCOPED_TRACE(testing::Message() << "intern_error_num held " << before);
        run_isolated([before] {
            ehandler_t eh{};
            uint units = 0;
            intern_error_num = before;
            // These three calls fail on null arguments and load nothing, so the number must still
            // hold its old value and energy_initialization below still finds no plugin.
            EXPECT_EQ(energy_load(nullptr), ST_ERROR);
            EXPECT_EQ(energy_init(nullptr, &eh), ST_ERROR);
            EXPECT_EQ(energy_units(nullptr, &units), ST_UNDEFINED);
            EXPECT_EQ(intern_error_num, before);
            // The only call here that resets the number: with 7 stored before, it reads 7 up to
            // this line and 0 after it.
            EXPECT_EQ(energy_initialization(&eh), ST_NOT_INITIALIZED);
            EXPECT_STREQ(state_msg, "Energy plugin not loaded");
            EXPECT_EQ(intern_error_num, 0);
        });
    }
}
