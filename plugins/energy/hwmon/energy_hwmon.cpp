// energy_hwmon: the node's energy from the hwmon chips of /sys/class/hwmon.
//
// Chips are named by their name file. Which chips count:
//   - ENERGY_HWMON_CHIPS=name,name: those chips (every chip of each name), nothing else;
//   - otherwise a whole-node meter (an ACPI power meter, name "power_meter") alone, since it
//     already holds the rest of the node;
//   - otherwise every chip with an energy counter or a power reading, summed: the sum is partial
//     (what no chip measures is missing), and energy_to_str says so.
// Per chip: an energy counter (energy<N>_input, uJ) is read as it is, at each energy_dc_read: the
// sockets of a chip whose counters are labelled Esocket*/Ecore* (their cores are inside), else the
// lowest numbered counter. A chip without a counter gives its lowest numbered power reading
// (power<N>_average, else power<N>_input, uW), polled on the periodic monitor at the chip's
// update_interval (1 s without one) and integrated as in energy_dcmi (power_integrator.hpp).
// A counter that goes back (a reset) adds nothing for that step and is counted on from its new
// value; so does a rise that implies more than the chip's bound over the time since the previous
// read. The sample counts such resets and energy_to_str says so. A power reading above the
// chip's bound fails the read with why until a poll reads a plausible one.
//
// The most a chip can draw (its bound): the largest of its power<N>_cap_max, power<N>_cap,
// power<N>_max and power<N>_crit (uW); unknown (no step refused) where it gives none.
// max_power_w is the sum over the chips that count, unknown (0) where one of them gives none.
//
// Environment: ENERGY_HWMON_ROOT another root than /sys/class/hwmon; ENERGY_HWMON_CHIPS;
// ENERGY_HWMON_MAX_W, watts from 0 to 10000000: max_power_w, and the bound of every chip that
// counts (0: unknown).
//
// Sample, 8-byte unsigned words, 8 * (3 + chips) bytes: the energy in microjoules since
// energy_init, the monotonic clock in milliseconds at the read, the counter resets seen, then each
// chip's energy in microjoules since energy_init. Unit: microjoules (1000000 per joule). Files
// stay open and are read with pread. energy_dc_time_read also gives the clock in milliseconds.
// energy_to_str writes at most 160 + 128 * chips bytes.
//
// energy_source_info: a whole-node meter alone is the node at its supplies' input (an ACPI power
// meter reports what the supplies draw), else a partial sum (a component where every chip
// measures one kind: sockets, a GPU). Counters alone are a counter; any power-only chip makes
// the whole figure integrated, since its lag and window then shape the sum. The source period is
// the slowest chip's (update_interval, or the poll period of a power-only chip), the window the
// longest power<N>_average_interval, the age that of the oldest power reading. The accuracy is
// stated only where every chip that counts states its own (power<N>_accuracy beside its power
// reading), the largest of them.
//
// energy_datasize, energy_accumulated, energy_to_str and energy_data_is_null receive no context:
// they use the instance that energy_init set up, one per process. A power-only chip needs the
// periodic monitor, which the host starts (monitor_init) before energy_init. A context serves one
// thread at a time.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/plugin_adapter.hpp"
#include "../common/power_integrator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *default_root = "/sys/class/hwmon";
constexpr const char *whole_node_meters[] = {"power_meter"};
constexpr size_t path_size = 4096;
constexpr size_t name_size = 64;
constexpr size_t message_size = 4096;
// Far beyond any machine's chips and channels; bound the discovery.
constexpr size_t max_chips = 256;
constexpr unsigned max_channel = 64;
constexpr size_t header_words = 3;
constexpr uint uj_per_j = 1000000;
constexpr int default_period_ms = 1000;
constexpr int min_period_ms = 100;
constexpr int max_period_ms = 60000;
// Chips whose figures are a GPU's.
constexpr const char *gpu_chips[] = {"amdgpu", "nouveau", "i915", "xe"};
// Files of a power channel that say the most the chip draws, in uW.
constexpr const char *power_maxima[] = {"cap_max", "cap", "max", "crit"};
constexpr double max_setting_w = 1e7;

