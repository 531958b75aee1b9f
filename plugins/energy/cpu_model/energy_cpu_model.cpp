// energy_cpu_model: a modelled DC energy for machines without energy counters (virtual machines,
// containers). It measures nothing: power follows CPU utilisation linearly,
//
//     power_w = idle_w + (max_w - idle_w) * u,   u = busy / (busy + idle)
//
// over the jiffies of the aggregate "cpu" line of /proc/stat since the previous read, with
// busy = user + nice + system + irq + softirq and idle = idle + iowait + steal (steal is time the
// hypervisor gave to others; guest time is already inside user and nice). Each dc_read reads
// /proc/stat and the monotonic clock and adds power_w times the time since the previous read to a
// cumulative counter. When the jiffies have not advanced since the previous read, the previous
// utilisation holds; before the first interval, the utilisation since boot.
//
// Defaults: idle 2 W and full load 6 W per logical CPU (the cpuN lines of /proc/stat).
// Environment:
//   ENERGY_CPU_MODEL_IDLE_W, ENERGY_CPU_MODEL_MAX_W  node-wide idle and full-load power in watts,
//                                                    each replacing its default; idle <= max
//   ENERGY_CPU_MODEL_STAT   another file in the format of /proc/stat
//   ENERGY_CPU_MODEL_CLOCK  a file whose content is the time in nanoseconds, read instead of the
//                           monotonic clock (for tests: write it in place, it stays open)
//
// Sample, 8-byte unsigned words (32 bytes): the energy in millijoules since energy_init, the
// clock in nanoseconds at the read, the power in milliwatts over the last interval, and the
// utilisation of that interval in parts per million. Unit: millijoules (1000 per joule).
// energy_dc_time_read also gives the clock in milliseconds. energy_to_str writes at most 160
// bytes. A context serves one thread at a time.
// energy_source_info: a model of the whole node after its supplies, whose input (the jiffies)
// steps at the kernel's clock tick; the energy itself moves at every read. Its most power
// (max_power_w) is the model's full-load power, which no step of it passes.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/plugin_adapter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *default_stat = "/proc/stat";
constexpr double default_idle_w_per_cpu = 2.0;
constexpr double default_max_w_per_cpu = 6.0;
constexpr double max_figure_w = 1e7;
constexpr size_t message_size = 2048;
// The aggregate line holds at most ten 20-digit counters.
constexpr size_t stat_read_size = 512;
constexpr size_t sample_words = 4;
constexpr uint mj_per_j = 1000;
constexpr size_t to_str_size = 160;

struct jiffies_t {
    ulong busy = 0;
    ulong idle = 0;
};

message_buffer<message_size> fail("energy_cpu_model");

// A watt figure from the environment: absent (true, *w untouched), valid (true) or invalid (false).
bool env_watts(const char *name, double *w) {
    const char *text = std::getenv(name);
    return text == nullptr || parse_figure(text, max_figure_w, w);
}

// Next decimal field of the line at *p; false at the end of the line.
bool next_field(const char *&p, const char *end, ulong *v) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    return take_decimal(p, end, v) == 0;
}

// The aggregate "cpu" line at the start of the file: one pread. 0 or an errno (EINVAL: bad format).
int read_jiffies(int fd, jiffies_t *j) {
    char buf[stat_read_size];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0)
        return errno;
    const char *end = static_cast<const char *>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (end == nullptr)
        end = buf + n;
    if (end - buf < 4 || std::memcmp(buf, "cpu ", 4) != 0)
        return EINVAL;
    // user nice system idle iowait irq softirq steal; older kernels stop after idle.
    ulong f[8] = {};
    const char *p = buf + 4;
    int fields = 0;
    while (fields < 8 && next_field(p, end, &f[fields]))
        ++fields;
    if (fields < 4)
        return EINVAL;
    j->busy = f[0] + f[1] + f[2] + f[5] + f[6];
    j->idle = f[3] + f[4] + f[7];
    return 0;
}

// Logical CPUs: the cpuN lines. 0 when the file cannot be read.
unsigned count_cpus(const char *path) {
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return 0;
    unsigned n = 0;
    // Position in the current line (up to 4) and whether it has begun with "cpu" so far: lines
    // such as "intr" run far longer than any buffer.
    int pos = 0;
    bool cpu_prefix = true;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            char ch = buf[i];
            if (ch == '\n') {
                pos = 0;
                cpu_prefix = true;
                continue;
            }
            if (pos < 3)
                cpu_prefix = cpu_prefix && ch == "cpu"[pos];
            else if (pos == 3 && cpu_prefix && ch >= '0' && ch <= '9')
                ++n;
            if (pos < 4)
                ++pos;
        }
    }
    std::fclose(f);
    return n;
}

