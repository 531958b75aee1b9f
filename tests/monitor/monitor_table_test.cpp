// Hand-out, registration and switching of slots, every refusal with its text, and the start of
// the thread by monitor_init. No thread runs unless a case starts one.
#include "monitor_support.hpp"

#include <common/system/monitor_internal.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

namespace {

namespace zm = zel::monitor;
using monitor_test::fill;
using monitor_test::run_isolated;

// Gives records the non-null main call that monitor_register demands. It touches no state, so it
// makes no difference whether or how often a started thread runs it.
state_t noop(void *) {
    return ST_SUCCESS;
}

// Cases point state_msg here before an operation. Finding the same pointer afterwards shows that
// no message was set, and finding another text shows that this very call set it.
char sentinel[] = "left by an earlier failure";

// Compares raw bytes, so padding counts as well as the fields. The static zero object has its
// padding zeroed too, because static storage starts as zero bits.
bool record_is_zero(const suscription_t *s) {
    static const suscription_t zero{};
    return std::memcmp(s, &zero, sizeof zero) == 0;
}

// Everything of the slot but the embedded record.
struct bookkeeping {
    // Positional initialisers such as bookkeeping{4, 1, 10, 2, ...} depend on this order: two
    // countdowns first, then the two stored periods, in ticks, with relax before burst in each
    // pair.
    int relax_left, burst_left, relax_ticks, burst_ticks;
    int suscribed, delivered, bursted, aligned, ok_init, ok_main;
    bool operator==(const bookkeeping &) const = default;
};

// GoogleTest finds this through argument-dependent lookup and uses it when a comparison fails, so
// the message names the fields instead of dumping bytes.
[[maybe_unused]] void PrintTo(const bookkeeping &b, std::ostream *os) {
    *os << "{left " << b.relax_left << "/" << b.burst_left << ", ticks " << b.relax_ticks << "/"
        << b.burst_ticks << ", suscribed " << b.suscribed << ", delivered " << b.delivered << ", bursted "
        << b.bursted << ", aligned " << b.aligned << ", ok " << b.ok_init << "/" << b.ok_main << "}";
}

// Takes a copy, so a state saved before an operation can be compared with the slot after it. No
// lock is taken here; the cases that use it start no monitor thread.
bookkeeping bookkeeping_of(int id) {
    const zm::register_s &r = zm::slot(id);
    // The order must follow the declaration of bookkeeping. Every member is an int, so two swapped
    // values would still compile and only show up as odd test results.
    return {r.wait_units.relax, r.wait_units.burst, r.wait_saves.relax, r.wait_saves.burst, r.suscribed,
            r.delivered,        r.bursted,          r.aligned,          r.ok_init,          r.ok_main};
}

// The mark is one past the highest index handed out so far: 0 on an untouched table, 1 after id 0,
// 2 after id 1.
TEST(monitor_table, hand_out_starts_at_zero_and_raises_the_mark) {
    run_isolated([] {
        EXPECT_EQ(zm::high_water_mark(), 0u);
        suscription_t *first = suscription();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, 0);
        EXPECT_EQ(zm::high_water_mark(), 1u);
        suscription_t *second = suscription();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->id, 1);
        EXPECT_EQ(zm::high_water_mark(), 2u);
        // The pointer handed out is the record embedded in the slot, not a copy of it. The
        // operations rely on this identity when they refuse copies.
        EXPECT_EQ(first, &zm::slot(0).suscription);
        EXPECT_EQ(second, &zm::slot(1).suscription);

        // Zero but for id and suscribe; the slot delivered and nothing else.
        EXPECT_NE(second->suscribe, nullptr);
        // Works on a copy, so blanking the two fields that are meant to be set leaves the slot
        // itself as it was handed out.
        suscription_t rest = *second;
        rest.id = 0;
        rest.suscribe = nullptr;
        EXPECT_TRUE(record_is_zero(&rest));
        EXPECT_EQ(bookkeeping_of(1), (bookkeeping{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    });
}

// Frees the middle one of three slots. The next hand-out must fill that gap with id 1 instead of
// going on to id 3 at the mark.
TEST(monitor_table, lowest_free_index_is_handed_out_again) {
    run_isolated([] {
        suscription_t *s[3];
        for (auto &p : s)
            p = suscription();
        ASSERT_NE(s[2], nullptr);
        // Puts non-zero values in the record and, by registering, in the slot (300 ms and 200 ms
        // become 3 and 2 ticks). Without them the zero checks after unregistering would prove
        // nothing.
        fill(s[1], noop, nullptr, 300, 200, noop, nullptr);
        ASSERT_EQ(monitor_register(s[1]), ST_SUCCESS);
        ASSERT_EQ(monitor_burst(s[1]), ST_SUCCESS);

        ASSERT_EQ(monitor_unregister(s[1]), ST_SUCCESS);
        EXPECT_TRUE(record_is_zero(s[1]));
        EXPECT_EQ(bookkeeping_of(1), bookkeeping{});
        EXPECT_EQ(zm::high_water_mark(), 3u) << "never lowered";

        suscription_t *again = suscription();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->id, 1);
        // The former holder had switched this slot to burst; the mode must not pass to the next
        // one.
        EXPECT_EQ(monitor_is_bursting(again), 0);
        EXPECT_EQ(zm::high_water_mark(), 3u);
    });
}

TEST(monitor_table, full_table_refuses_then_hands_out_freed_slots) {
    run_isolated([] {
        std::vector<suscription_t *> all;
        for (int i = 0; i < zm::slot_count; ++i) {
            suscription_t *s = suscription();
            ASSERT_NE(s, nullptr) << "hand-out " << i;
            ASSERT_EQ(s->id, i);
            all.push_back(s);
        }
        // The mark counts slots, so a full table gives 128 although the last id is 127.
        EXPECT_EQ(zm::high_water_mark(), 128u);
        state_msg = sentinel;
        EXPECT_EQ(suscription(), nullptr);
        EXPECT_EQ(state_msg, sentinel) << "a refused hand-out sets no message";

        // Past the mark of 128 the search alone decides.
        ASSERT_EQ(monitor_unregister(all[77]), ST_SUCCESS);
        // Freed in the order 77, 5 but expected back as 5, 77, which shows that the index decides
        // and not the order of release.
        ASSERT_EQ(monitor_unregister(all[5]), ST_SUCCESS);
        suscription_t *a = suscription();
        suscription_t *b = suscription();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->id, 5);
        EXPECT_EQ(b->id, 77);
        EXPECT_EQ(suscription(), nullptr);
        EXPECT_EQ(zm::high_water_mark(), 128u);
    });
}

