#include "incoming_files/incoming_files.hpp"

#include "json/record.hpp"
#include "lib/launch.hpp"
#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "text/utf8.hpp"

#include <climits>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>

namespace tillerwise::shell {
namespace {
struct IncomingLogBatch {
    std::string id;
    std::vector<IncomingLogFile> files;
};
}  // namespace
}  // namespace tillerwise::shell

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

std::optional<std::string> canonical_regular_file(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return out;
}

uint64_t milliseconds_since_epoch(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    const uint64_t seconds = static_cast<uint64_t>(t.tv_sec);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t sub = static_cast<uint64_t>(t.tv_nsec) / 1000000u;
    if (seconds > (max - sub) / 1000u) return max;
    return seconds * 1000u + sub;
}

}  // namespace

std::optional<std::string> IncomingFiles::resolve_token(const IncomingBatchEntry& entry, std::string_view token) {
    for (std::size_t i = 0; i < entry.files.size() && i < entry.paths.size(); ++i) {
        if (entry.files[i].token == token) return entry.paths[i];
    }
    return std::nullopt;
}

IncomingLogFile describe_incoming_file(const std::string& path, std::string token) {
    IncomingLogFile file;
    file.token = std::move(token);
    const std::size_t slash = path.find_last_of('/');
    file.name = core::text::to_utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        file.size = static_cast<uint64_t>(st.st_size);
        file.last_modified = milliseconds_since_epoch(st.st_mtim);
    }
    return file;
}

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
        for (const IncomingBatchEntry& entry : **queue) {
            for (const std::string& q : entry.paths) known = known || q == path;
        }
        if (!known) accepted.push_back(std::move(path));
    }
    if (accepted.empty()) return false;
    IncomingBatchEntry entry;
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
    app.emit_all(std::string(kIncomingLogsEvent), "null");
    reveal_main_window(app);
}

std::string incoming_log_batch_json(const IncomingBatchEntry& entry) {
    return core::json::encode_text(IncomingLogBatch{entry.id, entry.files});
}

}  // namespace tillerwise::shell
