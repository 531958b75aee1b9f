// energy_powercap: the node's DC energy from the Linux powercap interface.
//
// Zones: the top-level zones of the intel-rapl control type, the directories intel-rapl:<N> right
// under the root (AMD processors appear there too), in the order of N. Subzones (intel-rapl:N:M)
// lie inside their package, and intel-rapl-mmio:<N> mirrors a package: neither is read.
// psys: a top-level zone whose name file reads "psys" measures the platform, packages included.
// Where one exists the total is the psys zones alone; the packages are still sampled and shown
// by energy_to_str, marked as not added. Without psys the total is the sum of all zones.
//
// Sample: 8-byte unsigned words, the total of the counted zones' energy_uj first, then the raw
// energy_uj of each zone in zone order, the monotonic clock in nanoseconds at the read, and the
// counter resets seen since energy_init: 8 * (3 + zones) bytes. Unit: microjoules (1000000 per
// joule). energy_accumulated takes each counted zone's difference; a counter below its previous
// value has passed max_energy_range_uj and started again from 0, when the range explains the
// step within the zone's bound. A drop that it does not explain, or a rise that implies more
// power than the bound over the time between the readings, is a reset (a driver reload, the
// firmware): each energy_dc_read that sees one since the previous read counts it in the sample,
// energy_accumulated refuses a pair across it, and energy_to_str says so.
// energy_dc_time_read also gives the monotonic clock in milliseconds.
// energy_power_limit(limit, target): limit in watts, written as the long-term constraint of
// each package zone (psys is left alone), so each package gets the whole figure; target is not
// used. energy_power_limit_save and energy_power_limit_restore keep and put back those limits.
// energy_to_str writes at most 128 + 96 * zones bytes.
//
// energy_source_info: a hardware counter that the processor updates about every millisecond.
// Package zones are the CPU packages (a top-level zone named dram adds DRAM, and the figure is
// then a partial sum). psys is given as partial, not as the node: what its sensor covers beyond
// the SoC depends on how the board wires it, and a whole-node claim would hold it to more than
// it may see. The resolution is 1 uJ, the unit of energy_uj: the hardware's own energy unit
// (often 61 uJ) is converted by the kernel and not visible in sysfs, so no coarser step is
// claimed. The most power (max_power_w, each zone's bound) is the counted zones' sum of their
// largest constraint: the largest constraint_<K>_max_power_uw or constraint_<K>_power_limit_uw
// of the zone, or, where no constraint gives a maximum, twice the largest limit (a short-term
// limit and the moments above it lie beyond the long-term one); unknown (0, no step refused)
// where a counted zone gives neither.
//
// Environment: ENERGY_POWERCAP_ROOT names another root than /sys/class/powercap;
// ENERGY_POWERCAP_MAX_W, watts from 0 to 10000000, replaces the most power of the total and of
// every zone (0: unknown).
//
// energy_datasize, energy_accumulated, energy_to_str and energy_data_is_null receive no context:
// they use the zones of the context that energy_init set up. So there is one instance per
// process: a second energy_init fails until energy_dispose has released the first. energy_init
// and energy_dispose must not run concurrently with the other operations, and a context serves
// one thread at a time.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/plugin_adapter.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *default_root = "/sys/class/powercap";
constexpr const char *zone_prefix = "intel-rapl:";
constexpr size_t path_size = 4096;
constexpr size_t name_size = 32;
constexpr size_t message_size = 2048;
// Far beyond any machine's package count; bounds the discovery table.
constexpr size_t max_zones = 1024;
// Constraint indices searched for the long-term one.
constexpr unsigned max_constraints = 16;
constexpr uint uw_per_w = 1000000;
// How often the processor updates its energy counters.
constexpr ulong counter_period_us = 1000;
// The words after the zones' in a sample.
constexpr size_t trailer_words = 2;
constexpr double max_setting_w = 1e7;
// Of the largest limit, where no constraint gives a maximum.
constexpr double limit_multiple = 2.0;

struct zone_t {
    int fd = -1; // energy_uj, kept open
    unsigned index = 0;
    bool psys = false;
    bool counted = false;
    ulong max_range_uj = 0;
    ulong last_uj = 0; // at the previous read
    step_bound bound;
    char name[name_size] = {};
    char dir[path_size] = {};
};

