#pragma once
// The key under which columns, registry rows and requests meet, and the display-name fallback.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// Trims Unicode white space; keeps ASCII letters (lower-cased) and digits; every run of other
// characters between kept ones becomes one "_". Idempotent; empty when nothing is kept.
std::string normalize_metric_key(std::string_view text);

// Each key through `normalize`, with empty results and repeats dropped (the first kept), in order.
std::vector<std::string> unique_normalized_keys(std::span<const std::string> keys,
                                                std::string (*normalize)(std::string_view));

// The text trimmed of Unicode white space, or "Unnamed" when nothing remains.
std::string display_name_or_unnamed(std::string_view text);

}  // namespace tillerwise::core::model
