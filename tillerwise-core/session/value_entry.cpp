/*
 * Turns the text or segments of a form field, or a stored value to be edited, into a checked JSON
 * value with its canonical text, edit segments and previews. validate is the full path: it reduces
 * fields or a stored value to one text, sends it through prepare, then builds the reply from the
 * parsed result. prepare picks the parser by the descriptor's kind, and prepare_value gives the
 * same check without the presentation. Parsing failures travel as Result errors holding a message
 * for the user, which validate turns into a reply with valid set to false. Nothing is kept between
 * calls.
 */
#include "session/value_entry.hpp"

#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace tillerwise::core::value_entry {
namespace {

// 2^53 - 1, the end of the range in which a double holds each whole number exactly; time_value
// refuses longer durations.
constexpr double kMaxSafeInteger = 9007199254740991.0;
constexpr std::size_t kDefaultMaxCount = 100;

// These signs are multi-byte UTF-8 sequences, so they must be compared and removed as strings,
// never as a single char.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";     // U+2212
constexpr std::string_view kDegreeSign = "\xC2\xB0";        // U+00B0
constexpr std::string_view kMasculineOrdinal = "\xC2\xBA";  // U+00BA
constexpr std::string_view kPrime = "\xE2\x80\xB2";         // U+2032
constexpr std::string_view kDoublePrime = "\xE2\x80\xB3";   // U+2033
constexpr std::string_view kRightSingleQuote = "\xE2\x80\x99";
constexpr std::string_view kLeftDoubleQuote = "\xE2\x80\x9C";
constexpr std::string_view kRightDoubleQuote = "\xE2\x80\x9D";

constexpr const char* kMissingKind = "Missing value-entry kind.";
constexpr const char* kUnsupportedKind = "Unsupported value-entry kind.";
constexpr const char* kEnterValue = "Enter a value.";
constexpr const char* kUnknownCharacters = "Enter a number such as 12.5; remove unknown characters.";
constexpr const char* kInvalidNumber = "Enter a valid number.";
constexpr const char* kFiniteNumber = "Enter a finite number.";
constexpr const char* kInvalidTimeUnit = "Invalid time unit.";
constexpr const char* kTimeShape = "Use seconds, MM:SS or HH:MM:SS.";
constexpr const char* kTimeSegments = "Use whole time segments, with minutes and seconds below 60.";
constexpr const char* kTooLarge = "This duration is too large to represent safely.";
constexpr const char* kClockRange = "Use a clock time within the selected day.";
constexpr const char* kFiniteValue = "Enter a finite value.";
constexpr const char* kNegative = "Negative values are not allowed.";
constexpr const char* kWholeNumber = "Enter a whole number.";
constexpr const char* kRepeatedValue = "Enter each value only once.";
constexpr const char* kListCount = "Enter the allowed number of values, separated by spaces.";
constexpr const char* kConflictingHemispheres = "conflicting hemisphere markers.";
constexpr const char* kWrongHemisphere = "Hemisphere does not match this coordinate.";
constexpr const char* kHemispherePlace = "Place the hemisphere before or after the coordinate.";
constexpr const char* kSignConflict = "sign conflicts with hemisphere.";
constexpr const char* kSymbolSegments = "coordinate symbols do not match their segments.";
constexpr const char* kSymbolOrder = "Coordinate symbols must be in degrees, minutes, seconds order.";
constexpr const char* kCoordinateShape = "Use degrees, degrees/minutes, or degrees/minutes/seconds.";
constexpr const char* kCoordinateParts = "Minutes and seconds must be below 60; only the final segment may have decimals.";
constexpr const char* kOnePair = "expected one latitude/longitude pair.";
constexpr const char* kSeparatePair = "separate latitude and longitude with a semicolon or line break.";
constexpr const char* kUnknownFormat = "Unknown coordinate format.";
constexpr const char* kCoordinateSegment = "Complete every coordinate segment.";
constexpr const char* kValueSegments = "Complete every value segment.";
constexpr const char* kBothCoordinates = "Complete both coordinates.";
constexpr const char* kInvalidPrepared = "Invalid prepared value.";
constexpr const char* kInvalidCandidates = "Invalid time candidates.";
constexpr const char* kNoCandidate = "This local time does not exist on the selected date. Choose another time.";
constexpr const char* kTwoCandidates = "This local time occurs twice. Choose an unambiguous time or edit in UTC.";
constexpr const char* kInvalidTimestamp = "Invalid timestamp.";
constexpr const char* kTimeHint = "Seconds, mm:ss or hh:mm:ss. Example: 120 = 02:00.";

// ---- text helpers ----

std::string_view trim(std::string_view text) { return text::trim_unicode_whitespace(text); }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The search resumes after each hit in the input, so inserted text is not scanned again. The from
// text must not be empty, because an empty match would never move pos forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool starts_with_sign(std::string_view text) {
    return starts_with(text, "+") || starts_with(text, "-") || starts_with(text, kMinusSign);
}

// The maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    // The pieces are views into the argument, so the caller's string has to outlive them. Bytes
    // that do not decode count as non-space and stay inside their piece, where the number parser
    // later rejects them.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = text::decode_utf8(text, pos);
        if (c != text::kInvalidCodePoint && text::is_unicode_whitespace(c)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = text::to_upper_ascii(c);
    return out;
}

// Pads on the left and never cuts: "5" becomes "05", while "123" stays as it is.
std::string pad2(std::string text) {
    if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
    return text;
}

// Infinity passes this test and NaN fails it, so callers that need a real whole number check for
// finiteness as well.
bool is_whole(double v) { return std::floor(v) == v; }

std::string json_number_text(const json::Value& number) { return json::to_text(number); }

// ---- the request ----

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

// An absent key and a value of another type give the same empty result, so callers fall back to
// their default in both cases. The view points into the request and is valid only as long as that
// is.
std::optional<std::string_view> string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->as_string());
}

std::optional<double> number_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

std::optional<bool> bool_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->as_bool();
}