// Periods become whole ticks of 100 ms, rounded down: 250 gives 2 and 1999 gives 19. A relax
// period of 99 would give 0 ticks and is refused, as is a negative one.
TEST(monitor_table, registration_converts_periods_to_ticks) {
    struct case_t {
        int relax_ms;
        state_t result;
        int relax_ticks;
    };
    static constexpr case_t cases[] = {
        {99, ST_BAD_ARGUMENT, 0}, {100, ST_SUCCESS, 1},       {250, ST_SUCCESS, 2},
        {1999, ST_SUCCESS, 19},   {-100, ST_BAD_ARGUMENT, 0},
    };
    run_isolated([] {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "time_relax " << c.relax_ms);
            // Each row takes a fresh slot and none is given back, so a refused row reads the 0
            // ticks of a clean slot and not those of the row before.
            suscription_t *s = suscription();
            ASSERT_NE(s, nullptr);
            fill(s, noop, nullptr, c.relax_ms, 0);
            state_msg = sentinel;
            EXPECT_EQ(monitor_register(s), c.result);
            const zm::register_s &slot = zm::slot(s->id);
            EXPECT_EQ(slot.wait_saves.relax, c.relax_ticks);
            EXPECT_EQ(slot.wait_saves.burst, 0) << "a burst of 0 is accepted and stored as 0";
            EXPECT_EQ(slot.suscribed, c.result == ST_SUCCESS ? 1 : 0);
            if (c.result == ST_SUCCESS)
                EXPECT_EQ(state_msg, sentinel);
            else
                EXPECT_STREQ(state_msg, "time can't be zero");
        }
    });
}

// Registering stores the periods and marks the slot as subscribed, but it neither restarts running
// countdowns nor writes to the subscriber's record.
TEST(monitor_table, registration_arms_only_the_bookkeeping) {
    run_isolated([] {
        suscription_t *s = suscription();
        ASSERT_NE(s, nullptr);
        fill(s, noop, nullptr, 1000, 250);
        zm::register_s &slot = zm::slot(s->id);
        // The values 4 and 1 differ from the periods of 10 and 2 ticks set by this registration,
        // so a countdown reloaded by mistake would be noticed.
        slot.wait_units = {4, 1}; // countdowns left from an earlier registration
        ASSERT_EQ(monitor_burst(s), ST_SUCCESS);
        const suscription_t before = *s;

        // Through the record's own entry.
        ASSERT_EQ(s->suscribe(s), ST_SUCCESS);
        // 1000 ms and 250 ms are stored as 10 and 2 ticks while the countdowns stay at 4 and 1.
        // The seventh value, bursted, is 0 even though burst was requested just before.
        EXPECT_EQ(bookkeeping_of(s->id), (bookkeeping{4, 1, 10, 2, 1, 1, 0, 0, 0, 0}));
        EXPECT_EQ(std::memcmp(s, &before, sizeof before), 0) << "the record is not written";
    });
}

