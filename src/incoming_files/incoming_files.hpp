#pragma once
// Files that reach the running application from outside the page (launch arguments, second
// launches, open requests, drops, the share program's inbox), queued as numbered batches of
// file descriptors with read tokens and announced to the page with "tw:incoming-logs".

#include "base/result.hpp"
#include "platform/ipc/guarded.hpp"
#include "share_inbox/share_inbox.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

namespace platform {
class App;
}

struct IncomingLogFile {
    std::string token;  // "<batch id>:<position>"
    std::string name;   // last path component as UTF-8 (invalid bytes replaced)
    uint64_t size = 0;
    uint64_t last_modified = 0;  // ms since the Unix epoch
};

struct IncomingBatchEntry {
    std::string id;
    std::vector<IncomingLogFile> files;
    std::vector<std::string> paths;  // canonical absolute paths, one per file
    bool announced = true;
};

class IncomingFiles {
public:
    static constexpr std::string_view kStateName = "IncomingFiles";

    platform::Guarded<std::vector<IncomingBatchEntry>> queue;
    std::atomic<uint64_t> batch_counter{0};

    static std::optional<std::string> resolve_token(const IncomingBatchEntry& entry, std::string_view token);
};

inline constexpr std::string_view kIncomingLogsEvent = "tw:incoming-logs";

// The descriptor of a file at registration time.
IncomingLogFile describe_incoming_file(const std::string& path, std::string token);

// Steps 1-5 of the intake: resolves and filters the paths, drops those already queued, and
// appends one announced batch. True when a batch was added.
bool intake_incoming_paths(IncomingFiles& files, const std::vector<std::string>& paths);

// The intake: queues the paths as one batch; when one was added, announces it to every window
// and brings the main window forward. Never fails.
void queue_incoming_paths(platform::App& app, const std::vector<std::string>& paths);

// {"id": ..., "files": [{"token", "name", "size", "lastModified"}, ...]}
std::string incoming_log_batch_json(const IncomingBatchEntry& entry);

// The share program's inbox (`share_inbox_root`) and its ready marker (`batch_is_ready`), one
// definition shared with the share program.
using share_inbox::batch_is_ready;
using share_inbox::share_inbox_root;
// The inbox of this application, canonical when it exists; nothing without a home folder.
std::optional<std::string> share_inbox_dir(const platform::App& app);

inline constexpr std::size_t kMaxDroppedPaths = 10000;

// Stages the paths of a native drop as one batch that is not announced. Every path must be a
// regular file that this process received from a drop or a dialog (`allowed`). Replies with the
// batch's JSON text.
core::Result<std::string> stage_dropped_logs(IncomingFiles& files, const std::vector<std::string>& paths,
                                             const std::function<bool(const std::string&)>& allowed);
// Queues the ready inbox batches (oldest first), then lists the announced batches as JSON.
core::Result<std::string> incoming_log_batches(platform::App& app, IncomingFiles& files);
core::Result<std::string> incoming_log_batches_in(IncomingFiles& files, const std::optional<std::string>& inbox,
                                                  const std::function<void(const std::vector<std::string>&)>& intake);
// Forgets the batch; files that came from the inbox have their batch folder deleted.
core::Status<std::string> acknowledge_incoming_logs(IncomingFiles& files, const std::optional<std::string>& inbox,
                                                    std::string_view id);

inline constexpr uint64_t kMaxIncomingRange = 8388608;
// The path behind a token, checked with the range; the read itself is `read_incoming_range`.
core::Result<std::string> resolve_incoming_read(IncomingFiles& files, std::string_view token, uint64_t start,
                                                uint64_t end);
core::Result<std::string> read_incoming_range(const std::string& path, uint64_t start, uint64_t end);

}  // namespace tillerwise::shell
