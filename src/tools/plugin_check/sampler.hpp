#ifndef TOOLS_PLUGIN_CHECK_SAMPLER_HPP
#define TOOLS_PLUGIN_CHECK_SAMPLER_HPP

// The second sources of --compare: each other plugin in a child of its own (run_isolated, one
// process per plugin) that samples it at the same instants as the plugin under check. The
// instants come from one page of memory shared by every child of the check: the child under check
// waits there until the others are ready, then fixes grid point 0 on CLOCK_MONOTONIC; every child
// reads at point 0 + k * interval and sends one record per interval.

#include "compare.hpp"
#include "options.hpp"
#include "protocol.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zel::plugin_check {

constexpr std::size_t max_compare = 8;

// One page, shared (MAP_SHARED) by the parent and every child.
struct sampling_sync {
    enum : std::uint32_t { waiting, started, abandoned };
    enum : std::uint32_t { starting, ready, gone };
    std::atomic<std::uint32_t> phase{waiting};
    std::atomic<std::int64_t> start_ns{0}; // grid point 0, CLOCK_MONOTONIC
    std::uint32_t others = 0;
    std::array<std::atomic<std::uint32_t>, max_compare> settled{};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "shared between processes: the atomics must not hide a lock");

// CLOCK_MONOTONIC in seconds, and a sleep until such a time (resumed after a signal).
double now_s();
void sleep_until(double t_s);

// The samples of one run: floor(seconds / interval) + 1.
std::size_t sample_count(const options &opt);

// The child under check, before its first read: waits (at most bound_s, calling tick about every
// 100 ms) until every other source is ready or gone, then fixes grid point 0 a moment ahead. Its
// time in seconds on CLOCK_MONOTONIC; none when a run of the check already fixed it.
std::optional<double> start_common_sampling(sampling_sync &sync, double bound_s,
                                            const std::function<void()> &tick);

record sample_record(std::size_t k, const compare::interval_seen &iv);
record source_record(const compare::source_kind &kind, const std::string &origin);

// What the parent gathers of one source.
struct sampled_source {
    std::string plugin;
    compare::source_kind kind;
    std::string origin;
    compare::series intervals;
    host::status sampled; // whether it could be sampled, and why not
    // Takes a sample or source record; others are ignored. Grid indices past max are dropped.
    void take(const record &r, std::size_t max);
};

// The other plugins of one check, each sampled by its own child under a supervising process of
// ours (the parent stays free to follow the child under check). Killed and reaped on every path.
class other_sources {
  public:
    explicit other_sources(const options &opt);
    ~other_sources();
    other_sources(const other_sources &) = delete;
    other_sources &operator=(const other_sources &) = delete;

    // The shared page, null when it could not be made (every pair then says why).
    sampling_sync *sync() const noexcept { return sync_; }
    // In a child of the parent: closes the files the supervisors write, which are not its own.
    void close_inherited() noexcept;
    // After the check: lets the children end (or ends them) and gives what each sampled.
    std::vector<sampled_source> finish();

  private:
    const options &opt_;
    sampling_sync *sync_ = nullptr;
    struct child {
        std::string plugin;
        pid_t pid = -1;
        int out_fd = -1; // a file in memory the supervisor writes the records to
        host::status started;
    };
    std::vector<child> children_;
};

} // namespace zel::plugin_check

#endif