enum class source_t { counter, power };

// What discovery found of a chip.
struct chip_info {
    char name[name_size] = {};
    char dir[path_size] = {};
    unsigned index = 0; // N of hwmon<N>
    source_t source = source_t::counter;
    bool whole_node = false;
    unsigned counters = 0;
    unsigned counter_channel[max_channel] = {};
    bool sockets = false;     // the counters are the Esocket ones
    char power_file[32] = {}; // power<N>_average or power<N>_input
    ulong update_interval_ms = 0; // 0: the chip gives none
    ulong average_interval_ms = 0; // of power_file, when it is an average
    double max_power_w = 0;        // by its power<N>_* maxima, 0 when it gives none
    double accuracy_pct = 0;       // by its power<N>_accuracy, 0 when it states none
};

// The fields a read touches first.
struct chip_t {
    source_t source = source_t::counter;
    ulong pending_uj = 0; // of the sample being read
    ulong energy_uj = 0;  // counters: the chip's energy so far
    power_integrator power;
    // Counters: read at each dc_read, with their last raw values.
    unsigned counters = 0;
    int counter_fd[max_channel] = {};
    ulong counter_last[max_channel] = {};
    ulong counter_next[max_channel] = {}; // read, not yet counted
    // Power: one file, polled on the monitor.
    int power_fd = -1;
    int period_ms = default_period_ms;
    monitor_poll poll;
    step_bound bound;
    chip_info info;
};

struct context_t {
    size_t count = 0;
    std::unique_ptr<chip_t[]> chips;
    bool partial = true;
    bool chosen = false; // by ENERGY_HWMON_CHIPS
    ulong resets = 0;
    ulong last_ns = 0; // of the previous read
    double max_power_w = 0;
    char root[path_size] = {};
};

// What energy_hwmon takes from its environment.
struct settings_t {
    const char *root = default_root;
    const char *chips = nullptr; // ENERGY_HWMON_CHIPS, null when unset or empty
    double max_power_w = -1;     // ENERGY_HWMON_MAX_W, -1 when unset
};

message_buffer<message_size> fail("energy_hwmon");
message_buffer<message_size> fail_init("energy_hwmon");

bool is_whole_node_meter(const char *name) {
    for (const char *m : whole_node_meters)
        if (std::strcmp(m, name) == 0)
            return true;
    return false;
}

// hwmon<N>, N without leading zeros.
bool hwmon_index(const char *entry, unsigned *index) {
    if (std::strncmp(entry, "hwmon", 5) != 0)
        return false;
    const char *p = entry + 5;
    const char *end = p + std::strlen(p);
    ulong v = 0;
    if (end - p > 9 || (p[0] == '0' && end - p > 1) || take_decimal(p, end, &v) != 0 || p != end)
        return false;
    *index = static_cast<unsigned>(v);
    return true;
}

state_t cannot_read(const char *path, int err) {
    if (err == EACCES || err == EPERM)
        return fail_init(
            "energy_hwmon: cannot read %s: %s; run as root, or let one group read it (set by a udev "
            "rule for the hwmon subsystem) and run as a member of that group",
            path, std::strerror(err));
    return fail_init("energy_hwmon: cannot read %s: %s", path, counter_error_text(err));
}

// Opens the file and reads it once. fd left open on success.
state_t open_value(const char *path, int *fd, ulong *value) {
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    int err = *fd < 0 ? errno : read_counter_fd(*fd, value);
    if (err != 0) {
        close_fd(*fd);
        return cannot_read(path, err);
    }
    return ST_SUCCESS;
}

// The counters that stand for the chip: its Esocket-labelled ones where its counters are
// labelled by socket and core, else the lowest numbered one.
void pick_counters(chip_info &c, const unsigned *channels, unsigned n) {
    char path[path_size + 64];
    for (unsigned i = 0; i < n; ++i) {
        char label[64] = {};
        std::snprintf(path, sizeof path, "%s/energy%u_label", c.dir, channels[i]);
        if (read_text(path, label, sizeof label) == 0 && std::strncmp(label, "Esocket", 7) == 0)
            c.counter_channel[c.counters++] = channels[i];
    }
    c.sockets = c.counters > 0;
    if (c.counters == 0 && n > 0)
        c.counter_channel[c.counters++] = channels[0];
}

