// energy_frequency: the plugin's own answer, or the estimate from its DC counter.

#include "energy_support.hpp"

#include <common/states.h>
#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_node_internal.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace ent_energy_test;

namespace {

// Not a multiple of 20, so an estimate that was stored cannot be mistaken for it.
constexpr ulong untouched_fus = 12345;

// The scripted counter's controls, reached in the loaded fixture.
struct counter {
    // How many reads the plugin has answered, counting the first reading. A change seen on read n
    // therefore leaves n + 1 here.
    ulong *reads = nullptr;
    // Two read numbers at which the counter changes, with 0 for no change. With 3 and 5, reads 0
    // to 2 give one value, 3 and 4 a second, and 5 a third.
    ulong *steps = nullptr;
    int *every_read = nullptr;
    state_t *first_code = nullptr;
    // The code for the reads after the first one; first_code covers read 0 alone.
    state_t *later_code = nullptr;
    // Zero makes failing later reads leave the buffer as it was, so the caller sees no change.
    int *later_writes = nullptr;
    size_t *size = nullptr;
    void **context = nullptr;

    // Loads through the API first and looks the controls up afterwards, because they must be the
    // ones in the object that energy_frequency will call.
    bool load() {
        std::string path = fixture_path("api_counter");
        if (energy_load(path.data()) != ST_SUCCESS)
            return false;
        reads = loaded_fixture_symbol<ulong>("api_counter", "counter_reads");
        steps = loaded_fixture_symbol<ulong>("api_counter", "counter_steps");
        every_read = loaded_fixture_symbol<int>("api_counter", "counter_every_read");
        first_code = loaded_fixture_symbol<state_t>("api_counter", "counter_first_code");
        later_code = loaded_fixture_symbol<state_t>("api_counter", "counter_later_code");
        later_writes = loaded_fixture_symbol<int>("api_counter", "counter_later_writes");
        size = loaded_fixture_symbol<size_t>("api_counter", "counter_size");
        context = loaded_fixture_symbol<void *>("api_counter", "counter_context");
        // One missing symbol fails the whole load, so the tests can dereference the pointers
        // without checking them again.
        return reads && steps && every_read && first_code && later_code && later_writes && size && context;
    }
};

} // namespace

