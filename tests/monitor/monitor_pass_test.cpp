// The pass arithmetic replayed without a clock or a thread: the passes the thread makes, with
// sleeps measured as each case says, over the real table.
#include "monitor_support.hpp"

#include <common/system/monitor_internal.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace zm = zel::monitor;
using monitor_test::fill;
using monitor_test::run_isolated;

// One pass: when it starts (ms from the thread's start), the tick count modulo 10 it starts
// with, the calls it makes in order, and the ticks it then sleeps.
struct pass_row {
    int at_ms;
    int alignment;
    std::vector<std::string> calls;
    int sleep_ticks;
    bool operator==(const pass_row &) const = default;
};

[[maybe_unused]] void PrintTo(const pass_row &r, std::ostream *os) {
    *os << "{at " << r.at_ms << " ms, alignment " << r.alignment << ", calls [";
    for (size_t i = 0; i < r.calls.size(); ++i)
        *os << (i ? ", " : "") << r.calls[i];
    *os << "], sleep " << r.sleep_ticks << "}";
}

// Drives the thread's code with a scripted sleep meter and actions placed in time. An action at
// t runs before the first pass that starts at or after t, as a subscriber calling during the
// sleep before that pass would.
class replay {
  public:
    replay() { active = this; }
    ~replay() { active = nullptr; }
    replay(const replay &) = delete;
    replay &operator=(const replay &) = delete;

    void at(int ms, std::function<void()> action) { events_.push_back({ms, std::move(action), false}); }

    // The milliseconds the meter reports for the n-th sleep (from 0) of request_ms.
    std::function<int(int n, int request_ms)> measure = [](int, int request_ms) { return request_ms; };

    // Passes made one at a time exactly as the thread's loop makes them, while they start by end_ms.
    std::vector<pass_row> step_until(int end_ms) {
        std::vector<pass_row> rows;
        while (now_ms_ <= end_ms && rows.size() < max_passes) {
            apply_due();
            const int alignment = alignment_;
            const int at = now_ms_;
            calls_.clear();
            const int wait_units = zm::monitor_pass(&running_, pass_units_, alignment_);
            zm::monitor_sleep(wait_units, &pass_units_, &alignment_, meter, this);
            rows.push_back({at, alignment, calls_, last_request_ms_ / zm::tick_ms});
        }
        return rows;
    }

    // The same through the thread's own loop, stopped after the first sleep that ends past
    // end_ms. The loop keeps its counters to itself: alignment reads -1.
    std::vector<pass_row> loop_until(int end_ms) {
        loop_rows_.clear();
        loop_end_ms_ = end_ms;
        apply_due();
        pass_at_ms_ = now_ms_;
        calls_.clear();
        zm::monitor_run(&running_, meter, this);
        return loop_rows_;
    }

    void stop() { running_ = 0; }

    static replay *active;
    std::vector<std::string> calls_;

  private:
    // A sleep of 0 ms would never get to end_ms.
    static constexpr size_t max_passes = 500;

    struct event {
        int at_ms;
        std::function<void()> action;
        bool done;
    };

    void apply_due() {
        for (auto &e : events_) {
            if (!e.done && e.at_ms <= now_ms_) {
                e.done = true;
                e.action();
            }
        }
    }

    static int meter(void *ctx, int request_ms) {
        auto *self = static_cast<replay *>(ctx);
        const int elapsed = self->measure(self->sleeps_++, request_ms);
        self->last_request_ms_ = request_ms;
        self->now_ms_ += elapsed;
        if (self->loop_end_ms_ >= 0) {
            self->loop_rows_.push_back({self->pass_at_ms_, -1, self->calls_, request_ms / zm::tick_ms});
            self->calls_.clear();
            if (self->now_ms_ > self->loop_end_ms_ || self->loop_rows_.size() >= max_passes)
                self->running_ = 0;
            else
                self->apply_due();
            self->pass_at_ms_ = self->now_ms_;
        }
        return elapsed;
    }

