// The exporter's CPU per scrape and its idle CPU per hour, each against node_exporter's own RAPL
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
    unsigned our_port = 0, their_port = 0;

    daemons() {
        fs::path powercap = dir.path() / "sys" / "class" / "powercap";
        for (int i = 0; i < zones; ++i) {
            fs::path z = powercap / ("intel-rapl:" + std::to_string(i));
            fs::create_directories(z);
            std::ofstream(z / "name") << "package-" << i << "\n";
            std::ofstream(z / "max_energy_range_uj") << "262143328850\n";
            std::ofstream(z / "energy_uj") << 123456789012UL + static_cast<unsigned long>(i) << "\n";
            std::ofstream(z / "enabled") << "1\n";
        }
        ours.emplace(std::vector<std::string>{ENT_EXPORTER, "--listen", "127.0.0.1:0", ENT_POWERCAP_PLUGIN},
                     dir.path(), "exporter",
                     std::vector<std::string>{"ENERGY_POWERCAP_ROOT=" + powercap.string()});
        our_port = exporter_port(*ours);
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
            http_get(their_port, "/metrics");
        }
    }
};

daemons &shared() {
    static daemons d;
    return d;
}

// Manual time: the CPU seconds one scrape costs the daemon.
void scrape(benchmark::State &state, bool ours) {
    daemons &d = shared();
    unsigned port = ours ? d.our_port : d.their_port;
    pid_t pid = ours ? (d.ours ? d.ours->pid() : -1) : (d.theirs ? d.theirs->pid() : -1);
    if (port == 0 || pid <= 0) {
        state.SkipWithError(ours ? "the exporter did not start"
                                 : "prometheus-node-exporter is not installed");
        return;
    }
    for (auto _ : state) {
        double before = tree_cpu_ns(pid);
        for (int i = 0; i < scrapes_per_iteration; ++i)
            benchmark::DoNotOptimize(http_get(port, "/metrics").status);
        state.SetIterationTime((tree_cpu_ns(pid) - before) * 1e-9 / scrapes_per_iteration);
    }
}

// Manual time: the CPU seconds an hour without scrapes costs, from a window of idle_window_s.
void idle(benchmark::State &state, bool ours) {
    daemons &d = shared();
    pid_t pid = ours ? (d.ours ? d.ours->pid() : -1) : (d.theirs ? d.theirs->pid() : -1);
    if (pid <= 0) {
        state.SkipWithError(ours ? "the exporter did not start"
                                 : "prometheus-node-exporter is not installed");
        return;
    }
    for (auto _ : state) {
        double before = tree_cpu_ns(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(idle_window_s * 1000)));
        state.SetIterationTime((tree_cpu_ns(pid) - before) * 1e-9 * 3600 / idle_window_s);
    }
}

BENCHMARK_CAPTURE(scrape, exporter, true)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(scrape, node_exporter_rapl, false)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(idle, exporter, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle, node_exporter_rapl, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ent_bench::ratio_reporter reporter({{"scrape/exporter/iterations:10/repeats:3/manual_time",
                                         "scrape/node_exporter_rapl/iterations:10/repeats:3/manual_time"},
                                        {"idle/exporter/iterations:1/repeats:3/manual_time",
                                         "idle/node_exporter_rapl/iterations:1/repeats:3/manual_time"}},
                                       0.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    shared().ours.reset();
    shared().theirs.reset();
    benchmark::Shutdown();
    return 0;
}
