// Loading, initialising and disposing of a plugin, with the debug lines each path writes.

#include "energy_support.hpp"
#include "fixtures/recorder.h"

#include <common/states.h>
#include <metrics/energy/energy_node.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

using namespace ent_energy_test;

namespace {

// The path is the one the module holds from energy_init, which need not be that of the object now
// bound.
std::string missing_text(const std::string &path) {
    return "The symbol energy_init was not found in " + path;
}

// Every slot empty, as before any load.
void expect_table_empty() {
    // The table is copied into an array so that it can be walked by index. This relies on
    // energy_ops being ENERGY_NOPS pointers in the order of energy_names.
    void *slots[ENERGY_NOPS];
    std::memcpy(slots, &energy_ops, sizeof slots);
    for (int i = 0; i < ENERGY_NOPS; ++i)
        EXPECT_EQ(slots[i], nullptr) << energy_names[i];
}

// Every slot as the named fixture exports it: its own address or null.
void expect_table_of(const std::string &name) {
    void *slots[ENERGY_NOPS];
    std::memcpy(slots, &energy_ops, sizeof slots);
    for (int i = 0; i < ENERGY_NOPS; ++i) {
        SCOPED_TRACE(energy_names[i]);
        // A symbol the fixture lacks is looked up as null, which is also what an empty slot holds,
        // so one comparison covers both cases.
        EXPECT_EQ(slots[i], loaded_fixture_symbol<void>(name, energy_names[i]));
    }
}

// Asks through the public call, which has two side effects: it sets state_msg when nothing is
// loaded, and it would run the plugin's energy_init if one were. Check messages and call counts
// before using it.
bool nothing_loaded() {
    ehandler_t eh{};
    return energy_initialization(&eh) == ST_NOT_INITIALIZED;
}

} // namespace

// No line where the API writes none, and nothing loaded afterwards.
TEST(energy_load, failures_before_loading) {
    struct failure_case {
        const char *what;
        std::function<state_t()> call;
        state_t want;
        const char *text;
    };
    // Static storage lets the lambdas in the table use the handler without capturing it.
    static ehandler_t eh{};
    const failure_case cases[] = {
        {"energy_init with a null conf", [] { return energy_init(nullptr, &eh); }, ST_ERROR,
         "The conf value cannot be NULL if the plugin is not loaded"},
        {"energy_load of a null path", [] { return energy_load(nullptr); }, ST_ERROR,
         "Trying to load NULL energy plugin"},
        {"energy_initialization", [] { return energy_initialization(&eh); }, ST_NOT_INITIALIZED,
         "Energy plugin not loaded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            debug_capture cap;
            // Without a working capture the check for no debug lines would prove nothing.
            ASSERT_TRUE(cap.ok());
            EXPECT_EQ(c.call(), c.want);
            ASSERT_NE(state_msg, nullptr);
            EXPECT_STREQ(state_msg, c.text);
            EXPECT_EQ(cap.take(), std::vector<std::string>{});
            expect_table_empty();
            // Comes after the message checks, because the probe overwrites state_msg.
            EXPECT_TRUE(nothing_loaded());
        });
    }
}

// A failed open must leave the module as if nothing had been tried, so that the next energy_init
// with a good record loads normally instead of taking the already-loaded path.
TEST(energy_load, init_that_cannot_open_then_corrected_record) {
    run_isolated([] {
        debug_capture cap;
        line_book book;
        ehandler_t eh{};
        auto wrong = conf_for(fixture_dir + "/nowhere", "api_recorder.so");
        const std::string wrong_path = fixture_dir + "/nowhere/energy/api_recorder.so";
        EXPECT_EQ(energy_init(wrong.get(), &eh), ST_ERROR);
        ASSERT_NE(state_msg, nullptr);
        // Copied at once, because state_msg is only a pointer and the calls that follow may change
        // it or its text.
        const std::string text = state_msg;
        EXPECT_EQ(text, loader_text(wrong_path));
        // The order matters as well: the record is named, then the full path, then the loader's
        // reason. The text in brackets is the same one the caller finds in state_msg.
        book.expect(cap.take(), {{stmt::init_using, "Using zel.conf energy plugin api_recorder.so"},
                                 {stmt::init_loading, "loading shared object '" + wrong_path + "'"},
                                 {stmt::init_open_failed, "symplug_open() returned -1 (" + text + ")"}});
        EXPECT_TRUE(nothing_loaded());
        expect_table_empty();
        // Drops anything the probe may have written, so the next comparison starts with the second
        // energy_init.
        cap.take();

        auto right = conf_for_fixture("api_recorder");
        EXPECT_EQ(energy_init(right.get(), &eh), ST_SUCCESS);
        book.expect(cap.take(),
                    {{stmt::init_using, "Using zel.conf energy plugin api_recorder.so"},
                     {stmt::init_loading, "loading shared object '" + fixture_path("api_recorder") + "'"}});
        expect_table_of("api_recorder");
        auto *rec = loaded_fixture_symbol<rec_state_t>("api_recorder", "rec_state");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->call[0].calls, 1);
        // The plugin is given the address of the context field, since energy_init has to store a
        // value there.
        EXPECT_EQ(rec->call[0].ptr[0], &eh.context);
    });
}

