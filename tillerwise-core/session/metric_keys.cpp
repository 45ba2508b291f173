#include "session/metric_keys.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace tillerwise::core::session {

// Every byte of a non-ASCII character is a separator, so a character counts once in a run.
std::string normalize_metric_key(std::string_view text) { return text::ascii_word_key(text); }

std::string display_name_or_unnamed(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    return trimmed.empty() ? std::string("Unnamed") : std::string(trimmed);
}

}  // namespace tillerwise::core::session
