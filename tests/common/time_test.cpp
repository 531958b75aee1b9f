/*
 * Checks the timestamp helpers in two ways: conversions and formatting run against tables of fixed
 * inputs and wanted results, while the clock readers are compared with clock_gettime and with one
 * another. A unit is given as its length in nanoseconds, and counts are unsigned 64-bit, so
 * negative or oversized values wrap modulo 2^64 and the tables pin the wrapped results. Real
 * clocks give no fixed answers, so those tests bracket a reading between two others or check that
 * it never goes backwards. The printing test temporarily redirects descriptor 1 and has to restore
 * it.
 */
#include <common/system/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr ullong ns = 1, us = 1000, ms = 1'000'000, sec = 1'000'000'000;

// Joins both fields into one number so that stamps can be compared with a single operator.
// Negative seconds wrap, which still serves for equality but not for ordering.
ullong as_ns(const timespec &t) {
    return static_cast<ullong>(t.tv_sec) * sec + static_cast<ullong>(t.tv_nsec);
}

} // namespace

// Each stamp is cut to whole units before the subtraction, so the result may be off by one from
// the true distance. In milliseconds {100, 1'000'001} becomes 100'001 and {100, 999'999} becomes
// 100'000, giving 1 although the stamps lie 2 ns apart.
TEST(common_time, diff_is_the_difference_of_truncated_stamps) {
    struct case_t {
        timespec to, from;
        ullong unit, want;
    };
    static constexpr case_t cases[] = {
        {{7, 123'456'789}, {7, 123'456'789}, ns, 0},
        {{7, 123'456'789}, {7, 123'456'789}, us, 0},
        {{7, 123'456'789}, {7, 123'456'789}, ms, 0},
        {{7, 123'456'789}, {7, 123'456'789}, sec, 0},
        {{5, 100}, {4, 200}, ns, 999'999'900},
        {{5, 100}, {4, 200}, us, 1'000'000}, // not the truncated 999 999 900 ns
        {{2, 0}, {1, 999'999'999}, us, 1},   // 1 ns apart, in different microseconds
        {{2, 0}, {1, 999'999'999}, ns, 1},
        {{100, 999'999}, {100, 0}, ms, 0},
        {{100, 1'000'001}, {100, 999'999}, ms, 1},
        {{10, 5}, {3, 999'999'999}, sec, 7},
        {{3600, 250'000'000}, {0, 0}, ms, 3'600'250},
        {{1, 0}, {2, 0}, ms, 0ULL - 1000}, // the earlier stamp first wraps
        {{5, 100}, {5, 200}, ns, 0ULL - 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.tv_sec << "s+" << c.from.tv_nsec << "ns to " << c.to.tv_sec
                                        << "s+" << c.to.tv_nsec << "ns, unit " << c.unit);
        // Working copies, so that a write through either pointer shows up against the untouched
        // row.
        timespec to = c.to, from = c.from;
        EXPECT_EQ(timestamp_diff(&to, &from, c.unit), c.want);
        // The stamps are read, never written.
        EXPECT_EQ(as_ns(to), as_ns(c.to));
        EXPECT_EQ(as_ns(from), as_ns(c.from));
    }
}

TEST(common_time, convert_counts_whole_units) {
    struct case_t {
        timespec ts;
        ullong unit, want;
    };
    // Remainders are dropped, not rounded: 999 ns is 0 us, and {5, 123'456'789} in microseconds is
    // 5'000'000 + 123'456. The row of 2^64 - 1 is the largest count that still fits.
    static constexpr case_t cases[] = {
        {{5, 123'456'789}, ns, 5'123'456'789},
        {{5, 123'456'789}, us, 5'123'456},
        {{5, 123'456'789}, ms, 5'123},
        {{5, 123'456'789}, sec, 5},
        {{0, 0}, us, 0},
        {{0, 999}, us, 0},
        {{18'446'744'073, 709'551'615}, ns, ~0ULL}, // 2^64 - 1 ns
        {{-1, 0}, ns, 0ULL - sec},                  // fields taken as unsigned, modulo 2^64
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ts.tv_sec << "s+" << c.ts.tv_nsec << "ns, unit " << c.unit);
        timespec ts = c.ts;
        EXPECT_EQ(timestamp_convert(&ts, c.unit), c.want);
    }
}

TEST(common_time, revert_builds_a_normalised_stamp) {
    struct case_t {
        ullong count, unit;
        timespec want;
    };
    // Nanoseconds stay below one second: 1'234'567 us is 1 s plus 234'567 us, hence {1,
    // 234'567'000}. In the last row the product is 18'446'744'073'709'552'000, which exceeds 2^64
    // by 384.
    static constexpr case_t cases[] = {
        {300, ms, {0, 300'000'000}},
        {1000, ms, {1, 0}},
        {1'234'567, us, {1, 234'567'000}},
        {0, ms, {0, 0}},
        {1'999'999'999, ns, {1, 999'999'999}},
        {3, sec, {3, 0}},
        {18'446'744'073'709'552ULL, us, {0, 384}}, // count × unit wraps modulo 2^64
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " units of " << c.unit << " ns");
        // Neither field is -7 in any wanted result, so a field the call fails to write is caught
        // even in the {0, 0} row.
        timespec ts = {-7, -7};
        ullong count = c.count;
        timestamp_revert(&ts, &count, c.unit);
        EXPECT_EQ(ts.tv_sec, c.want.tv_sec);
        EXPECT_EQ(ts.tv_nsec, c.want.tv_nsec);
        // The count is passed by pointer but is an input only and must come back unchanged.
        EXPECT_EQ(count, c.count);
    }
}

// The trip is exact because no product overflows: the largest, 86'400'000 seconds in nanoseconds,
// is 8.64 × 10^16, far below 2^64.
TEST(common_time, revert_and_convert_round_trip) {
    for (ullong unit : {ns, us, ms, sec}) {
        for (ullong count : {0ULL, 1ULL, 999ULL, 1'000'001ULL, 86'400'000ULL}) {
            SCOPED_TRACE(testing::Message() << count << " units of " << unit << " ns");
            timespec ts;
            ullong c = count;
            timestamp_revert(&ts, &c, unit);
            EXPECT_EQ(timestamp_convert(&ts, unit), count);
        }
    }
}

TEST(common_time, to_str_writes_at_most_size_bytes) {
    struct case_t {
        timespec ts;
        uint size;
        const char *want; // null: nothing written
    };
    // The size counts the terminating NUL. "Secs 12 nsec 345" has 16 characters, so 17 bytes hold
    // it all, 16 lose the last digit, and 1 leaves room for the NUL alone.
    static const case_t cases[] = {
        {{12, 345}, 64, "Secs 12 nsec 345"},
        {{12, 345}, 17, "Secs 12 nsec 345"}, // exactly the text and its NUL
        {{12, 345}, 16, "Secs 12 nsec 34"},
        {{12, 345}, 5, "Secs"},
        {{12, 345}, 1, ""},
        {{12, 345}, 0, nullptr},
        {{-1, -2}, 64, "Secs -1 nsec -2"},
        {{9'223'372'036'854'775'807, 999'999'999}, 64, "Secs 9223372036854775807 nsec 999999999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        char buf[80];
        // The filler exposes stray writes: the buffer is larger than any size passed, so bytes
        // past the limit can be inspected.
        std::memset(buf, '#', sizeof buf);
        timespec ts = c.ts;
        timestamp_to_str(&ts, buf, c.size);
        size_t written = 0;
        if (c.want != nullptr) {
            EXPECT_STREQ(buf, c.want);
            written = std::strlen(c.want) + 1;
        }
        // For size 0 written stays 0, so the whole buffer, first byte included, must still be
        // filler.
        for (size_t i = written; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
    }
}

TEST(common_time, print_timestamp_writes_one_line_to_standard_output) {
    struct case_t {
        timespec ts;
        const char *want;
    };
    static const case_t cases[] = {
        {{5, 123'456'789}, "Secs 5 nsec 123456789\n"},
        {{0, 0}, "Secs 0 nsec 0\n"},
        {{-3, 7}, "Secs -3 nsec 7\n"},
    };
    std::FILE *capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Output already buffered must go to the real standard output before descriptor 1 is
    // redirected, or it would land in the capture.
    std::fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fileno(capture), 1), 1);
    for (const auto &c : cases) {
        timespec ts = c.ts;
        print_timestamp(&ts);
    }
    // This flush has to precede the restore; text still buffered in stdout would otherwise miss
    // the capture. No assertion stands between redirect and restore, as an early return would
    // leave descriptor 1 pointing at the file.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string want;
    for (const auto &c : cases)
        want += c.want;
    // Descriptor 1 shared its file offset with the capture, so the printed lines left it at their
    // end.
    std::rewind(capture);
    std::string got(256, '\0');
    // Cut to the number of bytes read. The wanted text is much shorter than 256, so extra output
    // would lengthen the string and fail the comparison.
    got.resize(std::fread(got.data(), 1, got.size(), capture));
    std::fclose(capture);
    EXPECT_EQ(got, want);
}

// Each reading lies between two readings of its clock taken around it.
TEST(common_time, clocks_read_their_clock) {
    struct case_t {
        const char *name;
        void (*read)(timestamp *);
        clockid_t clock;
    };
    static const case_t cases[] = {
        {"timestamp_get", timestamp_get, CLOCK_MONOTONIC_COARSE},
        {"timestamp_getfast", timestamp_getfast, CLOCK_MONOTONIC_COARSE},
        {"timestamp_getprecise", timestamp_getprecise, CLOCK_MONOTONIC},
        {"timestamp_getreal", timestamp_getreal, CLOCK_REALTIME_COARSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Coarse readings often repeat, hence the inclusive comparisons. Many rounds help expose a
        // function that reads the finer clock instead, because its value would tend to lie past
        // the coarse reading taken after it.
        for (int i = 0; i < 100; ++i) {
            timespec before, got, after;
            clock_gettime(c.clock, &before);
            c.read(&got);
            clock_gettime(c.clock, &after);
            ASSERT_GE(got.tv_nsec, 0);
            ASSERT_LT(got.tv_nsec, 1'000'000'000);
            ASSERT_LE(as_ns(before), as_ns(got));
            ASSERT_LE(as_ns(got), as_ns(after));
        }
    }
    // The two that read the default clock themselves.
    struct count_case {
        const char *name;
        ullong (*read_ns)();
    };
    // Both yield a plain count: measured from a zero origin, the elapsed nanoseconds equal the
    // clock reading itself and can be bracketed like one.
    static const count_case counts[] = {
        {"timestamp_getconvert", [] { return timestamp_getconvert(ns); }},
        {"timestamp_diffnow from 0",
         [] {
             timestamp origin = {0, 0};
             return timestamp_diffnow(&origin, ns);
         }},
    };
    for (const auto &c : counts) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 100; ++i) {
            timespec before, after;
            clock_gettime(CLOCK_MONOTONIC_COARSE, &before);
            ullong got = c.read_ns();
            clock_gettime(CLOCK_MONOTONIC_COARSE, &after);
            ASSERT_LE(as_ns(before), got);
            ASSERT_LE(got, as_ns(after));
        }
    }
}

// Holds under any delay of a loaded machine: no bound from above on an elapsed time, and the
// coarse clock, which may lag by more than its resolution when ticks come late, is waited for
// rather than expected at once. The coarse clock shares the monotonic clock's origin and never
// runs ahead of it.
TEST(common_time, clocks_advance_monotonically) {
    timespec res;
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    // Allowance for the coarse clock's lag, rounded up: a resolution of 4'000'000 ns gives 4 + 1 =
    // 5 ms.
    const ullong coarse_ms = as_ns(res) / ms + 1;

    timestamp precise0, fast0, prev;
    timestamp_getprecise(&precise0);
    timestamp_getfast(&fast0);
    const ullong convert0 = timestamp_getconvert(ms);
    prev = precise0;
    timestamp fast_prev = fast0;
    ullong convert_prev = convert0;
    for (int i = 0; i < 1000; ++i) {
        timestamp fast, now;
        timestamp_getfast(&fast);
        const ullong convert = timestamp_getconvert(ms);
        // Read after both coarse values on purpose. Taken earlier, it could be overtaken by a
        // tick, and the checks that the coarse clock is not ahead would fail without cause.
        timestamp_getprecise(&now);
        ASSERT_GE(as_ns(now), as_ns(prev));
        ASSERT_GE(as_ns(fast), as_ns(fast_prev));
        ASSERT_GE(convert, convert_prev);
        ASSERT_LE(as_ns(fast), as_ns(now)) << "the coarse clock ran ahead of the monotonic clock";
        ASSERT_LE(convert, as_ns(now) / ms);
        prev = now;
        fast_prev = fast;
        convert_prev = convert;
    }

    constexpr ullong slept_ms = 30;
    usleep(slept_ms * 1000);

    timestamp precise1;
    timestamp_getprecise(&precise1);
    // Truncation cannot hide the sleep: two stamps at least 30 ms apart also differ by at least 30
    // after each is cut to whole milliseconds.
    EXPECT_GE(timestamp_diff(&precise1, &precise0, ms), slept_ms);
    // The coarse readings show the sleep once the clock has caught up: a broken one never does.
    constexpr ullong patience_ms = 60'000;
    ullong fast_ms = 0;
    ullong convert_ms = 0;
    for (;;) {
        fast_ms = timestamp_diffnow(&fast0, ms);
        convert_ms = timestamp_getconvert(ms) - convert0;
        timestamp now;
        timestamp_getprecise(&now);
        // The allowance is added on the left because slept_ms - coarse_ms would wrap for a
        // resolution above 30 ms. With an allowance of 5, the loop ends once both elapsed values
        // reach 25 ms.
        if ((fast_ms + coarse_ms >= slept_ms && convert_ms + coarse_ms >= slept_ms) ||
            timestamp_diff(&now, &precise1, ms) > patience_ms)
            break;
        usleep(1000);
    }
    // Repeated after the loop because it may also have ended by running out of patience, in which
    // case these checks report the failure.
    EXPECT_GE(fast_ms + coarse_ms, slept_ms);
    EXPECT_GE(convert_ms + coarse_ms, slept_ms);
}