TEST(monitor_table, burst_and_relax_switch_the_flag) {
    run_isolated([] {
        suscription_t *s = suscription();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(monitor_is_bursting(s), 0);
        // monitor_burst refuses a burst period of 0, so this field must be set first. The relax
        // period and the main call are still unset, and switching does not need them.
        s->time_burst = 150;
        EXPECT_EQ(monitor_burst(s), ST_SUCCESS) << "allowed before registration";
        EXPECT_EQ(monitor_is_bursting(s), 1);
        EXPECT_EQ(monitor_relax(s), ST_SUCCESS);
        EXPECT_EQ(monitor_is_bursting(s), 0);

        EXPECT_EQ(monitor_is_bursting(nullptr), 0);
        // The slot is put in burst first. Otherwise the copies below would read 0 simply because
        // the slot is relaxed, not because their ids are rejected.
        ASSERT_EQ(monitor_burst(s), ST_SUCCESS);
        // 128 is the first index past the table, as valid ids run from 0 to 127. The query answers
        // 0 for such ids and reports no error.
        for (int id : {-1, 128, 100000}) {
            SCOPED_TRACE(testing::Message() << "id " << id);
            suscription_t outside = *s;
            outside.id = id;
            EXPECT_EQ(monitor_is_bursting(&outside), 0);
        }
    });
}

enum class op { reg, unreg, burst, relax };

// Lets one table of cases drive the four operations, which share the same parameter and result
// types.
state_t call(op o, suscription_t *s) {
    switch (o) {
    case op::reg:
        return monitor_register(s);
    case op::unreg:
        return monitor_unregister(s);
    case op::burst:
        return monitor_burst(s);
    case op::relax:
        return monitor_relax(s);
    }
    // Each enumerator has returned above; this only gives the function a result on every path.
    return ST_SUCCESS;
}