// A loaded plugin whose energy_init fails: the loading call passes the code on without a line of
// its own, later initialisations each say so, and successful ones write no line beyond the
// already-loaded one.
TEST(energy_load, init_failures_of_a_loaded_plugin) {
    run_isolated([] {
        // Opened ahead of the API, because the failing code must be set before energy_init loads
        // the plugin and runs its init in the same call.
        auto *rec = preload<rec_state_t>("api_recorder", "rec_state");
        ASSERT_NE(rec, nullptr);
        rec->code[0] = -77;
        int marker = 0;
        rec->new_context = &marker;

        debug_capture cap;
        line_book book;
        ehandler_t eh{};

        auto conf = conf_for_fixture("api_recorder");
        EXPECT_EQ(energy_init(conf.get(), &eh), -77);
        EXPECT_STREQ(state_msg, REC_FAILURE_TEXT);
        // A context that the plugin stored before failing stays in the handler; the API does not
        // take it back.
        EXPECT_EQ(eh.context, &marker);
        book.expect(cap.take(),
                    {{stmt::init_using, "Using zel.conf energy plugin api_recorder.so"},
                     {stmt::init_loading, "loading shared object '" + fixture_path("api_recorder") + "'"}});

        ehandler_t again{};
        // A null conf is accepted now, as the record is needed only while no plugin is loaded. The
        // failed first init did not undo the load.
        EXPECT_EQ(energy_init(nullptr, &again), -77);
        book.expect(cap.take(),
                    {{stmt::init_already_loaded, "Energy plugin already loaded, executing basic init"},
                     {stmt::init_init_failed, "energy_ops.init() returned -77"}});

        EXPECT_EQ(energy_initialization(&again), -77);
        // The text is the same as for energy_init, but it comes from a different statement, and
        // line_book is told which one.
        book.expect(cap.take(), {{stmt::initialization_init_failed, "energy_ops.init() returned -77"}});

        // Successful initialisations write no line beyond the already-loaded one.
        rec->code[0] = ST_SUCCESS;
        EXPECT_EQ(energy_init(nullptr, &again), ST_SUCCESS);
        book.expect(cap.take(),
                    {{stmt::init_already_loaded, "Energy plugin already loaded, executing basic init"}});
        EXPECT_EQ(energy_initialization(&again), ST_SUCCESS);
        book.expect(cap.take(), {});
        // Every attempt reached the plugin: energy_init three times and energy_initialization
        // twice, whether the one before had failed or not.
        EXPECT_EQ(rec->call[0].calls, 5);
    });
}

