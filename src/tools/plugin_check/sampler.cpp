/*
 * Samples the plugins given for comparison at the same instants as the plugin under check.
 * other_sources forks one supervisor per plugin; the supervisor runs a sampler in an isolated
 * child and follows its records with a watcher, which copies the useful ones to a file in memory.
 * The processes meet on the shared page: a sampler settles its slot, start_common_sampling waits
 * for the slots and publishes grid point 0, and the samplers that are ready then read on that
 * grid. finish() belongs after the check: it waits for the supervisors and reads their files back
 * through sampled_source::take.
 */
#include "sampler.hpp"

#include "isolation.hpp"
#include "text.hpp"

#include <host/fd_io.hpp>
#include <host/loaded_plugin.hpp>

#include <common/states.h>
#include <common/system/monitor.h>
#include <metrics/energy/energy_source.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

using std::chrono::milliseconds;

// Grid point 0 lies this far past the moment it is fixed: the others, polling the page every
// poll_s, see it in time on a loaded machine.
constexpr double lead_s = 0.1;
// Twenty polls fit into lead_s (0.1 / 0.005), which leaves a waiting sampler many chances to see
// the start before grid point 0 arrives.
constexpr double poll_s = 0.005;
// How often a waiting loop shows that it is alive: about one tick in twenty polls.
constexpr double tick_s = 0.1;
// Records a supervisor keeps beyond one per interval: a plugin's child cannot fill memory.
constexpr std::size_t spare_records = 64;

