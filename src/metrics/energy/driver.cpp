#include <metrics/energy/driver.hpp>

#include <common/states.h>
#include <common/system/monitor.h>
#include <common/types/configuration/cluster_conf.h>
#include <common/utils/memory.hpp>
#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_node_internal.hpp>
#include <metrics/energy/plugin_symbols.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace zel::driver {

namespace {

constexpr const char *prog = "energy_node_test";

struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using sample_ptr = std::unique_ptr<unsigned char[], free_deleter>;

std::string message_or_none(const char *msg) {
    return msg != nullptr ? msg : "no message";
}

// "<code>: <message>", as every failure line shows a status.
std::string describe(state_t s, const std::string &msg) {
    return std::to_string(s) + ": " + msg;
}

// Copies arg into a field of `size` bytes, refusing what does not fit: a cut path names another file.
bool copy_argument(char *field, size_t size, const char *arg, const char *what) {
    size_t len = std::strlen(arg);
    if (len >= size) {
        std::fprintf(stderr, "%s: the %s is %zu characters long, at most %zu are accepted\n", prog, what, len,
                     size - 1);
        return false;
    }
    std::memcpy(field, arg, len + 1);
    return true;
}

// The loader's reason without the path it usually starts with: the line names the path first.
std::string loader_reason(const std::string &text, const std::string &path) {
    const std::string lead = path + ": ";
    return text.compare(0, lead.size(), lead) == 0 ? text.substr(lead.size()) : text;
}

// Why the plugin lacks operation `name`: a C++ export of that name means a missing extern "C".
std::string missing(const std::string &path, const char *name) {
    std::string text = std::string("it does not export ") + name;
    const std::string hint = zel::energy::cxx_linkage_hint(path, name);
    if (!hint.empty())
        text += " (" + hint + ")";
    return text;
}

// One stderr line per failing operation of the run, repeated only when its message changes.
class failure_lines {
  public:
    explicit failure_lines(const char *operation) noexcept : operation_(operation) {}

    // Notes the result of one call made at `when`; true when it failed.
    bool note(const std::string &when, state_t s) {
        if (s == ST_SUCCESS)
            return false;
        std::string text = describe(s, message_or_none(state_msg));
        if (text != last_) {
            std::fprintf(stderr, "%s: %s: %s failed (%s)\n", prog, when.c_str(), operation_, text.c_str());
            last_ = std::move(text);
        }
        return true;
    }

  private:
    const char *operation_;
    std::string last_;
};

// The line after failed reads: stdout divides the total by one interval, which would show a spike.
void spanned_total(const std::string &when, unsigned span_s, ulong total, uint unit) {
    const double avg_w = static_cast<double>(total) / (static_cast<double>(unit) * span_s);
    std::fprintf(stderr, "%s: %s holds the energy of %u s since the last good read: %.2lf W over that span\n",
                 prog, when.c_str(), span_s, avg_w);
}

} // namespace

