/*
 * Parses version text strictly and orders the results by semantic version precedence. Parsing
 * peels the text from the right, build part first, then pre-release, until three numbers remain.
 * The comparison relies on the parser having refused leading zeros, so versions filled in by hand
 * must keep that rule.
 */
#include "platform/update/semver.hpp"

#include "text/ascii.hpp"

namespace tillerwise::shell::platform {

namespace {

bool is_numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!core::text::is_ascii_digit(c)) return false;
    }
    return true;
}

// Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below cannot
// overflow. "0" is accepted, "01" is not.
std::optional<uint64_t> number(std::string_view s) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!core::text::is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and the callers' checks then refuse the
// empty one. The result has at least one element.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    SemanticVersion v;
    // The build part is cut off before looking for a dash because it may contain one: "1.0.0+a-b"
    // has no pre-release.
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (std::string_view part : split(build, '.')) {
            if (!is_identifier(part)) return std::nullopt;
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (is_numeric(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core_parts = split(text, '.');
    if (core_parts.size() != 3) return std::nullopt;
    const auto major = number(core_parts[0]), minor = number(core_parts[1]), patch = number(core_parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Returns -1, 0 or 1. Build parts are ignored, so 1.0.0+a and 1.0.0+b compare equal and 0 does not
// mean identical text.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A version with a pre-release has lower precedence than the release itself.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = is_numeric(x), yn = is_numeric(y);
        if (xn && yn) {
            // Numbers are compared as text, which lets them be of any length. Without leading
            // zeros the longer one is larger, so "9" sorts before "10"; at equal length, character
            // order is numeric order.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // All shared identifiers were equal, so the longer list wins: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace tillerwise::shell::platform
