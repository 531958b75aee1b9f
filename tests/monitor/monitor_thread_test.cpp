// The real monitor thread, checked only for what holds under any delay of a loaded machine: each
// subscription is served, never more often than its period, and not once it is unregistered or
// the service is stopped. The exact passes, alignment included, are replayed without a clock in
// monitor_pass_test.cpp; here every wait asks for what it waits for, within a generous bound.
#include "monitor_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace monitor_test;

// One call as the test saw it: which subscription, which call, when, on which thread.
struct event {
    char who;
    bool init;
    steady::time_point at;
    pid_t tid;
};

class event_log {
  public:
    void add(char who, bool init) {
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::lock_guard<std::mutex> g(m_);
        events_.push_back({who, init, steady::now(), tid});
    }
    std::vector<event> events() const {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    size_t count(char who, bool init = false) const {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<size_t>(std::count_if(
            events_.begin(), events_.end(), [&](const event &e) { return e.who == who && e.init == init; }));
    }
    std::vector<steady::time_point> main_times(char who) const {
        std::vector<steady::time_point> out;
        for (const auto &e : events())
            if (e.who == who && !e.init)
                out.push_back(e.at);
        return out;
    }

  private:
    mutable std::mutex m_;
    std::vector<event> events_;
};

event_log calls;

state_t on_main(void *who) {
    calls.add(*static_cast<char *>(who), false);
    return ST_SUCCESS;
}

state_t on_init(void *who) {
    calls.add(*static_cast<char *>(who), true);
    return ST_SUCCESS;
}

char tag_r = 'R', tag_x = 'X', tag_s = 'S', tag_t = 'T';

suscription_t *subscribe(char *tag, int relax_ms, int burst_ms, bool with_init = false) {
    return register_new(on_main, tag, relax_ms, burst_ms, with_init ? on_init : nullptr, tag);
}

long ms_between(steady::time_point from, steady::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::vector<long> intervals_ms(const std::vector<steady::time_point> &times) {
    std::vector<long> out;
    for (size_t i = 1; i < times.size(); ++i)
        out.push_back(ms_between(times[i - 1], times[i]));
    return out;
}

// What a waiting case may take at the most: far beyond what any pass needs.
constexpr auto served_limit = 60s;

// Calls in one mode come at least a period apart: the thread counts only the sleeps it
// measured, each with the coarse clock, which may see up to one of its steps more than passed.
// There are at most as many sleeps between two calls as the period has ticks.
void expect_no_more_often_than(const std::vector<steady::time_point> &times, long period_ms,
                               const char *what) {
    SCOPED_TRACE(what);
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    const long step_ms = static_cast<long>(res.tv_sec * 1000 + res.tv_nsec / 1'000'000) + 1;
    const long slack_ms = (period_ms / 100) * (step_ms + 1) + 1; // + 1: ms_between truncates
    for (long interval : intervals_ms(times))
        EXPECT_GE(interval, period_ms - slack_ms) << "called more often than every " << period_ms << " ms";
}

// R and X, registered before monitor_init, are served once it runs. S, registered while it runs,
// gets its initial call once, right before its first main call in the same pass, and then main
// calls no more often than its period.
TEST(monitor_thread, registration_while_running_gets_one_initial_call_before_its_main_calls) {
    run_isolated([] {
        subscribe(&tag_r, 1000, 1000);
        subscribe(&tag_x, 300, 300);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return calls.count('R') >= 1 && calls.count('X') >= 2; }, served_limit))
            << "registered before monitor_init and not served once it runs";
        const auto registered = steady::now();
        subscribe(&tag_s, 1000, 200, true);
        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 3; }, served_limit)) << "S was not served";
        monitor_dispose();

        const auto log = calls.events();
        EXPECT_EQ(calls.count('S', true), 1u) << "one initial call per registration";
        EXPECT_EQ(calls.count('R', true) + calls.count('X', true), 0u) << "initial calls without call_init";
        const auto init = std::find_if(log.begin(), log.end(), [](const event &e) { return e.who == 'S'; });
        ASSERT_NE(init, log.end());
        EXPECT_TRUE(init->init) << "the initial call comes before the first main call";
        EXPECT_GE(init->at, registered);
        ASSERT_TRUE(std::next(init) != log.end());
        EXPECT_TRUE(std::next(init)->who == 'S' && !std::next(init)->init)
            << "the first main call right after it, in the same pass";
        expect_no_more_often_than(calls.main_times('S'), 1000, "S");
        expect_no_more_often_than(calls.main_times('X'), 300, "X");
    });
}

std::vector<steady::time_point> main_calls_from(char who, size_t first) {
    auto times = calls.main_times(who);
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(std::min(first, times.size())));
    return times;
}