// Binding and initialising are separate results: the missing energy_init is reported as an error,
// yet the operations the plugin does have are bound and usable.
TEST(energy_load, plugin_without_init_counts_as_loaded) {
    run_isolated([] {
        debug_capture cap;
        line_book book;
        ehandler_t eh{};
        auto conf = conf_for_fixture("api_dc_only");
        const std::string path = fixture_path("api_dc_only");
        EXPECT_EQ(energy_init(conf.get(), &eh), ST_ERROR);
        // This message contains a path, so it is formatted into state_buffer. The address is
        // checked as well as the text.
        EXPECT_EQ(state_msg, state_buffer);
        EXPECT_EQ(std::string(state_buffer), missing_text(path));
        book.expect(cap.take(), {{stmt::init_using, "Using zel.conf energy plugin api_dc_only.so"},
                                 {stmt::init_loading, "loading shared object '" + path + "'"}});

        unsigned char sample[8] = {};
        // The code 7 is the fixture's own, so the read went through although energy_init had
        // returned ST_ERROR.
        EXPECT_EQ(energy_dc_read(&eh, sample), 7);
        const ulong want = 0x1122334455667788UL;
        // Compared as bytes, since sample is a plain byte array with no promise of alignment for
        // ulong.
        EXPECT_EQ(std::memcmp(sample, &want, sizeof want), 0);
        EXPECT_EQ(*loaded_fixture_symbol<int>("api_dc_only", "dc_only_reads"), 1);

        // Both are wiped, because the same text is expected again and a leftover from the first
        // call would otherwise pass for it.
        std::memset(state_buffer, 0, sizeof state_buffer);
        state_msg = nullptr;
        EXPECT_EQ(energy_init(nullptr, &eh), ST_ERROR);
        EXPECT_EQ(state_msg, state_buffer);
        EXPECT_EQ(std::string(state_buffer), missing_text(path));
        book.expect(cap.take(),
                    {{stmt::init_already_loaded, "Energy plugin already loaded, executing basic init"}});

        state_msg = nullptr;
        EXPECT_EQ(energy_initialization(&eh), ST_ERROR);
        EXPECT_EQ(state_msg, state_buffer);
        EXPECT_EQ(std::string(state_buffer), missing_text(path));
        // Unlike energy_init, energy_initialization does not announce that a plugin is already
        // loaded, and the missing symbol gets no debug line either.
        book.expect(cap.take(), {});

        // No dispose: success, and the message stays.
        EXPECT_EQ(energy_dispose(&eh), ST_SUCCESS);
        EXPECT_EQ(state_msg, state_buffer);
        EXPECT_EQ(*loaded_fixture_symbol<int>("api_dc_only", "dc_only_reads"), 1);
    });
}

TEST(energy_load, load_binds_without_initialising) {
    run_isolated([] {
        debug_capture cap;
        line_book book;
        std::string path = fixture_path("api_recorder");
        EXPECT_EQ(energy_load(path.data()), ST_SUCCESS);
        // There is no line about zel.conf here, because the path comes straight from the caller.
        book.expect(cap.take(), {{stmt::load_loading, "loading shared object '" + path + "'"}});
        expect_table_of("api_recorder");
        auto *rec = loaded_fixture_symbol<rec_state_t>("api_recorder", "rec_state");
        ASSERT_NE(rec, nullptr);
        // No init has run yet. The caller has to follow energy_load with energy_initialization, as
        // done below.
        EXPECT_EQ(rec->call[0].calls, 0);

        ehandler_t eh{};
        EXPECT_EQ(energy_initialization(&eh), ST_SUCCESS);
        EXPECT_EQ(rec->call[0].calls, 1);
        EXPECT_EQ(rec->call[0].ptr[0], &eh.context);
        book.expect(cap.take(), {});
    });
}

TEST(energy_load, load_that_cannot_open) {
    run_isolated([] {
        debug_capture cap;
        line_book book;
        std::string path = fixture_path("api_not_built");
        EXPECT_EQ(energy_load(path.data()), ST_ERROR);
        ASSERT_NE(state_msg, nullptr);
        std::string text = state_msg;
        // The loader's own words are passed on, not a text of the API.
        EXPECT_EQ(text, loader_text(path));
        book.expect(cap.take(), {{stmt::load_loading, "loading shared object '" + path + "'"},
                                 {stmt::load_open_failed, "symplug_open() returned -1 (" + text + ")"}});
        // A failed load leaves no slot half bound, and the module still answers that nothing is
        // loaded.
        expect_table_empty();
        EXPECT_TRUE(nothing_loaded());
    });
}

