// The GPU plugins' common part: a vendor library opened with dlopen at energy_init, the GPUs it
// shows (all, or those a setting lists) summed into one sample. A GPU with an energy counter is
// read at each energy_dc_read; one without has its power polled on the periodic monitor and
// integrated (power_integrator.hpp). The monitor also keeps every GPU's last power, for the text
// and for telling a frozen counter. Include after plugin_support.hpp and power_integrator.hpp.
//
// A back end B gives the names (B::plugin, B::library, B::library_env, B::devices_env,
// B::period_env, B::missing_hint, B::origin, B::window_us) and, on an object of it:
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
// mJ, its last power in mW and its flags. Unit: millijoules.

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

template <class B> class gpu_plugin {
  public:
    struct context {
        B lib;
        void *dl = nullptr;
        bool initialised = false;
        int period_ms = gpu_default_period_ms;
        size_t n = 0;
        std::unique_ptr<gpu_device[]> devs;
        monitor_poll poll;
        gpu_text poll_why; // the monitor thread's scratch
    };

    static inline message_buffer<gpu_message_size> fail{B::plugin};
    static inline message_buffer<gpu_message_size> fail_init{B::plugin};

    static size_t sample_words(size_t n) noexcept { return gpu_head_words + gpu_device_words * n; }

    static state_t datasize(size_t *size) noexcept {
        if (size == nullptr)
            return fail.null_argument("energy_datasize");
        if (instance.get() == nullptr)
            return instance.not_initialised();
        *size = sample_words(instance.get()->n) * sizeof(ulong);
        return ST_SUCCESS;
    }

    static state_t read(void *c, edata_t emj, ulong *tms) noexcept {
        auto *ctx = static_cast<context *>(c);
        if (ctx == nullptr)
            return fail.null_context();
        if (emj == nullptr)
            return fail.null_argument("energy_dc_read");
        ulong now = monotonic_ns();
        double total_uj = 0;
        ulong total_mw = 0;
        ulong flags = 0;
        for (size_t i = 0; i < ctx->n; ++i) {
            gpu_device &d = ctx->devs[i];
            if (state_t s = read_device(*ctx, d, now); s != ST_SUCCESS)
                return s;
            total_uj += d.energy_uj;
            total_mw += d.power_mw.load(std::memory_order_relaxed);
            flags |= d.flags;
        }
        set_word(emj, 0, static_cast<ulong>(total_uj / 1000.0));
        set_word(emj, 1, now / 1000000);
        set_word(emj, 2, total_mw);
        set_word(emj, 3, flags);
        set_word(emj, 4, ctx->n);
        for (size_t i = 0; i < ctx->n; ++i) {
            const gpu_device &d = ctx->devs[i];
            size_t w = gpu_head_words + gpu_device_words * i;
            set_word(emj, w, static_cast<ulong>(d.energy_uj / 1000.0));
            set_word(emj, w + 1, d.power_mw.load(std::memory_order_relaxed));
            set_word(emj, w + 2, d.flags);
        }
        if (tms != nullptr)
            *tms = now / 1000000;
        return ST_SUCCESS;
    }

    static state_t to_str(char *str, edata_t e) noexcept {
        if (str == nullptr || e == nullptr)
            return fail.null_argument("energy_to_str");
        const context *ctx = instance.get();
        if (ctx == nullptr)
            return instance.not_initialised();
        if (word(e, 4) != ctx->n)
            return fail("%s: the sample holds %lu GPUs, and this plugin reads %zu: it is not one of its samples",
                        B::plugin, word(e, 4), ctx->n);
        gpu_appender out{str, gpu_to_str_size};
        ulong mw = word(e, 2);
        out("%s: %zu GPU%s, %lu mJ, %lu.%03lu W", B::plugin, ctx->n, ctx->n == 1 ? "" : "s", word(e, 0),
            mw / 1000, mw % 1000);
        for (size_t i = 0; i < ctx->n; ++i) {
            const gpu_device &d = ctx->devs[i];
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

    static state_t source_info(void *c, energy_source_info_t *info) noexcept {
        auto *ctx = static_cast<context *>(c);
        if (ctx == nullptr && info != nullptr)
            return instance.not_initialised();
        energy_source_info_t full{};
        full.scope = ENERGY_SCOPE_COMPONENT;
        full.components = ENERGY_COMPONENT_GPU;
        full.method = ENERGY_METHOD_COUNTER;
        full.resolution_uj = 1e6 / gpu_mj_per_j;
        full.age_ms = 0;
        if (ctx != nullptr) {
            ulong now = monotonic_ns();
            for (size_t i = 0; i < ctx->n; ++i) {
                const gpu_device &d = ctx->devs[i];
                if (d.counter)
                    continue;
                // One GPU without a counter makes the whole figure an integrated one.
                full.method = ENERGY_METHOD_INTEGRATED;
                full.source_period_us = static_cast<uint64_t>(ctx->period_ms) * 1000;
                full.window_us = B::window_us;
                full.age_ms = std::max<int64_t>(full.age_ms, ctx->devs[i].power.age_ms(now));
            }
            append_origin(full, "%s", B::origin);
            for (size_t i = 0; i < ctx->n; ++i)
                append_origin(full, "%s GPU %u%s%s", i == 0 ? "" : ",", ctx->devs[i].index,
                              ctx->devs[i].id[0] != '\0' ? " " : "", ctx->devs[i].id);
        }
        return give_source_info(fail, B::plugin, ctx, full, info);
    }

  private:
    static state_t read_device(context &ctx, gpu_device &d, ulong now) noexcept {
        if (!d.counter) {
            power_integrator::figures f{};
            if (!d.power.read(now, &f)) {
                char why[gpu_message_size];
                if (d.power.failure_text(why, sizeof why))
                    return fail("%s", why);
                return fail("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why);
            }
            d.energy_uj = static_cast<double>(f.energy_uj);
            return ST_SUCCESS;
        }
        gpu_text why;
        ulong raw = 0;
        double step = d.step_uj;
        gpu_read r = ctx.lib.energy(d, &raw, &step, why);
        if (r == gpu_read::unsupported)
            return fail("%s: GPU %u (%s): its energy counter is no longer supported: %s", B::plugin, d.index,
                        d.name, why.s);
        if (r != gpu_read::ok)
            return fail("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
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
        return ST_SUCCESS;
    }

    // The monitor's call: every GPU's power, integrated where there is no counter.
    static state_t poll(void *arg) noexcept {
        auto &ctx = *static_cast<context *>(arg);
        state_t result = ST_SUCCESS;
        for (size_t i = 0; i < ctx.n; ++i) {
            gpu_device &d = ctx.devs[i];
            if (!d.counter)
                d.power.polling(monotonic_ns());
            ulong uw = 0;
            if (!ctx.lib.power(d, &uw, ctx.poll_why)) {
                if (!d.counter)
                    d.power.failure("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, ctx.poll_why.s);
                result = ST_ERROR;
                continue;
            }
            d.power_mw.store(uw / 1000, std::memory_order_relaxed);
            if (!d.counter)
                d.power.reading(monotonic_ns(), uw);
        }
        return result;
    }

    static bool is_index(const char *p, size_t len) noexcept {
        if (len == 0)
            return false;
        for (size_t i = 0; i < len; ++i)
            if (p[i] < '0' || p[i] > '9')
                return false;
        return true;
    }

    // The GPUs the setting lists (indices or identifiers, comma separated) into chosen.
    static state_t choose(const char *list, const gpu_device *all, unsigned count, bool *chosen) noexcept {
        size_t picked = 0;
        for (const char *p = list; *p != '\0';) {
            while (*p == ' ')
                ++p;
            const char *end = std::strchr(p, ',');
            size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
            while (len > 0 && p[len - 1] == ' ')
                --len;
            int found = -1;
            if (is_index(p, len)) {
                ulong v = 0;
                const char *q = p;
                if (take_decimal(q, p + len, &v) == 0 && v < count)
                    found = static_cast<int>(v);
            } else {
                for (unsigned i = 0; i < count && found < 0; ++i)
                    if (all[i].id[0] != '\0' && std::strlen(all[i].id) == len && std::strncmp(all[i].id, p, len) == 0)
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

    static state_t open_library(context &ctx) noexcept {
        const char *path = std::getenv(B::library_env);
        bool named = path != nullptr && path[0] != '\0';
        if (!named)
            path = B::library;
        ctx.dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (ctx.dl == nullptr) {
            const char *why = dlerror();
            if (named)
                return fail_init("%s: cannot open %s (%s): %s", B::plugin, path, B::library_env,
                                 why != nullptr ? why : "unknown reason");
            return fail_init("%s: %s: %s", B::plugin, why != nullptr ? why : path, B::missing_hint);
        }
        gpu_text why;
        if (!ctx.lib.bind(ctx.dl, why))
            return fail_init("%s: %s%s%s: %s", B::plugin, path, named ? " (" : "", named ? B::library_env : "",
                             why.s);
        return ST_SUCCESS;
    }

    static state_t settings(context &ctx) noexcept {
        const char *period = std::getenv(B::period_env);
        if (period != nullptr) {
            double v = 0;
            if (!parse_figure(period, gpu_max_period_ms, &v) || v < gpu_min_period_ms || v != std::floor(v))
                return fail_init("%s: %s=\"%s\" is not a whole number of milliseconds from %d to %d", B::plugin,
                                 B::period_env, period, gpu_min_period_ms, gpu_max_period_ms);
            ctx.period_ms = static_cast<int>(v);
        }
        return ST_SUCCESS;
    }

    // The GPUs the library shows, those chosen kept in ctx.devs.
    static state_t find_devices(context &ctx) noexcept {
        gpu_text why;
        unsigned count = 0;
        if (!ctx.lib.count(&count, why))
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
            if (!ctx.lib.describe(all[i], why))
                return fail_init("%s: GPU %u: %s", B::plugin, i, why.s);
        }
        const char *list = std::getenv(B::devices_env);
        if (list != nullptr && list[0] != '\0') {
            if (state_t s = choose(list, all.get(), count, chosen.get()); s != ST_SUCCESS)
                return s;
        } else {
            for (unsigned i = 0; i < count; ++i)
                chosen[i] = true;
        }
        size_t n = 0;
        for (unsigned i = 0; i < count; ++i)
            n += chosen[i] ? 1 : 0;
        ctx.devs.reset(new (std::nothrow) gpu_device[n]);
        if (ctx.devs == nullptr)
            return fail_init.no_memory();
        for (unsigned i = 0, k = 0; i < count; ++i) {
            if (!chosen[i])
                continue;
            gpu_device &d = ctx.devs[k++];
            d.index = all[i].index;
            d.handle = all[i].handle;
            std::memcpy(d.name, all[i].name, sizeof d.name);
            std::memcpy(d.id, all[i].id, sizeof d.id);
        }
        ctx.n = n;
        return ST_SUCCESS;
    }

    // Each GPU's first figures: its counter, or else its first power reading.
    static state_t first_readings(context &ctx) noexcept {
        gpu_text why;
        ulong now = monotonic_ns();
        for (size_t i = 0; i < ctx.n; ++i) {
            gpu_device &d = ctx.devs[i];
            ulong raw = 0;
            double step = 0;
            gpu_read r = ctx.lib.energy(d, &raw, &step, why);
            if (r == gpu_read::failed)
                return fail_init("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
            d.counter = r == gpu_read::ok;
            d.last_raw = raw;
            d.step_uj = step;
            d.last_change_ns = now;
            ulong uw = 0;
            if (!ctx.lib.power(d, &uw, why)) {
                if (!d.counter)
                    return fail_init("%s: GPU %u (%s) has no energy counter, and its power cannot be read: %s",
                                     B::plugin, d.index, d.name, why.s);
                continue;
            }
            d.power_mw.store(uw / 1000, std::memory_order_relaxed);
            if (!d.counter) {
                d.power.reading(monotonic_ns(), uw);
                d.power.set_stale_after((3UL * static_cast<ulong>(ctx.period_ms) + 2000) * 1000000UL);
            }
        }
        return ST_SUCCESS;
    }

    static state_t start(context &ctx) noexcept {
        if (state_t s = settings(ctx); s != ST_SUCCESS)
            return s;
        if (state_t s = open_library(ctx); s != ST_SUCCESS)
            return s;
        gpu_text why;
        if (!ctx.lib.init(why))
            return fail_init("%s: %s", B::plugin, why.s);
        ctx.initialised = true;
        if (state_t s = find_devices(ctx); s != ST_SUCCESS)
            return s;
        if (state_t s = first_readings(ctx); s != ST_SUCCESS)
            return s;
        const char *reason = nullptr;
        if (!ctx.poll.start(poll, &ctx, ctx.period_ms, &reason))
            return fail_init("%s: %s", B::plugin, reason);
        return ST_SUCCESS;
    }

    static void release(context *ctx) noexcept {
        ctx->poll.stop();
        if (ctx->initialised)
            ctx->lib.shutdown();
        ctx->devs.reset();
        if (ctx->dl != nullptr)
            dlclose(ctx->dl);
        delete ctx;
    }

  public:
    static inline single_instance<context, gpu_message_size> instance{B::plugin, fail, fail_init, start, release};
};

} // namespace

// The C entry points of a GPU plugin over gpu_plugin<B>.
#define ENERGY_GPU_PLUGIN_EXPORTS(B)                                                                              \
    extern "C" {                                                                                                  \
    ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) { return gpu_plugin<B>::instance.init(c); }              \
    ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) { return gpu_plugin<B>::instance.dispose(c); }        \
    ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) { return gpu_plugin<B>::datasize(size); }        \
    ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) { return gpu_plugin<B>::read(c, emj, nullptr); } \
    ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms) {                        \
        if (tms == nullptr)                                                                                       \
            return gpu_plugin<B>::fail.null_argument("energy_dc_time_read");                                     \
        return gpu_plugin<B>::read(c, emj, tms);                                                                  \
    }                                                                                                             \
    ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {                                                     \
        if (units == nullptr)                                                                                     \
            return gpu_plugin<B>::fail.null_argument("energy_units");                                            \
        *units = gpu_mj_per_j;                                                                                    \
        return ST_SUCCESS;                                                                                        \
    }                                                                                                             \
    ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {                      \
        return accumulated_growing(gpu_plugin<B>::fail, B::plugin, "mJ", e, init, end);                          \
    }                                                                                                             \
    ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e) { return gpu_plugin<B>::to_str(str, e); }  \
    ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) { return e == nullptr || word(e, 1) == 0 ? 1 : 0; } \
    ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info) {                      \
        return gpu_plugin<B>::source_info(c, info);                                                               \
    }                                                                                                             \
    }

#endif
