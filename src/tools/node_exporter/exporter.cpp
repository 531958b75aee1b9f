#include "exporter.hpp"

#include "http.hpp"
#include "metrics.hpp"
#include "shared_page.hpp"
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
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
// How long a scrape waits for the reads it asked for; past it, the last figures with their age.
constexpr double read_bound_s = 0.5;
// Background reads: a counter must be read before it can wrap twice. The smallest range of a
// counter we know (RAPL's 32 bits of 2^-16 J) is assumed, at the source's most power, with a
// margin of two; every source is read at least this seldom.
constexpr double assumed_range_j = 65536;
constexpr double longest_period_s = 60;
constexpr double shortest_auto_period_s = 1;
// The textfile's period when --interval does not say: a common scrape interval.
constexpr double textfile_period_s = 15;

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
    std::uint32_t request = 0; // a read: the last request it answers
    double t_s = 0;
    double energy_j = 0;
    std::uint32_t described = 0, scope = 0, components = 0, method = 0;
    double max_power_w = 0, period_s = 0, quantum_j = 0; // the source: what bounds a step
    energy_source_info_t info{};                         // what the source says, for the power's error bar
    std::array<char, text_size> text{};
};

void set_text(child_message &m, std::string_view t) {
    std::size_t n = std::min(t.size(), m.text.size() - 1);
    std::memcpy(m.text.data(), t.data(), n);
    m.text[n] = '\0';
}

// What a supervisor runs its plugin's child with.
struct plugin_run {
    std::string path, label;
    double interval_s = 0; // 0: the background period comes from the source
    double max_watts = 0;  // the bound of a source that gives no max_power_w
    shared_slot *slot = nullptr;
    request_page *requests = nullptr;
    void *slots_map = nullptr; // every slot, unmapped in the child: a plugin gets no figure to forge
    std::size_t slots_size = 0;
};

// The plugin's child: load, set up, describe, then one read for each request and one a
// background period when none comes.
class plugin_child {
  public:
    plugin_child(const plugin_run &r, int fd) : run_(r), fd_(fd) {}

