#ifndef TOOLS_NODE_EXPORTER_SHARED_PAGE_HPP
#define TOOLS_NODE_EXPORTER_SHARED_PAGE_HPP

// What the exporter's processes share: each source's figures, written by its supervisor and
// read by the server, and the scrapes' requests that its plugin's child answers with a read.

#include "metrics.hpp"

#include <metrics/energy/energy_source.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zel::node_exporter {

// One source's figures, on a page shared by the parent and the plugin's supervisor. Every
// field is atomic; seq is odd while the supervisor writes, so a reader retries a torn copy.
// served is the last request a read answered (a futex word the server waits on).
struct shared_slot {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> served{0};
    std::atomic<double> joules{0}, watts{0}, gap_s{0}, last_read_t{0};
    std::atomic<double> watts_uncertainty{-1}; // below 0: none
    std::atomic<std::uint64_t> errors{0}, restarts{0};
    std::atomic<std::uint32_t> up{0}, described{0}, scope{0}, components{0}, method{0};
    std::array<std::atomic<char>, ENERGY_SOURCE_ORIGIN_SIZE> origin{};
};
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "shared between processes: the atomics must not hide a lock");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

// The scrapes' requests to one plugin's child, on a page of its own: the only shared memory
// the child keeps. wanted grows by one for each request (a futex word the child waits on).
struct request_page {
    std::atomic<std::uint32_t> wanted{0};
};

// True when answer a is at or after b, across the word's wrap.
inline bool reached(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b) >= 0;
}

// Waits while word holds value, up to seconds (a wake, a signal or a spurious return end it early).
void futex_wait(const std::atomic<std::uint32_t> &word, std::uint32_t value, double seconds) noexcept;
void futex_wake_all(std::atomic<std::uint32_t> &word) noexcept;

// How long a reader retries a copy torn by a write in progress before it gives up: a write is a
// few stores, but its supervisor may be descheduled or killed in the middle of one.
constexpr std::chrono::milliseconds torn_bound{20};

// A whole copy of the slot as of now_s (CLOCK_MONOTONIC seconds), the figures' age from then;
// none when every try within the bound found a write in progress.
std::optional<source_view> read_slot(const shared_slot &slot, double now_s,
                                     std::chrono::milliseconds bound = torn_bound);

void publish(shared_slot &slot, const energy_counter &c);
// After its supervisor died, perhaps in the middle of a write: the sequence made even again and
// the source down. Only while no supervisor of the slot runs.
void mend_after_death(shared_slot &slot);

} // namespace zel::node_exporter

#endif
