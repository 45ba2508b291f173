#pragma once
// The rules of a value definition edit from the value editor, and the readers of its entries.

#include "base/result.hpp"
#include "json/value.hpp"
#include "portable_state/snapshot.hpp"

#include <string>
#include <string_view>

namespace tillerwise::core::edits::value_edit {

// The current definition with the patch (an object) applied, or the English message of the
// first failing entry (entries in ascending key order).
Result<portable_state::ValueDefinition> edited_value_definition(const portable_state::ValueDefinition& current,
                                                                const json::Value& patch);
// A base value that Zero and Gain may transform: not empty, not "!..." and not a derived
// travel, changes or change-rate key.
bool is_editable_base(std::string_view key);
// A finite JSON number, or a string whose trimmed text reads as a finite decimal.
bool is_finite_number_value(const json::Value& value);
// The number of a JSON number or of a string that reads as a decimal.
std::optional<double> number_value(const json::Value& value);
// A boolean, or a string "true"/"false" in any ASCII case; "Choose true or false." otherwise.
Result<bool> parse_true_false(const json::Value& value);

// Scalar fields, texts and extension fields (names and values, in order) all equal.
bool value_definition_equals(const portable_state::ValueDefinition& a, const portable_state::ValueDefinition& b);

}  // namespace tillerwise::core::edits::value_edit
