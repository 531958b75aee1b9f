// The exporter's CPU per scrape, its idle CPU per hour, and its CPU in an hour scraped every 15 s
// (scrapes included), each against node_exporter's own RAPL
// collector reading the same fake powercap tree (--path.sysfs). CPU is the time on a processor
// of the daemon and every process below it (the exporter's plugin children too), from each
// task's schedstat. Both daemons run on loopback in a temporary folder and are stopped by PID.
#include "../../tests/node_exporter/exporter_support.hpp"
#include "../common/ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace exporter_test;

constexpr int zones = 2;
constexpr int scrapes_per_iteration = 50;
constexpr double idle_window_s = 5;
// Two scrapes a window, as Prometheus's common 15 s interval makes them.
constexpr int scrape_every_s = 15;
constexpr int scraped_window_s = 2 * scrape_every_s;

// Nanoseconds on a processor of pid and every descendant, all threads.
double tree_cpu_ns(pid_t root) {
    std::map<pid_t, pid_t> parent;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (dirent *e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            parent[pid] = ppid;
    }
    closedir(proc);
    double total = 0;
    for (const auto &[pid, ppid] : parent) {
        pid_t p = pid;
        while (p > 1 && p != root)
            p = parent.count(p) != 0 ? parent[p] : 0;
        if (p != root)
            continue;
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR *d = opendir(tasks.c_str());
        if (d == nullptr)
            continue;
        while (dirent *t = readdir(d)) {
            if (t->d_name[0] == '.')
                continue;
            std::ifstream s(tasks + "/" + t->d_name + "/schedstat");
            double ns = 0;
            if (s >> ns)
                total += ns;
        }
        closedir(d);
    }
    return total;
}

// The fake tree and both daemons, started once for the whole run.
struct daemons {
    temp_dir dir;
    std::optional<daemon_process> ours, theirs;
    // The exporter on a tree whose zones give no constraint: the packages' most power unknown, a
    // counter read at the period of the default --max-watts.
    std::optional<daemon_process> ours_unknown;
    unsigned our_port = 0, their_port = 0, unknown_port = 0;

    // Zones as a real tree has them, with a package's long-term limit when with_limits.
    static fs::path make_tree(const fs::path &sys, bool with_limits) {
        fs::path powercap = sys / "class" / "powercap";
        for (int i = 0; i < zones; ++i) {
            fs::path z = powercap / ("intel-rapl:" + std::to_string(i));
            fs::create_directories(z);
            std::ofstream(z / "name") << "package-" << i << "\n";
            std::ofstream(z / "max_energy_range_uj") << "262143328850\n";
            std::ofstream(z / "energy_uj") << 123456789012UL + static_cast<unsigned long>(i) << "\n";
            std::ofstream(z / "enabled") << "1\n";
            if (with_limits) {
                std::ofstream(z / "constraint_0_name") << "long_term\n";
                std::ofstream(z / "constraint_0_max_power_uw") << "150000000\n";
            }
        }
        return powercap;
    }

    daemons() {
        fs::path powercap = make_tree(dir.path() / "sys", true);
        fs::path unlimited = make_tree(dir.path() / "sys_unknown", false);
        ours.emplace(std::vector<std::string>{ENT_EXPORTER, "--listen", "127.0.0.1:0", ENT_POWERCAP_PLUGIN},
                     dir.path(), "exporter",
                     std::vector<std::string>{"ENERGY_POWERCAP_ROOT=" + powercap.string()});
        our_port = exporter_port(*ours);
        ours_unknown.emplace(
            std::vector<std::string>{ENT_EXPORTER, "--listen", "127.0.0.1:0", ENT_POWERCAP_PLUGIN},
            dir.path(), "exporter_unknown",
            std::vector<std::string>{"ENERGY_POWERCAP_ROOT=" + unlimited.string()});
        unknown_port = exporter_port(*ours_unknown);
        std::string node = find_program("prometheus-node-exporter");
        if (node.empty())
            return;
        their_port = free_port();
        theirs.emplace(
            std::vector<std::string>{node, "--web.listen-address=127.0.0.1:" + std::to_string(their_port),
                                     "--path.sysfs=" + (dir.path() / "sys").string(),
                                     "--collector.disable-defaults", "--collector.rapl"},
            dir.path(), "node_exporter");
        wait_until(
            [&] { return http_get(their_port, "/metrics").body.find("node_rapl_") != std::string::npos; },
            30s);
        // Both warmed up: the first scrapes of a Go program cost more.
        for (int i = 0; i < 20; ++i) {
            http_get(our_port, "/metrics");
            http_get(unknown_port, "/metrics");
            http_get(their_port, "/metrics");
        }
    }
};

daemons &shared() {
    static daemons d;
    return d;
}

enum class daemon_kind { ours, ours_unknown, theirs };

