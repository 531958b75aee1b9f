// The nine forwarding operations: what reaches the plugin, what comes back, and empty slots.

#include "energy_support.hpp"
#include "fixtures/recorder.h"

#include <common/states.h>
#include <metrics/energy/energy_node.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

using namespace ent_energy_test;

namespace {

// The arguments every case passes, at addresses the checks compare against.
struct arguments {
    // Two separate buffers let the address checks tell which one arrived, so a swapped start and
    // end sample in energy_accumulated would show.
    unsigned char sample_a[16] = {}, sample_b[16] = {};
    // The starting values differ from what the pre-steps write: units goes from 77 to 1 and energy
    // from 99 to 0, while size and tms must keep 1234 and 5 unless the plugin writes them.
    size_t size = 1234;
    uint units = 77;
    ulong energy = 99;
    ulong tms = 5;
    char text[64] = {};
};

// One operation under test. The full forwarding test and the empty-slot test walk the same table,
// so a new row is exercised both with a bound plugin and without one.
struct forward_case {
    const char *name;
    // Index into the recorder's call and code arrays; it must match the operation's place in the
    // plugin table.
    int slot;
    // False makes the forwarding test pass a null handler, so an operation that began to read it
    // would crash there.
    bool reads_handler;
    // The result is widened to long long because energy_data_is_null returns uint and the others
    // state_t: INT_MIN and 0xffffffff both fit without changing value.
    std::function<long long(ehandler_t *, arguments &)> call;
    // The arguments as the plugin must have received them; ctx is the handler's context value.
    std::function<void(const rec_call_t &, arguments &, void *ctx)> check;
};

// The five that never read the handler get a null one.
const forward_case forward_cases[] = {
    {"energy_datasize", 2, false,
     [](ehandler_t *, arguments &a) { return energy_datasize(nullptr, &a.size); },
     [](const rec_call_t &r, arguments &a, void *) {
         EXPECT_EQ(r.ptr[0], &a.size);
         // This operation has no pre-step and the recorder does not write here, so the caller's
         // 1234 must survive.
         EXPECT_EQ(a.size, 1234u);
     }},
    {"energy_dc_read", 4, true, [](ehandler_t *eh, arguments &a) { return energy_dc_read(eh, a.sample_a); },
     [](const rec_call_t &r, arguments &a, void *ctx) {
         // The plugin receives the context stored in the handler, not the handler's own address.
         EXPECT_EQ(r.ptr[0], ctx);
         EXPECT_EQ(r.ptr[1], a.sample_a);
     }},
    {"energy_dc_time_read", 5, true,
     [](ehandler_t *eh, arguments &a) { return energy_dc_time_read(eh, a.sample_b, &a.tms); },
     [](const rec_call_t &r, arguments &a, void *ctx) {
         EXPECT_EQ(r.ptr[0], ctx);
         EXPECT_EQ(r.ptr[1], a.sample_b);
         EXPECT_EQ(r.ptr[2], &a.tms);
     }},
    {"energy_ac_read", 6, true, [](ehandler_t *eh, arguments &a) { return energy_ac_read(eh, a.sample_b); },
     [](const rec_call_t &r, arguments &a, void *ctx) {
         EXPECT_EQ(r.ptr[0], ctx);
         EXPECT_EQ(r.ptr[1], a.sample_b);
     }},
    // The pre-step: the plugin finds 1, and without writing leaves 1.
    {"energy_units", 7, false, [](ehandler_t *, arguments &a) { return energy_units(nullptr, &a.units); },
     [](const rec_call_t &r, arguments &a, void *) {
         EXPECT_EQ(r.ptr[0], &a.units);
         // entry is what the plugin found behind the pointer. The caller had put 77 there, so 1
         // proves that the pre-step ran before the call.
         EXPECT_EQ(r.entry, 1u);
         EXPECT_EQ(a.units, 1u);
     }},
    // The pre-step: the plugin finds 0, and without writing leaves 0.
    {"energy_accumulated", 8, false,
     [](ehandler_t *, arguments &a) {
         return energy_accumulated(nullptr, &a.energy, a.sample_a, a.sample_b);
     },
     [](const rec_call_t &r, arguments &a, void *) {
         EXPECT_EQ(r.ptr[0], &a.energy);
         EXPECT_EQ(r.ptr[1], a.sample_a);
         EXPECT_EQ(r.ptr[2], a.sample_b);
         // The caller's 99 is gone before the plugin runs, so a plugin that fails without writing
         // leaves a total of 0.
         EXPECT_EQ(r.entry, 0u);
         EXPECT_EQ(a.energy, 0u);
     }},
    {"energy_to_str", 9, false,
     [](ehandler_t *, arguments &a) { return energy_to_str(nullptr, a.text, a.sample_a); },
     [](const rec_call_t &r, arguments &a, void *) {
         EXPECT_EQ(r.ptr[0], a.text);
         EXPECT_EQ(r.ptr[1], a.sample_a);
     }},
    // Reaches the plugin's "energy_power_limit".
    {"energy_set_power_limit", 10, true,
     [](ehandler_t *eh, arguments &) { return energy_set_power_limit(eh, 250'000UL, ULONG_MAX); },
     [](const rec_call_t &r, arguments &, void *ctx) {
         EXPECT_EQ(r.ptr[0], ctx);
         // Two different values show that their order is kept, and ULONG_MAX shows that nothing is
         // narrowed on the way.
         EXPECT_EQ(r.num[0], 250'000UL);
         EXPECT_EQ(r.num[1], ULONG_MAX);
     }},
    {"energy_data_is_null", 11, false,
     [](ehandler_t *, arguments &a) {
         return static_cast<long long>(energy_data_is_null(nullptr, a.sample_b));
     },
     [](const rec_call_t &r, arguments &a, void *) { EXPECT_EQ(r.ptr[0], a.sample_b); }},
};

// The recorder's controls, with the recorder bound through energy_load; null if it is not.
rec_state_t *load_recorder() {
    auto *rec = preload<rec_state_t>("api_recorder", "rec_state");
    std::string path = fixture_path("api_recorder");
    if (rec == nullptr || energy_load(path.data()) != ST_SUCCESS)
        return nullptr;
    return rec;
}

} // namespace

TEST(energy_forward, each_operation_reaches_its_slot_and_returns_its_code) {
    run_isolated([] {
        auto *rec = preload<rec_state_t>("api_recorder", "rec_state");
        ASSERT_NE(rec, nullptr);
        int from_init = 0, set_by_caller = 0;
        // The recorder's energy_init stores this address through the pointer it is given, which is
        // how it turns up in eh.context below.
        rec->new_context = &from_init;
        ehandler_t eh{};
        auto conf = conf_for_fixture("api_recorder");
        ASSERT_EQ(energy_init(conf.get(), &eh), ST_SUCCESS);
        ASSERT_EQ(eh.context, &from_init);

        debug_capture cap;
        // The mix holds negative, positive and extreme codes. ST_UNDEFINED is among them because a
        // plugin may return it itself, and then the plugin's own message must stay instead of the
        // one for an empty slot.
        const state_t codes[] = {ST_SUCCESS, ST_ERROR, 42, ST_UNDEFINED, INT_MIN, 1};
        for (state_t code : codes) {
            // The value in the handler at the time of the call is what is passed on.
            eh.context = code == ST_ERROR ? static_cast<void *>(&set_by_caller) : &from_init;
            for (const auto &c : forward_cases) {
                SCOPED_TRACE(testing::Message() << c.name << ", plugin returns " << code);
                // The records are cleared before each call, so the counts below belong to this
                // call alone.
                std::memset(rec->call, 0, sizeof rec->call);
                rec->code[c.slot] = code;
                arguments args;
                // The array is local and compared by address, so even a rewrite of state_msg with
                // the same text would be noticed.
                char sentinel[] = "before the call";
                state_msg = sentinel;
                const long long got = c.call(c.reads_handler ? &eh : nullptr, args);
                if (c.slot == 11) {
                    // The answer is unsigned: with a 32-bit int, INT_MIN must come back as
                    // 2147483648, not as a negative number.
                    EXPECT_EQ(got, static_cast<long long>(static_cast<uint>(code)));
                } else {
                    EXPECT_EQ(got, code);
                }
                // All slots are looked at, not just the expected one, so an operation wired to a
                // neighbour or calling a second one as well fails here.
                for (int s = 0; s < REC_SLOTS; ++s)
                    EXPECT_EQ(rec->call[s].calls, s == c.slot ? 1 : 0) << "slot " << s;
                c.check(rec->call[c.slot], args, eh.context);
                // The plugin's message, or none: the API adds nothing of its own.
                if (code == ST_SUCCESS || c.slot == 11) {
                    EXPECT_EQ(state_msg, sentinel);
                } else {
                    EXPECT_STREQ(state_msg, REC_FAILURE_TEXT);
                }
            }
        }
        // Taken once after the loops, so it covers all 54 calls, nine operations with six codes
        // each.
        EXPECT_EQ(cap.take(), std::vector<std::string>{}) << "forwarding writes no debug line";
    });
}

TEST(energy_forward, plugin_outputs_reach_the_caller) {
    run_isolated([] {
        rec_state_t *rec = load_recorder();
        ASSERT_NE(rec, nullptr);
        // With write_out set the recorder stores out_value through the output pointers, where the
        // test above had it leave them alone.
        rec->write_out = 1;
        rec->out_value = 31;
        arguments a;
        EXPECT_EQ(energy_datasize(nullptr, &a.size), ST_SUCCESS);
        EXPECT_EQ(a.size, 31u);
        EXPECT_EQ(energy_units(nullptr, &a.units), ST_SUCCESS);
        // The pre-step puts 1 here first. Reading 31 shows that it does not run again after the
        // plugin has answered.
        EXPECT_EQ(a.units, 31u);
        // A failing plugin that writes: its value and its code.
        rec->code[8] = -3;
        EXPECT_EQ(energy_accumulated(nullptr, &a.energy, a.sample_a, a.sample_b), -3);
        // The 31 stays although the call failed: the API neither resets the total nor replaces the
        // code -3.
        EXPECT_EQ(a.energy, 31u);
        EXPECT_EQ(energy_to_str(nullptr, a.text, a.sample_a), ST_SUCCESS);
        EXPECT_STREQ(a.text, "recorded 31");
    });
}

TEST(energy_forward, data_is_null_returns_the_plugin_answer_unchanged) {
    run_isolated([] {
        rec_state_t *rec = load_recorder();
        ASSERT_NE(rec, nullptr);
        unsigned char sample[8] = {};
        // The answer is not reduced to 0 or 1. 0xffffffff is kept as -1 in the recorder's int and
        // must still arrive as 4294967295.
        for (uint answer : {0u, 1u, 2u, 7u, 0x80000000u, 0xffffffffu}) {
            SCOPED_TRACE(answer);
            rec->code[11] = static_cast<int>(answer);
            EXPECT_EQ(energy_data_is_null(nullptr, sample), answer);
        }
    });
}

// An empty slot: ST_UNDEFINED with Generr.api_undefined, the pre-steps done, the handler never
// read (it is null here), and energy_data_is_null answering 1 without a message.
TEST(energy_forward, empty_slots) {
    struct plugin_case {
        const char *what;
        const char *fixture; // null: nothing loaded
        int filled_slot;     // a slot the plugin provides, skipped; -1 for none
    };
    static const plugin_case plugins[] = {
        {"nothing loaded", nullptr, -1},
        {"plugin with energy_dc_read only", "api_dc_only", 4},
        {"plugin with energy_init and a misnamed limit", "api_misnamed_limit", -1},
    };
    for (const auto &p : plugins) {
        SCOPED_TRACE(p.what);
        run_isolated([&p] {
            if (p.fixture != nullptr) {
                std::string path = fixture_path(p.fixture);
                // energy_load binds without running energy_init, which matters because api_dc_only
                // does not provide one.
                ASSERT_EQ(energy_load(path.data()), ST_SUCCESS);
            }
            debug_capture cap;
            for (const auto &c : forward_cases) {
                // This operation would reach the plugin, and the loop passes a null handler, which
                // only an empty slot may be given.
                if (c.slot == p.filled_slot)
                    continue;
                SCOPED_TRACE(c.name);
                arguments args;
                char sentinel[] = "before the call";
                state_msg = sentinel;
                // The operations that normally read the handler get null as well, so the check for
                // an empty slot must come before the handler is touched.
                const long long got = c.call(nullptr, args);
                if (c.slot == 11) {
                    // A uint answer has no room for an error code, so a missing operation reports
                    // the sample as null.
                    EXPECT_EQ(got, 1);
                    EXPECT_EQ(state_msg, sentinel);
                    continue;
                }
                EXPECT_EQ(got, ST_UNDEFINED);
                // Compared by address first: the message is the shared constant itself, not a copy
                // in a buffer.
                EXPECT_EQ(state_msg, Generr.api_undefined);
                EXPECT_STREQ(state_msg, "the API is undefined");
                EXPECT_EQ(args.size, 1234u);
                // Each pre-step writes its own out-parameter only.
                EXPECT_EQ(args.units, c.slot == 7 ? 1u : 77u);
                EXPECT_EQ(args.energy, c.slot == 8 ? 0u : 99u);
                EXPECT_EQ(args.tms, 5u);
            }
            EXPECT_EQ(cap.take(), std::vector<std::string>{});
            if (p.fixture != nullptr && std::string(p.fixture) == "api_misnamed_limit") {
                // The loop has by now called energy_set_power_limit, so a count of 0 shows that
                // the plugin's misnamed function was not bound in its place.
                EXPECT_EQ(*loaded_fixture_symbol<int>(p.fixture, "misnamed_limit_calls"), 0);
            }
        });
    }
}