// The time in nanoseconds: the monotonic clock or the injected clock file. 0 or an errno.
int read_clock(int clock_fd, ulong *ns) {
    if (clock_fd < 0) {
        *ns = monotonic_ns();
        return 0;
    }
    char buf[32];
    ssize_t n = pread(clock_fd, buf, sizeof buf - 1, 0);
    if (n < 0)
        return errno;
    buf[n] = '\0';
    const char *p = buf;
    if (!next_field(p, buf + n, ns))
        return EINVAL;
    return 0;
}

const char *error_text(int err) {
    return err == EINVAL ? "unexpected content" : std::strerror(err);
}

// The model: a power between idle and full load by the CPUs' busy share, integrated over the
// clock.
struct utilisation_model {
    double idle_w = 0;
    double max_w = 0;
    jiffies_t last;
    double utilisation = 0;
    double power_w = 0;
    ulong last_ns = 0;
    ulong energy_uj = 0;
    double energy_frac_uj = 0;

    // From the times since boot, before any step.
    void begin() {
        ulong total = last.busy + last.idle;
        utilisation = total == 0 ? 0.0 : static_cast<double>(last.busy) / static_cast<double>(total);
        power_w = idle_w + (max_w - idle_w) * utilisation;
    }

    void step(const jiffies_t &now, ulong ns) {
        // Counters that went back (a CPU taken offline) start a new baseline and keep the utilisation.
        if (now.busy >= last.busy && now.idle >= last.idle) {
            ulong busy = now.busy - last.busy;
            ulong total = busy + (now.idle - last.idle);
            if (total > 0) {
                utilisation = static_cast<double>(busy) / static_cast<double>(total);
                last = now;
            }
        } else {
            last = now;
        }
        power_w = idle_w + (max_w - idle_w) * utilisation;

        // A clock that went back adds nothing.
        ulong elapsed_ns = ns > last_ns ? ns - last_ns : 0;
        last_ns = std::max(ns, last_ns);
        energy_frac_uj += power_w * static_cast<double>(elapsed_ns) / 1000.0;
        double whole = std::floor(energy_frac_uj);
        energy_uj += static_cast<ulong>(whole);
        energy_frac_uj -= whole;
    }
};

class cpu_model_plugin {
  public:
    static constexpr const char *name = "energy_cpu_model";
    static constexpr uint unit = mj_per_j;
    static constexpr bool one_instance = false;
    static auto &fail() noexcept { return ::fail; }

    struct settings {
        char stat_path[1024] = {};
        double idle_w = 0;
        double max_w = 0;
        const char *clock = nullptr; // null: the monotonic clock
    };

    static state_t read_settings(settings &s) {
        const char *stat = std::getenv("ENERGY_CPU_MODEL_STAT");
        if (stat == nullptr || stat[0] == '\0')
            stat = default_stat;
        if (std::strlen(stat) >= sizeof s.stat_path)
            return ::fail("energy_cpu_model: ENERGY_CPU_MODEL_STAT is longer than %zu characters",
                          sizeof s.stat_path - 1);
        std::snprintf(s.stat_path, sizeof s.stat_path, "%s", stat);

        unsigned cpus = count_cpus(stat);
        // A file without cpuN lines still describes at least one CPU.
        double n = cpus == 0 ? 1.0 : cpus;
        s.idle_w = default_idle_w_per_cpu * n;
        s.max_w = default_max_w_per_cpu * n;
        if (!env_watts("ENERGY_CPU_MODEL_IDLE_W", &s.idle_w))
            return ::fail(
                "energy_cpu_model: ENERGY_CPU_MODEL_IDLE_W=\"%s\" is not a power in watts from 0 to %.0f",
                std::getenv("ENERGY_CPU_MODEL_IDLE_W"), max_figure_w);
        if (!env_watts("ENERGY_CPU_MODEL_MAX_W", &s.max_w))
            return ::fail(
                "energy_cpu_model: ENERGY_CPU_MODEL_MAX_W=\"%s\" is not a power in watts from 0 to %.0f",
                std::getenv("ENERGY_CPU_MODEL_MAX_W"), max_figure_w);
        if (s.idle_w > s.max_w)
            return ::fail(
                "energy_cpu_model: the idle power (%.2f W) is above the full-load power (%.2f W); set "
                "ENERGY_CPU_MODEL_IDLE_W and ENERGY_CPU_MODEL_MAX_W accordingly",
                s.idle_w, s.max_w);
        const char *clock = std::getenv("ENERGY_CPU_MODEL_CLOCK");
        if (clock != nullptr && clock[0] != '\0')
            s.clock = clock;
        return ST_SUCCESS;
    }

