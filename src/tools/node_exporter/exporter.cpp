#include "exporter.hpp"

#include "http.hpp"
#include "metrics.hpp"
#include "textfile.hpp"

#include <host/isolation.hpp>
#include <host/loaded_plugin.hpp>
#include <host/text.hpp>

#include <common/states.h>
#include <common/system/monitor.h>
#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_source.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel::node_exporter {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t text_size = 256;
// Back-off between restarts of a plugin's child: doubled after each quick end, up to the cap.
constexpr double first_backoff_s = 1;
constexpr double max_backoff_s = 30;
// A child that ran this long ended for a new reason: the back-off starts over.
constexpr double settled_run_s = 60;
// Set up (load, init) may take a while: a BMC over the network, say.
constexpr milliseconds setup_wait{30000};

double mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double unix_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What a plugin's child sends: one record per message.
struct child_message {
    enum : std::uint32_t { source, read_ok, read_failed, setup_failed };
    std::uint32_t kind = source;
    std::uint32_t has_energy = 0;
    double t_s = 0;
    double energy_j = 0;
    std::uint32_t described = 0, scope = 0, components = 0, method = 0;
    std::array<char, text_size> text{};
};

void set_text(child_message &m, std::string_view t) {
    std::size_t n = std::min(t.size(), m.text.size() - 1);
    std::memcpy(m.text.data(), t.data(), n);
    m.text[n] = '\0';
}

// One source's figures, on a page shared by the parent and the plugin's supervisor. Every
// field is atomic; seq is odd while the supervisor writes, so a reader retries a torn copy.
struct shared_slot {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<double> joules{0}, watts{0}, gap_s{0}, last_read_t{0};
    std::atomic<std::uint64_t> errors{0}, restarts{0};
    std::atomic<std::uint32_t> up{0}, described{0}, scope{0}, components{0}, method{0};
    std::array<std::atomic<char>, ENERGY_SOURCE_ORIGIN_SIZE> origin{};
};
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "shared between processes: the atomics must not hide a lock");

// The plugin's child: load, set up, describe, then one read per interval on the monitor thread.
class plugin_child {
  public:
    plugin_child(std::string path, double interval_s, int fd)
        : path_(std::move(path)), interval_s_(interval_s), fd_(fd) {}

    int run() {
        if (!set_up())
            return 2;
        suscription_t *s = suscription();
        if (s == nullptr)
            return fail("no monitor subscription is free");
        int period_ms = static_cast<int>(std::lround(interval_s_ * 1000));
        s->call_main = &plugin_child::sample_call;
        s->memm_main = this;
        s->time_relax = period_ms;
        s->time_burst = period_ms;
        if (monitor_register(s) != ST_SUCCESS || monitor_init() != ST_SUCCESS)
            return fail("the periodic monitor did not start: " + host::state_msg_text());
        for (;;)
            pause(); // the supervisor ends this process
    }

  private:
    int fail(const std::string &why) {
        child_message m;
        m.kind = child_message::setup_failed;
        set_text(m, host::printable(why, text_size - 8));
        send(m);
        return 2;
    }
    void send(const child_message &m) { host::send_to_parent(fd_, &m, sizeof m); }

    bool set_up() {
        if (host::status s = plugin_.load(path_); !s)
            return fail("cannot load it: " + s.why()), false;
        auto setup = host::set_up_sampling(plugin_, "gives");
        if (!setup)
            return fail(setup.why()), false;
        units_ = setup->units;
        prev_.assign(setup->size, 0);
        cur_.assign(setup->size, 0);
        describe();
        return true;
    }

    void describe() {
        child_message m;
        m.kind = child_message::source;
        if (auto info = plugin_.source_info()) {
            m.described = 1;
            m.scope = info->scope;
            m.components = info->components;
            m.method = info->method;
            std::string_view origin(info->origin, strnlen(info->origin, sizeof info->origin - 1));
            set_text(m, host::printable_within(origin, ENERGY_SOURCE_ORIGIN_SIZE - 1));
        }
        send(m);
    }

