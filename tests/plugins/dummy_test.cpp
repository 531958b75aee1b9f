#include "plugin_fixture.hpp"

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
        EXPECT_GE(uj + 1, us * c.mw / 1000);
        EXPECT_EQ(words(read())[2], c.mw);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

TEST_F(plugins_dummy, bad_watts_are_refused) {
    for (const char *bad : {"", "abc", "-1", "nan", "inf", "1e7", "100W", "1000000.1"}) {
        SCOPED_TRACE(bad);
        setenv("ENERGY_DUMMY_WATTS", bad, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("ENERGY_DUMMY_WATTS"));
        EXPECT_EQ(eh_.context, nullptr);
    }
}

TEST_F(plugins_dummy, power_limit_caps_the_power) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    struct case_t {
        ulong limit, mw;
    };
    static constexpr case_t cases[] = {{40, 40000}, {0, 100000}, {1, 1000}, {500, 100000}, {~0UL, 100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        auto before = read();
        ASSERT_EQ(energy_set_power_limit(&eh_, c.limit, 0), ST_SUCCESS) << message();
        auto after = read();
        // The counter carries on: nothing lost or gained at the change.
        EXPECT_GE(words(after)[0], words(before)[0]);
        EXPECT_EQ(words(after)[2], c.mw);
        auto [uj, us] = interval(10);
        EXPECT_EQ(uj, us * c.mw / 1000);
    }
}

TEST_F(plugins_dummy, ac_reading_is_that_of_a_ninety_percent_supply) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    usleep(10000);
    auto dc_before = read();
    std::vector<unsigned char> ac(datasize());
    ASSERT_EQ(energy_ac_read(&eh_, ac.data()), ST_SUCCESS) << message();
    auto dc_after = read();
    auto w = words(ac);
    EXPECT_EQ(w[2], 111111u);
    EXPECT_GE(w[0], words(dc_before)[0] * 10 / 9);
    EXPECT_LE(w[0], words(dc_after)[0] * 10 / 9);
    EXPECT_GE(w[0], 1000000u);
}

TEST_F(plugins_dummy, text_time_and_null_samples) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);
    usleep(5000);

    ulong tms = 0;
    std::vector<unsigned char> sample(datasize());
    ASSERT_EQ(energy_dc_time_read(&eh_, sample.data(), &tms), ST_SUCCESS) << message();
    auto w = words(sample);
    EXPECT_EQ(energy_data_is_null(&eh_, sample.data()), 0u);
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
        ulong fus = ~0UL;
        ASSERT_EQ(energy_frequency(&eh_, &fus), ST_SUCCESS);
        near = fus >= 60 && fus <= 400;
    }
    EXPECT_TRUE(near);
}

} // namespace
} // namespace plugins_test
