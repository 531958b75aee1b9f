// The exporter's parts on made-up input: the counter's bookkeeping, Accept negotiation, label
// escaping, the options, and the two text formats.
#include "exporter.hpp"
#include "metrics.hpp"
#include "shared_page.hpp"

#include <metrics/energy/energy_source.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zel::node_exporter;

// One event of a child's life, as the supervisor sees it.
struct event {
    // A read without joules is a good read that only sets a base, which is not the same as one of
    // 0 J. A fail uses the time alone, and an end uses neither field.
    enum { read, fail, end } what;
    double t = 0;
    std::optional<double> joules;
};

// Each event becomes one call on the counter, so a case is a script of what the supervisor would
// do, with its times given instead of measured.
void replay(energy_counter &counter, const event &e) {
    if (e.what == event::read)
        counter.add(e.t, e.joules);
    else if (e.what == event::fail)
        counter.failed(e.t);
    else
        counter.child_ended();
}

// The fields after the events are the figures expected once the last one is replayed. The bound
// comes last and has a default, so cases that need none can leave it out.
struct counter_case {
    const char *name;
    std::vector<event> events;
    double joules, gap_s, watts;
    std::uint64_t errors;
    bool up;
    double max_power_w = 0; // the bound of each step, 0 for none
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside counter_case;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const counter_case &c, std::ostream *os) {
    *os << c.name;
}

// Only the parameterised test uses this class; the plain tests that share its name build their own
// counters.
class NodeExporterCounter : public testing::TestWithParam<counter_case> {};

TEST_P(NodeExporterCounter, CountsOnlyWhatThePluginVouchesFor) {
    const counter_case &c = GetParam();
    energy_counter counter;
    // With no period and no quantum, a step is held to the power over its own span plus the slack.
    // A power of 0 leaves finite energies unbounded.
    counter.set_limit({c.max_power_w, 0, 0});
    double before = 0;
    for (const event &e : c.events) {
        replay(counter, e);
        // This is checked after each event, not just at the end, because Prometheus takes any
        // decrease of a counter for a restart and would count the energy again.
        EXPECT_GE(counter.joules(), before) << "the counter went back";
        before = counter.joules();
    }
    // In "restart" the 99 J read at 7 s come from a new child and only set a base, so the sum is
    // 10 J before and 10 J after: 20. In "failed_reads_hold" the 300 J at 4 s span both failures
    // and count in full.
    EXPECT_DOUBLE_EQ(counter.joules(), c.joules);
    // A gap runs from the last base to the read that could not be counted. "restart" loses 7 - 2 =
    // 5 s; "reset_then_restart" loses 3 - 2 = 1 s and then 8 - 4 = 4 s, 5 in all.
    EXPECT_DOUBLE_EQ(counter.gap_seconds(), c.gap_s);
    // The power is that of the last step counted, over its whole span: 300 J from 1 s to 4 s is
    // 100 W, and 0 J from 2 s to 4 s is 0 W.
    EXPECT_DOUBLE_EQ(counter.watts(), c.watts);
    // Failed reads count, and so does a step above the bound. A negative energy leaves a gap but
    // no error.
    EXPECT_EQ(counter.read_errors(), c.errors);
    // A failed read or the child's end takes the source down. A refused step does not: the child
    // did answer, so "negative_energy" ends up.
    EXPECT_EQ(counter.up(), c.up);
}

