#include "text/ascii.hpp"

#include "text/unicode.hpp"

namespace tillerwise::core::text {

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
    }
    return true;
}

std::string trimmed_lower_ascii(std::string_view text) {
    std::string out(trim_unicode_whitespace(text));
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

std::string ascii_word_key(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::string out;
    out.reserve(trimmed.size());
    bool separated = false;
    for (const char c : trimmed) {
        if (!is_ascii_alnum(c)) {
            separated = true;
            continue;
        }
        if (separated && !out.empty()) out.push_back('_');
        separated = false;
        out.push_back(to_lower_ascii(c));
    }
    return out;
}

}  // namespace tillerwise::core::text
