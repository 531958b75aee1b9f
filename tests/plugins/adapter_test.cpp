// The adapter that writes the plugins' C entry points, on plugin classes of the test's own: each
// entry point's checks and answers, without loading a plugin.
#include "../../plugins/energy/common/plugin_support.hpp"
#include "../../plugins/energy/common/plugin_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// A null state_msg is turned into an empty string, because building a std::string from a null
// pointer is undefined.
std::string message() {
    return state_msg != nullptr ? state_msg : "";
}

message_buffer<512> probe_fail("probe");
// Refusals by read_settings and start are written here, apart from probe_fail. Calls made after a
// failed init are expected to quote this text.
message_buffer<512> probe_fail_init("probe");

// What the test sets before an energy_init, and what the plugin saw.
struct probe_log {
    // Makes read_settings refuse, so energy_init fails before the plugin could be started.
    bool settings_fail = false;
    bool start_fail = false;
    // Counts calls of stop(), which also shows whether a failed or refused init took a plugin
    // down.
    int stopped = 0;
    // The room the adapter handed to to_str; the entry point itself takes no size.
    size_t to_str_room = 0;
};
// Global because the adapter creates the plugin object and the tests never hold it. Both
// probe_plugin<false> and probe_plugin<true> use it, so it has to be reset between cases.
probe_log probe_state;

// A one-instance plugin whose start and settings fail on demand.
template <bool WhyUnnamed> class probe_plugin {
  public:
    static constexpr const char *name = "probe";
    static constexpr uint unit = 1000;
    static constexpr bool one_instance = true;
    // Selects the wording of the reason given when there is no instance: with true, the leading
    // "probe: " of the stored failure is left out.
    static constexpr bool why_unnamed = WhyUnnamed;
    static auto &fail() noexcept { return probe_fail; }
    static auto &fail_init() noexcept { return probe_fail_init; }

    struct settings {
        ulong first = 0;
    };
    static state_t read_settings(settings &s) {
        if (probe_state.settings_fail)
            return probe_fail_init("probe: the settings are refused");
        // The 7 can be followed through the adapter: start copies it to first_, and read puts it
        // in word 0 of the sample.
        s.first = 7;
        return ST_SUCCESS;
    }
    state_t start(const settings &s) {
        first_ = s.first;
        return probe_state.start_fail ? probe_fail_init("probe: start refused") : ST_SUCCESS;
    }
    void stop() { ++probe_state.stopped; }

    // Two words of eight bytes, matching the two set_word calls in read. Not static, unlike
    // plain_plugin's, so the size is only known through an instance.
    size_t sample_size() const { return 16; }
    state_t read(edata_t emj, ulong *tms) {
        set_word(emj, 0, first_);
        // Word 1 is non-zero, so the sample would differ from a zeroed one even if first_ were 0.
        set_word(emj, 1, 1);
        // The time is optional here because ac_read passes a null pointer.
        if (tms != nullptr)
            *tms = 5;
        return ST_SUCCESS;
    }
    state_t accumulated(ulong *e, edata_t init, edata_t end) const {
        *e = word(end, 0) - word(init, 0);
        return ST_SUCCESS;
    }
    state_t to_str(char *str, size_t room, edata_t) const {
        probe_state.to_str_room = room;
        std::snprintf(str, room, "probe");
        return ST_SUCCESS;
    }
    static bool is_null(edata_t e) { return never_read(e); }
    // Sets fields from the start of the structure to its end, so a test can tell from the values
    // which of them fit in the size the caller stated.
    void source(energy_source_info_t &full) const {
        full.scope = ENERGY_SCOPE_NODE_DC;
        full.method = ENERGY_METHOD_COUNTER;
        full.flags = 3;
        full.source_period_us = 1000;
        full.resolution_uj = 1;
        append_origin(full, "probe");
    }
    state_t ac_read(edata_t emj) { return read(emj, nullptr); }
    state_t power_limit(ulong, ulong) { return ST_SUCCESS; }

  private:
    ulong first_ = 0;
};

