#pragma once
// What the CSV engines and their canonicalisers share: the source read as text lines with its
// header line found, header keys tested by name, and numbers written in plain decimal form.

#include "imports/road/csv_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::csv_engines {

// Fills the text (a view of the bytes when they are valid UTF-8, else the lossy copy in
// `out.storage`) and its lines, and the header index; false when no line is neither blank nor
// a "#" line. The header fields are left empty (the delimiter is the caller's).
bool load_engine_source(const std::vector<uint8_t>& bytes, CsvSource& out);

// The normalised key of every field.
std::vector<std::string> normalized_keys(const std::vector<std::string>& fields);

// Position of the first key equal to one of `names`; nothing when there is none.
std::optional<std::size_t> first_key_of(const std::vector<std::string>& keys,
                                        std::initializer_list<std::string_view> names);
bool has_key_of(const std::vector<std::string>& keys, std::initializer_list<std::string_view> names);

// A finite double in the shortest decimal digits that read back to it, never with an exponent
// and without a trailing ".0": 19.438452, 0, -0, 1000, 0.000001.
std::string plain_decimal_text(double value);
void append_plain_decimal(std::string& out, double value);

// A relative time cell in seconds as whole milliseconds (halves away from zero); nothing when it
// is not a finite number or when seconds x 1000 lies at or beyond 2^63 in magnitude, where no
// signed 64-bit integer holds it.
std::optional<int64_t> relative_seconds_to_ms(std::string_view cell);

// A data row cut or padded with empty fields to `width`.
void fit_row_width(std::vector<std::string>& fields, std::size_t width);

}  // namespace tillerwise::core::imports::csv_engines
