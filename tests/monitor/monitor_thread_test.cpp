// The real monitor thread. Bounds allow for a loaded machine: periods are checked as "at least"
// (every sleep lasts at least the ticks asked for) and "within a generous bound".
#include "monitor_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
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
    suscription_t *s = suscription();
    EXPECT_NE(s, nullptr);
    if (s == nullptr)
        return nullptr;
    fill(s, on_main, tag, relax_ms, burst_ms, with_init ? on_init : nullptr, tag);
    EXPECT_EQ(monitor_register(s), ST_SUCCESS) << state_msg;
    return s;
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

// Any sleep lasts at least one tick, so two calls less than a tick apart are in one pass.
constexpr long one_tick_ms = 100;

// R (1000 ms) marks the thread's whole seconds; X (300 ms) adds passes between them. S,
// registered in the middle of a second, gets its initial call once, in a pass where R is called.
TEST(monitor_thread, first_calls_come_on_a_whole_second_of_the_thread) {
    in_fresh_process([] {
        subscribe(&tag_r, 1000, 1000);
        subscribe(&tag_x, 300, 300);
        running_service service;
        ASSERT_TRUE(service.started());
        const auto start = steady::now();
        std::this_thread::sleep_until(start + 1450ms);
        const auto registered = steady::now();
        subscribe(&tag_s, 1000, 200, true);
        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 2; }, 6s)) << "S was not served";
        monitor_dispose();

        const auto log = calls.events();
        EXPECT_EQ(calls.count('S', true), 1u) << "one initial call per registration";
        const auto init = std::find_if(log.begin(), log.end(), [](const event &e) { return e.who == 'S'; });
        ASSERT_NE(init, log.end());
        EXPECT_TRUE(init->init) << "the initial call comes before the first main call";
        ASSERT_TRUE(std::next(init) != log.end());
        EXPECT_TRUE(std::next(init)->who == 'S' && !std::next(init)->init)
            << "the first main call right after it, in the same pass";
        EXPECT_GE(init->at, registered);
        EXPECT_LE(ms_between(registered, init->at), 1000 + 800) << "served at the next whole second";

        // The pass of S's first calls also called R: no sleep between, and only X in between.
        auto r = std::find_if(std::make_reverse_iterator(init), log.rend(),
                              [](const event &e) { return e.who != 'X'; });
        ASSERT_NE(r, log.rend()) << "R was never called before S";
        EXPECT_EQ(r->who, 'R');
        EXPECT_LT(ms_between(r->at, init->at), one_tick_ms)
            << "S first served in a pass that is not a whole second";
        // The initial and first main calls: only R and X, both without an initial call, before.
        EXPECT_EQ(calls.count('R', true) + calls.count('X', true), 0u);
        EXPECT_GT(calls.count('R'), 0u) << "registered before monitor_init and served once it runs";
    });
}

// Every interval at least the period (less the coarse clock's few ms) and on average within a
// generous bound of it.
void expect_period(const std::vector<long> &intervals, long period_ms, const char *what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(intervals.empty());
    long sum = 0;
    for (long i : intervals) {
        EXPECT_GE(i, period_ms - 30) << "called too early";
        sum += i;
    }
    EXPECT_LE(sum / static_cast<long>(intervals.size()), period_ms + 400) << "period not held";
}

std::vector<steady::time_point> main_calls_between(char who, steady::time_point from, steady::time_point to) {
    std::vector<steady::time_point> out;
    for (auto t : calls.main_times(who))
        if (t >= from && t <= to)
            out.push_back(t);
    return out;
}