// The daemon's port and PID, 0 and -1 when it did not start.
std::pair<unsigned, pid_t> daemon_of(daemon_kind k) {
    daemons &d = shared();
    const std::optional<daemon_process> &p = k == daemon_kind::ours           ? d.ours
                                             : k == daemon_kind::ours_unknown ? d.ours_unknown
                                                                              : d.theirs;
    unsigned port = k == daemon_kind::ours           ? d.our_port
                    : k == daemon_kind::ours_unknown ? d.unknown_port
                                                     : d.their_port;
    return {port, p ? p->pid() : -1};
}

// The daemon's port and PID when it runs; else the benchmark is skipped, saying why.
std::optional<std::pair<unsigned, pid_t>> running(benchmark::State &state, daemon_kind k) {
    auto [port, pid] = daemon_of(k);
    if (port != 0 && pid > 0)
        return std::make_pair(port, pid);
    state.SkipWithError(k == daemon_kind::theirs ? "prometheus-node-exporter is not installed"
                                                 : "the exporter did not start");
    return std::nullopt;
}

// Manual time: the daemon's CPU seconds over what body does with its port, times the factor body
// returns (per scrape, per hour).
template <class Body> void measured(benchmark::State &state, daemon_kind k, Body body) {
    auto d = running(state, k);
    if (!d)
        return;
    for (auto _ : state) {
        double before = tree_cpu_ns(d->second);
        double factor = body(d->first);
        state.SetIterationTime((tree_cpu_ns(d->second) - before) * 1e-9 * factor);
    }
}

// The CPU seconds one scrape costs the daemon.
void scrape(benchmark::State &state, daemon_kind k) {
    measured(state, k, [](unsigned port) {
        for (int i = 0; i < scrapes_per_iteration; ++i)
            benchmark::DoNotOptimize(http_get(port, "/metrics").status);
        return 1.0 / scrapes_per_iteration;
    });
}

// The CPU seconds an hour without scrapes costs, from a window of idle_window_s.
void idle(benchmark::State &state, daemon_kind k) {
    measured(state, k, [](unsigned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(idle_window_s * 1000)));
        return 3600 / idle_window_s;
    });
}

// The CPU seconds an hour costs with a scrape every scrape_every_s, scrapes included.
void scraped_hour(benchmark::State &state, daemon_kind k) {
    measured(state, k, [](unsigned port) {
        auto start = std::chrono::steady_clock::now();
        for (int s = 0; s < scraped_window_s; s += scrape_every_s) {
            std::this_thread::sleep_until(start + std::chrono::seconds(s));
            benchmark::DoNotOptimize(http_get(port, "/metrics").status);
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(scraped_window_s));
        return 3600.0 / scraped_window_s;
    });
}

// Each benchmark, by the run name the ratios below name: scrapes are quick, windows take seconds.
struct registration {
    const char *name;
    void (*run)(benchmark::State &, daemon_kind);
    daemon_kind kind;
    bool per_scrape;
};
constexpr registration registrations[] = {
    {"scrape/exporter", scrape, daemon_kind::ours, true},
    {"scrape/node_exporter_rapl", scrape, daemon_kind::theirs, true},
    {"idle/exporter", idle, daemon_kind::ours, false},
    {"idle/node_exporter_rapl", idle, daemon_kind::theirs, false},
    {"scraped_hour/exporter", scraped_hour, daemon_kind::ours, false},
    {"scraped_hour/exporter_unknown_power", scraped_hour, daemon_kind::ours_unknown, false},
    {"scraped_hour/node_exporter_rapl", scraped_hour, daemon_kind::theirs, false},
};

} // namespace

int main(int argc, char **argv) {
    for (const registration &r : registrations)
        benchmark::RegisterBenchmark(r.name, r.run, r.kind)
            ->UseManualTime()
            ->Iterations(r.per_scrape ? 10 : 1)
            ->Repetitions(3)
            ->Unit(r.per_scrape ? benchmark::kMicrosecond : benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    ent_bench::ratio_reporter reporter(
        {{"scrape/exporter/iterations:10/repeats:3/manual_time",
          "scrape/node_exporter_rapl/iterations:10/repeats:3/manual_time"},
         {"idle/exporter/iterations:1/repeats:3/manual_time",
          "idle/node_exporter_rapl/iterations:1/repeats:3/manual_time"},
         {"scraped_hour/exporter/iterations:1/repeats:3/manual_time",
          "scraped_hour/node_exporter_rapl/iterations:1/repeats:3/manual_time"},
         {"scraped_hour/exporter_unknown_power/iterations:1/repeats:3/manual_time",
          "scraped_hour/node_exporter_rapl/iterations:1/repeats:3/manual_time"}},
        0.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    shared().ours.reset();
    shared().ours_unknown.reset();
    shared().theirs.reset();
    benchmark::Shutdown();
    return 0;
}
