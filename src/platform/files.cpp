/*
 * Reads whole files under a byte limit, replaces files by way of a temporary one and creates
 * chains of folders. write_file_atomic chooses the temporary name and leaves the work to
 * replace_file_through, then turns its outcome into a text. Failing steps save errno before they
 * clean up, because close and unlink may change it.
 */
#include "platform/files.hpp"

#include "platform/random.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell::platform {

using core::err;
using core::unit;

std::string system_error_text(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<std::string> read_file(const std::string& path, uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(system_error_text("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return err(system_error_text("cannot read", path, e));
    }
    // A folder can be opened for reading as well, so the type is settled before the first read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return err("not a regular file: " + path);
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return err("file too large: " + path);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(system_error_text("cannot read", path, e));
        }
        if (n == 0) break;
        // The size from fstat may be out of date, or 0 as for files under /proc, so the running
        // total is held to the limit too. With a limit of 100, 100 bytes pass and 101 fail.
        if (out.size() + static_cast<uint64_t>(n) > limit) {
            ::close(fd);
            return err("file too large: " + path);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

ReplaceOutcome replace_file_through(const std::string& temp, const std::string& target, std::span<const uint8_t> bytes,
                                    unsigned mode, bool exact_mode) {
    ReplaceOutcome outcome;
    // O_EXCL makes an existing `temp` an error. That file belongs to someone else, so this path
    // returns without unlinking it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        outcome.error = errno;
        return outcome;
    }
    // The umask cuts the mode given to open, so 0666 becomes 0644 under umask 022; fchmod then
    // sets the exact bits. The fsync has to precede the rename, or a crash could leave the
    // target's name on unfinished content.
    if (!write_all(fd, bytes) || (exact_mode && ::fchmod(fd, mode) != 0) || ::fsync(fd) != 0) {
        outcome.error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return outcome;
    }
    // Some file systems report a failed write only at close, so its result counts before the
    // target is replaced.
    if (::close(fd) != 0) {
        outcome.error = errno;
        ::unlink(temp.c_str());
        return outcome;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        outcome.error = errno;
        outcome.at_rename = true;
        ::unlink(temp.c_str());
        return outcome;
    }
    const int dfd = ::open(parent_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    outcome.folder_synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return outcome;
}

Status<std::string> write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
    const std::string folder = parent_folder(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // For "/a" the folder "/" is replaced by nothing, which avoids a double slash.
    const std::string temp = (folder == "/" ? "" : folder) + "/." + name + "." + random_hex(6) + ".tmp";
    const ReplaceOutcome outcome = replace_file_through(
        temp, path, {reinterpret_cast<const uint8_t*>(content.data()), content.size()}, mode);
    if (outcome.error != 0) {
        return err(system_error_text(outcome.at_rename ? "cannot replace" : "cannot write", path, outcome.error));
    }
    return unit;
}

Status<std::string> create_folders(const std::string& path) {
    if (path.empty()) return err("cannot create an empty folder path");
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0777) == 0) continue;
        const int e = errno;
        struct stat st {};
        if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (e == EEXIST) return err("cannot create folder " + part + ": it exists and is not a folder");
        return err(system_error_text("cannot create folder", part, e));
    }
    return unit;
}

}  // namespace tillerwise::shell::platform
