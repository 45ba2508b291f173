/*
 * Queues files handed to the program as batches, lists them as JSON, and lets their bytes be read
 * by token until the batch is acknowledged. intake_incoming_paths makes announced batches, also
 * from the ready folders of the share inbox, while stage_dropped_logs makes unannounced ones and
 * returns the batch to its caller. Both draw ids from one counter and append under the queue's
 * lock. resolve_incoming_read turns a token into a path under that lock; read_incoming_range reads
 * a path without it. Acknowledging removes the inbox copy first, then the batch and its tokens.
 */
#include "incoming_files/incoming_files.hpp"

#include "json/record.hpp"
#include "main_window/main_window.hpp"
#include "platform/app/app.hpp"
#include "platform/ipc/ipc.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell {
namespace {
// The part of a queued batch that goes out as JSON. Full paths and the announced flag stay behind,
// so a reader of it gets only tokens and bare names.
struct IncomingLogBatch {
    std::string id;
    std::vector<IncomingLogFile> files;
};
}  // namespace
}  // namespace tillerwise::shell

// A specialisation must stand in a namespace that encloses its template, so tillerwise::shell is
// closed here and reopened afterwards. Both contracts must also come before encode_text is used
// below.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::IncomingLogFile> {
    using F = tillerwise::shell::IncomingLogFile;
    static constexpr std::string_view name = "IncomingLogFile";
    static constexpr auto fields = std::make_tuple(json::field("token", &F::token), json::field("name", &F::name),
                                                   json::field("size", &F::size),
                                                   json::field("lastModified", &F::last_modified));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::IncomingLogBatch> {
    using B = tillerwise::shell::IncomingLogBatch;
    static constexpr std::string_view name = "IncomingLogBatch";
    static constexpr auto fields = std::make_tuple(json::field("id", &B::id), json::field("files", &B::files));
};

namespace tillerwise::shell {

namespace {

// Resolves links and relative parts, then tests what the path leads to. A missing file, a folder
// or a device gives nullopt, so queued paths are absolute and comparable as plain strings.
std::optional<std::string> canonical_regular_file(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return out;
}

// Clamps instead of wrapping: times before 1970 give 0, times too large give the maximum.
// 1700000000 s and 123456789 ns give 1700000000123.
uint64_t milliseconds_since_epoch(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    const uint64_t seconds = static_cast<uint64_t>(t.tv_sec);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t sub = static_cast<uint64_t>(t.tv_nsec) / 1000000u;
    // Divides rather than multiplies, so the test itself can't overflow.
    if (seconds > (max - sub) / 1000u) return max;
    return seconds * 1000u + sub;
}

}  // namespace

std::optional<std::string> IncomingFiles::resolve_token(const IncomingBatchEntry& entry, std::string_view token) {
    // files and paths are parallel: the token at index i belongs to the path at index i. The loop
    // stops at the shorter of the two.
    for (std::size_t i = 0; i < entry.files.size() && i < entry.paths.size(); ++i) {
        if (entry.files[i].token == token) return entry.paths[i];
    }
    return std::nullopt;
}

IncomingLogFile describe_incoming_file(const std::string& path, std::string token) {
    IncomingLogFile file;
    file.token = std::move(token);
    const std::size_t slash = path.find_last_of('/');
    // Linux file names may hold any bytes, but the name goes into JSON, so it is made valid UTF-8.
    // The path keeps its exact bytes for opening.
    file.name = core::text::to_utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
    struct stat st {};
    // If stat fails, the file is still described, with size and time left at their initial values.
    if (::stat(path.c_str(), &st) == 0) {
        file.size = static_cast<uint64_t>(st.st_size);
        file.last_modified = milliseconds_since_epoch(st.st_mtim);
    }
    return file;
}

// Answers true only if a new batch was queued. Unusable paths are skipped silently, whereas
// stage_dropped_logs fails as a whole on the first one.
bool intake_incoming_paths(IncomingFiles& files, const std::vector<std::string>& paths) {
    std::vector<std::string> candidates;
    for (const std::string& p : paths) {
        if (auto canonical = canonical_regular_file(p)) candidates.push_back(std::move(*canonical));
    }
    if (candidates.empty()) return false;
    auto queue = files.queue.lock();
    if (!queue) return false;
    std::vector<std::string> accepted;
    for (std::string& path : candidates) {
        bool known = false;
        for (const std::string& a : accepted) known = known || a == path;
        // Compares with every queued batch, dropped ones included, so a file still waiting is not
        // queued a second time.
        for (const IncomingBatchEntry& entry : **queue) {
            for (const std::string& q : entry.paths) known = known || q == path;
        }
        if (!known) accepted.push_back(std::move(path));
    }
    if (accepted.empty()) return false;
    IncomingBatchEntry entry;
    // The id also prefixes the tokens, which keeps them distinct across batches: the second file
    // of batch 5 gets "5:1".
    entry.id = std::to_string(files.batch_counter.fetch_add(1));
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        entry.files.push_back(describe_incoming_file(accepted[i], entry.id + ":" + std::to_string(i)));
    }
    entry.paths = std::move(accepted);
    entry.announced = true;
    (*queue)->push_back(std::move(entry));
    return true;
}

