/*
 * Reads the system clocks and converts between timestamps and integer counts, with each unit given
 * as its length in nanoseconds. The default reader is the coarse monotonic one, so
 * timestamp_diffnow needs a start time from a monotonic reader, not from timestamp_getreal.
 */
#include <common/system/time.h>

#include <cstdio>

namespace {

constexpr ullong nsecs_per_sec = 1'000'000'000ULL;

} // namespace

extern "C" {

void timestamp_getfast(timestamp *ts) {
    clock_gettime(CLOCK_MONOTONIC_COARSE, ts);
}

void timestamp_get(timestamp *ts) {
    timestamp_getfast(ts);
}

void timestamp_getprecise(timestamp *ts) {
    clock_gettime(CLOCK_MONOTONIC, ts);
}

void timestamp_getreal(timestamp *ts) {
    clock_gettime(CLOCK_REALTIME_COARSE, ts);
}

ullong timestamp_convert(timestamp *ts, ullong time_unit) {
    ullong stamp = static_cast<ullong>(ts->tv_sec) * nsecs_per_sec + static_cast<ullong>(ts->tv_nsec);
    return stamp / time_unit;
}

ullong timestamp_getconvert(ullong time_unit) {
    timestamp_t now;
    timestamp_get(&now);
    return timestamp_convert(&now, time_unit);
}

// ts2 must not be earlier than ts1: the arithmetic is unsigned and would wrap to a huge count.
ullong timestamp_diff(timestamp *ts2, timestamp *ts1, ullong time_unit) {
    ullong initsec = static_cast<ullong>(ts1->tv_sec);
    ullong initnsec = static_cast<ullong>(ts1->tv_nsec);
    ullong endsec = static_cast<ullong>(ts2->tv_sec);
    ullong endnsec = static_cast<ullong>(ts2->tv_nsec);
    // Borrows a second so the nanosecond part cannot go negative: from 1.9 s to 2.1 s leaves 0
    // whole seconds and 1100000000 - 900000000 ns.
    if (endnsec < initnsec) {
        endsec -= 1;
        endnsec += nsecs_per_sec;
    }
    // Each side truncated to units on its own: the difference of two truncated values.
    endnsec /= time_unit;
    initnsec /= time_unit;
    ullong stamp = (endsec - initsec) * (nsecs_per_sec / time_unit);
    if (endnsec >= initnsec)
        stamp += endnsec - initnsec;
    return stamp;
}

ullong timestamp_diffnow(timestamp *ts1, ullong time_unit) {
    timestamp_t time_now;
    timestamp_get(&time_now);
    return timestamp_diff(&time_now, ts1, time_unit);
}

void timestamp_revert(timestamp *ts, ullong *tr, ullong time_unit) {
    // With a unit of 1000000 ns, 1500 gives 1500000000 ns, split into 1 s and 500000000 ns. The
    // product must fit in ullong.
    ullong aux_ns = *tr * time_unit;
    ts->tv_sec = static_cast<time_t>(aux_ns / nsecs_per_sec);
    ts->tv_nsec = static_cast<long>(aux_ns % nsecs_per_sec);
}

void print_timestamp(timestamp *ts) {
    std::printf("Secs %ld nsec %ld\n", ts->tv_sec, ts->tv_nsec);
}

void timestamp_to_str(timestamp *ts, char *txt, uint size) {
    std::snprintf(txt, size, "Secs %ld nsec %ld", ts->tv_sec, ts->tv_nsec);
}

} // extern "C"