// The rules for one field, as read from the request. The initial values apply to each member that
// is absent or has the wrong type.
struct Descriptor {
    std::optional<std::string> kind;
    std::string label = "Value";
    // A suffix the user may type after the number; prepare strips it before parsing.
    std::string unit;
    bool optional = false;
    // Both limits are inclusive and are compared with the entered figure, before any division by
    // scale. Coordinates are not checked against them.
    std::optional<double> min;
    std::optional<double> max;
    bool is_signed = false;
    // Time texts are read in seconds and divided by this, so 60 means that the value is held in
    // minutes.
    double seconds_per_unit = 1;
    bool fractional_seconds = true;
    double max_count = kDefaultMaxCount;
    std::optional<double> scale;  // only when finite and above 0
};

// Never fails: a request without a descriptor object gives one without a kind, which prepare then
// refuses.
Descriptor read_descriptor(const json::Value& request) {
    Descriptor d;
    const json::Value* raw = member(request, "descriptor");
    if (raw == nullptr || !raw->is_object()) return d;
    if (auto kind = string_member(*raw, "kind")) d.kind = std::string(*kind);
    if (auto label = string_member(*raw, "label")) d.label = std::string(*label);
    if (auto unit = string_member(*raw, "unit")) d.unit = std::string(*unit);
    d.optional = bool_member(*raw, "optional").value_or(false);
    d.min = number_member(*raw, "min");
    d.max = number_member(*raw, "max");
    d.is_signed = bool_member(*raw, "signed").value_or(false);
    d.seconds_per_unit = number_member(*raw, "secondsPerUnit").value_or(1.0);
    d.fractional_seconds = bool_member(*raw, "fractionalSeconds").value_or(true);
    // Takes an unsigned integer or a whole, non-negative float such as 5.0. Anything else, for
    // example -1 or 2.5, leaves the default of 100.
    if (const json::Value* count = member(*raw, "maxCount")) {
        if (count->kind() == json::Value::Kind::unsigned_integer) {
            d.max_count = static_cast<double>(count->as_unsigned());
        } else if (count->kind() == json::Value::Kind::floating && std::isfinite(count->as_float()) &&
                   count->as_float() >= 0 && is_whole(count->as_float())) {
            d.max_count = count->as_float();
        }
    }
    const auto scale = number_member(*raw, "numericInputScale");
    // A zero, negative or infinite scale is dropped here because validate divides by it.
    if (scale && std::isfinite(*scale) && *scale > 0) d.scale = scale;
    return d;
}

bool is_time_kind(std::string_view kind) { return kind == "clock" || kind == "offset" || kind == "duration"; }
bool is_coordinate_kind(std::string_view kind) {
    return kind == "latitude" || kind == "longitude" || kind == "coordinates";
}
bool is_format(std::string_view format) { return format == "dd" || format == "dm" || format == "dms"; }

// ---- numbers and times ----

Result<double> checked_number(const Descriptor& d, double v) {
    // Finiteness comes first, so the later comparisons never see NaN. For time kinds the figure is
    // already in the descriptor's unit, so min and max are given in that unit too.
    if (!std::isfinite(v)) return err(kFiniteValue);
    if (v < 0 && !d.is_signed) return err(kNegative);
    if (d.kind == "integer" && !is_whole(v)) return err(kWholeNumber);
    if (d.min && *d.min > v) return err("Enter at least " + number_text(*d.min) + ".");
    if (d.max && *d.max < v) return err("Enter at most " + number_text(*d.max) + ".");
    return v;
}

// Reads one to three parts split by colons as a base-60 number of seconds, then converts to the
// descriptor's unit. With 60 seconds per unit, "1:30" gives 90 seconds and returns 1.5.
Result<double> time_value(const Descriptor& d, std::string_view text) {
    const double unit = d.seconds_per_unit;
    if (!std::isfinite(unit) || !(unit > 0)) return err(kInvalidTimeUnit);
    bool negative = false;
    // One leading sign is taken off here and applied to the total, so "-1:30" means -90 seconds
    // and not -60 plus 30. A second sign is left in the first part and refused below.
    if (starts_with(text, "+")) {
        text.remove_prefix(1);
    } else if (starts_with(text, "-")) {
        text.remove_prefix(1);
        negative = true;
    } else if (starts_with(text, kMinusSign)) {
        text.remove_prefix(kMinusSign.size());
        negative = true;
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t colon = text.find(':', pos);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            break;
        }
        parts.push_back(text.substr(pos, colon - pos));
        pos = colon + 1;
        // A fourth part already settles the refusal, so the rest of a long text is not split. The
        // size check after the loop also keeps the index into values below 3.
        if (parts.size() > 3) break;
    }
    if (parts.size() > 3) return err(kTimeShape);
    double values[3] = {0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // An empty part, as in "1::30", fails here with the message for a missing value.
        auto n = parse_entry_number(parts[i]);
        if (!n) return Err{std::move(n).error()};
        values[i] = *n;
    }
    const std::size_t count = parts.size();
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        const std::string_view part = trim(parts[i]);
        const double v = values[i];
        // parse_entry_number would take ".5", so the text itself is examined: a bare separator in
        // front is accepted only when the part stands alone, not in "1:.5".
        const bool leading_separator = starts_with(part, ",") || starts_with(part, ".");
        if (starts_with_sign(part) || v < 0) ok = false;
        if (i == 0) {
            // The first of several parts must be whole but has no upper bound of its own: "90:00"
            // is 5400 seconds. A single part may be fractional, as in "90.5".
            if (count > 1 && (!is_whole(v) || leading_separator)) ok = false;
        } else {
            // Later parts stay below 60, and the middle of three must be whole, so decimals can
            // appear only in the last part.
            if (leading_separator || !(v < 60)) ok = false;
            if (count == 3 && i == 1 && !is_whole(v)) ok = false;
        }
        if (!d.fractional_seconds && !is_whole(v)) ok = false;
    }
    if (!ok) return err(kTimeSegments);
    double seconds = 0;
    // Each step moves the earlier parts up one place: "1:02:03" runs 1, 62, 3723. Two parts are
    // therefore minutes and seconds, for a clock as well.
    for (std::size_t i = 0; i < count; ++i) seconds = seconds * 60 + values[i];
    if (!std::isfinite(seconds) || seconds > kMaxSafeInteger) return err(kTooLarge);
    if (d.kind == "clock") {
        // The check uses the typed sign, so even "-0" is refused for a clock. The end of the day
        // is excluded: 23:59:59.5 passes and 24:00:00, being 86400, does not.
        if (negative || seconds >= 86400) return err(kClockRange);
    } else if (negative) {
        seconds = -seconds;
    }
    return seconds / unit;
}