    std::vector<event> events_;
    uint running_ = 1;
    int pass_units_ = 0;
    int alignment_ = 0;
    int now_ms_ = 0;
    int sleeps_ = 0;
    int last_request_ms_ = 0;
    int loop_end_ms_ = -1;
    int pass_at_ms_ = 0;
    std::vector<pass_row> loop_rows_;
};

replay *replay::active = nullptr;

state_t record(void *tag) {
    replay::active->calls_.emplace_back(static_cast<const char *>(tag));
    return ST_SUCCESS;
}

// A failing call is still made at its period.
state_t record_failing(void *tag) {
    record(tag);
    return ST_ERROR;
}

char x_main[] = "X main";
char s_init[] = "S init";
char s_main[] = "S main";

suscription_t *subscribe(suscall_f main_call, char *main_tag, int relax_ms, int burst_ms,
                         char *init_tag = nullptr) {
    return monitor_test::register_new(main_call, main_tag, relax_ms, burst_ms, init_tag ? record : nullptr,
                                      init_tag);
}

// X (300 ms, no initial call, failing) runs from the start; S (1000 ms, burst 200 ms, with an
// initial call) is registered 1450 ms in and first served on the next whole second.
const std::vector<pass_row> mid_second_registration = {
    {0, 0, {"X main"}, 3},
    {300, 3, {"X main"}, 3},
    {600, 6, {"X main"}, 3},
    {900, 9, {"X main"}, 3},
    {1200, 2, {"X main"}, 3},
    {1500, 5, {"X main"}, 3}, // S waits: 10 - 5
    {1800, 8, {"X main"}, 2}, // S waits: 10 - 8 bounds the sleep
    {2000, 0, {"S init", "S main"}, 1},
    {2100, 1, {"X main"}, 3},
    {2400, 4, {"X main"}, 3},
    {2700, 7, {"X main"}, 3},
    {3000, 0, {"X main", "S main"}, 3},
};

void set_up_mid_second_registration(replay &r) {
    subscribe(record_failing, x_main, 300, 0);
    r.at(1450, [] { subscribe(record, s_main, 1000, 200, s_init); });
}

TEST(monitor_pass, registration_in_the_middle_of_a_second_waits_for_the_whole_second) {
    run_isolated([] {
        replay r;
        set_up_mid_second_registration(r);
        EXPECT_EQ(r.step_until(3000), mid_second_registration);
    });
}

TEST(monitor_pass, the_thread_loop_makes_the_same_passes) {
    run_isolated([] {
        replay r;
        set_up_mid_second_registration(r);
        std::vector<pass_row> want = mid_second_registration;
        for (auto &row : want)
            row.alignment = -1;
        EXPECT_EQ(r.loop_until(3000), want);
    });
}

TEST(monitor_pass, burst_and_back_switch_the_driving_countdown) {
    run_isolated([] {
        replay r;
        suscription_t *s = nullptr;
        r.at(1450, [&] { s = subscribe(record, s_main, 1000, 200, s_init); });
        r.at(4300, [&] { EXPECT_EQ(monitor_burst(s), ST_SUCCESS); });
        r.at(5250, [&] { EXPECT_EQ(monitor_relax(s), ST_SUCCESS); });
        const std::vector<pass_row> want = {
            {0, 0, {}, 10},
            {1000, 0, {}, 10},
            {2000, 0, {"S init", "S main"}, 10},
            {3000, 0, {"S main"}, 10}, // burst countdown runs too: 2 - 10, reloaded, not due
            {4000, 0, {"S main"}, 10},
            {5000, 0, {"S main"}, 2}, // bursting: the burst countdown drives
            {5200, 2, {"S main"}, 2},
            {5400, 4, {}, 6}, // relaxed again: the relax countdown (8 - 2) drives
            {6000, 0, {"S main"}, 10},
        };
        EXPECT_EQ(r.step_until(6000), want);
    });
}

