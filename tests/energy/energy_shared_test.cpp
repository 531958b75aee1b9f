// A C plugin that carries the headers' own defaults binds to the one instance of the process.

#include "energy_support.hpp"
#include "fixtures/shared.h"

#include <common/hardware/topology.h>
#include <common/output/debug.h>
#include <common/output/error.h>
#include <common/output/verbose.h>
#include <common/states.h>
#include <common/system/time.h>
#include <metrics/energy/energy_node.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

using namespace ent_energy_test;

namespace {

// The fixture loaded through energy_init into eh, with its probes.
struct shared_plugin {
    // The probes are looked up after energy_init, because that call is what loads the object. The
    // result is kept rather than asserted, so each test decides how strictly to take it.
    explicit shared_plugin(ehandler_t *eh) {
        auto conf = conf_for_fixture("api_shared");
        init_result = energy_init(conf.get(), eh);
        address = loaded_fixture_symbol<const void *(int)>("api_shared", "shared_address");
        generr_at = loaded_fixture_symbol<const char *(int)>("api_shared", "shared_generr_at");
        channel = loaded_fixture_symbol<int()>("api_shared", "shared_debug_channel");
        layout = loaded_fixture_symbol<const size_t>("api_shared", "shared_layout");
    }
    // Tests assert this before they use a probe, since calling a null one would crash. It says
    // nothing of init_result.
    bool bound() const { return address && generr_at && channel && layout; }

    // Starts as a failure, so only energy_init can make it a success.
    state_t init_result = ST_ERROR;
    const void *(*address)(int) = nullptr;
    const char *(*generr_at)(int) = nullptr;
    int (*channel)() = nullptr;
    const size_t *layout = nullptr;
};

} // namespace

TEST(energy_shared, plugin_defaults_give_way_to_the_executable) {
    run_isolated([] {
        // Set up before the plugin loads, so that the lines written during its init are caught.
        debug_capture cap;
        ehandler_t eh{};
        shared_plugin p(&eh);
        ASSERT_TRUE(p.bound());
        EXPECT_EQ(p.init_result, ST_SUCCESS);

        struct variable_case {
            const char *name;
            int which;
            const void *ours;
        };
        // Each row pairs the number the plugin's probe takes with the address the executable sees;
        // state_buffer is an array and gives its address without an ampersand.
        const variable_case variables[] = {
            {"Generr", SHARED_GENERR, &Generr},
            {"debug_channel", SHARED_DEBUG_CHANNEL, &debug_channel},
            {"error_channel", SHARED_ERROR_CHANNEL, &error_channel},
            {"verb_channel", SHARED_VERB_CHANNEL, &verb_channel},
            {"warn_channel", SHARED_WARN_CHANNEL, &warn_channel},
            {"TPSelect", SHARED_TPSELECT, &TPSelect},
            {"TPGroup", SHARED_TPGROUP, &TPGroup},
            {"state_msg", SHARED_STATE_MSG, &state_msg},
            {"state_buffer", SHARED_STATE_BUFFER, state_buffer},
            {"intern_error_num", SHARED_INTERN_ERROR_NUM, &intern_error_num},
        };
        for (const auto &v : variables) {
            SCOPED_TRACE(v.name);
            // Addresses are compared, not values: two separate copies could hold equal values and
            // still be two instances.
            EXPECT_EQ(p.address(v.which), v.ours);
        }
        // The plugin does carry copies of its own, which a lookup in its object finds.
        for (const char *name : {"Generr", "debug_channel", "TPSelect"}) {
            SCOPED_TRACE(name);
            void *own = loaded_fixture_symbol<void>("api_shared", name);
            EXPECT_NE(own, nullptr);
            // Without this the address checks could pass merely because the plugin had no
            // definitions of its own. The global lookup must find another instance than the one in
            // the plugin's object.
            EXPECT_NE(own, dlsym(RTLD_DEFAULT, name));
        }
        // Views Generr as a plain array of text pointers, so that index i here and in the plugin's
        // probe mean the same member. Pointers are compared, so equal text at another address
        // would fail.
        const auto *ours = reinterpret_cast<const char *const *>(&Generr);
        for (int i = 0; i < 13; ++i)
            EXPECT_EQ(p.generr_at(i), ours[i]) << "member " << i;

        // The API's two lines, then the plugin's own, written to our channel in one write.
        auto writes = cap.take();
        // Two API lines of three writes each, and one write from the plugin: 2 * 3 + 1 = 7.
        ASSERT_EQ(writes.size(), 7u);
        EXPECT_EQ(writes.back(), SHARED_INIT_LINE);
        // The line book wants exactly three writes for each expected line, so the plugin's single
        // write has to come off first, leaving 6.
        writes.pop_back();
        line_book book;
        book.expect(writes,
                    {{stmt::init_using, "Using zel.conf energy plugin api_shared.so"},
                     {stmt::init_loading, "loading shared object '" + fixture_path("api_shared") + "'"}});

        // A channel changed here is the channel the plugin writes to.
        message_sink other;
        ASSERT_TRUE(other.ok());
        // From here on debug output goes to the second sink; the last check of this test relies on
        // the first capture staying empty.
        debug_channel = other.write_end();
        EXPECT_EQ(p.channel(), other.write_end());
        ehandler_t again{};
        // No configuration is needed this time, as the plugin is already loaded and only its init
        // runs again.
        EXPECT_EQ(energy_init(nullptr, &again), ST_SUCCESS);
        auto moved = other.take();
        // One API line as prefix, message and newline, then the plugin's single write: 3 + 1 = 4,
        // with the message at index 1 and the plugin's line at index 3.
        ASSERT_EQ(moved.size(), 4u);
        EXPECT_EQ(moved[1], "Energy plugin already loaded, executing basic init");
        EXPECT_EQ(moved[3], SHARED_INIT_LINE);
        EXPECT_EQ(cap.take(), std::vector<std::string>{});
    });
}