// To follow a case, take the first read as the base and each later one as a step from the read
// before. In "step_above_the_bound" 50 J count at 2 s, 62143 J in the second after are refused,
// and the refused read is the next base, so the 50 J at 4 s count again: 100 J, a gap of 1 s, one
// error. "step_within_the_bound" takes 125 J in 1 s from a 100 W source, which is the most the
// slack lets through.
INSTANTIATE_TEST_SUITE_P(
    Events, NodeExporterCounter,
    testing::Values(
        counter_case{"steady",
                     {{event::read, 1, {}}, {event::read, 2, 100.0}, {event::read, 3, 100.0}},
                     200,
                     0,
                     100,
                     0,
                     true},
        // The child differences against its last good read: the energy over the failure is measured.
        counter_case{
            "failed_reads_hold",
            {{event::read, 1, {}}, {event::fail, 2, {}}, {event::fail, 3, {}}, {event::read, 4, 300.0}},
            300,
            0,
            100,
            2,
            true},
        counter_case{"still_failing",
                     {{event::read, 1, {}}, {event::read, 2, 50.0}, {event::fail, 3, {}}},
                     50,
                     0,
                     50,
                     1,
                     false},
        // A reset: the read is the new base, its interval a gap.
        counter_case{
            "reset",
            {{event::read, 1, {}}, {event::read, 2, 10.0}, {event::read, 3, {}}, {event::read, 4, 10.0}},
            20,
            1,
            10,
            0,
            true},
        // A restarted child's first read cannot be differenced with the old child's last.
        counter_case{"restart",
                     {{event::read, 1, {}},
                      {event::read, 2, 10.0},
                      {event::end, 0, {}},
                      {event::read, 7, 99.0},
                      {event::read, 8, 10.0}},
                     20,
                     5,
                     10,
                     0,
                     true},
        // Each gap adds to the ones before: a reset's second, then a restart's four.
        counter_case{"reset_then_restart",
                     {{event::read, 1, {}},
                      {event::read, 2, 10.0},
                      {event::read, 3, {}},
                      {event::read, 4, 10.0},
                      {event::end, 0, {}},
                      {event::read, 8, 99.0},
                      {event::read, 9, 10.0}},
                     30,
                     5,
                     10,
                     0,
                     true},
        // An idle interval is measured, not lost: no gap, and its power is 0 W.
        counter_case{"zero_energy",
                     {{event::read, 1, {}}, {event::read, 2, 10.0}, {event::read, 4, 0.0}},
                     10,
                     0,
                     0,
                     0,
                     true},
        counter_case{"ended", {{event::read, 1, {}}, {event::end, 0, {}}}, 0, 0, 0, 0, false},
        // Nonsense from a child adds nothing.
        counter_case{"negative_energy", {{event::read, 1, {}}, {event::read, 2, -5.0}}, 0, 1, 0, 0, true},
        // A step the plugin vouches for but no source of 100 W can make: nothing, a gap and an error.
        counter_case{
            "step_above_the_bound",
            {{event::read, 1, {}}, {event::read, 2, 50.0}, {event::read, 3, 62143.0}, {event::read, 4, 50.0}},
            100,
            1,
            50,
            1,
            true,
            100},
        // Up to the source's power and the slack of clocks and rounding, a step is energy.
        counter_case{"step_within_the_bound",
                     {{event::read, 1, {}}, {event::read, 2, 100.0}, {event::read, 3, 125.0}},
                     225,
                     0,
                     125,
                     0,
                     true,
                     100}),
    [](const testing::TestParamInfo<counter_case> &i) { return std::string(i.param.name); });

// A supervisor started again carries on from the page: nothing goes back, the time it was away is
// a gap, and its first read is a new base.
TEST(NodeExporterCounter, ResumesFromTheFiguresOfThePage) {
    // The arguments are the energy, the gap, the errors and the time of the last read, here 500 J,
    // 3 s, 2 and 10 s.
    energy_counter counter(500, 3, 2, 10);
    EXPECT_EQ(counter.joules(), 500);
    // Figures taken over do not make a source up; that takes a good read from the new child.
    EXPECT_FALSE(counter.up());
    // The 99 J have no base in this process, so they are dropped and the time since 10 s is added
    // to the gap: 3 + (12 - 10) = 5 s.
    counter.add(12, 99.0);
    EXPECT_EQ(counter.joules(), 500);
    EXPECT_EQ(counter.gap_seconds(), 5);
    // The read at 12 s is now the base, so these 10 J count and bring the sum to 510.
    counter.add(13, 10.0);
    EXPECT_EQ(counter.joules(), 510);
    EXPECT_EQ(counter.read_errors(), 2u);
    EXPECT_TRUE(counter.up());
}

// A step's span is at least the source's own period, and one step of the source is always allowed.
TEST(NodeExporterCounter, TheBoundAllowsTheSourcePeriodAndOneQuantum) {
    // The limit's fields are, in order, the highest power, the source's period and one step of its
    // counter in joules.
    struct bound_case {
        step_limit limit;
        double joules, elapsed_s;
        bool allowed;
    };
    // At 100 W over 1 s, 125 J pass and 126 J do not: a quarter of slack. With a period of 0.1 s a
    // step of 1 ms is judged as 0.1 s long, so 12.5 J pass; without it they fail. A quantum of 2 J
    // is added on top: 2 + 0.125 J lets 2.1 J through. A power of 0 switches the bound off, even
    // for no elapsed time, but NaN, infinity and negative energies are still refused.
    const bound_case cases[] = {
        {{100, 0, 0}, 125, 1, true},        {{100, 0, 0}, 126, 1, false},
        {{100, 0.1, 0}, 12.5, 0.001, true}, {{100, 0, 0}, 12.5, 0.001, false},
        {{100, 0, 2}, 2.1, 0.001, true},    {{0, 0, 0}, 1e300, 0, true},
        {{100, 0, 0}, NAN, 1, false},       {{0, 0, 0}, INFINITY, 1, false},
        {{0, 0, 0}, -1, 1, false},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.joules << " J in " << c.elapsed_s << " s, at most "
                                        << c.limit.max_power_w << " W over " << c.limit.period_s << " s");
        EXPECT_EQ(c.limit.allows(c.joules, c.elapsed_s), c.allowed);
    }
}