using probe = plugin_adapter<probe_plugin<false>>;
using probe_unnamed = plugin_adapter<probe_plugin<true>>;

// A plugin of many instances, with only what every plugin has.
message_buffer<512> plain_fail("plain");
// It has no fail_init, why_unnamed, ac_read or power_limit, so plugin_adapter has to compile and
// work without them. Its sample_size is static, which lets energy_datasize answer before any init.
class plain_plugin {
  public:
    static constexpr const char *name = "plain";
    static constexpr uint unit = 1;
    static constexpr bool one_instance = false;
    static auto &fail() noexcept { return plain_fail; }
    struct settings {};
    static state_t read_settings(settings &) { return ST_SUCCESS; }
    state_t start(const settings &) { return ST_SUCCESS; }
    void stop() {}
    static size_t sample_size() { return 8; }
    state_t read(edata_t emj, ulong *) {
        set_word(emj, 0, 1);
        return ST_SUCCESS;
    }
    static state_t accumulated(ulong *e, edata_t, edata_t) {
        *e = 0;
        return ST_SUCCESS;
    }
    static state_t to_str(char *str, size_t room, edata_t) {
        std::snprintf(str, room, "plain");
        return ST_SUCCESS;
    }
    // read writes 1 to word 0, so a zero there means that no read has filled the sample.
    static bool is_null(edata_t e) { return word(e, 0) == 0; }
    void source(energy_source_info_t &full) const { full.method = ENERGY_METHOD_SYNTHETIC; }
};
using plain = plugin_adapter<plain_plugin>;

class adapter_test : public testing::Test {
  protected:
    // Clears the failure switches and the stop count, which would otherwise carry over from the
    // previous test in the same process.
    void SetUp() override { probe_state = {}; }
    // A one-instance plugin left alive would make the next test's init fail, so both contexts are
    // disposed of even when an assertion ended the test early.
    void TearDown() override {
        probe::dispose(&ctx_);
        probe_unnamed::dispose(&ctx2_);
    }
    void *ctx_ = nullptr;
    // For probe_unnamed, which is a separate adapter type with an instance of its own.
    void *ctx2_ = nullptr;
    // Sixteen bytes, the size of a probe sample. Starts zeroed, which is what a sample that was
    // never read looks like.
    unsigned char sample_[16] = {};
    unsigned char other_[16] = {};
    char text_[ENERGY_TO_STR_BUFFER_SIZE] = {};
};

} // namespace