struct context_t {
    size_t count = 0;
    bool has_psys = false;
    double max_power_w = 0;
    ulong last_ns = 0; // of the previous read
    ulong resets = 0;
    std::unique_ptr<zone_t[]> zones;
    std::unique_ptr<ulong[]> scratch; // one sample's zone readings before they are published
    char root[path_size] = {};
};

// What energy_powercap takes from its environment.
struct settings_t {
    const char *root = default_root;
    double max_power_w = -1; // ENERGY_POWERCAP_MAX_W, -1 when unset
};

message_buffer<message_size> fail("energy_powercap");
// Why the last energy_init failed, repeated by the operations that need it.
message_buffer<message_size> fail_init("energy_powercap");

void close_zones(context_t &c) {
    for (size_t i = 0; i < c.count; ++i)
        close_fd(c.zones[i].fd);
}

// intel-rapl:<N>, N without leading zeros: the kernel's names for top-level zones.
bool top_level_index(const char *entry, unsigned *index) {
    size_t prefix_len = std::strlen(zone_prefix);
    if (std::strncmp(entry, zone_prefix, prefix_len) != 0)
        return false;
    const char *digits = entry + prefix_len;
    size_t len = std::strlen(digits);
    if (len == 0 || len > 9 || (digits[0] == '0' && len > 1))
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(digits[i] - '0');
    }
    *index = v;
    return true;
}

state_t find_zones(const char *root, std::array<unsigned, max_zones> &indices, size_t *count) {
    DIR *dir = opendir(root);
    if (dir == nullptr) {
        int err = errno;
        return fail_init("energy_powercap: cannot open %s: %s%s", root, std::strerror(err),
                         err == ENOENT ? " (this system has no powercap interface)" : "");
    }
    size_t n = 0;
    bool too_many = false;
    while (const dirent *entry = readdir(dir)) {
        unsigned index = 0;
        if (!top_level_index(entry->d_name, &index))
            continue;
        if (n == max_zones) {
            too_many = true;
            break;
        }
        indices[n++] = index;
    }
    closedir(dir);
    if (too_many)
        return fail_init("energy_powercap: more than %zu intel-rapl zones in %s", max_zones, root);
    if (n == 0)
        return fail_init("energy_powercap: no intel-rapl zone (intel-rapl:<N>) in %s", root);
    std::sort(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(n));
    *count = n;
    return ST_SUCCESS;
}

state_t open_zone(const char *root, zone_t &z) {
    int len = std::snprintf(z.dir, sizeof z.dir, "%s/%s%u", root, zone_prefix, z.index);
    char path[path_size + 32];
    if (len < 0 || static_cast<size_t>(len) >= sizeof z.dir)
        return fail_init("energy_powercap: the path of zone %s%u under %s is too long", zone_prefix, z.index,
                         root);

    // The zone name is informative, except that "psys" changes what the total holds.
    std::snprintf(path, sizeof path, "%s/name", z.dir);
    if (read_text(path, z.name, sizeof z.name) != 0 || z.name[0] == '\0')
        std::snprintf(z.name, sizeof z.name, "%s%u", zone_prefix, z.index);
    for (char *p = z.name; *p != '\0'; ++p)
        if (*p < 0x21 || *p > 0x7e)
            *p = '_';
    z.psys = std::strcmp(z.name, "psys") == 0;

    std::snprintf(path, sizeof path, "%s/max_energy_range_uj", z.dir);
    char range[value_read_size + 1];
    int err = read_text(path, range, sizeof range);
    if (err == 0)
        err = parse_counter(range, std::strlen(range), &z.max_range_uj);
    if (err != 0)
        return fail_init("energy_powercap: cannot read %s: %s; without it a wrapped energy counter cannot be "
                         "accounted",
                         path, counter_error_text(err));
    if (z.max_range_uj == 0)
        return fail_init("energy_powercap: %s reads 0; without a range a wrapped energy counter cannot be "
                         "accounted",
                         path);

    std::snprintf(path, sizeof path, "%s/energy_uj", z.dir);
    z.fd = open(path, O_RDONLY | O_CLOEXEC);
    ulong value = 0;
    err = z.fd < 0 ? errno : read_counter_fd(z.fd, &value);
    if (err == EACCES || err == EPERM)
        return fail_init("energy_powercap: cannot read %s: %s; since Linux 5.10 the energy counters are "
                         "readable by root alone, on purpose, as they are a power side channel: run as root, "
                         "or let one group read energy_uj, set by a udev rule such as ACTION==\"add\", "
                         "SUBSYSTEM==\"powercap\", RUN+=\"/bin/chgrp power /sys%%p/energy_uj\", "
                         "RUN+=\"/bin/chmod g+r /sys%%p/energy_uj\", and run as a member of that group",
                         path, std::strerror(err));
    if (err != 0)
        return fail_init("energy_powercap: cannot read %s: %s", path, counter_error_text(err));
    z.last_uj = value;
    return ST_SUCCESS;
}

