#pragma once
// An opened SW2 v4 file decoded into the parsed columnar form shared by every SW2 reader.

#include "base/result.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/file.hpp"

#include <span>
#include <string>

namespace tillerwise::core::sw2_v4 {

// How the columnar form holds the file's metadata: as a tree, with its array and object
// members as their stored bytes (Sw2V4File::metadata_encoded: the form must not outlive the
// file's bytes), or not at all (null) for a caller that replaces it.
enum class ColumnarMetadata { decoded, encoded, none };

// Whether the dense value columns carry their bytes (`read`) or only their key, type and length
// (`named`), for a caller that reads each where it needs it (read_sw2_v4_values).
enum class ColumnarDenseValues { read, named };

// The core columns (latitude and longitude empty unless `include_positions`), one value
// column per dense source and one change series per change source, in source order. An
// empty `keep_keys` keeps every source; otherwise only the value sources named exactly.
Result<sw2::Sw2ParsedColumnar> sw2_v4_to_columnar(const Sw2V4File& file, std::span<const std::string> keep_keys,
                                                  bool include_positions,
                                                  ColumnarMetadata metadata = ColumnarMetadata::decoded,
                                                  ColumnarDenseValues dense = ColumnarDenseValues::read);

// The logical bytes of one source's values, copied out of the file.
Result<std::vector<uint8_t>> read_sw2_v4_values(const Sw2V4File& file, std::string_view key);

// The same with the position columns.
inline Result<sw2::Sw2ParsedColumnar> to_columnar(const Sw2V4File& file, std::span<const std::string> keep_keys = {}) {
    return sw2_v4_to_columnar(file, keep_keys, true);
}

}  // namespace tillerwise::core::sw2_v4
