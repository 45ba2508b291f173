#pragma once
// Short team labels for the boats of a fleet (NZL rather than the full team name), unique across
// the fleet where names differ, and the HSL colour conversion of the percentile palette.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::track::presentation_labels {

// The name's alphanumeric characters, lower-cased, concatenated; "unnamed" when there are none.
std::string team_name_key(std::string_view name);

// Runs of alphanumeric characters, split again where the case changes (NZLSailing: NZL,
// Sailing); "Unnamed" for a name without any.
std::vector<std::string> split_name_words(std::string_view name);

std::string abbreviate_words(const std::vector<std::string>& words, std::size_t length);
std::vector<std::string> label_candidates(const std::vector<std::string>& words, std::size_t length);

// (log id, display name) entries -> log id -> label; equal names (by key) share a label.
std::map<std::string, std::string> team_name_labels(const std::vector<std::pair<std::string, std::string>>& entries,
                                                    std::size_t min_chars, std::size_t max_chars);

// "#rrggbb" of an HSL colour (hue in degrees, saturation and lightness in [0, 1]).
std::string hsl_color_hex(double hue_deg, double saturation, double lightness);

}  // namespace tillerwise::core::track::presentation_labels
