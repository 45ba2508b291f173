/*
 * Derives short labels for a fleet's names and converts HSL colours to hex text. Names are decoded
 * to code points, split into words and abbreviated, so lengths count code points rather than
 * bytes. team_name_labels groups names by key, abbreviates each group and, where abbreviations
 * clash, searches differently cut or longer candidates. Clashes are judged on team_name_key, so
 * labels that differ just in case count as equal.
 */
#include "track/presentation_labels/team_name_labels.hpp"

#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

namespace tillerwise::core::track::presentation_labels {

namespace {

// Both ends are inclusive. in_ranges needs its table sorted by first and free of overlaps.
struct CodePointRange {
    uint32_t first;
    uint32_t last;
};

// One letter may become up to three, as ß becomes SS in Unicode; only the first count entries of
// mapped are read. The table must be sorted by code_point for the search in upper_of.
struct UpperMapping {
    uint32_t code_point;
    uint32_t mapped[3];
    uint8_t count;
};

#include "text/name_letter_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
    // Finds the first range that starts after c, so only the range before it can hold c. With
    // ranges 10 to 20 and 30 to 40, 25 lands on the second; the first ends at 20, so the answer is
    // no.
    const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), static_cast<uint32_t>(c),
                                     [](uint32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(ranges) && static_cast<uint32_t>(c) <= std::prev(it)->last;
}

bool is_alnum(char32_t c) { return in_ranges(kNameAlnumRanges, c); }
bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && in_ranges(kNameUppercaseRanges, c)); }
bool is_lower(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0xAA && in_ranges(kNameLowercaseRanges, c)); }

std::u32string decode(std::string_view text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(text::decode_utf8(text, pos));
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) text::append_utf8(c, out);
    return out;
}

std::u32string upper_of(char32_t c) {
    const auto it = std::lower_bound(std::begin(kNameUpperMappings), std::end(kNameUpperMappings), static_cast<uint32_t>(c),
                                     [](const UpperMapping& m, uint32_t v) { return m.code_point < v; });
    if (it == std::end(kNameUpperMappings) || it->code_point != c) return std::u32string(1, c);
    return std::u32string(it->mapped, it->mapped + it->count);
}

// A capital starts a new word after a lower-case letter, or after another capital when a
// lower-case letter follows: TeamNZLSailing gives Team, NZL, Sailing. Digits do not split, so
// Team2Go stays whole. The list is never empty and holds no empty word.
std::vector<std::u32string> words_of(std::string_view name) {
    const std::u32string chars = decode(name);
    std::vector<std::u32string> words;
    std::u32string current;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (!is_alnum(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before reuse.
            current.clear();
            continue;
        }
        if (!current.empty() && is_upper(c)) {
            const char32_t before = current.back();
            const bool after_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
            if (is_lower(before) || (is_upper(before) && after_lower)) {
                words.push_back(std::move(current));
                current.clear();
            }
        }
        current.push_back(c);
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (words.empty()) words.push_back(U"Unnamed");
    return words;
}

std::u32string abbreviate(const std::vector<std::u32string>& words, std::size_t length) {
    const std::size_t n = std::max<std::size_t>(length, 1);
    std::size_t total = 0;
    for (const auto& w : words) total += w.size();
    std::u32string out;
    if (n >= total) {
        for (const auto& w : words) out += w;
        return out;
    }
    // Letters are dealt out one at a time to the word with the fewest so far, the earlier one on a
    // tie, skipping words used up. Red, Bull at 3 takes R, B, e and gives ReB.
    if (words.size() <= 2) {
        std::vector<std::size_t> taken(words.size(), 0);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t pick = words.size();
            for (std::size_t w = 0; w < words.size(); ++w) {
                if (taken[w] >= words[w].size()) continue;
                if (pick == words.size() || taken[w] < taken[pick]) pick = w;
            }
            if (pick == words.size()) break;
            ++taken[pick];
        }
        for (std::size_t w = 0; w < words.size(); ++w) out += words[w].substr(0, taken[w]);
        return out;
    }
    // Three or more words give initials, one per word, so a length of 5 over three words still
    // yields three. The result can exceed n where a capital maps to several code points.
    for (std::size_t w = 0; w < words.size() && w < n; ++w) out += upper_of(words[w][0]);
    return out;
}

// Ordered by preference: the plain abbreviation, then for two words the splits between them, then
// the start of the joined name. Red, Bull at 3 gives ReB, RBu, ReB, Red; unique drops only
// neighbouring repeats, so the second ReB stays.
std::vector<std::u32string> candidates(const std::vector<std::u32string>& words, std::size_t length) {
    std::vector<std::u32string> out;
    out.push_back(abbreviate(words, length));
    if (words.size() == 2) {
        const std::size_t limit = std::min(words[0].size() + 1, length);
        for (std::size_t i = 1; i < limit; ++i) {
            out.push_back(words[0].substr(0, i) + words[1].substr(0, length - i));
        }
    }
    std::u32string joined;
    for (const auto& w : words) joined += w;
    out.push_back(joined.substr(0, length));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::u32string> to_u32(const std::vector<std::string>& words) {
    std::vector<std::u32string> out;
    for (const std::string& w : words) out.push_back(decode(w));
    return out;
}

}  // namespace

std::string team_name_key(std::string_view name) {
    std::string key;
    for (char32_t c : decode(name)) {
        if (!is_alnum(c)) continue;
        std::string one;
        text::append_utf8(c, one);
        key += text::to_lower_unicode(one);
    }
    return key.empty() ? "unnamed" : key;
}