// A figure in uW of the zone's file, 0 when absent or unreadable.
ulong zone_uw(const zone_t &z, const char *file) {
    char path[path_size + 64];
    std::snprintf(path, sizeof path, "%s/%s", z.dir, file);
    char text[value_read_size + 1];
    ulong uw = 0;
    if (read_text(path, text, sizeof text) != 0 || parse_counter(text, std::strlen(text), &uw) != 0)
        return 0;
    return uw;
}

// The most the zone can draw by its constraints, in W; 0 when they say nothing.
double zone_max_power_w(const zone_t &z) {
    ulong max_uw = 0;
    ulong limit_uw = 0;
    char file[64];
    for (unsigned k = 0; k < max_constraints; ++k) {
        std::snprintf(file, sizeof file, "constraint_%u_max_power_uw", k);
        max_uw = std::max(max_uw, zone_uw(z, file));
        std::snprintf(file, sizeof file, "constraint_%u_power_limit_uw", k);
        limit_uw = std::max(limit_uw, zone_uw(z, file));
    }
    if (max_uw > 0)
        return static_cast<double>(std::max(max_uw, limit_uw)) / uw_per_w;
    return static_cast<double>(limit_uw) * limit_multiple / uw_per_w;
}

// Each zone's bound, and the total's, from the constraints or the setting (set_w >= 0).
void set_bounds(context_t &c, double set_w) {
    double total = 0;
    bool known = true;
    for (size_t i = 0; i < c.count; ++i) {
        zone_t &z = c.zones[i];
        z.bound.max_power_w = set_w >= 0 ? set_w : zone_max_power_w(z);
        z.bound.period_s = static_cast<double>(counter_period_us) / 1e6;
        z.bound.quantum_j = 1.0 / uw_per_w;
        if (!z.counted)
            continue;
        total += z.bound.max_power_w;
        known = known && z.bound.max_power_w > 0;
    }
    c.max_power_w = set_w >= 0 ? set_w : known ? total : 0;
}

// A counted zone's step from first to second uJ over elapsed_s: a wrap at the range where the
// range explains the drop, and a reset where the step implies more than the zone's bound.
struct zone_step {
    ulong uj = 0;
    bool reset = false;
    bool beyond_range = false; // a drop from above the range: no wrap can explain it
    double power_w = 0;        // implied, of a reset
};

zone_step step_of(const zone_t &z, ulong first, ulong second, double elapsed_s) {
    zone_step st;
    if (second < first && first > z.max_range_uj) {
        st.beyond_range = true;
        return st;
    }
    st.uj = second >= first ? second - first : z.max_range_uj - first + second;
    double joules = static_cast<double>(st.uj) / uw_per_w;
    if (!z.bound.allows(joules, elapsed_s)) {
        st.reset = true;
        st.power_w = z.bound.power_w(joules, elapsed_s);
    }
    return st;
}

