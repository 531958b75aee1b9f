/*
 * Exercises the functions that open a shared object and fill a caller's table with the addresses
 * of named symbols, and the one that tells whether such a table is complete. The scenarios that
 * load objects go through run_isolated, because a loaded object and its global names would
 * otherwise stay behind and change what later lookups find. They start from a table filled with a
 * marker pointer, open or join a fixture plugin, and compare the slots with addresses looked up
 * independently through dlsym. A slot can thus be told apart as never written (marker), not found
 * (null) or bound. Failure texts come back through the global state_msg, so scenarios set it
 * beforehand to see whether a call touched it.
 */
#include <common/states.h>
#include <common/system/symplug.h>
#include <metrics/energy/energy_node.h>

#include <ent_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <string>

using ent_test_support::fixture_path;
using ent_test_support::run_isolated;

namespace {

// No fixture opened with this list exports the third name, so a successful open for all three
// names still leaves a null in the last slot.
const char *names[] = {"loader_first", "loader_second", "loader_third"};
constexpr uint name_count = 3;

// A value no lookup returns, to show an entry was not written.
void *const untouched = reinterpret_cast<void *>(0x5a5a5a5a);

using table = std::array<void *, name_count>;

// Serves as the starting table and as the expected value: std::array compares element by element,
// so one EXPECT_EQ shows that no slot was written.
table filled(void *value) {
    table t;
    t.fill(value);
    return t;
}

// What the dynamic loader itself says about a path that cannot be opened.
std::string dlopen_error(const std::string &path, int flags) {
    void *h = dlopen(path.c_str(), flags);
    EXPECT_EQ(h, nullptr);
    // dlerror() returns the pending text and clears it, so it is called once and its result is
    // copied into the returned string.
    const char *e = dlerror();
    return e ? e : "";
}

// Independent lookup used as the expected value. RTLD_NOLOAD never maps the object, so null means
// either that it is not loaded or that it lacks the name. The dlclose drops only the reference
// taken here; the address stays usable as long as the scenario's earlier open still holds the
// object.
void *symbol_of(const std::string &path, const char *name) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return nullptr;
    void *s = dlsym(h, name);
    dlclose(h);
    return s;
}

struct opener {
    const char *name;
    std::function<state_t(char *, void **, const char **, uint)> open;
};

// The flags test below picks entries 0 and 1 by index and expects both to bind strictly and
// globally, so a new way of opening belongs after them unless that test is changed too.
const opener openers[] = {
    {"symplug_open", symplug_open},
    {"symplug_open_flags(RTLD_NOW | RTLD_GLOBAL)",
     [](char *p, void **c, const char **n, uint k) {
         return symplug_open_flags(p, c, n, k, RTLD_NOW | RTLD_GLOBAL);
     }},
};

// Runs the scenario with each way of opening, each in a fresh process.
void with_each_opener(const std::function<void(const opener &)> &scenario) {
    for (const auto &o : openers) {
        SCOPED_TRACE(o.name);
        run_isolated([&] { scenario(o); });
    }
}

} // namespace

TEST(common_symplug, missing_object_reports_the_loader_text_and_leaves_calls) {
    with_each_opener([](const opener &o) {
        std::string path = fixture_path("loader_does_not_exist");
        table calls = filled(untouched);
        // Cleared first, so a non-null message afterwards must come from this call.
        state_msg = nullptr;
        EXPECT_EQ(o.open(path.data(), calls.data(), names, name_count), ST_ERROR);
        ASSERT_NE(state_msg, nullptr);
        EXPECT_EQ(state_msg, state_buffer) << "a copy of the loader's text";
        // Copied before dlopen_error runs, since that helper makes loader calls of its own.
        std::string got = state_msg;
        EXPECT_EQ(got, dlopen_error(path, RTLD_NOW | RTLD_GLOBAL));
        EXPECT_NE(got.find("loader_does_not_exist"), std::string::npos) << got;
        EXPECT_EQ(calls, filled(untouched));
    });
}

// The loader's own text is freed by its next dlerror(), which a later successful open makes: the
// message must outlive it (AddressSanitizer reports a use after free otherwise).
TEST(common_symplug, failure_text_outlives_a_later_open) {
    run_isolated([] {
        std::string missing = fixture_path("loader_does_not_exist");
        std::string present = fixture_path("loader_pair");
        table calls = filled(untouched);
        ASSERT_EQ(symplug_open(missing.data(), calls.data(), names, name_count), ST_ERROR);
        // A std::string copy, so the comparison after the second open has a text that does not
        // depend on where state_msg points.
        const std::string first = state_msg;
        ASSERT_EQ(symplug_open(present.data(), calls.data(), names, name_count), ST_SUCCESS);
        EXPECT_EQ(std::string(state_msg), first);
    });
}

