/*
 * Checks the plugin that makes up an energy counter from a set power and the running clock. That
 * clock is real, so the tests cannot fix the length of an interval; they take it from the samples
 * and compare the energy with power times that span. A sample is three words: energy in uJ, clock
 * in us and power in mW. The power setting is judged at init(), so tests that go through several
 * values set the variable, initialise, read and dispose in turn. The later tests check the record
 * in which the plugin describes itself, down to the bytes it may write.
 */
#include "plugin_fixture.hpp"

#include <cstddef>

using testing::HasSubstr;

namespace plugins_test {
namespace {

class plugins_dummy : public plugin_fixture {
  protected:
    void SetUp() override {
        plugin_fixture::SetUp();
        load("energy_dummy.so");
    }

    // Energy (uJ) and clock span (us) of an interval of at least `ms` milliseconds.
    std::pair<ulong, ulong> interval(useconds_t ms) {
        // The span is the difference of the clock words, not ms, because usleep() guarantees a
        // minimum and can overshoot. Energy and time then come from the same two samples and can
        // be compared exactly.
        auto first = read();
        usleep(ms * 1000);
        auto second = read();
        return {accumulated(first, second), words(second)[1] - words(first)[1]};
    }
};

TEST_F(plugins_dummy, hundred_watts_in_steps_of_ten_microseconds) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(units(), 1000000u);
    EXPECT_EQ(datasize(), 3 * sizeof(ulong));
    // The API's estimate is what serves energy_frequency here.
    EXPECT_EQ(energy_ops.frequency, nullptr);

    // 100 W is 100 uJ per us, so 100000 us give 10000000 uJ. The upper bound of a minute is loose
    // enough for a busy machine, yet it would catch a clock word in nanoseconds.
    auto [uj, us] = interval(100);
    EXPECT_GE(us, 100000u);
    EXPECT_LT(us, 60000000u);
    EXPECT_EQ(us % 10, 0u);
    // The counter steps by 1000 uJ each whole 10 us of the clock.
    EXPECT_EQ(uj, us * 100);
    EXPECT_EQ(words(read())[2], 100000u);
}

TEST_F(plugins_dummy, watts_from_the_environment) {
    struct case_t {
        const char *watts;
        ulong mw;
    };
    // The list includes zero, the highest power accepted, a fraction that is not a round number of
    // watts, and a value with white space around it.
    static constexpr case_t cases[] = {{"250", 250000},         {"0.5", 500},    {"0.123", 123}, {"0", 0},
                                       {"1000000", 1000000000}, {" 42\n", 42000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.watts);
        setenv("ENERGY_DUMMY_WATTS", c.watts, 1);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        auto [uj, us] = interval(20);
        EXPECT_GE(us, 20000u);
        // Whole microjoules of a cumulative counter: within one of the exact figure.
        EXPECT_LE(uj, us * c.mw / 1000 + 1);
        // mW times us is nJ, hence the division by 1000: 0.123 W over 20000 us is 2460 uJ, and
        // 2459 to 2461 pass. The one is added to the measured side because subtracting it from an
        // unsigned zero, as in the 0 W case, would wrap.
        EXPECT_GE(uj + 1, us * c.mw / 1000);
        EXPECT_EQ(words(read())[2], c.mw);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

TEST_F(plugins_dummy, bad_watts_are_refused) {
    // "1e7" and "1000000.1" are proper numbers but exceed the 1000000 W that the test above shows
    // to be accepted.
    for (const char *bad : {"", "abc", "-1", "nan", "inf", "1e7", "100W", "1000000.1"}) {
        SCOPED_TRACE(bad);
        setenv("ENERGY_DUMMY_WATTS", bad, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("ENERGY_DUMMY_WATTS"));
        // A failed init() must leave no context behind, as the next round and TearDown() use the
        // same handler.
        EXPECT_EQ(eh_.context, nullptr);
    }
}

TEST_F(plugins_dummy, power_limit_caps_the_power) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    struct case_t {
        ulong limit, mw;
    };
    // The cases share one context, so their order counts: 0 follows a cap of 40 W and must lift
    // it. Limits above the plugin's own 100 W change nothing, and the largest value would overflow
    // if it were simply multiplied by 1000 to get milliwatts.
    static constexpr case_t cases[] = {{40, 40000}, {0, 100000}, {1, 1000}, {500, 100000}, {~0UL, 100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // Taken under the previous limit, so that the next sample shows whether the counter ran on
        // across the change.
        auto before = read();
        ASSERT_EQ(energy_set_power_limit(&eh_, c.limit, 0), ST_SUCCESS) << message();
        auto after = read();
        // The counter carries on: nothing lost or gained at the change.
        EXPECT_GE(words(after)[0], words(before)[0]);
        EXPECT_EQ(words(after)[2], c.mw);
        auto [uj, us] = interval(10);
        // Equality holds without a tolerance because the clock moves in steps of 10 us and each
        // power here is a whole number of watts: at 1 W a step is exactly 10 uJ.
        EXPECT_EQ(uj, us * c.mw / 1000);
    }
}

TEST_F(plugins_dummy, ac_reading_is_that_of_a_ninety_percent_supply) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // 10 ms at 100 W put at least 1000000 uJ on the counter, so the comparisons below do not pass
    // on zeros.
    usleep(10000);
    auto dc_before = read();
    std::vector<unsigned char> ac(datasize());
    ASSERT_EQ(energy_ac_read(&eh_, ac.data()), ST_SUCCESS) << message();
    auto dc_after = read();
    auto w = words(ac);
    EXPECT_EQ(w[2], 111111u);
    // The counter moves on between calls, so the AC figure is held between the DC readings taken
    // before and after it, each scaled by 10/9. The power is 100 W / 0.9, cut to 111111 mW.
    EXPECT_GE(w[0], words(dc_before)[0] * 10 / 9);
    EXPECT_LE(w[0], words(dc_after)[0] * 10 / 9);
    EXPECT_GE(w[0], 1000000u);
}

TEST_F(plugins_dummy, text_time_and_null_samples) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);
    // 5 ms at 100 W are the 500000 uJ asserted further down; without a sample above zero, swapping
    // it with the blank one would not be an error.
    usleep(5000);

