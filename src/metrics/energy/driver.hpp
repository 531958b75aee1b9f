#ifndef METRICS_ENERGY_DRIVER_HPP
#define METRICS_ENERGY_DRIVER_HPP

namespace zel::driver {

constexpr unsigned interval_s = 5;
constexpr unsigned interval_count = 10;

// Exit statuses beside 0 (usage line, a run whose every step succeeded).
constexpr int exit_failed =
    1; // no sample size or memory for it, a failed init, read or accumulation, a missing read
constexpr int exit_bad_argument = 2;

using sleep_fn = void (*)(unsigned seconds);

// The whole program: the real one passes a sleep of real seconds, tests one that returns at once.
int run(int argc, char *argv[], sleep_fn sleep_s);

} // namespace zel::driver

#endif
