/*
 * Keeps one plugin's saved power limits in a state file that outlives the run, with an flock on it
 * telling a live run from a dead one. A run first calls find_leftover and settles what it finds
 * through forget_leftover, since reserve fails while the name exists. reserve then creates the
 * file empty and locked, write_record fills it through a descriptor of its own, and clear and
 * release undo it. The lookups and removals go through the directory descriptor that open_dir
 * checked and kept. Text from record_text is accepted by parse_record only when complete, so a
 * half-written file shows up as unfinished.
 */
#include "limit_store.hpp"

#include "fd_closer.hpp"
#include "power_limit.hpp"
#include "text.hpp"

#include <host/fd_io.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

constexpr const char *record_head = "energy_plugin_check saved power limits\n";
constexpr const char *record_end = "end\n";
// A plugin's file name as part of the state file's, so that an administrator sees whose it is.
constexpr std::size_t shown_name_chars = 64;
// The record's head and the plugin path beside the saved text.
constexpr std::size_t record_bytes = limit_state_size + 8192;

// Reads errno at the moment of the call, so it has to run before another library call can change
// it.
std::string errno_text() {
    return std::strerror(errno);
}

// The plugin as one path whatever way it was named, hashed (FNV-1a) into the file name.
std::string state_name(const std::string &plugin) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical needs the file to exist. For a missing plugin the absolute path, tidied as text
    // only, still gives a repeatable name, though symbolic links then stay unresolved.
    fs::path canonical = fs::canonical(plugin, ec);
    if (ec)
        canonical = fs::absolute(plugin, ec).lexically_normal();
    std::string key = canonical.string();
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ULL;
    std::string shown = canonical.filename().string().substr(0, shown_name_chars);
    for (char &c : shown)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            c = '_';
    // The shown part is cut and cleaned, so two plugins can share it; the hash of the whole path
    // is what keeps their state files apart.
    return format("power-limit.%s.%016llx", shown.c_str(), static_cast<unsigned long long>(h));
}

// "KEY LENGTH\nBYTES\n" at the front of text, the bytes into to.
bool take_field(std::string_view &text, std::string_view key, std::string &to) {
    // A failure may come after part of text was consumed, so a caller has to give up on the record
    // then, as parse_record does.
    if (text.substr(0, key.size() + 1) != std::string(key) + " ")
        return false;
    text.remove_prefix(key.size() + 1);
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 20)
        return false;
    std::size_t n = 0;
    for (char c : text.substr(0, nl)) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(nl + 1);
    // The bound on n comes first so that n + 1 cannot wrap. The newline after the bytes is checked
    // too, which catches a length that disagrees with its value.
    if (n > record_bytes || text.size() < n + 1 || text[n] != '\n')
        return false;
    to.assign(text.substr(0, n));
    text.remove_prefix(n + 1);
    return true;
}

// Takes unsigned decimal only, so a minus sign fails. At most 19 digits are let through because
// any such number fits 64 bits, and the sum cannot overflow before it is compared with the largest
// T.
template <typename T> bool take_number(std::string_view &text, std::string_view key, T &to) {
    std::string digits;
    if (!take_field(text, key, digits) || digits.empty() || digits.size() > 19)
        return false;
    unsigned long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    to = static_cast<T>(v);
    return true;
}

// The length counts bytes, so a value may itself hold newlines: key "pid" with value "1234"
// becomes "pid 4\n1234\n".
std::string field(std::string_view key, std::string_view value) {
    return std::string(key) + " " + std::to_string(value.size()) + "\n" + std::string(value) + "\n";
}

// An inode number is unique only within its device, hence both are compared.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::string record_text(const limit_record &r) {
    return record_head + field("plugin", r.plugin) + field("pid", std::to_string(r.pid)) +
           field("time", std::to_string(r.time_s)) + field("watts", std::to_string(r.watts)) +
           field("saved", r.saved) + record_end;
}

// Fields are consumed front to back, so their order here must match record_text. An empty text
// already fails at the head.
expected<limit_record> parse_record(std::string_view text) {
    if (text.substr(0, std::strlen(record_head)) != record_head)
        return failure{"it does not start as a record of saved limits"};
    text.remove_prefix(std::strlen(record_head));
    limit_record r;
    if (!take_field(text, "plugin", r.plugin) || !take_number(text, "pid", r.pid) ||
        !take_number(text, "time", r.time_s) || !take_number(text, "watts", r.watts) ||
        !take_field(text, "saved", r.saved))
        return failure{"a field is missing or cut"};
    // Compares all that remains, so extra bytes after the end mark are refused as well as a
    // missing mark.
    if (text != record_end)
        return failure{"it does not end as a complete record"};
    return r;
}