TEST(energy_frequency, stored_span_from_the_measured_interval) {
    struct case_t {
        ullong elapsed_us, want;
    };
    // The result is the elapsed time halved with the remainder dropped, then times 20. For 999 the
    // half is 499 and the result 9980; for 1 the half is 0, and so is the result.
    static constexpr case_t cases[] = {
        {0, 0},
        {1, 0},
        {2, 20},
        {3, 20},
        {1000, 10'000},
        {1001, 10'000},
        {999, 9'980},
        {5'000'000, 50'000'000},
        // 20 × half stays exact below 2^53.
        {1ULL << 52, 10ULL << 52},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.elapsed_us);
        EXPECT_EQ(zel::energy::frequency_from_elapsed(c.elapsed_us), c.want);
    }
}

TEST(energy_frequency, plugin_answer_decides_alone) {
    for (state_t code : {ST_SUCCESS, ST_ERROR, 17}) {
        SCOPED_TRACE(code);
        run_isolated([code] {
            std::string path = fixture_path("api_own_frequency");
            ASSERT_EQ(energy_load(path.data()), ST_SUCCESS);
            *loaded_fixture_symbol<state_t>("api_own_frequency", "own_frequency_code") = code;
            char sentinel[] = "before";
            state_msg = sentinel;
            ulong fus = untouched_fus;
            // The plugin's own answer needs no handler.
            EXPECT_EQ(energy_frequency(nullptr, &fus), code);
            // The fixture writes 777 whatever code it returns, so the value must reach the caller
            // on failure too.
            EXPECT_EQ(fus, 777u);
            EXPECT_EQ(*loaded_fixture_symbol<int>("api_own_frequency", "own_frequency_calls"), 1);
            // The plugin gets the caller's own pointer, not a temporary that is copied back on
            // success.
            EXPECT_EQ(*loaded_fixture_symbol<ulong *>("api_own_frequency", "own_frequency_arg"), &fus);
            // A failing answer does not fall back to the estimate: the DC counter is left unread
            // for all three codes.
            EXPECT_EQ(*loaded_fixture_symbol<int>("api_own_frequency", "own_frequency_reads"), 0);
            if (code == ST_SUCCESS) {
                EXPECT_EQ(state_msg, sentinel);
            } else {
                EXPECT_STREQ(state_msg, "own frequency: failed");
            }
        });
    }
}

TEST(energy_frequency, neither_operation_is_undefined_without_a_message) {
    // The cast gives both list entries the type const char *; a bare nullptr beside a string
    // literal would leave the loop without a common element type.
    for (const char *fixture : {static_cast<const char *>(nullptr), "api_misnamed_limit"}) {
        SCOPED_TRACE(fixture ? fixture : "nothing loaded");
        run_isolated([fixture] {
            if (fixture != nullptr) {
                std::string path = fixture_path(fixture);
                ASSERT_EQ(energy_load(path.data()), ST_SUCCESS);
            }
            char sentinel[] = "before";
            state_msg = sentinel;
            ulong fus = untouched_fus;
            EXPECT_EQ(energy_frequency(nullptr, &fus), ST_UNDEFINED);
            EXPECT_EQ(fus, untouched_fus);
            // Unlike the forwarding operations, this one returns ST_UNDEFINED without setting
            // Generr.api_undefined.
            EXPECT_EQ(state_msg, sentinel);
        });
    }
}

// Read counts for each script of the counter. Read 0 is the first reading; the first wait's
// k-th read is read k; a second wait that starts after read s has its k-th read at s + k.
TEST(energy_frequency, estimate_read_counts) {
    struct case_t {
        const char *what;
        ulong first_step, second_step;
        bool every_read;
        state_t first_code;
        ulong want_reads;
        bool stores;
    };
    // Each wait makes at most 5000 reads, and a change seen on the 5000th counts as too late. With
    // steps 4999 and 5001 the first wait ends on read 4999 and the second on its second read,
    // which makes 5002 reads with read 0.
    static constexpr case_t cases[] = {
        {"first reading fails", 0, 0, false, ST_ERROR, 1, false},
        {"first reading fails with a plugin code", 3, 4, false, 12, 1, false},
        {"never changes", 0, 0, false, ST_SUCCESS, 1 + 5000, false},
        {"first change on the 5000th read of the first wait", 5000, 5001, false, ST_SUCCESS, 1 + 5000, false},
        {"first change on the 4999th read, second soon after", 4999, 5001, false, ST_SUCCESS, 5002, true},
        {"first change on the 1st read, second on the next", 1, 2, false, ST_SUCCESS, 3, true},
        {"changes on every read", 0, 0, true, ST_SUCCESS, 3, true},
        {"second wait sees its change on its 4999th read", 10, 10 + 4999, false, ST_SUCCESS, 1 + 10 + 4999,
         true},
        {"second wait sees its change on its 5000th read", 10, 10 + 5000, false, ST_SUCCESS, 1 + 10 + 5000,
         false},
        {"second wait never sees a change", 4999, 0, false, ST_SUCCESS, 1 + 4999 + 5000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            counter k;
            ASSERT_TRUE(k.load());
            // The script must be in place before energy_frequency is called, as the very first
            // read already follows it.
            k.steps[0] = c.first_step;
            k.steps[1] = c.second_step;
            *k.every_read = c.every_read;
            *k.first_code = c.first_code;
            int context = 0;
            ehandler_t eh{};
            eh.context = &context;
            char sentinel[] = "before";
            state_msg = sentinel;
            ulong fus = untouched_fus;
            // Success is returned even when the first reading fails or a wait runs out. The caller
            // can tell only from the value, which then stays as it was.
            EXPECT_EQ(energy_frequency(&eh, &fus), ST_SUCCESS);
            EXPECT_EQ(*k.reads, c.want_reads);
            if (c.stores) {
                EXPECT_NE(fus, untouched_fus);
                // The real interval is unknown, so the test checks only the form: an estimate is a
                // multiple of 20, while 12345 leaves 5.
                EXPECT_EQ(fus % 20, 0u) << fus;
            } else {
                EXPECT_EQ(fus, untouched_fus);
            }
            EXPECT_EQ(*k.context, &context) << "reads receive the handler's context value";
            EXPECT_EQ(state_msg, sentinel);
        });
    }
}

// The results of the waits' reads are not looked at: only whether the reading changed.
TEST(energy_frequency, failing_reads_in_the_waits) {
    struct case_t {
        const char *what;
        int later_writes;
        ulong want_reads;
        bool stores;
    };
    // With steps 3 and 5 the failing reads that write end the waits on read 5, six reads in all.
    // Without writes the first wait sees no change and uses up its 5000.
    static constexpr case_t cases[] = {
        {"failing reads that still write the counter", 1, 6, true},
        {"failing reads that leave the reading as it was", 0, 1 + 5000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            counter k;
            ASSERT_TRUE(k.load());
            k.steps[0] = 3;
            k.steps[1] = 5;
            *k.later_code = ST_ERROR;
            *k.later_writes = c.later_writes;
            ehandler_t eh{};
            ulong fus = untouched_fus;
            EXPECT_EQ(energy_frequency(&eh, &fus), ST_SUCCESS);
            EXPECT_EQ(*k.reads, c.want_reads);
            // Both directions are checked at once: the value must change exactly when the row says
            // that an estimate is stored.
            EXPECT_EQ(fus != untouched_fus, c.stores) << fus;
        });
    }
}

