#pragma once
// Numeric sort values of the export document's values section: a row's count member named by
// the sort key ("points", "stored", "memory", "logs").

#include "json/value.hpp"

#include <optional>
#include <string_view>

namespace tillerwise::core::export_document {

// The member's number when it is present, a JSON number and finite; none otherwise and for
// any other sort key (compared byte for byte).
std::optional<double> values_row_numeric_sort_value(const json::Value& row, std::string_view sort_key);

}  // namespace tillerwise::core::export_document
