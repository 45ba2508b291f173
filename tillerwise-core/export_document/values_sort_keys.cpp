/*
 * Maps a sort key to a differently named row member and reads it as a finite number, with no value
 * for anything else.
 */
#include "export_document/values_sort_keys.hpp"

#include <cmath>

namespace tillerwise::core::export_document {

std::optional<double> values_row_numeric_sort_value(const json::Value& row, std::string_view sort_key) {
    std::string_view member;
    if (sort_key == "points") member = "points";
    else if (sort_key == "stored") member = "storedCount";
    else if (sort_key == "memory") member = "memoryBytes";
    else if (sort_key == "logs") member = "logCount";
    else return std::nullopt;
    const json::Value* value = row.is_object() ? row.find(member) : nullptr;
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double v = value->to_double();
    // NaN must not reach a sort, since it compares false with everything and breaks the ordering.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace tillerwise::core::export_document