bool file_exists(const char *dir, const char *file) {
    char path[path_size + 64];
    std::snprintf(path, sizeof path, "%s/%s", dir, file);
    return access(path, F_OK) == 0;
}

// The largest of the chip's power maxima, in W; 0 when it gives none.
double chip_max_power_w(const chip_info &c) {
    ulong max_uw = 0;
    char path[path_size + 64];
    char text[value_read_size + 1];
    for (unsigned k = 1; k <= max_channel; ++k)
        for (const char *kind : power_maxima) {
            ulong uw = 0;
            std::snprintf(path, sizeof path, "%s/power%u_%s", c.dir, k, kind);
            if (read_text(path, text, sizeof text) == 0 && parse_counter(text, std::strlen(text), &uw) == 0)
                max_uw = std::max(max_uw, uw);
        }
    return static_cast<double>(max_uw) / uj_per_j;
}

// What the chip offers: counters first, else a power reading. False for a chip with neither.
bool survey(chip_info &c) {
    unsigned channels[max_channel];
    unsigned n = 0;
    char file[32];
    for (unsigned k = 1; k <= max_channel; ++k) {
        std::snprintf(file, sizeof file, "energy%u_input", k);
        if (file_exists(c.dir, file))
            channels[n++] = k;
    }
    if (n > 0) {
        c.source = source_t::counter;
        pick_counters(c, channels, n);
        return true;
    }
    for (unsigned k = 1; k <= max_channel; ++k)
        for (const char *kind : {"average", "input"}) {
            std::snprintf(file, sizeof file, "power%u_%s", k, kind);
            if (file_exists(c.dir, file)) {
                c.source = source_t::power;
                std::snprintf(c.power_file, sizeof c.power_file, "%s", file);
                return true;
            }
        }
    return false;
}

// The chips under the root that measure, in the order of N; seen lists every chip's name.
state_t find_chips(const char *root, std::unique_ptr<chip_info[]> &found, size_t *count, char *seen,
                   size_t seen_size) {
    DIR *dir = opendir(root);
    if (dir == nullptr) {
        int err = errno;
        return fail_init("energy_hwmon: cannot open %s: %s%s", root, std::strerror(err),
                         err == ENOENT ? " (this system has no hwmon interface)" : "");
    }
    unsigned indices[max_chips];
    size_t n = 0;
    bool too_many = false;
    while (const dirent *entry = readdir(dir)) {
        unsigned index = 0;
        if (!hwmon_index(entry->d_name, &index))
            continue;
        if (n == max_chips) {
            too_many = true;
            break;
        }
        indices[n++] = index;
    }
    closedir(dir);
    if (too_many)
        return fail_init("energy_hwmon: more than %zu hwmon chips in %s", max_chips, root);
    std::sort(indices, indices + n);

    found.reset(new (std::nothrow) chip_info[n == 0 ? 1 : n]);
    if (!found)
        return fail_init.no_memory();
    size_t used = 0;
    size_t seen_len = 0;
    seen[0] = '\0';
    for (size_t i = 0; i < n; ++i) {
        chip_info &c = found[used];
        c = chip_info{};
        c.index = indices[i];
        int len = std::snprintf(c.dir, sizeof c.dir, "%s/hwmon%u", root, c.index);
        if (len < 0 || static_cast<size_t>(len) >= sizeof c.dir)
            return fail_init("energy_hwmon: the path of hwmon%u under %s is too long", c.index, root);
        char path[path_size + 64];
        std::snprintf(path, sizeof path, "%s/name", c.dir);
        if (read_text(path, c.name, sizeof c.name) != 0 || c.name[0] == '\0')
            std::snprintf(c.name, sizeof c.name, "hwmon%u", c.index);
        for (char *p = c.name; *p != '\0'; ++p)
            if (*p < 0x21 || *p > 0x7e || *p == ',')
                *p = '_';
        if (seen_len < seen_size)
            seen_len += static_cast<size_t>(std::snprintf(seen + seen_len, seen_size - seen_len, "%s%s",
                                                          seen_len > 0 ? ", " : "", c.name));
        if (!survey(c))
            continue;
        c.whole_node = is_whole_node_meter(c.name);
        c.max_power_w = chip_max_power_w(c);
        ++used;
    }
    *count = used;
    return ST_SUCCESS;
}

