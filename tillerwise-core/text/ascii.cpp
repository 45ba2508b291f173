/*
 * Compares text and folds it to keys with case rules that touch ASCII letters only. Both key
 * functions share one helper that scans the trimmed text once, so they differ just in how they
 * treat "_", and the field variant strips underscores from the ends afterwards.
 */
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

namespace {

// Trimmed, lower-cased ASCII letters and digits (and "_" when `keep_underscore`) kept, every run
// of other bytes between kept ones one "_".
std::string ascii_key(std::string_view text, bool keep_underscore) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::string out;
    out.reserve(trimmed.size());
    bool separated = false;
    for (const char c : trimmed) {
        if (!is_ascii_alnum(c) && !(keep_underscore && c == '_')) {
            separated = true;
            continue;
        }
        // Written only when a kept byte follows and output already exists, so runs at the ends
        // vanish: "(a - b)" gives "a_b".
        if (separated && !out.empty()) out.push_back('_');
        separated = false;
        out.push_back(to_lower_ascii(c));
    }
    return out;
}

}  // namespace

std::string ascii_word_key(std::string_view text) { return ascii_key(text, false); }

std::string ascii_field_key(std::string_view text) {
    std::string out = ascii_key(text, true);
    const std::size_t first = out.find_first_not_of('_');
    // Reached by empty text and by text that keeps nothing but underscores, such as "__"; the key
    // is then empty.
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

}  // namespace tillerwise::core::text