// energy_load rebinds all twelve slots and leaves energy_objc as it was: the missing-init
// message of energy_initialization shows which path the module holds.
TEST(energy_load, load_rebinds_every_slot_and_keeps_the_path) {
    struct path_case {
        const char *what;
        // Chooses whether a path is already held when energy_load is called. The energy_init that
        // sets it fails to open its object, but the path it built is kept.
        bool failed_init_first;
    };
    static const path_case cases[] = {{"no energy_init before", false},
                                      {"a failed energy_init before", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            ehandler_t eh{};
            std::string held;
            if (c.failed_init_first) {
                auto conf = conf_for(fixture_dir + "/elsewhere", "api_dc_only.so");
                EXPECT_EQ(energy_init(conf.get(), &eh), ST_ERROR);
                held = fixture_dir + "/elsewhere/energy/api_dc_only.so";
            }
            std::string recorder = fixture_path("api_recorder");
            std::string dc_only = fixture_path("api_dc_only");
            ASSERT_EQ(energy_load(recorder.data()), ST_SUCCESS);
            expect_table_of("api_recorder");
            // The second plugin exports far fewer operations, so any slot that kept an entry of
            // the recorder would show up as not null.
            ASSERT_EQ(energy_load(dc_only.data()), ST_SUCCESS);
            expect_table_of("api_dc_only");
            EXPECT_TRUE(fixture_loaded("api_recorder")) << "the first object stays open";

            // The bound plugin has no energy_init, which makes the message name the held path.
            // Neither path given to energy_load may appear in it.
            EXPECT_EQ(energy_initialization(&eh), ST_ERROR);
            EXPECT_EQ(state_msg, state_buffer);
            EXPECT_EQ(std::string(state_buffer), missing_text(held));
        });
    }
}

TEST(energy_load, init_while_loaded_ignores_the_record) {
    run_isolated([] {
        debug_capture cap;
        line_book book;
        ehandler_t first{}, second{};
        auto conf = conf_for_fixture("api_recorder");
        ASSERT_EQ(energy_init(conf.get(), &first), ST_SUCCESS);
        // Drops the lines of the first load; only those of the second call matter here.
        cap.take();
        auto other = conf_for_fixture("api_dc_only");
        EXPECT_EQ(energy_init(other.get(), &second), ST_SUCCESS);
        book.expect(cap.take(),
                    {{stmt::init_already_loaded, "Energy plugin already loaded, executing basic init"}});
        // The second record names a different plugin, and that file must not even be opened.
        EXPECT_FALSE(fixture_loaded("api_dc_only"));
        expect_table_of("api_recorder");
        auto *rec = loaded_fixture_symbol<rec_state_t>("api_recorder", "rec_state");
        EXPECT_EQ(rec->call[0].calls, 2);
        // The second call initialises the handler it was given and does not reuse the first one.
        EXPECT_EQ(rec->call[0].ptr[0], &second.context);
    });
}

TEST(energy_load, dispose_forwards_the_context_address) {
    struct dispose_case {
        const char *what;
        const char *fixture; // null: nothing loaded
        // code is what the plugin's energy_dispose is told to return, want what the caller must
        // get; they are equal wherever the plugin has that operation.
        state_t code, want;
    };
    static const dispose_case cases[] = {
        {"nothing loaded", nullptr, 0, ST_SUCCESS},
        {"plugin without dispose", "api_dc_only", 0, ST_SUCCESS},
        {"dispose succeeds", "api_recorder", ST_SUCCESS, ST_SUCCESS},
        {"dispose fails with its own code", "api_recorder", 42, 42},
        {"dispose fails with ST_ERROR", "api_recorder", ST_ERROR, ST_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            rec_state_t *rec = nullptr;
            ehandler_t eh{};
            int context = 0;
            if (c.fixture != nullptr) {
                std::string path = fixture_path(c.fixture);
                ASSERT_EQ(energy_load(path.data()), ST_SUCCESS);
                // Null for api_dc_only, which has no recorder controls. The checks below use that
                // to tell the two kinds of row apart.
                rec = loaded_fixture_symbol<rec_state_t>(c.fixture, "rec_state");
                if (rec != nullptr)
                    rec->code[1] = c.code;
            }
            // Set by hand, because energy_load runs no init that would fill it.
            eh.context = &context;
            char sentinel[] = "before dispose";
            state_msg = sentinel;
            // Created after the load, so the loading line is not among the captured ones.
            debug_capture cap;
            EXPECT_EQ(energy_dispose(&eh), c.want);
            EXPECT_EQ(cap.take(), std::vector<std::string>{});
            EXPECT_EQ(eh.context, &context) << "the API does not clear the context";
            if (rec == nullptr) {
                // Without a dispose operation the call succeeds silently, where the forwarding
                // operations would report an undefined API.
                EXPECT_EQ(state_msg, sentinel);
                return;
            }
            EXPECT_EQ(rec->call[1].calls, 1);
            // The plugin gets the address of the field, so it could clear the context itself.
            // energy_dc_read, further down, passes the value instead.
            EXPECT_EQ(rec->call[1].ptr[0], &eh.context);
            if (c.code == ST_SUCCESS) {
                EXPECT_EQ(state_msg, sentinel);
            } else {
                EXPECT_STREQ(state_msg, REC_FAILURE_TEXT);
            }
            // Disposing unloads nothing: the operations still reach the plugin.
            unsigned char sample[8];
            // 5 differs from every code used for dispose, so it can only be the answer of the read
            // slot.
            rec->code[4] = 5;
            EXPECT_EQ(energy_dc_read(&eh, sample), 5);
            EXPECT_EQ(rec->call[4].calls, 1);
            EXPECT_EQ(rec->call[4].ptr[0], &context);
        });
    }
}

