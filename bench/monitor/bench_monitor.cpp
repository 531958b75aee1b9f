// The monitor's cost: CPU of the idle service per second against a bare thread sleeping 1 s in
// a loop, and one pass over 128 registered slots.
//
// Registered in this order on purpose: the idle run needs a table that nothing was ever handed
// out from (an idle pass then visits no slot), and the pass benchmark leaves the mark at 128.
#include <common/system/monitor.h>
#include <common/system/monitor_internal.hpp>
#include <common/system/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

namespace zm = zel::monitor;
using namespace std::chrono_literals;

std::set<pid_t> task_ids() {
    std::set<pid_t> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

// The CPU-time clock of another thread of this process, as pthread_getcpuclockid builds it
// (per-thread, scheduler time); the monitor's pthread_t is private to the module.
clockid_t thread_cpu_clock(pid_t tid) {
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
}

// Voluntary context switches of a thread: one per sleep it wakes from.
long sleeps_of(pid_t tid) {
    std::FILE *f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long n = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1)
            break;
    std::fclose(f);
    return n;
}

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the idle monitor thread does per wake-up: two coarse clock reads around a 1 s nanosleep.
class bare_sleeper {
  public:
    bare_sleeper() : thread_([this] { loop(); }) {
        while (tid_.load() == 0)
            std::this_thread::sleep_for(1ms);
        pthread_getcpuclockid(thread_.native_handle(), &clock_);
    }
    ~bare_sleeper() {
        run_.store(false, std::memory_order_relaxed);
        thread_.join();
    }
    bare_sleeper(const bare_sleeper &) = delete;
    bare_sleeper &operator=(const bare_sleeper &) = delete;
    clockid_t clock() const { return clock_; }
    pid_t tid() const { return tid_.load(); }

  private:
    void loop() {
        tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
        const timespec second{1, 0};
        while (run_.load(std::memory_order_relaxed)) {
            timestamp t1;
            timestamp t2;
            timestamp_getfast(&t1);
            nanosleep(&second, nullptr);
            timestamp_getfast(&t2);
            benchmark::DoNotOptimize(timestamp_diff(&t2, &t1, TIME_MSECS));
        }
    }

    std::atomic<bool> run_{true};
    std::atomic<pid_t> tid_{0};
    clockid_t clock_{};
    std::thread thread_;
};

// Both threads start together and wake on the same whole seconds; the window starts half a
// second in, so it holds the same number of wake-ups of each and no thread start-up.
void idle_service_cpu(benchmark::State &state) {
    const auto seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bare_sleeper bare;
        const std::set<pid_t> before = task_ids();
        if (monitor_init() != ST_SUCCESS) {
            state.SkipWithError("monitor_init failed");
            return;
        }
        pid_t monitor_tid = 0;
        for (pid_t t : task_ids())
            if (before.count(t) == 0)
                monitor_tid = t;
        if (monitor_tid == 0) {
            monitor_dispose();
            state.SkipWithError("monitor thread not found");
            return;
        }
        const clockid_t monitor_clock = thread_cpu_clock(monitor_tid);

        std::this_thread::sleep_for(500ms);
        const auto wall0 = std::chrono::steady_clock::now();
        const double monitor0 = cpu_seconds(monitor_clock);
        const double bare0 = cpu_seconds(bare.clock());
        const long monitor_sleeps0 = sleeps_of(monitor_tid);
        const long bare_sleeps0 = sleeps_of(bare.tid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double monitor1 = cpu_seconds(monitor_clock);
        const double bare1 = cpu_seconds(bare.clock());
        const long monitor_sleeps = sleeps_of(monitor_tid) - monitor_sleeps0;
        const long bare_sleeps = sleeps_of(bare.tid()) - bare_sleeps0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        monitor_dispose();

        state.SetIterationTime(wall);
        const double monitor_us = (monitor1 - monitor0) * 1e6 / wall;
        const double bare_us = (bare1 - bare0) * 1e6 / wall;
        state.counters["monitor_cpu_us_per_s"] = monitor_us;
        state.counters["bare_cpu_us_per_s"] = bare_us;
        state.counters["ratio"] = bare_us > 0 ? monitor_us / bare_us : 0;
        state.counters["monitor_wakeups"] = static_cast<double>(monitor_sleeps);
        state.counters["bare_wakeups"] = static_cast<double>(bare_sleeps);
    }
}

state_t empty_call(void *) {
    return ST_SUCCESS;
}

// One pass as the thread makes it, over 128 registered slots: each slot locked, its countdowns
// worked, its main call made when due (every pass at 100 ms, one pass in ten at 1000 ms).
void pass_over_full_table(benchmark::State &state) {
    const auto relax_ms = static_cast<int>(state.range(0));
    suscription_t *slots[zm::slot_count];
    for (auto &s : slots) {
        s = suscription();
        if (s == nullptr) {
            state.SkipWithError("table not free");
            return;
        }
        s->call_main = empty_call;
        s->time_relax = relax_ms;
        s->time_burst = relax_ms;
        monitor_register(s);
    }
    uint running = 1;
    zm::monitor_pass(&running, 0, 0); // aligns every slot
    for (auto _ : state)
        benchmark::DoNotOptimize(zm::monitor_pass(&running, 1, 0));
    state.counters["per_slot"] = benchmark::Counter(
        zm::slot_count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    for (auto *s : slots)
        monitor_unregister(s);
}

BENCHMARK(idle_service_cpu)
    ->Name("idle_service_cpu_vs_bare_sleep")
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(pass_over_full_table)
    ->Name("pass_over_128_slots")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