// Rounds up, so that a short positive bound does not become no wait at all: 0.0004 s gives 1 ms,
// not 0.
milliseconds ms_of(double seconds) {
    return milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// Text longer than the field is cut, not refused, and the last byte of the field is left
// unwritten. Readers bound their scan with strnlen.
record text_record(record_kind kind, std::string_view text) {
    record r;
    r.kind = kind;
    std::size_t n = std::min(text.size(), r.text.size() - 1);
    std::memcpy(r.text.data(), text.data(), n);
    return r;
}

// The origin is read with strnlen because a text that fills the whole array may have no
// terminating zero.
compare::source_kind kind_of(const energy_source_info_t &info, std::string *origin) {
    compare::source_kind kind;
    kind.described = true;
    kind.scope = info.scope;
    kind.components = info.components;
    kind.inactive = (info.flags & ENERGY_SOURCE_INACTIVE) != 0;
    *origin = std::string(info.origin, strnlen(info.origin, sizeof info.origin));
    return kind;
}

// The other plugin's child: load, set up, wait for grid point 0, sample, dispose.
class sampler {
  public:
    // Both callbacks capture this, so the object must stay where it was built. They bracket the
    // plugin's operations with begin and end records, from which the supervisor knows the deadline
    // and which operation was running at a crash.
    sampler(const options &opt, const std::string &path, sampling_sync &sync, std::size_t slot,
            int fd) noexcept
        : opt_(opt), path_(path), sync_(sync), slot_(slot), fd_(fd),
          plugin_({[this](host::operation op) { begin(op); },
                   [this](host::operation) { send(text_record(record_kind::end, "")); }}) {}

    // A failed setup settles the slot as gone, so that the child under check does not wait out its
    // bound for it. The finished record goes last, after dispose, so a crash while disposing still
    // counts as not finished. The return value is 0 even after a failure: the reason travels in a
    // result record.
    int run() {
        monitor_init();
        if (!set_up())
            settle(sampling_sync::gone);
        else if (wait_for_start())
            sample();
        // Reached after a failed setup too, when the plugin was initialised before the failing
        // step.
        if (plugin_.initialised())
            (void)plugin_.dispose();
        send(text_record(record_kind::finished, ""));
        return 0;
    }

  private:
    void send(const record &r) { host::write_all(fd_, &r, sizeof r); }
    void fail(const std::string &why) {
        record r = text_record(record_kind::result, why);
        r.verdict = static_cast<std::uint8_t>(verdict::fail);
        send(r);
    }
    // Moves the slot only out of starting, so the first answer stays. The exchange writes the
    // value it found into expected, hence the local variable.
    void settle(std::uint32_t how) {
        std::uint32_t expected = sampling_sync::starting;
        sync_.settled[slot_].compare_exchange_strong(expected, how);
    }

    void begin(host::operation op) {
        record b = text_record(record_kind::begin, "");
        b.op = static_cast<std::uint8_t>(op);
        b.timeout_ms = static_cast<std::uint32_t>(std::ceil(opt_.op_timeout_s * 1000));
        // Standard output and error share one file: what the operation prints starts here.
        std::fflush(nullptr);
        // The offset after the flush is where the operation's own output begins. lseek gives -1 on
        // something that cannot seek, such as a pipe, and that becomes 0.
        b.value = static_cast<double>(std::max<off_t>(0, lseek(STDOUT_FILENO, 0, SEEK_CUR)));
        send(b);
    }

    // Announces ready as its last step, once the source record is sent, so that a sampler still
    // loading its plugin holds back grid point 0. On failure the reason is sent here and run()
    // settles the slot.
    bool set_up() {
        if (host::status s = plugin_.load(path_); !s) {
            fail("cannot load it: " + printable(s.why(), 500));
            return false;
        }
        auto setup = host::set_up_sampling(plugin_, "reports");
        if (!setup) {
            fail(setup.why());
            return false;
        }
        units_ = setup->units;
        size_ = setup->size;
        std::string origin;
        compare::source_kind kind;
        if (auto info = plugin_.source_info())
            kind = kind_of(*info, &origin);
        // Sent even when the plugin describes no source, then with the default kind and an empty
        // origin.
        send(source_record(kind, origin));
        settle(sampling_sync::ready);
        return true;
    }

    // True once grid point 0 is fixed; false when the check ended without sampling.
    bool wait_for_start() {
        double next_tick = now_s() + tick_s;
        for (;;) {
            // The acquire pairs with the release in start_common_sampling: whoever sees started
            // also sees the start_ns stored before it.
            std::uint32_t phase = sync_.phase.load(std::memory_order_acquire);
            if (phase == sampling_sync::started)
                return true;
            if (phase != sampling_sync::waiting)
                return false;
            // Heard from now and then: the supervisor's deadline is for operations, not this wait.
            if (now_s() >= next_tick) {
                send(text_record(record_kind::progress, ""));
                next_tick += tick_s;
            }
            sleep_until(now_s() + poll_s);
        }
    }

    // Reads the plugin at n grid points and sends n - 1 interval records. An interval is measured
    // only when the reads at both its ends succeeded, so one missed point spoils two: without
    // point 2, intervals 1 and 2 go out unfilled.
    void sample() {
        double start = static_cast<double>(sync_.start_ns.load(std::memory_order_acquire)) * 1e-9;
        std::size_t n = sample_count(opt_);
        // Two buffers swap roles after each point, so the previous reading stays intact without a
        // copy.
        std::vector<unsigned char> a(size_), b(size_);
        unsigned char *prev = a.data(), *cur = b.data();
        bool prev_ok = false;
        double prev_t = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Computed from the start each time, not from the last read, so delays do not add up.
            // With 2 s intervals, point 3 is due at start + 6 s and is given up after start + 7 s.
            double at = start + static_cast<double>(k) * opt_.interval_s;
            bool ok = false;
            double t = 0;
            // A point missed by more than half an interval is not read late: it would be another instant.
            if (now_s() <= at + opt_.interval_s / 2) {
                sleep_until(at);
                // The buffer still holds the reading from two points ago; clearing it keeps old
                // bytes out of this one.
                std::memset(cur, 0, size_);
                ok = plugin_.dc_read(cur).ok();
                // Taken after the read, so that dt_s is the time that really passed between two
                // readings and not the nominal interval.
                t = now_s() - start;
            }
            // Point 0 closes no interval. From then on a record goes out for each point, measured
            // or not, which keeps the indices complete and lets the supervisor hear from this
            // process.
            if (k > 0) {
                compare::interval_seen iv;
                if (prev_ok && ok) {
                    auto e = plugin_.accumulated(prev, cur);
                    iv.ok = e.ok();
                    iv.end_s = t;
                    iv.dt_s = t - prev_t;
                    // units_ is the plugin's count per joule: a difference of 2500000 at 1000000
                    // per joule gives 2.5 J. A refused difference leaves 0 and iv.ok false.
                    iv.energy_j = e ? static_cast<double>(*e) / units_ : 0.0;
                }
                send(sample_record(k - 1, iv));
            }
            std::swap(prev, cur);
            prev_ok = ok;
            prev_t = t;
        }
    }

    const options &opt_;
    const std::string &path_;
    sampling_sync &sync_;
    // This plugin's index in sync_.settled, the same as its place in opt.compare.
    std::size_t slot_;
    int fd_;
    // Declared after opt_ and fd_, which its callbacks use, so those are set first and outlive it.
    host::loaded_plugin plugin_;
    // Divisor for energies; set_up() replaces the 1 before the first sample.
    uint units_ = 1;
    std::size_t size_ = 0;
};

