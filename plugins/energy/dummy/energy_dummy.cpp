// energy_dummy: a synthetic node drawing a fixed power, for tests and demonstrations.
//
// The counter holds the energy in microjoules since energy_init, taken at whole 10 us steps of
// the monotonic clock: it advances each step by the power times 10 us (1000 uJ at 100 W). There
// is no energy_frequency: the API's estimate, which gives up after 5000 reads without a change,
// sees the 10 us updates and answers about 100 us.
//
// Environment: ENERGY_DUMMY_WATTS, the power in watts, a decimal number from 0 to 1000000
// (default 100).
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr ulong default_power_mw = 100000;
constexpr double max_power_w = 1e6;
constexpr size_t sample_words = 3;
constexpr uint uj_per_j = 1000000;
constexpr ulong step_us = 10;
// Energy of one step in uJ: power_mw * step_us / 1000.
constexpr ulong mw_per_uj_step = 1000 / step_us;
constexpr size_t message_size = 512;

struct context_t {
    ulong nominal_mw = default_power_mw;
    ulong power_mw = default_power_mw;
    // The counter runs at power_mw from base_uj at the step since_step.
    ulong base_uj = 0;
    ulong since_step = 0;
};

message_buffer<message_size> fail("energy_dummy");

// The monotonic clock in whole steps.
ulong now_step() {
    return monotonic_ns() / 1000 / step_us;
}

// floor(x * num / den) without overflowing the product for any figure this plugin meets.
ulong scale(ulong x, ulong num, ulong den) {
    return x / den * num + x % den * num / den;
}

ulong counter_uj(const context_t &c, ulong step) {
    return c.base_uj + scale(step - c.since_step, c.power_mw, mw_per_uj_step);
}

bool power_from_env(ulong *power_mw) {
    const char *text = std::getenv("ENERGY_DUMMY_WATTS");
    if (text == nullptr)
        return true;
    double w = 0;
    if (!parse_figure(text, max_power_w, &w))
        return false;
    *power_mw = static_cast<ulong>(std::llround(w * 1000));
    return true;
}

// The reading at the present step, DC or, scaled by 10/9, AC.
state_t read_sample(context_t *c, edata_t emj, bool ac, ulong *tms) {
    if (c == nullptr)
        return fail.null_context();
    if (emj == nullptr)
        return fail.null_argument(ac ? "energy_ac_read" : "energy_dc_read");
    ulong step = now_step();
    ulong uj = counter_uj(*c, step);
    ulong mw = c->power_mw;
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

} // namespace

extern "C" {

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    if (c == nullptr)
        return fail.null_argument("energy_init");
    ulong power_mw = default_power_mw;
    if (!power_from_env(&power_mw))
        return fail("energy_dummy: ENERGY_DUMMY_WATTS=\"%s\" is not a power in watts from 0 to 1000000",
                    std::getenv("ENERGY_DUMMY_WATTS"));
    auto *ctx = new (std::nothrow) context_t;
    if (ctx == nullptr)
        return fail.no_memory();
    ctx->nominal_mw = ctx->power_mw = power_mw;
    ctx->since_step = now_step();
    *c = ctx;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    if (c == nullptr)
        return fail.null_argument("energy_dispose");
    delete static_cast<context_t *>(*c);
    *c = nullptr;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    if (size == nullptr)
        return fail.null_argument("energy_datasize");
    *size = sample_words * sizeof(ulong);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    return read_sample(static_cast<context_t *>(c), emj, false, nullptr);
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms) {
    if (tms == nullptr)
        return fail.null_argument("energy_dc_time_read");
    return read_sample(static_cast<context_t *>(c), emj, false, tms);
}

ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t emj) {
    return read_sample(static_cast<context_t *>(c), emj, true, nullptr);
}

ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    if (units == nullptr)
        return fail.null_argument("energy_units");
    *units = uj_per_j;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {
    return accumulated_growing(fail, "energy_dummy", "uJ", e, init, end);
}

ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e) {
    if (str == nullptr || e == nullptr)
        return fail.null_argument("energy_to_str");
    ulong mw = word(e, 2);
    std::snprintf(str, 96, "synthetic: %lu uJ at %lu us, %lu.%03lu W", word(e, 0), word(e, 1), mw / 1000,
                  mw % 1000);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong limit, ulong) {
    auto *ctx = static_cast<context_t *>(c);
    if (ctx == nullptr)
        return fail.null_context();
    ulong capped = ctx->nominal_mw;
    if (limit != 0 && limit < ctx->nominal_mw / 1000 + 1)
        capped = std::min(ctx->nominal_mw, limit * 1000);
    // The counter carries on from its present value at the new power.
    ulong step = now_step();
    ctx->base_uj = counter_uj(*ctx, step);
    ctx->since_step = step;
    ctx->power_mw = capped;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) {
    return e == nullptr || word(e, 1) == 0 ? 1 : 0;
}

ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info) {
    const auto *ctx = static_cast<const context_t *>(c);
    energy_source_info_t full{};
    full.scope = ENERGY_SCOPE_NODE_DC;
    full.method = ENERGY_METHOD_SYNTHETIC;
    full.source_period_us = step_us;
    full.age_ms = 0;
    if (ctx != nullptr)
        full.resolution_uj = static_cast<double>(ctx->power_mw) / static_cast<double>(mw_per_uj_step);
    append_origin(full, "synthetic");
    return give_source_info(fail, "energy_dummy", ctx, full, info);
}

} // extern "C"