// Opens without O_CREAT, so a file that has gone is an error and not made anew without a lock.
// Device and inode are compared before the truncation, which leaves a different file under that
// name untouched.
status write_record(const std::string &file, std::uint64_t dev, std::uint64_t ino, const limit_record &r) {
    fd_closer owned(open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    int fd = owned.get();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return failure{errno_text()};
    if (st.st_dev != dev || st.st_ino != ino)
        return failure{"it is no longer the file the checker made"};
    std::string text = record_text(r);
    // Emptied first, or a shorter record would keep the tail of a longer one and fail to parse.
    if (ftruncate(fd, 0) != 0)
        return failure{errno_text()};
    if (int e = host::pwrite_all(fd, text.data(), text.size(), 0); e != 0)
        return failure{std::strerror(e)};
    // On disk before the limit is applied: a power cut then still leaves what puts it back.
    if (fsync(fd) != 0)
        return failure{errno_text()};
    return {};
}

// file_ is built from the members, as dir has been moved from by then; this relies on dir_ and
// name_ being declared before file_.
limit_store::limit_store(std::string dir, const std::string &plugin)
    : dir_(std::move(dir)), name_(state_name(plugin)), file_(dir_ + "/" + name_) {}

// Closes descriptors but removes nothing: without a release(false) before it, the file stays for a
// later run to find.
limit_store::~limit_store() {
    for (int fd : {fd_, leftover_fd_, dir_fd_})
        if (fd >= 0)
            close(fd);
}

expected<int> limit_store::open_dir() {
    if (dir_fd_ >= 0)
        return dir_fd_;
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return failure{dir_ + ": " + errno_text()};
    // Mode and owner are read from the open descriptor, so the directory checked is the very one
    // later used, even if the path changes meanwhile.
    fd_closer dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || fstat(dir.get(), &st) != 0)
        return failure{dir_ + ": " + errno_text()};
    // Anyone who may write there could plant a record that this program, as root, would obey.
    if ((st.st_mode & S_IWOTH) != 0)
        return failure{dir_ + " is writable by everyone"};
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return failure{
            format("%s belongs to another user (uid %u)", dir_.c_str(), static_cast<unsigned>(st.st_uid))};
    dir_fd_ = dir.release();
    return dir_fd_;
}

expected<limit_store::leftover> limit_store::find_leftover() {
    leftover got;
    struct stat dir_st {};
    // Looked at before open_dir, which would create the directory just to find it empty.
    if (stat(dir_.c_str(), &dir_st) != 0 && errno == ENOENT)
        return got;
    expected<int> dir = open_dir();
    if (!dir)
        return failure{dir.why()};
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular file
    // check below then refuses it.
    fd_closer file(openat(*dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return got;
        return failure{file_ + ": " + errno_text()};
    }
    struct stat st {};
    if (fstat(file.get(), &st) != 0)
        return failure{file_ + ": " + errno_text()};
    if (!S_ISREG(st.st_mode))
        return failure{file_ + " is not a regular file"};
    // A lock held elsewhere means that a run is alive, so its record is not read. The store's own
    // descriptors count too: after reserve this would report in_use.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return failure{file_ + ": " + errno_text()};
        got.kind = found::in_use;
        return got;
    }
    // Removed by its run between the open and the lock: nothing left.
    struct stat now {};
    if (fstatat(*dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, now))
        return got;
    std::string text(record_bytes + 1, '\0');
    std::size_t n = 0;
    while (n < text.size()) {
        ssize_t r = pread(file.get(), text.data() + n, text.size() - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return failure{file_ + ": " + errno_text()};
        if (r == 0)
            break;
        n += static_cast<std::size_t>(r);
    }
    text.resize(n);
    // Handing over the descriptor keeps the lock past this call, for an unfinished file as much as
    // for a saved one.
    leftover_fd_ = file.release();
    expected<limit_record> record = parse_record(text);
    if (record) {
        got.kind = found::saved;
        got.record = std::move(*record);
    } else {
        got.kind = found::unfinished;
        // An empty why marks a file with no bytes, as reserve and clear leave it, apart from one
        // whose text is damaged.
        got.why = text.empty() ? std::string() : record.why();
    }
    return got;
}

// Unlinks before closing, so the name goes while the lock is still held. With put_back false the
// name stays, and a later reserve fails on it.
void limit_store::forget_leftover(bool put_back) {
    if (leftover_fd_ < 0)
        return;
    if (put_back)
        (void)unlinkat(dir_fd_, name_.c_str(), 0);
    close(leftover_fd_);
    leftover_fd_ = -1;
}

// Builds the file under a temporary name and links it to the real one. linkat fails if the target
// exists, where a rename would replace another run's record.
status limit_store::reserve() {
    expected<int> dir = open_dir();
    if (!dir)
        return failure{dir.why()};
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = format(".%s.%ld.%08x", name_.c_str(), static_cast<long>(getpid()), random());
        fd_closer file(openat(*dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno == EEXIST)
            continue;
        if (file.get() < 0)
            return failure{"cannot create a file in " + dir_ + ": " + errno_text()};
        // Locked before it has its name: no other run ever sees it unlocked while this one lives.
        bool locked = flock(file.get(), LOCK_EX) == 0;
        // Saved because the unlinkat below may overwrite errno; it holds the flock error until a
        // failed linkat replaces it.
        int err = errno;
        bool named = locked && linkat(*dir, temp.c_str(), *dir, name_.c_str(), 0) == 0;
        if (locked && !named)
            err = errno;
        (void)unlinkat(*dir, temp.c_str(), 0);
        if (!named)
            return failure{err == EEXIST ? file_ + " exists: another check keeps its saved limits there"
                                         : "cannot create " + file_ + ": " + std::strerror(err)};
        struct stat st {};
        if (fstat(file.get(), &st) != 0)
            return failure{file_ + ": " + errno_text()};
        // These identify the file to write_record, which opens it again by path.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        fd_ = file.release();
        return {};
    }
    return failure{"cannot create a file in " + dir_ + ": no free temporary name"};
}

// Keeps the name and the lock, so the file is still reserved but reads as unfinished with no text.
void limit_store::clear() {
    if (fd_ >= 0)
        (void)ftruncate(fd_, 0);
}

void limit_store::release(bool still_applied) {
    if (fd_ < 0)
        return;
    struct stat mine {
    }, named{};
    // Removes the name only if it still leads to the locked file, so another file put there is
    // left alone. If the limits are still applied, just the lock goes and the record stays.
    if (!still_applied && fstat(fd_, &mine) == 0 &&
        fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named))
        (void)unlinkat(dir_fd_, name_.c_str(), 0);
    close(fd_);
    fd_ = -1;
}

} // namespace zel::plugin_check