// Every refusal: its text, -13, and nothing of the table changed.
TEST(monitor_table, refusals_leave_the_table_as_it_was) {
    // One refusal: change spoils a valid record in a single respect, or in two where the order of
    // the checks matters, and msg is the exact text expected.
    struct case_t {
        const char *what;
        op operation;
        void (*change)(suscription_t *); // null: pass a null record
        const char *msg;
    };
    // Rows with two faults fix which check comes first: a relax period of 50 without a main call
    // must report the period. The id rows cover both ends of the table, the mark itself (3, inside
    // the table but not handed out) and the ids of neighbouring slots that do exist.
    static const case_t cases[] = {
        {"register null", op::reg, nullptr, "the suscription can't be NULL"},
        {"unregister null", op::unreg, nullptr, "the suscription can't be NULL"},
        {"burst null", op::burst, nullptr, "the suscription can't be NULL"},
        {"relax null", op::relax, nullptr, "the suscription can't be NULL"},
        {"relax period 99", op::reg, [](suscription_t *s) { s->time_relax = 99; }, "time can't be zero"},
        {"relax period 0", op::reg, [](suscription_t *s) { s->time_relax = 0; }, "time can't be zero"},
        {"relax period 50, no main call", op::reg,
         [](suscription_t *s) {
             s->time_relax = 50;
             s->call_main = nullptr;
         },
         "time can't be zero"},
        {"no main call", op::reg, [](suscription_t *s) { s->call_main = nullptr; }, "reading call is NULL"},
        {"register id -1", op::reg, [](suscription_t *s) { s->id = -1; }, "incorrect suscription index"},
        {"register id 128", op::reg, [](suscription_t *s) { s->id = 128; }, "incorrect suscription index"},
        {"register another slot's id", op::reg, [](suscription_t *s) { s->id = 0; },
         "incorrect suscription index"},
        {"unregister id -1", op::unreg, [](suscription_t *s) { s->id = -1; }, "incorrect suscription index"},
        {"unregister id at the mark", op::unreg, [](suscription_t *s) { s->id = 3; },
         "incorrect suscription index"},
        {"unregister another slot's id", op::unreg, [](suscription_t *s) { s->id = 2; },
         "incorrect suscription index"},
        {"burst period 0", op::burst, [](suscription_t *s) { s->time_burst = 0; }, "time cant be zero"},
        {"burst period -1", op::burst, [](suscription_t *s) { s->time_burst = -1; },
         "burst time cant be less than relax time"},
        {"burst id 128", op::burst, [](suscription_t *s) { s->id = 128; }, "incorrect suscription index"},
        {"burst id -1", op::burst, [](suscription_t *s) { s->id = -1; }, "incorrect suscription index"},
        {"relax id 128", op::relax, [](suscription_t *s) { s->id = 128; }, "incorrect suscription index"},
        {"relax id -1", op::relax, [](suscription_t *s) { s->id = -1; }, "incorrect suscription index"},
        {"burst another slot's id", op::burst, [](suscription_t *s) { s->id = 0; },
         "incorrect suscription index"},
        {"relax another slot's id", op::relax, [](suscription_t *s) { s->id = 2; },
         "incorrect suscription index"},
    };
    run_isolated([] {
        // The record under test is the middle one of three, so it has a handed-out neighbour on
        // each side and a write to the wrong slot shows up.
        suscription_t *s[3];
        for (auto &p : s) {
            p = suscription();
            ASSERT_NE(p, nullptr);
            fill(p, noop, nullptr, 1000, 200, noop, nullptr);
        }
        suscription_t *record = s[1];
        ASSERT_EQ(monitor_register(record), ST_SUCCESS);
        // Taken after registration and written back after each row, so the rows do not depend on
        // one another or on their order.
        const suscription_t valid = *record;
        std::vector<bookkeeping> before;
        for (int i = 0; i < 3; ++i)
            before.push_back(bookkeeping_of(i));

        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            if (c.change != nullptr)
                c.change(record);
            // Set again for each row, since many rows expect the same text and one left by the
            // previous row would otherwise pass.
            state_msg = sentinel;
            EXPECT_EQ(call(c.operation, c.change != nullptr ? record : nullptr), ST_BAD_ARGUMENT);
            EXPECT_STREQ(state_msg, c.msg);
            *record = valid;
            // Checks the neighbours as well as slot 1, because a row naming id 0 or 2 could have
            // changed the slot it names.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(bookkeeping_of(i), before[static_cast<size_t>(i)]) << "slot " << i;
            EXPECT_EQ(zm::high_water_mark(), 3u);
        }

        // A copy of a handed-out record is not the subscription: the thread calls the slot's own.
        suscription_t copy = valid;
        // The copy holds a valid id, 1, and the same contents as the real record. Only its address
        // differs, so the refusal must come from comparing it with the slot's own record.
        for (op o : {op::reg, op::unreg, op::burst, op::relax}) {
            SCOPED_TRACE(static_cast<int>(o));
            state_msg = sentinel;
            EXPECT_EQ(call(o, &copy), ST_BAD_ARGUMENT);
            EXPECT_STREQ(state_msg, "incorrect suscription index");
        }
        EXPECT_EQ(monitor_is_bursting(&copy), 0);
        EXPECT_EQ(bookkeeping_of(1), before[1]);

        // A record used again after unregistering reads all zero, naming slot 0, and is refused
        // by every operation: it never flips slot 0's mode.
        ASSERT_EQ(monitor_burst(s[0]), ST_SUCCESS);
        ASSERT_EQ(monitor_unregister(s[2]), ST_SUCCESS);
        // fill leaves the id alone, so it stays 0 after the clearing, while the periods and calls
        // are valid again. That leaves the id as the only reason to refuse.
        fill(s[2], noop, nullptr, 1000, 200);
        for (op o : {op::reg, op::burst, op::relax}) {
            SCOPED_TRACE(static_cast<int>(o));
            EXPECT_EQ(call(o, s[2]), ST_BAD_ARGUMENT);
            EXPECT_STREQ(state_msg, "incorrect suscription index");
        }
        EXPECT_EQ(monitor_is_bursting(s[2]), 0);
        // Slot 0 was put in burst beforehand so that a stray relax through the stale record would
        // be seen here.
        EXPECT_EQ(monitor_is_bursting(s[0]), 1);
        // Undoes the burst set above, so that slot 0 can be compared with the state saved at the
        // start.
        ASSERT_EQ(monitor_relax(s[0]), ST_SUCCESS);
        EXPECT_EQ(bookkeeping_of(0), before[0]);
    });
}