bool listed(const char *list, const char *name) {
    comma_list items(list);
    const char *item = nullptr;
    size_t len = 0;
    while (items.next(item, len))
        if (item_is(item, len, name))
            return true;
    return false;
}

// The chips that count, from those found, into ctx.
state_t choose(context_t &ctx, const chip_info *found, size_t n, const char *root, const char *list,
               const char *seen) {
    ctx.chosen = list != nullptr;
    bool any_meter = false;
    for (size_t i = 0; i < n; ++i)
        any_meter = any_meter || found[i].whole_node;
    if (ctx.chosen) {
        // Every listed name must be a chip that measures.
        comma_list items(list);
        const char *item = nullptr;
        size_t len = 0;
        while (items.next(item, len)) {
            bool known = false;
            for (size_t i = 0; i < n && !known; ++i)
                known = item_is(item, len, found[i].name);
            if (!known && len > 0)
                return fail_init(
                    "energy_hwmon: ENERGY_HWMON_CHIPS names %.*s, which is no chip with an energy "
                    "counter or a power reading in %s (chips there: %s)",
                    static_cast<int>(len), item, root, seen[0] != '\0' ? seen : "none");
        }
    }
    auto keep = [&](const chip_info &c) {
        return ctx.chosen ? listed(list, c.name) : !any_meter || c.whole_node;
    };
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i)
        kept += keep(found[i]) ? 1 : 0;
    if (kept == 0)
        return fail_init("energy_hwmon: no hwmon chip with an energy counter (energy<N>_input) or a power "
                         "reading (power<N>_average, power<N>_input) in %s (chips there: %s)",
                         root, seen[0] != '\0' ? seen : "none");
    ctx.chips.reset(new (std::nothrow) chip_t[kept]);
    if (!ctx.chips)
        return fail_init.no_memory();
    bool all_meters = true;
    for (size_t i = 0; i < n; ++i) {
        if (!keep(found[i]))
            continue;
        chip_t &c = ctx.chips[ctx.count++];
        c.info = found[i];
        c.source = found[i].source;
        c.counters = found[i].counters;
        std::fill(c.counter_fd, c.counter_fd + max_channel, -1);
        all_meters = all_meters && found[i].whole_node;
    }
    ctx.partial = !all_meters;
    return ST_SUCCESS;
}

// The monitor's call for a power-only chip.
state_t poll_chip(void *arg) {
    auto &c = *static_cast<chip_t *>(arg);
    ulong uw = 0;
    if (int err = read_counter_fd(c.power_fd, &uw); err != 0) {
        c.power.failure("cannot read %s/%s: %s", c.info.dir, c.info.power_file, counter_error_text(err));
        return ST_ERROR;
    }
    // A reading beyond the bound is refused, and the read says why.
    return c.power.reading(monotonic_ns(), uw) ? ST_SUCCESS : ST_ERROR;
}

// power<N>_accuracy beside power<N>_*: how accurate the meter is, in percent ("95.0%", as the ACPI
// power meter gives it), so its error is the rest to 100. A figure below half is not read as one.
double stated_accuracy_pct(const chip_info &info) {
    char path[path_size + 64];
    char text[32];
    const char *end = std::strchr(info.power_file, '_');
    if (end == nullptr)
        return 0;
    std::snprintf(path, sizeof path, "%s/%.*s_accuracy", info.dir, static_cast<int>(end - info.power_file),
                  info.power_file);
    if (read_text(path, text, sizeof text) != 0)
        return 0;
    char *after = nullptr;
    double pct = std::strtod(text, &after);
    if (after == text || (*after != '\0' && *after != '%' && *after != '\n') || !(pct >= 50 && pct <= 100))
        return 0;
    return 100 - pct;
}