state_t discover(const char *root, context_t &c) {
    std::array<unsigned, max_zones> indices;
    size_t n = 0;
    if (state_t s = find_zones(root, indices, &n); s != ST_SUCCESS)
        return s;
    c.zones.reset(new (std::nothrow) zone_t[n]);
    c.scratch.reset(new (std::nothrow) ulong[n]);
    if (!c.zones || !c.scratch)
        return fail_init.no_memory();
    c.count = n;
    for (size_t i = 0; i < n; ++i) {
        c.zones[i].index = indices[i];
        if (state_t s = open_zone(root, c.zones[i]); s != ST_SUCCESS)
            return s;
        c.has_psys = c.has_psys || c.zones[i].psys;
    }
    for (size_t i = 0; i < n; ++i)
        c.zones[i].counted = !c.has_psys || c.zones[i].psys;
    c.last_ns = monotonic_ns();
    return ST_SUCCESS;
}

state_t read_sample(context_t *c, edata_t emj, ulong now) {
    ulong total = 0;
    for (size_t i = 0; i < c->count; ++i) {
        const zone_t &z = c->zones[i];
        if (int err = read_counter_fd(z.fd, &c->scratch[i]); err != 0)
            return fail("energy_powercap: cannot read %s/energy_uj: %s", z.dir, counter_error_text(err));
        if (z.counted)
            total += c->scratch[i];
    }
    // A reset since the previous read is counted once, in this sample and those after it.
    double elapsed_s = static_cast<double>(now - std::min(now, c->last_ns)) / 1e9;
    bool reset = false;
    for (size_t i = 0; i < c->count; ++i) {
        zone_t &z = c->zones[i];
        if (z.counted) {
            zone_step st = step_of(z, z.last_uj, c->scratch[i], elapsed_s);
            reset = reset || st.reset || st.beyond_range;
        }
        z.last_uj = c->scratch[i];
    }
    c->last_ns = now;
    c->resets += reset ? 1 : 0;
    // Published whole, so a failed read leaves the caller's sample as it was.
    auto *out = static_cast<unsigned char *>(emj);
    std::memcpy(out, &total, sizeof total);
    std::memcpy(out + sizeof total, c->scratch.get(), c->count * sizeof(ulong));
    set_word(emj, 1 + c->count, now);
    set_word(emj, 2 + c->count, c->resets);
    return ST_SUCCESS;
}

// Index of the zone's long-term constraint: constraint_0 unless its name says otherwise.
state_t long_term_constraint(const zone_t &z, unsigned *index) {
    char path[path_size + 32];
    char first[64] = {};
    for (unsigned k = 0; k < max_constraints; ++k) {
        char text[64];
        std::snprintf(path, sizeof path, "%s/constraint_%u_name", z.dir, k);
        int err = read_text(path, text, sizeof text);
        if (err == ENOENT && k == 0) {
            *index = 0;
            return ST_SUCCESS;
        }
        if (err == ENOENT)
            break;
        if (err != 0)
            return fail("energy_powercap: cannot read %s: %s", path, std::strerror(err));
        if (std::strcmp(text, "long_term") == 0) {
            *index = k;
            return ST_SUCCESS;
        }
        if (k == 0)
            std::snprintf(first, sizeof first, "%s", text);
    }
    return fail("energy_powercap: zone %s (%s) has no long_term constraint (constraint_0_name reads \"%s\")",
                z.name, z.dir, first);
}

void close_all(int *fds, size_t n) {
    for (size_t i = 0; i < n; ++i)
        close_fd(fds[i]);
}

// One limit to write: a package zone's constraint and its value.
struct limit_write {
    const zone_t *zone = nullptr;
    unsigned constraint = 0;
    ulong uw = 0;
};

void limit_path(const limit_write &l, char *path, size_t size) {
    std::snprintf(path, size, "%s/constraint_%u_power_limit_uw", l.zone->dir, l.constraint);
}

