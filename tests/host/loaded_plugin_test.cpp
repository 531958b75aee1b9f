// One plugin bound and called through the host: its optional exports found once or known missing,
// a failure carrying the plugin's own message within the bound, and the hooks around each call.
// Loading is once per process: each case loads one fixture (a parameter is a case of its own).
#include <host/loaded_plugin.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zel::host;

std::string fixture(const std::string &name) {
    return std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/" + name + ".so";
}

struct exports_case {
    const char *plugin;
    bool source_info;
};

class loaded_plugin_exports : public testing::TestWithParam<exports_case> {};

// What a plugin lacks is said by name and never called; what it has answers.
TEST_P(loaded_plugin_exports, an_optional_export_is_bound_when_present_and_refused_by_name_when_not) {
    const exports_case &c = GetParam();
    std::vector<operation> called;
    loaded_plugin p({[&](operation op) { called.push_back(op); }, {}});
    ASSERT_TRUE(p.load(fixture(c.plugin)));
    ASSERT_TRUE(p.init());
    called.clear();
    EXPECT_EQ(p.has(operation::source_info), c.source_info);
    EXPECT_TRUE(p.has(operation::dc_read));
    auto info = p.source_info();
    ASSERT_EQ(info.ok(), c.source_info) << (info ? "" : info.why());
    if (info) {
        EXPECT_EQ(info->scope, ENERGY_SCOPE_NODE_DC);
        EXPECT_STREQ(info->origin, "the monotonic clock");
    } else {
        EXPECT_EQ(info.why(), "it does not export energy_source_info");
    }
    // Neither fixture saves power limits.
    EXPECT_FALSE(p.has(operation::power_limit_save));
    EXPECT_FALSE(p.has(operation::power_limit_restore));
    char state[64] = {};
    status saved = p.power_limit_save(state, sizeof state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.why(), "it does not export energy_power_limit_save");
    status restored = p.power_limit_restore(state);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.why(), "it does not export energy_power_limit_restore");
    std::vector<operation> want;
    if (c.source_info)
        want.push_back(operation::source_info);
    EXPECT_EQ(called, want);
}

INSTANTIATE_TEST_SUITE_P(fixtures, loaded_plugin_exports,
                         testing::Values(exports_case{"check_sound", true},
                                         exports_case{"check_undescribed", false}),
                         [](const testing::TestParamInfo<exports_case> &i) {
                             return std::string(i.param.plugin);
                         });

// A plugin built against a longer record writes past the one it is given: refused as the checker
// refuses it, whatever it returned, and the host's own memory is untouched.
TEST(loaded_plugin, a_source_record_written_past_its_size_is_refused) {
    loaded_plugin p;
    ASSERT_TRUE(p.load(fixture("check_source_past")));
    ASSERT_TRUE(p.init());
    auto info = p.source_info();
    ASSERT_FALSE(info) << "the record written past was taken";
    EXPECT_EQ(info.why(), "wrote outside its " + std::to_string(sizeof(energy_source_info_t)) +
                              "-byte record: offsets 208 to 215 (8 bytes past its end)");
    // The next call is answered as ever.
    auto units = p.units();
    EXPECT_TRUE(units) << units.why();
}

TEST(loaded_plugin, a_failing_init_carries_its_code_and_state_msg) {
    loaded_plugin p;
    ASSERT_TRUE(p.load(fixture("check_init_fails")));
    status s = p.init();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.why(), "returned -7 (sound: no meter on this node)");
    EXPECT_EQ(p.said(), "sound: no meter on this node");
    // The next call that succeeds leaves no message behind.
    auto units = p.units();
    ASSERT_TRUE(units) << units.why();
    EXPECT_EQ(p.said(), "");
}

TEST(loaded_plugin, a_failed_load_is_the_loaders_message_naming_the_file) {
    loaded_plugin p;
    std::string path = fixture("no_such_plugin");
    status s = p.load(path);
    ASSERT_FALSE(s);
    EXPECT_NE(s.why().find(path), std::string::npos) << s.why();
    EXPECT_EQ(s.why(), p.said());
}

