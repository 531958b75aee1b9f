// Power readings turned into energy on the periodic monitor, for plugins whose source gives watts
// and no counter. The monitor thread polls and integrates; energy_dc_read takes the latest
// figures without I/O or lock. Include after plugin_support.hpp, from the plugin's one source.

#ifndef PLUGINS_ENERGY_COMMON_POWER_INTEGRATOR_HPP
#define PLUGINS_ENERGY_COMMON_POWER_INTEGRATOR_HPP

#include <common/system/monitor.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <pthread.h>

namespace {

// The figures the integrator's writer publishes, read whole by any thread under one seqlock.
class published_power {
  public:
    static constexpr int state_none = 0;
    static constexpr int state_ok = 1;
    static constexpr int state_failed = 2;
    static constexpr int state_refused = 3; // a reading the integrator would not take

    struct figures {
        ulong energy_uj;
        ulong power_mw;
        ulong rate; // uJ per ns in fixed point
        ulong t_ns;
        int state;
    };

    // Writer only.
    void publish(const figures &f) noexcept {
        ulong s = seq_.load(std::memory_order_relaxed);
        // Each release store keeps the odd seq_ before it: a reader that sees a new figure sees
        // seq_ changed.
        seq_.store(s + 1, std::memory_order_relaxed);
        energy_uj_.store(f.energy_uj, std::memory_order_release);
        power_mw_.store(f.power_mw, std::memory_order_release);
        rate_.store(f.rate, std::memory_order_release);
        t_ns_.store(f.t_ns, std::memory_order_release);
        state_.store(f.state, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    figures load() const noexcept {
        figures f{};
        // A seqlock without fences: the acquire loads keep the second look at seq_ after them.
        for (;;) {
            ulong before = seq_.load(std::memory_order_acquire);
            if ((before & 1) != 0)
                continue;
            f.energy_uj = energy_uj_.load(std::memory_order_acquire);
            f.power_mw = power_mw_.load(std::memory_order_acquire);
            f.t_ns = t_ns_.load(std::memory_order_acquire);
            f.rate = rate_.load(std::memory_order_acquire);
            f.state = state_.load(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before)
                return f;
        }
    }

    int state() const noexcept { return state_.load(std::memory_order_acquire); }
    ulong t_ns() const noexcept { return t_ns_.load(std::memory_order_acquire); }

  private:
    std::atomic<ulong> seq_{0};
    std::atomic<ulong> energy_uj_{0};
    std::atomic<ulong> power_mw_{0};
    std::atomic<ulong> rate_{0};
    std::atomic<ulong> t_ns_{0};
    std::atomic<int> state_{state_none};
};

// A failed poll's text, written by the monitor thread and copied out by readers.
class poll_failure_text {
  public:
    poll_failure_text() noexcept { pthread_mutex_init(&lock_, nullptr); }
    ~poll_failure_text() { pthread_mutex_destroy(&lock_); }
    poll_failure_text(const poll_failure_text &) = delete;
    poll_failure_text &operator=(const poll_failure_text &) = delete;

    void set(const char *fmt, va_list ap) noexcept {
        pthread_mutex_lock(&lock_);
        std::vsnprintf(text_, sizeof text_, fmt, ap);
        pthread_mutex_unlock(&lock_);
    }

    void copy(char *text, size_t size) noexcept {
        pthread_mutex_lock(&lock_);
        std::snprintf(text, size, "%s", text_);
        pthread_mutex_unlock(&lock_);
    }

  private:
    pthread_mutex_t lock_;
    char text_[1024] = {};
};

// Energy by the trapezoid rule over the monotonic clock: each new reading adds the mean of it and
// the previous one times the time between them, also across polls that failed. Between readings
// the energy is carried on at the last power, and what is handed out never goes back.
//
// One writer at a time: the plugin's energy_init for the first reading, then the monitor thread
// (monitor_register orders the two). Readers on any thread; one seqlock publishes the figures.
class power_integrator {
  public:
    struct figures {
        ulong energy_uj; // up to the present, carried on from the last reading
        ulong power_mw;  // the last reading
        ulong age_ns;    // of the last reading
    };

    power_integrator() noexcept = default;
    power_integrator(const power_integrator &) = delete;
    power_integrator &operator=(const power_integrator &) = delete;

    // Readings older than stale_ns are refused by read(): the polls have stopped.
    void set_stale_after(ulong stale_ns) noexcept { stale_ns_ = stale_ns; }

    // The most the source can draw, in W (0 when unknown): a reading above it is refused.
    void set_max_power(double max_power_w) noexcept { bound_.max_power_w = max_power_w; }

    // Writer: a reading of power_uw taken at t_ns. The first one starts the count at 0. A
    // reading that is no power, or more than the source can draw, is refused: read() fails with
    // why (failure_text() false) until the next reading, which the trapezoid joins to the last
    // one taken.
    bool reading(ulong t_ns, double power_uw) noexcept {
        if (!(power_uw >= 0) || !std::isfinite(power_uw))
            return refuse("a reading of %g W is not a power", power_uw / 1e6);
        if (!bound_.allows(power_uw / 1e6, 1.0))
            return refuse("a reading of %.3f W is above the %g W the source can draw", power_uw / 1e6,
                          bound_.max_power_w);
        if (power_uw > max_uw)
            return refuse("a reading of %.3f W is above the %g W that this integrator takes", power_uw / 1e6,
                          max_uw / 1e6);
        if (started_ && t_ns > last_t_ns_) {
            double add_uj = (static_cast<double>(last_uw_) + power_uw) / 2.0 *
                            static_cast<double>(t_ns - last_t_ns_) / 1e9;
            if (!add(add_uj))
                return refuse("a step of %g J from %.3f W over %.3f s would take the energy past 2^64 uJ",
                              add_uj / 1e6, power_uw / 1e6, static_cast<double>(t_ns - last_t_ns_) / 1e9);
        }
        return taken(t_ns, power_uw);
    }
    bool reading(ulong t_ns, ulong power_uw) noexcept { return reading(t_ns, static_cast<double>(power_uw)); }

    // Writer: energy counted by the source itself, add_uj up to t_ns, for a source whose counter
    // the plugin follows: added as it is, then carried on at power_uw (the counter's own rate).
    // The first call starts the count; a step that is no energy or no power is refused.
    bool counted(ulong t_ns, double add_uj, double power_uw) noexcept {
        if (!(add_uj >= 0) || !std::isfinite(add_uj) || !(power_uw >= 0) || !(power_uw <= max_uw))
            return refuse("a counted step of %g J at %g W is not energy", add_uj / 1e6, power_uw / 1e6);
        if (started_ && !add(add_uj))
            return refuse("a counted step of %g J would take the energy past 2^64 uJ", add_uj / 1e6);
        return taken(t_ns, power_uw);
    }

    // Writer: the poll failed; read() fails with this text until the next reading.
    __attribute__((format(printf, 2, 3))) void failure(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        stop_with(published_power::state_failed, fmt, ap);
        va_end(ap);
    }

    // Reader: the figures at now_ns. False when the last poll failed, no reading has come or the
    // last one is stale: failure_text() then says why.
    bool read(ulong now_ns, figures *out) noexcept {
        published_power::figures f = published_.load();
        ulong age_ns = now_ns > f.t_ns ? now_ns - f.t_ns : 0;
        if (f.state != published_power::state_ok || age_ns > stale_ns_) {
            refused_age_ms_.store(age_ns / 1000000, std::memory_order_relaxed);
            overflowed_.store(false, std::memory_order_relaxed);
            return false;
        }
        wide carried = static_cast<wide>(age_ns) * f.rate >> rate_shift;
        if (carried > static_cast<wide>(~0UL - f.energy_uj)) {
            refused_age_ms_.store(age_ns / 1000000, std::memory_order_relaxed);
            overflowed_.store(true, std::memory_order_relaxed);
            return false;
        }
        ulong now_uj = f.energy_uj + static_cast<ulong>(carried);
        // The largest total handed out, raised in one step: a reader that computed less (the
        // power fell since the last reading was carried on, or another reader came later with
        // an earlier clock) hands out that largest one instead.
        ulong handed = handed_uj_.load(std::memory_order_relaxed);
        while (handed < now_uj &&
               !handed_uj_.compare_exchange_weak(handed, now_uj, std::memory_order_relaxed))
            ;
        if (now_uj < handed)
            now_uj = handed;
        *out = {now_uj, f.power_mw, age_ns};
        return true;
    }

    // Reader: the age in ms at now_ns of the last reading, failed polls aside; -1 before any.
    long age_ms(ulong now_ns) const noexcept {
        if (published_.state() == published_power::state_none)
            return -1;
        ulong t_ns = published_.t_ns();
        return now_ns > t_ns ? static_cast<long>((now_ns - t_ns) / 1000000) : 0;
    }

    // Writer: a poll starts, at t_ns; a stale reading then says that the poll is waiting.
    void polling(ulong t_ns) noexcept { polling_since_ns_.store(t_ns, std::memory_order_relaxed); }

    // Why the last read() on this thread failed, into text (size bytes, at least 1). True when
    // the text is the failed poll's own, false for the integrator's.
    bool failure_text(char *text, size_t size) noexcept {
        int state = published_.state();
        if (state == published_power::state_failed || state == published_power::state_refused) {
            text_.copy(text, size);
            return state == published_power::state_failed;
        }
        ulong since = polling_since_ns_.load(std::memory_order_relaxed);
        ulong age_ms = refused_age_ms_.load(std::memory_order_relaxed);
        if (state == published_power::state_none)
            std::snprintf(text, size, "no reading yet");
        else if (overflowed_.load(std::memory_order_relaxed))
            std::snprintf(text, size,
                          "the energy carried on for %lu ms since the last reading passes 2^64 uJ", age_ms);
        else if (since != 0)
            std::snprintf(text, size, "no new reading for %lu ms: the poll has waited %lu ms for an answer",
                          age_ms, (monotonic_ns() - since) / 1000000);
        else
            std::snprintf(
                text, size,
                "no new reading for %lu ms: the periodic monitor is not polling (the host must call "
                "monitor_init before energy_init)",
                age_ms);
        return false;
    }

  private:
    // The energy carried on is age_ns * rate >> rate_shift, in 128 bits: no division in read().
    __extension__ typedef unsigned __int128 wide;
    static constexpr int rate_shift = 32;
    static constexpr double rate_per_uw = 4294967296.0 / 1e9;
    // 1 GW: far above any source, far below what the fixed point holds (2^64 / rate_per_uw uW).
    static constexpr double max_uw = 1e15;
    static constexpr double max_step_uj = 9.2e18;

    // Adds add_uj to the energy, keeping the fraction below a microjoule; false past 2^64.
    bool add(double add_uj) noexcept {
        double sum = frac_uj_ + add_uj;
        double whole = std::floor(sum);
        ulong energy = 0;
        // Below 2^63 the conversion is exact enough and defined.
        if (!(whole < max_step_uj) || __builtin_add_overflow(energy_uj_w_, static_cast<ulong>(whole), &energy))
            return false;
        energy_uj_w_ = energy;
        frac_uj_ = sum - whole;
        return true;
    }

    // A reading taken at t_ns, published.
    bool taken(ulong t_ns, double power_uw) noexcept {
        started_ = true;
        last_t_ns_ = std::max(t_ns, last_t_ns_);
        last_uw_ = static_cast<ulong>(std::llround(power_uw));
        publish(published_power::state_ok);
        return true;
    }

    __attribute__((format(printf, 2, 3))) bool refuse(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        stop_with(published_power::state_refused, fmt, ap);
        va_end(ap);
        return false;
    }

    // read() fails with the text until the next reading.
    __attribute__((format(printf, 3, 0))) void stop_with(int state, const char *fmt, va_list ap) noexcept {
        text_.set(fmt, ap);
        publish(state);
    }

    void publish(int state) noexcept {
        polling_since_ns_.store(0, std::memory_order_relaxed);
        if (state == published_power::state_ok && !started_)
            state = published_power::state_none;
        published_.publish({energy_uj_w_, last_uw_ / 1000,
                            static_cast<ulong>(std::llround(static_cast<double>(last_uw_) * rate_per_uw)),
                            last_t_ns_, state});
    }

    // What read() touches, together: published by the writer, and the largest energy handed out.
    published_power published_;
    ulong stale_ns_ = ~0UL;
    std::atomic<ulong> handed_uj_{0};
    // The failure's text, and the age of the last reading refused as stale.
    std::atomic<ulong> refused_age_ms_{0};
    std::atomic<ulong> polling_since_ns_{0};
    std::atomic<bool> overflowed_{false}; // the last refusal: the carried energy, not the age
    poll_failure_text text_;

    // The writer's own.
    bool started_ = false;
    step_bound bound_;
    ulong energy_uj_w_ = 0;
    double frac_uj_ = 0;
    ulong last_t_ns_ = 0;
    ulong last_uw_ = 0;
};

// A poll on the periodic monitor: call(arg) every period_ms on the monitor thread.
class monitor_poll {
  public:
    monitor_poll() = default;
    monitor_poll(const monitor_poll &) = delete;
    monitor_poll &operator=(const monitor_poll &) = delete;
    ~monitor_poll() { stop(); }

    // Takes a subscription and registers it. False with *why pointed at the reason.
    bool start(suscall_f call, void *arg, int period_ms, const char **why) noexcept {
        stop();
        suscription_t *s = suscription();
        if (s == nullptr) {
            *why = "the periodic monitor has no free subscription (128 are in use)";
            return false;
        }
        s->call_main = call;
        s->memm_main = arg;
        s->time_relax = period_ms;
        s->time_burst = period_ms;
        if (monitor_register(s) != ST_SUCCESS) {
            *why = state_msg != nullptr ? state_msg : "the periodic monitor refused the subscription";
            monitor_unregister(s);
            return false;
        }
        sub_ = s;
        return true;
    }

    // Once it returns, no call is running or will run. Not from the poll's own call.
    void stop() noexcept {
        if (sub_ != nullptr)
            monitor_unregister(sub_);
        sub_ = nullptr;
    }

  private:
    suscription_t *sub_ = nullptr;
};

// The read of a BMC plugin whose energy the integrator holds: four words, the energy in
// millijoules, the clock in milliseconds, the last power in milliwatts and the reading's age in
// milliseconds (from reading_ns on the monotonic clock, or the integrator's own when 0). A failure
// gives the poll's text, or the integrator's after "plugin: source: ".
template <size_t Size>
__attribute__((noinline)) state_t read_failure(power_integrator &p, message_buffer<Size> &fail, const char *plugin,
                                               const char *source) noexcept {
    char why[Size];
    if (p.failure_text(why, sizeof why))
        return fail("%s", why);
    return fail("%s: %s: %s", plugin, source, why);
}

template <size_t Size>
state_t read_mj_sample(power_integrator &p, message_buffer<Size> &fail, const char *plugin, const char *source,
                       ulong reading_ns, edata_t emj, ulong *tms) noexcept {
    ulong now = monotonic_ns();
    power_integrator::figures f{};
    if (!p.read(now, &f))
        return read_failure(p, fail, plugin, source);
    ulong age_ns = reading_ns == 0 ? f.age_ns : now > reading_ns ? now - reading_ns : 0;
    // Word by word: a copy of a local array would read it back wider than it was written.
    set_word(emj, 0, f.energy_uj / 1000);
    set_word(emj, 1, now / 1000000);
    set_word(emj, 2, f.power_mw);
    set_word(emj, 3, age_ns / 1000000);
    if (tms != nullptr)
        *tms = now / 1000000;
    return ST_SUCCESS;
}

// Starts the poll once the first reading is in. Stale after two periods and two polls that timed
// out without a good one: the polls have stopped, or one waits on a BMC that does not answer.
inline bool start_polling(power_integrator &p, monitor_poll &poll, suscall_f call, void *arg, int period_ms,
                          ulong poll_timeout_ms, const char **why) noexcept {
    p.set_stale_after((2UL * static_cast<ulong>(period_ms) + 2UL * poll_timeout_ms + 1000) * 1000000UL);
    return poll.start(call, arg, period_ms, why);
}

} // namespace

#endif