    int run() {
        munmap(run_.slots_map, run_.slots_size);
        if (!set_up())
            return 2;
        std::atomic<std::uint32_t> &wanted = run_.requests->wanted;
        std::uint32_t seen = wanted.load();
        double next = 0;
        for (;;) {
            std::uint32_t w = wanted.load();
            double now = mono_s();
            if (w != seen || now >= next) {
                seen = w;
                sample(w);
                // A plugin may take its subscription at its first read: its polls start then.
                if (!probed_) {
                    probed_ = true;
                    if (!monitor_started_ && !start_monitor_if_polled())
                        return 2;
                }
                next = mono_s() + period_s_;
                continue;
            }
            futex_wait(wanted, w, next - now);
        }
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

    // Whether the plugin took a subscription of the periodic monitor (its first is handed out
    // first): only then the monitor runs, since its thread wakes every second.
    bool plugin_polls() {
        suscription_t *probe = suscription();
        bool taken = probe == nullptr || probe->id > 0;
        if (probe != nullptr)
            monitor_unregister(probe);
        return taken;
    }

    bool set_up() {
        if (host::status s = plugin_.load(run_.path); !s)
            return fail("cannot load it: " + s.why()), false;
        auto setup = host::set_up_sampling(plugin_, "gives");
        if (!setup)
            return fail(setup.why()), false;
        units_ = setup->units;
        prev_.assign(setup->size, 0);
        cur_.assign(setup->size, 0);
        if (!start_monitor_if_polled())
            return false;
        describe();
        return true;
    }

    bool start_monitor_if_polled() {
        if (!plugin_polls())
            return true;
        if (monitor_init() != ST_SUCCESS)
            return fail("the periodic monitor did not start: " + host::state_msg_text()), false;
        monitor_started_ = true;
        return true;
    }

    void describe() {
        child_message m;
        m.kind = child_message::source;
        std::optional<energy_source_info_t> info;
        if (auto i = plugin_.source_info())
            info = *i;
        if (info) {
            m.described = 1;
            m.info = *info;
            m.scope = info->scope;
            m.components = info->components;
            m.method = info->method;
            std::string_view origin(info->origin, strnlen(info->origin, sizeof info->origin - 1));
            set_text(m, host::printable_within(origin, ENERGY_SOURCE_ORIGIN_SIZE - 1));
            m.max_power_w = std::isfinite(info->max_power_w) && info->max_power_w > 0 ? info->max_power_w : 0;
            m.period_s = static_cast<double>(info->source_period_us) * 1e-6;
            m.quantum_j = std::isfinite(info->resolution_uj) && info->resolution_uj > 0
                              ? info->resolution_uj * 1e-6
                              : 0;
        }
        period_s_ = background_period_s(run_.interval_s, m.described != 0, m.method,
                                        m.max_power_w > 0 ? m.max_power_w : run_.max_watts);
        send(m);
    }

    void sample(std::uint32_t request) {
        child_message m;
        m.request = request;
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

    const plugin_run &run_;
    int fd_;
    double period_s_ = longest_period_s;
    bool monitor_started_ = false;
    bool probed_ = false; // after the first read
    host::loaded_plugin plugin_;
    uint units_ = 1;
    std::vector<unsigned char> prev_, cur_;
    bool have_prev_ = false;
};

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

// A read answered the requests up to request: the scrapes waiting for them are woken. The child's
// word is not trusted to move the answers back, or past what was asked.
void answer(shared_slot &slot, const request_page &requests, std::uint32_t request) {
    if (reached(requests.wanted.load(), request) && !reached(slot.served.load(), request))
        slot.served = request;
    futex_wake_all(slot.served);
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
// The counter lives here, so that it outlives every child, and carries on from the page, so
// that it outlives a supervisor too.
[[noreturn]] void supervise(const plugin_run &r) {
    host::catch_termination();
    // SIGHUP is the parent's (the textfile); one sent to the whole group must not end a plugin.
    std::signal(SIGHUP, SIG_IGN);
    shared_slot &slot = *r.slot;
    energy_counter counter(slot.joules, slot.gap_s, slot.errors, slot.last_read_t);
    double backoff = first_backoff_s;
    const double longest_s = r.interval_s > 0 ? r.interval_s : longest_period_s;
    const milliseconds silence{static_cast<long long>(std::ceil((3 * longest_s + 5) * 1000))};
    bool refusing = false; // said once until a step is taken again
    while (host::termination_signal() == 0) {
        std::string failure;
        double started = mono_s();
        host::isolation_settings settings;
        settings.first_wait = setup_wait;
        auto body = [&](int fd) { return plugin_child(r, fd).run(); };
        auto reader = [&](std::string_view bytes) {
            if (bytes.size() != sizeof(child_message))
                return silence;
            child_message m;
            std::memcpy(&m, bytes.data(), sizeof m);
            m.text.back() = '\0';
            switch (m.kind) {
            case child_message::source:
                publish_source(slot, m);
                counter.set_limit({m.max_power_w > 0 ? m.max_power_w : r.max_watts, m.period_s, m.quantum_j});
                counter.set_error_sources(m.described != 0 ? host::error_sources_of(m.info)
                                                           : host::error_sources{});
                break;
            case child_message::read_ok: {
                double since = slot.last_read_t;
                auto energy = m.has_energy != 0 ? std::optional<double>(m.energy_j) : std::nullopt;
                energy_counter::step step = counter.add(m.t_s, energy);
                if (step == energy_counter::step::refused && !refusing)
                    std::fprintf(stderr,
                                 "%s: %s: a step of %.6g J in %.3f s is more than the source can draw: not "
                                 "counted\n",
                                 program_name, r.label.c_str(), m.energy_j, m.t_s - since);
                refusing = step == energy_counter::step::refused;
                slot.last_read_t = m.t_s;
                publish(slot, counter);
                answer(slot, *r.requests, m.request);
                break;
            }
            case child_message::read_failed:
                if (counter.read_errors() == 0 || counter.up())
                    std::fprintf(stderr, "%s: %s: a read failed: %s\n", program_name, r.label.c_str(),
                                 m.text.data());
                counter.failed(m.t_s);
                publish(slot, counter);
                answer(slot, *r.requests, m.request);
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
                     program_name, r.label.c_str(), st.describe().c_str(), failure.empty() ? "" : ": ",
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
    std::string extra_labels; // label_text of --label
    shared_slot *slots = nullptr;
    std::vector<request_page *> requests;
    double created_unix_s = 0;

    // Asks every plugin for a read and waits for the answers up to the bound: the figures are
    // as of the scrape. Scrapes at once share a read.
    std::string metrics(format f) const {
        std::vector<std::uint32_t> tickets(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            tickets[i] = requests[i]->wanted.fetch_add(1) + 1;
            futex_wake_all(requests[i]->wanted);
        }
        const double until = mono_s() + read_bound_s;
        for (std::size_t i = 0; i < labels.size(); ++i)
            for (;;) {
                std::uint32_t served = slots[i].served.load();
                double left = until - mono_s();
                if (reached(served, tickets[i]) || left <= 0)
                    break;
                futex_wait(slots[i].served, served, left);
            }
        std::vector<source_view> views;
        views.reserve(labels.size());
        std::lock_guard<std::mutex> held(last_lock_);
        last_.resize(labels.size());
        const double now = mono_s();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            source_view v;
            if (std::optional<source_view> read = read_slot(slots[i], now)) {
                v = std::move(*read);
                last_[i] = {v, now};
            } else if (last_[i]) {
                // A write that never ends (its supervisor died in it): the last whole copy, down.
                v = last_[i]->view;
                v.up = false;
                if (v.last_read_age_s)
                    *v.last_read_age_s += now - last_[i]->at_s;
            }
            v.plugin = labels[i];
            v.created_unix_s = created_unix_s;
            views.push_back(std::move(v));
        }
        return render(views, f, ENT_VERSION, extra_labels);
    }

  private:
    struct copy {
        source_view view;
        double at_s = 0;
    };
    mutable std::mutex last_lock_;
    mutable std::vector<std::optional<copy>> last_;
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

host::expected<series_label> parse_label(const std::string &text, const std::string &node) {
    // The labels the exporter sets itself; a second one of a name would make the series invalid.
    static constexpr std::string_view ours[] = {"plugin", "scope",  "component",
                                                "method", "origin", "version"};
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return host::failure{"--label " + host::printable(text, 100) + ": not NAME=VALUE"};
    series_label l{text.substr(0, eq), {}};
    auto name_char = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               (!first && c >= '0' && c <= '9');
    };
    bool valid = !l.name.empty();
    for (std::size_t i = 0; valid && i < l.name.size(); ++i)
        valid = name_char(l.name[i], i == 0);
    if (!valid)
        return host::failure{"--label " + host::printable(text, 100) +
                             ": the name is not a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*)"};
    if (l.name.starts_with("__"))
        return host::failure{"--label " + l.name + ": names starting with __ are Prometheus's own"};
    if (std::find(std::begin(ours), std::end(ours), l.name) != std::end(ours))
        return host::failure{"--label " + l.name + ": the exporter sets that label itself"};
    for (std::size_t i = eq + 1; i < text.size(); ++i) {
        if (text[i] != '%') {
            l.value += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == 'n') {
            if (node.empty())
                return host::failure{"--label " + l.name + ": %n, but the host has no name"};
            l.value += node;
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            l.value += '%';
            ++i;
        } else {
            return host::failure{"--label " + l.name + ": % stands before n (the node's name) or % only"};
        }
    }
    return l;
}

std::string short_host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    std::string name = host;
    return name.substr(0, name.find('.'));
}

std::string plugin_label(const std::string &path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        name.resize(name.size() - 3);
    return name;
}

host::expected<options> parse_options(const std::vector<std::string> &args, const std::string &node) {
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
        if ((a == "--plugin" || a == "--listen" || a == "--textfile" || a == "--interval" ||
             a == "--max-watts" || a == "--label") &&
            !has_value) {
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
        } else if (a == "--max-watts") {
            char *end = nullptr;
            double v = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(v > 0 && v <= 1e9))
                return host::failure{"--max-watts " + value + ": not a power in watts above 0, up to 1e9"};
            o.max_watts = v;
        } else if (a == "--label") {
            auto l = parse_label(value, node);
            if (!l)
                return host::failure{l.why()};
            for (const series_label &given : o.labels)
                if (given.name == l->name)
                    return host::failure{"--label " + l->name + " given twice"};
            o.labels.push_back(std::move(*l));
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

double background_period_s(double interval_s, bool described, std::uint32_t method, double max_power_w) {
    if (interval_s > 0)
        return interval_s;
    // Polled, modelled or made up: nothing wraps, the reads only keep the figures' age bounded.
    if (described && method != ENERGY_METHOD_COUNTER && method != ENERGY_METHOD_UNKNOWN)
        return longest_period_s;
    double wrap_s = max_power_w > 0 ? assumed_range_j / max_power_w : longest_period_s;
    return std::clamp(wrap_s / 2, shortest_auto_period_s, longest_period_s);
}

std::string usage() {
    // Not host::format: a detail line's bound would cut the help.
    const std::string p = program_name;
    return "Usage: " + p + " [OPTION]... PLUGIN.so\n" + "  or:  " + p +
           " [OPTION]... DIR FILE      (the plugin DIR/energy/FILE)\n" +
           "Samples energy plugins, each in a process of its own, and serves their energy to Prometheus.\n\n"
           "      --plugin PATH        one more plugin (repeatable)\n"
           "      --listen ADDR:PORT   serve /metrics there (repeatable; default :" +
           std::to_string(default_port) +
           ", every address;\n"
           "                           none when only --textfile is given)\n"
           "      --web-config FILE    TLS and basic authentication for /metrics, from a YAML file\n"
           "                           (tls_server_config, basic_auth_users); read once at start\n"
           "      --interval SECONDS   read each plugin at least this often between scrapes, and write\n"
           "                           the textfile at this interval, 0.1 to 3600 in steps of 0.1\n"
           "                           (default: what the source needs, at most 60 s; the textfile\n"
           "                           every 15 s)\n"
           "      --max-watts WATTS    the most a source can draw when its plugin does not say\n"
           "                           (default 10000): a step of energy above it is not counted\n"
           "      --textfile PATH      write the metrics there every interval, atomically, for\n"
           "                           node_exporter's textfile collector; SIGHUP writes it anew\n"
           "      --label NAME=VALUE   one more label on every series (repeatable); %n in VALUE is\n"
           "                           the node's short host name: --label node=%n\n"
           "  -h, --help               this help\n"
           "  -V, --version            the version\n";
}

namespace {

// Shared memory, one a plugin, from before the first fork; nullptr if none could be had.
template <class T> T *map_shared(std::size_t n) {
    void *page = mmap(nullptr, sizeof(T) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    auto *items = static_cast<T *>(page);
    for (std::size_t i = 0; i < n; ++i)
        new (&items[i]) T;
    return items;
}

// Every descriptor from 3 up: a supervisor keeps none of the server's (its listeners, its daemons').
void close_from_3() {
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
    for (int fd = 3; fd < 65536; ++fd)
        close(fd);
}

// The supervisor of each plugin, watched from the parent: one that dies is reaped and started
// again with back-off, its counter carried on from the page.
class supervisor_set {
  public:
    supervisor_set(const options &opt, server_state &state, const sigset_t &old)
        : opt_(opt), state_(state), old_(old), runs_(opt.plugins.size()), entries_(opt.plugins.size()) {}

    // Every supervisor, up to the first fork that fails; false then.
    bool start_all() {
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            plugin_run &r = runs_[i];
            r.path = opt_.plugins[i];
            r.label = state_.labels[i];
            r.interval_s = opt_.interval_s;
            r.max_watts = opt_.max_watts;
            r.slot = &state_.slots[i];
            r.requests = state_.requests[i];
            r.slots_map = state_.slots;
            r.slots_size = sizeof(shared_slot) * runs_.size();
            if (!start(i))
                return false;
        }
        return true;
    }

    // Reaps the supervisors that ended; each is started again after its back-off.
    void reap() {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entry &e = entries_[i];
            int st = 0;
            if (e.pid <= 0 || waitpid(e.pid, &st, WNOHANG) != e.pid)
                continue;
            e.pid = -1;
            mend_after_death(state_.slots[i]);
            if (mono_s() - e.started_s >= settled_run_s)
                e.backoff_s = first_backoff_s;
            host::child_status how;
            how.signalled = WIFSIGNALED(st);
            how.signal = how.signalled ? WTERMSIG(st) : 0;
            how.exited = WIFEXITED(st);
            how.exit_code = how.exited ? WEXITSTATUS(st) : 0;
            std::fprintf(stderr, "%s: %s: the plugin's supervisor ended (%s); starting it again in %.0f s\n",
                         program_name, runs_[i].label.c_str(), how.describe().c_str(), e.backoff_s);
            e.due_s = mono_s() + e.backoff_s;
            e.backoff_s = std::min(e.backoff_s * 2, max_backoff_s);
        }
    }

    // Starts the supervisors whose back-off is over.
    void restart_due() {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].pid <= 0 && entries_[i].due_s > 0 && mono_s() >= entries_[i].due_s) {
                state_.slots[i].restarts.fetch_add(1);
                start(i);
            }
    }

    // When the next restart is due, none if none is.
    std::optional<double> next_due_s() const {
        std::optional<double> next;
        for (const entry &e : entries_)
            if (e.pid <= 0 && e.due_s > 0)
                next = std::min(next.value_or(e.due_s), e.due_s);
        return next;
    }

    void stop_all() {
        for (const entry &e : entries_)
            if (e.pid > 0)
                kill(e.pid, SIGTERM);
        for (entry &e : entries_)
            if (e.pid > 0)
                while (waitpid(e.pid, nullptr, 0) < 0 && errno == EINTR) {
                }
    }

  private:
    struct entry {
        pid_t pid = -1;
        double started_s = 0;
        double due_s = 0; // when a dead one is started again, 0 while none is due
        double backoff_s = first_backoff_s;
    };

    // Later forks happen beside the daemons' threads: the child only closes descriptors, sets its
    // signals and runs the supervisor, which glibc's fork handlers make safe to allocate in.
    bool start(std::size_t i) {
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            close_from_3();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            sigprocmask(SIG_SETMASK, &old_, nullptr);
            std::signal(SIGPIPE, SIG_DFL);
            supervise(runs_[i]);
        }
        if (pid < 0) {
            std::fprintf(stderr, "%s: cannot fork: %s\n", program_name, std::strerror(errno));
            entries_[i].due_s = mono_s() + entries_[i].backoff_s;
            return false;
        }
        entries_[i].pid = pid;
        entries_[i].started_s = mono_s();
        entries_[i].due_s = 0;
        return true;
    }

    const options &opt_;
    server_state &state_;
    const sigset_t &old_;
    std::vector<plugin_run> runs_;
    std::vector<entry> entries_;
};

// Writes the textfile every interval and on SIGHUP, and watches the supervisors, until SIGTERM
// or SIGINT.
void write_until_stopped(const options &opt, server_state &state, supervisor_set &supervisors,
                         const sigset_t &waited) {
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
    const double period_s = opt.interval_s > 0 ? opt.interval_s : textfile_period_s;
    double next_write = mono_s() + period_s;
    for (;;) {
        std::optional<double> wake = supervisors.next_due_s();
        if (!opt.textfile.empty())
            wake = std::min(wake.value_or(next_write), next_write);
        timespec ts{};
        if (wake) {
            double left = std::max(0.0, *wake - mono_s());
            ts = {static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
        }
        // Nothing due: asleep until a signal (a scrape is served by the daemons' threads).
        int sig = sigtimedwait(&waited, nullptr, wake ? &ts : nullptr);
        if (sig == SIGTERM || sig == SIGINT)
            return;
        if (sig == SIGCHLD)
            supervisors.reap();
        supervisors.restart_due();
        if (sig == SIGHUP) {
            textfile_failed = false;
            write_out();
            continue;
        }
        if (mono_s() >= next_write) {
            write_out();
            next_write = std::max(next_write + period_s, mono_s());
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
    // this process (and in the daemons' threads), and is taken by sigtimedwait below.
    std::size_t n = opt.plugins.size();
    shared_slot *slots = map_shared<shared_slot>(n);
    std::vector<request_page *> requests;
    for (std::size_t i = 0; slots != nullptr && i < n; ++i)
        if (request_page *r = map_shared<request_page>(1))
            requests.push_back(r);
    if (slots == nullptr || requests.size() != n) {
        std::fprintf(stderr, "%s: cannot map shared memory: %s\n", program_name, std::strerror(errno));
        listeners.close_all();
        return 1;
    }

    sigset_t waited;
    sigemptyset(&waited);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&waited, s);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &waited, &old);
    std::signal(SIGPIPE, SIG_IGN);

    server_state state;
    state.slots = slots;
    state.requests = requests;
    state.created_unix_s = unix_s();
    state.extra_labels = label_text(opt.labels);
    for (const std::string &p : opt.plugins)
        state.labels.push_back(plugin_label(p));
    supervisor_set supervisors(opt, state, old);

    http_server server([&state](format f) { return state.metrics(f); }, std::move(*web));
    int status = supervisors.start_all() ? 0 : 1;
    if (status == 0)
        status = server.start_daemons(listeners);
    if (status == 0)
        write_until_stopped(opt, state, supervisors, waited);

    server.stop();
    listeners.close_all();
    supervisors.stop_all();
    for (request_page *r : requests)
        munmap(r, sizeof(request_page));
    munmap(slots, sizeof(shared_slot) * n);
    return status;
}

} // namespace zel::node_exporter