    state_t start(const settings &s) {
        std::memcpy(stat_path_, s.stat_path, sizeof stat_path_);
        model_.idle_w = s.idle_w;
        model_.max_w = s.max_w;
        stat_fd_ = open(stat_path_, O_RDONLY | O_CLOEXEC);
        int err = stat_fd_ < 0 ? errno : read_jiffies(stat_fd_, &model_.last);
        if (err != 0)
            return ::fail("energy_cpu_model: cannot read the CPU times of %s: %s", stat_path_,
                          error_text(err));
        model_.begin();

        if (s.clock != nullptr) {
            clock_fd_ = open(s.clock, O_RDONLY | O_CLOEXEC);
            if (clock_fd_ < 0)
                return ::fail("energy_cpu_model: cannot open ENERGY_CPU_MODEL_CLOCK=%s: %s", s.clock,
                              std::strerror(errno));
        }
        if (int e = read_clock(clock_fd_, &model_.last_ns); e != 0)
            return ::fail("energy_cpu_model: cannot read the clock file %s: %s",
                          s.clock != nullptr ? s.clock : "", error_text(e));
        return ST_SUCCESS;
    }

    void stop() {
        close_fd(stat_fd_);
        close_fd(clock_fd_);
    }

    static size_t sample_size() { return sample_words * sizeof(ulong); }

    state_t read(edata_t emj, ulong *time_ms) {
        jiffies_t now;
        if (int err = read_jiffies(stat_fd_, &now); err != 0)
            return ::fail("energy_cpu_model: cannot read the CPU times of %s: %s", stat_path_,
                          error_text(err));
        ulong ns = 0;
        if (int err = read_clock(clock_fd_, &ns); err != 0)
            return ::fail("energy_cpu_model: cannot read the clock file: %s", error_text(err));

        model_.step(now, ns);

        set_word(emj, 0, model_.energy_uj / 1000);
        set_word(emj, 1, ns);
        set_word(emj, 2, static_cast<ulong>(std::llround(model_.power_w * 1000.0)));
        set_word(emj, 3, static_cast<ulong>(std::llround(model_.utilisation * 1e6)));
        if (time_ms != nullptr)
            *time_ms = ns / 1000000;
        return ST_SUCCESS;
    }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) {
        return accumulated_growing(::fail, name, "mJ", e, init, end);
    }

    static state_t to_str(char *str, size_t room, edata_t e) {
        ulong power_mw = word(e, 2);
        ulong ppm = word(e, 3);
        std::snprintf(str, std::min(room, to_str_size),
                      "model from CPU utilisation, not measured: %lu mJ, %lu.%03lu W at %lu.%01lu%% busy",
                      word(e, 0), power_mw / 1000, power_mw % 1000, ppm / 10000, ppm / 1000 % 10);
        return ST_SUCCESS;
    }

    void source(energy_source_info_t &full) const {
        full.scope = ENERGY_SCOPE_NODE_DC;
        full.method = ENERGY_METHOD_MODEL;
        long ticks = sysconf(_SC_CLK_TCK);
        full.source_period_us = ticks > 0 ? 1000000UL / static_cast<ulong>(ticks) : 0;
        full.age_ms = 0;
        full.resolution_uj = 1e6 / mj_per_j; // one millijoule, the sample's unit
        full.max_power_w = model_.max_w;
        append_origin(full, "model of %s", stat_path_);
    }

    static bool is_null(edata_t e) {
        for (size_t i = 0; i < sample_words; ++i)
            if (word(e, i) != 0)
                return false;
        return true;
    }

  private:
    int stat_fd_ = -1;
    int clock_fd_ = -1; // -1: the monotonic clock
    utilisation_model model_;
    char stat_path_[1024] = {};
};

} // namespace

ENERGY_PLUGIN_ADAPTER(cpu_model_plugin)
