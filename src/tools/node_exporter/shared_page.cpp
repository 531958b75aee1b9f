#include "shared_page.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel::node_exporter {

namespace {

double mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The word as the kernel sees it: the static_assert in the header ties the two.
std::uint32_t *word_of(const std::atomic<std::uint32_t> &w) {
    return reinterpret_cast<std::uint32_t *>(const_cast<std::atomic<std::uint32_t> *>(&w));
}

} // namespace

void futex_wait(const std::atomic<std::uint32_t> &word, std::uint32_t value, double seconds) noexcept {
    if (!(seconds > 0))
        return;
    double whole = std::floor(seconds);
    timespec ts{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    // Not FUTEX_PRIVATE: the word is on a page other processes map.
    syscall(SYS_futex, word_of(word), FUTEX_WAIT, value, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t> &word) noexcept {
    syscall(SYS_futex, word_of(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

std::optional<source_view> read_slot(const shared_slot &slot, double now_s, std::chrono::milliseconds bound) {
    const double until = mono_s() + std::chrono::duration<double>(bound).count();
    source_view v;
    do {
        std::uint32_t before = slot.seq.load();
        if ((before & 1u) == 0) {
            double t = slot.last_read_t;
            // Nothing was measured before the first good read: no energy rather than 0 J.
            v.joules = t > 0 ? std::optional<double>(slot.joules) : std::nullopt;
            v.watts = slot.watts;
            double error_w = slot.watts_uncertainty;
            v.watts_uncertainty = error_w >= 0 ? std::optional<double>(error_w) : std::nullopt;
            v.gap_seconds = slot.gap_s;
            v.read_errors = slot.errors;
            v.restarts = slot.restarts;
            v.up = slot.up != 0;
            v.described = slot.described != 0;
            v.scope = slot.scope;
            v.components = slot.components;
            v.method = slot.method;
            v.origin.clear();
            for (const auto &c : slot.origin) {
                char ch = c;
                if (ch == '\0')
                    break;
                v.origin += ch;
            }
            v.last_read_age_s = t > 0 ? std::optional<double>(std::max(0.0, now_s - t)) : std::nullopt;
            if (slot.seq.load() == before)
                return v;
        }
        sched_yield();
    } while (mono_s() < until);
    return std::nullopt;
}

void publish(shared_slot &slot, const energy_counter &c) {
    slot.seq.fetch_add(1);
    slot.joules = c.joules();
    slot.watts = c.watts();
    slot.watts_uncertainty = c.watts_uncertainty().value_or(-1);
    slot.gap_s = c.gap_seconds();
    slot.errors = c.read_errors();
    slot.up = c.up() ? 1 : 0;
    slot.seq.fetch_add(1);
}

void mend_after_death(shared_slot &slot) {
    // Each field is whole on its own: a write cut short leaves old and new figures, never a torn one.
    if ((slot.seq.load() & 1u) != 0)
        slot.seq.fetch_add(1);
    slot.seq.fetch_add(1);
    slot.up = 0;
    slot.seq.fetch_add(1);
}

} // namespace zel::node_exporter