// A message past the bound is cut there, one without a NUL is not read past it; the failure's text
// shows its own (shorter) escaped cut.
TEST(loaded_plugin, state_msg_is_read_no_further_than_the_bound) {
    loaded_plugin p;
    ASSERT_TRUE(p.load(fixture("host_long_messages")));
    ASSERT_TRUE(p.init());
    struct case_t {
        const char *what;
        std::function<std::string()> call; // the failure's text
        const char *code;
        char fill;
    };
    const case_t cases[] = {
        {"unterminated",
         [&] {
             auto r = p.units();
             return r ? std::string() : r.why();
         },
         "-1", 'u'},
        {"over-long",
         [&] {
             auto r = p.datasize();
             return r ? std::string() : r.why();
         },
         "-3", 'd'},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why = c.call();
        EXPECT_EQ(p.said(), std::string(state_msg_bound, c.fill));
        EXPECT_EQ(why, "returned " + std::string(c.code) + " (" + std::string(300, c.fill) + "...)");
    }
}

// Each call between its own before and after, in the order made, a failing one too.
TEST(loaded_plugin, the_hooks_run_around_each_call_in_order) {
    std::vector<std::pair<char, operation>> seen;
    loaded_plugin p({[&](operation op) { seen.emplace_back('<', op); },
                     [&](operation op) { seen.emplace_back('>', op); }});
    ASSERT_TRUE(p.load(fixture("check_sound")));
    ASSERT_TRUE(p.init());
    auto units = p.units();
    ASSERT_TRUE(units) << units.why();
    auto size = p.datasize();
    ASSERT_TRUE(size) << size.why();
    ASSERT_TRUE(p.source_info());
    std::vector<unsigned char> first(*size), second(*size);
    ASSERT_TRUE(p.dc_read(first.data()));
    ASSERT_TRUE(p.dc_read(second.data()));
    ASSERT_TRUE(p.accumulated(first.data(), second.data()));
    // A first sample ahead of the second: the plugin refuses, and the hook still closes the call.
    std::vector<unsigned char> ahead = first;
    std::uint64_t energy = 0;
    std::memcpy(&energy, ahead.data(), sizeof energy);
    ++energy;
    std::memcpy(ahead.data(), &energy, sizeof energy);
    auto refused = p.accumulated(ahead.data(), first.data());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.why(), "returned -1 (sound: the second sample is older than the first)");
    ASSERT_TRUE(p.dispose());
    std::vector<operation> calls = {operation::load,     operation::init,        operation::units,
                                    operation::datasize, operation::source_info, operation::dc_read,
                                    operation::dc_read,  operation::accumulated, operation::accumulated,
                                    operation::dispose};
    std::vector<std::pair<char, operation>> want;
    for (operation op : calls) {
        want.emplace_back('<', op);
        want.emplace_back('>', op);
    }
    EXPECT_EQ(seen, want);
}

// The wrappers outside the set-up: each calls its own operation once, between the hooks, and gives
// what the plugin answered (the fixture's clock in the sample's second word, its fixed period).
TEST(loaded_plugin, each_wrapper_calls_its_operation_and_gives_its_answer) {
    std::vector<operation> before, after;
    loaded_plugin p(
        {[&](operation op) { before.push_back(op); }, [&](operation op) { after.push_back(op); }});
    ASSERT_TRUE(p.load(fixture("check_sound")));
    ASSERT_TRUE(p.init());
    auto size = p.datasize();
    ASSERT_TRUE(size) << size.why();
    std::vector<unsigned char> live(*size), zero(*size);
    ASSERT_TRUE(p.dc_read(live.data()));
    auto word = [](const std::vector<unsigned char> &sample, std::size_t i) {
        std::uint64_t w = 0;
        std::memcpy(&w, sample.data() + i * sizeof w, sizeof w);
        return w;
    };
    struct case_t {
        operation op;
        std::function<std::string()> call; // empty when the answer is right, else what is wrong
    };
    const case_t cases[] = {
        {operation::frequency,
         [&] {
             ulong us = 0;
             status s = p.frequency(us);
             return !s ? s.why() : us == 1000 ? "" : "period " + std::to_string(us);
         }},
        {operation::dc_time_read,
         [&] {
             std::vector<unsigned char> sample(*size);
             auto ms = p.dc_time_read(sample.data());
             return !ms ? ms.why() : *ms == word(sample, 1) ? "" : "time " + std::to_string(*ms);
         }},
        {operation::ac_read,
         [&] {
             std::vector<unsigned char> sample(*size);
             status s = p.ac_read(sample.data());
             return !s ? s.why() : word(sample, 1) != 0 ? "" : "no reading";
         }},
        {operation::to_str,
         [&] {
             char text[256] = {};
             status s = p.to_str(text, live.data());
             std::string want = "sound: " + std::to_string(word(live, 0)) + " mJ at " +
                                std::to_string(word(live, 1)) + " ms";
             return !s ? s.why() : text == want ? "" : std::string(text);
         }},
        {operation::power_limit,
         [&] {
             status s = p.power_limit(100, 0);
             return s ? "" : s.why();
         }},
        {operation::is_null, [&] { return p.is_null(zero.data()) != 0 ? "" : "zero sample taken for live"; }},
        {operation::is_null, [&] { return p.is_null(live.data()) == 0 ? "" : "live sample taken for null"; }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(operation_name(c.op)));
        before.clear();
        after.clear();
        EXPECT_EQ(c.call(), "");
        EXPECT_EQ(before, std::vector<operation>{c.op});
        EXPECT_EQ(after, std::vector<operation>{c.op});
    }
}

