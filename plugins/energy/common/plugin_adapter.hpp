// The C entry points of a plugin written as a C++ class, once for every plugin we ship: the
// argument checks, the "not initialised" answer, the one-instance rule, energy_to_str's bounds
// and the description of the source. Include after plugin_support.hpp, from the plugin's one
// source, and end that source with ENERGY_PLUGIN_ADAPTER(class, optional operations...).
//
// The class P is the plugin's context. It provides:
//   static constexpr const char *name         leads the adapter's messages, e.g. "energy_dummy"
//   static constexpr uint unit                counter units per joule (energy_units)
//   static constexpr bool one_instance        a second energy_init before energy_dispose fails,
//                                             and the operations without a context use the
//                                             active instance
//   static auto &fail()                       the message_buffer of the plugin's failures
//   static auto &fail_init()                  one_instance only: the one of energy_init's, kept
//                                             for "not initialised: <why>"
//   static constexpr bool why_unnamed         optional, one_instance only: that <why> without
//                                             the plugin's name leading it
//   struct settings; static state_t read_settings(settings &)
//                                             everything the plugin takes from outside, read
//                                             once per energy_init before start
//   state_t start(settings &)                 on a new object, which may take over what the
//                                             settings hold; after a failure of either the
//   void stop()                               adapter calls stop() and deletes the object, as
//                                             energy_dispose does, so stop() must take down a
//                                             start that stopped half way or never ran
//   state_t read(edata_t sample, ulong *tms)  the DC reading; tms null for energy_dc_read
//   bool is_null(edata_t sample)              static, the sample not null; active() gives the
//                                             instance, or null, where the answer depends on it
//   void source(energy_source_info_t &) const the record of energy_source_info
//   sample_size()                             -> size_t, bytes of a sample
//   accumulated(ulong *e, edata_t, edata_t)   -> state_t
//   to_str(char *str, size_t room, edata_t)   -> state_t, writes at most room bytes
//       each of these three static, or a member that then needs the active instance
//       (one_instance only; without one it fails "not initialised")
// and optionally, each exported only when listed in ENERGY_PLUGIN_ADAPTER (and only listable
// when the class has it):
//   ac_read            state_t ac_read(edata_t sample)
//   power_limit        state_t power_limit(ulong limit, ulong target)
//   power_limit_saving state_t power_limit_save(char *state, size_t size) and
//                      state_t power_limit_restore(const char *state), a pair
//   frequency          frequency(ulong *freq_us), static or a member as above
// Arguments reach the class checked: no null pointer, no null context.

#ifndef PLUGINS_ENERGY_COMMON_PLUGIN_ADAPTER_HPP
#define PLUGINS_ENERGY_COMMON_PLUGIN_ADAPTER_HPP

#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_plugin.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace {

// The plugin's instances: energy_init and energy_dispose, the settings read before each start,
// and for a one-instance plugin the active instance that the operations without a context use.
template <typename P> class plugin_instances {
  public:
    static state_t init(void **c) noexcept {
        if constexpr (P::one_instance) {
            return instance_.init(c);
        } else {
            if (c == nullptr)
                return P::fail().null_argument("energy_init");
            auto *ctx = new (std::nothrow) P;
            if (ctx == nullptr)
                return P::fail().no_memory();
            if (state_t s = start(*ctx); s != ST_SUCCESS) {
                release(ctx);
                return s;
            }
            *c = ctx;
            return ST_SUCCESS;
        }
    }

    static state_t dispose(void **c) noexcept {
        if constexpr (P::one_instance) {
            return instance_.dispose(c);
        } else {
            if (c == nullptr)
                return P::fail().null_argument("energy_dispose");
            if (auto *ctx = static_cast<P *>(*c); ctx != nullptr)
                release(ctx);
            *c = nullptr;
            return ST_SUCCESS;
        }
    }

    // The instance energy_init set up, of a one-instance plugin; null before and after it.
    static const P *active() noexcept { return instance_.get(); }

  protected:
    // A member call on the active instance, or "not initialised" without one.
    template <typename Call> static state_t on_active(Call &&call) noexcept {
        const P *active = instance_.get();
        if (active == nullptr)
            return instance_.not_initialised();
        return call(*active);
    }

    static state_t start(P &ctx) noexcept {
        typename P::settings settings{};
        if (state_t s = P::read_settings(settings); s != ST_SUCCESS)
            return s;
        return ctx.start(settings);
    }

    static void release(P *ctx) noexcept {
        ctx->stop();
        delete ctx;
    }

    // Only a one-instance plugin has its energy_init failures apart.
    static auto &init_messages() noexcept {
        if constexpr (P::one_instance)
            return P::fail_init();
        else
            return P::fail();
    }

    static constexpr bool why_unnamed() noexcept {
        if constexpr (requires { P::why_unnamed; })
            return P::why_unnamed;
        else
            return false;
    }

    using messages_t = std::remove_reference_t<decltype(P::fail())>;
    static inline single_instance<P, messages_t::size> instance_{P::name, P::fail(), init_messages(),
                                                                 start,   release,   why_unnamed()};
};

