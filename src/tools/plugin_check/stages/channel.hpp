#ifndef TOOLS_PLUGIN_CHECK_STAGES_CHANNEL_HPP
#define TOOLS_PLUGIN_CHECK_STAGES_CHANNEL_HPP

// The child's records to the parent: stages, operations begun and ended, results and figures.

#include "protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::plugin_check {

class channel {
  public:
    explicit channel(int fd) noexcept : fd_(fd) {}

    void stage(std::size_t index);
    // The operation about to be called, the check a crash in it is charged to, its deadline.
    void begin(op_id op, check_id charged, check_id running, double timeout_s, bool soft);
    void end();
    void result(check_id c, verdict v, const std::string &detail);
    void figure(figure_id f, double value);
    // A whole figure that may not fit a double exactly (a plugin's 10^19 us).
    void exact_figure(figure_id f, std::uint64_t value);
    void origin(std::string_view text);
    void progress(std::size_t done, std::size_t total);
    void finished();
    // In as many records as the text takes.
    void limits_saved(const std::string &state);
    void limits_restored();
    void raw(const record &r) { send(r); }

  private:
    void send(const record &r);

    int fd_;
};

} // namespace zel::plugin_check

#endif
