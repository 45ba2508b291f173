#pragma once
// The metadata edit of a saved SW2 version 4 log outside a resident session: the file's bytes
// and a metadata patch in, the rewritten file and its metadata as read back out.

#include "host_base/session_operation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::host::log_edit {

inline constexpr std::string_view kEditLogSourceOperation = "editLogSource";
inline constexpr std::string_view kLogEditRequestContract = "TillerwiseLogEditRequest";
inline constexpr std::string_view kLogEditResultContract = "TillerwiseLogEditResult";

// Request {contractName "TillerwiseLogEditRequest", contractVersion 1, metadataPatch: object};
// every member of the patch replaces the file's member of that name, a null removes it. The
// answer is packed: a u32 (little-endian) header length, the header JSON {contractName
// "TillerwiseLogEditResult", contractVersion 1, metadata, byteLength} and the new file's bytes.
HostResult<std::string> edit_log_source_packed(std::span<const uint8_t> bytes, std::string_view request_json);

}  // namespace tillerwise::host::log_edit
