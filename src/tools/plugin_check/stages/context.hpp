#ifndef TOOLS_PLUGIN_CHECK_STAGES_CONTEXT_HPP
#define TOOLS_PLUGIN_CHECK_STAGES_CONTEXT_HPP

// What every stage works with: the plan and options, the channel to the parent, the plugin, what
// the earlier stages learnt, and the one hook through which each operation is called.

#include "guarded_buffer.hpp"
#include "judge.hpp"
#include "probe.hpp"
#include "stages/channel.hpp"
#include "stages/host_state.hpp"

#include <host/loaded_plugin.hpp>

#include <common/states.h>
#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_source.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

namespace zel::plugin_check {

// Figures the setup stages and the update period learn, handed to the later stages.
struct setup_figures {
    std::size_t size = 0;
    std::optional<uint> units;
    std::optional<double> period_s;
    std::optional<double> run_power_w; // the main run's average, for the re-initialised plugin
    std::optional<double> max_power_w; // energy_source_info's, when it gives one
    std::optional<time_mark> time_start;        // the first time stamp read, for the pace over the run
    std::optional<energy_source_info_t> source; // what energy_source_info said, held against the measures
    // The share of the time the source sees (1 for a counter), as --probe measured it, for the
    // figures' uncertainty; empty without --probe or when the source did not follow the load.
    std::optional<double> measured_coverage;
};

std::string op_text(op_id op);

// The first bytes of a sample as a word: the counter steps that the stages watch for.
ulong first_word(const guarded_buffer &b);

class stage_context {
  public:
    stage_context(const probe_plan &plan, int fd)
        : plan_(plan), out_(fd),
          plugin_({[this](op_id op) { announce(op, pending_); }, [this](op_id op) { finish(op); }}) {}

    const probe_plan &plan() const { return plan_; }
    const options &opt() const { return *plan_.opt; }
    channel &out() { return out_; }
    setup_figures &learnt() { return learnt_; }
    ehandler_t &handle() { return plugin_.handler(); }
    // The running stage's check, sent with each operation: a crash charged to another check says
    // that it came during this one.
    void set_running(check_id c) { running_ = c; }

    // Announces the operation, calls it, says it returned. A failure's state_msg is read before
    // that: a message the plugin left dangling faults inside the operation it belongs to.
    template <typename F>
    auto call(op_id op, check_id charged, F &&f, double timeout_s = -1, bool soft = false) {
        announce(op, {charged, timeout_s, soft});
        auto r = f();
        if constexpr (std::is_same_v<decltype(r), state_t>)
            said_ = r == ST_SUCCESS ? std::string() : host::state_msg_text();
        finish(op);
        return r;
    }
    // state_msg of the last operation through call() that failed.
    const std::string &said() const { return said_; }

    // The plugin, for its next call: its hooks announce that call as call() does.
    host::loaded_plugin &plugin(check_id charged, double timeout_s = -1, bool soft = false) {
        pending_ = pending_call{charged, timeout_s, soft};
        return plugin_;
    }

    void pass(check_id c, const std::string &d) { out_.result(c, verdict::pass, d); }
    void warn(check_id c, const std::string &d) { out_.result(c, verdict::warn, d); }
    void fail(check_id c, const std::string &d) { out_.result(c, verdict::fail, d); }
    void skip(check_id c, const std::string &d) { out_.result(c, verdict::skip, d); }
    void result(check_id c, const check_result &r) { out_.result(c, r.v, r.detail); }

    // Whether the loaded plugin exports op.
    bool bound(op_id op) const { return plugin_.has(op); }

    // An earlier child died in op: it is not called again.
    bool poisoned(op_id op) const { return plan_.poisoned(op); }
    // How it died ("crashed: killed by signal ..."); only when poisoned(op).
    const std::string &poison_reason(op_id op) const { return plan_.poison_reason(op); }
    bool usable(op_id op) const { return bound(op) && !poisoned(op); }
    // "energy_dc_read, which is not exported" or "..., which crashed: killed by signal ...".
    std::string which(op_id op) const;
    std::string needs(op_id op) const { return "needs " + which(op); }

    // Reports a write outside b by op and rearms the guards; what op wrote inside stays.
    void check_guards(guarded_buffer &b, op_id op, const char *what);

    // A failure: nothing more can be checked, and why.
    status plugin_ready;
    // A failure: no sample can be had, and why.
    status samples_ready;

  private:
    // How a call is announced: the check its fault fails, its deadline (the options' when not
    // above 0), and whether that deadline is not the plugin's fault (a warning when hit).
    struct pending_call {
        check_id charged;
        double timeout_s = -1;
        bool soft = false;
    };
    void announce(op_id op, const pending_call &p) {
        out_.begin(op, p.charged, running_, p.timeout_s > 0 ? p.timeout_s : opt().op_timeout_s, p.soft);
        charged_ = p.charged;
        host_.take();
    }
    // Says the operation returned; what it changed of the host's state warns on its check, put back.
    void finish(op_id op);

    const probe_plan &plan_;
    channel out_;
    setup_figures learnt_;
    check_id running_ = check_id::load;
    std::string said_;
    // Before the plugin: what its operations change is put back until it is gone.
    check_id charged_ = check_id::load;
    host_state host_;
    host::loaded_plugin plugin_;
    // Set by plugin(), the one way to call it.
    pending_call pending_{check_id::load};
};

} // namespace zel::plugin_check

#endif