// The operations, each with its arguments checked before the class sees them.
template <typename P> class plugin_adapter : public plugin_instances<P> {
    using base = plugin_instances<P>;
    using base::instance_;
    using base::on_active;

  public:
    static state_t datasize(size_t *size) noexcept {
        if (size == nullptr)
            return P::fail().null_argument("energy_datasize");
        if constexpr (requires { P::sample_size(); }) {
            *size = P::sample_size();
            return ST_SUCCESS;
        } else {
            return on_active([size](const P &active) {
                *size = active.sample_size();
                return ST_SUCCESS;
            });
        }
    }

    static state_t dc_read(void *c, edata_t emj) noexcept { return read(c, emj, nullptr); }

    static state_t dc_time_read(void *c, edata_t emj, ulong *tms) noexcept {
        if (tms == nullptr)
            return P::fail().null_argument("energy_dc_time_read");
        return read(c, emj, tms);
    }

    static state_t ac_read(void *c, edata_t emj) noexcept {
        if (c == nullptr)
            return P::fail().null_context();
        if (emj == nullptr)
            return P::fail().null_argument("energy_ac_read");
        return static_cast<P *>(c)->ac_read(emj);
    }

    static state_t units(uint *units) noexcept {
        if (units == nullptr)
            return P::fail().null_argument("energy_units");
        *units = P::unit;
        return ST_SUCCESS;
    }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) noexcept {
        if (e == nullptr || init == nullptr || end == nullptr)
            return P::fail().null_argument("energy_accumulated");
        if constexpr (requires { P::accumulated(e, init, end); })
            return P::accumulated(e, init, end);
        else
            return on_active([&](const P &active) { return active.accumulated(e, init, end); });
    }

    static state_t to_str(char *str, edata_t e) noexcept {
        if (str == nullptr || e == nullptr)
            return P::fail().null_argument("energy_to_str");
        // The call carries no size: our callers pass this much.
        constexpr size_t room = ENERGY_TO_STR_BUFFER_SIZE;
        if constexpr (requires { P::to_str(str, room, e); })
            return P::to_str(str, room, e);
        else
            return on_active([&](const P &active) { return active.to_str(str, room, e); });
    }

    static uint is_null(edata_t e) noexcept { return e == nullptr || P::is_null(e) ? 1 : 0; }

    static state_t power_limit(void *c, ulong limit, ulong target) noexcept {
        if (c == nullptr)
            return P::fail().null_context();
        return static_cast<P *>(c)->power_limit(limit, target);
    }

    static state_t power_limit_save(void *c, char *state, size_t size) noexcept {
        if (c == nullptr)
            return P::fail().null_context();
        if (state == nullptr || size == 0)
            return P::fail().null_argument("energy_power_limit_save");
        return static_cast<const P *>(c)->power_limit_save(state, size);
    }

    static state_t power_limit_restore(void *c, const char *state) noexcept {
        if (c == nullptr)
            return P::fail().null_context();
        if (state == nullptr)
            return P::fail().null_argument("energy_power_limit_restore");
        return static_cast<const P *>(c)->power_limit_restore(state);
    }

    static state_t frequency(ulong *freq_us) noexcept {
        if (freq_us == nullptr)
            return P::fail().null_argument("energy_frequency");
        if constexpr (requires { P::frequency(freq_us); })
            return P::frequency(freq_us);
        else
            return on_active([freq_us](const P &active) { return active.frequency(freq_us); });
    }

    static state_t source_info(void *c, energy_source_info_t *info) noexcept {
        const auto *ctx = static_cast<const P *>(c);
        if constexpr (P::one_instance) {
            if (ctx == nullptr && info != nullptr)
                return instance_.not_initialised(); // with why energy_init failed
        }
        energy_source_info_t full{};
        if (ctx != nullptr && info != nullptr)
            ctx->source(full);
        return give_source_info(P::fail(), P::name, ctx, full, info);
    }

  private:
    static state_t read(void *c, edata_t emj, ulong *tms) noexcept {
        if (c == nullptr)
            return P::fail().null_context();
        if (emj == nullptr)
            return P::fail().null_argument("energy_dc_read");
        return static_cast<P *>(c)->read(emj, tms);
    }
};

} // namespace

