#ifndef TOOLS_HOST_FAILURE_HPP
#define TOOLS_HOST_FAILURE_HPP

// Why a step cannot be taken, or the value it gave: our one way of saying "not possible,
// and why". Marked [[nodiscard]], so a reason is never dropped by accident.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zel::host {

struct failure {
    std::string why;
};

template <typename T = std::monostate>
class [[nodiscard]] expected {
  public:
    // Success: the value (none for expected<>).
    expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    expected(T value) : state_(std::in_place_index<0>, std::move(value)) {} // NOLINT: implicit on purpose
    expected(failure f) : state_(std::in_place_index<1>, std::move(f)) {}   // NOLINT: implicit on purpose

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    const T &operator*() const { return std::get<0>(state_); }
    const T *operator->() const { return &std::get<0>(state_); }
    // The value to change or move out; only when ok().
    T &operator*() { return std::get<0>(state_); }
    T *operator->() { return &std::get<0>(state_); }
    // The reason; only when !ok().
    const std::string &why() const { return std::get<1>(state_).why; }

  private:
    std::variant<T, failure> state_;
};

// A step that gives nothing but may be impossible.
using status = expected<>;

} // namespace zel::host

#endif