    static state_t sample_call(void *self) {
        static_cast<plugin_child *>(self)->sample();
        return ST_SUCCESS;
    }

    void sample() {
        child_message m;
        std::fill(cur_.begin(), cur_.end(), 0);
        host::status s = plugin_.dc_read(cur_.data());
        m.t_s = mono_s();
        if (!s) {
            m.kind = child_message::read_failed;
            set_text(m, host::printable(s.why(), text_size - 8));
            send(m);
            return;
        }
        m.kind = child_message::read_ok;
        // A counter that went back makes energy_accumulated fail: nothing is counted, this read
        // is the new base.
        if (have_prev_) {
            if (auto e = plugin_.accumulated(prev_.data(), cur_.data())) {
                m.has_energy = 1;
                m.energy_j = static_cast<double>(*e) / units_;
            }
        }
        prev_.swap(cur_);
        have_prev_ = true;
        send(m);
    }

    std::string path_;
    double interval_s_;
    int fd_;
    host::loaded_plugin plugin_;
    uint units_ = 1;
    std::vector<unsigned char> prev_, cur_;
    bool have_prev_ = false;
};

void publish(shared_slot &slot, const energy_counter &c) {
    slot.seq.fetch_add(1);
    slot.joules = c.joules();
    slot.watts = c.watts();
    slot.gap_s = c.gap_seconds();
    slot.errors = c.read_errors();
    slot.up = c.up() ? 1 : 0;
    slot.seq.fetch_add(1);
}

void publish_source(shared_slot &slot, const child_message &m) {
    slot.seq.fetch_add(1);
    slot.described = m.described;
    slot.scope = m.scope;
    slot.components = m.components;
    slot.method = m.method;
    std::size_t i = 0;
    for (; i + 1 < slot.origin.size() && m.text[i] != '\0'; ++i)
        slot.origin[i] = m.text[i];
    slot.origin[i] = '\0';
    slot.seq.fetch_add(1);
}

source_view read_slot(const shared_slot &slot) {
    source_view v;
    for (;;) {
        std::uint32_t before = slot.seq.load();
        if ((before & 1u) == 0) {
            v.joules = slot.joules;
            v.watts = slot.watts;
            v.gap_seconds = slot.gap_s;
            v.read_errors = slot.errors;
            v.restarts = slot.restarts;
            v.up = slot.up != 0;
            v.described = slot.described != 0;
            v.scope = slot.scope;
            v.components = slot.components;
            v.method = slot.method;
            v.origin.clear();
            for (const auto &c : slot.origin) {
                char ch = c;
                if (ch == '\0')
                    break;
                v.origin += ch;
            }
            double t = slot.last_read_t;
            v.last_read_age_s = t > 0 ? std::optional<double>(std::max(0.0, mono_s() - t)) : std::nullopt;
            if (slot.seq.load() == before)
                return v;
        }
        sched_yield();
    }
}