// The digits after the point of the number text of |seconds|, with the point; or nothing.
std::string fraction_of(double seconds) {
    // Cutting the decimal text keeps the digits as entered. Subtracting the whole part would bring
    // in binary error: 90.1 - 90 gives 0.0999999..., while the text gives ".1".
    const std::string text = number_text(std::fabs(seconds));
    const std::size_t point = text.find('.');
    return point == std::string::npos ? std::string() : text.substr(point);
}

// ---- coordinates ----

json::Value position_value(const Position& p) {
    json::Value out = json::Value::object();
    out.set("latitude", json::Value::floating(p.latitude));
    out.set("longitude", json::Value::floating(p.longitude));
    return out;
}

bool same_position(const Position& a, const Position& b) {
    return a.latitude == b.latitude && a.longitude == b.longitude;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// A coordinate holds at most three numbers of one separator each, so a pair read across one
// comma holds at most seven commas.
constexpr std::size_t kMaxPairCommas = 7;
// A coordinate has at most a label, a hemisphere letter, three numbers and three symbols as
// white-space-separated pieces, not counting pieces of ":" and "=" only.
constexpr std::size_t kMaxPairPieces = 16;

// An empty piece counts as filler too, since the loop finds nothing against it.
bool is_label_filler(std::string_view piece) {
    for (char c : piece) {
        if (c != ':' && c != '=') return false;
    }
    return true;
}

// Looks for the one way to read the text as two coordinates. Semicolons and line breaks are
// decisive; without them it tries commas, then white space, and accepts the result only if a
// single reading remains.
Result<json::Value> coordinates_value(std::string_view text) {
    if ((starts_with(text, "[") && ends_with(text, "]")) || (starts_with(text, "(") && ends_with(text, ")"))) {
        text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The extra round at text.size() closes the last piece. Blank pieces are dropped, so a CR
        // LF pair or a trailing semicolon does not add one.
        if (i == text.size() || text[i] == ';' || is_line_break(text[i])) {
            const std::string_view piece = text.substr(start, i - start);
            if (!trim(piece).empty()) pieces.push_back(piece);
            start = i + 1;
        }
    }
    // With an explicit separator the split is certain, so the parser's own message is passed on
    // instead of the general request for a separator.
    if (pieces.size() == 2) {
        auto pair = parse_coordinate_pair(pieces[0], pieces[1]);
        if (!pair) return Err{std::move(pair).error()};
        return position_value(*pair);
    }
    if (pieces.size() > 2) return err(kOnePair);

    std::vector<Position> readings;
    std::size_t commas = 0;
    for (char c : text) commas += c == ',';
    // A comma may be a decimal mark or the separator, so each one is tried as the split. "59.5,
    // 10.5" has one reading. "1,2,3" reads both as 1 with 2.3 and as 1.2 with 3, and is refused as
    // ambiguous. The cap bounds the number of parses on long input.
    if (commas <= kMaxPairCommas) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != ',') continue;
            auto pair = parse_coordinate_pair(text.substr(0, i), text.substr(i + 1));
            if (pair) readings.push_back(*pair);
        }
    }
    // Runs only if no comma split could be read.
    if (readings.empty()) {
        const std::string upper = upper_ascii(text);
        const bool north_south = upper.find_first_of("NS") != std::string::npos;
        const bool east_west = upper.find_first_of("EW") != std::string::npos;
        std::size_t significant = 0;
        for (std::string_view piece : split_whitespace(text)) significant += !is_label_filler(piece);
        // White space also separates degrees from minutes, so this path needs letters for both
        // axes. Letters within labels count as well, which makes it a coarse filter: "LATITUDE 10
        // LONGITUDE 20" gets through, and parse_coordinate decides.
        if (north_south && east_west && significant <= kMaxPairPieces) {
            // Every split inside one run of white space gives the same two trimmed texts, and a
            // first text that ends in ":" or "=" never reads, so one split per run after a
            // significant piece covers them all.
            std::size_t pos = 0;
            std::size_t piece_start = 0;
            bool in_space = false;
            while (pos < text.size()) {
                const std::size_t at = pos;
                const char32_t c = text::decode_utf8(text, pos);
                const bool space = c != text::kInvalidCodePoint && text::is_unicode_whitespace(c);
                if (space && !in_space) {
                    const std::string_view before = text.substr(0, at);
                    const std::string_view last_piece = text.substr(piece_start, at - piece_start);
                    if (!last_piece.empty() && !is_label_filler(last_piece)) {
                        // For "59 30 N 10 45 E" only the split after N reads, giving 59.5 and
                        // 10.75. Other splits leave two letters on one side or a letter in the
                        // middle, and both are errors in parse_coordinate.
                        auto pair = parse_coordinate_pair(before, trim(text.substr(pos)));
                        if (pair) {
                            bool known = false;
                            // Different splits that lead to the same position count as one
                            // reading, so they do not make the text ambiguous.
                            for (const Position& r : readings) known = known || same_position(r, *pair);
                            if (!known) readings.push_back(*pair);
                        }
                    }
                }
                if (!space && in_space) piece_start = at;
                in_space = space;
            }
        }
    }
    // Covers both no reading and several; in either case the user has to mark the border between
    // the coordinates.
    if (readings.size() != 1) return err(kSeparatePair);
    return position_value(readings.front());
}

// signbit tells -0.0 from 0.0, so an entry of "0 S" keeps its letter; a comparison with zero would
// turn it into N.
std::string_view hemisphere_letter(bool latitude, double value) {
    if (latitude) return std::signbit(value) ? "S" : "N";
    return std::signbit(value) ? "W" : "E";
}