int run(int argc, char *argv[], sleep_fn sleep_s) {
    if (argc <= 2) {
        // An execve with an empty argv leaves no program name to print.
        const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : prog;
        std::printf("usage:%s /zel_install_path/lib/plugins energy_plugin.so\n", name);
        return 0;
    }

    // Large enough that it does not belong on the stack.
    auto conf = std::make_unique<cluster_conf_t>();
    conf_install_t &install = conf->install;
    if (!copy_argument(install.dir_plug, sizeof install.dir_plug, argv[1], "plugin directory") ||
        !copy_argument(install.obj_ener, sizeof install.obj_ener, argv[2], "plugin file name"))
        return exit_bad_argument;
    const std::string plugin = zel::energy::plugin_path(install.dir_plug, install.obj_ener);

    monitor_init();

    ehandler_t eh{};
    const state_t init_state = energy_init(conf.get(), &eh);
    const std::string init_msg = init_state == ST_SUCCESS ? std::string() : message_or_none(state_msg);
    // The table as loaded: a null slot is an operation the plugin does not export.
    const energy_op ops = energy_ops;

    uint unit = 0;
    size_t size = 0;
    energy_units(&eh, &unit);
    const state_t size_state = energy_datasize(&eh, &size);
    const std::string size_msg = size_state == ST_SUCCESS ? std::string() : message_or_none(state_msg);
    std::printf("Energy units %u Energy size %u\n", unit, static_cast<unsigned>(size));
    std::fflush(stdout);

    if (!zel::energy::plugin_loaded()) {
        std::fprintf(stderr, "%s: cannot load %s: %s (%s)\n", prog, plugin.c_str(),
                     loader_reason(init_msg, plugin).c_str(), zel::energy::plugin_lookup_reminder);
        return exit_failed;
    }
    const std::string init_failure =
        "energy_init failed (" + describe(init_state, init_msg) + ")" +
        (ops.init == nullptr ? "; " + missing(plugin, "energy_init") : std::string());

    auto give_up = [&](int status) {
        if (init_state == ST_SUCCESS)
            energy_dispose(&eh);
        return status;
    };
    if (size_state != ST_SUCCESS || size == 0) {
        std::string why;
        if (ops.datasize == nullptr)
            why = missing(plugin, "energy_datasize");
        else if (size_state != ST_SUCCESS)
            why = "energy_datasize failed (" + describe(size_state, size_msg) + ")";
        else
            why = "energy_datasize reported 0 bytes";
        if (init_state != ST_SUCCESS) {
            // A size that fails for the reason init failed is said once.
            if (ops.datasize != nullptr && size_state != ST_SUCCESS && size_msg == init_msg)
                why = "energy_init and energy_datasize failed (" + describe(init_state, init_msg) + ")";
            else
                why += "; " + init_failure;
        }
        std::fprintf(stderr, "%s: %s gives no sample size: %s\n", prog, plugin.c_str(), why.c_str());
        return give_up(exit_failed);
    }

    sample_ptr first(zel::fits_in_memory(2, size) ? static_cast<unsigned char *>(std::calloc(1, size))
                                                  : nullptr);
    sample_ptr second(first ? static_cast<unsigned char *>(std::calloc(1, size)) : nullptr);
    if (!second) {
        std::fprintf(stderr, "%s: cannot allocate two samples of %zu bytes for %s\n", prog, size,
                     plugin.c_str());
        return give_up(exit_failed);
    }

    // The report stays as it is on stdout; stderr says when its figures are not measurements.
    bool failed = false;
    if (init_state != ST_SUCCESS) {
        std::fprintf(stderr, "%s: %s: %s: the figures that follow are not measurements\n", prog,
                     plugin.c_str(), init_failure.c_str());
        failed = true;
    }
    if (ops.dc_read == nullptr) {
        std::fprintf(stderr, "%s: %s: %s: every total will be 0 or stale\n", prog, plugin.c_str(),
                     missing(plugin, "energy_dc_read").c_str());
        failed = true;
    }
    if (ops.accumulated == nullptr) {
        std::fprintf(stderr, "%s: %s: %s: every total will be 0\n", prog, plugin.c_str(),
                     missing(plugin, "energy_accumulated").c_str());
        failed = true;
    }
    if (ops.units == nullptr)
        std::fprintf(stderr, "%s: %s: %s: the unit 1 is assumed\n", prog, plugin.c_str(),
                     missing(plugin, "energy_units").c_str());

    // A missing operation is said once above, not at every call.
    failure_lines read_failures("energy_dc_read");
    failure_lines accumulate_failures("energy_accumulated");
    // True when the read succeeded.
    auto read = [&](const std::string &when, unsigned char *sample) {
        const state_t s = energy_dc_read(&eh, sample);
        if (ops.dc_read != nullptr && read_failures.note(when, s)) {
            failed = true;
            return false;
        }
        return true;
    };

    // The interval of the last good read (0: the first sample), so that an interval after failed
    // reads can say that its total holds their energy too; none before a first good read.
    int last_good = read("first sample", first.get()) ? 0 : -1;
    for (unsigned i = 0; i < interval_count; ++i) {
        sleep_s(interval_s);
        const int n = static_cast<int>(i) + 1;
        const std::string when = "interval " + std::to_string(n);
        const bool read_ok = read(when, second.get());
        ulong total = 0;
        const state_t acc = energy_accumulated(nullptr, &total, first.get(), second.get());
        if (ops.accumulated != nullptr && accumulate_failures.note(when, acc))
            failed = true;
        if (read_ok && ops.dc_read != nullptr) {
            if (acc == ST_SUCCESS && last_good >= 0 && n - last_good > 1)
                spanned_total(when, static_cast<unsigned>(n - last_good) * interval_s, total, unit);
            last_good = n;
        }
        // In double: unit * 5 in 32 bits would wrap for units above 858993459.
        double avg_w = static_cast<double>(total) / (static_cast<double>(unit) * interval_s);
        std::printf("Total energy %lu mj. Avg Power %.2lf W\n", total, avg_w);
        // Line by line, so that a pipe shows each interval as it comes.
        std::fflush(stdout);
        std::memcpy(first.get(), second.get(), size);
    }

    state_t disposed = energy_dispose(&eh);
    std::printf("energy_dispose %d\n", disposed);
    std::fflush(stdout);
    return failed ? exit_failed : 0;
}

} // namespace zel::driver
