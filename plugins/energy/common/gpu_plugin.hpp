// What the GPU plugins share: a vendor library opened with dlopen at energy_init, the GPUs it
// shows (all, or those a setting lists) summed into one sample. A GPU with an energy counter is
// read at each energy_dc_read; one without has its power polled on the periodic monitor and
// integrated (power_integrator.hpp). The monitor also keeps every GPU's last power, for the text
// and for telling a frozen counter. Include after plugin_support.hpp, power_integrator.hpp and
// plugin_adapter.hpp; the plugin is ENERGY_PLUGIN_ADAPTER(gpu_plugin<B>) for a back end B.
//
// B gives the names (B::plugin, B::library, B::library_env, B::devices_env, B::period_env,
// B::missing_hint, B::origin, B::window_us) and, on an object of it:
//   bool bind(void *dl, text &why)                     the library's calls, by name
//   bool init(text &why), void shutdown()
//   bool count(unsigned *n, text &why)
//   bool describe(gpu_device &d, text &why)            d.index set: handle, name, id
//   gpu_read energy(const gpu_device &d, ulong *raw, double *step_uj, text &why)
//   bool power(const gpu_device &d, ulong *uw, text &why)
// where text is gpu_text; every failure text carries the library's own words.
//
// Sample, 8-byte words: the energy in mJ since energy_init, the monotonic clock in ms, the power
// of the selected GPUs in mW, flags (gpu_flag_*), the number of GPUs n; then per GPU its energy in
// mJ, its last power in mW and its flags. Unit: millijoules. A GPU that does not answer makes
// energy_dc_read fail with its index and the library's text; the same handle is asked again at
// the next read, and the counter's step over the gap counts in full.

#ifndef PLUGINS_ENERGY_COMMON_GPU_PLUGIN_HPP
#define PLUGINS_ENERGY_COMMON_GPU_PLUGIN_HPP

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dlfcn.h>