TEST(monitor_pass, a_tick_measured_as_99_ms_counts_as_98_ms_does_not) {
    run_isolated([] {
        replay r;
        subscribe(record, s_main, 100, 100);
        const int measured[] = {99, 98, 100, 100};
        r.measure = [&](int n, int) { return measured[n]; };
        const std::vector<pass_row> want = {
            {0, 0, {"S main"}, 1},
            {99, 1, {"S main"}, 1}, // 99 ms counts as one tick
            {197, 1, {}, 1},        // 98 ms counts as none: nothing moves, the same sleep again
            {297, 2, {"S main"}, 1},
        };
        EXPECT_EQ(r.step_until(297), want);
    });
}

TEST(monitor_pass, a_second_measured_long_moves_the_alignment) {
    run_isolated([] {
        replay r;
        const int measured[] = {1003, 1099, 1000, 900, 1000};
        r.measure = [&](int n, int) { return measured[n]; };
        r.at(2500, [] { subscribe(record, s_main, 1000, 200, s_init); });
        const std::vector<pass_row> want = {
            {0, 0, {}, 10},
            {1003, 0, {}, 10}, // 1003 ms: 10 ticks
            {2102, 1, {}, 10}, // 1099 ms: 11 ticks, the counter moves to 1 and stays there
            {3102, 1, {}, 9},  // S first seen at alignment 1: sleep to the next whole second
            {4002, 0, {"S init", "S main"}, 10},
        };
        EXPECT_EQ(r.step_until(4002), want);
    });
}

TEST(monitor_pass, tick_accounting_of_a_measured_sleep) {
    struct case_t {
        int elapsed_ms, alignment_before, pass_units, alignment_after;
    };
    static constexpr case_t cases[] = {
        {99, 0, 1, 1},    {98, 3, 0, 3},    {100, 9, 1, 0}, {1003, 0, 10, 0},
        {1099, 0, 11, 1}, {1000, 1, 10, 1}, {0, 4, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.elapsed_ms << " ms from alignment " << c.alignment_before);
        int pass_units = -7;
        int alignment = c.alignment_before;
        zm::monitor_count_ticks(c.elapsed_ms, &pass_units, &alignment);
        EXPECT_EQ(pass_units, c.pass_units);
        EXPECT_EQ(alignment, c.alignment_after);
    }
}

// Both countdowns run in both modes, only the current mode's makes the call. X passes every
// tick; S runs out its 2-tick relax and its 3-tick burst countdown in passes of their own.
TEST(monitor_pass, only_the_current_mode_makes_calls) {
    run_isolated([] {
        replay r;
        subscribe(record, x_main, 100, 100);
        suscription_t *s = subscribe(record, s_main, 200, 300);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(monitor_burst(s), ST_SUCCESS);
        r.at(650, [&] { EXPECT_EQ(monitor_relax(s), ST_SUCCESS); });
        const std::vector<std::vector<std::string>> want = {
            {"X main", "S main"}, {"X main"},           {"X main"}, {"X main", "S main"}, {"X main"},
            {"X main"},           {"X main", "S main"}, // bursting: every 3 ticks
            {"X main"},           {"X main", "S main"}, {"X main"}, {"X main", "S main"}, // relaxed: every 2
        };
        std::vector<std::vector<std::string>> got;
        for (const auto &row : r.step_until(1000)) {
            EXPECT_EQ(row.sleep_ticks, 1);
            got.push_back(row.calls);
        }
        EXPECT_EQ(got, want);
    });
}

