#ifndef COMMON_SYSTEM_MONITOR_INTERNAL_HPP
#define COMMON_SYSTEM_MONITOR_INTERNAL_HPP

// The monitor's table and pass arithmetic, for the thread and for tests that replay passes
// without a clock. Not installed; C++ only.

#include <common/system/monitor.h>

#include <pthread.h>

namespace zel::monitor {

constexpr int slot_count = 128;
constexpr int tick_ms = 100;
constexpr int ticks_per_second = 10;
constexpr int max_sleep_ticks = 10;
constexpr int min_relax_ms = tick_ms;

// Tick counts of one slot: relaxed period first, burst period second.
struct wait_s {
    int relax;
    int burst;
};
using wait_t = wait_s;

// One slot of the table. The system's own name for it clashes with register_t of <sys/types.h>,
// so only the struct tag is used here.
struct register_s {
    suscription_t suscription; // first: suscription() hands out its address
    wait_t wait_units;         // countdowns, in ticks
    wait_t wait_saves;         // reload values, in ticks, written by registration
    int suscribed;
    int delivered; // atomic: the hand-out reads it under lock_gen, monitor_unregister clears it under the
                   // slot lock
    int bursted;   // atomic, relaxed
    int aligned;
    int ok_init;
    int ok_main;
};

// The slot behind index id (0 to slot_count - 1), and the high-water mark of the hand-out.
register_s &slot(int id) noexcept;
uint high_water_mark() noexcept;

// Decides one registered slot's calls for this pass (ok_init, ok_main) and lowers *wait_units
// to the ticks its driving countdown allows. Called under the slot's lock.
void monitor_time_calc(register_s *reg, int *wait_units, int pass_units, int alignment) noexcept;

// One pass over the slots below queue_last, each under its lock, making the due calls; stops
// at the first slot for which *running reads 0. Returns the ticks to sleep.
int monitor_pass(uint *running, int pass_units, int alignment) noexcept;

// Sleeps request_ms and returns the milliseconds the coarse monotonic clock saw pass.
using sleep_meter_f = int (*)(void *ctx, int request_ms);
int coarse_sleep(void *ctx, int request_ms) noexcept;

// Tick accounting of one measured sleep: whole ticks slept, and the tick count modulo 10.
void monitor_count_ticks(int elapsed_ms, int *pass_units, int *alignment) noexcept;

// Sleeps wait_units ticks through the meter, then counts the ticks it measured.
void monitor_sleep(int wait_units, int *pass_units, int *alignment, sleep_meter_f meter, void *ctx) noexcept;

// The thread's loop: passes and sleeps while *running reads 1, with both counters from 0.
void monitor_run(uint *running, sleep_meter_f meter, void *ctx) noexcept;

// The platform call behind monitor_init, replaceable by tests to make it fail. Change it only
// while the service is not running and no other thread calls monitor_init. Never exported.
struct platform_calls {
    int (*thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
};
extern platform_calls platform;

} // namespace zel::monitor

#endif