// Writes each limit; every file is opened before any is written, so a refusal to open changes
// nothing.
state_t write_limits(const limit_write *limits, size_t n) {
    std::unique_ptr<int[]> fds(new (std::nothrow) int[n]);
    if (!fds)
        return fail.no_memory();
    std::fill(fds.get(), fds.get() + n, -1);
    char path[path_size + 64];
    for (size_t i = 0; i < n; ++i) {
        limit_path(limits[i], path, sizeof path);
        // No O_TRUNC here: opening is the check, and a regular file would already be emptied.
        fds[i] = open(path, O_WRONLY | O_CLOEXEC);
        if (fds[i] < 0) {
            int err = errno;
            close_all(fds.get(), n);
            return fail("energy_powercap: cannot write %s: %s; setting a power limit needs root and a system "
                        "that allows it",
                        path, std::strerror(err));
        }
    }
    for (size_t i = 0; i < n; ++i) {
        char value[32];
        int len = std::snprintf(value, sizeof value, "%lu", limits[i].uw);
        if (pwrite(fds[i], value, static_cast<size_t>(len), 0) != len) {
            int err = errno;
            close_all(fds.get(), n);
            return fail("energy_powercap: the system refused the limit of %s uW for zone %s (%s): %s; zones "
                        "before it in order keep the new limit",
                        value, limits[i].zone->name, limits[i].zone->dir, std::strerror(err));
        }
        // sysfs takes one write as the whole value; a regular file (a test tree) must also lose
        // a longer old one. Whether sysfs accepts the truncation does not matter.
        int truncated = ftruncate(fds[i], len);
        (void)truncated;
    }
    close_all(fds.get(), n);
    return ST_SUCCESS;
}

// The long-term constraint of each package zone (psys is left alone): what energy_power_limit
// changes, and energy_power_limit_save records. limits gets room for every zone.
state_t package_constraints(const context_t *c, std::unique_ptr<limit_write[]> &limits, size_t *n) {
    limits.reset(new (std::nothrow) limit_write[c->count]);
    if (!limits)
        return fail.no_memory();
    size_t packages = 0;
    for (size_t i = 0; i < c->count; ++i) {
        const zone_t &z = c->zones[i];
        if (z.psys)
            continue;
        limits[packages].zone = &z;
        if (state_t s = long_term_constraint(z, &limits[packages].constraint); s != ST_SUCCESS)
            return s;
        ++packages;
    }
    if (packages == 0)
        return fail("energy_powercap: no package zone to limit (only psys)");
    *n = packages;
    return ST_SUCCESS;
}

state_t set_limit(context_t *c, ulong limit_w) {
    if (limit_w == 0 || limit_w > ULONG_MAX / uw_per_w) {
        fail("energy_powercap: a power limit of %lu W is out of range", limit_w);
        return ST_BAD_ARGUMENT;
    }
    std::unique_ptr<limit_write[]> limits;
    size_t n = 0;
    if (state_t s = package_constraints(c, limits, &n); s != ST_SUCCESS)
        return s;
    for (size_t i = 0; i < n; ++i)
        limits[i].uw = limit_w * uw_per_w;
    return write_limits(limits.get(), n);
}

// State text: "intel-rapl:<N>/constraint_<K>_power_limit_uw=<uW>" for each package zone, separated
// by spaces, so that a report that shows it names the files.
constexpr const char *state_constraint = "/constraint_";
constexpr const char *state_limit = "_power_limit_uw=";

state_t save_limits(const context_t *c, char *state, size_t size) {
    std::unique_ptr<limit_write[]> limits;
    size_t n = 0;
    if (state_t s = package_constraints(c, limits, &n); s != ST_SUCCESS)
        return s;
    size_t used = 0;
    state[0] = '\0';
    char path[path_size + 64];
    for (size_t i = 0; i < n; ++i) {
        const limit_write &l = limits[i];
        limit_path(l, path, sizeof path);
        char text[value_read_size + 1];
        ulong uw = 0;
        int err = read_text(path, text, sizeof text);
        if (err == 0)
            err = parse_counter(text, std::strlen(text), &uw);
        if (err != 0)
            return fail("energy_powercap: cannot read %s: %s", path, counter_error_text(err));
        int len = std::snprintf(state + used, size - used, "%s%s%u%s%u%s%lu", i > 0 ? " " : "", zone_prefix,
                                l.zone->index, state_constraint, l.constraint, state_limit, uw);
        if (len < 0 || static_cast<size_t>(len) >= size - used) {
            state[0] = '\0';
            return fail("energy_powercap: the limits of %zu package zones do not fit in %zu bytes", n, size);
        }
        used += static_cast<size_t>(len);
    }
    return ST_SUCCESS;
}