    ulong tms = 0;
    std::vector<unsigned char> sample(datasize());
    ASSERT_EQ(energy_dc_time_read(&eh_, sample.data(), &tms), ST_SUCCESS) << message();
    auto w = words(sample);
    EXPECT_EQ(energy_data_is_null(&eh_, sample.data()), 0u);
    // The time is that of the sample filled by the same call, cut to whole milliseconds, so no
    // second clock reading can come between them.
    EXPECT_EQ(tms, w[1] / 1000);
    EXPECT_EQ(to_str(sample),
              "synthetic: " + std::to_string(w[0]) + " uJ at " + std::to_string(w[1]) + " us, 100.000 W");

    ulong e = 0;
    ASSERT_GE(w[0], 500000u);
    // Swapped samples are refused, not wrapped into a huge figure.
    EXPECT_EQ(energy_accumulated(nullptr, &e, sample.data(), blank.data()), ST_ERROR);
    EXPECT_EQ(message(),
              "energy_dummy: the second sample (0 uJ) is below the first (" + std::to_string(w[0]) + " uJ)");
}

// Updates every 10 us: the API's estimate is ten update periods, 100 us. A loaded machine can
// stretch or squeeze one measurement, so one of a few attempts must land near it.
TEST_F(plugins_dummy, frequency_estimate_sees_the_updates) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    bool near = false;
    for (int attempt = 0; attempt < 10 && !near; ++attempt) {
        // Starting from the largest value means that a call which succeeds without writing a
        // result cannot land in the accepted band of 60 to 400 us around the expected 100.
        ulong fus = ~0UL;
        ASSERT_EQ(energy_frequency(&eh_, &fus), ST_SUCCESS);
        near = fus >= 60 && fus <= 400;
    }
    EXPECT_TRUE(near);
}

TEST_F(plugins_dummy, source_is_synthetic_stepping_every_ten_microseconds) {
    struct case_t {
        const char *watts;
        double resolution_uj; // the energy of one 10 us step
        double max_power_w;   // twice the power
    };
    // Both figures follow from the power: 2.5 W for 10 us is 25 uJ, and twice 2.5 W is 5 W.
    static constexpr case_t cases[] = {{"100", 1000.0, 200.0}, {"2.5", 25.0, 5.0}, {"0", 0.0, 0.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.watts);
        setenv("ENERGY_DUMMY_WATTS", c.watts, 1);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        // source() fills the record with 0xa5 before the call, so the fields expected to be zero
        // below must really have been written by the plugin.
        energy_source_info_t info = source();
        EXPECT_EQ(info.size, sizeof info);
        EXPECT_EQ(info.method, ENERGY_METHOD_SYNTHETIC);
        EXPECT_EQ(info.scope, ENERGY_SCOPE_NODE_DC);
        EXPECT_EQ(info.components, 0u);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.reserved, 0u);
        EXPECT_EQ(info.source_period_us, 10u);
        EXPECT_EQ(info.window_us, 0u);
        EXPECT_EQ(info.age_ms, 0);
        EXPECT_DOUBLE_EQ(info.resolution_uj, c.resolution_uj);
        EXPECT_STREQ(info.origin, "synthetic");
        EXPECT_DOUBLE_EQ(info.max_power_w, c.max_power_w);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// ENERGY_DUMMY_MAX_W replaces twice the power, never below the power itself.
TEST_F(plugins_dummy, max_power_from_the_setting) {
    setenv("ENERGY_DUMMY_WATTS", "100", 1);
    // Each call leaves its variable set but disposes of the instance. The second one shows that a
    // maximum equal to the power is still accepted.
    EXPECT_DOUBLE_EQ(max_power_with("ENERGY_DUMMY_MAX_W", "150"), 150.0);
    EXPECT_DOUBLE_EQ(max_power_with("ENERGY_DUMMY_MAX_W", "100"), 100.0);
    struct case_t {
        const char *setting;
        const char *why;
    };
    // The first value is valid by itself and fails against the 100 W set above; the others are no
    // number and a number above the upper limit of 2000000.
    static constexpr case_t bad[] = {
        {"99.5", "ENERGY_DUMMY_MAX_W=\"99.5\" is below the power of 100.000 W it draws"},
        {"nan", "ENERGY_DUMMY_MAX_W=\"nan\" is not a power in watts from 0 to 2000000"},
        {"3e6", "ENERGY_DUMMY_MAX_W=\"3e6\" is not a power"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.setting);
        setenv("ENERGY_DUMMY_MAX_W", c.setting, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.why));
    }
}