state_t open_chip(chip_t &c, double set_w) {
    chip_info &info = c.info;
    char path[path_size + 64];
    char text[32];
    std::snprintf(path, sizeof path, "%s/update_interval", info.dir);
    if (read_text(path, text, sizeof text) != 0 ||
        parse_counter(text, std::strlen(text), &info.update_interval_ms) != 0)
        info.update_interval_ms = 0;
    c.bound = {set_w >= 0 ? set_w : info.max_power_w, static_cast<double>(info.update_interval_ms) / 1e3,
               1.0 / uj_per_j};
    c.power.set_max_power(c.bound.max_power_w);
    if (info.source == source_t::counter) {
        for (unsigned i = 0; i < info.counters; ++i) {
            std::snprintf(path, sizeof path, "%s/energy%u_input", info.dir, info.counter_channel[i]);
            if (state_t s = open_value(path, &c.counter_fd[i], &c.counter_last[i]); s != ST_SUCCESS)
                return s;
        }
        return ST_SUCCESS;
    }
    if (info.update_interval_ms > 0)
        c.period_ms = static_cast<int>(std::clamp<ulong>(info.update_interval_ms, min_period_ms, max_period_ms));
    // power<N>_average_interval beside power<N>_average: the span the reading averages over.
    if (const char *avg = std::strstr(info.power_file, "_average"); avg != nullptr && avg[8] == '\0') {
        std::snprintf(path, sizeof path, "%s/%s_interval", info.dir, info.power_file);
        if (read_text(path, text, sizeof text) != 0 ||
            parse_counter(text, std::strlen(text), &info.average_interval_ms) != 0)
            info.average_interval_ms = 0;
    }
    info.accuracy_pct = stated_accuracy_pct(info);
    std::snprintf(path, sizeof path, "%s/%s", info.dir, info.power_file);
    ulong uw = 0;
    if (state_t s = open_value(path, &c.power_fd, &uw); s != ST_SUCCESS)
        return s;
    if (!c.power.reading(monotonic_ns(), uw)) {
        char why[message_size];
        c.power.failure_text(why, sizeof why);
        return fail_init("energy_hwmon: %s: %s/%s: %s", info.name, info.dir, info.power_file, why);
    }
    // Two periods and a second without a reading: the polls have stopped.
    c.power.set_stale_after((2UL * static_cast<ulong>(c.period_ms) + 1000) * 1000000UL);
    const char *why = nullptr;
    if (!c.poll.start(poll_chip, &c, c.period_ms, &why))
        return fail_init("energy_hwmon: %s: %s", info.name, why);
    return ST_SUCCESS;
}

void close_chips(context_t &ctx) {
    for (size_t i = 0; i < ctx.count; ++i) {
        chip_t &c = ctx.chips[i];
        c.poll.stop();
        for (int &fd : c.counter_fd)
            close_fd(fd);
        close_fd(c.power_fd);
    }
}

state_t open_chips(context_t &ctx, const settings_t &settings) {
    const char *root = settings.root;
    std::snprintf(ctx.root, sizeof ctx.root, "%s", root);
    char seen[512] = {};
    std::unique_ptr<chip_info[]> found;
    size_t n = 0;
    if (state_t s = find_chips(root, found, &n, seen, sizeof seen); s != ST_SUCCESS)
        return s;
    if (state_t s = choose(ctx, found.get(), n, root, settings.chips, seen); s != ST_SUCCESS)
        return s;
    bool known = true;
    for (size_t i = 0; i < ctx.count; ++i) {
        if (state_t s = open_chip(ctx.chips[i], settings.max_power_w); s != ST_SUCCESS)
            return s;
        ctx.max_power_w += ctx.chips[i].bound.max_power_w;
        known = known && ctx.chips[i].bound.max_power_w > 0;
    }
    if (settings.max_power_w >= 0)
        ctx.max_power_w = settings.max_power_w;
    else if (!known)
        ctx.max_power_w = 0;
    ctx.last_ns = monotonic_ns();
    return ST_SUCCESS;
}

