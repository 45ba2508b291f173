#pragma once
// Key-by-key normalisation of a settings value against a default of the same shape, and the
// deep fill that completes one value from another.

#include "json/value.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::host::feature_settings {

// Half away from zero at nine decimals; null when the result is not finite.
core::json::Value round9(double value);

// The built-in numeric range of a setting key, whatever the feature or depth.
std::optional<std::pair<double, double>> setting_bounds(std::string_view key);

// The choices of one document list: each element's `value` member, or the element itself, when
// it is a text (kept as it is).
std::vector<std::string> option_value_strings(const core::json::Value& options);

// One element of a list setting: a finite number rounded, a trimmed text not yet seen, or
// nothing.
std::optional<core::json::Value> normalize_option_value(const core::json::Value& item, std::set<std::string>& seen);

// The candidate (or nothing) normalised against the default, by the default's type; `feature_id`
// chooses the choice lists of text settings.
core::json::Value normalize_setting_value(std::optional<std::string_view> feature_id, std::string_view key,
                                          const core::json::Value* candidate, const core::json::Value& fallback);

// Copies every member of `source` that `target` lacks, at any depth of nested objects.
void fill_missing_keys(const core::json::Value& source, core::json::Value& target);

}  // namespace tillerwise::host::feature_settings
