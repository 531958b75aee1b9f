#ifndef TESTS_MONITOR_MONITOR_SUPPORT_HPP
#define TESTS_MONITOR_MONITOR_SUPPORT_HPP

#include <child_process.hpp>

#include <common/system/monitor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace monitor_test {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The monitor's table and thread are process-wide and never reset: every case runs in a child
// process of its own, and the parent never touches them.
using ent_test_support::run_isolated;

// Fills a handed-out record the way a subscriber does.
inline void fill(suscription_t *s, suscall_f main_call, void *main_arg, int relax_ms, int burst_ms,
                 suscall_f init_call = nullptr, void *init_arg = nullptr) {
    s->call_main = main_call;
    s->memm_main = main_arg;
    s->call_init = init_call;
    s->memm_init = init_arg;
    s->time_relax = relax_ms;
    s->time_burst = burst_ms;
}

// Hands out a record, fills it and registers it; null (and a failure) when the table refused.
inline suscription_t *register_new(suscall_f main_call, void *main_arg, int relax_ms, int burst_ms,
                                   suscall_f init_call = nullptr, void *init_arg = nullptr) {
    suscription_t *s = suscription();
    EXPECT_NE(s, nullptr) << "no slot handed out";
    if (s == nullptr)
        return nullptr;
    fill(s, main_call, main_arg, relax_ms, burst_ms, init_call, init_arg);
    EXPECT_EQ(monitor_register(s), ST_SUCCESS) << state_msg;
    return s;
}

// Polls pred until it holds or the time is up; returns whether it held.
inline bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    while (!pred()) {
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A started service, stopped at the end of the scope so no callback outlives the case's data.
class running_service {
  public:
    running_service() { started_ = monitor_init() == ST_SUCCESS; }
    ~running_service() {
        if (started_)
            monitor_dispose();
    }
    running_service(const running_service &) = delete;
    running_service &operator=(const running_service &) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

} // namespace monitor_test

#endif