// Reads `word` at p, moving p past it.
bool take_word(const char *&p, const char *word) {
    size_t len = std::strlen(word);
    if (std::strncmp(p, word, len) != 0)
        return false;
    p += len;
    return true;
}

state_t restore_limits(const context_t *c, const char *state) {
    std::unique_ptr<limit_write[]> limits(new (std::nothrow) limit_write[c->count]);
    if (!limits)
        return fail.no_memory();
    size_t n = 0;
    const char *end = state + std::strlen(state);
    for (const char *p = state; p < end;) {
        const char *entry = p;
        ulong index = 0, constraint = 0, uw = 0;
        bool ok = take_word(p, zone_prefix) && take_decimal(p, end, &index) == 0 &&
                  take_word(p, state_constraint) && take_decimal(p, end, &constraint) == 0 &&
                  constraint < max_constraints && take_word(p, state_limit) &&
                  take_decimal(p, end, &uw) == 0 && (*p == ' ' || *p == '\0');
        const zone_t *zone = nullptr;
        for (size_t i = 0; ok && i < c->count && zone == nullptr; ++i)
            if (c->zones[i].index == index && !c->zones[i].psys)
                zone = &c->zones[i];
        if (!ok || zone == nullptr || n == c->count) {
            int shown = static_cast<int>(std::min<size_t>(std::strcspn(entry, " "), 200));
            return fail(
                "energy_powercap: \"%.*s\" names no package zone's power limit under %s (this plugin's "
                "energy_power_limit_save gives \"intel-rapl:<N>/constraint_<K>_power_limit_uw=<uW>\")",
                shown, entry, c->root);
        }
        limits[n++] = {zone, static_cast<unsigned>(constraint), uw};
        if (*p == ' ')
            ++p;
    }
    if (n == 0)
        return fail("energy_powercap: the state to restore names no power limit");
    return write_limits(limits.get(), n);
}

class powercap_plugin : public context_t {
  public:
    static constexpr const char *name = "energy_powercap";
    static constexpr uint unit = uw_per_w;
    static constexpr bool one_instance = true;
    static constexpr bool why_unnamed = true;
    static auto &fail() noexcept { return ::fail; }
    static auto &fail_init() noexcept { return ::fail_init; }

    using settings = settings_t;
    static state_t read_settings(settings &s) {
        if (const char *root = std::getenv("ENERGY_POWERCAP_ROOT"); root != nullptr && root[0] != '\0')
            s.root = root;
        if (const char *w = std::getenv("ENERGY_POWERCAP_MAX_W");
            w != nullptr && !parse_figure(w, max_setting_w, &s.max_power_w))
            return ::fail_init(
                "energy_powercap: ENERGY_POWERCAP_MAX_W=\"%s\" is not a power in watts from 0 to "
                "%.0f",
                w, max_setting_w);
        return ST_SUCCESS;
    }

    state_t start(const settings &s) {
        std::snprintf(root, sizeof root, "%s", s.root);
        state_t st = discover(s.root, *this);
        if (st == ST_SUCCESS)
            set_bounds(*this, s.max_power_w);
        return st;
    }

    void stop() { close_zones(*this); }

    size_t sample_size() const { return (1 + count + trailer_words) * sizeof(ulong); }

    state_t read(edata_t emj, ulong *tms) {
        ulong now = monotonic_ns();
        state_t s = read_sample(this, emj, now);
        if (s == ST_SUCCESS && tms != nullptr)
            *tms = now / 1000000;
        return s;
    }

