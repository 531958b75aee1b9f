/*
 * Takes a plugin from its path to the facts that later checks build on: it is opened, initialised,
 * and asked for its unit, sample size and source description. The stages share one stage_context,
 * calling the plugin through cx.plugin() with the id of the check at hand and leaving what they
 * learn in cx.learnt(). A failure that takes the ground from later stages is also stored as a
 * reason in cx.plugin_ready or cx.samples_ready, so those stages can say what they lacked. Figures
 * go to cx.out() apart from the verdicts, so a check that warns or fails can still leave its
 * numbers.
 */
#include "stages/stages.hpp"

#include "text.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace zel::plugin_check {

using host::max_sample_size;

void stage_load(stage_context &cx) {
    // Opening is not tried again here, and no result is reported for the load check: the stage
    // just records why the plugin is not ready.
    if (cx.poisoned(op_id::load)) {
        cx.plugin_ready = failure{"needs the plugin loaded: opening it " + cx.poison_reason(op_id::load)};
        return;
    }
    const std::string &path = cx.opt().plugin;
    if (status s = cx.plugin(check_id::load).load(path); !s) {
        cx.fail(check_id::load, "cannot load " + printable(path, 300) + ": " + printable(s.why(), 500));
        cx.plugin_ready = failure{"the plugin could not be loaded"};
        return;
    }
    // Bit i stands for the operation whose op_id is i: with operations 0 and 2 bound and no
    // others, the mask is 1 + 4 = 5. Reordering op_id therefore changes the meaning of the exports
    // figure.
    unsigned mask = 0;
    std::vector<std::string> missing, required;
    for (std::size_t i = 0; i < plugin_op_count; ++i) {
        auto op = static_cast<op_id>(i);
        if (cx.bound(op)) {
            mask |= 1U << i;
            continue;
        }
        missing.push_back(op_text(op));
        if (op_required(op))
            required.push_back(op_text(op));
    }
    cx.out().figure(figure_id::exports, mask);
    // The separator goes in front of an item once the list has text, so one name has no comma and
    // an empty vector gives an empty string.
    auto join = [](const std::vector<std::string> &v) {
        std::string list;
        for (const auto &x : v)
            list += (list.empty() ? "" : ", ") + x;
        return list;
    };
    std::string exported =
        format("exports %zu of %zu operations", plugin_op_count - missing.size(), plugin_op_count);
    // A missing required operation fails the check but leaves plugin_ready as it was, unlike a
    // failed load. The names in required are also in missing, so equal sizes mean equal lists, and
    // the second list is added only when it says more: three missing with one required prints
    // both.
    if (!required.empty())
        cx.fail(check_id::load,
                exported + "; missing " + join(required) + ", which a caller cannot do without" +
                    (missing.size() > required.size() ? "; all missing: " + join(missing) : ""));
    else if (!missing.empty())
        cx.pass(check_id::load, exported + "; missing " + join(missing));
    else
        cx.pass(check_id::load, exported);
}

void stage_init(stage_context &cx) {
    // Without a successful init the plugin counts as not ready, even though it is loaded.
    if (status s = cx.plugin(check_id::init).init(); !s) {
        cx.fail(check_id::init, "energy_init " + s.why());
        cx.plugin_ready = failure{"needs the plugin initialised, and energy_init failed"};
        return;
    }
    cx.pass(check_id::init, "energy_init succeeded");
}

void stage_units(stage_context &cx) {
    setup_figures &learnt = cx.learnt();
    expected<uint> units = cx.plugin(check_id::units).units();
    if (!units)
        return cx.fail(check_id::units, "energy_units " + units.why());
    uint u = *units;
    // Zero is refused before it is stored, so this stage leaves learnt.units unset rather than
    // give later conversions a factor of 0.
    if (u == 0)
        return cx.fail(check_id::units, "energy_units gives 0 units per joule: no energy can be converted");
    learnt.units = u;
    cx.out().figure(figure_id::unit, u);
    const char *name = u == 1            ? " (J)"
                       : u == 1000       ? " (mJ)"
                       : u == 1000000    ? " (uJ)"
                       : u == 1000000000 ? " (nJ)"
                                         : "";
    // The unit is already learnt and reported by now: an objection from judge_unit replaces the
    // pass but does not withdraw the value.
    if (auto odd = judge_unit(u))
        return cx.result(check_id::units, *odd);
    cx.pass(check_id::units, format("%u units per joule%s", u, name));
}

void stage_datasize(stage_context &cx) {
    setup_figures &learnt = cx.learnt();
    expected<std::size_t> datasize = cx.plugin(check_id::datasize).datasize();
    if (!datasize) {
        cx.fail(check_id::datasize, "energy_datasize " + datasize.why());
        cx.samples_ready = failure{"needs a sample size, and energy_datasize failed"};
        return;
    }
    std::size_t size = *datasize;
    // Both bounds are checked before the size is learnt, and a size of exactly max_sample_size is
    // accepted.
    if (size == 0 || size > max_sample_size) {
        cx.fail(check_id::datasize, size == 0
                                        ? std::string("energy_datasize reports 0 bytes")
                                        : format("energy_datasize reports %zu bytes, more than the %zu of "
                                                 "any sample",
                                                 size, max_sample_size));
        cx.samples_ready = failure{"needs a usable sample size"};
        return;
    }
    learnt.size = size;
    cx.out().figure(figure_id::datasize, static_cast<double>(size));
    // A short sample is still usable: 4 bytes give a warning, yet learnt.size is set and
    // samples_ready is not touched.
    if (size < sizeof(ulong))
        cx.warn(check_id::datasize,
                format("%zu bytes per sample, fewer than the 8 that energy_frequency compares", size));
    else
        cx.pass(check_id::datasize, format("%zu bytes per sample", size));
}

void stage_source(stage_context &cx) {
    // The host's guarded record: a plugin built against a longer record writes past this one.
    expected<energy_source_info_t> described = cx.plugin(check_id::source).source_info();
    // This one reason means a skip, not a failure of the plugin. It is told apart by comparing
    // why(), so the reason has to arrive here unchanged.
    if (!described && described.why() == host::no_record_memory)
        return cx.skip(check_id::source, described.why());
    if (!described)
        return cx.fail(check_id::source, "energy_source_info " + described.why());
    const energy_source_info_t &info = *described;
    // Judged first but reported last: the figures below go out whatever the verdict is.
    source_seen seen = judge_source(info);
    cx.out().figure(figure_id::source_scope, info.scope);
    cx.out().figure(figure_id::source_components, info.components);
    cx.out().figure(figure_id::source_method, info.method);
    cx.out().figure(figure_id::source_flags, info.flags);
    cx.out().exact_figure(figure_id::source_period_us, info.source_period_us);
    cx.out().exact_figure(figure_id::source_window_us, info.window_us);
    cx.out().figure(figure_id::source_age_ms, static_cast<double>(info.age_ms));
    cx.out().figure(figure_id::source_resolution_uj, info.resolution_uj);
    cx.out().figure(figure_id::source_max_power_w, info.max_power_w);
    cx.out().figure(figure_id::source_accuracy_pct, info.accuracy_pct);
    cx.out().figure(figure_id::source_accuracy_w, info.accuracy_w);
    // Zero, a negative number and NaN all fail this comparison and leave learnt.max_power_w as it
    // was.
    if (info.max_power_w > 0)
        cx.learnt().max_power_w = info.max_power_w;
    if (seen.origin)
        cx.out().origin(*seen.origin);
    // The description is kept even when judge_source objects to it.
    cx.learnt().source = info;
    cx.result(check_id::source, seen.result);
}

} // namespace zel::plugin_check