// Each case has a child process of its own, so no earlier case can have started the service here.
TEST(monitor_table, dispose_before_init_is_refused) {
    run_isolated([] {
        state_msg = sentinel;
        EXPECT_EQ(monitor_dispose(), ST_BAD_ARGUMENT);
        EXPECT_STREQ(state_msg, "not initialized");
    });
}

// Stand-in for thread creation: records the creating thread's signal mask at that moment.
struct create_log {
    int error = 0; // what creation returns, 0 to create
    int calls = 0;
    sigset_t mask_at_create;
};
// Global because recording_create has the parameters of pthread_create, which leave no place to
// pass a log. The cases use it inside their own child process, so the counts start at 0.
create_log clog;

int recording_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg) {
    ++clog.calls;
    // With a null new set, pthread_sigmask changes nothing and only reads the calling thread's
    // mask; SIG_BLOCK is then ignored.
    pthread_sigmask(SIG_BLOCK, nullptr, &clog.mask_at_create);
    // Returns the error number itself, as pthread_create does, without creating a thread or
    // setting errno.
    if (clog.error != 0)
        return clog.error;
    return pthread_create(t, a, fn, arg);
}

// sigset_t has no comparison operator, and its bytes may include bits that stand for no signal, so
// the sets are compared signal by signal.
bool same_mask(const sigset_t &a, const sigset_t &b) {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a, sig) != sigismember(&b, sig))
            return false;
    return true;
}

// A failed start must leave the service as if it had not been tried: dispose is refused
// afterwards, and a second init succeeds.
TEST(monitor_table, init_without_a_thread_reports_the_system_text) {
    run_isolated([] {
        zm::platform.thread_create = recording_create;
        clog.error = EAGAIN;
        EXPECT_EQ(monitor_init(), ST_ERROR);
        EXPECT_STREQ(state_msg, std::strerror(EAGAIN));
        state_msg = sentinel;
        EXPECT_EQ(monitor_dispose(), ST_BAD_ARGUMENT) << "enabled back to 0";
        EXPECT_STREQ(state_msg, "not initialized");

        clog.error = 0;
        EXPECT_EQ(monitor_init(), ST_SUCCESS) << "lock_gen was released";
        // One call that failed and one that created the thread: the second init really went
        // through creation again.
        EXPECT_EQ(clog.calls, 2);
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
    });
}

// No signal can land on the new thread before it sets its own mask: the creating thread blocks
// them all around the creation, then has its own mask back.
TEST(monitor_table, thread_is_created_with_every_signal_blocked) {
    run_isolated([] {
        zm::platform.thread_create = recording_create;
        sigset_t caller;
        sigemptyset(&caller);
        // The caller blocks one signal only. Its mask is neither empty nor full, so the last check
        // can tell a true restore from unblocking everything or leaving everything blocked.
        sigaddset(&caller, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &caller, nullptr), 0);
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        ASSERT_EQ(clog.calls, 1);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
            SCOPED_TRACE(strsignal(sig));
            EXPECT_TRUE(sigismember(&clog.mask_at_create, sig));
        }
        sigset_t after;
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
        EXPECT_TRUE(same_mask(after, caller)) << "the caller's mask is restored";
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
    });
}

// Registration may come before and during the first monitor_init, which must not re-initialise a
// slot lock that the registering thread holds (ThreadSanitizer reports that as a race).
TEST(monitor_table, registering_while_init_runs) {
    run_isolated([] {
        suscription_t *s = suscription();
        ASSERT_NE(s, nullptr);
        fill(s, noop, nullptr, 1000, 200);
        std::atomic<bool> go{false}, stop{false};
        std::atomic<int> registered{0};
        // Registers the same record over and over. Repeating it is allowed, as a registered record
        // is simply armed again, and this keeps its slot lock busy while init runs.
        std::thread subscriber([&] {
            while (!go.load())
                ;
            while (!stop.load()) {
                if (monitor_register(s) == ST_SUCCESS)
                    registered.fetch_add(1);
            }
        });
        go.store(true);
        // Waits for the first success, so the subscriber is known to be inside its loop before
        // init starts.
        while (registered.load() == 0)
            ;
        EXPECT_EQ(monitor_init(), ST_SUCCESS);
        const int before = registered.load();
        // Asks for 100 more successes after init has returned, to show that registration goes on
        // working with the service running.
        while (registered.load() < before + 100)
            ;
        stop.store(true);
        // Joined before unregistering; a registration still under way could otherwise meet a
        // record that has already been cleared.
        subscriber.join();
        EXPECT_EQ(monitor_unregister(s), ST_SUCCESS);
        EXPECT_EQ(monitor_dispose(), ST_SUCCESS);
    });
}

} // namespace