// Each mode is served, no more often than its own period. The first call after a switch may come
// on the other mode's countdown and is left out.
TEST(monitor_thread, relaxed_and_burst_modes_are_served_at_their_periods) {
    run_isolated([] {
        suscription_t *s = subscribe(&tag_s, 600, 200);
        ASSERT_NE(s, nullptr);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 4; }, served_limit))
            << "relaxed mode not served";

        ASSERT_EQ(monitor_burst(s), ST_SUCCESS);
        EXPECT_EQ(monitor_is_bursting(s), 1);
        const size_t burst_from = calls.count('S') + 1;
        ASSERT_TRUE(wait_for([&] { return calls.count('S') >= burst_from + 4; }, served_limit))
            << "burst mode not served";

        ASSERT_EQ(monitor_relax(s), ST_SUCCESS);
        EXPECT_EQ(monitor_is_bursting(s), 0);
        const size_t relax_from = calls.count('S') + 1;
        ASSERT_TRUE(wait_for([&] { return calls.count('S') >= relax_from + 3; }, served_limit))
            << "relaxed mode not served again";
        monitor_dispose();

        auto relaxed = calls.main_times('S');
        relaxed.resize(burst_from - 1);
        expect_no_more_often_than(relaxed, 600, "relaxed");
        auto burst = main_calls_from('S', burst_from);
        burst.resize(relax_from - 1 - burst_from);
        expect_no_more_often_than(burst, 200, "bursting");
        expect_no_more_often_than(main_calls_from('S', relax_from), 600, "relaxed again");
    });
}

// Once monitor_unregister has returned, the slot is not called again, while the thread goes on
// serving another (W, whose calls show that passes were made).
TEST(monitor_thread, unregistered_subscription_is_not_called_again) {
    run_isolated([] {
        suscription_t *s = subscribe(&tag_s, 100, 100);
        ASSERT_NE(s, nullptr);
        subscribe(&tag_t, 100, 100);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 2; }, served_limit));
        ASSERT_EQ(monitor_unregister(s), ST_SUCCESS);
        const size_t s_calls = calls.count('S');
        const size_t t_calls = calls.count('T');
        ASSERT_TRUE(wait_for([&] { return calls.count('T') >= t_calls + 3; }, served_limit))
            << "the thread stopped serving";
        EXPECT_EQ(calls.count('S'), s_calls) << "called after monitor_unregister returned";
    });
}

state_t slow_main(void *who);
std::atomic<int> slow_running{0};
std::atomic<long> slow_end_ns{0};

state_t slow_main(void *who) {
    slow_running.store(1);
    std::this_thread::sleep_for(300ms);
    calls.add(*static_cast<char *>(who), false);
    slow_end_ns.store(steady::now().time_since_epoch().count());
    slow_running.store(0);
    return ST_SUCCESS;
}

// The thread sleeps 1 s at a time with nothing to serve; a dispose that never came back would
// meet the case's deadline.
TEST(monitor_thread, dispose_of_an_idle_service_stops_it) {
    run_isolated([] {
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
        EXPECT_EQ(monitor_dispose(), ST_BAD_ARGUMENT);
        EXPECT_STREQ(state_msg, "not initialized");
    });
}

// Disposing while S's slow call runs returns once the call has ended; then nothing is called
// until monitor_init serves the table again. (That the rest of the pass is skipped is replayed
// exactly in monitor_pass_test.cpp.)
TEST(monitor_thread, dispose_waits_for_the_call_and_init_serves_the_table_again) {
    run_isolated([] {
        ASSERT_NE(register_new(slow_main, &tag_s, 100, 100), nullptr);
        subscribe(&tag_t, 100, 100);
        running_service service;
        ASSERT_TRUE(service.started());

        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 2 && slow_running.load() == 1; }, served_limit));
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
        const auto returned = steady::now();
        EXPECT_EQ(slow_running.load(), 0) << "returned while the call ran";
        EXPECT_GE(returned.time_since_epoch().count(), slow_end_ns.load())
            << "returned before the call ended";

        const size_t s_calls = calls.count('S');
        const size_t t_calls = calls.count('T');
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(calls.count('S'), s_calls) << "called after monitor_dispose returned";
        EXPECT_EQ(calls.count('T'), t_calls);

        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        EXPECT_TRUE(wait_for([&] { return calls.count('T') >= t_calls + 2 && calls.count('S') > s_calls; },
                             served_limit))
            << "the second thread does not serve the table";
    });
}

size_t threads_of_process() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

TEST(monitor_thread, a_second_init_starts_no_second_thread) {
    run_isolated([] {
        subscribe(&tag_s, 100, 100);
        // A first thread brings up any helper thread of the runtime (a sanitizer's) before counting.
        std::thread([] {}).join();
        // A joined thread may stay listed for a moment after join returns: count once it is gone.
        size_t alone = threads_of_process();
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const size_t now = threads_of_process();
            if (now == alone)
                break;
            alone = now;
        }
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        const size_t with_monitor = threads_of_process();
        EXPECT_EQ(with_monitor, alone + 1);
        EXPECT_EQ(monitor_init(), ST_SUCCESS);
        EXPECT_EQ(threads_of_process(), with_monitor);
        EXPECT_TRUE(wait_for([] { return calls.count('S') >= 5; }, served_limit));
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);

        std::set<pid_t> tids;
        for (const auto &e : calls.events())
            tids.insert(e.tid);
        EXPECT_EQ(tids.size(), 1u) << "calls came from more than one thread";
        EXPECT_EQ(monitor_dispose(), ST_BAD_ARGUMENT) << "one thread to stop";
    });
}

