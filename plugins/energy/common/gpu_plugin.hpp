// What the GPU plugins share: a vendor library opened with dlopen at energy_init, the GPUs it
// shows (all, or those a setting lists) summed into one sample. A GPU with an energy counter is
// read at each energy_dc_read; one without has its power polled on the periodic monitor and
// integrated (power_integrator.hpp). The monitor also keeps every GPU's last power, for the text
// and for telling a frozen counter. Include after plugin_support.hpp, power_integrator.hpp and
// plugin_adapter.hpp; the plugin is ENERGY_PLUGIN_ADAPTER(gpu_plugin<B>) for a back end B.
//
// B gives the names (B::plugin, B::library, B::library_env, B::devices_env, B::period_env,
// B::timeout_env, B::max_watts_env, B::missing_hint, B::origin, B::window_us), B::call_names (by gpu_op)
// and, on an object of it (a plain table of the library's calls, copied onto the calls' thread):
//   bool bind(void *dl, text &why)                     the library's calls, by name
//   bool init(text &why), void shutdown()
//   bool count(unsigned *n, text &why)
//   bool describe(gpu_device &d, text &why)            d.index set: handle, name, id
//   gpu_read energy(const gpu_device &d, ulong *raw, double *step_uj, text &why)
//   bool power(const gpu_device &d, ulong *uw, text &why)
//   bool limit(const gpu_device &d, double *watts, text &why)   0 W where the library gives none
// where text is gpu_text; every failure text carries the library's own words.
//
// Every call into the library is made on one thread of the plugin's and waited for within the
// timeout setting (ten times that for the library's init): a call that does not answer fails its
// caller with why, and every later call fails at once until it returns. A step of a counter that
// implies more than its GPU's power limit (or, where the library gives none, the max-watts setting)
// is a reset: it adds nothing, and energy_accumulated refuses the pair whose second sample saw it.
//
// Sample, 8-byte words: the energy in mJ since energy_init, the monotonic clock in ms, the power
// of the selected GPUs in mW, flags (gpu_flag_*), the number of GPUs n; then per GPU its energy in
// mJ, its last power in mW and its flags. Unit: millijoules. A GPU that fails makes
// energy_dc_read fail with its index and the library's text; the same handle is asked again at
// the next read, and the counter's step over the gap counts in full.

#ifndef PLUGINS_ENERGY_COMMON_GPU_PLUGIN_HPP
#define PLUGINS_ENERGY_COMMON_GPU_PLUGIN_HPP

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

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
// Each call into the library is waited for this long; its init, ten times as long.
constexpr int gpu_default_timeout_ms = 2000;
constexpr int gpu_min_timeout_ms = 10;
constexpr int gpu_max_timeout_ms = 600000;
constexpr ulong gpu_init_timeout_factor = 10;
// The bound of a GPU whose library gives no power limit; the largest boards draw some 1.5 kW.
constexpr double gpu_default_max_w = 2000;
// Beyond these no GPU goes: a limit or a power above, a resolution outside, is a fault.
constexpr double gpu_plausible_w = 100000;
constexpr double gpu_max_resolution_uj = 1e6;
// The counters move at their own pace, on some boards once a second: a step is judged over that.
constexpr double gpu_counter_period_s = 1.0;

// The counter went back since the previous read (a driver reload): that step added nothing.
constexpr ulong gpu_flag_went_back = 0x1;
// The counter stands still while the GPU draws power.
constexpr ulong gpu_flag_frozen = 0x2;
// The counter rose further than the GPU's power could take it: a reset, that step added nothing.
constexpr ulong gpu_flag_jumped = 0x4;
constexpr ulong gpu_flags_reset = gpu_flag_went_back | gpu_flag_jumped;

enum class gpu_read { ok, unsupported, failed };

// The library's calls, named in the text of one that does not answer.
// energies: the counters of several GPUs in one call, under energy's name.
enum class gpu_op { init, shutdown, count, describe, energy, power, limit, energies };
constexpr size_t gpu_op_count = 7;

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
    double max_w = 0; // the bound on its power; 0: none
    // The reader's: the counter's last raw value and the energy counted since energy_init.
    ulong last_raw = 0;
    double step_uj = 0;
    double energy_uj = 0;
    ulong last_read_ns = 0;
    ulong last_change_ns = 0;
    ulong flags = 0;
    ulong backs = 0;
    ulong jumps = 0;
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

