#ifndef TOOLS_PLUGIN_CHECK_LIMIT_STORE_HPP
#define TOOLS_PLUGIN_CHECK_LIMIT_STORE_HPP

// The saved power limits on disk, one file a plugin under the state directory: written before a
// limit is applied and removed once it is back, so that a run killed by SIGKILL leaves what a later
// run (or --restore-power-limit) needs to put the limits back. The run that may apply a limit holds
// a lock on the file for its whole life; the kernel drops it with the process.

#include "failure.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zel::plugin_check {

constexpr const char *default_state_dir = "/var/lib/energy_node_test";

struct limit_record {
    std::string plugin; // the path opened
    long pid = 0;       // of the checker that applied the limit
    long long time_s = 0;
    unsigned long watts = 0;
    std::string saved; // energy_power_limit_save's text
};

std::string record_text(const limit_record &r);
host::expected<limit_record> parse_record(std::string_view text);

// Into the reserved file (the one of that device and inode), synced, before the limit is applied
// (in the child, which inherits no descriptor of the checker's).
host::status write_record(const std::string &file, std::uint64_t dev, std::uint64_t ino,
                          const limit_record &r);

class limit_store {
  public:
    limit_store(std::string dir, const std::string &plugin);
    ~limit_store();
    limit_store(const limit_store &) = delete;
    limit_store &operator=(const limit_store &) = delete;

    enum class found { none, in_use, unfinished, saved };
    struct leftover {
        found kind = found::none;
        limit_record record; // when saved
        std::string why;     // when unfinished: why it holds no record
    };
    // What an earlier run left; when one is found, it stays locked until forget_leftover.
    host::expected<leftover> find_leftover();
    // The leftover put back (removed) or not (kept, unlocked).
    void forget_leftover(bool put_back);

    // The file created, empty and locked, for this run's record.
    host::status reserve();
    // The reserved file's device and inode.
    std::uint64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }
    // The limits are back: nothing to put back if this run ends now.
    void clear();
    // The end of the run: the file removed, unless the limits are still applied.
    void release(bool still_applied);

    const std::string &file() const { return file_; }
    const std::string &dir() const { return dir_; }

  private:
    host::expected<int> open_dir();

    std::string dir_;
    std::string name_;
    std::string file_;
    int dir_fd_ = -1;
    int fd_ = -1;
    int leftover_fd_ = -1;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
};

} // namespace zel::plugin_check

#endif