std::atomic<pid_t> monitor_tid{0};
sigset_t seen_mask;
std::atomic<int> mask_taken{0};

state_t take_mask(void *) {
    if (mask_taken.load() == 0) {
        pthread_sigmask(SIG_BLOCK, nullptr, &seen_mask);
        monitor_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        mask_taken.store(1);
    }
    return ST_SUCCESS;
}

unsigned long long blocked_by_kernel(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigBlk for thread " << tid;
    return 0;
}

bool kernel_bit(unsigned long long mask, int sig) {
    return (mask >> (sig - 1)) & 1ULL;
}

TEST(monitor_thread, blocks_every_signal_but_sigalrm) {
    run_isolated([] {
        ASSERT_NE(register_new(take_mask, nullptr, 100, 100), nullptr);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return mask_taken.load() == 1; }, served_limit));

        EXPECT_FALSE(sigismember(&seen_mask, SIGALRM));
        for (int sig = 1; sig <= SIGRTMAX; ++sig) {
            // KILL and STOP cannot be blocked; 32 and 33 are the C library's own.
            if (sig == SIGALRM || sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN))
                continue;
            EXPECT_TRUE(sigismember(&seen_mask, sig)) << "signal " << sig << " not blocked";
        }

        const unsigned long long kernel = blocked_by_kernel(monitor_tid.load());
        EXPECT_FALSE(kernel_bit(kernel, SIGALRM));
        for (int sig :
             {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD, SIGRTMIN, SIGRTMAX})
            EXPECT_TRUE(kernel_bit(kernel, sig)) << "signal " << sig;
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the caller's mask is left alone";
    });
}

// Two disposes racing: one joins the thread, the other is refused, however they interleave.
// Repeated, so that both often pass the unlocked test of enabled; a short period keeps joins short.
TEST(monitor_thread, concurrent_disposes_join_the_thread_once) {
    run_isolated([] {
        subscribe(&tag_s, 100, 100);
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            ASSERT_EQ(monitor_init(), ST_SUCCESS);
            std::atomic<int> ready{0};
            std::atomic<int> go{0};
            state_t results[2] = {1, 1};
            auto racer = [&](state_t *result) {
                ready.fetch_add(1);
                while (go.load() == 0) {
                }
                *result = monitor_dispose();
            };
            std::thread a(racer, &results[0]);
            std::thread b(racer, &results[1]);
            while (ready.load() < 2) {
            }
            go.store(1);
            a.join();
            b.join();
            std::sort(std::begin(results), std::end(results));
            ASSERT_EQ(results[0], ST_BAD_ARGUMENT);
            ASSERT_EQ(results[1], ST_SUCCESS);
        }
    });
}

// A call that holds its slot for 2 s, as a slow BMC poll does.
std::atomic<int> long_call_started{0};
std::atomic<long> long_call_end_ns{0};

state_t long_main(void *) {
    long_call_started.store(1);
    std::this_thread::sleep_for(2s);
    long_call_end_ns.store(steady::now().time_since_epoch().count());
    return ST_SUCCESS;
}

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// monitor_unregister from another thread while the slot's call runs returns once the call has
// ended, and waits without spinning: a try-lock loop would burn about the call's 2 s of CPU; a
// waiting thread uses next to none, even under a sanitizer on a loaded machine.
TEST(monitor_thread, unregister_waits_for_a_running_call_without_spinning) {
    run_isolated([] {
        suscription_t *s = register_new(long_main, nullptr, 100, 100);
        ASSERT_NE(s, nullptr);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return long_call_started.load() == 1; }, served_limit)) << "never called";

        state_t result = ST_ERROR;
        double cpu_s = -1;
        long returned_ns = 0;
        std::thread waiter([&] {
            const double before = thread_cpu_s();
            result = monitor_unregister(s);
            returned_ns = steady::now().time_since_epoch().count();
            cpu_s = thread_cpu_s() - before;
        });
        waiter.join();
        EXPECT_EQ(result, ST_SUCCESS) << state_msg;
        ASSERT_NE(long_call_end_ns.load(), 0) << "returned while the call ran";
        EXPECT_GE(returned_ns, long_call_end_ns.load()) << "returned before the call ended";
        EXPECT_LT(cpu_s, 0.4) << "the waiting thread spent " << cpu_s << " s of CPU on a 2 s call";
    });
}

} // namespace
