/*
 * Reports the progress of a check to the parent process as a stream of fixed-size records. The
 * public methods each fill a fresh record for one event and pass it to send(), the single way out.
 * begin() and end() bracket an operation, and begin() also separates earlier output from what the
 * operation prints.
 */
#include "stages/channel.hpp"

#include "isolation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zel::plugin_check {

void channel::stage(std::size_t index) {
    record r;
    r.kind = record_kind::stage;
    r.stage = static_cast<std::uint8_t>(index);
    send(r);
}

// The timeout is rounded up to whole milliseconds, so 0.0004 s becomes 1 and not 0.
void channel::begin(op_id op, check_id charged, check_id running, double timeout_s, bool soft) {
    record r;
    r.kind = record_kind::begin;
    r.op = static_cast<std::uint8_t>(op);
    r.charged = static_cast<std::uint8_t>(charged);
    r.running = static_cast<std::uint8_t>(running);
    r.soft = soft ? 1 : 0;
    r.timeout_ms = static_cast<std::uint32_t>(std::ceil(timeout_s * 1000));
    // What was written before is not taken for the operation's output.
    std::fflush(nullptr);
    // Comes after the flush, since text still in the stdio buffers would otherwise surface during
    // the operation.
    settle_output();
    send(r);
    settle_message(fd_);
}

void channel::end() {
    record r;
    r.kind = record_kind::end;
    send(r);
}

// A detail that does not fit is cut to one byte less than the field.
void channel::result(check_id c, verdict v, const std::string &detail) {
    record r;
    r.kind = record_kind::result;
    r.check = static_cast<std::uint8_t>(c);
    r.verdict = static_cast<std::uint8_t>(v);
    std::size_t n = std::min(detail.size(), r.text.size() - 1);
    std::memcpy(r.text.data(), detail.data(), n);
    send(r);
}

void channel::figure(figure_id f, double value) {
    record r;
    r.kind = record_kind::figure;
    r.figure = static_cast<std::uint8_t>(f);
    r.value = value;
    send(r);
}

// A double holds whole numbers exactly only up to 2^53: 9007199254740993 would arrive as
// 9007199254740992. The integer therefore travels in whole, marked by exact.
void channel::exact_figure(figure_id f, std::uint64_t value) {
    record r;
    r.kind = record_kind::figure;
    r.figure = static_cast<std::uint8_t>(f);
    r.value = static_cast<double>(value);
    r.exact = 1;
    r.whole = value;
    send(r);
}

void channel::origin(std::string_view text) {
    record r;
    r.kind = record_kind::origin;
    std::size_t n = std::min(text.size(), r.text.size() - 1);
    std::memcpy(r.text.data(), text.data(), n);
    send(r);
}

void channel::progress(std::size_t done, std::size_t total) {
    record r;
    r.kind = record_kind::progress;
    r.value = static_cast<double>(done);
    r.total = static_cast<std::uint32_t>(total);
    send(r);
}

void channel::finished() {
    record r;
    r.kind = record_kind::finished;
    send(r);
}

// Splits a long state over several records: total is the full length and value the length of this
// piece. If a piece held 100 bytes, 250 would go as 100, 100 and 50. The loop tests at its end, so
// an empty state still sends one record.
void channel::limits_saved(const std::string &state) {
    std::size_t at = 0;
    do {
        record r;
        r.kind = record_kind::limits_saved;
        r.total = static_cast<std::uint32_t>(state.size());
        std::size_t n = std::min(state.size() - at, r.text.size() - 1);
        std::memcpy(r.text.data(), state.data() + at, n);
        r.value = static_cast<double>(n);
        send(r);
        at += n;
    } while (at < state.size());
}

void channel::limits_restored() {
    record r;
    r.kind = record_kind::limits_restored;
    send(r);
}

void channel::send(const record &r) {
    send_to_parent(fd_, &r, sizeof r);
}

} // namespace zel::plugin_check