// Follows the sampler's records in the supervisor, for the deadline and for how it ended.
class watcher {
  public:
    // Between operations the sampler may sleep for a whole interval, so the idle wait is the
    // interval plus one operation's timeout: 1 s and 10 s give 11000 ms.
    watcher(const options &opt, int out_fd, std::size_t max_bytes, const captured_output &out,
            const captured_output &err) noexcept
        : idle_(ms_of(opt.interval_s + opt.op_timeout_s)), out_fd_(out_fd), max_bytes_(max_bytes), out_(out),
          err_(err) {}

    // A chunk may end inside a record; pending_ carries the rest to the next call. Returns the
    // wait allowed until the next message: the operation's own timeout while one is open, idle_
    // otherwise.
    milliseconds feed(std::string_view chunk) {
        take_records(pending_, chunk, [this](const record &r) {
            // What the parent reads: the samples and what the source is, or why it could not be had.
            bool kept = r.kind == record_kind::sample || r.kind == record_kind::source ||
                        r.kind == record_kind::result;
            // Beyond the limit a record is no longer stored, but it is still followed below, so
            // the deadline and the ending stay right.
            if (kept && kept_ + sizeof r <= max_bytes_) {
                host::write_all(out_fd_, &r, sizeof r);
                kept_ += sizeof r;
            }
            if (r.kind == record_kind::begin) {
                // Kept whole for ending(), which needs the operation and its timeout. The output
                // sizes noted next separate what this operation prints from earlier output.
                last_ = r;
                in_op_ = true;
                out_from_ = out_.size();
                err_from_ = err_.size();
            } else if (r.kind == record_kind::end) {
                in_op_ = false;
            } else if (r.kind == record_kind::finished) {
                finished_ = true;
            }
        });
        return in_op_ ? milliseconds(last_.timeout_ms) : idle_;
    }

    // Whether the sampler finished, and why not.
    host::status ending(const child_status &st) const {
        if (finished_)
            return {};
        std::string how = st.timed_out   ? "did not return within " + duration_text(last_.timeout_ms / 1000.0)
                          : st.signalled ? "crashed: " + st.describe()
                                         : "ended its process with " + st.describe();
        if (!in_op_)
            return host::failure{"its process " + (st.timed_out ? std::string("stopped answering") : how) +
                                 " between two operations"};
        // The number comes from the process that runs the plugin, so it is clamped to the last
        // known operation before it becomes an enum value.
        std::string name(op_name(static_cast<op_id>(std::min<std::size_t>(last_.op, op_count - 1))));
        // What the plugin printed in that operation, say a message before its exit.
        std::string said = err_.last_line(err_from_);
        if (said.empty())
            said = out_.last_line(out_from_);
        return host::failure{name + " " + how +
                             (said.empty() || st.timed_out ? "" : ": " + printable(said, 300))};
    }

  private:
    milliseconds idle_;
    int out_fd_;
    std::size_t max_bytes_;
    std::size_t kept_ = 0;
    const captured_output &out_;
    const captured_output &err_;
    std::uint64_t out_from_ = 0;
    std::uint64_t err_from_ = 0;
    std::string pending_;
    record last_;
    bool in_op_ = false;
    bool finished_ = false;
};

