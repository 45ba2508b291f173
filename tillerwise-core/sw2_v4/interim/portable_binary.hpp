#pragma once
// Stand-in for the core's portable binary value codec (see README.md in this folder): decode
// and canonical encode with the tags, limits and messages of that codec.

#include "base/result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4::interim {

Result<std::vector<uint8_t>> encode_canonical_value(const json::Value& value);
Result<json::Value> decode_value(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::sw2_v4::interim