// Out of line, so that the read keeps a small frame.
__attribute__((noinline)) state_t power_failure(chip_t &chip) {
    char why[message_size];
    chip.power.failure_text(why, sizeof why);
    return fail("energy_hwmon: %s: %s", chip.info.name, why);
}

state_t read_sample(context_t *c, edata_t emj, ulong *tms) {
    ulong now = monotonic_ns();
    double elapsed_s = static_cast<double>(now - std::min(now, c->last_ns)) / 1e9;
    ulong resets = c->resets;
    const size_t n = c->count;
    chip_t *chips = c->chips.get();
    // Each chip's energy as it will be once the whole sample has been read.
    for (size_t i = 0; i < n; ++i) {
        chip_t &chip = chips[i];
        if (chip.source == source_t::power) {
            power_integrator::figures f{};
            if (!chip.power.read(now, &f))
                return power_failure(chip);
            chip.pending_uj = f.energy_uj;
            continue;
        }
        ulong step = 0;
        bool went_back = false;
        for (unsigned k = 0; k < chip.counters; ++k) {
            ulong &raw = chip.counter_next[k];
            if (int err = read_counter_fd(chip.counter_fd[k], &raw); err != 0)
                return fail("energy_hwmon: cannot read %s/energy%u_input: %s", chip.info.dir,
                            chip.info.counter_channel[k], counter_error_text(err));
            if (raw >= chip.counter_last[k])
                step += raw - chip.counter_last[k];
            else
                went_back = true;
        }
        // A counter that went back, or a step beyond the chip's bound, was a reset: nothing is
        // known of the step, and the counters count on from their new values.
        if (went_back || !chip.bound.allows(static_cast<double>(step) / uj_per_j, elapsed_s)) {
            ++resets;
            step = 0;
        }
        chip.pending_uj = chip.energy_uj + step;
    }
    // Every file read: the counters move on and the sample is written, word by word.
    auto *out = static_cast<unsigned char *>(emj);
    ulong total = 0;
    for (size_t i = 0; i < n; ++i) {
        chip_t &chip = chips[i];
        ulong energy = chip.pending_uj;
        if (chip.source == source_t::counter) {
            chip.energy_uj = energy;
            std::copy(chip.counter_next, chip.counter_next + chip.counters, chip.counter_last);
        }
        total += energy;
        std::memcpy(out + (header_words + i) * sizeof(ulong), &energy, sizeof energy);
    }
    c->resets = resets;
    c->last_ns = now;
    set_word(emj, 0, total);
    set_word(emj, 1, now / 1000000);
    set_word(emj, 2, resets);
    if (tms != nullptr)
        *tms = now / 1000000;
    return ST_SUCCESS;
}

uint32_t component_of(const chip_info &chip) {
    if (chip.sockets)
        return ENERGY_COMPONENT_CPU_PACKAGE;
    for (const char *g : gpu_chips)
        if (std::strcmp(g, chip.name) == 0)
            return ENERGY_COMPONENT_GPU;
    return ENERGY_COMPONENT_OTHER;
}

// Every field but the origin.
void source_of(const context_t &ctx, energy_source_info_t &full) {
    ulong now = monotonic_ns();
    bool integrated = false;
    uint32_t parts = 0;
    full.age_ms = 0;
    full.resolution_uj = 1.0; // the microjoule of the sample: a chip's own step is not known
    for (size_t i = 0; i < ctx.count; ++i) {
        const chip_t &chip = ctx.chips[i];
        parts |= component_of(chip.info);
        ulong period_us = chip.info.update_interval_ms * 1000;
        if (chip.source == source_t::power) {
            integrated = true;
            period_us = static_cast<ulong>(chip.period_ms) * 1000;
            full.window_us = std::max<uint64_t>(full.window_us, chip.info.average_interval_ms * 1000);
            long age = chip.power.age_ms(now);
            full.age_ms = age < 0 || full.age_ms < 0 ? -1 : std::max<int64_t>(full.age_ms, age);
        }
        full.source_period_us = std::max<uint64_t>(full.source_period_us, period_us);
    }
    full.method = integrated ? ENERGY_METHOD_INTEGRATED : ENERGY_METHOD_COUNTER;
    full.max_power_w = ctx.max_power_w;
    // A sum is as accurate as its least accurate part; a part that states nothing leaves it unknown.
    double pct = 0;
    for (size_t i = 0; i < ctx.count && (i == 0 || pct > 0); ++i)
        pct = ctx.chips[i].info.accuracy_pct > 0 ? std::max(pct, ctx.chips[i].info.accuracy_pct) : 0;
    full.accuracy_pct = pct;
    if (!ctx.partial) {
        full.scope = ENERGY_SCOPE_NODE_AC;
        return;
    }
    full.components = parts;
    full.scope = (parts & (parts - 1)) == 0 ? ENERGY_SCOPE_COMPONENT : ENERGY_SCOPE_PARTIAL;
}

