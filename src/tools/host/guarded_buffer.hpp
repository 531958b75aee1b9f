#ifndef TOOLS_HOST_GUARDED_BUFFER_HPP
#define TOOLS_HOST_GUARDED_BUFFER_HPP

#include <cstddef>
#include <optional>
#include <string>

namespace zel::host {

// Bytes written outside a buffer, as offsets from its start: first and last changed byte.
struct stray_write {
    long first = 0;
    long last = 0;
};

// "offsets 24 to 31 (8 bytes past its end)", for a buffer of `size` bytes.
std::string describe_stray(const stray_write &w, std::size_t size);

// A buffer of exactly `size` bytes with a page of known bytes on each side, and beyond those an
// inaccessible page: a write just outside is found afterwards, a write far outside faults at once.
// The buffer starts on a page boundary, so a plugin that stores whole words finds them aligned.
class guarded_buffer {
  public:
    guarded_buffer(std::size_t size, unsigned char fill) noexcept;
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer &) = delete;
    guarded_buffer &operator=(const guarded_buffer &) = delete;

    bool ok() const noexcept { return data_ != nullptr; }
    unsigned char *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Fills the buffer with `fill` and restores its guards.
    void reset(unsigned char fill) noexcept;
    // Restores the guards alone: the buffer keeps what was written into it.
    void rearm() noexcept;
    // What changed in the guards since the last reset, if anything.
    std::optional<stray_write> stray() const noexcept;

  private:
    void *map_ = nullptr;
    std::size_t map_size_ = 0;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t lead_ = 0;  // guard bytes before data_
    std::size_t trail_ = 0; // guard bytes after data_ + size_
};

} // namespace zel::host

#endif
