#include <common/system/monitor.h>
#include <common/system/monitor_internal.hpp>

#include <common/system/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>

namespace zel::monitor {

namespace {

// The monitor's locks wait in a try-lock loop (but for monitor_unregister, below): callers hold a
// slot for a few stores, the thread for one subscriber's call, and lock_gen is held across a join
// of at most one pass.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class spin_guard {
  public:
    explicit spin_guard(pthread_mutex_t &m) noexcept : m_(m) {
        while (pthread_mutex_trylock(&m_) != 0)
            cpu_relax();
    }
    ~spin_guard() { pthread_mutex_unlock(&m_); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;

  private:
    pthread_mutex_t &m_;
};

// monitor_unregister alone waits in the kernel: it may wait for a whole subscriber's call (a BMC
// poll lasts up to 5 s), which a try-lock loop would spend on the CPU.
class blocking_guard {
  public:
    explicit blocking_guard(pthread_mutex_t &m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~blocking_guard() { pthread_mutex_unlock(&m_); }
    blocking_guard(const blocking_guard &) = delete;
    blocking_guard &operator=(const blocking_guard &) = delete;

  private:
    pthread_mutex_t &m_;
};

template <class T> T load_relaxed(T &word) noexcept {
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

template <class T> void store_relaxed(T &word, T value) noexcept {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

using lock_table = std::array<pthread_mutex_t, slot_count>;

constexpr lock_table unlocked_table() noexcept {
    lock_table t{};
    for (auto &m : t)
        m = PTHREAD_MUTEX_INITIALIZER;
    return t;
}

constinit std::array<register_s, slot_count> queue{};
constinit uint queue_last = 0;
// Initialised here once, for good: registration may come before and during the first
// monitor_init, which therefore never initialises a lock that another thread may hold.
constinit lock_table lock = unlocked_table();
constinit pthread_mutex_t lock_gen = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_t thread{};
constinit uint enabled = 0;

void set_msg(const char *text) noexcept {
    state_msg = const_cast<char *>(text);
}

// A burst period below one tick would sleep 0 ms and spin, or sleep far too long when negative.
int burst_reload(int saved_ticks) noexcept {
    return std::max(saved_ticks, 1);
}

bool valid_index(int id) noexcept {
    return id >= 0 && id < slot_count;
}

// The record must be the one handed out for its slot: the thread calls the slot's functions,
// not those of a copy, and a stale record (all zero after unregistering) names slot 0.
bool handed_out(const suscription_t *s) noexcept {
    if (!valid_index(s->id))
        return false;
    register_s &reg = queue[static_cast<size_t>(s->id)];
    return s == &reg.suscription && std::atomic_ref<int>(reg.delivered).load(std::memory_order_acquire) == 1;
}

state_t bad_argument(const char *text) noexcept {
    set_msg(text);
    return ST_BAD_ARGUMENT;
}

constexpr const char *msg_null = "the suscription can't be NULL";
constexpr const char *msg_index = "incorrect suscription index";

state_t monitor_register_void(void *p) noexcept {
    return monitor_register(static_cast<suscription_t *>(p));
}

// Blocks every signal but SIGALRM in the monitor thread.
void _monitor_init() noexcept {
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGALRM);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void *zel_internal_monitor(void *) {
    _monitor_init();
    monitor_run(&enabled, coarse_sleep, nullptr);
    return nullptr;
}

// Creates the thread with every signal blocked, so that none lands on it before it sets its own
// mask; the caller's mask is restored afterwards.
int create_monitor_thread() noexcept {
    sigset_t all;
    sigset_t caller;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller);
    const int rc = platform.thread_create(&thread, nullptr, zel_internal_monitor, nullptr);
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    return rc;
}

} // namespace

constinit platform_calls platform = {pthread_create};

register_s &slot(int id) noexcept {
    return queue[static_cast<size_t>(id)];
}

uint high_water_mark() noexcept {
    return load_relaxed(queue_last);
}

void monitor_time_calc(register_s *reg, int *wait_units, int pass_units, int alignment) noexcept {
    // One sample per pass: a concurrent monitor_burst takes effect as a whole in the next pass.
    const int bursted = load_relaxed(reg->bursted);
    if (reg->aligned == 0) {
        if (alignment != 0) {
            *wait_units = std::min(*wait_units, ticks_per_second - alignment);
            reg->aligned = 0;
            reg->ok_init = 0;
            reg->ok_main = 0;
            return;
        }
        reg->aligned = 1;
        reg->ok_init = reg->suscription.call_init != nullptr ? 1 : 0;
        reg->ok_main = 1;
    }
    int burst_left = reg->wait_units.burst - pass_units;
    int relax_left = reg->wait_units.relax - pass_units;
    if (burst_left <= 0) {
        if (bursted == 1)
            reg->ok_main = 1;
        burst_left = burst_reload(reg->wait_saves.burst);
    }
    if (relax_left <= 0) {
        if (bursted == 0)
            reg->ok_main = 1;
        relax_left = reg->wait_saves.relax;
    }
    reg->wait_units.burst = burst_left;
    reg->wait_units.relax = relax_left;
    *wait_units = std::min(*wait_units, bursted == 1 ? burst_left : relax_left);
}

int monitor_pass(uint *running, int pass_units, int alignment) noexcept {
    int wait_units = max_sleep_ticks;
    // queue_last is read again for every slot: a slot handed out meanwhile is served this pass.
    for (uint i = 0; i < load_relaxed(queue_last); ++i) {
        if (load_relaxed(*running) == 0)
            break;
        spin_guard held(lock[i]);
        register_s &reg = queue[i];
        if (reg.suscribed != 1)
            continue;
        monitor_time_calc(&reg, &wait_units, pass_units, alignment);
        // Results ignored: a subscription whose calls fail is still called at its period.
        if (reg.ok_init == 1) {
            reg.suscription.call_init(reg.suscription.memm_init);
            reg.ok_init = 0;
        }
        if (reg.ok_main == 1) {
            if (reg.suscription.call_main != nullptr)
                reg.suscription.call_main(reg.suscription.memm_main);
            reg.ok_main = 0;
        }
    }
    return wait_units;
}

int coarse_sleep(void *, int request_ms) noexcept {
    ullong ms = static_cast<ullong>(request_ms);
    timestamp request;
    timestamp_revert(&request, &ms, TIME_MSECS);
    timestamp t1;
    timestamp t2;
    timestamp_getfast(&t1);
    // Not resumed when interrupted: the clock says how long it lasted.
    nanosleep(&request, nullptr);
    timestamp_getfast(&t2);
    return static_cast<int>(timestamp_diff(&t2, &t1, TIME_MSECS));
}

void monitor_count_ticks(int elapsed_ms, int *pass_units, int *alignment) noexcept {
    // The extra millisecond counts a 100 ms sleep that the coarse clock saw as 99 ms.
    *pass_units = (elapsed_ms + 1) / tick_ms;
    *alignment = (*alignment + *pass_units) % ticks_per_second;
}

void monitor_sleep(int wait_units, int *pass_units, int *alignment, sleep_meter_f meter, void *ctx) noexcept {
    monitor_count_ticks(meter(ctx, wait_units * tick_ms), pass_units, alignment);
}

void monitor_run(uint *running, sleep_meter_f meter, void *ctx) noexcept {
    int pass_units = 0;
    int alignment = 0;
    while (load_relaxed(*running) == 1) {
        const int wait_units = monitor_pass(running, pass_units, alignment);
        monitor_sleep(wait_units, &pass_units, &alignment, meter, ctx);
    }
}

} // namespace zel::monitor

using namespace zel::monitor;

extern "C" {

suscription_t *suscription() {
    spin_guard held(lock_gen);
    int i = 0;
    while (i < slot_count &&
           std::atomic_ref<int>(queue[static_cast<size_t>(i)].delivered).load(std::memory_order_acquire) != 0)
        ++i;
    // Decided on the search alone: slots freed after the mark reached 128 are handed out again.
    if (i == slot_count)
        return nullptr;
    register_s &reg = queue[static_cast<size_t>(i)];
    reg.suscription.id = i;
    reg.suscription.suscribe = monitor_register_void;
    store_relaxed(reg.bursted, 0);
    store_relaxed(reg.delivered, 1);
    if (static_cast<uint>(i) >= load_relaxed(queue_last))
        store_relaxed(queue_last, static_cast<uint>(i) + 1);
    return &reg.suscription;
}

state_t monitor_register(suscription_t *s) {
    if (s == nullptr)
        return bad_argument(msg_null);
    // Below one tick; also refuses negative periods.
    if (s->time_relax < min_relax_ms)
        return bad_argument("time can't be zero");
    if (s->call_main == nullptr)
        return bad_argument("reading call is NULL");
    if (!handed_out(s))
        return bad_argument(msg_index);
    register_s &reg = queue[static_cast<size_t>(s->id)];
    spin_guard held(lock[static_cast<size_t>(s->id)]);
    reg.suscribed = 1;
    reg.aligned = 0;
    store_relaxed(reg.bursted, 0);
    // Stored as divided, burst included; the pass serves a burst below one tick as one tick.
    reg.wait_saves.relax = s->time_relax / tick_ms;
    reg.wait_saves.burst = s->time_burst / tick_ms;
    return ST_SUCCESS;
}

state_t monitor_burst(suscription_t *s) {
    if (s == nullptr)
        return bad_argument(msg_null);
    if (s->time_burst == 0)
        return bad_argument("time cant be zero");
    if (s->time_burst < 0)
        return bad_argument("burst time cant be less than relax time");
    if (!handed_out(s))
        return bad_argument(msg_index);
    store_relaxed(queue[static_cast<size_t>(s->id)].bursted, 1);
    return ST_SUCCESS;
}

state_t monitor_relax(suscription_t *s) {
    if (s == nullptr)
        return bad_argument(msg_null);
    if (!handed_out(s))
        return bad_argument(msg_index);
    store_relaxed(queue[static_cast<size_t>(s->id)].bursted, 0);
    return ST_SUCCESS;
}

int monitor_is_bursting(suscription_t *s) {
    if (s == nullptr || !handed_out(s))
        return 0;
    return load_relaxed(queue[static_cast<size_t>(s->id)].bursted);
}

state_t monitor_unregister(suscription_t *s) {
    if (s == nullptr)
        return bad_argument(msg_null);
    if (s->id < 0 || static_cast<uint>(s->id) >= load_relaxed(queue_last) || !handed_out(s))
        return bad_argument(msg_index);
    register_s &reg = queue[static_cast<size_t>(s->id)];
    blocking_guard held(lock[static_cast<size_t>(s->id)]);
    // Bytes, padding included: the subscriber's record reads all zero afterwards.
    std::memset(&reg.suscription, 0, sizeof reg.suscription);
    reg.wait_units = {};
    reg.wait_saves = {};
    reg.suscribed = 0;
    reg.aligned = 0;
    reg.ok_init = 0;
    reg.ok_main = 0;
    store_relaxed(reg.bursted, 0);
    // Last, with release: the next hand-out of this slot sees the zeroed record.
    std::atomic_ref<int>(reg.delivered).store(0, std::memory_order_release);
    return ST_SUCCESS;
}

state_t monitor_init() {
    spin_guard held(lock_gen);
    if (load_relaxed(enabled) == 1)
        return ST_SUCCESS;
    // Before the thread exists: its first test of enabled must see 1.
    store_relaxed(enabled, 1u);
    const int rc = create_monitor_thread();
    if (rc != 0) {
        set_msg(std::strerror(rc));
        store_relaxed(enabled, 0u);
        return ST_ERROR;
    }
    store_relaxed(enabled, 1u);
    return ST_SUCCESS;
}

state_t monitor_dispose() {
    if (load_relaxed(enabled) == 0)
        return bad_argument("not initialized");
    spin_guard held(lock_gen);
    // Tested again under the lock: a concurrent dispose may have joined the thread meanwhile.
    if (load_relaxed(enabled) == 0)
        return bad_argument("not initialized");
    store_relaxed(enabled, 0u);
    pthread_join(thread, nullptr);
    return ST_SUCCESS;
}

} // extern "C"
