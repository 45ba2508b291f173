#pragma once
// The host side of the byte-level race cut: the slice request decoded from its JSON text and
// a refusal of the core turned into the host's error.

#include "host_base/host_session_error.hpp"
#include "host_base/session_operation.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace tillerwise::host {

// Decodes `request_json` ("invalid_json" with the decoder's text) and cuts `log_bytes` (a
// refusal: "core_rejected" with one "race_cut_slice_rejected" diagnostic); the new SW2 v4
// bytes. Errors carry `operation`.
HostResult<PackedBytes> cut_sw2_v4_with_request_json(std::string_view operation, std::span<const uint8_t> log_bytes,
                                                     std::string_view request_json);

// The request text's decode error, checked before any log bytes are read.
HostResult<core::Unit> check_race_cut_slice_request_json(std::string_view operation, std::string_view request_json);

}  // namespace tillerwise::host
