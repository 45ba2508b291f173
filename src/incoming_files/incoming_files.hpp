#pragma once
// Files that reach the running application from outside the page (launch arguments, second
// launches, open requests, drops, the share program's inbox), queued as numbered batches of
// file descriptors with read tokens and announced to the page with "tw:incoming-logs".

#include "platform/guarded.hpp"

#include <atomic>
#include <cstdint>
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

}  // namespace tillerwise::shell
