// The power integrator that energy_dcmi and energy_hwmon share, on its own: readings at times the
// test chooses, so each figure is known exactly.
#include "../../plugins/energy/common/plugin_support.hpp"
#include "../../plugins/energy/common/power_integrator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ulong ns_per_s = 1000000000UL;
constexpr ulong uw_per_w = 1000000UL;

struct point {
    double t_s;
    double watts;
};

// The energy in uJ handed out at now_s, or -1 when read() refuses.
double energy_at(power_integrator &p, double now_s) {
    power_integrator::figures f{};
    if (!p.read(static_cast<ulong>(now_s * 1e9), &f))
        return -1;
    return static_cast<double>(f.energy_uj);
}

void feed(power_integrator &p, const std::vector<point> &schedule) {
    for (const point &r : schedule)
        p.reading(static_cast<ulong>(r.t_s * 1e9), static_cast<ulong>(r.watts * 1e6));
}

// Read at the last reading, nothing is carried on: the figure is the trapezoid rule's sum over
// the schedule, to the microjoule. The schedules are chosen so that the left and the right
// rectangle rules both miss by far more than that.
TEST(power_integrator, trapezoid_rule_over_a_known_schedule) {
    struct case_t {
        const char *what;
        std::vector<point> schedule;
        double joules;
    };
    const case_t cases[] = {
        // 200 + 600 + 150; left rectangles 1000, right 900.
        {"up, hold, down to 0", {{1, 100}, {2, 300}, {4, 300}, {5, 0}}, 950},
        // 2 * (0 + 1000) / 2; rectangles 0 or 2000.
        {"a ramp from 0", {{10, 0}, {12, 1000}}, 1000},
        // Uneven gaps: 0.5 * 250 + 0.25 * 300 + 2.25 * 250 = 762.5.
        {"uneven gaps", {{0, 200}, {0.5, 300}, {0.75, 300}, {3, 200}}, 762.5},
        // One reading: nothing to integrate yet.
        {"a single reading", {{7, 500}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        power_integrator p;
        feed(p, c.schedule);
        EXPECT_NEAR(energy_at(p, c.schedule.back().t_s), c.joules * 1e6, 1.0);
    }
}

// Fractions of a microjoule are kept from one reading to the next, not dropped at each.
TEST(power_integrator, fractions_of_a_microjoule_add_up) {
    power_integrator p;
    // 3 uW for 0.5 s at each step: 1.5 uJ a step, 15 uJ over ten; dropping fractions gives 10.
    std::vector<point> schedule;
    for (int i = 0; i <= 10; ++i)
        schedule.push_back({i * 0.5, 3e-6});
    feed(p, schedule);
    EXPECT_NEAR(energy_at(p, 5), 15.0, 0.5);
}

// Between readings the energy goes on at the last power, up to the present.
TEST(power_integrator, carries_on_at_the_last_power_between_polls) {
    struct case_t {
        double watts;
        double after_s;
    };
    static constexpr case_t cases[] = {{250, 0.5}, {250, 2}, {0.001, 3}, {40000, 0.001}, {0, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.watts << " W for " << c.after_s << " s");
        power_integrator p;
        feed(p, {{1, 100}, {2, c.watts}});
        double at_reading = energy_at(p, 2);
        EXPECT_NEAR(energy_at(p, 2 + c.after_s) - at_reading, c.watts * c.after_s * 1e6, 1.0);
        power_integrator::figures f{};
        ASSERT_TRUE(p.read(static_cast<ulong>((2 + c.after_s) * 1e9), &f));
        EXPECT_EQ(f.power_mw, static_cast<ulong>(c.watts * 1000));
        EXPECT_EQ(f.age_ns, static_cast<ulong>(c.after_s * 1e9));
    }
}

// What was handed out never goes back, though a reading after a fall in power makes the
// trapezoid's sum smaller than what was carried on; the sum catches up again later.
TEST(power_integrator, never_hands_out_less_than_before) {
    struct step_t {
        const char *what;
        bool is_reading;
        double t_s;
        double watts;  // of a reading
        double joules; // of a read: what it must hand out
    };
    static constexpr step_t steps[] = {
        {"start at 400 W", true, 0, 400, 0},
        {"carried on for 1 s", false, 1, 0, 400},
        {"a reading of 0 W: the trapezoid says 200 J", true, 1, 0, 0},
        {"still 400 J, not 200", false, 1, 0, 400},
        {"carried on at 0 W", false, 2, 0, 400},
        {"400 W again: 200 + 400 J by the trapezoid", true, 3, 400, 0},
        {"600 J, above the clamp again", false, 3, 0, 600},
        {"and on from there", false, 3.5, 0, 800},
    };
    power_integrator p;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.is_reading)
            p.reading(static_cast<ulong>(s.t_s * 1e9), static_cast<ulong>(s.watts * 1e6));
        else
            EXPECT_NEAR(energy_at(p, s.t_s), s.joules * 1e6, 1.0);
    }
}