TEST(energy_load, handler_clean_clears_eight_bytes) {
    ehandler_t eh;
    // A non-zero pattern in every byte makes each cleared byte stand out, and also each one
    // cleared by mistake.
    std::memset(&eh, 0xa5, sizeof eh);
    ehandler_t before = eh;
    EXPECT_EQ(energy_handler_clean(&eh), ST_SUCCESS);
    const auto *now = reinterpret_cast<const unsigned char *>(&eh);
    const auto *was = reinterpret_cast<const unsigned char *>(&before);
    // With the pattern, bytes 0 to 7 must read 0 and byte 8 onwards still 0xa5. The assertion
    // stops at the first byte that differs.
    for (size_t i = 0; i < sizeof eh; ++i)
        ASSERT_EQ(now[i], i < 8 ? 0 : was[i]) << "byte " << i;
    // Eight zero bytes are enough to make the manufacturer an empty string, while the context lies
    // beyond them and keeps its old value.
    EXPECT_STREQ(eh.manufacturer, "");
    EXPECT_EQ(eh.context, before.context);
}

// The path is "<dir_plug>/energy/<obj_ener>" with the fields as they are: no separator added or
// removed, and a '%' in either is data, never a format. The fixture is copied under the row's
// names, so that a successful load shows the path that reached the loader.
TEST(energy_load, path_is_built_from_the_fields_as_they_are) {
    struct path_case {
        const char *what;
        // dir_prefix starts the name of the temporary directory, while dir_suffix is added only to
        // the configured field, so the slash reaches the path but not the directory's name.
        const char *dir_prefix, *dir_suffix, *file;
    };
    static const path_case cases[] = {
        {"trailing slash on the directory: two in a row", "ent_slash", "/", "api_recorder.so"},
        {"'%' in the directory and the file name", "ent%s%d%n", "", "rec%s%n%d.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&c] {
            const temp_dir dir(c.dir_prefix);
            ASSERT_FALSE(dir.path().empty());
            // Built without the suffix. For the first row the module's path has two slashes in a
            // row, which the file system treats as one, so both name this file.
            const std::string copy = dir.path() + "/energy/" + c.file;
            std::filesystem::create_directory(dir.path() + "/energy");
            ASSERT_TRUE(std::filesystem::copy_file(fixture_path("api_recorder"), copy));
            debug_capture cap;
            line_book book;
            ehandler_t eh{};
            const std::string dir_plug = dir.path() + c.dir_suffix;
            auto conf = conf_for(dir_plug, c.file);
            // Were a field used as a format, its '%' sequences would be replaced and the copy
            // would not be found.
            EXPECT_EQ(energy_init(conf.get(), &eh), ST_SUCCESS) << state_msg;
            book.expect(
                cap.take(),
                {{stmt::init_using, std::string("Using zel.conf energy plugin ") + c.file},
                 {stmt::init_loading, "loading shared object '" + dir_plug + "/energy/" + c.file + "'"}});
            // RTLD_NOLOAD returns a handle only for an object that is already open, so a non-null
            // result proves that energy_init opened this very copy.
            void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(handle, nullptr) << "the copy was not the object loaded";
            void *slots[ENERGY_NOPS];
            std::memcpy(slots, &energy_ops, sizeof slots);
            // Every copy of the recorder has an energy_init at its own address, so equality ties
            // the bound slot to this file.
            EXPECT_EQ(slots[0], dlsym(handle, "energy_init"));
            // Gives back the reference that the lookup took; the API's own reference keeps the
            // plugin loaded.
            dlclose(handle);
        });
    }
}