// Runs in the forked supervisor and does not return. It leaves by _exit, which skips the exit
// handlers and the stdio flush of the state inherited from the parent.
[[noreturn]] void supervise(const options &opt, const std::string &path, sampling_sync &sync,
                            std::size_t slot, int out_fd) {
    captured_output out, err;
    isolation_settings settings;
    settings.host_name = host_name;
    settings.first_wait = ms_of(opt.op_timeout_s);
    settings.out = &out;
    settings.err = &err;
    // The watcher keeps references to out and err, so they are declared before it. The limit
    // allows 64 records beyond the grid: 10 s at 1 s intervals has 11 points, hence 75 records.
    watcher w(opt, out_fd, (sample_count(opt) + spare_records) * sizeof(record), out, err);
    child_status st = run_isolated(
        [&](int fd) {
            // The plugin gets no way to the records its supervisor keeps.
            close(out_fd);
            sampler s(opt, path, sync, slot, fd);
            return s.run();
        },
        [&w](std::string_view message) { return w.feed(message); }, settings);
    // Written straight to the file, outside the watcher's limit, so the reason is kept even when
    // the samples have used up the room.
    if (host::status ended = w.ending(st); !ended) {
        record r = text_record(record_kind::result, ended.why());
        r.verdict = static_cast<std::uint8_t>(verdict::fail);
        host::write_all(out_fd, &r, sizeof r);
    }
    // A child that died before it settled leaves its slot at starting, which would hold the others
    // up to their bound. A slot that is already ready or gone stays as it is.
    std::uint32_t expected = sampling_sync::starting;
    sync.settled[slot].compare_exchange_strong(expected, sampling_sync::gone);
    _exit(0);
}

} // namespace

