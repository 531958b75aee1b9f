#include <metrics/energy/driver.hpp>

#include <common/states.h>
#include <common/system/monitor.h>
#include <common/types/configuration/cluster_conf.h>
#include <common/utils/memory.hpp>
#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_node.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace zel::driver {

namespace {

constexpr const char *prog = "energy_node_test";

struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using sample_ptr = std::unique_ptr<unsigned char[], free_deleter>;

const char *message_or_none(const char *msg) {
    return msg ? msg : "no message";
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

} // namespace

int run(int argc, char *argv[], sleep_fn sleep_s) {
    if (argc <= 2) {
        std::printf("usage:%s /zel_install_path/lib/plugins energy_plugin.so\n", argv[0]);
        return 0;
    }

    // Large enough that it does not belong on the stack.
    auto conf = std::make_unique<cluster_conf_t>();
    conf_install_t &install = conf->install;
    if (!copy_argument(install.dir_plug, sizeof install.dir_plug, argv[1], "plugin directory") ||
        !copy_argument(install.obj_ener, sizeof install.obj_ener, argv[2], "plugin file name"))
        return exit_bad_argument;
    const std::string plugin = std::string(install.dir_plug) + "/energy/" + install.obj_ener;

    monitor_init();

    ehandler_t eh{};
    state_t init_state = energy_init(conf.get(), &eh);
    std::string init_msg = init_state == ST_SUCCESS ? std::string() : message_or_none(state_msg);

    uint unit = 0;
    size_t size = 0;
    energy_units(&eh, &unit);
    state_t size_state = energy_datasize(&eh, &size);
    std::printf("Energy units %u Energy size %u\n", unit, static_cast<unsigned>(size));
    std::fflush(stdout);

    auto give_up = [&](int status) {
        if (init_state == ST_SUCCESS)
            energy_dispose(&eh);
        return status;
    };
    if (size_state != ST_SUCCESS || size == 0) {
        std::string why =
            size_state != ST_SUCCESS ? message_or_none(state_msg) : "the plugin reported 0 bytes";
        if (init_state != ST_SUCCESS)
            why += " (energy_init: " + init_msg + ")";
        std::fprintf(stderr, "%s: %s gives no sample size: %s\n", prog, plugin.c_str(), why.c_str());
        return give_up(exit_no_samples);
    }

    sample_ptr first(zel::fits_in_memory(2, size) ? static_cast<unsigned char *>(std::calloc(1, size))
                                                  : nullptr);
    sample_ptr second(first ? static_cast<unsigned char *>(std::calloc(1, size)) : nullptr);
    if (!second) {
        std::fprintf(stderr, "%s: cannot allocate two samples of %zu bytes for %s\n", prog, size,
                     plugin.c_str());
        return give_up(exit_no_samples);
    }

    energy_dc_read(&eh, first.get());
    for (unsigned i = 0; i < interval_count; ++i) {
        sleep_s(interval_s);
        energy_dc_read(&eh, second.get());
        ulong total = 0;
        energy_accumulated(nullptr, &total, first.get(), second.get());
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
    return 0;
}

} // namespace zel::driver