namespace {

constexpr size_t gpu_message_size = 2048;
constexpr size_t gpu_max_devices = 64;
constexpr size_t gpu_name_size = 96;
constexpr size_t gpu_to_str_size = 4096;
constexpr uint gpu_mj_per_j = 1000;
constexpr size_t gpu_head_words = 5;
constexpr size_t gpu_device_words = 3;
constexpr int gpu_default_period_ms = 1000;
constexpr int gpu_min_period_ms = 100;
constexpr int gpu_max_period_ms = 3600000;
// A counter that has not moved for this long while its GPU draws more than a watt is frozen.
constexpr ulong gpu_frozen_after_ns = 5000000000UL;
constexpr ulong gpu_frozen_min_mw = 1000;

// The counter went back since the previous read (a driver reload): that step added nothing.
constexpr ulong gpu_flag_went_back = 0x1;
// The counter stands still while the GPU draws power.
constexpr ulong gpu_flag_frozen = 0x2;

enum class gpu_read { ok, unsupported, failed };

struct gpu_text {
    char s[gpu_message_size] = {};
    __attribute__((format(printf, 2, 3))) bool operator()(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(s, sizeof s, fmt, ap);
        va_end(ap);
        return false;
    }
};

struct gpu_device {
    unsigned index = 0;
    void *handle = nullptr; // the library's own, where it has one
    char name[gpu_name_size] = {};
    char id[gpu_name_size] = {}; // a stable identifier (UUID) where the library gives one
    bool counter = false;
    // The reader's: the counter's last raw value and the energy counted since energy_init.
    ulong last_raw = 0;
    double step_uj = 0;
    double energy_uj = 0;
    ulong last_change_ns = 0;
    ulong flags = 0;
    ulong backs = 0;
    // The monitor's: the last power, and its integration where there is no counter.
    std::atomic<ulong> power_mw{0};
    power_integrator power;
};

// Text appended within a fixed buffer; what does not fit is cut.
struct gpu_appender {
    char *text;
    size_t size;
    size_t len = 0;
    __attribute__((format(printf, 2, 3))) void operator()(const char *fmt, ...) noexcept {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(text + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = std::min(size - 1, len + static_cast<size_t>(n));
    }
};

using gpu_messages = message_buffer<gpu_message_size>;

// The plugin's settings, read from its environment at energy_init.
template <class B> struct gpu_settings {
    char library[4096] = {};
    bool library_named = false;
    char devices[1024] = {};
    int period_ms = gpu_default_period_ms;

    state_t read(gpu_messages &fail_init) noexcept {
        const char *period = std::getenv(B::period_env);
        if (period != nullptr) {
            double v = 0;
            if (!parse_figure(period, gpu_max_period_ms, &v) || v < gpu_min_period_ms || v != std::floor(v))
                return fail_init("%s: %s=\"%s\" is not a whole number of milliseconds from %d to %d",
                                 B::plugin, B::period_env, period, gpu_min_period_ms, gpu_max_period_ms);
            period_ms = static_cast<int>(v);
        }
        const char *path = std::getenv(B::library_env);
        library_named = path != nullptr && path[0] != '\0';
        if (!library_named)
            path = B::library;
        if (std::strlen(path) >= sizeof library)
            return fail_init("%s: %s is longer than %zu characters", B::plugin, B::library_env,
                             sizeof library - 1);
        std::snprintf(library, sizeof library, "%s", path);
        const char *list = std::getenv(B::devices_env);
        if (list != nullptr && std::strlen(list) >= sizeof devices)
            return fail_init("%s: %s is longer than %zu characters", B::plugin, B::devices_env,
                             sizeof devices - 1);
        if (list != nullptr)
            std::snprintf(devices, sizeof devices, "%s", list);
        return ST_SUCCESS;
    }
};

// The vendor library: opened, its calls bound, initialised; shut down and closed in that order.
template <class B> class gpu_library {
  public:
    B calls;

    state_t open(const gpu_settings<B> &s, gpu_messages &fail_init) noexcept {
        dl_ = dlopen(s.library, RTLD_NOW | RTLD_LOCAL);
        if (dl_ == nullptr) {
            const char *why = dlerror();
            if (s.library_named)
                return fail_init("%s: cannot open %s (%s): %s", B::plugin, s.library, B::library_env,
                                 why != nullptr ? why : "unknown reason");
            return fail_init("%s: %s: %s", B::plugin, why != nullptr ? why : s.library, B::missing_hint);
        }
        gpu_text why;
        if (!calls.bind(dl_, why))
            return fail_init("%s: %s%s%s%s: %s", B::plugin, s.library, s.library_named ? " (" : "",
                             s.library_named ? B::library_env : "", s.library_named ? ")" : "", why.s);
        return ST_SUCCESS;
    }

    state_t init(gpu_messages &fail_init) noexcept {
        gpu_text why;
        if (!calls.init(why))
            return fail_init("%s: %s", B::plugin, why.s);
        initialised_ = true;
        return ST_SUCCESS;
    }

    void shutdown() noexcept {
        if (initialised_)
            calls.shutdown();
        initialised_ = false;
    }

    void close() noexcept {
        if (dl_ != nullptr)
            dlclose(dl_);
        dl_ = nullptr;
    }

  private:
    void *dl_ = nullptr;
    bool initialised_ = false;
};

inline bool gpu_is_index(const char *p, size_t len) noexcept {
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// The GPUs the setting lists (indices or identifiers, comma separated) into chosen.
template <class B>
state_t gpu_choose(const char *list, const gpu_device *all, unsigned count, bool *chosen,
                   gpu_messages &fail_init) noexcept {
    size_t picked = 0;
    for (const char *p = list; *p != '\0';) {
        while (*p == ' ')
            ++p;
        const char *end = std::strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        while (len > 0 && p[len - 1] == ' ')
            --len;
        int found = -1;
        if (gpu_is_index(p, len)) {
            ulong v = 0;
            const char *q = p;
            if (take_decimal(q, p + len, &v) == 0 && v < count)
                found = static_cast<int>(v);
        } else {
            for (unsigned i = 0; i < count && found < 0; ++i)
                if (all[i].id[0] != '\0' && std::strlen(all[i].id) == len &&
                    std::strncmp(all[i].id, p, len) == 0)
                    found = static_cast<int>(i);
        }
        if (found < 0 && len > 0) {
            fail_init("%s: %s names \"%.*s\", which is no GPU here: %u GPU%s, indices 0 to %u%s", B::plugin,
                      B::devices_env, static_cast<int>(len), p, count, count == 1 ? "" : "s", count - 1,
                      all[0].id[0] != '\0' ? ", or their UUIDs" : "");
            return ST_BAD_ARGUMENT;
        }
        if (found >= 0) {
            if (chosen[found]) {
                fail_init("%s: %s names GPU %d twice", B::plugin, B::devices_env, found);
                return ST_BAD_ARGUMENT;
            }
            chosen[found] = true;
            ++picked;
        }
        p += len;
        while (*p == ' ')
            ++p;
        if (*p == ',')
            ++p;
    }
    if (picked == 0) {
        fail_init("%s: %s=\"%s\" names no GPU", B::plugin, B::devices_env, list);
        return ST_BAD_ARGUMENT;
    }
    return ST_SUCCESS;
}

// A counter's new raw value taken into its GPU's energy, with what the step says of the counter.
inline void gpu_count_step(gpu_device &d, ulong raw, double step, ulong now) noexcept {
    d.flags &= ~(gpu_flag_went_back | gpu_flag_frozen);
    if (raw < d.last_raw) {
        // A reload restarted the counter: this step adds nothing, the next ones count on.
        d.flags |= gpu_flag_went_back;
        ++d.backs;
        d.last_change_ns = now;
    } else if (raw > d.last_raw) {
        d.energy_uj += static_cast<double>(raw - d.last_raw) * step;
        d.last_change_ns = now;
    } else if (now - d.last_change_ns > gpu_frozen_after_ns &&
               d.power_mw.load(std::memory_order_relaxed) > gpu_frozen_min_mw) {
        d.flags |= gpu_flag_frozen;
    }
    d.last_raw = raw;
    d.step_uj = step;
}

// The GPUs read, in the order of the sample's per-GPU words.
template <class B> class gpu_devices {
  public:
    size_t size() const noexcept { return n_; }
    gpu_device &operator[](size_t i) noexcept { return devs_[i]; }
    const gpu_device &operator[](size_t i) const noexcept { return devs_[i]; }

    void reset() noexcept {
        devs_.reset();
        n_ = 0;
    }

    // The GPUs the library shows; those the setting lists (all without one) kept.
    state_t find(B &lib, const char *list, gpu_messages &fail_init) noexcept {
        gpu_text why;
        unsigned count = 0;
        if (!lib.count(&count, why))
            return fail_init("%s: %s", B::plugin, why.s);
        if (count == 0)
            return fail_init("%s: the library finds no GPU on this node", B::plugin);
        count = std::min<unsigned>(count, gpu_max_devices);
        std::unique_ptr<gpu_device[]> all(new (std::nothrow) gpu_device[count]);
        std::unique_ptr<bool[]> chosen(new (std::nothrow) bool[count]());
        if (all == nullptr || chosen == nullptr)
            return fail_init.no_memory();
        for (unsigned i = 0; i < count; ++i) {
            all[i].index = i;
            if (!lib.describe(all[i], why))
                return fail_init("%s: GPU %u: %s", B::plugin, i, why.s);
        }
        if (list[0] != '\0') {
            if (state_t s = gpu_choose<B>(list, all.get(), count, chosen.get(), fail_init); s != ST_SUCCESS)
                return s;
        } else {
            for (unsigned i = 0; i < count; ++i)
                chosen[i] = true;
        }
        size_t n = 0;
        for (unsigned i = 0; i < count; ++i)
            n += chosen[i] ? 1 : 0;
        devs_.reset(new (std::nothrow) gpu_device[n]);
        if (devs_ == nullptr)
            return fail_init.no_memory();
        for (unsigned i = 0, k = 0; i < count; ++i) {
            if (!chosen[i])
                continue;
            gpu_device &d = devs_[k++];
            d.index = all[i].index;
            d.handle = all[i].handle;
            std::memcpy(d.name, all[i].name, sizeof d.name);
            std::memcpy(d.id, all[i].id, sizeof d.id);
        }
        n_ = n;
        return ST_SUCCESS;
    }

    // Each GPU's first figures: its counter, or else its first power reading.
    state_t first_readings(B &lib, int period_ms, gpu_messages &fail_init) noexcept {
        gpu_text why;
        ulong now = monotonic_ns();
        for (size_t i = 0; i < n_; ++i) {
            gpu_device &d = devs_[i];
            ulong raw = 0;
            double step = 0;
            gpu_read r = lib.energy(d, &raw, &step, why);
            if (r == gpu_read::failed)
                return fail_init("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
            d.counter = r == gpu_read::ok;
            d.last_raw = raw;
            d.step_uj = step;
            d.last_change_ns = now;
            ulong uw = 0;
            if (!lib.power(d, &uw, why)) {
                if (!d.counter)
                    return fail_init(
                        "%s: GPU %u (%s) has no energy counter, and its power cannot be read: %s", B::plugin,
                        d.index, d.name, why.s);
                continue;
            }
            d.power_mw.store(uw / 1000, std::memory_order_relaxed);
            if (!d.counter) {
                d.power.reading(monotonic_ns(), uw);
                d.power.set_stale_after((3UL * static_cast<ulong>(period_ms) + 2000) * 1000000UL);
            }
        }
        return ST_SUCCESS;
    }

    // The per-GPU words of a sample.
    void write(edata_t emj) const noexcept {
        for (size_t i = 0; i < n_; ++i) {
            const gpu_device &d = devs_[i];
            size_t w = gpu_head_words + gpu_device_words * i;
            set_word(emj, w, static_cast<ulong>(d.energy_uj / 1000.0));
            set_word(emj, w + 1, d.power_mw.load(std::memory_order_relaxed));
            set_word(emj, w + 2, d.flags);
        }
    }

    // What the figures are: counted, or integrated where one GPU has no counter; and whose they are.
    void source(energy_source_info_t &full, int period_ms) const noexcept {
        full.scope = ENERGY_SCOPE_COMPONENT;
        full.components = ENERGY_COMPONENT_GPU;
        full.method = ENERGY_METHOD_COUNTER;
        full.resolution_uj = 1e6 / gpu_mj_per_j;
        full.age_ms = 0;
        ulong now = monotonic_ns();
        for (size_t i = 0; i < n_; ++i) {
            if (devs_[i].counter)
                continue;
            // One GPU without a counter makes the whole figure an integrated one.
            full.method = ENERGY_METHOD_INTEGRATED;
            full.source_period_us = static_cast<uint64_t>(period_ms) * 1000;
            full.window_us = B::window_us;
            full.age_ms = std::max<int64_t>(full.age_ms, devs_[i].power.age_ms(now));
        }
        append_origin(full, "%s", B::origin);
        for (size_t i = 0; i < n_; ++i)
            append_origin(full, "%s GPU %u%s%s", i == 0 ? "" : ",", devs_[i].index,
                          devs_[i].id[0] != '\0' ? " " : "", devs_[i].id);
    }

  private:
    size_t n_ = 0;
    std::unique_ptr<gpu_device[]> devs_;
};

// A sample as text, each GPU named as devs has it.
template <class B>
state_t gpu_sample_text(char *str, size_t room, edata_t e, const gpu_devices<B> &devs,
                        gpu_messages &fail) noexcept {
    size_t n = devs.size();
    if (word(e, 4) != n)
        return fail("%s: the sample holds %lu GPUs, and this plugin reads %zu: it is not one of its samples",
                    B::plugin, word(e, 4), n);
    gpu_appender out{str, std::min(room, gpu_to_str_size)};
    ulong mw = word(e, 2);
    out("%s: %zu GPU%s, %lu mJ, %lu.%03lu W", B::plugin, n, n == 1 ? "" : "s", word(e, 0), mw / 1000,
        mw % 1000);
    for (size_t i = 0; i < n; ++i) {
        const gpu_device &d = devs[i];
        size_t w = gpu_head_words + gpu_device_words * i;
        ulong dmw = word(e, w + 1);
        ulong f = word(e, w + 2);
        out("; GPU %u %s%s%s%s: %lu mJ, %lu.%03lu W (%s)", d.index, d.name, d.id[0] != '\0' ? " (" : "", d.id,
            d.id[0] != '\0' ? ")" : "", word(e, w), dmw / 1000, dmw % 1000,
            d.counter ? "energy counter" : "power, integrated");
        if ((f & gpu_flag_went_back) != 0)
            out(", its counter went back (driver reloaded): counted on from its new value");
        if ((f & gpu_flag_frozen) != 0)
            out(", its counter has stood still for over %lu s while it draws power",
                gpu_frozen_after_ns / 1000000000UL);
    }
    return ST_SUCCESS;
}

template <class B> class gpu_plugin {
  public:
    static constexpr const char *name = B::plugin;
    static constexpr uint unit = gpu_mj_per_j;
    // The vendor libraries hold process-wide state, and the GPUs' polls one subscription.
    static constexpr bool one_instance = true;
    static auto &fail() noexcept { return fail_; }
    static auto &fail_init() noexcept { return fail_init_; }

    using settings = gpu_settings<B>;

    static state_t read_settings(settings &s) noexcept { return s.read(fail_init_); }

    state_t start(const settings &s) noexcept {
        period_ms_ = s.period_ms;
        if (state_t st = library_.open(s, fail_init_); st != ST_SUCCESS)
            return st;
        if (state_t st = library_.init(fail_init_); st != ST_SUCCESS)
            return st;
        if (state_t st = devs_.find(library_.calls, s.devices, fail_init_); st != ST_SUCCESS)
            return st;
        if (state_t st = devs_.first_readings(library_.calls, period_ms_, fail_init_); st != ST_SUCCESS)
            return st;
        const char *reason = nullptr;
        if (!poll_.start(poll, this, period_ms_, &reason))
            return fail_init_("%s: %s", B::plugin, reason);
        return ST_SUCCESS;
    }

    void stop() noexcept {
        poll_.stop();
        library_.shutdown();
        devs_.reset();
        library_.close();
    }

    size_t sample_size() const noexcept {
        return (gpu_head_words + gpu_device_words * devs_.size()) * sizeof(ulong);
    }

    static bool is_null(edata_t e) noexcept { return word(e, 1) == 0; }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) noexcept {
        return accumulated_growing(fail_, B::plugin, "mJ", e, init, end);
    }

    state_t read(edata_t emj, ulong *tms) noexcept {
        ulong now = monotonic_ns();
        double total_uj = 0;
        ulong total_mw = 0;
        ulong flags = 0;
        for (size_t i = 0; i < devs_.size(); ++i) {
            gpu_device &d = devs_[i];
            if (state_t s = read_device(d, now); s != ST_SUCCESS)
                return s;
            total_uj += d.energy_uj;
            total_mw += d.power_mw.load(std::memory_order_relaxed);
            flags |= d.flags;
        }
        set_word(emj, 0, static_cast<ulong>(total_uj / 1000.0));
        set_word(emj, 1, now / 1000000);
        set_word(emj, 2, total_mw);
        set_word(emj, 3, flags);
        set_word(emj, 4, devs_.size());
        devs_.write(emj);
        if (tms != nullptr)
            *tms = now / 1000000;
        return ST_SUCCESS;
    }

    state_t to_str(char *str, size_t room, edata_t e) const noexcept {
        return gpu_sample_text(str, room, e, devs_, fail_);
    }

    void source(energy_source_info_t &full) const noexcept { devs_.source(full, period_ms_); }

  private:
    state_t read_device(gpu_device &d, ulong now) noexcept {
        if (!d.counter) {
            power_integrator::figures f{};
            if (!d.power.read(now, &f)) {
                char why[gpu_message_size];
                if (d.power.failure_text(why, sizeof why))
                    return fail_("%s", why);
                return fail_("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why);
            }
            d.energy_uj = static_cast<double>(f.energy_uj);
            return ST_SUCCESS;
        }
        gpu_text why;
        ulong raw = 0;
        double step = d.step_uj;
        gpu_read r = library_.calls.energy(d, &raw, &step, why);
        if (r == gpu_read::unsupported)
            return fail_("%s: GPU %u (%s): its energy counter is no longer supported: %s", B::plugin, d.index,
                         d.name, why.s);
        if (r != gpu_read::ok)
            return fail_("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
        gpu_count_step(d, raw, step, now);
        return ST_SUCCESS;
    }

    // The monitor's call: every GPU's power, integrated where there is no counter.
    static state_t poll(void *arg) noexcept {
        auto &ctx = *static_cast<gpu_plugin *>(arg);
        state_t result = ST_SUCCESS;
        for (size_t i = 0; i < ctx.devs_.size(); ++i) {
            gpu_device &d = ctx.devs_[i];
            if (!d.counter)
                d.power.polling(monotonic_ns());
            ulong uw = 0;
            if (!ctx.library_.calls.power(d, &uw, ctx.poll_why_)) {
                if (!d.counter)
                    d.power.failure("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, ctx.poll_why_.s);
                result = ST_ERROR;
                continue;
            }
            d.power_mw.store(uw / 1000, std::memory_order_relaxed);
            if (!d.counter)
                d.power.reading(monotonic_ns(), uw);
        }
        return result;
    }

    static inline gpu_messages fail_{B::plugin};
    static inline gpu_messages fail_init_{B::plugin};

    gpu_library<B> library_;
    int period_ms_ = gpu_default_period_ms;
    gpu_devices<B> devs_;
    monitor_poll poll_;
    gpu_text poll_why_; // the monitor thread's scratch
};

} // namespace

#endif