// A plugin without the operation: the API's refusal is the failure, and is_null says null.
TEST(loaded_plugin, a_wrapper_of_an_operation_the_plugin_lacks_fails_with_the_apis_answer) {
    loaded_plugin p;
    ASSERT_TRUE(p.load(fixture("host_long_messages")));
    ASSERT_TRUE(p.init());
    unsigned char sample[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char text[64] = {};
    auto why = [](const auto &r) { return r ? std::string() : r.why(); };
    const std::pair<const char *, std::function<std::string()>> cases[] = {
        {"ac_read", [&] { return why(p.ac_read(sample)); }},
        {"dc_time_read", [&] { return why(p.dc_time_read(sample)); }},
        {"to_str", [&] { return why(p.to_str(text, sample)); }},
        {"power_limit", [&] { return why(p.power_limit(100, 0)); }},
    };
    for (const auto &[what, call] : cases) {
        std::string failed = call();
        EXPECT_EQ(failed.rfind("returned ", 0), 0U) << what << ": " << failed;
        EXPECT_NE(p.said(), "") << what;
    }
    EXPECT_NE(p.is_null(sample), 0U);
    EXPECT_EQ(p.said(), "");
}

struct setup_case {
    const char *plugin;
    const char *size_verb;
    const char *why; // empty: set up, with the sound fixture's units and size
    bool initialised;
};

class sampling_set_up : public testing::TestWithParam<setup_case> {};

// Each step that a sampling host cannot do without, refused in the order taken and in its words.
TEST_P(sampling_set_up, a_plugin_is_set_up_or_the_failing_step_says_why) {
    const setup_case &c = GetParam();
    loaded_plugin p;
    ASSERT_TRUE(p.load(fixture(c.plugin)));
    auto setup = set_up_sampling(p, c.size_verb);
    EXPECT_EQ(setup ? std::string() : setup.why(), c.why);
    if (setup) {
        EXPECT_EQ(setup->units, 1000U);
        EXPECT_EQ(setup->size, 16U);
    }
    EXPECT_EQ(p.initialised(), c.initialised);
}

INSTANTIATE_TEST_SUITE_P(
    fixtures, sampling_set_up,
    testing::Values(
        setup_case{"check_sound", "gives", "", true},
        setup_case{"host_long_messages", "gives", "it does not export energy_dc_read", false},
        setup_case{"check_no_accumulated", "gives", "it does not export energy_accumulated", false},
        setup_case{"check_init_fails", "gives", "energy_init returned -7 (sound: no meter on this node)",
                   false},
        setup_case{"check_units_zero", "gives", "energy_units gives 0 units per joule", true},
        setup_case{"meter_size_zero", "reports", "energy_datasize reports 0 bytes", true},
        setup_case{"meter_size_max", "gives", "energy_datasize gives 18446744073709551615 bytes", true}),
    [](const testing::TestParamInfo<setup_case> &i) { return std::string(i.param.plugin); });

TEST(loaded_plugin, each_operation_is_named_by_its_symbol) {
    struct case_t {
        operation op;
        const char *name;
    };
    static constexpr case_t cases[] = {
        {operation::init, "energy_init"},
        {operation::to_str, "energy_to_str"},
        {operation::is_null, "energy_data_is_null"},
        {operation::source_info, "energy_source_info"},
        {operation::power_limit_restore, "energy_power_limit_restore"},
        {operation::load, "energy_load"},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(operation_name(c.op), c.name);
}

} // namespace