// A separator at the end adds no item while one at the start does: "a," gives one item, but ",a"
// gives an empty item and then "a". An empty text gives no item at all.
TEST(adapter_lists, comma_list_gives_each_item_empty_ones_included) {
    const struct {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"power_meter,coretemp", {"power_meter", "coretemp"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        comma_list items(c.text);
        std::vector<std::string> got;
        const char *item = nullptr;
        size_t len = 0;
        // An item points into the list and ends at len, not at a null character, so both values
        // are needed to build the string.
        while (items.next(item, len))
            got.emplace_back(item, len);
        EXPECT_EQ(got, c.items);
    }
}

// The item's length and the name's length must agree: with "sun20,x" and the name "sun20", a
// length of 5 matches and a length of 3 does not, though the first three letters are equal. Letter
// case is ignored only when any_case is set.
TEST(adapter_lists, item_is_matches_the_whole_item) {
    const struct {
        const char *item;
        size_t len;
        const char *name;
        bool any_case;
        bool match;
    } cases[] = {
        {"sun20,x", 5, "sun20", false, true},  {"sun20,x", 3, "sun20", false, false},
        {"sun2", 4, "sun20", false, false},    {"SUN20", 5, "sun20", false, false},
        {"SUN20", 5, "sun20", true, true},     {"", 0, "", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << "/" << c.len << " vs " << c.name);
        EXPECT_EQ(item_is(c.item, c.len, c.name, c.any_case), c.match);
    }
}

// A name must equal a whole entry of the list. A plain substring search would find power_limit
// inside power_limit_saving and report an operation that is not there.
TEST(adapter_lists, the_optional_operations_listed_are_told_apart) {
    EXPECT_TRUE(plugin_ops::listed("ac_read, power_limit", "power_limit"));
    EXPECT_TRUE(plugin_ops::listed("ac_read, power_limit", "ac_read"));
    EXPECT_FALSE(plugin_ops::listed("power_limit_saving", "power_limit"));
    EXPECT_FALSE(plugin_ops::listed("power_limit", "power_limit_saving"));
    EXPECT_FALSE(plugin_ops::listed("", "frequency"));
    // The has_ answers follow from what the plugin class defines: probe_plugin has ac_read and
    // power_limit, and plain_plugin has no optional operation.
    EXPECT_TRUE(plugin_ops::has_ac_read<probe_plugin<false>>);
    EXPECT_FALSE(plugin_ops::has_ac_read<plain_plugin>);
    EXPECT_TRUE(plugin_ops::has_power_limit<probe_plugin<false>>);
    EXPECT_FALSE(plugin_ops::has_power_limit_saving<probe_plugin<false>>);
    EXPECT_FALSE(plugin_ops::has_frequency<plain_plugin>);
}

TEST_F(adapter_test, null_arguments_are_refused_by_name) {
    // With a live instance and a valid context, the null argument is the one thing left to refuse.
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    ulong e = 0, tms = 0;
    // op is the name expected in the message, which can differ from the function called:
    // dc_time_read reports a null sample as energy_dc_read, and a null time as
    // energy_dc_time_read. The null init is tried on probe_unnamed because probe already has its
    // instance and could be refused for that.
    const struct {
        const char *op;
        std::function<state_t()> call;
    } cases[] = {
        {"energy_init", [] { return probe_unnamed::init(nullptr); }},
        {"energy_dispose", [] { return probe::dispose(nullptr); }},
        {"energy_datasize", [] { return probe::datasize(nullptr); }},
        {"energy_dc_read", [&] { return probe::dc_read(ctx_, nullptr); }},
        {"energy_dc_read", [&] { return probe::dc_time_read(ctx_, nullptr, &tms); }},
        {"energy_dc_time_read", [&] { return probe::dc_time_read(ctx_, sample_, nullptr); }},
        {"energy_ac_read", [&] { return probe::ac_read(ctx_, nullptr); }},
        {"energy_units", [] { return probe::units(nullptr); }},
        {"energy_accumulated", [&] { return probe::accumulated(nullptr, sample_, other_); }},
        {"energy_accumulated", [&] { return probe::accumulated(&e, nullptr, other_); }},
        {"energy_accumulated", [&] { return probe::accumulated(&e, sample_, nullptr); }},
        {"energy_to_str", [&] { return probe::to_str(nullptr, sample_); }},
        {"energy_to_str", [&] { return probe::to_str(text_, nullptr); }},
        {"energy_source_info", [&] { return probe::source_info(ctx_, nullptr); }},
        {"energy_init", [] { return plain::init(nullptr); }},
        {"energy_units", [] { return plain::units(nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        // Cleared first so that a message left by the previous case cannot satisfy this one.
        state_msg = nullptr;
        EXPECT_NE(c.call(), ST_SUCCESS);
        EXPECT_THAT(message(), HasSubstr(std::string(c.op) + " received a null pointer"));
    }
}

// No instance exists in this test, yet the message must speak of the context and not of a missing
// init.
TEST_F(adapter_test, null_contexts_are_refused) {
    ulong tms = 0;
    const std::function<state_t()> calls[] = {
        [&] { return probe::dc_read(nullptr, sample_); },
        [&] { return probe::dc_time_read(nullptr, sample_, &tms); },
        [&] { return probe::ac_read(nullptr, sample_); },
        [&] { return probe::power_limit(nullptr, 100, 0); },
        [&] { return plain::dc_read(nullptr, sample_); },
        [&] {
            energy_source_info_t info{};
            // The stated size has to be large enough, since source_info also refuses a size that
            // is too small; here only the context may be the cause.
            info.size = sizeof info;
            return plain::source_info(nullptr, &info);
        },
    };
    for (const auto &call : calls) {
        state_msg = nullptr;
        EXPECT_NE(call(), ST_SUCCESS);
        EXPECT_THAT(message(), HasSubstr("the context is null"));
    }
}

// The second init must fail without touching the live instance or the caller's pointer. A new init
// has to work once the first context is disposed of.
TEST_F(adapter_test, one_instance_at_a_time_and_a_fresh_start_after_dispose) {
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    void *second = nullptr;
    EXPECT_NE(probe::init(&second), ST_SUCCESS);
    EXPECT_THAT(message(), HasSubstr("probe is already initialised"));
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(probe::dispose(&ctx_), ST_SUCCESS);
    EXPECT_EQ(ctx_, nullptr);
    // Exactly one stop, from the dispose: had the refused second init taken the plugin down as
    // well, the count would be 2.
    EXPECT_EQ(probe_state.stopped, 1);
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    ASSERT_EQ(probe::dc_read(ctx_, sample_), ST_SUCCESS);
    EXPECT_EQ(word(sample_, 0), 7u) << "the settings reach start";

    // Many-instance plugins keep each context apart.
    void *a = nullptr, *b = nullptr;
    // Both contexts are alive at the same time, so different addresses mean separate objects. The
    // fixture does not know them, so the test disposes of them itself.
    ASSERT_EQ(plain::init(&a), ST_SUCCESS);
    ASSERT_EQ(plain::init(&b), ST_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(plain::dispose(&a), ST_SUCCESS);
    EXPECT_EQ(plain::dispose(&b), ST_SUCCESS);
}

// These calls need the instance but are given no usable context, so the adapter answers with the
// stored reason of the last failed init, or with a general sentence if there is none.
TEST_F(adapter_test, without_an_instance_the_answer_is_why_energy_init_failed) {
    size_t size = 0;
    ulong e = 0;
    const struct {
        const char *what;
        std::function<state_t()> call;
    } ops[] = {
        {"datasize", [&] { return probe::datasize(&size); }},
        {"accumulated", [&] { return probe::accumulated(&e, sample_, other_); }},
        {"to_str", [&] { return probe::to_str(text_, sample_); }},
        {"source_info",
         [&] {
             // A null context is accepted as far as the instance check here: probe is a
             // one-instance plugin, so the answer is the missing init, while plain::source_info
             // complains of the context itself.
             energy_source_info_t info{};
             info.size = sizeof info;
             return probe::source_info(nullptr, &info);
         }},
    };
    // The case without a failure comes first, before any init in this test has left a reason
    // behind.
    const struct {
        bool settings_fail;
        bool start_fail;
        const char *why;
    } failures[] = {
        {false, false, "probe is not initialised: energy_init has not succeeded"},
        {true, false, "probe is not initialised: probe: the settings are refused"},
        {false, true, "probe is not initialised: probe: start refused"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.why);
        // Reset for each case, so the stop count below starts from 0 and a switch set for the case
        // before does not stay on.
        probe_state = {};
        probe_state.settings_fail = f.settings_fail;
        probe_state.start_fail = f.start_fail;
        if (f.settings_fail || f.start_fail) {
            // stop() is expected once in both failing cases, even when the settings were refused
            // and start never ran. A plugin's stop therefore has to cope with an object that was
            // not started.
            EXPECT_NE(probe::init(&ctx_), ST_SUCCESS);
            EXPECT_EQ(ctx_, nullptr);
            // What failed is taken down as energy_dispose would.
            EXPECT_EQ(probe_state.stopped, 1);
        }
        for (const auto &op : ops) {
            SCOPED_TRACE(op.what);
            EXPECT_NE(op.call(), ST_SUCCESS);
            EXPECT_EQ(message(), f.why);
        }
    }
    // The other wording leaves out the name that leads the why.
    probe_state = {};
    probe_state.start_fail = true;
    EXPECT_NE(probe_unnamed::init(&ctx2_), ST_SUCCESS);
    EXPECT_NE(probe_unnamed::datasize(&size), ST_SUCCESS);
    EXPECT_EQ(message(), "probe is not initialised: start refused");
    // A refused call leaves the caller's variable as it was.
    EXPECT_EQ(size, 0u);
}

// energy_to_str receives only a pointer, so the adapter has to supply the room itself:
// ENERGY_TO_STR_BUFFER_SIZE, the size callers must provide.
TEST_F(adapter_test, the_callers_buffer_bounds_energy_to_str) {
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    ASSERT_EQ(probe::to_str(text_, sample_), ST_SUCCESS);
    EXPECT_EQ(probe_state.to_str_room, static_cast<size_t>(ENERGY_TO_STR_BUFFER_SIZE));
    EXPECT_STREQ(text_, "probe");
}

TEST_F(adapter_test, source_info_fills_what_lies_within_the_callers_size) {
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    // The number of bytes from the start of the structure to just past flags, as a caller built
    // with a shorter structure would state it.
    const size_t through_flags = offsetof(energy_source_info_t, flags) + sizeof(uint32_t);
    // A size that covers only a uint32_t is refused and nothing is filled. Up to flags, scope and
    // flags are set but not the period or the origin. One byte more changes nothing, because a
    // field must fit whole to be filled.
    const struct {
        size_t size;
        state_t status;
        bool scope, flags, period, origin;
    } cases[] = {
        {sizeof(uint32_t), ST_BAD_ARGUMENT, false, false, false, false},
        {through_flags, ST_SUCCESS, true, true, false, false},
        {through_flags + 1, ST_SUCCESS, true, true, false, false},
        {sizeof(energy_source_info_t), ST_SUCCESS, true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        energy_source_info_t info{};
        // The pattern makes untouched fields differ from every expected value. It also overwrites
        // size, so size is set afterwards.
        std::memset(&info, 0xa5, sizeof info);
        info.size = static_cast<uint32_t>(c.size);
        EXPECT_EQ(probe::source_info(ctx_, &info), c.status);
        EXPECT_EQ(info.scope == ENERGY_SCOPE_NODE_DC, c.scope);
        EXPECT_EQ(info.flags == 3u, c.flags);
        EXPECT_EQ(info.source_period_us == 1000u, c.period);
        // Five characters are compared by length, since an origin that was not filled holds the
        // pattern and has no terminator to stop at.
        EXPECT_EQ(std::string(info.origin, 5) == "probe", c.origin);
    }
}

// A null pointer and a zeroed sample both count as null. The same buffer stops being null after
// dc_time_read, which stores 7 and 1 in its two words.
TEST_F(adapter_test, reads_units_and_null_samples) {
    ASSERT_EQ(probe::init(&ctx_), ST_SUCCESS);
    EXPECT_EQ(probe::is_null(nullptr), 1u);
    EXPECT_EQ(probe::is_null(sample_), 1u) << "never read";
    ulong tms = 0;
    ASSERT_EQ(probe::dc_time_read(ctx_, sample_, &tms), ST_SUCCESS);
    EXPECT_EQ(tms, 5u);
    EXPECT_EQ(probe::is_null(sample_), 0u);
    // Starts at a value other than the expected 1000, so the check passes only if units writes to
    // it.
    uint units = 1;
    ASSERT_EQ(probe::units(&units), ST_SUCCESS);
    EXPECT_EQ(units, 1000u);
    size_t size = 0;
    ASSERT_EQ(probe::datasize(&size), ST_SUCCESS);
    EXPECT_EQ(size, 16u);
    // plain was never initialised here. This works because its sample_size is static;
    // probe::datasize without an instance is refused.
    ASSERT_EQ(plain::datasize(&size), ST_SUCCESS) << "a fixed size needs no instance";
    EXPECT_EQ(size, 8u);
}