// A call the library may lack: null then. True, for a chain of binds.
template <typename F> bool gpu_optional_call(void *dl, const char *name, F &f) noexcept {
    f = reinterpret_cast<F>(dlsym(dl, name));
    return true;
}

// The plugin's settings, read from its environment at energy_init.
template <class B> struct gpu_settings {
    char library[4096] = {};
    bool library_named = false;
    char devices[1024] = {};
    int period_ms = gpu_default_period_ms;
    int timeout_ms = gpu_default_timeout_ms;
    double max_w = gpu_default_max_w;

    static state_t milliseconds(const char *name, int min, int max, int *ms,
                                gpu_messages &fail_init) noexcept {
        const char *text = std::getenv(name);
        if (text == nullptr)
            return ST_SUCCESS;
        double v = 0;
        if (!parse_figure(text, max, &v) || v < min || v != std::floor(v))
            return fail_init("%s: %s=\"%s\" is not a whole number of milliseconds from %d to %d", B::plugin,
                             name, text, min, max);
        *ms = static_cast<int>(v);
        return ST_SUCCESS;
    }

    state_t read(gpu_messages &fail_init) noexcept {
        if (state_t s =
                milliseconds(B::period_env, gpu_min_period_ms, gpu_max_period_ms, &period_ms, fail_init);
            s != ST_SUCCESS)
            return s;
        if (state_t s =
                milliseconds(B::timeout_env, gpu_min_timeout_ms, gpu_max_timeout_ms, &timeout_ms, fail_init);
            s != ST_SUCCESS)
            return s;
        const char *watts = std::getenv(B::max_watts_env);
        if (watts != nullptr && !parse_figure(watts, gpu_plausible_w, &max_w))
            return fail_init("%s: %s=\"%s\" is not a power in watts from 0 (no bound) to %.0f", B::plugin,
                             B::max_watts_env, watts, gpu_plausible_w);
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

// One call into the library, with what it takes and what it gives: the calls' thread works on
// its own copy, so that a call that returns late writes nowhere its caller has left.
struct gpu_call {
    gpu_op op = gpu_op::count;
    unsigned index = 0;
    void *handle = nullptr;
    bool ok = false;
    gpu_read read = gpu_read::failed;
    ulong raw = 0;
    double step_uj = 0;
    ulong uw = 0;
    unsigned count = 0;
    double watts = 0;
    char name[gpu_name_size] = {};
    char id[gpu_name_size] = {};
    gpu_text why;
    // energies: the GPUs in order, read up to the first that fails (at), their raw values and steps;
    // taken: how many of those came back (none when the call did not answer).
    size_t n = 0;
    size_t at = 0;
    size_t taken = 0;
    unsigned indices[gpu_max_devices] = {};
    void *handles[gpu_max_devices] = {};
    ulong raws[gpu_max_devices] = {};
    double steps[gpu_max_devices] = {};
};

inline void gpu_deadline(timespec *t, ulong ms) noexcept {
    clock_gettime(CLOCK_MONOTONIC, t);
    ulong ns = static_cast<ulong>(t->tv_nsec) + (ms % 1000) * 1000000UL;
    t->tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000UL);
    t->tv_nsec = static_cast<long>(ns % 1000000000UL);
}

// The thread that makes the library's calls. Callers take turns; each waits for its call within
// a bound. A call that overruns it is left to finish: until it does, every call fails at once.
// The shared part is the thread's as much as the owner's: whichever leaves last frees it.
template <class B> class gpu_worker {
    static_assert(std::size(B::call_names) == gpu_op_count, "a name for every call");

  public:
    gpu_worker() noexcept = default;
    gpu_worker(const gpu_worker &) = delete;
    gpu_worker &operator=(const gpu_worker &) = delete;
    ~gpu_worker() { stop(); }

    bool start(const B &calls, gpu_text &why) noexcept {
        auto *sh = new (std::nothrow) shared;
        if (sh == nullptr)
            return why("%s", Generr.alloc_error);
        sh->calls = calls;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&sh->cond, &attr);
        pthread_condattr_destroy(&attr);
        pthread_mutex_init(&sh->lock, nullptr);
        // Every signal blocked on it: the host's handlers run on the host's threads.
        sigset_t all;
        sigset_t caller;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &caller);
        int err = pthread_create(&thread_, nullptr, work, sh);
        pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        if (err != 0) {
            destroy(sh);
            return why("cannot start the thread of the library's calls: %s", std::strerror(err));
        }
        sh_ = sh;
        return true;
    }

    // Makes c on the thread within ms; false with c.why when it did not answer in time or the
    // library is still in an earlier call that did not.
    bool run(gpu_call &c, ulong ms) noexcept {
        if (sh_ == nullptr)
            return c.why("the library's calls have no thread");
        shared &sh = *sh_;
        timespec deadline{};
        gpu_deadline(&deadline, ms);
        pthread_mutex_lock(&sh.lock);
        // Another caller's call (the monitor's, or a read's) goes first, and its caller takes its
        // answer before the next call is put in its place.
        int err = 0;
        while ((sh.asked != sh.done || sh.taken != sh.done) && !sh.overran && err == 0)
            err = pthread_cond_timedwait(&sh.cond, &sh.lock, &deadline);
        if (sh.asked == sh.done && sh.taken != sh.done) {
            pthread_mutex_unlock(&sh.lock);
            return c.why("%s was not made: the library's thread is still busy after %lu ms", call_name(c.op), ms);
        }
        if (sh.asked != sh.done) {
            ulong since_ms = (monotonic_ns() - sh.since_ns) / 1000000;
            gpu_op op = sh.call.op;
            unsigned index = sh.current.load(std::memory_order_relaxed);
            pthread_mutex_unlock(&sh.lock);
            bool on_gpu = op != gpu_op::init && op != gpu_op::shutdown && op != gpu_op::count;
            char gpu[32] = "";
            if (on_gpu)
                std::snprintf(gpu, sizeof gpu, " on GPU %u", index);
            return c.why("%s%s has not returned for %lu ms: the library does not answer", call_name(op), gpu,
                         since_ms);
        }
        sh.call = c;
        sh.current.store(c.op == gpu_op::energies ? c.indices[0] : c.index, std::memory_order_relaxed);
        sh.since_ns = monotonic_ns();
        ulong mine = ++sh.asked;
        pthread_cond_broadcast(&sh.cond);
        err = 0;
        while (sh.done < mine && err == 0)
            err = pthread_cond_timedwait(&sh.cond, &sh.lock, &deadline);
        if (sh.done < mine) {
            sh.overran = true;
            sh.abandoned = mine;
            unsigned index = sh.current.load(std::memory_order_relaxed);
            pthread_mutex_unlock(&sh.lock);
            for (c.at = 0; c.at < c.n && c.indices[c.at] != index; ++c.at)
                ;
            return c.why("%s did not answer within %lu ms", call_name(c.op), ms);
        }
        c = sh.call;
        sh.taken = mine;
        pthread_cond_broadcast(&sh.cond);
        pthread_mutex_unlock(&sh.lock);
        return c.ok;
    }

    // Ends the thread; false when a call is still in the library, which must then stay open.
    bool stop() noexcept {
        if (sh_ == nullptr)
            return true;
        shared *sh = sh_;
        sh_ = nullptr;
        pthread_mutex_lock(&sh->lock);
        sh->quit = true;
        bool idle = sh->asked == sh->done;
        sh->orphaned = !idle;
        pthread_cond_broadcast(&sh->cond);
        pthread_mutex_unlock(&sh->lock);
        if (!idle) {
            // The thread goes on into our code when the call returns: this object stays loaded.
            pin_self();
            pthread_detach(thread_);
            return false;
        }
        pthread_join(thread_, nullptr);
        destroy(sh);
        return true;
    }

  private:
    struct shared {
        pthread_mutex_t lock;
        pthread_cond_t cond;
        B calls;
        gpu_call call;
        gpu_device dev; // the thread's, for the calls that take a GPU
        std::atomic<unsigned> current{0}; // the GPU of the call in the library
        ulong asked = 0, done = 0;
        ulong taken = 0;     // the last call whose answer its caller has taken
        ulong abandoned = 0; // the last call whose caller stopped waiting
        ulong since_ns = 0;
        bool overran = false; // the call in the library has outlived its caller's wait
        bool quit = false;
        bool orphaned = false; // the owner has gone: the thread frees this
    };

    static const char *call_name(gpu_op op) noexcept {
        return B::call_names[static_cast<size_t>(op == gpu_op::energies ? gpu_op::energy : op)];
    }

    static void destroy(shared *sh) noexcept {
        pthread_cond_destroy(&sh->cond);
        pthread_mutex_destroy(&sh->lock);
        delete sh;
    }

    static void pin_self() noexcept {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&gpu_worker::work), &info) != 0 && info.dli_fname != nullptr)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }

    static void execute(shared &sh) noexcept {
        gpu_call &c = sh.call;
        gpu_device &d = sh.dev;
        d.index = c.index;
        d.handle = c.handle;
        c.why.s[0] = '\0';
        switch (c.op) {
        case gpu_op::init: c.ok = sh.calls.init(c.why); break;
        case gpu_op::shutdown:
            sh.calls.shutdown();
            c.ok = true;
            break;
        case gpu_op::count: c.ok = sh.calls.count(&c.count, c.why); break;
        case gpu_op::describe:
            c.ok = sh.calls.describe(d, c.why);
            c.handle = d.handle;
            std::memcpy(c.name, d.name, sizeof c.name);
            std::memcpy(c.id, d.id, sizeof c.id);
            break;
        case gpu_op::energy:
            c.read = sh.calls.energy(d, &c.raw, &c.step_uj, c.why);
            c.ok = c.read == gpu_read::ok;
            break;
        case gpu_op::energies:
            c.ok = true;
            for (c.at = 0; c.at < c.n && c.ok; ++c.at) {
                d.index = c.indices[c.at];
                d.handle = c.handles[c.at];
                sh.current.store(d.index, std::memory_order_relaxed);
                c.read = sh.calls.energy(d, &c.raws[c.at], &c.steps[c.at], c.why);
                c.ok = c.read == gpu_read::ok;
            }
            c.at -= c.ok ? 0 : 1;
            c.taken = c.at;
            break;
        case gpu_op::power: c.ok = sh.calls.power(d, &c.uw, c.why); break;
        case gpu_op::limit: c.ok = sh.calls.limit(d, &c.watts, c.why); break;
        }
    }

    static void *work(void *arg) noexcept {
        auto *sh = static_cast<shared *>(arg);
        pthread_mutex_lock(&sh->lock);
        for (;;) {
            while (!sh->quit && sh->asked == sh->done)
                pthread_cond_wait(&sh->cond, &sh->lock);
            if (sh->asked == sh->done)
                break;
            pthread_mutex_unlock(&sh->lock);
            execute(*sh);
            pthread_mutex_lock(&sh->lock);
            sh->done = sh->asked;
            if (sh->abandoned == sh->done)
                sh->taken = sh->done; // nobody comes for this answer
            sh->overran = false;
            pthread_cond_broadcast(&sh->cond);
        }
        bool orphaned = sh->orphaned;
        pthread_mutex_unlock(&sh->lock);
        if (orphaned)
            destroy(sh);
        return nullptr;
    }

    shared *sh_ = nullptr;
    pthread_t thread_{};
};