// The optional operations, one name each in ENERGY_PLUGIN_ADAPTER's list.
#define ENERGY_PLUGIN_ADAPTER_ac_read(P)                                                                     \
    ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t emj) {                                      \
        return plugin_adapter<P>::ac_read(c, emj);                                                           \
    }
#define ENERGY_PLUGIN_ADAPTER_power_limit(P)                                                                 \
    ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong limit, ulong target) {                    \
        return plugin_adapter<P>::power_limit(c, limit, target);                                             \
    }
#define ENERGY_PLUGIN_ADAPTER_power_limit_saving(P)                                                          \
    ENERGY_PLUGIN_EXPORT state_t energy_power_limit_save(void *c, char *state, size_t size) {                \
        return plugin_adapter<P>::power_limit_save(c, state, size);                                          \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_power_limit_restore(void *c, const char *state) {                    \
        return plugin_adapter<P>::power_limit_restore(c, state);                                             \
    }
#define ENERGY_PLUGIN_ADAPTER_frequency(P)                                                                   \
    ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *freq_us) {                                          \
        return plugin_adapter<P>::frequency(freq_us);                                                        \
    }

#define ENERGY_PLUGIN_ADAPTER_EACH_1(P, op) ENERGY_PLUGIN_ADAPTER_##op(P)
#define ENERGY_PLUGIN_ADAPTER_EACH_2(P, op, ...)                                                             \
    ENERGY_PLUGIN_ADAPTER_##op(P) ENERGY_PLUGIN_ADAPTER_EACH_1(P, __VA_ARGS__)
#define ENERGY_PLUGIN_ADAPTER_EACH_3(P, op, ...)                                                             \
    ENERGY_PLUGIN_ADAPTER_##op(P) ENERGY_PLUGIN_ADAPTER_EACH_2(P, __VA_ARGS__)
#define ENERGY_PLUGIN_ADAPTER_EACH_4(P, op, ...)                                                             \
    ENERGY_PLUGIN_ADAPTER_##op(P) ENERGY_PLUGIN_ADAPTER_EACH_3(P, __VA_ARGS__)
#define ENERGY_PLUGIN_ADAPTER_PICK(_1, _2, _3, _4, name, ...) name
#define ENERGY_PLUGIN_ADAPTER_EACH(P, ...)                                                                   \
    __VA_OPT__(ENERGY_PLUGIN_ADAPTER_PICK(__VA_ARGS__, ENERGY_PLUGIN_ADAPTER_EACH_4,                         \
                                          ENERGY_PLUGIN_ADAPTER_EACH_3, ENERGY_PLUGIN_ADAPTER_EACH_2,        \
                                          ENERGY_PLUGIN_ADAPTER_EACH_1, )(P, __VA_ARGS__))

