#pragma once
// The wind base kernel without a session: the request as JSON text, the input columns as one
// byte payload; every output column comes back as float32 values in one byte block with a
// JSON directory.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::wind_base {

struct WindBaseWasmPackedResponse {
    uint32_t row_count = 0;
    std::string columns_json;  // [{"key", "bytes": {"offset", "byteLength"}}] in output order
    std::vector<uint8_t> packed_bytes;
    std::string debug_json;
    std::string profile_json;
};

// A request that does not decode fails with the decoder's text; a kernel refusal with its message.
Result<WindBaseWasmPackedResponse> compute_wind_base_columns_packed(std::string_view request_json,
                                                                    std::span<const uint8_t> payload);

}  // namespace tillerwise::core::wind_base