void queue_incoming_paths(platform::App& app, const std::vector<std::string>& paths) {
    const auto files = app.state<IncomingFiles>();
    if (!files || !intake_incoming_paths(*files, paths)) return;
    // The event carries no files; the batches are fetched through incoming_log_batches. Without a
    // new batch there is neither an event nor a window raised.
    app.emit_all(std::string(kIncomingLogsEvent), "null");
    reveal_main_window(app);
}

std::string incoming_log_batch_json(const IncomingBatchEntry& entry) {
    return core::json::encode_text(IncomingLogBatch{entry.id, entry.files});
}

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Component-wise equality of absolute paths ("a//b/" is "a/b").
bool same_path(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Full paths in the order readdir gives them, unsorted. A folder that can't be opened looks the
// same as an empty one.
std::vector<std::string> folder_items(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    while (const dirent* item = ::readdir(d)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") out.push_back(folder + "/" + name);
    }
    ::closedir(d);
    return out;
}

// lstat doesn't follow links, so a link to a folder is not a folder here and the inbox scan never
// descends through one.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file itself: no link (to a file elsewhere), device, FIFO or socket.
bool is_plain_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::pair<int64_t, uint32_t>> creation_time(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
    // statx can succeed without a creation time where the file system keeps none; only the mask
    // tells whether the field was filled.
    if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return std::make_pair(static_cast<int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
}

}  // namespace

std::optional<std::string> share_inbox_dir(const platform::App& app) {
    auto paths = app.paths();
    if (!paths) return std::nullopt;
    const std::string root = share_inbox_root(paths->home, app.context().configuration.identifier);
    // Received paths are canonical, so the root is compared in its canonical form too.
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    // The root can't be resolved, for instance because it does not exist yet, so the unresolved
    // form is answered.
    return root;
}

// All or nothing: one bad path refuses the whole drop and queues nothing. The limit counts paths
// before duplicates are removed.
core::Result<std::string> stage_dropped_logs(IncomingFiles& files, const std::vector<std::string>& paths,
                                             const std::function<bool(const std::string&)>& allowed) {
    if (paths.size() > kMaxDroppedPaths) return core::err("Choose fewer files (up to 10,000).");
    std::vector<std::string> accepted;
    for (const std::string& p : paths) {
        char* resolved = p.empty() ? nullptr : ::realpath(p.c_str(), nullptr);
        if (resolved == nullptr) return core::err("A dropped file is unavailable. Drop it again.");
        std::string canonical(resolved);
        std::free(resolved);
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return core::err("This file was not dropped into Tillerwise.");
        }
        // Asked about the canonical path, so a link is judged by its target.
        if (!allowed(canonical)) return core::err("This file was not dropped into Tillerwise.");
        if (std::find(accepted.begin(), accepted.end(), canonical) == accepted.end()) {
            accepted.push_back(std::move(canonical));
        }
    }
    IncomingBatchEntry entry;
    entry.id = std::to_string(files.batch_counter.fetch_add(1));
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        entry.files.push_back(describe_incoming_file(accepted[i], entry.id + ":" + std::to_string(i)));
    }
    entry.paths = std::move(accepted);
    entry.announced = false;
    // Built before the entry is moved into the queue, which would leave it empty.
    const std::string reply = incoming_log_batch_json(entry);
    auto queue = files.queue.lock();
    if (!queue) return core::err("File drop unavailable");
    (*queue)->push_back(std::move(entry));
    return reply;
}