TEST(energy_shared, plugin_messages_reach_the_caller) {
    run_isolated([] {
        ehandler_t eh{};
        shared_plugin p(&eh);
        ASSERT_TRUE(p.bound());
        // Asserted here, unlike in the test above, because the reads below need a plugin that
        // started.
        ASSERT_EQ(p.init_result, ST_SUCCESS);
        unsigned char sample[8] = {};

        // Cleared first, so that the text found afterwards can only come from the read.
        state_msg = nullptr;
        EXPECT_EQ(energy_dc_read(&eh, sample), ST_ERROR);
        // The same pointer, not just the same words: the plugin's message comes from the
        // executable's Generr.
        EXPECT_EQ(state_msg, Generr.not_found);
        EXPECT_STREQ(state_msg, "Not found");

        EXPECT_EQ(energy_ac_read(&eh, sample), SHARED_AC_CODE);
        // This message is formatted at run time, so it must sit in the executable's own buffer for
        // the caller to see it.
        EXPECT_EQ(state_msg, state_buffer);
        char want[64];
        std::snprintf(want, sizeof want, SHARED_AC_FORMAT, SHARED_AC_CODE);
        EXPECT_STREQ(state_msg, want);

        // The plugin calls the executable's time stamps.
        timestamp before, after;
        // The plugin's time must fall between two stamps taken around the call, all in the same
        // unit. The bounds are inclusive, as the whole call can fit within one unit.
        timestamp_getprecise(&before);
        ulong tms = 0;
        EXPECT_EQ(energy_dc_time_read(&eh, sample, &tms), ST_SUCCESS);
        timestamp_getprecise(&after);
        EXPECT_LE(timestamp_convert(&before, 1000), tms);
        EXPECT_LE(tms, timestamp_convert(&after, 1000));
    });
}

// The records a C plugin and the executable exchange have one layout in both languages.
TEST(energy_shared, c_and_cpp_agree_on_the_records) {
    run_isolated([] {
        ehandler_t eh{};
        shared_plugin p(&eh);
        ASSERT_TRUE(p.bound());
        struct layout_case {
            const char *what;
            int item;
            size_t ours;
        };
        const layout_case items[] = {
            {"sizeof(cluster_conf_t)", LAYOUT_CLUSTER_CONF, sizeof(cluster_conf_t)},
            {"offset of install", LAYOUT_CONF_INSTALL_AT, offsetof(cluster_conf_t, install)},
            {"offset of dir_plug", LAYOUT_DIR_PLUG_AT, offsetof(conf_install_t, dir_plug)},
            {"offset of obj_ener", LAYOUT_OBJ_ENER_AT, offsetof(conf_install_t, obj_ener)},
            {"sizeof(ehandler_t)", LAYOUT_EHANDLER, sizeof(ehandler_t)},
            {"offset of context", LAYOUT_CONTEXT_AT, offsetof(ehandler_t, context)},
            {"offset of fds_rapl", LAYOUT_FDS_RAPL_AT, offsetof(ehandler_t, fds_rapl)},
            {"sizeof(generr_s)", LAYOUT_GENERR, sizeof(generr_s)},
            {"sizeof(timestamp)", LAYOUT_TIMESTAMP, sizeof(timestamp)},
            {"sizeof(state_t)", LAYOUT_STATE, sizeof(state_t)},
        };
        // The item number indexes the array the plugin filled in C; the right side is what this
        // C++ file computes from the same headers.
        for (const auto &i : items) {
            SCOPED_TRACE(i.what);
            EXPECT_EQ(p.layout[i.item], i.ours);
        }
        // Agreement between the two languages would survive a change made to both, so these
        // offsets are also pinned to fixed numbers: 3 * 2048 = 6144 for dir_plug, and obj_ener
        // 2048 bytes later at 8192.
        EXPECT_EQ(offsetof(ehandler_t, context), 512u);
        EXPECT_EQ(offsetof(conf_install_t, dir_plug), 3 * 2048u);
        EXPECT_EQ(offsetof(conf_install_t, obj_ener), 4 * 2048u);
    });
}
