#include "model/metric_keys.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <set>
#include <utility>

namespace tillerwise::core::model {

// Every byte of a non-ASCII character is a separator, so a character counts once in a run.
std::string normalize_metric_key(std::string_view text) { return text::ascii_word_key(text); }

std::vector<std::string> unique_normalized_keys(std::span<const std::string> keys,
                                                std::string (*normalize)(std::string_view)) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& key : keys) {
        std::string k = normalize(key);
        if (k.empty() || !seen.insert(k).second) continue;
        out.push_back(std::move(k));
    }
    return out;
}

std::string display_name_or_unnamed(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    return trimmed.empty() ? std::string("Unnamed") : std::string(trimmed);
}

}  // namespace tillerwise::core::model