class hwmon_plugin : public context_t {
  public:
    static constexpr const char *name = "energy_hwmon";
    static constexpr uint unit = uj_per_j;
    static constexpr bool one_instance = true;
    static auto &fail() noexcept { return ::fail; }
    static auto &fail_init() noexcept { return ::fail_init; }

    using settings = settings_t;
    static state_t read_settings(settings &s) {
        if (const char *root = std::getenv("ENERGY_HWMON_ROOT"); root != nullptr && root[0] != '\0')
            s.root = root;
        if (const char *list = std::getenv("ENERGY_HWMON_CHIPS"); list != nullptr && list[0] != '\0')
            s.chips = list;
        if (const char *w = std::getenv("ENERGY_HWMON_MAX_W");
            w != nullptr && !parse_figure(w, max_setting_w, &s.max_power_w))
            return ::fail_init(
                "energy_hwmon: ENERGY_HWMON_MAX_W=\"%s\" is not a power in watts from 0 to %.0f", w,
                max_setting_w);
        return ST_SUCCESS;
    }

    state_t start(const settings &s) { return open_chips(*this, s); }
    void stop() { close_chips(*this); }

    size_t sample_size() const { return (header_words + count) * sizeof(ulong); }
    state_t read(edata_t emj, ulong *tms) { return read_sample(this, emj, tms); }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) {
        return accumulated_growing(::fail, name, "uJ", e, init, end);
    }

    state_t to_str(char *str, size_t room, edata_t e) const {
        room = std::min(room, 160 + 128 * count);
        const char *what = !partial ? "whole-node meter"
                           : chosen ? "chips chosen by ENERGY_HWMON_CHIPS, a partial sum"
                                    : "partial sum: what these chips do not measure is missing";
        int len = std::snprintf(str, room, "hwmon %lu uJ (%s):", word(e, 0), what);
        for (size_t i = 0; i < count && len >= 0 && static_cast<size_t>(len) < room; ++i) {
            const chip_info &chip = chips[i].info;
            int n = std::snprintf(str + len, room - static_cast<size_t>(len), " %s %lu uJ (%s)%s", chip.name,
                                  word(e, header_words + i),
                                  chip.source == source_t::counter ? "energy counter" : "power, integrated",
                                  i + 1 < count ? "," : "");
            if (n < 0)
                break;
            len += n;
        }
        ulong seen_resets = word(e, 2);
        if (seen_resets > 0 && len >= 0 && static_cast<size_t>(len) < room)
            std::snprintf(str + len, room - static_cast<size_t>(len),
                          "; %lu counter reset%s seen, counted on from the new value", seen_resets,
                          seen_resets == 1 ? "" : "s");
        return ST_SUCCESS;
    }

    static bool is_null(edata_t e) { return never_read(e); }

    void source(energy_source_info_t &full) const {
        source_of(*this, full);
        append_origin(full, "%s", root);
        for (size_t i = 0; i < count; ++i)
            append_origin(full, "%shwmon%u (%s)", i == 0 ? "/" : ", ", chips[i].info.index, chips[i].info.name);
    }
};

} // namespace

ENERGY_PLUGIN_ADAPTER(hwmon_plugin)
