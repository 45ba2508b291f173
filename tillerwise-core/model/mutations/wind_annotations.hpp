#pragma once
// The stored form of wind annotations and of the derived keys that go with them.

#include "json/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// A bounded copy of the annotation, shaped by its key.
json::Value compact_wind_annotation(std::string_view key, const json::Value& value);
// Trimmed; ASCII letters (lower-cased), digits and "_" kept; each run of other characters one "_".
std::string normalize_wind_derived_key(std::string_view text);
// Each normalised, empty ones dropped, sorted by bytes without repeats.
std::vector<std::string> normalize_wind_derived_keys(const std::vector<std::string>& keys);

}  // namespace tillerwise::core::model
