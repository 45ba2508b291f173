#pragma once
// Metadata of SW2 version 1-3 files changed in place: the dictionary encoder, the rewrite of
// the whole dictionary and the boat-number rewrite. The telemetry is copied unchanged; the
// input bytes are never modified and every refusal is an English message.

#include "base/result.hpp"
#include "json/value.hpp"
#include "sw2/legacy_format.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::sw2_v4 {

// The dictionary bytes of a metadata value (normally an object with the camelCase keys of the
// metadata summary; snake_case spellings are accepted too). Values that do not convert are
// left out; the boat number entry is always written.
std::vector<uint8_t> encode_metadata_block_from_value(const json::Value& metadata);

// A version 3 file with its dictionary replaced by the encoding of `metadata`.
Result<std::vector<uint8_t>> rewrite_sw2_metadata_bytes(sw2::ByteSpan file, const json::Value& metadata);

// A version 3 file whose boat number entries (id 15) hold `boat_number`; one is appended when
// the dictionary has none.
Result<std::vector<uint8_t>> rewrite_sw2_boat_number_bytes(sw2::ByteSpan file, int64_t boat_number);

}  // namespace tillerwise::core::sw2_v4