// Counts the number fields plus one for the hemisphere letter. Unknown names get 2, as "dd" does;
// join_coordinate_fields is what refuses them.
std::size_t format_part_count(std::string_view format) {
    if (format == "dm") return 3;
    if (format == "dms") return 4;
    return 2;
}

// ---- results ----

json::Value failure(std::string message) {
    json::Value out = json::Value::object();
    out.set("valid", json::Value::boolean(false));
    out.set("message", json::Value::string(std::move(message)));
    return out;
}

json::Value segment(std::string label, std::string text, bool decimal, bool is_signed) {
    json::Value out = json::Value::object();
    out.set("label", json::Value::string(std::move(label)));
    out.set("text", json::Value::string(std::move(text)));
    out.set("decimal", json::Value::boolean(decimal));
    out.set("signed", json::Value::boolean(is_signed));
    return out;
}

std::string present_clock_text(double v) {
    const double hours = std::floor(v / 3600);
    const double minutes = std::floor(std::fmod(v, 3600) / 60);
    const double seconds = std::fmod(v, 60);
    return pad2(number_text(hours)) + ":" + pad2(number_text(minutes)) + ":" + number_text(seconds);
}

// The text that a stored value is edited as, or nothing when no rule takes the value.
std::optional<std::string> presented_text(const Descriptor& d, const json::Value& value) {
    const std::string_view kind = d.kind ? std::string_view(*d.kind) : std::string_view();
    // Null becomes an empty text, which prepare accepts only for an optional field.
    if (value.is_null()) return std::string();
    if (kind == "coordinates" && value.is_object()) {
        const json::Value* lat = value.find("latitude");
        const json::Value* lon = value.find("longitude");
        if (lat != nullptr && lon != nullptr && lat->is_number() && lon->is_number()) {
            return json_number_text(*lat) + "; " + json_number_text(*lon);
        }
    }
    if (kind == "number-list" && value.is_array()) {
        bool numbers = true;
        // One item that is not a number makes the list unpresentable: the array then falls through
        // to the number test below and gives nothing.
        for (const json::Value& item : value.as_array()) numbers = numbers && item.is_number();
        if (numbers) {
            std::string out;
            for (const json::Value& item : value.as_array()) {
                if (!out.empty()) out += ' ';
                out += json_number_text(item);
            }
            return out;
        }
    }
    if (!value.is_number()) return std::nullopt;
    const double v = value.to_double();
    // Multiplying here matches the division in time_value: a stored 1.5 at 60 seconds per unit is
    // edited as "90" and read back as 1.5.
    if (kind == "offset" || kind == "duration") return number_text(v * d.seconds_per_unit);
    if (kind == "clock") return present_clock_text(v);
    // The edited figure is the stored one times the scale; validate divides again after the
    // checks. At a scale of 100, a stored 0.5 is edited as "50".
    return number_text(v * d.scale.value_or(1.0));
}

// Declared ahead because prepare and number_list call each other.
Result<json::Value> prepare(const Descriptor& d, std::string_view raw_text);

Result<json::Value> number_list(const Descriptor& d, std::string_view text) {
    // Items share the list's limits, sign rule and unit but are read as decimals, so the call back
    // into prepare cannot enter number_list again.
    Descriptor item = d;
    item.kind = "decimal";
    json::Array values;
    std::set<double> seen;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The comma is not a separator here, because parse_entry_number reads it as a decimal
        // mark: "1,5 2" is the list 1.5 and 2.
        if (i < text.size() && text[i] != ' ' && text[i] != ';' && !is_line_break(text[i])) continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        auto prepared = prepare(item, piece);
        if (!prepared) return prepared;
        if (!prepared->is_number()) continue;  // white space alone in an optional list
        const double v = prepared->to_double();
        // Duplicates are found by value and not by spelling, so "1 1.0" is refused.
        if (!seen.insert(v).second) return err(kRepeatedValue);
        values.push_back(json::Value::floating(v));
    }
    // An empty optional field never gets this far, since prepare has already returned null for it.
    // A text of separators only, such as ";", ends here.
    if (values.empty() || static_cast<double>(values.size()) > d.max_count) return err(kListCount);
    return json::Value::array(std::move(values));
}

// The single gate from text to value: validate, prepare_value and the items of a list all pass
// through it. It returns null only for an empty optional entry; otherwise a floating number, a
// position object or an array.
Result<json::Value> prepare(const Descriptor& d, std::string_view raw_text) {
    if (!d.kind) return err(kMissingKind);
    const std::string& kind = *d.kind;
    std::string_view text = trim(raw_text);
    if (text.empty() && d.optional) return json::Value();
    // Coordinates and lists return before the unit and range steps. Coordinates have their own
    // bounds in the parser, and a list checks each item on its own.
    if (kind == "latitude" || kind == "longitude") {
        auto v = parse_coordinate(text, kind == "latitude");
        if (!v) return Err{std::move(v).error()};
        return json::Value::floating(*v);
    }
    if (kind == "coordinates") return coordinates_value(text);
    if (kind == "number-list") return number_list(d, text);
    // The match is case-sensitive and strips one suffix: with unit "kn", "12 kn" becomes "12". The
    // unit alone leaves an empty text, which the parsers refuse even in an optional field.
    if (!d.unit.empty() && ends_with(text, d.unit)) text = trim(text.substr(0, text.size() - d.unit.size()));
    Result<double> v = err(kUnsupportedKind);
    if (kind == "integer" || kind == "decimal" || kind == "angle") {
        v = parse_entry_number(text);
    } else if (is_time_kind(kind)) {
        v = time_value(d, text);
    } else {
        return err(kUnsupportedKind);
    }
    if (!v) return Err{std::move(v).error()};
    auto checked = checked_number(d, *v);
    if (!checked) return Err{std::move(checked).error()};
    // Integers are returned as floating JSON numbers as well; for them checked_number has only
    // verified that the value is whole.
    return json::Value::floating(*checked);
}