// The power's error bar is that of the last step counted, by what the source says of itself; none
// while down, before a step, or for a figure that is not a measurement.
TEST(NodeExporterCounter, ThePowersErrorBarIsThatOfTheLastStep) {
    // The source's step and its accuracy over the span are combined as a root of squares, then
    // divided by the span: hypot(3, 2 * 2) = 5 J over 2 s is 2.5 W.
    zel::host::error_sources rated;
    rated.method = ENERGY_METHOD_COUNTER;
    rated.resolution_j = 3;
    rated.accuracy_w = 2; // 4 J over a 2 s step: with the step of 3 J, 5 J
    // It is copied from the rated source, so the method alone accounts for the missing error bar.
    zel::host::error_sources modelled = rated;
    modelled.method = ENERGY_METHOD_MODEL;
    struct case_t {
        const char *what;
        zel::host::error_sources sources;
        std::vector<event> events;
        std::optional<double> want_w;
    };
    // In the second case the last step lasts 1 s, not 2: the accuracy shrinks to 2 J while the
    // resolution stays 3 J, so the bar is hypot(3, 2) / 1, about 3.6 W. A shorter step is thus
    // less certain.
    const case_t cases[] = {
        {"a counted step", rated, {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}}, 2.5},
        {"the later step's span",
         rated,
         {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}, {event::read, 4, 100.0}},
         std::hypot(3.0, 2.0)},
        {"before any step", rated, {{event::read, 1, std::nullopt}}, std::nullopt},
        {"down after a failed read",
         rated,
         {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}, {event::fail, 4, std::nullopt}},
         std::nullopt},
        {"the child ended",
         rated,
         {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}, {event::end, 4, std::nullopt}},
         std::nullopt},
        {"a model", modelled, {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}}, std::nullopt},
        {"nothing known", {}, {{event::read, 1, std::nullopt}, {event::read, 3, 200.0}}, std::nullopt},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        energy_counter counter;
        // The sources are set before the replay, and each case has a counter of its own, so no
        // step is carried over from the case before.
        counter.set_error_sources(c.sources);
        for (const event &e : c.events)
            replay(counter, e);
        std::optional<double> got = counter.watts_uncertainty();
        // This has to stop the test on a mismatch, since the comparison below dereferences both
        // values on the strength of one check.
        ASSERT_EQ(got.has_value(), c.want_w.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want_w, 1e-12);
        }
    }
}

// An interval the user gives is taken as it is; 0 asks for one derived from the source's method
// and highest power.
TEST(NodeExporterBackground, ReadsACounterBeforeItCanWrapTwice) {
    struct period_case {
        const char *name;
        double interval_s;
        bool described;
        std::uint32_t method;
        double max_power_w, want_s;
    };
    // The derived periods fit 32768 J divided by the power, held between 1 s and 60 s: 32768 /
    // 1024 = 32 s and 32768 / 10000 = 3.2768 s, while 1 MW would give 0.03 s and is raised to 1,
    // and 100 W would give 328 s and is cut to 60. A source that does not describe itself is
    // treated as a counter, the careful choice. Polled and synthetic sources get 60 s whatever
    // their power.
    const period_case cases[] = {
        {"given", 2.5, true, ENERGY_METHOD_COUNTER, 500, 2.5},
        {"counter at 1 kW", 0, true, ENERGY_METHOD_COUNTER, 1024, 32},
        {"counter at 10 kW", 0, true, ENERGY_METHOD_COUNTER, 10000, 3.2768},
        {"undescribed at 10 kW", 0, false, 0, 10000, 3.2768},
        {"counter at 1 MW", 0, true, ENERGY_METHOD_COUNTER, 1e6, 1},
        {"counter at 100 W", 0, true, ENERGY_METHOD_COUNTER, 100, 60},
        {"polled", 0, true, ENERGY_METHOD_INTEGRATED, 1e6, 60},
        {"synthetic", 0, true, ENERGY_METHOD_SYNTHETIC, 1e6, 60},
    };
    for (const period_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(background_period_s(c.interval_s, c.described, c.method, c.max_power_w), c.want_s, 1e-9);
    }
}

