#pragma once
// Questions asked of an opened SW2 v4 file without decoding it whole: its metadata summary,
// the integrity of its track, its logical content identity, and whether it reproduces a
// columnar log bit for bit.

#include "base/result.hpp"
#include "json/value.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/meta_only.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4 {

// The metadata summary shared by all SW2 versions; reads only the three core sources.
Result<sw2::Sw2MetaOnly> meta_only(const Sw2V4File& file);

// The integrity analysis of the track (with "sog" and "cog" when stored dense).
Result<log_integrity::LogIntegrityResult> analyze_log_integrity(const Sw2V4File& file,
                                                                log_integrity::LogIntegrityContext context);

// The footer's logical content identity as 64 lower-case hexadecimal digits.
std::string logical_content_blake3(const Sw2V4File& file);

// Nothing when the file holds exactly `columnar`'s rows, keys, core bytes, value bits and
// changes and `expected_metadata` as its metadata.
Status<std::string> check_sw2_v4_columnar_parity(const Sw2V4File& file, const sw2::Sw2ParsedColumnar& columnar,
                                                 const json::Value& expected_metadata);

// The same for a file rewritten from `source`: it holds exactly the source's rows, keys, core
// bytes, value bits and changes (the columns `sw2_v4_to_columnar` reads from it), read one
// source at a time from each file.
Status<std::string> check_sw2_v4_source_parity(const Sw2V4File& file, const Sw2V4File& source,
                                                const json::Value& expected_metadata);

// A change-stored f32 source expanded to one value per row.
Result<std::vector<uint8_t>> expand_sw2_v4_adaptive_source(std::span<const uint8_t> index_bytes,
                                                           std::span<const uint8_t> value_bytes, uint64_t row_count);

}  // namespace tillerwise::core::sw2_v4
