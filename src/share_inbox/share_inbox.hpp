#pragma once
// The incoming inbox that the share program writes and the application reads, as both
// programs name it. Depends on nothing but the C++ and C libraries.

#include <string>
#include <string_view>

namespace tillerwise::share_inbox {

inline constexpr std::string_view kInboxFolderName = "IncomingLogs";
inline constexpr std::string_view kReadyMarkerName = ".ready";

// The share program's data folder: "<home>/.local/share/<identifier>.share".
std::string share_data_root(const std::string& home, std::string_view identifier);

// The inbox: "<home>/.local/share/<identifier>.share/IncomingLogs". Batch folders directly
// inside it, each shared file one sub-folder below its batch folder, an empty ".ready" file in
// the batch folder once the batch is complete.
std::string share_inbox_root(const std::string& home, std::string_view identifier);

// `<folder>/.ready` is an existing regular file (not a link to one).
bool batch_is_ready(const std::string& batch_folder);

}  // namespace tillerwise::share_inbox