// A supervisor killed between its two increments leaves the sequence odd: the read gives up within
// its bound, and the parent's mending makes the figures readable again, down.
TEST(NodeExporterSharedPage, ATornSequenceEndsTheReadAndIsMended) {
    // The slot is used here inside one process; the test plays both the supervisor that writes and
    // the parent that reads and mends.
    shared_slot slot;
    energy_counter counter;
    counter.add(1, std::nullopt);
    counter.add(2, 40.0);
    // The time of the last read is set on the slot by the test, apart from publish(). The reader's
    // clock of 3 s then makes the age 3 - 2 = 1 s.
    slot.last_read_t = 2;
    publish(slot, counter);
    std::optional<source_view> whole = read_slot(slot, 3);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->joules, 40.0);
    EXPECT_TRUE(whole->up);
    EXPECT_EQ(whole->last_read_age_s, 1.0);

    // An odd sequence marks an update in progress, so this and the next line leave the slot as a
    // writer would that died halfway.
    slot.seq.fetch_add(1);
    slot.joules = 41;
    // No writer will make the sequence even again, so the reader must give up when its time is
    // over; the short bound keeps the test quick.
    EXPECT_FALSE(read_slot(slot, 3, std::chrono::milliseconds(5))) << "a torn copy was taken for whole";

    // Mending does not bring back the older figures: the 41 J already written stand, and the
    // source is marked down because its writer is gone.
    mend_after_death(slot);
    std::optional<source_view> mended = read_slot(slot, 3);
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->joules, 41.0);
    EXPECT_FALSE(mended->up);
}

// The power's error bar crosses the page as it is, and its absence as absence.
TEST(NodeExporterSharedPage, ThePowersErrorBarOrItsAbsence) {
    // Only the resolution is set, so the bar is 4 J over the step of 2 s, which is 2 W beside a
    // power of 40 / 2 = 20 W.
    zel::host::error_sources sources;
    sources.resolution_j = 4;
    for (bool known : {true, false}) {
        SCOPED_TRACE(known ? "known" : "nothing known");
        shared_slot slot;
        energy_counter counter;
        // Without this call the counter has a step and a power but nothing to derive an error
        // from, and the reader must see that as no value, not as 0.
        if (known)
            counter.set_error_sources(sources);
        counter.add(1, std::nullopt);
        counter.add(3, 40.0);
        slot.last_read_t = 3;
        publish(slot, counter);
        std::optional<source_view> v = read_slot(slot, 3);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->watts, 20.0);
        EXPECT_EQ(v->watts_uncertainty, known ? std::optional<double>(2.0) : std::nullopt);
    }
}

// Before its first good read a source has measured nothing: no energy, and no age.
TEST(NodeExporterSharedPage, NothingIsServedAsEnergyBeforeTheFirstRead) {
    // A slot nobody has published to is still readable, which tells "nothing measured" from a torn
    // copy: the view is there, and its energy and age are not.
    shared_slot slot;
    std::optional<source_view> v = read_slot(slot, 5);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->joules);
    EXPECT_FALSE(v->last_read_age_s);
}

struct accept_case {
    const char *accept;
    format want;
};

TEST(NodeExporterAccept, PicksTheFormatTheScraperWeighsMost) {
    // A type without q weighs 1, so in the long header OpenMetrics at 1 beats plain text at 0.5.
    // Names are compared without regard to case. A wildcard alone gives plain text, and so does a
    // header that is empty or makes no sense; a q of 0 or one that is not a number rules its type
    // out. Negotiation thus ends in one of the two formats and does not fail a scrape.
    const accept_case cases[] = {
        {"", format::text},
        {"*/*", format::text},
        {"text/plain;version=0.0.4", format::text},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         format::openmetrics},
        {"application/openmetrics-text; version=1.0.0", format::openmetrics},
        {"APPLICATION/OpenMetrics-Text", format::openmetrics},
        {"text/plain;q=1,application/openmetrics-text;q=0.5", format::text},
        // A tie goes to OpenMetrics, in either order.
        {"application/openmetrics-text;q=0.5,text/plain;q=0.5", format::openmetrics},
        {"text/plain;q=0.5,application/openmetrics-text;q=0.5", format::openmetrics},
        {"application/openmetrics-text;q=0", format::text},
        {"application/openmetrics-text;q=banana", format::text},
        {",,;;=,", format::text},
    };
    for (const accept_case &c : cases)
        EXPECT_EQ(negotiate(c.accept), c.want) << c.accept;
}