// The entry of an empty optional field: the result of a plain zero with its texts emptied.
json::Value optional_template(const json::Value& request, const std::string& kind) {
    json::Value copy = json::Value::object();
    // fields would override the text set below, and value has no use once the action is
    // "validate". The descriptor is rebuilt next.
    for (const auto& [key, value] : request.members()) {
        if (key != "fields" && key != "value" && key != "descriptor") copy.set(key, value);
    }
    json::Value descriptor = json::Value::object();
    if (const json::Value* raw = request.find("descriptor")) {
        for (const auto& [key, value] : raw->members()) {
            // Zero only stands in to produce the layout, so a limit such as min 5 must not refuse
            // it.
            if (key != "min" && key != "max") descriptor.set(key, value);
        }
    }
    // This ends the recursion: with optional off and a text that is not empty, prepare cannot
    // return null, so validate does not come back here.
    descriptor.set("optional", json::Value::boolean(false));
    copy.set("descriptor", std::move(descriptor));
    copy.set("action", json::Value::string("validate"));
    copy.set("text", json::Value::string(kind == "clock" ? "00:00:00" : kind == "coordinates" ? "0; 0" : "0"));
    json::Value out = validate(copy);
    const json::Value* valid = out.find("valid");
    // A descriptor that cannot work, such as a time kind with zero seconds per unit, is thus
    // reported even when the field is empty.
    if (valid == nullptr || !valid->as_bool()) return out;
    if (json::Value* segments = out.find("segments")) {
        for (json::Value& s : segments->as_array()) {
            // Segments with choices are the hemispheres; they keep the letter that zero gives, N
            // or E, while the number fields are emptied.
            if (s.find("choices") == nullptr) s.set("text", json::Value::string(""));
        }
    }
    out.set("value", json::Value());
    out.set("text", json::Value::string(""));
    return out;
}

}  // namespace

// Writes the shortest decimal digits without an exponent, so finite results contain nothing but a
// sign, digits and one point, the characters parse_entry_number takes.
std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    const text::ShortestDecimal d = text::shortest_decimal(value);
    std::string out;
    if (d.negative) out += '-';
    // Zero needs its own branch because the digit loop below would produce no digits for it.
    if (d.significand == 0) {
        out += '0';
        return out;
    }
    // Twenty characters hold the longest uint64_t, 18446744073709551615. The digits come out
    // lowest first and are reversed afterwards.
    char buffer[20];
    std::size_t length = 0;
    for (uint64_t n = d.significand; n != 0; n /= 10) buffer[length++] = static_cast<char>('0' + n % 10);
    std::string digits(length, '0');
    for (std::size_t i = 0; i < length; ++i) digits[i] = buffer[length - 1 - i];
    // The number of digits before the decimal point. A significand of 125 with exponent -1 gives 3
    // - 1 = 2, so "12.5"; 5 with exponent -2 gives -1, so one zero goes in after "0." and the text
    // is "0.05".
    const int64_t point = static_cast<int64_t>(length) + d.exponent;
    if (d.exponent >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(d.exponent), '0');
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

// Accepts a comma or a point as the decimal mark, but just one of them in total. There is no digit
// grouping and no exponent: "1,234" is 1.234, and "1e3" is refused for its letter.
Result<double> parse_entry_number(std::string_view raw) {
    std::string text = replace_all(trim(raw), kMinusSign, "-");
    if (text.empty()) return err(kEnterValue);
    // Only the first character may be a sign; a sign further on falls into the unknown characters.
    const std::size_t body = text[0] == '+' || text[0] == '-' ? 1 : 0;
    std::size_t digits = 0;
    std::size_t separators = 0;
    for (std::size_t i = body; i < text.size(); ++i) {
        const char c = text[i];
        if (text::is_ascii_digit(c)) {
            ++digits;
        } else if (c == ',' || c == '.') {
            ++separators;
        } else {
            return err(kUnknownCharacters);
        }
    }
    if (digits == 0 || separators > 1) return err(kUnknownCharacters);
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    // Completes "12." to "12.0", so that parse_double gets a digit after the point.
    if (text.back() == '.') text += '0';
    const std::optional<double> v = text::parse_double(text);
    if (!v) return err(kInvalidNumber);
    if (!std::isfinite(*v)) return err(kFiniteNumber);
    return *v;
}

// Shows only as many units as the size needs: 45.5 gives "45.5", 120 gives "02:00", 3723 gives
// "01:02:03" and 93784 gives "1d 02:03:04".
std::string format_duration_preview(double seconds) {
    const double a = std::fabs(seconds);
    const std::string fraction = fraction_of(a);
    // The whole part is split arithmetically while the fraction is appended as text, so it appears
    // with the digits number_text gives for the full value.
    const double s = std::trunc(a);
    const std::string seconds_part = pad2(number_text(std::fmod(s, 60))) + fraction;
    const std::string minutes = pad2(number_text(std::floor(std::fmod(s, 3600) / 60)));
    // The sign is written once in front, as U+2212, and all the splitting works on the absolute
    // value.
    std::string out = std::signbit(seconds) ? std::string(kMinusSign) : std::string();
    if (s >= 86400) {
        out += number_text(std::floor(s / 86400)) + "d " + pad2(number_text(std::floor(std::fmod(s, 86400) / 3600))) +
               ":" + minutes + ":" + seconds_part;
    } else if (s >= 3600) {
        out += pad2(number_text(std::floor(s / 3600))) + ":" + minutes + ":" + seconds_part;
    } else if (s >= 60) {
        out += minutes + ":" + seconds_part;
    } else {
        out += seconds_part;
    }
    return out;
}

std::string format_clock_text(double seconds) {
    const double s = std::trunc(seconds);
    return pad2(number_text(std::trunc(s / 3600))) + ":" + pad2(number_text(std::trunc(std::fmod(s, 3600) / 60))) + ":" +
           pad2(number_text(std::fmod(s, 60))) + fraction_of(seconds);
}