// The length is 2047 for the directory, 8 for "/energy/" and 1023 for the file name. No such file
// exists, so what is tested is that the path is neither cut nor rejected before it reaches the
// loader.
TEST(energy_load, longest_fields_give_a_3078_character_path) {
    run_isolated([] {
        // 2047 characters in components short enough for the file system to judge the path.
        std::string dir;
        while (dir.size() < 2047) {
            // Each pass adds a slash and up to 200 letters. Ten passes give 2010 characters, and
            // the last adds a slash and 36 letters to reach exactly 2047.
            size_t component = std::min<size_t>(200, 2047 - dir.size() - 1);
            dir.push_back('/');
            dir.append(component, 'd');
        }
        ASSERT_EQ(dir.size(), 2047u);
        const std::string obj(1023, 'o');
        const std::string path = dir + "/energy/" + obj;
        ASSERT_EQ(path.size(), 3078u);

        debug_capture cap;
        line_book book;
        ehandler_t eh{};
        auto conf = conf_for(dir, obj);
        EXPECT_EQ(energy_init(conf.get(), &eh), ST_ERROR);
        // The loader's wording is not predicted here, only required to be the same in state_msg
        // and in the debug line.
        std::string text = state_msg;
        book.expect(cap.take(), {{stmt::init_using, "Using zel.conf energy plugin " + obj},
                                 {stmt::init_loading, "loading shared object '" + path + "'"},
                                 {stmt::init_open_failed, "symplug_open() returned -1 (" + text + ")"}});
        // The whole path is held: it names the plugin in the missing-init message.
        std::string dc_only = fixture_path("api_dc_only");
        // This load leaves the held path alone and binds a plugin without energy_init, so the next
        // call has to print the long path. With the 40 characters before it, the message is 3118
        // long and must fit in state_buffer.
        ASSERT_EQ(energy_load(dc_only.data()), ST_SUCCESS);
        EXPECT_EQ(energy_initialization(&eh), ST_ERROR);
        EXPECT_EQ(std::string(state_buffer), missing_text(path));
    });
}

// Fields without a terminator are outside the contract; they are read within their widths.
TEST(energy_load, unterminated_fields_are_read_within_their_widths) {
    run_isolated([] {
        auto conf = conf_for("", "");
        // Every byte is filled, so no field ends in a zero and only its width can stop a read.
        std::memset(conf->install.dir_plug, 'd', sizeof conf->install.dir_plug);
        std::memset(conf->install.obj_ener, 'o', sizeof conf->install.obj_ener);
        // Filled with a letter of its own, so a read that ran on into this field would show up as
        // 'p' in the text.
        std::memset(conf->install.obj_power_model, 'p', sizeof conf->install.obj_power_model);
        debug_capture cap;
        ehandler_t eh{};
        EXPECT_EQ(energy_init(conf.get(), &eh), ST_ERROR);
        auto writes = cap.take();
        // Three debug lines are expected and each arrives as three writes, with the message in the
        // middle one. That is why the texts are looked up at 1 and 4.
        ASSERT_EQ(writes.size(), 9u);
        // The lengths are those of the longest fields in the test above: 1023 for the file name
        // and 2047 for the directory.
        EXPECT_EQ(writes[1], "Using zel.conf energy plugin " + std::string(1023, 'o'));
        EXPECT_EQ(writes[4], "loading shared object '" + std::string(2047, 'd') + "/energy/" +
                                 std::string(1023, 'o') + "'");
    });
}

// The header default: descriptor 2.
TEST(energy_load, lines_go_to_standard_error_by_default) {
    run_isolated([] {
        // Checked first, because redirecting descriptor 2 proves something only while the debug
        // channel still points to it.
        ASSERT_EQ(debug_channel, 2);
        message_sink sink;
        ASSERT_TRUE(sink.ok());
        // Keeps a second descriptor for the real standard error, which dup2 is about to replace.
        const int saved = dup(2);
        ASSERT_EQ(dup2(sink.write_end(), 2), 2);
        std::string path = fixture_path("api_recorder");
        // The result is only stored here and checked once descriptor 2 is restored, so that
        // nothing but the API writes into the sink.
        const state_t s = energy_load(path.data());
        dup2(saved, 2);
        // The copy is no longer needed once dup2 has put standard error back.
        close(saved);
        EXPECT_EQ(s, ST_SUCCESS);
        line_book book;
        book.expect(sink.take(), {{stmt::load_loading, "loading shared object '" + path + "'"}});
    });
}
