// energy_dummy: a synthetic node drawing a fixed power, for tests and demonstrations.
//
// The counter holds the energy in microjoules since energy_init, taken at whole 10 us steps of
// the monotonic clock: it advances each step by the power times 10 us (1000 uJ at 100 W). There
// is no energy_frequency: the API's estimate, which gives up after 5000 reads without a change,
// sees the 10 us updates and answers about 100 us.
//
// Environment: ENERGY_DUMMY_WATTS, the power in watts, a decimal number from 0 to 1000000
// (default 100); ENERGY_DUMMY_MAX_W, the most it can draw (max_power_w), watts from 0 to 2000000
// and not below the power (default twice the power).
//
// Sample, 8-byte unsigned words (24 bytes): the energy in microjoules, the monotonic clock in
// microseconds at the step read, and the power in milliwatts. Unit: microjoules (1000000 per
// joule). energy_ac_read gives the figures of a supply that is 90 % efficient: 10/9 of the DC
// ones. energy_dc_time_read also gives the clock in milliseconds of the reading.
// energy_power_limit(limit, target): caps the power at limit watts, 0 lifting the cap; target
// is not used. energy_to_str writes at most 96 bytes. A context serves one thread at a time.
// energy_source_info: synthetic, a whole node after its supplies, stepping every 10 us by the
// energy of one step at the present power.

#include <metrics/energy/energy_plugin.h>

#include "../common/plugin_support.hpp"
#include "../common/plugin_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr ulong default_power_mw = 100000;
constexpr double max_power_w = 1e6;
// Of the set power, the most the source can draw unless ENERGY_DUMMY_MAX_W says otherwise.
constexpr double max_power_multiple = 2.0;
constexpr size_t sample_words = 3;
constexpr ulong step_us = 10;
// Energy of one step in uJ: power_mw * step_us / 1000.
constexpr ulong mw_per_uj_step = 1000 / step_us;
constexpr size_t message_size = 512;
constexpr size_t to_str_size = 96;

message_buffer<message_size> fail("energy_dummy");

// The monotonic clock in whole steps.
ulong now_step() {
    return monotonic_ns() / 1000 / step_us;
}

// floor(x * num / den) without overflowing the product for any figure this plugin meets.
ulong scale(ulong x, ulong num, ulong den) {
    return x / den * num + x % den * num / den;
}

class dummy_plugin {
  public:
    static constexpr const char *name = "energy_dummy";
    static constexpr uint unit = 1000000; // uJ
    static constexpr bool one_instance = false;
    static auto &fail() noexcept { return ::fail; }

    struct settings {
        ulong power_mw = default_power_mw;
        double max_w = -1; // ENERGY_DUMMY_MAX_W, -1 when unset
    };

    static state_t read_settings(settings &s) {
        if (const char *text = std::getenv("ENERGY_DUMMY_WATTS"); text != nullptr) {
            double w = 0;
            if (!parse_figure(text, max_power_w, &w))
                return ::fail(
                    "energy_dummy: ENERGY_DUMMY_WATTS=\"%s\" is not a power in watts from 0 to 1000000",
                    text);
            s.power_mw = static_cast<ulong>(std::llround(w * 1000));
        }
        const char *text = std::getenv("ENERGY_DUMMY_MAX_W");
        if (text == nullptr)
            return ST_SUCCESS;
        if (!parse_figure(text, max_power_w * max_power_multiple, &s.max_w))
            return ::fail("energy_dummy: ENERGY_DUMMY_MAX_W=\"%s\" is not a power in watts from 0 to %.0f",
                          text, max_power_w * max_power_multiple);
        if (s.max_w * 1000 < static_cast<double>(s.power_mw))
            return ::fail(
                "energy_dummy: ENERGY_DUMMY_MAX_W=\"%s\" is below the power of %lu.%03lu W it draws", text,
                s.power_mw / 1000, s.power_mw % 1000);
        return ST_SUCCESS;
    }

    state_t start(const settings &s) {
        max_w_ = s.max_w >= 0 ? s.max_w : static_cast<double>(s.power_mw) / 1000 * max_power_multiple;
        nominal_mw_ = power_mw_ = s.power_mw;
        since_step_ = now_step();
        return ST_SUCCESS;
    }

    void stop() {}

    static size_t sample_size() { return sample_words * sizeof(ulong); }

    state_t read(edata_t emj, ulong *tms) const { return sample(emj, false, tms); }
    state_t ac_read(edata_t emj) const { return sample(emj, true, nullptr); }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) {
        return accumulated_growing(::fail, name, "uJ", e, init, end);
    }

    static state_t to_str(char *str, size_t room, edata_t e) {
        ulong mw = word(e, 2);
        std::snprintf(str, std::min(room, to_str_size), "synthetic: %lu uJ at %lu us, %lu.%03lu W", word(e, 0),
                      word(e, 1), mw / 1000, mw % 1000);
        return ST_SUCCESS;
    }

    // limit in watts, 0 lifting the cap; target is not used.
    state_t power_limit(ulong limit, ulong) {
        ulong capped = nominal_mw_;
        if (limit != 0 && limit < nominal_mw_ / 1000 + 1)
            capped = std::min(nominal_mw_, limit * 1000);
        // The counter carries on from its present value at the new power.
        ulong step = now_step();
        base_uj_ = counter_uj(step);
        since_step_ = step;
        power_mw_ = capped;
        return ST_SUCCESS;
    }

    static bool is_null(edata_t e) { return never_read(e); }

    void source(energy_source_info_t &full) const {
        full.scope = ENERGY_SCOPE_NODE_DC;
        full.method = ENERGY_METHOD_SYNTHETIC;
        full.source_period_us = step_us;
        full.age_ms = 0;
        full.resolution_uj = static_cast<double>(power_mw_) / static_cast<double>(mw_per_uj_step);
        full.max_power_w = max_w_;
        append_origin(full, "synthetic");
    }

  private:
    ulong counter_uj(ulong step) const { return base_uj_ + scale(step - since_step_, power_mw_, mw_per_uj_step); }

    // The reading at the present step, DC or, scaled by 10/9, AC.
    state_t sample(edata_t emj, bool ac, ulong *tms) const {
        ulong step = now_step();
        ulong uj = counter_uj(step);
        ulong mw = power_mw_;
        if (ac) {
            uj = scale(uj, 10, 9);
            mw = scale(mw, 10, 9);
        }
        set_word(emj, 0, uj);
        set_word(emj, 1, step * step_us);
        set_word(emj, 2, mw);
        if (tms != nullptr)
            *tms = step * step_us / 1000;
        return ST_SUCCESS;
    }

    ulong nominal_mw_ = default_power_mw;
    double max_w_ = 0;
    ulong power_mw_ = default_power_mw;
    // The counter runs at power_mw_ from base_uj_ at the step since_step_.
    ulong base_uj_ = 0;
    ulong since_step_ = 0;
};

} // namespace

ENERGY_PLUGIN_ADAPTER(dummy_plugin, ac_read, power_limit)