    state_t accumulated(ulong *e, edata_t init, edata_t end) const {
        ulong t_first = word(init, 1 + count);
        ulong t_second = word(end, 1 + count);
        if (t_second < t_first)
            return ::fail("energy_powercap: the second sample was read %.3f s before the first",
                          static_cast<double>(t_first - t_second) / 1e9);
        double elapsed_s = static_cast<double>(t_second - t_first) / 1e9;
        ulong sum = 0;
        for (size_t i = 0; i < count; ++i) {
            const zone_t &z = zones[i];
            if (!z.counted)
                continue;
            ulong first = word(init, 1 + i);
            ulong second = word(end, 1 + i);
            zone_step st = step_of(z, first, second, elapsed_s);
            if (st.beyond_range)
                return ::fail(
                    "energy_powercap: zone %s went from %lu to %lu uJ, but its counter wraps at %lu uJ",
                    z.name, first, second, z.max_range_uj);
            if (st.reset)
                return ::fail(
                    "energy_powercap: zone %s was reset: it went from %lu to %lu uJ in %.3f s, %.0f W "
                    "as a step, above the %g W it can draw; nothing is known of the energy between "
                    "the samples",
                    z.name, first, second, elapsed_s, st.power_w, z.bound.max_power_w);
            if (__builtin_add_overflow(sum, st.uj, &sum))
                return ::fail("energy_powercap: the zones' steps between the samples pass 2^64 uJ");
        }
        ulong resets_first = word(init, 2 + count);
        ulong resets_second = word(end, 2 + count);
        if (resets_second != resets_first)
            return ::fail(
                "energy_powercap: a counter was reset between the samples (%lu reset%s seen); nothing "
                "is known of the energy between them",
                resets_second - resets_first, resets_second - resets_first == 1 ? "" : "s");
        *e = sum;
        return ST_SUCCESS;
    }

    state_t to_str(char *str, size_t room, edata_t e) const {
        room = std::min(room, 128 + 96 * count);
        int len = std::snprintf(str, room, "total %lu uJ%s;", word(e, 0), has_psys ? " from psys" : "");
        for (size_t i = 0; i < count && len >= 0 && static_cast<size_t>(len) < room; ++i) {
            const zone_t &z = zones[i];
            int n = std::snprintf(str + len, room - static_cast<size_t>(len), " %s %lu uJ%s%s", z.name,
                                  word(e, 1 + i), z.counted ? "" : " (inside psys, not added)",
                                  i + 1 < count ? "," : "");
            if (n < 0)
                break;
            len += n;
        }
        ulong seen_resets = word(e, 2 + count);
        if (seen_resets > 0 && len >= 0 && static_cast<size_t>(len) < room)
            std::snprintf(str + len, room - static_cast<size_t>(len),
                          "; %lu counter reset%s seen, nothing added for %s", seen_resets,
                          seen_resets == 1 ? "" : "s", seen_resets == 1 ? "it" : "them");
        return ST_SUCCESS;
    }

    // limit in watts; target is not used.
    state_t power_limit(ulong limit, ulong) { return set_limit(this, limit); }
    state_t power_limit_save(char *state, size_t size) const { return save_limits(this, state, size); }
    state_t power_limit_restore(const char *state) const { return restore_limits(this, state); }

    // Every word of the sample, as many as the instance's zones give.
    static bool is_null(edata_t e);

    void source(energy_source_info_t &full) const {
        full.method = ENERGY_METHOD_COUNTER;
        full.source_period_us = counter_period_us;
        full.age_ms = 0;
        full.resolution_uj = 1.0;
        full.max_power_w = max_power_w;
        uint32_t parts = 0;
        size_t shown = 0;
        for (size_t i = 0; i < count; ++i) {
            const zone_t &z = zones[i];
            if (!z.counted)
                continue;
            if (z.psys)
                parts |= ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_OTHER;
            else
                parts |=
                    std::strcmp(z.name, "dram") == 0 ? ENERGY_COMPONENT_DRAM : ENERGY_COMPONENT_CPU_PACKAGE;
            if (shown++ == 0)
                append_origin(full, "%s", z.dir);
            else
                append_origin(full, ", %s%u", zone_prefix, z.index);
        }
        full.components = parts;
        full.scope = (parts & (parts - 1)) == 0 ? ENERGY_SCOPE_COMPONENT : ENERGY_SCOPE_PARTIAL;
    }
};

bool powercap_plugin::is_null(edata_t e) {
    const powercap_plugin *active = plugin_adapter<powercap_plugin>::active();
    size_t words = active != nullptr ? 1 + active->count + trailer_words : 1;
    for (size_t i = 0; i < words; ++i)
        if (word(e, i) != 0)
            return false;
    return true;
}

} // namespace

ENERGY_PLUGIN_ADAPTER(powercap_plugin, power_limit, power_limit_saving)