std::vector<std::string> split_name_words(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& w : words_of(name)) out.push_back(encode(w));
    return out;
}

std::string abbreviate_words(const std::vector<std::string>& words, std::size_t length) {
    return encode(abbreviate(to_u32(words), length));
}

std::vector<std::string> label_candidates(const std::vector<std::string>& words, std::size_t length) {
    std::vector<std::string> out;
    for (const auto& c : candidates(to_u32(words), length)) out.push_back(encode(c));
    return out;
}

std::map<std::string, std::string> team_name_labels(const std::vector<std::pair<std::string, std::string>>& entries,
                                                    std::size_t min_chars, std::size_t max_chars) {
    const std::size_t max_len = std::max<std::size_t>(max_chars, 1);
    // The limits are forced into order: a minimum of 5 with a maximum of 3 gives 3 for both, and
    // zeros become 1.
    const std::size_t min_len = std::min(max_len, std::max<std::size_t>(min_chars, 1));

    struct Group {
        std::string representative;
        std::vector<std::u32string> words;
        std::string label;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> entry_keys;
    for (const auto& [log_id, name] : entries) {
        std::string key = team_name_key(name);
        auto [it, inserted] = groups.try_emplace(key, Group{name, {}, {}});
        // The smallest spelling in byte order stands for the group, so the choice does not depend
        // on the order of entries.
        if (!inserted && name < it->second.representative) it->second.representative = name;
        entry_keys.push_back(std::move(key));
    }
    std::map<std::string, std::vector<Group*>> by_label_key;
    for (auto& [key, group] : groups) {
        group.words = words_of(group.representative);
        group.label = encode(abbreviate(group.words, min_len));
        by_label_key[team_name_key(group.label)].push_back(&group);
    }
    // Labels without a clash are reserved first, so that no candidate accepted below can take one
    // of them.
    std::set<std::string> used;
    for (const auto& [label_key, members] : by_label_key) {
        if (members.size() == 1) used.insert(label_key);
    }
    for (auto& [label_key, members] : by_label_key) {
        if (members.size() < 2) continue;
        std::size_t longest = 0;
        for (const Group* g : members) {
            std::size_t total = 0;
            for (const auto& w : g->words) total += w.size();
            longest = std::max(longest, total);
        }
        bool accepted = false;
        std::vector<std::string> chosen(members.size());
        // The bound may exceed max_len: a distinct label comes before the maximum, up to the
        // longest joined name among the members.
        for (std::size_t length = min_len; length <= std::max(max_len, longest) && !accepted; ++length) {
            std::vector<std::vector<std::u32string>> options;
            std::size_t most = 0;
            for (const Group* g : members) {
                options.push_back(candidates(g->words, length));
                most = std::max(most, options.back().size());
            }
            for (std::size_t i = 0; i < most && !accepted; ++i) {
                std::set<std::string> keys;
                bool ok = true;
                for (std::size_t m = 0; m < members.size(); ++m) {
                    const auto& list = options[m];
                    // All members try the same position in their lists together, and one whose
                    // list is shorter repeats its last candidate. Red Bull and Red Bear both start
                    // at ReB; position 1 gives RBu and RBe, accepted if neither is used.
                    chosen[m] = encode(i < list.size() ? list[i] : list.back());
                    const std::string key = team_name_key(chosen[m]);
                    if (used.count(key) != 0 || !keys.insert(key).second) ok = false;
                }
                accepted = ok;
            }
        }
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (accepted) {
                members[m]->label = chosen[m];
            } else {
                std::u32string joined;
                for (const auto& w : members[m]->words) joined += w;
                members[m]->label = encode(joined);
            }
            used.insert(team_name_key(members[m]->label));
        }
    }
    std::map<std::string, std::string> labels;
    for (std::size_t i = 0; i < entries.size(); ++i) labels[entries[i].first] = groups.at(entry_keys[i]).label;
    return labels;
}

std::string hsl_color_hex(double hue_deg, double saturation, double lightness) {
    double hue = std::fmod(hue_deg, 360.0);
    // fmod keeps the sign, so -30 becomes 330. A tiny negative hue can round up to exactly 360,
    // giving h = 6, which the default case turns into the same red as 0.
    if (hue < 0) hue += 360.0;
    const double h = hue / 60.0;
    const double s = std::clamp(saturation, 0.0, 1.0);
    const double l = std::clamp(lightness, 0.0, 1.0);
    // Hue 210, saturation 1 and lightness 0.5 give h 3.5, chroma 1, x 0.5 and m 0; case 3 sets
    // green 0.5 and blue 1, and 127.5 rounds to 128, hence #0080ff.
    const double chroma = s * (1.0 - std::fabs(2.0 * l - 1.0));
    const double x = chroma * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
    const double m = l - chroma / 2.0;
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(std::floor(h))) {
        case 0: r = chroma; g = x; break;
        case 1: r = x; g = chroma; break;
        case 2: g = chroma; b = x; break;
        case 3: g = x; b = chroma; break;
        case 4: r = x; b = chroma; break;
        default: r = chroma; b = x; break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "#";
    for (double part : {r, g, b}) {
        const int v = std::min(255, static_cast<int>(std::lround(std::clamp(part + m, 0.0, 1.0) * 255.0)));
        out.push_back(kHex[v >> 4]);
        out.push_back(kHex[v & 15]);
    }
    return out;
}

}  // namespace tillerwise::core::track::presentation_labels
