// Helpers shared by the energy plugins we ship. Everything here has internal linkage, so a
// plugin exports no more than its energy_* operations; include it from the plugin's one source.

#ifndef PLUGINS_ENERGY_COMMON_PLUGIN_SUPPORT_HPP
#define PLUGINS_ENERGY_COMMON_PLUGIN_SUPPORT_HPP

#include <metrics/energy/energy_plugin.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstddef>
#include <new>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// A plugin's failure text. Each failure is formatted into the buffer, truncated to its size, and
// state_msg pointed at it: the text holds until the next failure through the same buffer.
template <size_t Size> class message_buffer {
  public:
    static constexpr size_t size = Size;

    // plugin: the name that leads the messages composed here, e.g. "energy_dummy".
    explicit constexpr message_buffer(const char *plugin) noexcept : plugin_(plugin) {}
    message_buffer(const message_buffer &) = delete;
    message_buffer &operator=(const message_buffer &) = delete;

    // Returns ST_ERROR.
    __attribute__((format(printf, 2, 3))) state_t operator()(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text_, sizeof text_, fmt, ap);
        va_end(ap);
        state_msg = text_;
        return ST_ERROR;
    }

    state_t null_argument(const char *function) noexcept {
        return (*this)("%s: %s received a null pointer", plugin_, function);
    }

    state_t null_context() noexcept {
        return (*this)("%s: the context is null (energy_init has not succeeded)", plugin_);
    }

    state_t no_memory() noexcept { return (*this)("%s: %s", plugin_, Generr.alloc_error); }

    // The last failure's text, empty before the first and after clear().
    const char *text() const noexcept { return text_; }
    void clear() noexcept { text_[0] = '\0'; }

  private:
    const char *plugin_;
    char text_[Size] = {};
};

// A plugin with one instance per process: its operations without a context (datasize,
// accumulated, to_str, is_null) use the instance that energy_init set up. start(Context &) sets
// a new context up, failing through fail_init; release(Context *) takes it down and deletes it.
// why_unnamed: "not initialised" gives why energy_init failed without the plugin's name that
// leads it, which the answer already names (some plugins' texts keep it, some drop it).
template <typename Context, size_t Size> class single_instance {
  public:
    using start_f = state_t (*)(Context &);
    using release_f = void (*)(Context *);

    constexpr single_instance(const char *plugin, message_buffer<Size> &fail, message_buffer<Size> &fail_init,
                              start_f start, release_f release, bool why_unnamed = false) noexcept
        : plugin_(plugin), fail_(fail), fail_init_(fail_init), start_(start), release_(release),
          why_unnamed_(why_unnamed) {}
    single_instance(const single_instance &) = delete;
    single_instance &operator=(const single_instance &) = delete;

    Context *get() const noexcept { return active_; }

    state_t init(void **c) noexcept {
        if (c == nullptr)
            return fail_init_.null_argument("energy_init");
        if (active_ != nullptr)
            return fail_("%s is already initialised in this process; energy_dispose it first", plugin_);
        auto *ctx = new (std::nothrow) Context;
        if (ctx == nullptr)
            return fail_init_.no_memory();
        if (state_t s = start_(*ctx); s != ST_SUCCESS) {
            release_(ctx);
            return s;
        }
        fail_init_.clear();
        active_ = ctx;
        *c = ctx;
        return ST_SUCCESS;
    }

    state_t dispose(void **c) noexcept {
        if (c == nullptr)
            return fail_.null_argument("energy_dispose");
        auto *ctx = static_cast<Context *>(*c);
        if (ctx == nullptr)
            return ST_SUCCESS;
        if (active_ == ctx)
            active_ = nullptr;
        release_(ctx);
        *c = nullptr;
        return ST_SUCCESS;
    }

    // Fails with why the last energy_init failed.
    state_t not_initialised() noexcept {
        const char *why = fail_init_.text();
        size_t name_len = std::strlen(plugin_);
        if (why_unnamed_ && std::strncmp(why, plugin_, name_len) == 0 && why[name_len] == ':' &&
            why[name_len + 1] == ' ')
            why += name_len + 2;
        return fail_("%s is not initialised: %s", plugin_,
                     why[0] != '\0' ? why : "energy_init has not succeeded");
    }

  private:
    const char *plugin_;
    message_buffer<Size> &fail_;
    message_buffer<Size> &fail_init_;
    start_f start_;
    release_f release_;
    bool why_unnamed_;
    Context *active_ = nullptr;
};