TEST(monitor_thread, relaxed_and_burst_periods_are_held_and_switch) {
    in_fresh_process([] {
        suscription_t *s = subscribe(&tag_s, 600, 200);
        ASSERT_NE(s, nullptr);
        running_service service;
        ASSERT_TRUE(service.started());

        const auto t0 = steady::now();
        std::this_thread::sleep_for(2500ms);
        const auto t1 = steady::now();
        ASSERT_EQ(monitor_burst(s), ST_SUCCESS);
        EXPECT_EQ(monitor_is_bursting(s), 1);
        // The switch shows at the next service, at most one relaxed period later.
        std::this_thread::sleep_for(2000ms);
        const auto t2 = steady::now();
        ASSERT_EQ(monitor_relax(s), ST_SUCCESS);
        EXPECT_EQ(monitor_is_bursting(s), 0);
        std::this_thread::sleep_for(2500ms);
        const auto t3 = steady::now();
        monitor_dispose();

        expect_period(intervals_ms(main_calls_between('S', t0, t1)), 600, "relaxed");
        const auto burst = main_calls_between('S', t1 + 700ms, t2);
        EXPECT_GE(burst.size(), 3u) << "burst mode not served";
        expect_period(intervals_ms(burst), 200, "bursting");
        expect_period(intervals_ms(main_calls_between('S', t2 + 300ms, t3)), 600, "relaxed again");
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

TEST(monitor_thread, dispose_of_an_idle_service_takes_at_most_one_sleep) {
    in_fresh_process([] {
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        std::this_thread::sleep_for(300ms);
        const auto before = steady::now();
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
        EXPECT_LE(ms_between(before, steady::now()), 1000 + 700);
        EXPECT_EQ(monitor_dispose(), ST_BAD_ARGUMENT);
        EXPECT_STREQ(state_msg, "not initialized");
    });
}

// Disposing while S's slow call runs: the call is finished, T (later in the pass) is skipped,
// one short sleep follows; then nothing is called until monitor_init serves the table again.
TEST(monitor_thread, dispose_finishes_the_pass_and_init_serves_the_table_again) {
    in_fresh_process([] {
        suscription_t *slow = suscription();
        ASSERT_NE(slow, nullptr);
        fill(slow, slow_main, &tag_s, 100, 100);
        ASSERT_EQ(monitor_register(slow), ST_SUCCESS);
        subscribe(&tag_t, 100, 100);
        running_service service;
        ASSERT_TRUE(service.started());

        ASSERT_TRUE(wait_for([] { return calls.count('S') >= 2 && slow_running.load() == 1; }, 5s));
        const size_t t_calls = calls.count('T');
        const auto before = steady::now();
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
        const auto returned = steady::now();
        EXPECT_GE(returned.time_since_epoch().count(), slow_end_ns.load())
            << "returned before the call ended";
        EXPECT_LE(ms_between(before, returned), 300 + 1000 + 700);
        EXPECT_EQ(calls.count('T'), t_calls) << "the rest of the pass is skipped";

        const size_t s_calls = calls.count('S');
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(calls.count('S'), s_calls) << "called after monitor_dispose returned";
        EXPECT_EQ(calls.count('T'), t_calls);

        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        EXPECT_TRUE(
            wait_for([&] { return calls.count('T') >= t_calls + 2 && calls.count('S') > s_calls; }, 5s))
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
    in_fresh_process([] {
        subscribe(&tag_s, 100, 100);
        // A first thread brings up any helper thread of the runtime (a sanitizer's) before counting.
        std::thread([] {}).join();
        const size_t alone = threads_of_process();
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        const size_t with_monitor = threads_of_process();
        EXPECT_EQ(with_monitor, alone + 1);
        EXPECT_EQ(monitor_init(), ST_SUCCESS);
        EXPECT_EQ(threads_of_process(), with_monitor);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);

        std::set<pid_t> tids;
        for (const auto &e : calls.events())
            tids.insert(e.tid);
        EXPECT_GE(calls.count('S'), 5u);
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
    in_fresh_process([] {
        suscription_t *s = suscription();
        ASSERT_NE(s, nullptr);
        fill(s, take_mask, nullptr, 100, 100);
        ASSERT_EQ(monitor_register(s), ST_SUCCESS);
        running_service service;
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for([] { return mask_taken.load() == 1; }, 5s));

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
    in_fresh_process([] {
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

} // namespace