TEST(common_symplug, partial_export_leaves_null_entries) {
    with_each_opener([](const opener &o) {
        std::string path = fixture_path("loader_first_only");
        table calls = filled(untouched);
        // The later check compares addresses, not characters: state_msg must still point at this
        // very array.
        char sentinel[] = "untouched";
        state_msg = sentinel;
        EXPECT_EQ(o.open(path.data(), calls.data(), names, name_count), ST_SUCCESS);
        void *first = symbol_of(path, "loader_first");
        ASSERT_NE(first, nullptr);
        // Found names keep their position and the two missing ones are overwritten with null; a
        // marker left in any slot would fail here.
        EXPECT_EQ(calls, (table{first, nullptr, nullptr}));
        // Missing names are not failures: nothing is reported.
        EXPECT_EQ(state_msg, sentinel);
        // The same table gives both answers: over three entries the null in slot 1 is an error,
        // over one entry only the bound slot 0 counts.
        EXPECT_EQ(symplug_test(calls.data(), name_count), ST_ERROR);
        EXPECT_EQ(symplug_test(calls.data(), 1), ST_SUCCESS);
        auto fn = reinterpret_cast<int (*)()>(calls[0]);
        EXPECT_EQ(fn(), 11);
    });
}

TEST(common_symplug, zero_names_opens_and_writes_nothing) {
    run_isolated([] {
        std::string path = fixture_path("loader_pair");
        table calls = filled(untouched);
        EXPECT_EQ(symplug_open(path.data(), calls.data(), names, 0), ST_SUCCESS);
        // symbol_of cannot load the object itself, so a non-null result proves that the open with
        // zero names really mapped it.
        EXPECT_NE(symbol_of(path, "loader_first"), nullptr) << "the object was not opened";
        EXPECT_EQ(calls, filled(untouched));

        std::string missing = fixture_path("loader_does_not_exist");
        state_msg = nullptr;
        // An empty name list does not skip the open, so a missing object is still an error.
        EXPECT_EQ(symplug_open(missing.data(), calls.data(), names, 0), ST_ERROR);
        EXPECT_NE(state_msg, nullptr);
        EXPECT_EQ(calls, filled(untouched));

        // With a count of zero the array must not be read, which is why a null pointer is
        // acceptable here.
        EXPECT_EQ(symplug_test(nullptr, 0), ST_SUCCESS);
    });
}

TEST(common_symplug, rebinding_replaces_every_entry) {
    run_isolated([] {
        std::string pair = fixture_path("loader_pair");
        std::string first_only = fixture_path("loader_first_only");
        table calls = filled(untouched);
        ASSERT_EQ(symplug_open(pair.data(), calls.data(), names, name_count), ST_SUCCESS);
        void *pair_first = symbol_of(pair, "loader_first");
        void *pair_second = symbol_of(pair, "loader_second");
        ASSERT_NE(pair_first, nullptr);
        ASSERT_NE(pair_second, nullptr);
        EXPECT_EQ(calls, (table{pair_first, pair_second, nullptr}));

        // The table still holds the addresses from the first object. Slot 1 must turn null rather
        // than keep pair_second, or a caller would mix functions of two plugins.
        ASSERT_EQ(symplug_open(first_only.data(), calls.data(), names, name_count), ST_SUCCESS);
        void *only_first = symbol_of(first_only, "loader_first");
        ASSERT_NE(only_first, nullptr);
        // Both objects export loader_first, and the earlier one is still loaded; different
        // addresses show that the second lookup did not fall back to it.
        EXPECT_NE(only_first, pair_first);
        EXPECT_EQ(calls, (table{only_first, nullptr, nullptr}));
        // The first object is never closed: its function is still mapped and callable.
        EXPECT_NE(symbol_of(pair, "loader_second"), nullptr);
        // Called through the address saved before the rebinding, as the table no longer holds it.
        EXPECT_EQ(reinterpret_cast<int (*)()>(pair_second)(), 2);
    });
}

// Lookups go to the opened object only: the executable's own energy_init must not be bound.
TEST(common_symplug, lookups_stay_in_the_opened_object) {
    run_isolated([] {
        std::string path = fixture_path("loader_dc_only");
        void *calls[ENERGY_NOPS];
        std::fill(std::begin(calls), std::end(calls), untouched);
        // A precondition of the test: if the executable did not export energy_init, a lookup that
        // strayed outside the plugin would also yield null and go unnoticed.
        ASSERT_NE(dlsym(RTLD_DEFAULT, "energy_init"), nullptr) << "the test binary exports energy_init";
        ASSERT_EQ(symplug_open(path.data(), calls, energy_names, ENERGY_NOPS), ST_SUCCESS);
        void *own_dc_read = symbol_of(path, "energy_dc_read");
        ASSERT_NE(own_dc_read, nullptr);
        EXPECT_NE(own_dc_read, reinterpret_cast<void *>(&energy_dc_read));
        for (uint i = 0; i < ENERGY_NOPS; ++i) {
            SCOPED_TRACE(energy_names[i]);
            // Slot 4 is where energy_names is expected to hold energy_dc_read, so reordering that
            // list means changing this index.
            EXPECT_EQ(calls[i], i == 4 ? own_dc_read : nullptr);
        }
    });
}