// A sample wider than 8 bytes gets room for all of it (AddressSanitizer watches the plugin
// write every byte); only the first 8 bytes are compared, the rest change on every read. A size
// that cannot be allocated is a clear failure before any read, not a crash.
TEST(energy_frequency, sample_sizes) {
    struct case_t {
        size_t size;
        ulong first_step, second_step, want_reads;
        bool stores;
        // The default lets the rows leave the code out; only the row that cannot be allocated
        // names its own.
        state_t want = ST_SUCCESS;
    };
    // In the rows without steps the bytes after the eighth still change, yet all 5001 reads are
    // made, so those bytes do not end a wait. Steps at 2 and 4 need reads 0 to 4, five in all,
    // also for a sample of 4 bytes.
    static constexpr case_t cases[] = {
        {64, 0, 0, 1 + 5000, false},          {64, 2, 4, 5, true},    {65, 2, 4, 5, true},
        {4096, 0, 0, 1 + 5000, false},        {4096, 7, 9, 10, true}, {4, 2, 4, 5, true},
        {SIZE_MAX, 2, 4, 0, false, ST_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.size << " bytes, steps at " << c.first_step << " and " << c.second_step);
        run_isolated([&c] {
            counter k;
            ASSERT_TRUE(k.load());
            *k.size = c.size;
            k.steps[0] = c.first_step;
            k.steps[1] = c.second_step;
            ehandler_t eh{};
            ulong fus = untouched_fus;
            EXPECT_EQ(energy_frequency(&eh, &fus), c.want);
            if (c.want != ST_SUCCESS) {
                EXPECT_EQ(state_msg, Generr.alloc_error);
            }
            // Zero reads for SIZE_MAX show that the room is obtained before the plugin is asked
            // for a first reading.
            EXPECT_EQ(*k.reads, c.want_reads);
            EXPECT_EQ(fus != untouched_fus, c.stores) << fus;
        });
    }
}