namespace {
namespace plugin_ops {
// Whether the name stands, as a whole word, in the comma-separated list of the macro's arguments.
constexpr bool listed(const char *list, const char *name) noexcept {
    for (const char *p = list; *p != '\0';) {
        while (*p == ' ' || *p == ',')
            ++p;
        const char *q = name;
        const char *w = p;
        while (*q != '\0' && *w == *q) {
            ++w;
            ++q;
        }
        if (*q == '\0' && (*w == '\0' || *w == ',' || *w == ' '))
            return true;
        while (*p != '\0' && *p != ',')
            ++p;
    }
    return false;
}

// Every operation and optional export of the tables has its adapter function under its id, of the
// type energy_plugin.h declares; the entry points below forward each to it.
template <typename P> struct entry_points {
#define ENT_ADAPTER_ENTRY(id, symbol)                                                                        \
    static_assert(std::is_convertible_v<decltype(&plugin_adapter<P>::id), decltype(&::symbol)>,              \
                  "plugin_adapter::" #id " has the type of " #symbol);
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) ENT_ADAPTER_ENTRY(id, symbol)
#include "../../../src/metrics/energy/energy_operations.def"
#define ENT_OPTIONAL_EXPORT(id, symbol, type) ENT_ADAPTER_ENTRY(id, symbol)
#include "../../../src/metrics/energy/energy_optional_exports.def"
#undef ENT_ADAPTER_ENTRY
};

template <typename P> constexpr bool has_ac_read = requires(P &p, edata_t e) {
    p.ac_read(e);
};
template <typename P> constexpr bool has_power_limit = requires(P &p, ulong l) {
    p.power_limit(l, l);
};
template <typename P>
constexpr bool has_power_limit_saving = requires(const P &p, char *s, size_t n, const char *r) {
    p.power_limit_save(s, n);
    p.power_limit_restore(r);
};
template <typename P> constexpr bool has_frequency = requires(const P &p, ulong *f) {
    p.frequency(f);
};
} // namespace plugin_ops
} // namespace

// The C ABI of plugin class P: the operations every plugin exports, then the optional ones
// named after it (ac_read, power_limit, power_limit_saving, frequency). A name is listed exactly
// when the class has the operation: what a plugin exports is what it does.
#define ENERGY_PLUGIN_ADAPTER(P, ...)                                                                        \
    static_assert(plugin_ops::has_ac_read<P> == plugin_ops::listed(#__VA_ARGS__, "ac_read"),                 \
                  "list ac_read exactly when the class has it");                                             \
    static_assert(plugin_ops::has_power_limit<P> == plugin_ops::listed(#__VA_ARGS__, "power_limit"),         \
                  "list power_limit exactly when the class has it");                                         \
    static_assert(plugin_ops::has_power_limit_saving<P> ==                                                   \
                      plugin_ops::listed(#__VA_ARGS__, "power_limit_saving"),                                \
                  "list power_limit_saving exactly when the class has both its operations");                 \
    static_assert(plugin_ops::has_frequency<P> == plugin_ops::listed(#__VA_ARGS__, "frequency"),             \
                  "list frequency exactly when the class has it");                                           \
    template struct plugin_ops::entry_points<P>;                                                             \
    extern "C" {                                                                                             \
    ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {                                                     \
        return plugin_adapter<P>::init(c);                                                                   \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {                                                  \
        return plugin_adapter<P>::dispose(c);                                                                \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {                                             \
        return plugin_adapter<P>::datasize(size);                                                            \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {                                      \
        return plugin_adapter<P>::dc_read(c, emj);                                                           \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t emj, ulong *tms) {                     \
        return plugin_adapter<P>::dc_time_read(c, emj, tms);                                                 \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {                                                 \
        return plugin_adapter<P>::units(units);                                                              \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {                   \
        return plugin_adapter<P>::accumulated(e, init, end);                                                 \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e) {                                       \
        return plugin_adapter<P>::to_str(str, e);                                                            \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) {                                               \
        return plugin_adapter<P>::is_null(e);                                                                \
    }                                                                                                        \
    ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info) {                   \
        return plugin_adapter<P>::source_info(c, info);                                                      \
    }                                                                                                        \
    ENERGY_PLUGIN_ADAPTER_EACH(P, __VA_ARGS__)                                                               \
    }

#endif