// Peels the text from the outside in: label, hemisphere letter, sign, then symbols and up to three
// numbers. The order matters because labels contain letters that would otherwise pass for
// hemispheres.
Result<double> parse_coordinate(std::string_view raw, bool latitude) {
    std::string text = replace_all(upper_ascii(trim(raw)), kMinusSign, "-");
    std::string_view rest = text;
    const std::string_view word = latitude ? "LATITUDE" : "LONGITUDE";
    const std::string_view short_word = latitude ? "LAT" : "LON";
    bool labelled = false;
    // The long word is tried first because the short one is its prefix; the other way round,
    // "LATITUDE 59" would leave "ITUDE 59". Only this axis's own label is removed, so a label of
    // the other axis makes the parse fail later.
    if (starts_with(rest, word)) {
        rest.remove_prefix(word.size());
        labelled = true;
    } else if (starts_with(rest, short_word)) {
        rest.remove_prefix(short_word.size());
        labelled = true;
    }
    if (labelled) {
        // Colons, equals signs and white space are skipped in any mixture, as in "LAT : = 59".
        while (!rest.empty()) {
            if (rest.front() == ':' || rest.front() == '=') {
                rest.remove_prefix(1);
                continue;
            }
            std::size_t pos = 0;
            const char32_t c = text::decode_utf8(rest, pos);
            if (c == text::kInvalidCodePoint || !text::is_unicode_whitespace(c)) break;
            rest.remove_prefix(pos);
        }
    }

    char letter = 0;
    std::size_t letters = 0;
    std::size_t letter_at = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == 'N' || c == 'S' || c == 'E' || c == 'W') {
            ++letters;
            letter = c;
            letter_at = i;
        }
    }
    // Two letters are refused even when they agree, as in "N 59 N".
    if (letters > 1) return err(kConflictingHemispheres);
    if (letters == 1) {
        const bool own = latitude ? (letter == 'N' || letter == 'S') : (letter == 'E' || letter == 'W');
        if (!own) return err(kWrongHemisphere);
        if (letter_at != 0 && letter_at != rest.size() - 1) return err(kHemispherePlace);
        rest = trim(letter_at == 0 ? rest.substr(1) : rest.substr(0, rest.size() - 1));
        const bool positive_letter = letter == 'N' || letter == 'E';
        // A sign may repeat what the letter says but not oppose it: "-33 S" is accepted and means
        // -33, while "-33 N" and "+33 S" are refused.
        if ((starts_with(rest, "-") && positive_letter) || (starts_with(rest, "+") && !positive_letter)) {
            return err(kSignConflict);
        }
    }
    // Taken from the text and not from the parsed degrees, because "-0 30" has degrees of -0.0,
    // which compares equal to zero, yet must give -0.5.
    const bool negative = starts_with(rest, "-") || (letters == 1 && (letter == 'S' || letter == 'W'));

    // Look-alike signs from keyboards and word processors are reduced to one degree sign, one
    // apostrophe and one straight quote, so the checks below have three symbols to deal with.
    std::string normalized = replace_all(rest, kMasculineOrdinal, kDegreeSign);
    normalized = replace_all(normalized, kRightSingleQuote, "'");
    normalized = replace_all(normalized, kPrime, "'");
    normalized = replace_all(normalized, kDoublePrime, "\"");
    normalized = replace_all(normalized, kLeftDoubleQuote, "\"");
    normalized = replace_all(normalized, kRightDoubleQuote, "\"");
    const auto symbols_as_spaces = [](std::string_view t) {
        std::string out = replace_all(t, kDegreeSign, " ");
        for (char& c : out) {
            if (c == '\'' || c == '"') c = ' ';
        }
        return out;
    };
    const std::string_view symbols[3] = {kDegreeSign, "'", "\""};
    // The first symbol of each rank must follow exactly that many numbers: one before the degree
    // sign, two before the minute mark, three before the second mark. So "30'" alone is refused,
    // as only one number precedes the mark.
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::size_t first = normalized.find(symbols[rank]);
        if (first == std::string::npos) continue;
        const std::string before = symbols_as_spaces(std::string_view(normalized).substr(0, first));
        if (split_whitespace(before).size() != rank + 1) return err(kSymbolSegments);
    }
    int last_rank = -1;
    // Ranks must rise strictly, which also rules out a repeated symbol such as "10° 20°". Symbols
    // may be left out, so "59° 30" passes.
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        int rank = -1;
        if (std::string_view(normalized).substr(i, kDegreeSign.size()) == kDegreeSign) rank = 0;
        else if (normalized[i] == '\'') rank = 1;
        else if (normalized[i] == '"') rank = 2;
        if (rank < 0) continue;
        if (rank <= last_rank) return err(kSymbolOrder);
        last_rank = rank;
    }
    const std::string spaced = symbols_as_spaces(normalized);
    // The pieces are views into spaced, which therefore has to be a named string that lives until
    // they have been parsed.
    const std::vector<std::string_view> pieces = split_whitespace(spaced);
    if (pieces.empty() || pieces.size() > 3) return err(kCoordinateShape);
    double parts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto n = parse_entry_number(pieces[i]);
        if (!n) return Err{std::move(n).error()};
        parts[i] = *n;
    }
    const bool has_minutes = pieces.size() >= 2;
    const bool has_seconds = pieces.size() == 3;
    const auto below_60 = [](double v) { return v >= 0 && v < 60; };
    // Each number followed by another must be whole, and minutes and seconds lie from 0 up to but
    // not including 60. "59 30.5" passes, "59.5 30" does not.
    if ((has_minutes && (!below_60(parts[1]) || !is_whole(parts[0]))) ||
        (has_seconds && (!below_60(parts[2]) || !is_whole(parts[1])))) {
        return err(kCoordinateParts);
    }
    // The sign was settled above, so the parts add up as magnitudes: 59° 30' 36" gives 59 + 0.5 +
    // 0.01 = 59.51.
    const double magnitude = std::fabs(parts[0]) + parts[1] / 60 + parts[2] / 3600;
    const double limit = latitude ? 90 : 180;
    // The limit applies to the sum, so latitude 90 passes while "90 0 1" is refused.
    if (magnitude > limit) return err("Coordinate must be within \xC2\xB1" + number_text(limit) + std::string(kDegreeSign) + ".");
    return negative ? -magnitude : magnitude;
}

