#pragma once
// Reading an SW2 file of any version: its metadata summary without the telemetry, or the
// whole decoded columnar form. Versions 1-3 (and any version but 4) are read here from the
// legacy layout; version 4 files go to the version 4 reader.

#include "base/result.hpp"
#include "sw2/legacy_format.hpp"
#include "sw2/meta_only.hpp"
#include "sw2/parsed_columnar.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4 {

// The decoded-block budgets the two entry points give the version 4 reader.
inline constexpr std::size_t kMetaParseV4BlockBudget = 0;
inline constexpr std::size_t kColumnarParseV4BlockBudget = std::size_t{128} << 20;

// Fixed room above four times the payload for what the decoded columns may take: a file whose
// descriptors ask for more (many NaN-padded columns over a large row count) is refused.
inline constexpr uint64_t kColumnarDecodeSlack = uint64_t{64} << 20;

Result<sw2::Sw2MetaOnly> parse_sw2_meta_bytes(sw2::ByteSpan file);

// `keep_keys`: the value keys to decode (canonicalised; core and blank keys ignored); absent,
// or a list that keeps nothing, decodes every value column.
Result<sw2::Sw2ParsedColumnar> parse_sw2_columnar_bytes(sw2::ByteSpan file,
                                                   const std::optional<std::vector<std::string>>& keep_keys);

}  // namespace tillerwise::core::sw2_v4