// The flags reach dlopen unchanged: RTLD_NOW refuses an unresolved reference, RTLD_GLOBAL makes
// the object's names visible to later lookups; a lazy local open does neither.
TEST(common_symplug, open_flags_are_passed_to_the_dynamic_loader) {
    struct flags_case {
        const char *name;
        std::function<state_t(char *, void **, const char **, uint)> open;
        bool strict, global;
    };
    const flags_case cases[] = {
        {openers[0].name, openers[0].open, true, true},
        {openers[1].name, openers[1].open, true, true},
        {"symplug_open_flags(RTLD_LAZY | RTLD_LOCAL)",
         [](char *p, void **c, const char **n, uint k) {
             return symplug_open_flags(p, c, n, k, RTLD_LAZY | RTLD_LOCAL);
         },
         false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fresh process matters for the last case: a global open left over from an earlier one
        // would keep loader_second visible and spoil the local check.
        run_isolated([&c] {
            std::string unresolved = fixture_path("loader_unresolved");
            const char *calls_nowhere[] = {"loader_calls_nowhere"};
            void *entry[1] = {untouched};
            // The object refers to a function nobody defines. Lazy binding postpones that lookup
            // until the first call, so the entry is only inspected here and never called.
            state_t s = c.open(unresolved.data(), entry, calls_nowhere, 1);
            if (c.strict) {
                EXPECT_EQ(s, ST_ERROR);
                ASSERT_NE(state_msg, nullptr);
                EXPECT_NE(std::string(state_msg).find("loader_nowhere"), std::string::npos) << state_msg;
                EXPECT_EQ(entry[0], untouched);
            } else {
                EXPECT_EQ(s, ST_SUCCESS);
                EXPECT_NE(entry[0], nullptr);
                EXPECT_NE(entry[0], untouched);
            }

            std::string pair = fixture_path("loader_pair");
            table calls = filled(untouched);
            ASSERT_EQ(c.open(pair.data(), calls.data(), names, name_count), ST_SUCCESS);
            EXPECT_EQ(calls,
                      (table{symbol_of(pair, "loader_first"), symbol_of(pair, "loader_second"), nullptr}));
            // RTLD_DEFAULT searches the global scope, where loader_second appears only if the
            // object was opened with RTLD_GLOBAL.
            EXPECT_EQ(dlsym(RTLD_DEFAULT, "loader_second") != nullptr, c.global);
        });
    }
}

TEST(common_symplug, join_binds_from_a_handle_despite_an_earlier_loader_error) {
    run_isolated([] {
        std::string pair = fixture_path("loader_pair");
        void *handle = dlopen(pair.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr);
        // Leaves an error pending that a careless join would take for its first lookup's.
        EXPECT_EQ(dlopen(fixture_path("loader_does_not_exist").c_str(), RTLD_NOW), nullptr);
        char sentinel[] = "untouched";
        state_msg = sentinel;
        table calls = filled(untouched);
        EXPECT_EQ(symplug_join(handle, calls.data(), names, name_count), ST_SUCCESS);
        // The expected values come from the same handle, and the check on calls[0] below rules out
        // a match of nulls only.
        EXPECT_EQ(calls, (table{dlsym(handle, "loader_first"), dlsym(handle, "loader_second"), nullptr}));
        EXPECT_NE(calls[0], nullptr);
        EXPECT_EQ(state_msg, sentinel);

        const char *none[] = {"loader_absent_a", "loader_absent_b"};
        void *two[2] = {untouched, untouched};
        // Success says nothing about how many names were bound, even when none were; a caller that
        // needs a full table has to ask symplug_test.
        EXPECT_EQ(symplug_join(handle, two, none, 2), ST_SUCCESS);
        EXPECT_EQ(two[0], nullptr);
        EXPECT_EQ(two[1], nullptr);
    });
}

TEST(common_symplug, test_finds_the_first_null_entry) {
    // Only the addresses are used, as distinct non-null values; nothing is called through them.
    int a = 0, b = 0, c = 0;
    struct test_case {
        const char *what;
        std::array<void *, 3> calls;
        uint n;
        state_t want;
    };
    // The last two rows pin the limit: entries at or beyond n are ignored, so {&a, &b, null}
    // passes with n = 2, and n = 0 passes even if all are null.
    const test_case cases[] = {
        {"all filled", {&a, &b, &c}, 3, ST_SUCCESS},
        {"null first", {nullptr, &b, &c}, 3, ST_ERROR},
        {"null in the middle", {&a, nullptr, &c}, 3, ST_ERROR},
        {"null last", {&a, &b, nullptr}, 3, ST_ERROR},
        {"null beyond n", {&a, &b, nullptr}, 2, ST_SUCCESS},
        {"n = 0", {nullptr, nullptr, nullptr}, 0, ST_SUCCESS},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        auto calls = t.calls;
        EXPECT_EQ(symplug_test(calls.data(), t.n), t.want);
    }
}