// Burst periods stored as 0 ticks (1 to 99 ms) or negative are served as one tick: no 0 ms busy
// loop, no negative sleep.
TEST(monitor_pass, burst_below_one_tick_is_served_as_one_tick) {
    struct case_t {
        int burst_at_registration_ms, burst_at_switch_ms;
    };
    static constexpr case_t cases[] = {{50, 50}, {-300, 150}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "burst " << c.burst_at_registration_ms << " ms at registration");
        run_isolated([&] {
            replay r;
            suscription_t *s = subscribe(record, s_main, 1000, c.burst_at_registration_ms);
            ASSERT_NE(s, nullptr);
            r.at(500, [&] {
                s->time_burst = c.burst_at_switch_ms;
                EXPECT_EQ(monitor_burst(s), ST_SUCCESS);
            });
            const std::vector<pass_row> want = {
                {0, 0, {"S main"}, 10},
                {1000, 0, {"S main"}, 1},
                {1100, 1, {"S main"}, 1},
                {1200, 2, {"S main"}, 1},
            };
            EXPECT_EQ(r.step_until(1200), want);
        });
    }
}

// Registering again: relaxed mode, wait for the next whole second, the initial call again, and
// the countdowns keep their values so the new period starts at the next reload.
TEST(monitor_pass, registering_again_rearms_the_subscription) {
    run_isolated([] {
        replay r;
        suscription_t *s = subscribe(record, s_main, 2000, 200, s_init);
        ASSERT_NE(s, nullptr);
        r.at(200, [&] { EXPECT_EQ(monitor_burst(s), ST_SUCCESS); });
        r.at(500, [&] {
            s->time_relax = 300;
            EXPECT_EQ(s->suscribe(s), ST_SUCCESS);
            EXPECT_EQ(monitor_is_bursting(s), 0);
        });
        const std::vector<pass_row> want = {
            {0, 0, {"S init", "S main"}, 10},
            {1000, 0, {"S init", "S main"}, 10}, // relax countdown 20 - 10 kept, not reloaded
            {2000, 0, {"S main"}, 3},            // reloaded with the new 3 ticks
            {2300, 3, {"S main"}, 3},
        };
        EXPECT_EQ(r.step_until(2300), want);
    });
}

char a_main[] = "A";
char b_main[] = "B";

state_t stop_on_third(void *tag) {
    static int calls = 0;
    record(tag);
    if (++calls == 3)
        replay::active->stop();
    return ST_SUCCESS;
}

// Stopping in the middle of a pass finishes the slot being served, skips the rest, still sleeps
// once and ends the loop.
TEST(monitor_pass, stopping_ends_the_loop_after_the_current_slot_and_one_sleep) {
    run_isolated([] {
        replay r;
        subscribe(stop_on_third, a_main, 100, 100);
        subscribe(record, b_main, 100, 100);
        const std::vector<pass_row> want = {
            {0, -1, {"A", "B"}, 1},
            {100, -1, {"A", "B"}, 1},
            {200, -1, {"A"}, 1},
        };
        EXPECT_EQ(r.loop_until(100000), want);
    });
}

TEST(monitor_pass, a_stopped_loop_makes_no_pass) {
    run_isolated([] {
        replay r;
        subscribe(record, s_main, 100, 100);
        r.stop();
        EXPECT_TRUE(r.loop_until(100000).empty());
    });
}

// A slot handed out during a pass, at a higher index, is visited in that same pass. (A real
// callback must not hand out slots: a concurrent monitor_dispose holds lock_gen. The replay has none.)
suscription_t *late = nullptr;
char late_main[] = "late";

state_t hand_out_during_pass(void *tag) {
    record(tag);
    if (late == nullptr) {
        late = suscription();
        fill(late, record, late_main, 100, 100);
        monitor_register(late);
    }
    return ST_SUCCESS;
}

TEST(monitor_pass, a_slot_handed_out_during_a_pass_is_served_in_it) {
    run_isolated([] {
        replay r;
        subscribe(hand_out_during_pass, a_main, 100, 100);
        const std::vector<pass_row> want = {
            {0, 0, {"A", "late"}, 1},
            {100, 1, {"A", "late"}, 1},
        };
        EXPECT_EQ(r.step_until(100), want);
    });
}

} // namespace
