/*
 * Replaces a metrics file in one step. write_textfile fills a hidden temporary file beside the
 * target and renames it into place, deleting it when the write, close or rename fails.
 * check_textfile judges only the name and the folder and creates nothing; write_textfile does not
 * call it, so a caller that wants the check makes it first.
 */
#include "textfile.hpp"

#include <host/fd_io.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::node_exporter {

namespace {

constexpr std::string_view prom_suffix = ".prom";
constexpr std::size_t tmp_attempts = 100;

// ".NAME.tmpXXXXXXXX" with random letters, NAME cut so that the whole stays within NAME_MAX; it
// never ends in .prom, so the collector never reads a half-written one. Unpredictable, so that
// names planted ahead cannot use up the attempts.
std::string temporary_name(const std::string &name) {
    constexpr std::string_view tag = ".tmp";
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 8> random{};
    // When the random bytes do not all arrive, the clock's nanoseconds overwrite them, so that a
    // later attempt still tends to get another name.
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::memcpy(random.data(), &ts.tv_nsec, std::min(random.size(), sizeof ts.tv_nsec));
    }
    // With NAME_MAX at 255 this leaves 255 - 1 - 4 - 8 = 242 bytes for the name.
    std::size_t room = NAME_MAX - 1 - tag.size() - random.size();
    std::string tmp = "." + name.substr(0, room) + std::string(tag);
    for (unsigned char r : random)
        tmp += letters[r % letters.size()];
    return tmp;
}

} // namespace

host::status check_textfile(const std::string &path) {
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    // The length is tested first: for a name of 3 characters the subtraction would wrap and
    // compare would throw.
    if (name.size() < prom_suffix.size() ||
        name.compare(name.size() - prom_suffix.size(), prom_suffix.size(), prom_suffix) != 0)
        return host::failure{"--textfile " + path + ": node_exporter reads only files named *.prom"};
    std::filesystem::path folder = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return host::failure{"--textfile " + path + ": no folder " + folder.string() + ": " +
                             std::strerror(errno)};
    if (!S_ISDIR(st.st_mode))
        return host::failure{"--textfile " + path + ": " + folder.string() + " is not a folder"};
    return {};
}

host::status write_textfile(const std::string &path, const std::string &content) {
    std::filesystem::path final_path(path);
    std::filesystem::path tmp;
    int fd = -1;
    // O_EXCL: a name someone else made, a link among them, is never opened; another is drawn.
    for (std::size_t i = 0; i < tmp_attempts && fd < 0; ++i) {
        // The same folder means the same file system, without which rename could not replace the
        // target in one step.
        tmp = final_path.parent_path() / temporary_name(final_path.filename().string());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return host::failure{"cannot create " + tmp.string() + ": " + std::strerror(errno)};
    if (int e = host::write_all(fd, content.data(), content.size()); e != 0) {
        host::failure f{"cannot write " + tmp.string() + ": " + std::strerror(e)};
        close(fd);
        unlink(tmp.c_str());
        return f;
    }
    // A late write error can surface at close; the rename is then skipped and the old file stays.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which may change errno.
        host::failure f{"cannot replace " + path + ": " + std::strerror(errno)};
        unlink(tmp.c_str());
        return f;
    }
    return {};
}

} // namespace zel::node_exporter
