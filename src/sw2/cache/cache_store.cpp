/*
 * Supplies path joining, whole-file reads, file replacement, millisecond clock values and the
 * creation of the cache folder. File times and the wall clock go through one conversion, so the
 * two can be compared directly. Resolving the folder from the app ends in the same function as
 * resolving it from a data folder path, so both create the folder and request the sweep of
 * leftover temporary files.
 */
#include "sw2/cache/cache_store.hpp"

#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell::sw2::cache {

using core::err;
using core::unit;

std::string join_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

namespace detail {

std::string errno_text(int e) { return std::strerror(e); }

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t mtime_ms(const struct stat& st) { return unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

namespace {

// Appends the whole file to `out` (its size reserved beyond `out`'s own). Read through a small
// buffer: the system's copy into a buffer in the cache, then the append, is faster than its
// copy into fresh pages.
template <typename Out>
Status<std::string> append_whole(const std::string& path, Out& out) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link in
    // the folder is never read through.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(errno_text(errno));
    struct stat st {};
    // The size only guides the reservation. The loop reads until end of file, so a failed fstat or
    // a file that has grown costs a reallocation, not content.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return unit;
}

}  // namespace

Result<Bytes> read_whole(const std::string& path) {
    Bytes out;
    if (auto read = append_whole(path, out); !read) return err(read.error());
    return out;
}

Status<std::string> read_whole_after(const std::string& path, std::string& out, std::size_t offset) {
    // Drops what `out` held and leaves `offset` zero bytes in front of the content for the caller
    // to fill. On failure `out` keeps this prefix and whatever was read.
    out.assign(offset, '\0');
    return append_whole(path, out);
}

// A leftover at `temp` is removed before the write. The folder is synced here only when the
// platform call reports that it has not done so itself.
Status<std::string> replace_through(const std::string& dir, const std::string& temp, const std::string& target,
                                    std::span<const uint8_t> content, unsigned mode) {
    ::unlink(temp.c_str());
    const platform::ReplaceOutcome outcome = platform::replace_file_through(temp, target, content, mode);
    if (outcome.error != 0) return err(errno_text(outcome.error));
    return outcome.folder_synced ? Status<std::string>(unit) : sync_cache_dir(dir);
}

core::sw2_v4::Sw2V4WritePolicy speed_first() {
    return core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4);
}

std::mutex& entry_rewrite_lock() {
    static std::mutex lock;
    return lock;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    if (b < a) return 0.0;
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace detail

uint64_t unix_ms(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0) return 0;
    const uint64_t s = static_cast<uint64_t>(seconds);
    const uint64_t sub = static_cast<uint64_t>(nanoseconds < 0 ? 0 : nanoseconds) / 1000000u;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Dividing the room left after `sub` keeps s * 1000 + sub from wrapping. For example, 1 s and
    // 500000000 ns give sub = 500 and the result 1500.
    if (s > (max - sub) / 1000u) return max;
    return s * 1000u + sub;
}

uint64_t unix_time_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return unix_ms(t.tv_sec, t.tv_nsec);
}

Result<std::string> sw2_cache_dir_in(const std::string& data_folder) {
    const std::string dir = join_path(data_folder, kCacheFolderName);
    auto made = platform::create_folders(dir);
    if (!made) return err("Failed to create SW2 cache directory: " + made.error());
    // Temporary files of writes killed in an earlier run (staged imports have their own sweep).
    platform::remove_abandoned_temp_files_once(kCacheFolderName, dir, [](std::string_view name) {
        // "twwrite-5-7.tmp" is swept, while "twwrite-5-7-import.tmp" is kept for the import stage
        // scan, which knows the live stages.
        return name == kManifestTempName ||
               (name.starts_with("twwrite-") && name.ends_with(".tmp") && !name.ends_with("-import.tmp"));
    });
    return dir;
}

Result<std::string> sw2_cache_dir(const platform::App& app) {
    auto paths = app.paths();
    if (!paths) return err("Failed to resolve app data directory: " + paths.error());
    return sw2_cache_dir_in(paths->data);
}

}  // namespace tillerwise::shell::sw2::cache