// Sleeps up to seconds; returns early when this process is told to end.
void rest(double seconds) {
    double until = mono_s() + seconds;
    while (host::termination_signal() == 0) {
        double left = until - mono_s();
        if (left <= 0)
            return;
        double step = std::min(left, 0.1);
        timespec ts{static_cast<time_t>(step), static_cast<long>((step - std::floor(step)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

// The supervisor of one plugin: runs its child until told to end, restarting it with back-off.
// The counter lives here, so that it outlives every child.
[[noreturn]] void supervise(const std::string &path, const std::string &label, double interval_s,
                            shared_slot &slot) {
    host::catch_termination();
    // SIGHUP is the parent's (the textfile); one sent to the whole group must not end a plugin.
    std::signal(SIGHUP, SIG_IGN);
    energy_counter counter;
    double backoff = first_backoff_s;
    const milliseconds silence{static_cast<long long>(std::ceil((3 * interval_s + 5) * 1000))};
    while (host::termination_signal() == 0) {
        std::string failure;
        double started = mono_s();
        host::isolation_settings settings;
        settings.first_wait = setup_wait;
        auto body = [&](int fd) { return plugin_child(path, interval_s, fd).run(); };
        auto reader = [&](std::string_view bytes) {
            if (bytes.size() != sizeof(child_message))
                return silence;
            child_message m;
            std::memcpy(&m, bytes.data(), sizeof m);
            m.text.back() = '\0';
            switch (m.kind) {
            case child_message::source:
                publish_source(slot, m);
                break;
            case child_message::read_ok:
                counter.add(m.t_s, m.has_energy != 0 ? std::optional<double>(m.energy_j) : std::nullopt);
                slot.last_read_t = m.t_s;
                publish(slot, counter);
                break;
            case child_message::read_failed:
                if (counter.read_errors() == 0 || counter.up())
                    std::fprintf(stderr, "%s: %s: a read failed: %s\n", program_name, label.c_str(),
                                 m.text.data());
                counter.failed(m.t_s);
                publish(slot, counter);
                break;
            default:
                failure = m.text.data();
                break;
            }
            return silence;
        };
        host::child_status st = host::run_isolated(body, reader, settings);
        counter.child_ended();
        publish(slot, counter);
        if (host::termination_signal() != 0)
            break;
        if (mono_s() - started >= settled_run_s)
            backoff = first_backoff_s;
        std::fprintf(stderr, "%s: %s: the plugin's process ended (%s)%s%s; starting it again in %.0f s\n",
                     program_name, label.c_str(), st.describe().c_str(), failure.empty() ? "" : ": ",
                     failure.c_str(), backoff);
        rest(backoff);
        backoff = std::min(backoff * 2, max_backoff_s);
        if (host::termination_signal() == 0)
            slot.restarts.fetch_add(1);
    }
    _exit(0);
}

// --- serving ---

struct server_state {
    std::vector<std::string> labels;
    shared_slot *slots = nullptr;
    double created_unix_s = 0;

    std::string metrics(format f) const {
        std::vector<source_view> views;
        views.reserve(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            source_view v = read_slot(slots[i]);
            v.plugin = labels[i];
            v.created_unix_s = created_unix_s;
            views.push_back(std::move(v));
        }
        return render(views, f, ENT_VERSION);
    }
};

} // namespace

host::expected<listen_address> parse_listen(const std::string &text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return host::failure{"--listen " + text + ": not ADDRESS:PORT (\":" + std::to_string(default_port) +
                             "\" for every address)"};
    listen_address a;
    a.host = text.substr(0, colon);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
        a.host = a.host.substr(1, a.host.size() - 2);
    else if (a.host.find(':') != std::string::npos)
        return host::failure{"--listen " + text + ": an IPv6 address goes in brackets ([::1]:PORT)"};
    std::string port = text.substr(colon + 1);
    char *end = nullptr;
    errno = 0;
    unsigned long v =
        port.empty() || port[0] < '0' || port[0] > '9' ? 70000 : std::strtoul(port.c_str(), &end, 10);
    if (v > 65535 || errno != 0 || end == nullptr || *end != '\0')
        return host::failure{"--listen " + text + ": the port is not a number from 0 to 65535"};
    a.port = static_cast<std::uint16_t>(v);
    return a;
}

std::string plugin_label(const std::string &path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        name.resize(name.size() - 3);
    return name;
}

host::expected<options> parse_options(const std::vector<std::string> &args) {
    options o;
    std::vector<std::string> positional;
    bool listen_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_value = false;
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a.resize(a.find('='));
            has_value = true;
        }
        if (a == "--web-config" && !has_value && i + 1 < args.size()) {
            value = args[++i];
            has_value = true;
        }
        if ((a == "--plugin" || a == "--listen" || a == "--textfile" || a == "--interval") && !has_value) {
            if (i + 1 >= args.size())
                return host::failure{a + " needs a value"};
            value = args[++i];
        }
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "--plugin") {
            o.plugins.push_back(value);
        } else if (a == "--listen") {
            auto l = parse_listen(value);
            if (!l)
                return host::failure{l.why()};
            o.listen.push_back(*l);
            listen_given = true;
        } else if (a == "--web-config") {
            if (!has_value)
                return host::failure{a + " needs a value"};
            if (value.empty())
                return host::failure{"--web-config needs a file name"};
            o.web_config_file = value;
        } else if (a == "--textfile") {
            if (value.empty() || value.back() == '/')
                return host::failure{"--textfile needs a file name"};
            o.textfile = value;
        } else if (a == "--interval") {
            char *end = nullptr;
            double v = std::strtod(value.c_str(), &end);
            double tenths = v * 10;
            if (end == value.c_str() || *end != '\0' || !(v >= 0.1 && v <= 3600) ||
                std::fabs(tenths - std::round(tenths)) > 1e-9)
                return host::failure{"--interval " + value +
                                     ": not a number of seconds from 0.1 to 3600 in steps of 0.1"};
            o.interval_s = v;
        } else if (a.size() > 1 && a[0] == '-') {
            return host::failure{"unknown option " + a};
        } else {
            positional.push_back(args[i]);
        }
    }
    if (o.help || o.version)
        return o;
    if (positional.size() == 2)
        o.plugins.push_back((std::filesystem::path(positional[0]) / "energy" / positional[1]).string());
    else if (positional.size() == 1)
        o.plugins.push_back(positional[0]);
    else if (positional.size() > 2)
        return host::failure{"too many arguments: PLUGIN.so, or DIR FILE, and --plugin for more"};
    if (o.plugins.empty())
        return host::failure{"no plugin given"};
    std::vector<std::string> labels;
    for (const std::string &p : o.plugins) {
        std::string l = plugin_label(p);
        if (std::find(labels.begin(), labels.end(), l) != labels.end())
            return host::failure{"two plugins named " + l + ": each needs a file name of its own"};
        labels.push_back(l);
    }
    // A textfile alone opens no port.
    if (!listen_given && o.textfile.empty())
        o.listen.push_back(listen_address{});
    return o;
}

std::string usage() {
    return host::format(
        "Usage: %s [OPTION]... PLUGIN.so\n"
        "  or:  %s [OPTION]... DIR FILE      (the plugin DIR/energy/FILE)\n"
        "Samples energy plugins, each in a process of its own, and serves their energy to Prometheus.\n\n"
        "      --plugin PATH        one more plugin (repeatable)\n"
        "      --listen ADDR:PORT   serve /metrics there (repeatable; default :%u, every address;\n"
        "                           none when only --textfile is given)\n"
        "      --web-config FILE    TLS and basic authentication for /metrics, from a YAML file\n"
        "                           (tls_server_config, basic_auth_users); read once at start\n"
        "      --interval SECONDS   sampling interval, 0.1 to 3600 in steps of 0.1 (default 1)\n"
        "      --textfile PATH      write the metrics there every interval, atomically, for\n"
        "                           node_exporter's textfile collector; SIGHUP writes it anew\n"
        "  -h, --help               this help\n"
        "  -V, --version            the version\n",
        program_name, program_name, static_cast<unsigned>(default_port));
}

namespace {

// The slots the supervisors write and the server reads, one a plugin; nullptr if none could be had.
shared_slot *map_slots(std::size_t n) {
    void *page =
        mmap(nullptr, sizeof(shared_slot) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    auto *slots = static_cast<shared_slot *>(page);
    for (std::size_t i = 0; i < n; ++i)
        new (&slots[i]) shared_slot;
    return slots;
}

// A supervisor process a plugin, up to the first fork that fails.
std::vector<pid_t> start_supervisors(const options &opt, server_state &state, const listener_set &listeners,
                                     const sigset_t &old) {
    std::vector<pid_t> supervisors;
    const pid_t parent = getpid();
    for (std::size_t i = 0; i < opt.plugins.size(); ++i) {
        state.labels.push_back(plugin_label(opt.plugins[i]));
        pid_t pid = fork();
        if (pid == 0) {
            listeners.close_all();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            std::signal(SIGPIPE, SIG_DFL);
            supervise(opt.plugins[i], state.labels[i], opt.interval_s, state.slots[i]);
        }
        if (pid < 0) {
            std::fprintf(stderr, "%s: cannot fork: %s\n", program_name, std::strerror(errno));
            break;
        }
        supervisors.push_back(pid);
    }
    return supervisors;
}

// Writes the textfile every interval and on SIGHUP, until SIGTERM or SIGINT.
void write_until_stopped(const options &opt, server_state &state, const sigset_t &waited) {
    bool textfile_failed = false;
    auto write_out = [&] {
        if (opt.textfile.empty())
            return;
        host::status written = write_textfile(opt.textfile, state.metrics(format::text));
        if (written)
            textfile_failed = false;
        else if (!textfile_failed) {
            // Said once until it works again or SIGHUP asks for a new start.
            std::fprintf(stderr, "%s: %s\n", program_name, written.why().c_str());
            textfile_failed = true;
        }
    };
    double next_write = mono_s() + opt.interval_s;
    for (;;) {
        double left = std::max(0.0, next_write - mono_s());
        timespec ts{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
        int sig = sigtimedwait(&waited, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT)
            return;
        if (sig == SIGHUP) {
            textfile_failed = false;
            write_out();
            continue;
        }
        if (mono_s() >= next_write) {
            write_out();
            next_write = std::max(next_write + opt.interval_s, mono_s());
        }
    }
}

// The answer to --help or --version, or to a plugin that cannot be read; nothing when the run goes on.
std::optional<int> answered(const options &opt) {
    if (opt.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("%s (energy_node_test) %s\n", program_name, ENT_VERSION);
        return 0;
    }
    for (const std::string &p : opt.plugins)
        if (access(p.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "%s: cannot read the plugin %s: %s\n", program_name, p.c_str(),
                         std::strerror(errno));
            return 1;
        }
    return std::nullopt;
}

} // namespace

int run(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parse_options(args);
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_name, parsed.why().c_str(), program_name);
        return 2;
    }
    const options &opt = *parsed;
    if (std::optional<int> done = answered(opt))
        return *done;
    if (!opt.textfile.empty())
        if (host::status usable = check_textfile(opt.textfile); !usable) {
            std::fprintf(stderr, "%s: %s\n", program_name, usable.why().c_str());
            return 2;
        }
    auto web = load_web_config(opt.web_config_file);
    if (!web) {
        std::fprintf(stderr, "%s: %s\n", program_name, web.why().c_str());
        return 2;
    }

    listener_set listeners;
    if (host::status opened = listeners.open(opt.listen); !opened) {
        std::fprintf(stderr, "%s: %s\n", program_name, opened.why().c_str());
        listeners.close_all();
        return 1;
    }

    // The supervisors fork before any thread exists; every signal we wait for stays blocked in
    // this process, and is taken by sigtimedwait below.
    std::size_t n = opt.plugins.size();
    shared_slot *slots = map_slots(n);
    if (slots == nullptr) {
        std::fprintf(stderr, "%s: cannot map shared memory: %s\n", program_name, std::strerror(errno));
        listeners.close_all();
        return 1;
    }

    sigset_t waited;
    sigemptyset(&waited);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&waited, s);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &waited, &old);
    std::signal(SIGPIPE, SIG_IGN);

    server_state state;
    state.slots = slots;
    state.created_unix_s = unix_s();
    std::vector<pid_t> supervisors = start_supervisors(opt, state, listeners, old);

    http_server server([&state](format f) { return state.metrics(f); }, std::move(*web));
    int status = supervisors.size() == n ? 0 : 1;
    if (status == 0)
        status = server.start_daemons(listeners);
    if (status == 0)
        write_until_stopped(opt, state, waited);

    server.stop();
    listeners.close_all();
    for (pid_t pid : supervisors)
        kill(pid, SIGTERM);
    for (pid_t pid : supervisors)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    munmap(slots, sizeof(shared_slot) * n);
    return status;
}

} // namespace zel::node_exporter
