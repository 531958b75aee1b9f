/*
 * Maps a buffer between guard bytes whose values follow from their position, so that they can be
 * checked later without a stored copy. The constructor lays out the mapping and arms it through
 * reset; stray recomputes the pattern and returns the range of changed offsets, which
 * describe_stray puts into words.
 */
#include <host/guarded_buffer.hpp>

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace zel::host {

namespace {

// Varies with the position, so that a plugin writing a constant (0, 0xff, a repeated word) is
// always seen.
unsigned char guard_byte(std::size_t position) noexcept {
    // The product repeats every 256 positions; the shifted part makes one such block differ from
    // the next. Position 0 gives 0x5b, position 1 gives 0xde.
    return static_cast<unsigned char>((position * 131 + 0x5b) ^ (position >> 8));
}

} // namespace

std::string describe_stray(const stray_write &w, std::size_t size) {
    auto bytes = [](long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    std::string where = "offsets " + std::to_string(w.first) + " to " + std::to_string(w.last);
    auto end = static_cast<long>(size);
    // With size 24, a range of 24 to 31 gives 31 - 24 + 1 = 8 bytes past the end.
    if (w.first >= end)
        return where + " (" + bytes(w.last - end + 1) + " past its end)";
    if (w.last < 0)
        return where + " (" + bytes(-w.first) + " before its start)";
    return where + " (before its start and past its end)";
}

guarded_buffer::guarded_buffer(std::size_t size, unsigned char fill) noexcept : size_(size) {
    auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages; the slack after the buffer joins the trailing guard. Size 24 with
    // 4096-byte pages: body 4096, trail_ 8168, map_size_ 20480.
    std::size_t body = (size + page - 1) / page * page;
    lead_ = page;
    trail_ = body - size + page;
    map_size_ = page + lead_ + body + page + page;
    void *m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return;
    map_ = m;
    auto *base = static_cast<unsigned char *>(m);
    // Only the middle is opened, so the first and last page stay inaccessible. On failure data_
    // stays null and ok() is false, while map_ is kept for the destructor to unmap.
    if (mprotect(base + page, lead_ + body + page, PROT_READ | PROT_WRITE) != 0)
        return;
    data_ = base + page + lead_;
    reset(fill);
}

guarded_buffer::~guarded_buffer() {
    if (map_ != nullptr)
        munmap(map_, map_size_);
}

void guarded_buffer::reset(unsigned char fill) noexcept {
    if (data_ == nullptr)
        return;
    std::memset(data_, fill, size_);
    rearm();
}

void guarded_buffer::rearm() noexcept {
    if (data_ == nullptr)
        return;
    unsigned char *lead = data_ - lead_;
    for (std::size_t i = 0; i < lead_; ++i)
        lead[i] = guard_byte(i);
    unsigned char *trail = data_ + size_;
    // Positions count from the start of the leading guard, across the buffer; stray must use the
    // same numbering.
    for (std::size_t i = 0; i < trail_; ++i)
        trail[i] = guard_byte(lead_ + size_ + i);
}

std::optional<stray_write> guarded_buffer::stray() const noexcept {
    if (data_ == nullptr)
        return std::nullopt;
    std::optional<stray_write> w;
    // Called with rising offsets, leading guard first: the first call fixes first, and each call
    // moves last.
    auto note = [&w](long offset) {
        if (!w)
            w = stray_write{offset, offset};
        w->last = offset;
    };
    const unsigned char *lead = data_ - lead_;
    for (std::size_t i = 0; i < lead_; ++i)
        if (lead[i] != guard_byte(i))
            note(static_cast<long>(i) - static_cast<long>(lead_));
    const unsigned char *trail = data_ + size_;
    for (std::size_t i = 0; i < trail_; ++i)
        if (trail[i] != guard_byte(lead_ + size_ + i))
            note(static_cast<long>(size_ + i));
    return w;
}

} // namespace zel::host
