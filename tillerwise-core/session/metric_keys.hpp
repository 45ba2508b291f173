#pragma once
// The key under which columns, registry rows and requests meet, and the display-name fallback.

#include <string>
#include <string_view>

namespace tillerwise::core::session {

// Trims Unicode white space; keeps ASCII letters (lower-cased) and digits; every run of other
// characters between kept ones becomes one "_". Idempotent; empty when nothing is kept.
std::string normalize_metric_key(std::string_view text);

// The text trimmed of Unicode white space, or "Unnamed" when nothing remains.
std::string display_name_or_unnamed(std::string_view text);

}  // namespace tillerwise::core::session
