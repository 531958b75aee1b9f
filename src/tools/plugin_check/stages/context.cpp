/*
 * Opens and closes the account of an operation: naming it, looking at a buffer's guards once it
 * returned, and reporting the host state it left altered.
 */
#include "stages/context.hpp"

#include <algorithm>
#include <cstring>

namespace zel::plugin_check {

std::string op_text(op_id op) {
    return std::string(op_name(op));
}

ulong first_word(const guarded_buffer &b) {
    ulong w = 0;
    // A sample shorter than a word leaves the remaining bytes zero, so two short samples still
    // compare by content alone.
    std::memcpy(&w, b.data(), std::min(b.size(), sizeof w));
    return w;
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

void stage_context::finish(op_id op) {
    out_.end();
    // The end record goes first, so the parent knows the operation returned before any warning
    // about it.
    if (auto changed = host_.put_back())
        warn(charged_, op_text(op) + " changed the host's state: " + *changed +
                           " (the checker put it back; in a host process it breaks what comes after)");
}

} // namespace zel::plugin_check
