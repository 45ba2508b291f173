/*
 * Recognises and builds course labels, and renumbers legs so that boats of one fleet share a
 * numbering. The label functions work on text alone. The renumbering makes two passes over the
 * records: the first collects, per fleet_key, which upwind ends count in any boat, and the second
 * rebuilds each boat's legs from that shared set, so fleet_key must be final before it starts.
 */
#include "legs/course_labels.hpp"

#include "legs/kernel.hpp"
#include "legs/numbers.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <map>
#include <set>

namespace tillerwise::core::legs {

// Works byte by byte, which leaves multi-byte UTF-8 characters intact, since their bytes are all
// 0x80 or above.
std::string dashes_to_spaces(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '-' || c == '_') c = ' ';
    }
    return out;
}

// Trimming comes before the dash replacement, so "Outer/Inner__Loop" matches, but a leading dash
// turns into a space that stays and prevents a match.
bool is_outer_inner_loop_course(std::string_view label) {
    const std::string t = dashes_to_spaces(text::trimmed_lower_ascii(label));
    std::string collapsed;
    bool in_space = false;
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t begin = pos;
        const char32_t cp = text::decode_utf8(t, pos);
        if (cp != text::kInvalidCodePoint && text::is_unicode_whitespace(cp)) {
            if (!in_space) collapsed.push_back(' ');
            in_space = true;
            continue;
        }
        in_space = false;
        // Copies the original bytes of the character, invalid ones included, so malformed input
        // simply fails the comparison.
        collapsed.append(t, begin, pos - begin);
    }
    return collapsed == "outer/inner loop";
}

std::string course_display_label(std::string_view label, const std::vector<std::string>& arrangement_kinds) {
    if (is_reaching_start_course(label) || is_outer_inner_loop_course(label) || arrangement_kinds.empty()) {
        return std::string(label);
    }
    // Only the distinct kinds matter: gate, gate gives "Windward gate", while gate, single gives
    // the mixed text. A lone kind other than gate or offset reads as "Single mark".
    const std::set<std::string> distinct(arrangement_kinds.begin(), arrangement_kinds.end());
    std::string arrangement;
    if (distinct.size() == 1) {
        const std::string& kind = *distinct.begin();
        arrangement = kind == "gate" ? "Windward gate" : kind == "offset" ? "Mark with offset" : "Single mark";
    } else {
        arrangement = "Mixed windward arrangement";
    }
    const std::string course = is_windward_leeward_course(label) ? std::string("WW/LW") : std::string(label);
    return course + " \u00B7 " + arrangement;
}

void align_fleet_leg_numbers(std::vector<LegSourceRecord>& records) {
    std::map<std::string, std::set<uint64_t>> ordinals;
    for (const LegSourceRecord& r : records) {
        if (r.sail_gp) continue;
        std::set<uint64_t>& set = ordinals[r.fleet_key];
        bool have_previous = false;
        double previous = 0.0;
        double previous_raw = 0.0;  // the value `previous` was rounded from
        uint64_t upwind_ends = 0;
        for (double v : r.leg_kind) {
            // Shortcut for repeated samples, which avoids rounding them again.
            if (have_previous && v == previous_raw) continue;  // a run of one code
            // A non-finite sample does not end a run: 1, NaN, 1 is still one run of code 1.
            if (!std::isfinite(v)) continue;
            previous_raw = v;
            const double k = round_half_away(v) + 0.0;
            if (have_previous && k == previous) continue;
            // Each run of code 1 is counted when it ends, but its ordinal is kept only if 2 or 3
            // follows. Codes 1, 2, 1, 0, 1, 3 have three ends and insert 1 and 3.
            if (have_previous && previous == 1.0) {
                ++upwind_ends;
                if (k == 2.0 || k == 3.0) set.insert(upwind_ends);
            }
            have_previous = true;
            previous = k;
        }
    }
    for (LegSourceRecord& r : records) {
        if (r.sail_gp) continue;
        const std::set<uint64_t>& set = ordinals[r.fleet_key];
        // The set iterates in ascending order. If one boat contributed {1} and another {2}, both
        // are numbered with 1, 2.
        r.leg = build_fleet_aligned_leg_numbers(r.leg_kind, std::vector<uint64_t>(set.begin(), set.end()));
    }
}

}  // namespace tillerwise::core::legs
