// Several threads fill the whole table, then hand out, register, switch and unregister across it
// while the monitor serves it and another thread stops and restarts the service.
#include "monitor_support.hpp"

#include <common/system/monitor_internal.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace zm = zel::monitor;
using namespace monitor_test;

constexpr int worker_count = 6;
// 6 x 32 subscriptions wanted for 128 slots: the random phase keeps the table near full.
constexpr int held_max = 32;
// The random phase is bounded by counts, not by time: each worker makes at least this many steps
// and goes on until the cycler has made its cycles.
constexpr int steps_per_worker = 4000;
constexpr int service_cycles = 8;
// Bounds for what the test waits on by asking, generous for a loaded machine.
constexpr auto served_limit = 60s;

// One registration's argument. live is 1 from before registration until after monitor_unregister
// has returned; a call that finds it 0 came too late.
struct probe {
    std::atomic<int> live{0};
    std::atomic<long> calls{0};
    suscription_t *record = nullptr;
};

std::array<std::atomic<int>, zm::slot_count> owned{};
std::atomic<long> late_calls{0};
std::atomic<long> double_hand_outs{0};
std::atomic<long> unclean_records{0};
std::atomic<long> failed_operations{0};
std::atomic<long> total_calls{0};

state_t probe_call(void *arg) {
    auto *p = static_cast<probe *>(arg);
    if (p->live.load(std::memory_order_acquire) == 0)
        late_calls.fetch_add(1);
    const long n = p->calls.fetch_add(1) + 1;
    total_calls.fetch_add(1);
    // Callbacks may switch and query any subscription, their own included.
    if (n % 4 == 0 && monitor_is_bursting(p->record) == 1)
        monitor_relax(p->record);
    return ST_SUCCESS;
}

void expect_success(state_t r) {
    if (r != ST_SUCCESS)
        failed_operations.fetch_add(1);
}

class worker {
  public:
    explicit worker(unsigned seed) : rng_(seed) {
        for (auto &p : probes_)
            free_.push_back(&p);
    }

    // The fill: hands out until the table refuses, and registers all it got.
    void fill_table() {
        while (hand_out()) {
        }
        for (const auto &h : held_)
            expect_success(monitor_register(h.s));
    }

    bool all_served() const {
        for (const auto &h : held_)
            if (h.p->calls.load() == 0)
                return false;
        return true;
    }

    size_t held() const { return held_.size(); }
    std::vector<int> held_ids() const {
        std::vector<int> ids;
        for (const auto &h : held_)
            ids.push_back(h.s->id);
        return ids;
    }

    void random_walk(const std::atomic<int> &cycler_done) {
        for (int n = 0; n < steps_per_worker || cycler_done.load() == 0; ++n)
            step();
        while (!held_.empty())
            drop(held_.size() - 1);
    }

  private:
    struct handle {
        suscription_t *s;
        probe *p;
    };

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // Hands out one record and fills it; false when the table refused.
    bool hand_out() {
        suscription_t *s = suscription();
        if (s == nullptr)
            return false;
        if (s->id < 0 || s->id >= zm::slot_count) {
            unclean_records.fetch_add(1);
            return true;
        }
        if (owned[static_cast<size_t>(s->id)].exchange(1) != 0)
            double_hand_outs.fetch_add(1);
        if (s->suscribe == nullptr || s->call_main != nullptr || s->call_init != nullptr ||
            s->memm_main != nullptr || s->time_relax != 0 || s->time_burst != 0 ||
            monitor_is_bursting(s) != 0)
            unclean_records.fetch_add(1);
        probe *p = free_.back();
        free_.pop_back();
        p->record = s;
        p->live.store(1, std::memory_order_release);
        static constexpr int relax_ms[] = {100, 200, 300};
        static constexpr int burst_ms[] = {50, 100, 200}; // 50: below one tick
        fill(s, probe_call, p, relax_ms[pick(3)], burst_ms[pick(3)], pick(2) ? probe_call : nullptr, p);
        held_.push_back({s, p});
        return true;
    }

    void drop(size_t i) {
        const handle h = held_[i];
        // Released before unregistering: from then on another thread may be handed the slot.
        owned[static_cast<size_t>(h.s->id)].store(0);
        expect_success(monitor_unregister(h.s));
        h.p->live.store(0, std::memory_order_release);
        free_.push_back(h.p);
        held_[i] = held_.back();
        held_.pop_back();
    }