// CLOCK_MONOTONIC is one clock for all processes of the machine, so a time fixed in one child
// means the same in another.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sleeps to an absolute time, so a signal needs no new calculation of what remains, and a time
// already past returns at once. 12.25 s splits into 12 s and 250000000 ns.
void sleep_until(double t_s) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t_s);
    ts.tv_nsec = static_cast<long>((t_s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The small addition rescues quotients just below a whole number: 0.3 / 0.1 comes out slightly
// under 3 in floating point and must still give 3 intervals, hence 4 points.
std::size_t sample_count(const options &opt) {
    return static_cast<std::size_t>(std::floor(opt.seconds / opt.interval_s + 1e-9)) + 1;
}

// Returns nothing unless this call is the one that moves the phase from waiting to started, so
// grid point 0 is published once per page.
std::optional<double> start_common_sampling(sampling_sync &sync, double bound_s,
                                            const std::function<void()> &tick) {
    if (sync.phase.load(std::memory_order_acquire) != sampling_sync::waiting)
        return std::nullopt;
    double until = now_s() + bound_s;
    double next_tick = now_s() + tick_s;
    // Gone counts as settled, and no other plugins means no wait. The count is capped at
    // max_compare to stay inside the array.
    auto all_settled = [&] {
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(sync.others, max_compare); ++i)
            if (sync.settled[i].load(std::memory_order_acquire) == sampling_sync::starting)
                return false;
        return true;
    };
    while (!all_settled() && now_s() < until) {
        if (now_s() >= next_tick) {
            tick();
            next_tick += tick_s;
        }
        sleep_until(now_s() + poll_s);
    }
    double start = now_s() + lead_s;
    // Stored before the phase changes. Relaxed is enough because the exchange below publishes it
    // to whoever reads the phase with acquire.
    sync.start_ns.store(static_cast<std::int64_t>(std::llround(start * 1e9)), std::memory_order_relaxed);
    std::uint32_t expected = sampling_sync::waiting;
    // Fails when the phase has left waiting in the meantime, for instance because finish()
    // abandoned the sampling.
    if (!sync.phase.compare_exchange_strong(expected, sampling_sync::started, std::memory_order_acq_rel))
        return std::nullopt;
    return start;
}

// The index travels in total and the three numbers as raw bytes in the text field; take() must
// unpack them the same way.
record sample_record(std::size_t k, const compare::interval_seen &iv) {
    record r;
    r.kind = record_kind::sample;
    r.measured = iv.ok ? 1 : 0;
    r.total = static_cast<std::uint32_t>(k);
    interval_payload p{iv.end_s, iv.dt_s, iv.energy_j};
    std::memcpy(r.text.data(), &p, sizeof p);
    return r;
}

// Reuses general fields: total carries the scope and value the components, as take() expects.
record source_record(const compare::source_kind &kind, const std::string &origin) {
    record r = text_record(record_kind::source, origin);
    r.measured = kind.described ? 1 : 0;
    r.source_flags = kind.inactive ? ENERGY_SOURCE_INACTIVE : 0;
    r.total = kind.scope;
    r.value = kind.components;
    return r;
}

// Records come from the process that ran the plugin, so indices and numbers are checked before
// use.
void sampled_source::take(const record &r, std::size_t max) {
    if (r.kind == record_kind::sample) {
        // Checked before the resize, so that a large index cannot make the vector grow without
        // bound.
        if (r.total >= max)
            return;
        // Intervals skipped by a gap get default entries, so the position in the vector stays the
        // interval's index.
        if (intervals.size() <= r.total)
            intervals.resize(r.total + 1);
        interval_payload p;
        std::memcpy(&p, r.text.data(), sizeof p);
        compare::interval_seen &iv = intervals[r.total];
        iv.ok =
            r.measured == 1 && std::isfinite(p.end_s) && std::isfinite(p.dt_s) && std::isfinite(p.energy_j);
        iv.end_s = p.end_s;
        iv.dt_s = p.dt_s;
        iv.energy_j = p.energy_j;
    } else if (r.kind == record_kind::source) {
        kind.described = r.measured == 1;
        kind.scope = r.total;
        // Converting a double outside the range of uint32_t is undefined behaviour, so only finite
        // values from 0 to below 2^32 are converted; others become 0.
        kind.components = std::isfinite(r.value) && r.value >= 0 && r.value < 4294967296.0
                              ? static_cast<std::uint32_t>(r.value)
                              : 0;
        kind.inactive = (r.source_flags & ENERGY_SOURCE_INACTIVE) != 0;
        origin = std::string(r.text.data(), strnlen(r.text.data(), r.text.size()));
    } else if (r.kind == record_kind::result && sampled &&
               r.verdict == static_cast<std::uint8_t>(verdict::fail)) {
        // Only the first failure is kept, since the branch requires sampled to be still good.
        sampled = host::failure{std::string(r.text.data(), strnlen(r.text.data(), r.text.size()))};
    }
}

// Adds one entry per plugin in the order of opt.compare, up to max_compare. What goes wrong is
// noted in the entry's started, so one plugin that cannot start does not stop the others.
other_sources::other_sources(const options &opt) : opt_(opt) {
    void *page =
        mmap(nullptr, sizeof(sampling_sync), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    host::status no_page;
    if (page == MAP_FAILED)
        no_page =
            host::failure{std::string("no shared memory for the common sampling: ") + std::strerror(errno)};
    else
        sync_ = new (page) sampling_sync;
    std::size_t count = std::min(opt.compare.size(), max_compare);
    if (sync_ != nullptr)
        sync_->others = static_cast<std::uint32_t>(count);
    // Taken before the fork, so that the child can tell whether its parent is still the same.
    pid_t parent = getpid();
    for (std::size_t i = 0; i < count; ++i) {
        child c;
        c.plugin = opt.compare[i];
        if (sync_ == nullptr) {
            c.started = no_page;
            children_.push_back(std::move(c));
            continue;
        }
        c.out_fd = memfd_create("energy_plugin_check_compare", MFD_CLOEXEC);
        if (c.out_fd < 0) {
            c.started =
                host::failure{std::string("no file in memory for its samples: ") + std::strerror(errno)};
            // No sampler will ever settle this slot, so it is marked here; otherwise the common
            // start would wait for it.
            sync_->settled[i].store(sampling_sync::gone);
            children_.push_back(std::move(c));
            continue;
        }
        // Nothing buffered is written twice, once by the supervisor.
        std::fflush(nullptr);
        c.pid = fork();
        if (c.pid == 0) {
            // Our own code only: the plugin runs in the supervisor's isolated child.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. A changed parent id
            // shows that it died before, and no signal would come.
            if (getppid() != parent)
                _exit(126);
            // children_ holds only the earlier plugins here: c is added after the fork, so this
            // supervisor's own out_fd stays open.
            close_inherited();
            // The plugin's child inherits them: this process is ours alone, and single-threaded.
            if (i < opt.compare_env.size())
                for (const std::string &setting : opt.compare_env[i]) {
                    // Splits at the first equals sign, so a value may contain more: A=b=c sets A
                    // to b=c.
                    std::size_t eq = setting.find('=');
                    setenv(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1, 1);
                }
            supervise(opt, c.plugin, *sync_, i, c.out_fd);
        }
        if (c.pid < 0) {
            c.started = host::failure{std::string("cannot start its process: ") + std::strerror(errno)};
            sync_->settled[i].store(sampling_sync::gone);
        }
        children_.push_back(std::move(c));
    }
}

// The -1 keeps the destructor from closing a number that may belong to another file by then.
void other_sources::close_inherited() noexcept {
    for (child &c : children_)
        if (c.out_fd >= 0) {
            close(c.out_fd);
            c.out_fd = -1;
        }
}

// finish() sets each pid to -1, so only supervisors it did not reach are killed here. They are
// reaped before the page is unmapped.
other_sources::~other_sources() {
    for (child &c : children_) {
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (c.out_fd >= 0)
            close(c.out_fd);
    }
    if (sync_ != nullptr) {
        sync_->~sampling_sync();
        munmap(sync_, sizeof(sampling_sync));
    }
}

// All children share one deadline: with a 10 s operation timeout it lies 25 s ahead, or later when
// the grid still has to run to its end.
std::vector<sampled_source> other_sources::finish() {
    double deadline = now_s() + 2 * opt_.op_timeout_s + 5;
    if (sync_ != nullptr) {
        // Samplers still waiting see abandoned and leave without sampling. When the exchange
        // fails, expected holds the phase it found, which is what the next test reads.
        std::uint32_t expected = sampling_sync::waiting;
        if (!sync_->phase.compare_exchange_strong(expected, sampling_sync::abandoned) &&
            expected == sampling_sync::started)
            // The samplers read to the end of the grid whatever became of the child under check.
            deadline = std::max(deadline, static_cast<double>(sync_->start_ns.load()) * 1e-9 +
                                              static_cast<double>(sample_count(opt_)) * opt_.interval_s +
                                              2 * opt_.op_timeout_s + 5);
    }
    std::size_t n = sample_count(opt_);
    double waited_from = now_s();
    std::vector<sampled_source> out;
    for (child &c : children_) {
        // Starts from the child's started, so a failure to start is already the reason reported.
        sampled_source s{c.plugin, {}, {}, {}, c.started};
        if (c.pid > 0) {
            int wstatus = 0;
            pid_t r;
            while ((r = waitpid(c.pid, &wstatus, WNOHANG)) == 0 && now_s() < deadline)
                sleep_until(now_s() + 0.01);
            // 0 means still running at the deadline. It is killed and reaped, and the late ending
            // is reported only if no earlier failure is known.
            if (r == 0) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
                if (s.sampled)
                    s.sampled = host::failure{"its sampling did not end within " +
                                              duration_text(deadline - waited_from) +
                                              " of the check's end; its process was killed"};
            }
            // A reaped pid may be given to another process, so the destructor must not signal it.
            c.pid = -1;
        }
        if (c.out_fd >= 0) {
            record r;
            // Reads at explicit offsets because the file position is shared with the supervisor
            // and its writes have moved it. A missing or partial record ends the loop, so samples
            // written before a kill still count.
            for (off_t at = 0; pread(c.out_fd, &r, sizeof r, at) == static_cast<ssize_t>(sizeof r);
                 at += sizeof r)
                s.take(r, n);
        }
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace zel::plugin_check