core::Result<std::string> incoming_log_batches_in(IncomingFiles& files, const std::optional<std::string>& inbox,
                                                  const std::function<void(const std::vector<std::string>&)>& intake) {
    // The scan runs before the queue is locked because intake may take that lock itself, as
    // queue_incoming_paths does. Batches it adds appear in this same answer.
    if (inbox) {
        struct Batch {
            std::string path;
            std::optional<std::pair<int64_t, uint32_t>> created;
        };
        std::vector<Batch> batches;
        for (std::string& item : folder_items(*inbox)) {
            if (!is_folder(item) || !batch_is_ready(item)) continue;
            auto created = creation_time(item);
            batches.push_back({std::move(item), created});
        }
        std::sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) {
            // Batches without a creation time come first, then the oldest, with the path breaking
            // ties. Times (5,200), none and (5,0) sort as none, (5,0), (5,200).
            if (a.created.has_value() != b.created.has_value()) return !a.created.has_value();
            if (a.created && *a.created != *b.created) return *a.created < *b.created;
            return a.path < b.path;
        });
        for (const Batch& batch : batches) {
            // Only the regular files of the batch's own per-file folders; a batch with none is
            // refused and removed, so that it is not looked at again.
            std::vector<std::string> paths;
            for (const std::string& sub : folder_items(batch.path)) {
                if (!is_folder(sub)) continue;
                for (std::string& file : folder_items(sub)) {
                    if (is_plain_file(file)) paths.push_back(std::move(file));
                }
            }
            if (paths.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(batch.path, ec);
                continue;
            }
            // An unacknowledged batch is passed on again at each listing; intake_incoming_paths
            // ignores the paths that are already queued.
            intake(paths);
        }
    }
    auto queue = files.queue.lock();
    if (!queue) return core::err("File handoff unavailable");
    std::string out = "[";
    for (const IncomingBatchEntry& entry : **queue) {
        // Staged drops were already answered to their caller, so they are not listed.
        if (!entry.announced) continue;
        if (out.size() > 1) out += ',';
        out += incoming_log_batch_json(entry);
    }
    out += ']';
    return out;
}

core::Result<std::string> incoming_log_batches(platform::App& app, IncomingFiles& files) {
    return incoming_log_batches_in(files, share_inbox_dir(app),
                                   [&app](const std::vector<std::string>& paths) { queue_incoming_paths(app, paths); });
}

core::Status<std::string> acknowledge_incoming_logs(IncomingFiles& files, const std::optional<std::string>& inbox,
                                                    std::string_view id) {
    auto queue = files.queue.lock();
    if (!queue) return core::err("File handoff unavailable");
    auto it = std::find_if((*queue)->begin(), (*queue)->end(),
                           [&](const IncomingBatchEntry& e) { return e.id == id; });
    // An unknown id counts as done, so acknowledging twice succeeds.
    if (it == (*queue)->end()) return core::unit;
    if (inbox) {
        for (const std::string& path : it->paths) {
            // Inbox files lie two folders down: "/inbox/b1/0/a.csv" gives batch "/inbox/b1". The
            // check below requires its parent to be the inbox, so files received from elsewhere
            // are not deleted.
            const std::string batch = parent_of(parent_of(path));
            if (batch.empty() || !same_path(parent_of(batch), *inbox) || !batch_is_ready(batch)) continue;
            std::error_code ec;
            std::filesystem::remove_all(batch, ec);
            // Returns before the entry is erased, so the batch stays queued and can be
            // acknowledged again.
            if (ec) return core::err("The received-file copy could not be removed");
        }
    }
    // From here on the batch's tokens no longer resolve, and reads answer that the handoff has
    // expired.
    std::erase_if(**queue, [&](const IncomingBatchEntry& e) { return e.id == id; });
    return core::unit;
}

core::Result<std::string> resolve_incoming_read(IncomingFiles& files, std::string_view token, uint64_t start,
                                                uint64_t end) {
    std::optional<std::string> path;
    {
        auto queue = files.queue.lock();
        if (!queue) return core::err("File handoff unavailable");
        for (const IncomingBatchEntry& entry : **queue) {
            path = IncomingFiles::resolve_token(entry, token);
            if (path) break;
        }
    }
    if (!path) return core::err("This file handoff has expired. Share the file again.");
    // end < start is tested first because the unsigned subtraction would wrap: 4 - 10 becomes a
    // huge number. Equal bounds are a valid empty range.
    if (end < start || end - start > kMaxIncomingRange) return core::err("Invalid shared-file range");
    return *path;
}

// Reads the half-open range from start up to end, whole or not at all. Expects start <= end and a
// bounded length, as resolve_incoming_read checks.
core::Result<std::string> read_incoming_range(const std::string& path, uint64_t start, uint64_t end) {
    // The file that was received: a link put in its place is not followed, a FIFO not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return core::err("The shared file could not be read. Save it locally and try again.");
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the file tested is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return core::err("Shared file unavailable");
    }
    // With 100 bytes, end 100 is accepted and 101 refused.
    if (static_cast<uint64_t>(st.st_size) < end) {
        ::close(fd);
        return core::err("The shared file changed. Share it again.");
    }
    std::string out(static_cast<std::size_t>(end - start), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        // pread may return less than asked, so the loop goes on until the range is full. Zero here
        // means the file shrank after the size check.
        if (n <= 0) {
            ::close(fd);
            return core::err("Shared file read interrupted");
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

}  // namespace tillerwise::shell
