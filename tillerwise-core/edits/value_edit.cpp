/*
 * Decides which values may be transformed and turns a JSON patch into a checked value definition.
 * The small readers accept numbers and flags either as JSON values or as text, and
 * edited_value_definition uses them to convert each entry. It works on a copy and returns either
 * the complete new definition or the first error, so the caller's definition is never partly
 * edited. Nothing here touches a session or keeps state; storing the result is up to the caller.
 */
#include "edits/value_edit.hpp"

#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::edits::value_edit {
namespace {

// Counted in bytes after trimming, so text with multi-byte characters reaches the limit with fewer
// than 240 characters.
constexpr std::size_t kMaxTextBytes = 240;

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first; without it the subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z are changed, independent of the locale; bytes of multi-byte characters pass
        // through.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trims before measuring, so surrounding whitespace does not count towards the limit. Empty text
// is accepted here; showname rejects it separately.
Result<std::string> patch_text(const json::Value& value) {
    if (!value.is_string()) return err("Enter text for the value definition.");
    std::string text(text::trim_unicode_whitespace(value.as_string()));
    if (text.size() > kMaxTextBytes) return err("Value text is too long.");
    return text;
}

}  // namespace

// The suffix tests are case-sensitive, so the key should already be normalized, as transform_value
// does. A key that consists of just "travel" is refused too.
bool is_editable_base(std::string_view key) {
    if (key.empty() || key.front() == '!') return false;
    return !ends_with(key, "travel") && !ends_with(key, "changes") && !ends_with(key, "chrate");
}

std::optional<double> number_value(const json::Value& value) {
    if (value.is_number()) return value.to_double();
    if (value.is_string()) return text::parse_double(text::trim_unicode_whitespace(value.as_string()));
    return std::nullopt;
}

// number_value only says that a number was read, so finiteness is tested separately.
bool is_finite_number_value(const json::Value& value) {
    const auto n = number_value(value);
    return n && std::isfinite(*n);
}

// " TRUE " reads as true, while the number 1 and the text "yes" are refused.
Result<bool> parse_true_false(const json::Value& value) {
    if (value.is_bool()) return value.as_bool();
    if (value.is_string()) {
        const std::string text = lower_ascii(text::trim_unicode_whitespace(value.as_string()));
        if (text == "true") return true;
        if (text == "false") return false;
    }
    return err("Choose true or false.");
}

// Entries with keys not named below are ignored without an error, and fields the patch does not
// mention keep their current value.
Result<portable_state::ValueDefinition> edited_value_definition(const portable_state::ValueDefinition& current,
                                                                const json::Value& patch) {
    if (!patch.is_object()) return err("Invalid value definition");
    portable_state::ValueDefinition out = current;
    // The sorted copy makes the first reported error independent of the order in the patch: with
    // both "units" and "chgminpeak" bad, the message is about "chgminpeak". It is a named local so
    // the members stay alive during the loop.
    const json::Value sorted = json::Value(patch).to_sorted_object();
    for (const auto& [key, value] : sorted.members()) {
        // The key may be sent along, but only unchanged; the registry row and its index entry
        // depend on it.
        if (key == "value") {
            if (!value.is_string() || value.as_string() != current.key) return err("The value key cannot change.");
        } else if (key == "showname" || key == "abbreviation" || key == "units" || key == "pointmode" ||
                   key == "comparemode") {
            auto text = patch_text(value);
            if (!text) return Err{std::move(text).error()};
            if (key == "showname") {
                if (text->empty()) return err("Enter a Show Name.");
                out.show_name = std::move(*text);
            } else if (key == "abbreviation") {
                out.abbreviation = std::move(*text);
            } else if (key == "units") {
                out.units = std::move(*text);
            } else if (key == "pointmode") {
                const std::string& mode = *text;
                if (mode != "normal" && mode != "windward" && mode != "legwise" && mode != "wwlw" && mode != "absolute") {
                    return err("Choose a supported Point Mode.");
                }
                // The flags follow from the mode: "wwlw" sets windward and clears legwise,
                // "normal" clears both.
                out.windward = mode == "windward" || mode == "wwlw";
                out.legwise = mode == "legwise";
                // Sending the same mode again keeps the stored absolute flag, which may differ
                // from what the mode implies. The comparison needs the old point_mode, so it must
                // run before the assignment below.
                if (mode != out.point_mode) out.absolute = mode == "absolute";
                out.point_mode = mode;
            } else {
                const std::string& mode = *text;
                // The current mode is accepted even if it is not in the list, so a definition that
                // already holds another one can still be saved.
                if (mode != "auto" && mode != "lower" && mode != "higher" && mode != "lowerupwind" &&
                    mode != current.compare_mode) {
                    return err("Choose a supported ranking direction.");
                }
                out.compare_mode = mode;
            }
        } else if (key == "calctravel" || key == "calcchanges" || key == "calcrate" || key == "windrecalc" ||
                   key == "is360degrees") {
            auto flag = parse_true_false(value);
            if (!flag) return Err{std::move(flag).error()};
            if (key == "calctravel") out.calc_travel = *flag;
            else if (key == "calcchanges") out.calc_changes = *flag;
            else if (key == "calcrate") out.calc_rate = *flag;
            else if (key == "windrecalc") out.wind_recalc = *flag;
            else {
                // A locked value refuses only false; true passes.
                if (!*flag && current.is_circular_locked()) return err("Circular handling is required for this value.");
                out.is_360_degrees = *flag;
            }
        } else if (key == "chgminpeak") {
            const auto n = number_value(value);
            if (!n || !std::isfinite(*n) || *n < 0) {
                return err("Changes Min Peak must be a finite non-negative number.");
            }
            out.change_min_peak = *n;
        } else if (key == "chgmintime") {
            const auto n = number_value(value);
            // Equality with its own floor means a whole number: 250 and "250" pass, 250.5 does
            // not.
            if (!n || !std::isfinite(*n) || *n < 0 || std::floor(*n) != *n) {
                return err("Changes Min Time must be a non-negative whole number of milliseconds.");
            }
            out.change_min_time_ms = *n;
        }
    }
    return out;
}

bool value_definition_equals(const portable_state::ValueDefinition& a, const portable_state::ValueDefinition& b) {
    return a == b;
}

}  // namespace tillerwise::core::edits::value_edit
