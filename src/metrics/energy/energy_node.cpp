#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_node_internal.hpp>
#include <metrics/energy/energy_operations.hpp>

#include <common/output/debug.h>
#include <common/states_format.hpp>
#include <common/system/symplug.h>
#include <common/system/time.h>
#include <common/utils/memory.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

static_assert(zel::energy::operation_count == ENERGY_NOPS, "energy_operations.def holds the 12 operations");
static_assert(sizeof(energy_op) == ENERGY_NOPS * sizeof(void *), "energy_op is bound as 12 entry points");
// Each row names the member at its slot, and the API function that forwards it.
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    static_assert(offsetof(energy_op, member) == (slot) * sizeof(void *),                                    \
                  "energy_op." #member " at slot " #slot);                                                   \
    static_assert(std::is_function_v<decltype(::api)>, #api " is declared in energy_node.h");
#include "energy_operations.def"

extern "C" {

// Constant-initialised: plugins may read them before any constructor of the process runs.
constinit energy_op energy_ops = {};
constinit const char *energy_names[ENERGY_NOPS] = {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) #symbol,
#include "energy_operations.def"
};
constinit const int energy_nops = ENERGY_NOPS;

} // extern "C"

namespace {

constexpr size_t objc_size = 4096;

char energy_objc[objc_size];
int energy_loaded = 0;

state_t bind_table(char *path) {
    return symplug_open(path, reinterpret_cast<void **>(&energy_ops), energy_names, ENERGY_NOPS);
}

state_t init_missing() {
    zel::state_format("The symbol energy_init was not found in %s", energy_objc);
    return ST_ERROR;
}

// The debug line of a statement in a helper, under the name of the operation that runs it.
#define debug_as(operation, ...) debug_line(__FILE__, operation, __LINE__, __VA_ARGS__)

// Opens path into the table and marks the plugin loaded; a failed open leaves the state as it was.
state_t open_plugin(const char *operation, char *path) {
    debug_as(operation, "loading shared object '%s'", path);
    state_t s = bind_table(path);
    if (s != ST_SUCCESS) {
        debug_as(operation, "symplug_open() returned %d (%s)", s, state_msg);
        return s;
    }
    energy_loaded = 1;
    return ST_SUCCESS;
}

// Initialises the loaded plugin into eh, saying so when its init fails.
state_t init_loaded(const char *operation, ehandler_t *eh) {
    if (energy_ops.init == nullptr)
        return init_missing();
    state_t s = energy_ops.init(&eh->context);
    if (s != ST_SUCCESS)
        debug_as(operation, "energy_ops.init() returned %d", s);
    return s;
}

state_t undefined() {
    state_msg = const_cast<char *>(Generr.api_undefined);
    return ST_UNDEFINED;
}

// Reads that count as one more sample of the counter: the first 8 bytes of the plugin's sample.
class frequency_reader {
  public:
    explicit frequency_reader(void *context) noexcept : context_(context) {}

    // A plugin whose sample is wider than 8 bytes gets a buffer of its own size.
    bool prepare() noexcept {
        size_t size = 0;
        if (energy_ops.datasize == nullptr || energy_ops.datasize(&size) != ST_SUCCESS ||
            size <= sizeof small_)
            return true;
        if (!zel::fits_in_memory(1, size))
            return false;
        large_.reset(new (std::nothrow) unsigned char[size]());
        buffer_ = large_.get();
        return buffer_ != nullptr;
    }

    state_t read(ulong *value) noexcept {
        std::memcpy(buffer_, value, sizeof *value);
        state_t s = energy_ops.dc_read(context_, buffer_);
        std::memcpy(value, buffer_, sizeof *value);
        return s;
    }

  private:
    void *context_;
    alignas(8) unsigned char small_[64] = {};
    unsigned char *buffer_ = small_;
    std::unique_ptr<unsigned char[]> large_;
};

} // namespace

namespace zel::energy {

bool plugin_loaded() noexcept {
    return energy_loaded != 0;
}

std::size_t plugin_path(std::string_view dir, std::string_view file, char *out, std::size_t size) noexcept {
    const std::string_view parts[] = {dir, "/energy/", file};
    std::size_t length = 0;
    for (std::string_view part : parts) {
        if (!part.empty() && length + 1 < size)
            std::memcpy(out + length, part.data(), std::min(part.size(), size - 1 - length));
        length += part.size();
    }
    if (size > 0)
        out[std::min(length, size - 1)] = '\0';
    return length;
}

ullong frequency_from_elapsed(ullong elapsed_us) {
    ullong half = elapsed_us >> 1;
    return static_cast<ullong>(static_cast<double>(half) / 0.05);
}

} // namespace zel::energy

extern "C" {

state_t energy_load(char *energy_obj) {
    if (energy_obj == nullptr) {
        state_msg = const_cast<char *>("Trying to load NULL energy plugin");
        return ST_ERROR;
    }
    return open_plugin(__func__, energy_obj);
}

state_t energy_initialization(ehandler_t *eh) {
    if (!energy_loaded) {
        intern_error_num = 0;
        state_msg = const_cast<char *>("Energy plugin not loaded");
        return ST_NOT_INITIALIZED;
    }
    return init_loaded(__func__, eh);
}

state_t energy_init(cluster_conf_t *conf, ehandler_t *eh) {
    if (energy_loaded) {
        ZEL_DEBUG("Energy plugin already loaded, executing basic init");
        return init_loaded(__func__, eh);
    }
    if (conf == nullptr) {
        state_msg = const_cast<char *>("The conf value cannot be NULL if the plugin is not loaded");
        return ST_ERROR;
    }
    const conf_install_t &install = conf->install;
    // Bounded by the fields' widths: an unterminated field is never read past its end.
    std::size_t dir_len = strnlen(install.dir_plug, sizeof install.dir_plug - 1);
    std::size_t obj_len = strnlen(install.obj_ener, sizeof install.obj_ener - 1);
    ZEL_DEBUG("Using zel.conf energy plugin %.*s", static_cast<int>(obj_len), install.obj_ener);
    zel::energy::plugin_path({install.dir_plug, dir_len}, {install.obj_ener, obj_len}, energy_objc,
                             sizeof energy_objc);
    state_t s = open_plugin(__func__, energy_objc);
    if (s != ST_SUCCESS)
        return s;
    // No debug line on this path, whatever init returns.
    if (energy_ops.init == nullptr)
        return init_missing();
    return energy_ops.init(&eh->context);
}

state_t energy_dispose(ehandler_t *eh) {
    if (energy_ops.dispose == nullptr)
        return ST_SUCCESS;
    return energy_ops.dispose(&eh->context);
}

state_t energy_handler_clean(ehandler_t *eh) {
    std::memset(eh, 0, 8);
    return ST_SUCCESS;
}

state_t energy_datasize(ehandler_t *, size_t *size) {
    if (energy_ops.datasize == nullptr)
        return undefined();
    return energy_ops.datasize(size);
}

state_t energy_dc_read(ehandler_t *eh, edata_t emj) {
    if (energy_ops.dc_read == nullptr)
        return undefined();
    return energy_ops.dc_read(eh->context, emj);
}

state_t energy_dc_time_read(ehandler_t *eh, edata_t emj, ulong *tms) {
    if (energy_ops.dc_time_read == nullptr)
        return undefined();
    return energy_ops.dc_time_read(eh->context, emj, tms);
}

state_t energy_ac_read(ehandler_t *eh, edata_t emj) {
    if (energy_ops.ac_read == nullptr)
        return undefined();
    return energy_ops.ac_read(eh->context, emj);
}

state_t energy_units(ehandler_t *, uint *units) {
    *units = 1;
    if (energy_ops.units == nullptr)
        return undefined();
    return energy_ops.units(units);
}

state_t energy_accumulated(ehandler_t *, unsigned long *e, edata_t init, edata_t end) {
    *e = 0;
    if (energy_ops.accumulated == nullptr)
        return undefined();
    return energy_ops.accumulated(e, init, end);
}

state_t energy_to_str(ehandler_t *, char *str, edata_t e) {
    if (energy_ops.energy_to_str == nullptr)
        return undefined();
    return energy_ops.energy_to_str(str, e);
}

state_t energy_set_power_limit(ehandler_t *eh, ulong limit, ulong target) {
    if (energy_ops.power_limit == nullptr)
        return undefined();
    return energy_ops.power_limit(eh->context, limit, target);
}

uint energy_data_is_null(ehandler_t *, edata_t e) {
    if (energy_ops.is_null == nullptr)
        return 1;
    return energy_ops.is_null(e);
}

state_t energy_frequency(ehandler_t *eh, ulong *fus) {
    if (energy_ops.frequency != nullptr)
        return energy_ops.frequency(fus);
    if (energy_ops.dc_read == nullptr)
        return ST_UNDEFINED;

    // The handler is read only for the measurement, the one path that passes its context on.
    frequency_reader reader(eh->context);
    if (!reader.prepare()) {
        state_msg = const_cast<char *>(Generr.alloc_error);
        return ST_ERROR;
    }
    // Reads until the counter moves away from `from`, at most frequency_max_reads times. The count
    // alone decides, so a change first seen on the last read counts as none; the second wait is
    // bounded too, so a counter that changed once and stopped cannot hold the thread for ever.
    auto changed = [&reader](ulong from, ulong *to) {
        using zel::energy::frequency_max_reads;
        int intents = 0;
        *to = from;
        do {
            reader.read(to);
            ++intents;
        } while (*to == from && intents < frequency_max_reads);
        return intents < frequency_max_reads;
    };
    ulong e1 = 0;
    ulong e2 = 0;
    if (reader.read(&e1) != ST_SUCCESS)
        return ST_SUCCESS;
    if (!changed(e1, &e2))
        return ST_SUCCESS;
    timestamp ts1;
    timestamp_getprecise(&ts1);
    e1 = e2;
    if (!changed(e1, &e2))
        return ST_SUCCESS;
    timestamp ts2;
    timestamp_getprecise(&ts2);
    *fus = zel::energy::frequency_from_elapsed(timestamp_diff(&ts2, &ts1, 1000));
    return ST_SUCCESS;
}

} // extern "C"
