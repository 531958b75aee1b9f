#include "stages/context.hpp"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>

namespace zel::plugin_check {

std::string read_state_msg() {
    if (state_msg == nullptr)
        return {};
    return std::string(state_msg, strnlen(state_msg, 1024));
}

std::string op_text(op_id op) {
    return std::string(op_name(op));
}

ulong first_word(const guarded_buffer &b) {
    ulong w = 0;
    std::memcpy(&w, b.data(), std::min(b.size(), sizeof w));
    return w;
}

void *plugin_symbol(const std::string &path, op_id op) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void *sym = dlsym(handle, std::string(op_name(op)).c_str());
    // RTLD_NOLOAD took a reference of its own; the API's keeps the plugin open.
    dlclose(handle);
    return sym;
}

bool stage_context::bound(op_id op) const {
    switch (op) {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    case op_id::id:                                                                                          \
        return energy_ops.member != nullptr;
#include <metrics/energy/energy_operations.def>
    case op_id::source_info:
        return source_info_ != nullptr;
    case op_id::load:
        return true;
    case op_id::power_limit_save:
    case op_id::power_limit_restore:
        // Outside energy_op: looked up by name (plugin_export).
        return false;
    }
    return false;
}

std::string stage_context::which(op_id op) const {
    return op_text(op) + ", which " + (!bound(op) ? std::string("is not exported") : poison_reason(op));
}

void stage_context::check_guards(guarded_buffer &b, op_id op, const char *what) {
    if (auto w = b.stray()) {
        fail(check_id::bounds, op_text(op) + " wrote outside its " + std::to_string(b.size()) + "-byte " +
                                   what + ": " + describe_stray(*w, b.size()));
        b.rearm();
    }
}

} // namespace zel::plugin_check