// Latitude comes first unless the first text is marked as longitude by its label or by E or W at
// either end; "10 E" with "59 N" is swapped into place. The second text is not examined here, as
// parse_coordinate refuses a wrong letter.
Result<Position> parse_coordinate_pair(std::string_view first, std::string_view second) {
    const std::string head = upper_ascii(trim(first));
    const bool first_is_longitude = starts_with(head, "LON") || starts_with(head, "E") || starts_with(head, "W") ||
                                    ends_with(head, "E") || ends_with(head, "W");
    Position out;
    if (first_is_longitude) {
        // Latitude is parsed first in both branches, so when both texts are bad the message
        // concerns the latitude.
        auto lat = parse_coordinate(second, true);
        if (!lat) return Err{std::move(lat).error()};
        auto lon = parse_coordinate(first, false);
        if (!lon) return Err{std::move(lon).error()};
        out = {*lat, *lon};
    } else {
        auto lat = parse_coordinate(first, true);
        if (!lat) return Err{std::move(lat).error()};
        auto lon = parse_coordinate(second, false);
        if (!lon) return Err{std::move(lon).error()};
        out = {*lat, *lon};
    }
    return out;
}

// Builds a text for parse_coordinate and checks only that the fields are complete; their content
// is judged there. The last field is the hemisphere letter, so "59", "30.5" and "N" in format "dm"
// give "59 30.5 N".
Result<std::string> join_coordinate_fields(std::string_view format, const std::vector<std::string>& fields) {
    if (!is_format(format)) return err(kUnknownFormat);
    if (fields.size() != format_part_count(format)) return err(kCoordinateSegment);
    for (const std::string& field : fields) {
        if (trim(field).empty()) return err(kCoordinateSegment);
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        if (i > 0) out += ' ';
        out += fields[i];
    }
    out += ' ';
    out += fields.back();
    return out;
}

// Appends to out, so validate can call it for latitude and then longitude and get one list. For
// -33.75 in "dms" the texts are 33, 45, 0 and S.
void coordinate_segments(std::string_view format, bool latitude, double value, json::Array& out) {
    const std::string word = latitude ? "Latitude" : "Longitude";
    const double a = std::fabs(value);
    const double d = std::floor(a);
    // The parts are not rounded here, unlike in format_coordinate, because these texts are for
    // editing.
    const double m = (a - d) * 60;
    std::vector<std::pair<std::string, double>> parts;
    if (format == "dm") {
        parts = {{"degrees", d}, {"minutes", m}};
    } else if (format == "dms") {
        parts = {{"degrees", d}, {"minutes", std::floor(m)}, {"seconds", (m - std::floor(m)) * 60}};
    } else {
        parts = {{"degrees", a}};
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only the last number may carry decimals, as parse_coordinate requires. None is signed,
        // because the hemisphere segment holds the sign.
        out.push_back(segment(word + " " + parts[i].first, number_text(parts[i].second), i + 1 == parts.size(), false));
    }
    json::Value hemisphere = json::Value::object();
    hemisphere.set("label", json::Value::string(word + " hemisphere"));
    hemisphere.set("text", json::Value::string(std::string(hemisphere_letter(latitude, value))));
    // The choices member is also what optional_template looks for to leave this segment filled.
    hemisphere.set("choices", json::Value::array(latitude ? json::Array{json::Value::string("N"), json::Value::string("S")}
                                                          : json::Array{json::Value::string("E"), json::Value::string("W")}));
    out.push_back(std::move(hemisphere));
}

std::string format_coordinate(bool latitude, std::string_view format, double value) {
    const double a = std::fabs(value);
    const std::string letter(hemisphere_letter(latitude, value));
    const std::string degree(kDegreeSign);
    if (format == "dm") {
        // The total is rounded before it is split, so minutes cannot show as 60: 59.9999999999
        // becomes 3600 minutes and prints 60° 0.000000′, where splitting first would give 59°
        // 60.000000′.
        const double t = std::round(a * 60 * 1000000) / 1000000;
        return number_text(std::floor(t / 60)) + degree + " " + text::format_fixed(std::fmod(t, 60), 6) +
               std::string(kPrime) + " " + letter;
    }
    if (format == "dms") {
        // The same rounding ahead of the split, here in seconds to four decimals, lets a carry
        // reach the minutes and degrees.
        const double t = std::round(a * 3600 * 10000) / 10000;
        return number_text(std::floor(t / 3600)) + degree + " " + number_text(std::floor(std::fmod(t, 3600) / 60)) +
               std::string(kPrime) + " " + text::format_fixed(std::fmod(t, 60), 4) + std::string(kDoublePrime) + " " +
               letter;
    }
    return text::format_fixed(a, 8) + degree + " " + letter;
}

// Looks only at the descriptor and text; fields, a stored value and the action have no effect
// here. A missing text counts as empty.
Result<json::Value> prepare_value(const json::Value& request) {
    const json::Value* text = request.find("text");
    return prepare(read_descriptor(request), text != nullptr ? std::string_view(text->as_string()) : std::string_view());
}