    void step() {
        const int action = pick(10);
        if (action < 3 || held_.empty()) {
            if (held_.size() < held_max && hand_out() && pick(2))
                expect_success(monitor_register(held_.back().s));
            return;
        }
        const size_t i = static_cast<size_t>(pick(static_cast<int>(held_.size())));
        suscription_t *s = held_[i].s;
        switch (action) {
        case 3:
        case 4:
            expect_success(monitor_register(s)); // registers, or re-arms a registered one
            break;
        case 5:
            expect_success(monitor_burst(s));
            break;
        case 6:
            expect_success(monitor_relax(s));
            break;
        default:
            drop(i);
            break;
        }
    }

    std::minstd_rand rng_;
    // Room for the whole table: one worker may win every hand-out of the fill.
    std::array<probe, zm::slot_count> probes_;
    std::vector<probe *> free_;
    std::vector<handle> held_;
};

// An extra subscription that shows the thread has made passes: once it has been called a few
// times, every slot has been looked at after what came before.
std::atomic<long> witness_calls{0};
state_t witness_call(void *) {
    witness_calls.fetch_add(1);
    return ST_SUCCESS;
}

TEST(monitor_stress, whole_table_from_many_threads_while_served) {
    run_isolated(
        [] {
            ASSERT_EQ(monitor_init(), ST_SUCCESS);
            std::vector<std::unique_ptr<worker>> workers;
            for (int w = 0; w < worker_count; ++w)
                workers.push_back(std::make_unique<worker>(static_cast<unsigned>(w + 1)));
            auto on_every_worker = [&workers](const std::function<void(worker &)> &body) {
                std::vector<std::thread> threads;
                for (auto &w : workers)
                    threads.emplace_back([&body, &w] { body(*w); });
                for (auto &t : threads)
                    t.join();
            };

            // Phase 1: every worker hands out until refused. Together they hold the whole table,
            // each slot once, and every slot is served.
            on_every_worker([](worker &w) { w.fill_table(); });
            std::set<int> ids;
            size_t held = 0;
            for (const auto &w : workers) {
                held += w->held();
                for (int id : w->held_ids())
                    ids.insert(id);
            }
            EXPECT_EQ(held, static_cast<size_t>(zm::slot_count));
            EXPECT_EQ(ids.size(), static_cast<size_t>(zm::slot_count));
            EXPECT_EQ(suscription(), nullptr) << "a full table hands out nothing";
            EXPECT_TRUE(wait_for(
                [&workers] {
                    for (const auto &w : workers)
                        if (!w->all_served())
                            return false;
                    return true;
                },
                served_limit))
                << "not every slot of the full table was served";

            // Phase 2: random steps on every worker while another thread stops and restarts the
            // service under their feet.
            std::atomic<int> cycler_done{0};
            std::thread cycler([&cycler_done] {
                for (int i = 0; i < service_cycles; ++i) {
                    std::this_thread::sleep_for(20ms);
                    expect_success(monitor_dispose());
                    expect_success(monitor_init());
                }
                cycler_done.store(1);
            });
            on_every_worker([&cycler_done](worker &w) { w.random_walk(cycler_done); });
            cycler.join();

            // Nothing is registered now: the thread's passes make no call but the witness's.
            suscription_t *witness = suscription();
            ASSERT_NE(witness, nullptr);
            const long calls_at_end = total_calls.load();
            fill(witness, witness_call, nullptr, 100, 100);
            ASSERT_EQ(monitor_register(witness), ST_SUCCESS);
            EXPECT_TRUE(wait_for([] { return witness_calls.load() >= 3; }, served_limit))
                << "the thread stopped";
            EXPECT_EQ(total_calls.load(), calls_at_end) << "calls with nothing registered";
            ASSERT_EQ(monitor_unregister(witness), ST_SUCCESS);
            ASSERT_EQ(monitor_dispose(), ST_SUCCESS);

            EXPECT_EQ(late_calls.load(), 0) << "calls after monitor_unregister returned";
            EXPECT_EQ(double_hand_outs.load(), 0);
            EXPECT_EQ(unclean_records.load(), 0) << "records handed out not clean";
            EXPECT_EQ(failed_operations.load(), 0);

            // No slot lost: every one is free and handed out once more, and then no more.
            ids.clear();
            for (int i = 0; i < zm::slot_count; ++i) {
                EXPECT_EQ(zm::slot(i).delivered, 0) << "slot " << i;
                EXPECT_EQ(zm::slot(i).suscribed, 0) << "slot " << i;
                suscription_t *s = suscription();
                ASSERT_NE(s, nullptr) << "slot lost after " << i << " hand-outs";
                ids.insert(s->id);
            }
            EXPECT_EQ(ids.size(), static_cast<size_t>(zm::slot_count));
            EXPECT_EQ(suscription(), nullptr);
        },
        180s);
}

} // namespace