// A caller built against a shorter record gets the fields that lie wholly within its size and
// nothing past it; a longer one (a newer caller) gets ours and nothing beyond them.
TEST_F(plugins_dummy, source_record_is_written_within_its_size) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    const energy_source_info_t full = source();
    // The tail behind the record catches writes past its end, and it gives the "newer, longer"
    // case memory that really belongs to the size it claims.
    struct record_t {
        energy_source_info_t info;
        unsigned char after[64];
    };
    struct case_t {
        const char *what;
        size_t size;
        size_t written_to; // bytes of the record that must then hold the plugin's figures
        state_t result;
    };
    const size_t origin = offsetof(energy_source_info_t, origin);
    // A field that is cut short is not written at all: a size ending two bytes into method stops
    // before method, and one that covers 10 bytes of origin stops before origin. A size that
    // covers no more than the size field itself is refused.
    const case_t cases[] = {
        {"no size", 0, sizeof(uint32_t), ST_BAD_ARGUMENT},
        {"the size field alone", sizeof(uint32_t), sizeof(uint32_t), ST_BAD_ARGUMENT},
        {"up to scope", offsetof(energy_source_info_t, components), offsetof(energy_source_info_t, components),
         ST_SUCCESS},
        {"into the middle of method", offsetof(energy_source_info_t, method) + 2,
         offsetof(energy_source_info_t, method), ST_SUCCESS},
        {"up to the period", offsetof(energy_source_info_t, window_us), offsetof(energy_source_info_t, window_us),
         ST_SUCCESS},
        {"all but the origin", origin, origin, ST_SUCCESS},
        {"a part of the origin", origin + 10, origin, ST_SUCCESS},
        {"the whole record", sizeof full, sizeof full, ST_SUCCESS},
        {"a newer, longer record", sizeof(record_t), sizeof full, ST_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record_t r;
        // The filler marks untouched bytes; the size goes in afterwards because the plugin reads
        // it to learn how far it may write.
        std::memset(&r, 0xa5, sizeof r);
        r.info.size = static_cast<uint32_t>(c.size);
        energy_source_info_fn fn = source_info_function();
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(eh_.context, &r.info), c.result);
        if (c.result != ST_SUCCESS) {
            EXPECT_THAT(message(), HasSubstr("set its size to sizeof(energy_source_info_t)"));
        }
        const auto *got = reinterpret_cast<const unsigned char *>(&r);
        const auto *want = reinterpret_cast<const unsigned char *>(&full);
        EXPECT_EQ(r.info.size, c.size) << "the caller's size is the caller's";
        // The comparison starts behind the size field, which holds the caller's value and is
        // checked above. Up to written_to each byte must match the full record, and from there to
        // the end of the tail it must still be filler.
        for (size_t i = sizeof(uint32_t); i < sizeof r; ++i) {
            unsigned expected = i < c.written_to ? want[i] : 0xa5;
            ASSERT_EQ(got[i], expected) << "byte " << i;
        }
    }
}

TEST_F(plugins_dummy, source_needs_a_context_and_a_record) {
    energy_source_info_fn fn = source_info_function();
    ASSERT_NE(fn, nullptr);
    // The record is zeroed and its size is valid, so the missing context is the one thing left to
    // refuse in the first call. The second call turns this round, with a live context and no
    // record.
    energy_source_info_t info{};
    info.size = sizeof info;
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_init has not succeeded"));
    EXPECT_EQ(info.method, ENERGY_METHOD_UNKNOWN);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(fn(eh_.context, nullptr), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_source_info received a null pointer"));
}

} // namespace
} // namespace plugins_test