// The steps depend on their order: the text is settled from fields or the stored value, then
// parsed, and only a parsed value reaches the candidate check, the empty-field template and the
// presentation.
json::Value validate(const json::Value& request) {
    const Descriptor d = read_descriptor(request);
    // A missing kind becomes an empty string that matches no branch below; prepare still reports
    // it, since it looks at the descriptor itself.
    const std::string kind = d.kind.value_or(std::string());
    const std::string format(string_member(request, "format").value_or("dd"));
    std::string text(string_member(request, "text").value_or(""));

    // Segments to text.
    if (const json::Value* fields_value = request.find("fields"); fields_value != nullptr && fields_value->is_array()) {
        std::vector<std::string> fields;
        for (const json::Value& f : fields_value->as_array()) fields.push_back(f.as_string());
        const auto joined = [&](std::size_t first, std::size_t count) {
            std::string out;
            for (std::size_t i = first; i < first + count; ++i) {
                if (i > first) out += ':';
                out += fields[i];
            }
            return out;
        };
        // A time arrives as one free text or as three fields for hours, minutes and seconds, which
        // are joined with colons for time_value.
        if (kind == "clock" || kind == "offset" || kind == "duration") {
            if (fields.size() == 1) {
                text = fields[0];
            } else if (fields.size() == 3) {
                text = joined(0, 3);
            } else {
                return failure(kValueSegments);
            }
        } else if (kind == "latitude" || kind == "longitude") {
            auto coordinate = join_coordinate_fields(format, fields);
            if (!coordinate) return failure(std::move(coordinate).error());
            text = std::move(*coordinate);
        } else if (kind == "coordinates") {
            // Each coordinate needs its own complete set of fields, so "dm" expects six: three for
            // latitude followed by three for longitude.
            const std::size_t per = format_part_count(format);
            if (fields.size() != 2 * per) return failure(kBothCoordinates);
            auto lat = join_coordinate_fields(format, std::vector<std::string>(fields.begin(), fields.begin() + per));
            if (!lat) return failure(std::move(lat).error());
            auto lon = join_coordinate_fields(format, std::vector<std::string>(fields.begin() + per, fields.end()));
            if (!lon) return failure(std::move(lon).error());
            // The semicolon makes coordinates_value split at exactly this place and spares it the
            // search for a reading.
            text = *lat + "; " + *lon;
        } else {
            if (fields.size() != 1) return failure(kValueSegments);
            text = fields[0];
        }
    }

    // Present.
    const json::Value* stored = request.find("value");
    // A stored value is used only with the action "present", and it then replaces whatever text or
    // fields supplied. JSON null counts as a stored value and presents an empty field.
    const bool presenting = stored != nullptr && string_member(request, "action") == std::string_view("present");
    if (presenting) {
        auto presented = presented_text(d, *stored);
        if (!presented) return failure(kInvalidPrepared);
        text = std::move(*presented);
    }

    // Prepare.
    auto prepared = prepare(d, text);
    if (!prepared) return failure(std::move(prepared).error());
    json::Value v = std::move(*prepared);

    // Candidate instants.
    if (const json::Value* candidates = request.find("candidateTimestamps")) {
        // When the key is present there must be exactly one candidate: none means that the local
        // time does not exist, several that it is ambiguous. The reply ends here with the value
        // and the instant, without segments or previews.
        if (!candidates->is_array()) return failure(kInvalidCandidates);
        const json::Array& list = candidates->as_array();
        if (list.empty()) return failure(kNoCandidate);
        if (list.size() > 1) return failure(kTwoCandidates);
        if (!list[0].is_number() || !std::isfinite(list[0].to_double())) return failure(kInvalidTimestamp);
        json::Value out = json::Value::object();
        out.set("valid", json::Value::boolean(true));
        out.set("value", std::move(v));
        out.set("timestampMs", list[0]);
        return out;
    }

    // Checked for every kind, even those that do not use a format, since an absent one has already
    // become "dd".
    if (!is_format(format)) return failure(kUnknownFormat);
    if (v.is_null()) return optional_template(request, kind);

    // Segments and canonical text.
    json::Array segments;
    std::string canonical;
    if (is_time_kind(kind)) {
        // The segment keeps the user's own trimmed text, so "1:30" is not rewritten while it is
        // being edited.
        json::Value s = segment("Time", std::string(trim(text)), d.fractional_seconds, kind != "clock" && d.is_signed);
        s.set("time", json::Value::boolean(true));
        segments.push_back(std::move(s));
        // time_value divided by the unit, so the clock text multiplies again to get back to
        // seconds.
        canonical = kind == "clock" ? format_clock_text(v.to_double() * d.seconds_per_unit) : number_text(v.to_double());
    } else if (kind == "latitude" || kind == "longitude") {
        coordinate_segments(format, kind == "latitude", v.to_double(), segments);
        canonical = number_text(v.to_double());
    } else if (kind == "coordinates") {
        const json::Value& lat = *v.find("latitude");
        const json::Value& lon = *v.find("longitude");
        coordinate_segments(format, true, lat.to_double(), segments);
        coordinate_segments(format, false, lon.to_double(), segments);
        canonical = json_number_text(lat) + "; " + json_number_text(lon);
    } else if (kind == "number-list") {
        for (const json::Value& item : v.as_array()) {
            if (!canonical.empty()) canonical += ' ';
            canonical += number_text(item.to_double());
        }
    } else if (v.is_number()) {
        canonical = number_text(v.to_double());
    }
    // Plain numbers, angles and lists have added no segment so far and get a single one with the
    // canonical text.
    if (segments.empty()) segments.push_back(segment(d.label, canonical, kind != "integer", d.is_signed));

    json::Value out = json::Value::object();
    out.set("valid", json::Value::boolean(true));
    out.set("value", v);
    out.set("text", json::Value::string(std::move(canonical)));
    out.set("segments", json::Value::array(std::move(segments)));

    // Scale.
    if (v.is_number() && d.scale) {
        // At a scale of 100, typing "50" leaves "50" in the segment while value and text become
        // 0.5. When presenting, the stored number itself is returned, so multiplying and dividing
        // cannot change its last digits.
        json::Value scaled = presenting && stored->is_number() ? *stored : json::Value::floating(v.to_double() / *d.scale);
        // Dividing by a very small scale can overflow a finite number to infinity.
        if (!std::isfinite(scaled.to_double())) return failure(kFiniteNumber);
        out.set("text", json::Value::string(number_text(scaled.to_double())));
        out.set("value", std::move(scaled));
    }

    if (is_time_kind(kind)) {
        // Uses v, which the scale step leaves alone, and turns it back into seconds.
        out.set("preview", json::Value::string(format_duration_preview(v.to_double() * d.seconds_per_unit)));
        out.set("hint", json::Value::string(kTimeHint));
    } else if (is_coordinate_kind(kind)) {
        json::Array previews;
        // All three notations are previewed whichever format the segments use.
        for (std::string_view f : {std::string_view("dd"), std::string_view("dm"), std::string_view("dms")}) {
            if (kind == "coordinates") {
                previews.push_back(json::Value::string(format_coordinate(true, f, v.find("latitude")->to_double()) + "; " +
                                                       format_coordinate(false, f, v.find("longitude")->to_double())));
            } else {
                previews.push_back(json::Value::string(format_coordinate(kind == "latitude", f, v.to_double())));
            }
        }
        out.set("previews", json::Value::array(std::move(previews)));
    }
    return out;
}

}  // namespace tillerwise::core::value_entry