static_assert(offsetof(energy_source_info_t, max_power_w) ==
                  offsetof(energy_source_info_t, origin) + sizeof(energy_source_info_t::origin),
              "the record has no padding between its fields");
static_assert(sizeof(energy_source_info_t) == offsetof(energy_source_info_t, accuracy_w) + sizeof(double),
              "the record ends with its last field");

// energy_source_info's common part: checks the arguments, then copies from full the fields that
// lie wholly within info->size, as a caller built against an older, shorter record expects.
template <size_t Size>
state_t give_source_info(message_buffer<Size> &fail, const char *plugin, const void *context,
                         const energy_source_info_t &full, energy_source_info_t *info) noexcept {
    if (info == nullptr)
        return fail.null_argument("energy_source_info");
    if (context == nullptr)
        return fail.null_context();
    if (info->size < offsetof(energy_source_info_t, scope) + sizeof info->scope) {
        fail("%s: energy_source_info was given a record of %u bytes: set its size to "
             "sizeof(energy_source_info_t)",
             plugin, info->size);
        return ST_BAD_ARGUMENT;
    }
    // The fields' ends in order; the record has no padding between them.
    static constexpr size_t ends[] = {
        offsetof(energy_source_info_t, scope) + sizeof full.scope,
        offsetof(energy_source_info_t, components) + sizeof full.components,
        offsetof(energy_source_info_t, method) + sizeof full.method,
        offsetof(energy_source_info_t, flags) + sizeof full.flags,
        offsetof(energy_source_info_t, reserved) + sizeof full.reserved,
        offsetof(energy_source_info_t, source_period_us) + sizeof full.source_period_us,
        offsetof(energy_source_info_t, window_us) + sizeof full.window_us,
        offsetof(energy_source_info_t, age_ms) + sizeof full.age_ms,
        offsetof(energy_source_info_t, resolution_uj) + sizeof full.resolution_uj,
        offsetof(energy_source_info_t, origin) + sizeof full.origin,
        offsetof(energy_source_info_t, max_power_w) + sizeof full.max_power_w,
        offsetof(energy_source_info_t, accuracy_pct) + sizeof full.accuracy_pct,
        offsetof(energy_source_info_t, accuracy_w) + sizeof full.accuracy_w,
    };
    size_t end = sizeof info->size;
    for (size_t e : ends)
        if (e <= info->size)
            end = e;
    std::memcpy(reinterpret_cast<unsigned char *>(info) + sizeof info->size,
                reinterpret_cast<const unsigned char *>(&full) + sizeof full.size, end - sizeof full.size);
    return ST_SUCCESS;
}

// Appends to an origin text; what does not fit ends in "...", so a cut list shows as cut.
__attribute__((format(printf, 2, 3))) inline void append_origin(energy_source_info_t &info, const char *fmt, ...) {
    char *text = info.origin;
    size_t size = sizeof info.origin;
    size_t len = std::strlen(text);
    if (len + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text + len, size - len, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= size - len)
        std::memcpy(text + size - 4, "...", 4);
}

// Word i of a sample of 8-byte words. Samples come from the caller's buffers, so unaligned.
inline ulong word(const void *sample, size_t i) noexcept {
    ulong v;
    std::memcpy(&v, static_cast<const unsigned char *>(sample) + i * sizeof v, sizeof v);
    return v;
}

inline void set_word(void *sample, size_t i, ulong v) noexcept {
    std::memcpy(static_cast<unsigned char *>(sample) + i * sizeof v, &v, sizeof v);
}

// For plugins whose sample's second word is the clock of its reading: 0 only in a sample never
// read.
inline bool never_read(const void *sample) noexcept {
    return word(sample, 1) == 0;
}

// energy_accumulated of a plugin whose first word is a counter that only grows: a smaller second
// reading is an older or a foreign sample. unit names the counter's unit in the message.
template <size_t Size>
state_t accumulated_growing(message_buffer<Size> &fail, const char *plugin, const char *unit, ulong *e,
                            edata_t init, edata_t end) noexcept {
    if (e == nullptr || init == nullptr || end == nullptr)
        return fail.null_argument("energy_accumulated");
    ulong first = word(init, 0);
    ulong second = word(end, 0);
    if (second < first)
        return fail("%s: the second sample (%lu %s) is below the first (%lu %s)", plugin, second, unit, first,
                    unit);
    *e = second - first;
    return ST_SUCCESS;
}

// A decimal figure from 0 to max, with nothing but white space after it, as the plugins take
// their settings from the environment. False for anything else, leaving *value untouched.
inline bool parse_figure(const char *text, double max, double *value) noexcept {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || errno != 0 || !std::isfinite(v) || v < 0 || v > max)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        ++end;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