TEST(NodeExporterLabels, EscapesWhatBothFormatsRequire) {
    // Valid UTF-8 passes unchanged. Each byte that is not part of a whole character becomes
    // U+FFFD, so the two bytes left of a cut three-byte character give two of them. The last case
    // shows that a quote following a bad byte is still escaped.
    const std::pair<const char *, const char *> cases[] = {{"plain", "plain"},
                                                           {"a\"b", "a\\\"b"},
                                                           {"back\\slash", "back\\\\slash"},
                                                           {"two\nlines", "two\\nlines"},
                                                           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                                                           // Not UTF-8: Prometheus would drop the scrape.
                                                           {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
                                                           {"a\xff\"", "a\xef\xbf\xbd\\\""}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(escape_label(in), out) << in;
}

TEST(NodeExporterListen, TakesAddressAndPort) {
    // The host and port matter only where ok is true; a refusal is checked for having a reason.
    struct listen_case {
        const char *text;
        bool ok;
        const char *host;
        unsigned port;
    };
    // An empty host is allowed, and so is port 0. An IPv6 address needs its brackets, because in
    // "::1:80" the port cannot be told from the address; the brackets are not part of the host
    // returned. The port must be digits to the end and at most 65535.
    const listen_case cases[] = {
        {"127.0.0.1:9792", true, "127.0.0.1", 9792},
        {":9100", true, "", 9100},
        {"[::1]:80", true, "::1", 80},
        {"localhost:0", true, "localhost", 0},
        {"9792", false, "", 0},
        {"::1:80", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:", false, "", 0},
        {"host:12x", false, "", 0},
    };
    for (const listen_case &c : cases) {
        auto l = parse_listen(c.text);
        // The assertion stops the test on a mismatch, so neither branch below reads a result of
        // the wrong kind.
        ASSERT_EQ(l.ok(), c.ok) << c.text << ": " << (l ? "" : l.why());
        if (l) {
            EXPECT_EQ(l->host, c.host) << c.text;
            EXPECT_EQ(l->port, c.port) << c.text;
        } else {
            EXPECT_FALSE(l.why().empty()) << c.text;
        }
    }
}

TEST(NodeExporterOptions, RefusesWhatMakesNoSense) {
    // The text looked for is only a part of the message, enough to show which rule refused the
    // arguments.
    struct bad_case {
        std::vector<std::string> args;
        const char *says;
    };
    // "nan" has its own case because every ordered comparison with NaN is false, so a test for
    // "not above zero" has to be written to catch it. Two plugins with the same file name are
    // refused even in different directories: the label is made from the name, and their series
    // would be the same.
    const bad_case cases[] = {
        {{}, "no plugin"},
        {{"a.so", "b", "c"}, "too many"},
        {{"--interval", "0.05", "a.so"}, "--interval"},
        {{"--interval", "0.15", "a.so"}, "--interval"},
        {{"--interval=abc", "a.so"}, "--interval"},
        {{"--max-watts", "0", "a.so"}, "--max-watts"},
        {{"--max-watts=-5", "a.so"}, "--max-watts"},
        {{"--max-watts", "nan", "a.so"}, "--max-watts"},
        {{"--max-watts", "12x", "a.so"}, "--max-watts"},
        {{"--plugin"}, "needs a value"},
        {{"--bogus", "a.so"}, "unknown option"},
        {{"--plugin", "x/a.so", "y/a.so"}, "two plugins named a"},
        {{"--textfile", "dir/", "a.so"}, "--textfile"},
        {{"--listen", "nowhere", "a.so"}, "--listen"},
    };
    for (const bad_case &c : cases) {
        auto o = parse_options(c.args);
        ASSERT_FALSE(o.ok()) << c.says;
        EXPECT_NE(o.why().find(c.says), std::string::npos) << o.why();
    }
}

TEST(NodeExporterOptions, ReadsPluginsListenersAndTheTextfile) {
    // Both spellings, "--name value" and "--name=value", are mixed here on purpose. What is left
    // over, "d" and "f.so", is a directory and a plugin inside it.
    auto o = parse_options({"--listen", "127.0.0.1:1", "--listen=[::1]:2", "--interval=0.5", "--max-watts",
                            "750", "--plugin", "b.so", "d", "f.so"});
    ASSERT_TRUE(o) << o.why();
    ASSERT_EQ(o->plugins.size(), 2u);
    EXPECT_EQ(o->plugins[0], "b.so");
    // The two plain arguments are joined with "energy" between them, after the plugins given by
    // option.
    EXPECT_EQ(o->plugins[1], "d/energy/f.so");
    ASSERT_EQ(o->listen.size(), 2u);
    EXPECT_EQ(o->listen[1].host, "::1");
    EXPECT_DOUBLE_EQ(o->interval_s, 0.5);
    EXPECT_DOUBLE_EQ(o->max_watts, 750);

    auto defaults = parse_options({"a.so"});
    ASSERT_TRUE(defaults);
    ASSERT_EQ(defaults->listen.size(), 1u);
    // With neither a listener nor a textfile asked for, one listener on the default port and no
    // particular host is added.
    EXPECT_EQ(defaults->listen[0].port, default_port);
    EXPECT_TRUE(defaults->listen[0].host.empty());
    EXPECT_EQ(defaults->interval_s, 0) << "the background period is the source's";
    EXPECT_EQ(defaults->max_watts, 10000);

    // A textfile replaces that default listener, so an exporter that only writes a file opens no
    // port.
    auto textfile_only = parse_options({"--textfile", "out/e.prom", "a.so"});
    ASSERT_TRUE(textfile_only);
    EXPECT_TRUE(textfile_only->listen.empty());
    // The label is the file name without its directory and ".so"; a name without that ending is
    // kept whole.
    EXPECT_EQ(plugin_label("/x/energy_dummy.so"), "energy_dummy");
    EXPECT_EQ(plugin_label("meter"), "meter");
}

// The quotes in the plugin's name make each render test check escaping as well. The age and the
// error bar are left unset, so a test that wants them adds them and the others can check that they
// are absent.
source_view sample_source() {
    source_view s;
    s.plugin = "energy_\"odd\"";
    s.described = true;
    s.scope = ENERGY_SCOPE_PARTIAL;
    s.components = ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM;
    s.method = ENERGY_METHOD_COUNTER;
    s.origin = "/sys/x";
    s.joules = 1234.5;
    s.watts = 99.5;
    s.up = true;
    s.read_errors = 3;
    s.created_unix_s = 1700000000;
    return s;
}

// The whole line has to match, not a part of it, so a value of 99.5 is not found in 99.55. The
// newline put in front lets the first line match too; a last line without its newline does not
// count.
bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(NodeExporterRender, TextFormatNamesTheCounterWithItsSuffix) {
    std::string t = render({sample_source()}, format::text, "1.2.3");
    // Each expected line is complete, so it fixes the order of the labels as well as their values.
    // The two components of the mask are joined by a plus sign into one label.
    const char *lines[] = {
        "# TYPE energy_node_energy_joules_total counter",
        ("energy_node_energy_joules_total{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_"
         "package+dram\","
         "method=\"counter\"} 1234.5"),
        "energy_node_power_watts{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_package+"
        "dram\","
        "method=\"counter\"} 99.5",
        "energy_node_up{plugin=\"energy_\\\"odd\\\"\"} 1",
        "energy_node_read_errors_total{plugin=\"energy_\\\"odd\\\"\"} 3",
        ("energy_node_source_info{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_package+"
         "dram\","
         "method=\"counter\",origin=\"/sys/x\"} 1"),
        "energy_node_exporter_build_info{version=\"1.2.3\"} 1",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(t, l)) << l << "\nin\n" << t;
    // These three belong to OpenMetrics and must not leak into the older format.
    EXPECT_EQ(t.find("# EOF"), std::string::npos);
    EXPECT_EQ(t.find("_created"), std::string::npos);
    EXPECT_EQ(t.find("# UNIT"), std::string::npos);
    // No good read yet: no age rather than a made-up one.
    EXPECT_EQ(t.find("energy_node_last_read_age_seconds{"), std::string::npos);
}

TEST(NodeExporterRender, OpenMetricsHasUnitsCreatedAndEof) {
    source_view s = sample_source();
    s.last_read_age_s = 0.25;
    std::string t = render({s}, format::openmetrics, "1.2.3");
    // OpenMetrics names the family without the suffix of its samples: the counter is declared
    // without "_total" and the info without "_info", while the samples keep them.
    const char *lines[] = {
        "# TYPE energy_node_energy_joules counter",
        "# UNIT energy_node_energy_joules joules",
        ("energy_node_energy_joules_created{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\","
         "component=\"cpu_package+dram\",method=\"counter\"} 1700000000"),
        "# TYPE energy_node_source info",
        "energy_node_last_read_age_seconds{plugin=\"energy_\\\"odd\\\"\"} 0.25",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(t, l)) << l << "\nin\n" << t;
    // This guards the subtraction below: a shorter text would wrap the unsigned position around.
    ASSERT_GE(t.size(), 6u);
    // The end marker has to be the last thing in the text, as a scraper takes an exposition
    // without it for cut short.
    EXPECT_EQ(t.substr(t.size() - 6), "# EOF\n");
}

// The origin is the plugin's text: whatever it holds, the line stays one well-formed sample.
TEST(NodeExporterRender, TheOriginIsEscapedInTheSourceInfo) {
    // The line break matters most: left raw, it would split the sample in two and make the scrape
    // unreadable.
    const std::pair<const char *, const char *> cases[] = {
        {"file \"meter\"", "file \\\"meter\\\""},
        {"C:\\meters\\a", "C:\\\\meters\\\\a"},
        {"bmc\n10.0.0.1", "bmc\\n10.0.0.1"},
    };
    // Both formats are run because each writes the info series under its own family header, and
    // the sample line must come out the same.
    for (format f : {format::text, format::openmetrics}) {
        for (const auto &[origin, escaped] : cases) {
            SCOPED_TRACE(origin);
            source_view s = sample_source();
            s.origin = origin;
            std::string t = render({s}, f, "v");
            EXPECT_TRUE(has_line(t, "energy_node_source_info{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\","
                                    "component=\"cpu_package+dram\",method=\"counter\",origin=\"" +
                                        std::string(escaped) + "\"} 1"))
                << t;
        }
    }
}

// Down, a source has no power; never read, no energy: absent, not 0.
TEST(NodeExporterRender, NoPowerWhileDownAndNoEnergyBeforeAnyRead) {
    // This source still has a power of 99.5 W in its view; being down is what must hide it. Its
    // energy stays, since a counter remains true while its source is away.
    source_view down = sample_source();
    down.up = false;
    source_view unread;
    unread.plugin = "never";
    // A power is set although the source is not up, so its absence below has to come from the
    // state and not from a missing value.
    unread.watts = 0;
    for (format f : {format::text, format::openmetrics}) {
        std::string t = render({down, unread}, f, "v");
        EXPECT_EQ(t.find("energy_node_power_watts{"), std::string::npos) << t;
        EXPECT_NE(t.find("energy_node_energy_joules_total{plugin=\"energy_\\\"odd\\\"\""), std::string::npos)
            << t;
        EXPECT_EQ(t.find("energy_node_energy_joules_total{plugin=\"never\""), std::string::npos) << t;
        // A source that was never read still reports itself as down, so it can be told from one
        // that is not configured.
        EXPECT_TRUE(has_line(t, "energy_node_up{plugin=\"never\"} 0")) << t;
    }
}

// The error bar beside the power, with its labels; absent where the power is, or where nothing
// is known.
TEST(NodeExporterRender, ThePowersErrorBarWhereThePowerIs) {
    const std::string labels =
        "{plugin=\"energy_\\\"odd\\\"\",scope=\"partial\",component=\"cpu_package+dram\",method=\"counter\"}";
    // Each variant differs from the first in one field: the state, the error bar or the power. A
    // failure therefore names the condition that was missed.
    source_view known = sample_source();
    known.watts_uncertainty = 1.5;
    source_view down = known;
    down.up = false;
    source_view unknown = sample_source();
    source_view no_power = known;
    no_power.watts = std::nullopt;
    struct case_t {
        const char *what;
        source_view source;
        bool shown;
    };
    const case_t cases[] = {
        {"known", known, true},
        {"down", down, false},
        {"nothing known", unknown, false},
        {"no power", no_power, false},
    };
    for (format f : {format::text, format::openmetrics}) {
        for (const case_t &c : cases) {
            SCOPED_TRACE(c.what);
            std::string t = render({c.source}, f, "v");
            // The family is declared even where it has no sample.
            EXPECT_TRUE(has_line(t, "# TYPE energy_node_power_uncertainty_watts gauge")) << t;
            EXPECT_EQ(has_line(t, "energy_node_power_uncertainty_watts" + labels + " 1.5"), c.shown) << t;
            if (!c.shown) {
                // The check above would also pass if the series appeared with another number, so
                // here any sample of it is looked for.
                EXPECT_EQ(t.find("energy_node_power_uncertainty_watts{"), std::string::npos) << t;
            } else {
                EXPECT_TRUE(has_line(t, "energy_node_power_watts" + labels + " 99.5")) << t;
            }
        }
    }
}

TEST(NodeExporterRender, AnUndescribedSourceSaysUnknown) {
    // Only the name is set. Nothing else is described, so scope and method read "unknown", and the
    // component and origin labels stay present but empty.
    source_view s;
    s.plugin = "p";
    std::string t = render({s}, format::text, "v");
    EXPECT_TRUE(has_line(
        t, "energy_node_source_info{plugin=\"p\",scope=\"unknown\",component=\"\",method=\"unknown\","
           "origin=\"\"} 1"))
        << t;
    EXPECT_TRUE(has_line(t, "energy_node_up{plugin=\"p\"} 0")) << t;
}

// --label: the name checked as Prometheus and our own series want it, %n the node's name.
TEST(NodeExporterSiteLabels, ParsesNameAndValue) {
    struct label_case {
        const char *text;
        const char *name;  // nullptr: refused
        const char *value; // for a refusal: what the message says
    };
    // The name ends at the first equals sign, so "a=b=c" gives the value "b=c", and an empty value
    // is allowed. In "rack=r%n-%%" the node's name replaces %n and %% becomes one percent sign:
    // "rn7-%". Any other use of % is refused. Names are limited to ASCII letters, digits and
    // underscores, with no digit first. The names the exporter sets itself are refused because a
    // series cannot carry the same label twice.
    const label_case cases[] = {
        {"node=%n", "node", "n7"},
        {"cluster=big", "cluster", "big"},
        {"_x9=", "_x9", ""},
        {"rack=r%n-%%", "rack", "rn7-%"},
        {"q=a\"b\\c", "q", "a\"b\\c"}, // escaped at render, kept as given here
        {"a=b=c", "a", "b=c"},
        {"nolabel", nullptr, "not NAME=VALUE"},
        {"=v", nullptr, "not a Prometheus label name"},
        {"9node=v", nullptr, "not a Prometheus label name"},
        {"no-de=v", nullptr, "not a Prometheus label name"},
        {"n\xc3\xa9=v", nullptr, "not a Prometheus label name"},
        {"__name__=x", nullptr, "Prometheus's own"},
        {"plugin=x", nullptr, "sets that label itself"},
        {"method=x", nullptr, "sets that label itself"},
        {"version=x", nullptr, "sets that label itself"},
        {"node=%h", nullptr, "% stands before n"},
        {"node=50%", nullptr, "% stands before n"},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(c.text);
        auto l = parse_label(c.text, "n7");
        ASSERT_EQ(l.ok(), c.name != nullptr) << (l ? l->name : l.why());
        if (l) {
            EXPECT_EQ(l->name, c.name);
            EXPECT_EQ(l->value, c.value);
        } else {
            // For a refused label the value column holds the message to look for.
            EXPECT_NE(l.why().find(c.value), std::string::npos) << l.why();
        }
    }
    EXPECT_FALSE(parse_label("node=%n", "").ok()) << "no host name: %n cannot stand for one";
}

TEST(NodeExporterSiteLabels, OptionsKeepTheirOrderAndRefuseATwin) {
    // The second argument is the node's name that %n stands for; passing it in keeps the test
    // independent of the machine it runs on.
    auto o = parse_options({"--label", "node=%n", "--label=cluster=c1", "a.so"}, "n2");
    ASSERT_TRUE(o) << o.why();
    ASSERT_EQ(o->labels.size(), 2u);
    EXPECT_EQ(o->labels[0].name, "node");
    EXPECT_EQ(o->labels[0].value, "n2");
    EXPECT_EQ(o->labels[1].value, "c1");
    // The same name twice is refused even though each label is valid alone, since both would land
    // on every series.
    auto twice = parse_options({"--label", "node=a", "--label", "node=b", "a.so"}, "n2");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.why().find("given twice"), std::string::npos) << twice.why();
    auto bad = parse_options({"--label", "plugin=x", "a.so"}, "n2");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.why().find("sets that label itself"), std::string::npos) << bad.why();
    // The option is the last argument, so there is nothing after it to take as its value.
    EXPECT_FALSE(parse_options({"a.so", "--label"}, "n2")) << "a value is needed";
    const std::string help = usage();
    EXPECT_NE(help.find("--label NAME=VALUE"), std::string::npos) << help;
    // The line break after the example shows that the percent sign came through the help text as
    // it is and that nothing follows it on the line.
    EXPECT_NE(help.find("--label node=%n\n"), std::string::npos) << help;
    EXPECT_TRUE(help.ends_with("the version\n")) << "the whole help, uncut: " << help;
}

// Every series, the info and build series too, carries the site's labels after ours, escaped.
TEST(NodeExporterSiteLabels, EverySeriesCarriesThem) {
    // The text starts with a comma because it is placed after the exporter's own labels, just
    // before the closing brace. It relies on each series having at least one label of its own; the
    // build series has its version.
    std::string extra = label_text({{"node", "n1"}, {"odd", "a\"b\nc"}});
    EXPECT_EQ(extra, ",node=\"n1\",odd=\"a\\\"b\\nc\"");
    source_view s = sample_source();
    s.last_read_age_s = 1;
    for (format f : {format::text, format::openmetrics}) {
        std::string t = render({s}, f, "1.2.3", extra);
        std::size_t samples = 0;
        std::size_t at = 0;
        // Each pass takes the text up to the next line break, and the next one starts just after
        // it.
        for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = t.substr(at, nl - at);
            if (line.empty() || line[0] == '#')
                continue;
            ++samples;
            // Matching the closing brace as well shows that the site's labels come last.
            EXPECT_NE(line.find(extra + "}"), std::string::npos) << line;
        }
        // Without this count the loop would also pass on a text with no samples at all.
        EXPECT_GE(samples, 8u) << t;
        EXPECT_TRUE(
            has_line(t, "energy_node_up{plugin=\"energy_\\\"odd\\\"\",node=\"n1\",odd=\"a\\\"b\\nc\"} 1"))
            << t;
    }
    // Leaving the argument out and passing the text of no labels must give the same bytes, so a
    // site that sets none keeps its series.
    EXPECT_EQ(render({s}, format::text, "1.2.3"), render({s}, format::text, "1.2.3", label_text({})))
        << "no --label: the series as before";
}

} // namespace
