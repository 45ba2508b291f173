/*
 * Reads, maps, replaces and sweeps files, and lists and creates folders, on plain POSIX calls. A
 * write goes through create_owned_temp_file, which returns a new file already locked;
 * replace_file_through fills and syncs it and renames it over the target while the lock holds.
 * remove_abandoned_temp_files relies on the same lock: it walks a folder with visit_folder and
 * deletes a temporary file once it can take the lock itself, which a live writer would prevent.
 */
#include "platform/files/files.hpp"

#include "platform/web/random.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <utility>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell::platform {

using core::err;
using core::unit;

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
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
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return err("not a regular file: " + path);
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return err("file too large: " + path);
    }
    std::string out;
    // One allocation for the expected size; the file may still grow or shrink while it is read, so
    // the loop goes by what read returns.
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
        if (out.size() + static_cast<uint64_t>(n) > limit) {
            ::close(fd);
            return err("file too large: " + path);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::err(system_error_text("Failed to open", path, errno));
    // A mapping stays valid after its descriptor is closed, so the descriptor goes at once,
    // whether map succeeded or not.
    auto mapped = map(fd, path);
    ::close(fd);
    return mapped;
}

Result<MappedFile> MappedFile::map(int fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::err(system_error_text("Failed to inspect", what, errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file keeps a null pointer, which the destructor and
    // the move assignment take as nothing to unmap.
    void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return core::err(system_error_text("Failed to map", what, errno));
    return MappedFile(static_cast<const uint8_t*>(data), size);
}

// The source is left with null and 0, so one object at a time owns the mapping and it is unmapped
// once.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test, moving an object onto itself would unmap its pages and then keep pointing
    // at them.
    if (this != &other) {
        if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

int create_unnamed_file(const std::string& folder) {
#ifdef O_TMPFILE
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) return unnamed;
    // Only a file system without unnamed files (or an old kernel) goes on to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = folder + "/.tw-unnamed-" + random_hex(8);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name that is already taken is worth another try, with a new random one; any other
        // error would come back each time.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (::unlink(path.c_str()) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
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

namespace {

// Inode numbers are unique within one device, so both numbers have to agree.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock belongs to the open file and ends when its descriptor is closed. Without `wait`, a lock
// held elsewhere fails at once instead of blocking; an interruption by a signal is retried in both
// cases.
int lock_exclusive(int fd, bool wait) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

int create_owned_temp_file(const std::string& path, unsigned mode) {
    // A sweep may remove the new file between its creation and its lock: then the name no longer
    // leads to it, and it is made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        struct stat own {}, named {};
        if (lock_exclusive(fd, true) != 0 || ::fstat(fd, &own) != 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            errno = e;
            return -1;
        }
        // Holding the lock is not enough, because the file may have been unlinked while this call
        // waited for it. When the name leads elsewhere or nowhere, the descriptor is closed
        // without an unlink, since the name may by now be another writer's.
        if (::lstat(path.c_str(), &named) == 0 && same_file(own, named)) return fd;
        ::close(fd);
    }
    // The last system calls may have succeeded, so errno is set here to give the caller a reason.
    errno = EAGAIN;
    return -1;
}

Status<FolderListFailure> visit_folder(const std::string& folder,
                                       const std::function<bool(int folder_fd, const char* name)>& visit) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return core::Err<FolderListFailure>{{true, errno}};
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart, whatever `visit` did to it.
        errno = 0;
        const dirent* item = ::readdir(d);
        if (item == nullptr) {
            const int e = errno;
            ::closedir(d);
            if (e != 0) return core::Err<FolderListFailure>{{false, e}};
            return core::unit;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        // The name and the folder descriptor are only lent: the name may be overwritten by the
        // next readdir, and closedir closes the descriptor.
        if (!visit(::dirfd(d), item->d_name)) {
            ::closedir(d);
            return core::unit;
        }
    }
}

std::size_t remove_abandoned_temp_files(const std::string& folder,
                                        const std::function<bool(std::string_view)>& is_temp) {
    std::size_t removed = 0;
    // A folder that cannot be listed has nothing to sweep.
    (void)visit_folder(folder, [&](int folder_fd, const char* entry) {
        if (!is_temp(entry)) return true;
        // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a pipe of that name
        // from holding up the sweep until a writer appears.
        const int fd = ::openat(folder_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return true;
        struct stat held {}, named {};
        // Only a regular file that nobody holds locked, and that the name still leads to once
        // it is locked here, is removed.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lock_exclusive(fd, false) == 0 &&
            ::fstatat(folder_fd, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named) &&
            ::unlinkat(folder_fd, entry, 0) == 0) {
            ++removed;
        }
        ::close(fd);
        // Answers true after a failure as well, so that one file that cannot be removed does not
        // end the sweep.
        return true;
    });
    return removed;
}

void remove_abandoned_temp_files_once(std::string_view store, const std::string& folder,
                                      const std::function<bool(std::string_view)>& is_temp) {
    // `is_temp` runs while this mutex is held, so it must not call this function again.
    static std::mutex lock;
    static std::set<std::string> swept;
    // Held through the sweep: no caller goes on to write in the folder before it is swept.
    std::lock_guard<std::mutex> guard(lock);
    // The zero byte keeps the parts apart: "ab" with "c" and "a" with "bc" would otherwise give
    // the same key. The key is entered before the sweep, so a sweep that fails is not repeated.
    if (!swept.insert(std::string(store) + '\0' + folder).second) return;
    (void)remove_abandoned_temp_files(folder, is_temp);
}

ReplaceOutcome replace_file_through(const std::string& temp, const std::string& target, std::span<const uint8_t> bytes,
                                    unsigned mode, bool exact_mode) {
    ReplaceOutcome outcome;
    // On failure there is nothing to remove here: either the file was never made or the callee has
    // dealt with it, and a file that already had this name is not ours.
    const int fd = create_owned_temp_file(temp, mode);
    if (fd < 0) {
        outcome.error = errno;
        return outcome;
    }
    // fchmod comes after open because the umask does not affect it, and before fsync so that the
    // mode reaches storage with the content.
    if (!write_all(fd, bytes) || (exact_mode && ::fchmod(fd, mode) != 0) || ::fsync(fd) != 0) {
        outcome.error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return outcome;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        outcome.error = errno;
        // Lets write_file_atomic say "cannot replace" instead of "cannot write".
        outcome.at_rename = true;
        ::close(fd);
        ::unlink(temp.c_str());
        return outcome;
    }
    // The content is on storage (fsync above); the descriptor kept the lock through the rename.
    ::close(fd);
    // The new name is an entry of the folder, so the folder needs its own sync to survive a crash.
    // The target is already replaced by now, so a failure only clears folder_synced.
    const int dfd = ::open(parent_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    outcome.folder_synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return outcome;
}

Status<std::string> write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
    const std::string folder = parent_folder(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/d/a.json" gives "/d/.a.json.", the random digits and ".tmp"; a bare "a.json" gives
    // "./.a.json." and so on. Staying in the target's folder keeps the rename within one file
    // system.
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
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0777) == 0) continue;
        const int e = errno;
        struct stat st {};
        // An existing entry is accepted only if it is a folder. stat follows links, so a link to a
        // folder counts as one.
        if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (e == EEXIST) return err("cannot create folder " + part + ": it exists and is not a folder");
        return err(system_error_text("cannot create folder", part, e));
    }
    return unit;
}

}  // namespace tillerwise::shell::platform
