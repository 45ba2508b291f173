/*
 * Tells whether a log's course starts with a reach, and reads the first reach mark saved in its
 * annotations. The two questions are answered independently: the course test looks at metadata
 * alone, the mark reader at one annotation entry. Neither changes the log, and unusable input ends
 * in false or in no mark.
 */
#include "windows/reach_start.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::windows {

using namespace log_metadata;
using namespace model;

namespace {

bool reach_start_blank_text(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

bool reach_start_word_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string normalize_race_type_text(std::string_view text) {
    std::string out;
    std::string word;
    // Separators and blanks both end a word and an empty word adds nothing, so runs collapse:
    // "WW/LW__Reaching - Start" gives "ww/lw reaching start".
    for (char c : text::trimmed_lower_ascii(text)) {
        if (c == '-' || c == '_' || reach_start_word_break(c)) {
            if (!word.empty()) {
                if (!out.empty()) out += ' ';
                out += word;
                word.clear();
            }
            continue;
        }
        word += c;
    }
    if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::optional<ReachStartMark> read_reach_start_m1(const ResidentLeanLog& log) {
    const auto entry = log.annotations.find("reachStartM1");
    if (entry == log.annotations.end() || !entry->second.is_object()) return std::nullopt;
    const json::Value& value = entry->second;
    const json::Value* x = value.find("x");
    const json::Value* y = value.find("y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
    ReachStartMark mark;
    mark.x = x->to_double();
    mark.y = y->to_double();
    if (!std::isfinite(mark.x) || !std::isfinite(mark.y)) return std::nullopt;
    const json::Value* source = value.find("source");
    // A blank source falls back to "auto", while a usable one is kept untrimmed.
    mark.source = source != nullptr && source->is_string() && !reach_start_blank_text(source->as_string()) ? source->as_string()
                                                                                                 : "auto";
    const json::Value* manual = value.find("manual");
    // Needs a real boolean: the number 1 or the text "true" reads as false.
    mark.manual = manual != nullptr && manual->is_bool() && manual->as_bool();
    return mark;
}

bool has_reaching_start_course(const ResidentLeanLog& log) {
    const LogMetadata& m = log.metadata;
    // The exclusions come first, so a matching race type alone is not enough.
    if (m.is_sail_gp_csv) return false;
    if (text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(m.source_type), "influx")) return false;
    if (text::trimmed_lower_ascii(m.file_source).find("sailgp") != std::string::npos) return false;
    if (!reach_start_blank_text(m.sail_gp_session_id) || !reach_start_blank_text(m.sail_gp_config_id) || !reach_start_blank_text(m.sail_gp_venue)) {
        return false;
    }
    return normalize_race_type_text(m.race_type) == "ww/lw reaching start";
}

}  // namespace tillerwise::core::windows