// Readers on several threads while the writer's readings keep falling below what was carried
// on: a read that starts after another has returned never hands out less. The clock is a
// shared counter, so that a later read always has a later time and the test needs no timing.
TEST(power_integrator, concurrent_readers_never_see_the_total_go_back) {
    constexpr int readers = 4;
    constexpr int reads_each = 20000;
    constexpr int readings = 20000;
    constexpr ulong tick_ns = 1000;
    power_integrator p;
    std::atomic<ulong> clock{ns_per_s};
    p.reading(clock.fetch_add(tick_ns), 1000 * uw_per_w);
    // The largest figure any read has returned so far.
    std::atomic<ulong> returned{0};
    std::atomic<int> backwards{0};
    std::atomic<ulong> worst_drop{0};

    std::thread writer([&] {
        for (int i = 0; i < readings; ++i)
            p.reading(clock.fetch_add(tick_ns), (i % 2 == 0 ? 0 : 1000) * uw_per_w);
    });
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < reads_each; ++i) {
                ulong before = returned.load(std::memory_order_acquire);
                power_integrator::figures f{};
                if (!p.read(clock.fetch_add(tick_ns), &f))
                    continue;
                if (f.energy_uj < before) {
                    backwards.fetch_add(1);
                    ulong drop = before - f.energy_uj;
                    ulong worst = worst_drop.load();
                    while (worst < drop && !worst_drop.compare_exchange_weak(worst, drop))
                        ;
                }
                ulong seen = returned.load(std::memory_order_relaxed);
                while (seen < f.energy_uj &&
                       !returned.compare_exchange_weak(seen, f.energy_uj, std::memory_order_acq_rel))
                    ;
            }
        });
    writer.join();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(backwards.load(), 0) << "the largest drop: " << worst_drop.load() << " uJ";
    EXPECT_GT(returned.load(), 0u);
}

// A failed poll or a stale reading is refused, with the reason; a new reading mends it.
TEST(power_integrator, failed_and_stale_readings_are_refused) {
    power_integrator p;
    char why[256];
    EXPECT_LT(energy_at(p, 1), 0);
    p.failure_text(why, sizeof why);
    EXPECT_STREQ(why, "no reading yet");
    EXPECT_EQ(p.age_ms(ns_per_s), -1);

    p.set_stale_after(2 * ns_per_s);
    feed(p, {{1, 100}});
    EXPECT_GE(energy_at(p, 2.9), 0);
    EXPECT_LT(energy_at(p, 3.1), 0);
    EXPECT_EQ(p.age_ms(static_cast<ulong>(3.1 * 1e9)), 2100);

    feed(p, {{3.5, 100}});
    p.failure("the meter said %s", "no");
    EXPECT_LT(energy_at(p, 3.5), 0);
    EXPECT_TRUE(p.failure_text(why, sizeof why));
    EXPECT_STREQ(why, "the meter said no");
    feed(p, {{4, 100}});
    // 250 J over 1 to 3.5 s, then 50 J to 4 s: the failure lost none of it.
    EXPECT_NEAR(energy_at(p, 4), 300e6, 1.0);
}

// Readings that are no power, or more than the source can draw, are refused with why: read()
// fails, nothing is added for them, and the next good reading carries on from the last taken.
// Every figure here once went through a conversion that overflowed.
TEST(power_integrator, extreme_readings_are_refused) {
    struct case_t {
        const char *what;
        double max_power_w; // 0: unknown
        double power_uw;
        const char *why;
    };
    const case_t cases[] = {
        {"2^64-1 uW", 0, 18446744073709551615.0, "above the 1e+09 W that this integrator takes"},
        {"2^64-1 uW under a bound", 500, 18446744073709551615.0, "above the 500 W the source can draw"},
        {"NaN", 500, std::nan(""), "is not a power"},
        {"+inf", 0, INFINITY, "is not a power"},
        {"-inf", 0, -INFINITY, "is not a power"},
        {"negative", 0, -1e6, "is not a power"},
        {"above the bound and its slack", 500, 700e6, "a reading of 700.000 W is above the 500 W"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        power_integrator p;
        p.set_max_power(c.max_power_w);
        ASSERT_TRUE(p.reading(1 * ns_per_s, 100 * uw_per_w));
        EXPECT_FALSE(p.reading(2 * ns_per_s, c.power_uw));
        EXPECT_LT(energy_at(p, 2), 0);
        char why[256];
        EXPECT_FALSE(p.failure_text(why, sizeof why)) << "the integrator's own text, for the plugin to lead";
        EXPECT_THAT(std::string(why), testing::HasSubstr(c.why));
        // 100 W from 1 s to 3 s: the refused reading took no part.
        ASSERT_TRUE(p.reading(3 * ns_per_s, 100 * uw_per_w));
        EXPECT_NEAR(energy_at(p, 3), 200e6, 1.0);
    }

    // The ulong entry takes the same path.
    power_integrator p;
    EXPECT_FALSE(p.reading(ns_per_s, ~0UL));
    EXPECT_LT(energy_at(p, 1), 0);
}

// At the largest power taken, a step or a carry that would pass 2^64 uJ is refused, not wrapped.
TEST(power_integrator, energy_past_2_to_the_64_is_refused) {
    constexpr double gw_uw = 1e15;
    char why[256];
    {
        power_integrator p;
        ASSERT_TRUE(p.reading(ns_per_s, gw_uw));
        // 2^63 ns at 1 GW: 9.2e21 J.
        EXPECT_FALSE(p.reading(1UL << 63, gw_uw));
        p.failure_text(why, sizeof why);
        EXPECT_THAT(std::string(why), testing::HasSubstr("past 2^64 uJ"));
        EXPECT_LT(energy_at(p, 1), 0);
    }
    {
        power_integrator p;
        ASSERT_TRUE(p.reading(ns_per_s, gw_uw));
        power_integrator::figures f{};
        EXPECT_TRUE(p.read(2 * ns_per_s, &f));
        EXPECT_FALSE(p.read(~0UL, &f));
        p.failure_text(why, sizeof why);
        EXPECT_THAT(std::string(why), testing::HasSubstr("passes 2^64 uJ"));
        // Nearer, the carry is good again.
        EXPECT_TRUE(p.read(3 * ns_per_s, &f));
        EXPECT_NEAR(static_cast<double>(f.energy_uj), 2 * gw_uw, 1e3);
    }
}

} // namespace