// The vendor library: opened, its calls bound and made on their thread, initialised; shut down
// and closed in that order. Its calls have B's names and fill the same figures.
template <class B> class gpu_library {
  public:
    state_t open(const gpu_settings<B> &s, gpu_messages &fail_init) noexcept {
        timeout_ms_ = static_cast<ulong>(s.timeout_ms);
        dl_ = dlopen(s.library, RTLD_NOW | RTLD_LOCAL);
        if (dl_ == nullptr) {
            const char *why = dlerror();
            if (s.library_named)
                return fail_init("%s: cannot open %s (%s): %s", B::plugin, s.library, B::library_env,
                                 why != nullptr ? why : "unknown reason");
            return fail_init("%s: %s: %s", B::plugin, why != nullptr ? why : s.library, B::missing_hint);
        }
        gpu_text why;
        B calls;
        if (!calls.bind(dl_, why))
            return fail_init("%s: %s%s%s%s: %s", B::plugin, s.library, s.library_named ? " (" : "",
                             s.library_named ? B::library_env : "", s.library_named ? ")" : "", why.s);
        if (!worker_.start(calls, why))
            return fail_init("%s: %s", B::plugin, why.s);
        return ST_SUCCESS;
    }

    state_t init(gpu_messages &fail_init) noexcept {
        gpu_call c;
        c.op = gpu_op::init;
        if (!worker_.run(c, timeout_ms_ * gpu_init_timeout_factor))
            return fail_init("%s: %s", B::plugin, c.why.s);
        initialised_ = true;
        return ST_SUCCESS;
    }

    void shutdown() noexcept {
        if (initialised_) {
            gpu_call c;
            c.op = gpu_op::shutdown;
            worker_.run(c, timeout_ms_);
        }
        initialised_ = false;
    }

    void close() noexcept {
        // A library still in a call stays open: the call returns into it.
        if (worker_.stop() && dl_ != nullptr)
            dlclose(dl_);
        dl_ = nullptr;
    }

    bool count(unsigned *n, gpu_text &why) noexcept {
        gpu_call c;
        c.op = gpu_op::count;
        bool ok = call(c, why);
        *n = c.count;
        return ok;
    }

    bool describe(gpu_device &d, gpu_text &why) noexcept {
        gpu_call c = on(gpu_op::describe, d);
        if (!call(c, why))
            return false;
        d.handle = c.handle;
        std::memcpy(d.name, c.name, sizeof d.name);
        std::memcpy(d.id, c.id, sizeof d.id);
        return true;
    }

    gpu_read energy(const gpu_device &d, ulong *raw, double *step_uj, gpu_text &why) noexcept {
        gpu_call c = on(gpu_op::energy, d);
        c.step_uj = *step_uj;
        if (!call(c, why))
            return c.read == gpu_read::unsupported ? gpu_read::unsupported : gpu_read::failed;
        *raw = c.raw;
        *step_uj = c.step_uj;
        return gpu_read::ok;
    }

    // The counters of the GPUs in c.indices and c.handles (c.n of them), in one call: those before
    // c.at read, c.at the one that failed where it returns false.
    bool energies(gpu_call &c) noexcept {
        c.op = gpu_op::energies;
        c.at = c.taken = 0;
        c.read = gpu_read::failed;
        return worker_.run(c, timeout_ms_);
    }

    bool power(const gpu_device &d, ulong *uw, gpu_text &why) noexcept {
        gpu_call c = on(gpu_op::power, d);
        if (!call(c, why))
            return false;
        *uw = c.uw;
        return true;
    }

    bool limit(const gpu_device &d, double *watts, gpu_text &why) noexcept {
        gpu_call c = on(gpu_op::limit, d);
        if (!call(c, why))
            return false;
        *watts = c.watts;
        return true;
    }

  private:
    static gpu_call on(gpu_op op, const gpu_device &d) noexcept {
        gpu_call c;
        c.op = op;
        c.index = d.index;
        c.handle = d.handle;
        return c;
    }

    bool call(gpu_call &c, gpu_text &why) noexcept {
        if (worker_.run(c, timeout_ms_))
            return true;
        std::memcpy(why.s, c.why.s, sizeof why.s);
        return false;
    }

    void *dl_ = nullptr;
    bool initialised_ = false;
    ulong timeout_ms_ = gpu_default_timeout_ms;
    gpu_worker<B> worker_;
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

// Millijoules of a figure in microjoules, within what a word holds.
inline ulong gpu_mj(double uj) noexcept {
    constexpr double most = 18446744073709549568.0; // the largest double below 2^64
    double mj = uj / 1000.0;
    if (!(mj >= 0))
        return 0;
    return mj >= most ? ULONG_MAX : static_cast<ulong>(mj);
}

// A counter's resolution that a GPU can have.
inline bool gpu_plausible_step(double step_uj) noexcept {
    return step_uj > 0 && step_uj <= gpu_max_resolution_uj;
}

// A counter's new raw value taken into its GPU's energy, with what the step says of the counter.
// The difference is taken modulo 2^64, a wrap's true step; a drop or a rise beyond the GPU's
// bound is a reset. Without a bound a drop is still one, and a wrap cannot be told from it.
inline void gpu_count_step(gpu_device &d, ulong raw, double step, ulong now) noexcept {
    d.flags &= ~(gpu_flags_reset | gpu_flag_frozen);
    const ulong diff = raw - d.last_raw;
    const double uj = static_cast<double>(diff) * step;
    const double elapsed_s = static_cast<double>(now - d.last_read_ns) / 1e9;
    const step_bound bound{d.max_w, gpu_counter_period_s, step / 1e6};
    const bool allowed = bound.allows(uj / 1e6, elapsed_s);
    if (raw < d.last_raw && !(d.max_w > 0 && allowed)) {
        // A reload restarted the counter: this step adds nothing, the next ones count on.
        d.flags |= gpu_flag_went_back;
        ++d.backs;
        d.last_change_ns = now;
    } else if (diff != 0 && !allowed) {
        d.flags |= gpu_flag_jumped;
        ++d.jumps;
        d.last_change_ns = now;
    } else if (diff != 0) {
        d.energy_uj += uj;
        d.last_change_ns = now;
    } else if (now - d.last_change_ns > gpu_frozen_after_ns &&
               d.power_mw.load(std::memory_order_relaxed) > gpu_frozen_min_mw) {
        d.flags |= gpu_flag_frozen;
    }
    d.last_raw = raw;
    d.step_uj = step;
    d.last_read_ns = now;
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
    state_t find(gpu_library<B> &lib, const char *list, gpu_messages &fail_init) noexcept {
        gpu_text why;
        unsigned count = 0;
        if (!lib.count(&count, why))
            return fail_init("%s: %s", B::plugin, why.s);
        if (count == 0)
            return fail_init("%s: the library finds no GPU on this node", B::plugin);
        if (count > gpu_max_devices) {
            std::fprintf(stderr, "%s: the library shows %u GPUs; only the first %zu are read\n", B::plugin,
                         count, gpu_max_devices);
            count = gpu_max_devices;
        }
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

    // Each GPU's bound: the largest power limit the library gives, or else the setting's.
    state_t limits(gpu_library<B> &lib, double fallback_w, gpu_messages &fail_init) noexcept {
        gpu_text why;
        for (size_t i = 0; i < n_; ++i) {
            gpu_device &d = devs_[i];
            double w = 0;
            if (!lib.limit(d, &w, why))
                return fail_init("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
            if (!(w >= 0 && w <= gpu_plausible_w))
                return fail_init("%s: GPU %u (%s): the library gives a power limit of %g W, which no GPU has",
                                 B::plugin, d.index, d.name, w);
            d.max_w = w > 0 ? w : fallback_w;
        }
        return ST_SUCCESS;
    }

    // Each GPU's first figures: its counter, or else its first power reading.
    state_t first_readings(gpu_library<B> &lib, int period_ms, gpu_messages &fail_init) noexcept {
        gpu_text why;
        ulong now = monotonic_ns();
        for (size_t i = 0; i < n_; ++i) {
            gpu_device &d = devs_[i];
            ulong raw = 0;
            double step = 0;
            gpu_read r = lib.energy(d, &raw, &step, why);
            if (r == gpu_read::failed)
                return fail_init("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
            if (r == gpu_read::ok && !gpu_plausible_step(step))
                return fail_init("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, step_text(step).s);
            d.counter = r == gpu_read::ok;
            d.last_raw = raw;
            d.step_uj = step;
            d.last_read_ns = now;
            d.last_change_ns = now;
            ulong uw = 0;
            if (!lib.power(d, &uw, why) || !plausible_power(d, uw, why)) {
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
            set_word(emj, w, gpu_mj(d.energy_uj));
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
        // The bound of the whole figure is known only where every GPU's is.
        full.max_power_w = 0;
        for (size_t i = 0; i < n_ && (i == 0 || full.max_power_w > 0); ++i)
            full.max_power_w = devs_[i].max_w > 0 ? full.max_power_w + devs_[i].max_w : 0;
        append_origin(full, "%s", B::origin);
        for (size_t i = 0; i < n_; ++i)
            append_origin(full, "%s GPU %u%s%s", i == 0 ? "" : ",", devs_[i].index,
                          devs_[i].id[0] != '\0' ? " " : "", devs_[i].id);
    }

    static gpu_text step_text(double step_uj) noexcept {
        gpu_text t;
        t("the library gives a counter resolution of %g uJ, which is no plausible step (0 to %g uJ)", step_uj,
          gpu_max_resolution_uj);
        return t;
    }

    // A power reading that no GPU draws, or one above the GPU's bound, is a fault of the reading.
    static bool plausible_power(const gpu_device &d, ulong uw, gpu_text &why) noexcept {
        double w = static_cast<double>(uw) / 1e6;
        if (w > gpu_plausible_w || (d.max_w > 0 && w > d.max_w * step_bound::slack))
            return why("the library gives a power of %.3f W, more than %s", w,
                       d.max_w > 0 ? "the GPU's power limit allows" : "any GPU draws");
        return true;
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
            out(", its counter went back (driver reloaded): counted on from its new value, a reset that "
                "added nothing");
        if ((f & gpu_flag_jumped) != 0)
            out(", its counter jumped further than %.0f W could take it: counted on from its new value, a "
                "reset that added nothing",
                d.max_w);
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
        if (state_t st = devs_.find(library_, s.devices, fail_init_); st != ST_SUCCESS)
            return st;
        if (state_t st = devs_.limits(library_, s.max_w, fail_init_); st != ST_SUCCESS)
            return st;
        if (state_t st = devs_.first_readings(library_, period_ms_, fail_init_); st != ST_SUCCESS)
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
        // A sample paired with itself (its head alike) spans no step.
        if (e != nullptr && init != nullptr && end != nullptr && (word(end, 3) & gpu_flags_reset) != 0 &&
            std::memcmp(init, end, gpu_head_words * sizeof(ulong)) != 0)
            return fail_("%s: the second sample's read found a GPU's counter reset (%s): the step to it is "
                         "no measured energy, and this pair of samples gives none",
                         B::plugin,
                         (word(end, 3) & gpu_flag_jumped) != 0 ? "it jumped past its power limit"
                                                               : "it went back");
        return accumulated_growing(fail_, B::plugin, "mJ", e, init, end);
    }

    state_t read(edata_t emj, ulong *tms) noexcept {
        ulong now = monotonic_ns();
        double total_uj = 0;
        ulong total_mw = 0;
        ulong flags = 0;
        // Every counter in one call: one wait on the library's thread for the whole read.
        batch_.n = 0;
        for (size_t i = 0; i < devs_.size(); ++i) {
            if (!devs_[i].counter)
                continue;
            batch_of_[batch_.n] = i;
            batch_.indices[batch_.n] = devs_[i].index;
            batch_.handles[batch_.n] = devs_[i].handle;
            batch_.steps[batch_.n++] = devs_[i].step_uj;
        }
        // All are taken where it succeeds; else those before the one that failed, or none where the
        // call did not answer, and the read fails with that one's text.
        if (batch_.n > 0)
            library_.energies(batch_);
        const gpu_device &failed = devs_[batch_of_[std::min(batch_.at, batch_.n > 0 ? batch_.n - 1 : 0)]];
        for (size_t i = 0, k = 0; i < devs_.size(); ++i) {
            gpu_device &d = devs_[i];
            state_t s = !d.counter        ? read_integrated(d, now)
                        : k < batch_.taken ? take_counter(d, batch_.raws[k], batch_.steps[k], now)
                                           : counter_failed(failed, batch_.read, batch_.why);
            k += d.counter ? 1 : 0;
            if (s != ST_SUCCESS)
                return s;
            total_uj += d.energy_uj;
            total_mw += d.power_mw.load(std::memory_order_relaxed);
            flags |= d.flags;
        }
        set_word(emj, 0, gpu_mj(total_uj));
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
    state_t read_integrated(gpu_device &d, ulong now) noexcept {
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

    state_t counter_failed(const gpu_device &d, gpu_read r, const gpu_text &why) noexcept {
        if (r == gpu_read::unsupported)
            return fail_("%s: GPU %u (%s): its energy counter is no longer supported: %s", B::plugin, d.index,
                         d.name, why.s);
        return fail_("%s: GPU %u (%s): %s", B::plugin, d.index, d.name, why.s);
    }

    state_t take_counter(gpu_device &d, ulong raw, double step, ulong now) noexcept {
        if (!gpu_plausible_step(step))
            return fail_("%s: GPU %u (%s): %s", B::plugin, d.index, d.name,
                         gpu_devices<B>::step_text(step).s);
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
            if (!ctx.library_.power(d, &uw, ctx.poll_why_) ||
                !gpu_devices<B>::plausible_power(d, uw, ctx.poll_why_)) {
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
    gpu_call batch_;    // the reader's
    size_t batch_of_[gpu_max_devices] = {}; // the GPU of each place in batch_
};

} // namespace

#endif