// The digits at p (at least one) as an unsigned decimal, p left past those read. 0, EINVAL (no
// digit) or ERANGE (beyond 64 bits); *value is written only on success.
inline int take_decimal(const char *&p, const char *end, ulong *value) noexcept {
    if (p == end || *p < '0' || *p > '9')
        return EINVAL;
    ulong v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        ulong digit = static_cast<ulong>(*p - '0');
        if (v > (ULONG_MAX - digit) / 10)
            return ERANGE;
        v = v * 10 + digit;
    }
    *value = v;
    return 0;
}

// The items of a comma-separated setting, one at a time, empty ones included ("a,,b" has three);
// a comma at the end adds none.
class comma_list {
  public:
    explicit comma_list(const char *text) noexcept : p_(text) {}

    // The next item, not NUL-terminated, into item and len; false past the last.
    bool next(const char *&item, size_t &len) noexcept {
        if (*p_ == '\0')
            return false;
        const char *end = std::strchr(p_, ',');
        item = p_;
        len = end != nullptr ? static_cast<size_t>(end - p_) : std::strlen(p_);
        p_ += len;
        if (*p_ == ',')
            ++p_;
        return true;
    }

  private:
    const char *p_;
};

// Whether the item of len bytes is name, case by case or regardless of case.
inline bool item_is(const char *item, size_t len, const char *name, bool any_case = false) noexcept {
    if (std::strlen(name) != len)
        return false;
    return any_case ? strncasecmp(name, item, len) == 0 : std::strncmp(name, item, len) == 0;
}

// Room for a decimal 64-bit value and its newline, as sysfs writes counters.
constexpr size_t value_read_size = 32;

// A decimal counter as sysfs writes it: digits, then optional white space. 0 or an errno.
inline int parse_counter(const char *text, size_t len, ulong *value) noexcept {
    const char *p = text;
    const char *end = text + len;
    ulong v = 0;
    if (int err = take_decimal(p, end, &v); err != 0)
        return err;
    for (; p < end; ++p)
        if (*p != '\n' && *p != ' ' && *p != '\t' && *p != '\0')
            return EINVAL;
    *value = v;
    return 0;
}

// Reads the counter at the start of an open file: one pread. 0 or an errno.
inline int read_counter_fd(int fd, ulong *value) noexcept {
    char buf[value_read_size];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0)
        return errno;
    if (n == static_cast<ssize_t>(sizeof buf))
        return EINVAL;
    return parse_counter(buf, static_cast<size_t>(n), value);
}

// Reads a short text file, without its trailing white space. 0 or an errno.
inline int read_text(const char *path, char *text, size_t size) noexcept {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = pread(fd, text, size - 1, 0);
    int err = n < 0 ? errno : 0;
    close(fd);
    if (err != 0)
        return err;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' ' || text[len - 1] == '\t'))
        --len;
    text[len] = '\0';
    return 0;
}

inline const char *counter_error_text(int err) noexcept {
    return err == EINVAL ? "not a decimal counter" : err == ERANGE ? "out of range" : std::strerror(err);
}

inline ulong monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ulong>(ts.tv_sec) * 1000000000UL + static_cast<ulong>(ts.tv_nsec);
}

// Energy is never invented: a step of energy that implies more power than the source can draw is
// a reset or a fault, and adds nothing. The step's span is at least the source's own update period,
// since a counter that updates seldom moves by whole periods; the slack covers clocks and rounding.
struct step_bound {
    double max_power_w = 0; // 0 when unknown: every step is taken
    double period_s = 0;    // the source's update period, 0 when unknown
    double quantum_j = 0;   // one step of the source
    static constexpr double slack = 1.25;

    bool allows(double joules, double elapsed_s) const noexcept {
        if (!(joules >= 0) || !std::isfinite(joules))
            return false;
        if (!(max_power_w > 0))
            return true;
        return joules <= max_power_w * span(elapsed_s) * slack + quantum_j;
    }

    // The power the step implies, for the message of one that is refused.
    double power_w(double joules, double elapsed_s) const noexcept {
        double s = span(elapsed_s);
        return s > 0 ? joules / s : INFINITY;
    }

    double span(double elapsed_s) const noexcept { return elapsed_s > period_s ? elapsed_s : period_s; }
};

// Closes fd unless it is already closed (negative), and marks it closed.
inline void close_fd(int &fd) noexcept {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

#endif
