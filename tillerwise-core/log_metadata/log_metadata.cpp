/*
 * Turns loosely typed JSON into a complete LogMetadata record. normalize_log_metadata reads each
 * key through small converters that accept numbers as text, blanks and nulls, and that fall back
 * to a default or to absence instead of failing. Boat numbers and race lines draw on several keys
 * at once, and the lines are built last because they use fields already set. Patches are laid over
 * the encoded current record and sent through the same path, so one set of rules governs both.
 */
#include "log_metadata/log_metadata.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::core::log_metadata {

namespace {

using json::Value;

// ---- lenient value conversions ----------------------------------------------------------------
// A missing key is a null pointer throughout.

bool truthy(const Value* v) {
    // Arrays and objects count as true even when empty, and so do the texts "0" and "false".
    if (v == nullptr) return false;
    switch (v->kind()) {
        case Value::Kind::null: return false;
        case Value::Kind::boolean: return v->as_bool();
        case Value::Kind::unsigned_integer: return v->as_unsigned() != 0;
        case Value::Kind::signed_integer: return v->as_signed() != 0;
        case Value::Kind::floating: {
            const double x = v->as_float();
            // NaN is the one value unequal to itself, so it counts as false.
            return x == x && x != 0.0;
        }
        case Value::Kind::string: return !v->as_string().empty();
        default: return true;
    }
}

// Nested arrays are flattened by the recursion: [1,[2,3]] gives "1,2,3". An object has no text of
// its own and gives a fixed one.
std::string value_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return v.as_bool() ? "true" : "false";
        case Value::Kind::unsigned_integer:
        case Value::Kind::signed_integer:
        case Value::Kind::floating: return json::to_text(v);
        case Value::Kind::string: return v.as_string();
        case Value::Kind::array: {
            std::string out;
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                out += value_text(item);
            }
            return out;
        }
        default: return "[object Object]";
    }
}

std::string trim(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

// The fallback also replaces false and 0, not just a missing key. The text is not trimmed, so a
// blank one is kept as it is.
std::string text_or_default(const Value* v, std::string_view fallback) {
    return truthy(v) ? value_text(*v) : std::string(fallback);
}

// Tests before converting, so that null gives an empty text and not the word "null".
std::string trimmed_text(const Value* v) { return truthy(v) ? trim(value_text(*v)) : std::string(); }

// The number a value stands for, if any (null, false, blank text and [] give 0).
std::optional<double> number_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return 0.0;
        case Value::Kind::boolean: return v.as_bool() ? 1.0 : 0.0;
        case Value::Kind::unsigned_integer:
        case Value::Kind::signed_integer:
        case Value::Kind::floating: return v.to_double();
        case Value::Kind::string: {
            const std::string_view t = text::trim_unicode_whitespace(v.as_string());
            if (t.empty()) return 0.0;
            return text::parse_float_text(t);
        }
        case Value::Kind::array: {
            const json::Array& items = v.as_array();
            if (items.empty()) return 0.0;
            // A single item stands for its array, at any depth: [["5"]] gives 5.
            if (items.size() == 1) return number_of(items.front());
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Infinities and NaN end here, so the rounding and range checks built on this need not handle
// them.
std::optional<double> finite_number_of(const Value* v) {
    if (v == nullptr) return std::nullopt;
    auto x = number_of(*v);
    if (!x || !std::isfinite(*x)) return std::nullopt;
    return x;
}

bool blank_text(const Value& v) { return v.is_string() && text::trim_unicode_whitespace(v.as_string()).empty(); }

// Absent for a missing key, null or blank text; else the finite number, if any.
std::optional<double> optional_number(const Value* v) {
    // Null and blank text must be caught first, since number_of would turn them into 0. An empty
    // array still gives 0.
    if (v == nullptr || v->is_null() || blank_text(*v)) return std::nullopt;
    return finite_number_of(v);
}

// floor(x + 0.5), computed without the rounding of x + 0.5 (which moves odd whole numbers
// above 2^52 and 0.49999999999999994): whole numbers stay as they are.
double round_half_up(double x) {
    // Halves go up, also below zero: 2.5 gives 3, and -2.5 has floor -3 with a remainder of 0.5,
    // so it gives -2.
    const double r = std::floor(x);
    return x - r >= 0.5 ? r + 1.0 : r;
}

// floor(x + 0.5) as a signed 64-bit integer, saturating at its ends.
int64_t round_half_up_i64(double x) {
    const double r = round_half_up(x);
    // As a double this bound is 2^63, the first value that no longer fits. Casting it would be
    // undefined, hence >= and not >.
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

std::optional<int64_t> rounded_optional_number(const Value* v) {
    auto x = optional_number(v);
    if (!x) return std::nullopt;
    return round_half_up_i64(*x);
}

// Rounds first, then tests: 0.5 becomes 1 and is accepted, 0.4 becomes 0 and is absent. The cap at
// the largest 32-bit signed integer lets the caller cast the result.
std::optional<double> positive_whole_number(const Value* v) {
    auto x = finite_number_of(v);
    if (!x) return std::nullopt;
    const double r = round_half_up(*x);
    if (r < 1.0) return std::nullopt;
    return r < 2147483647.0 ? r : 2147483647.0;
}

std::optional<double> angle_of(const Value* v) {
    auto x = optional_number(v);
    if (!x) return std::nullopt;
    // fmod keeps the sign of its input: -90 stays -90 and becomes 270 below, while 725 gives 5
    // directly.
    double r = std::fmod(*x, 360.0);
    if (r < 0.0) r += 360.0;
    // A tiny negative remainder rounds up to 360 itself; keep the result in [0, 360).
    if (r >= 360.0) r = 0.0;
    return r;
}

// Null counts as missing here as in every other field: the writer puts null where the value
// is absent, and a normalised record must read back unchanged.
std::optional<uint32_t> schema_version_of(const Value* v) {
    if (v != nullptr && v->is_null()) return std::nullopt;
    auto x = finite_number_of(v);
    if (!x) return std::nullopt;
    const double r = round_half_up(*x);
    // Any number below 1 is raised to version 1, so 0, false and blank text give 1, whereas text
    // that is no number leaves the version absent. Clamping both ends keeps the cast in range.
    if (r < 1.0) return 1u;
    if (r > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(r);
}

// Rounds a distance to centimetres: 1.234 becomes 123.4, then 123, then 1.23. A negative distance
// is absent, not clamped to 0.
std::optional<double> offset_of(const Value* v) {
    auto x = optional_number(v);
    if (!x || *x < 0.0) return std::nullopt;
    const double scaled = *x * 100.0;
    // Beyond about 1e306 metres the scaling overflows; such a value is no offset.
    if (!std::isfinite(scaled)) return std::nullopt;
    // From 2^48 hundredths on, a rounded value would not come back from a second rounding;
    // such a distance has no centimetres to round anyway.
    if (scaled >= 281474976710656.0) return *x;
    return std::round(scaled) / 100.0;
}

// Unlike the optional number, false and blank text give 0; null is absent (see above).
std::optional<double> plain_number(const Value* v) {
    if (v != nullptr && v->is_null()) return std::nullopt;
    return finite_number_of(v);
}

// Words separated by Unicode white space, joined by one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        // Bytes that do not decode are treated as part of a word and copied through unchanged.
        if (cp != text::kInvalidCodePoint && text::is_unicode_whitespace(cp)) {
            pending_space = true;
            continue;
        }
        // The space is written only when another word follows, so none remains at either end: "
        // Big \t Boat " gives "Big Boat".
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// Builds a list without blanks or repeats from either an array or one delimited text: "10-15,
// 15-20|10-15" gives "10-15" and "15-20".
std::vector<std::string> text_list(const Value* v) {
    std::vector<std::string> items;
    if (v != nullptr && v->is_array()) {
        // Array items are not split at commas. Items that count as false, such as 0 or null,
        // become empty and are dropped below.
        for (const Value& item : v->as_array()) items.push_back(truthy(&item) ? value_text(item) : std::string());
    } else {
        const std::string joined = text_or_default(v, "");
        std::size_t start = 0;
        // Runs one step past the last character so that the final piece is stored too.
        for (std::size_t i = 0; i <= joined.size(); ++i) {
            if (i == joined.size() || joined[i] == ',' || joined[i] == '|') {
                items.push_back(joined.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& item : items) {
        std::string entry = collapse_white_space(item);
        if (entry.empty()) continue;
        // Repeats are found in lower case, but the first spelling is the one kept.
        if (!seen.insert(text::to_lower_unicode(entry)).second) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- sub-records ------------------------------------------------------------------------------

template <typename T>
std::optional<T> read_record(const Value* v) {
    // A nested record that does not decode is treated as missing, so it cannot spoil the rest of
    // the metadata.
    if (v == nullptr) return std::nullopt;
    auto decoded = json::decode_value<T>(*v);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// All or nothing: one blank text or one number below 1 discards the whole identity. Accepted texts
// are returned as stored, not trimmed.
std::optional<VakarosRaceIdentity> vakaros_identity_of(const Value* v) {
    auto identity = read_record<VakarosRaceIdentity>(v);
    if (!identity) return std::nullopt;
    if (text::trim_unicode_whitespace(identity->event_id).empty() ||
        text::trim_unicode_whitespace(identity->event_date).empty() ||
        text::trim_unicode_whitespace(identity->division).empty() || identity->race_number < 1 ||
        identity->start_number < 1) {
        return std::nullopt;
    }
    return identity;
}

// Decoding is not enough; the record must also pass its own normalisation, and the normalised form
// is the one returned.
std::optional<bearing_reference::BearingSourceMetadata> bearing_source_of(const Value* v) {
    auto metadata = read_record<bearing_reference::BearingSourceMetadata>(v);
    if (!metadata) return std::nullopt;
    auto normal = bearing_reference::normalize_source_metadata(*metadata);
    if (!normal) return std::nullopt;
    return std::move(*normal);
}

std::optional<Value> object_copy(const Value* v) {
    if (v == nullptr || !v->is_object()) return std::nullopt;
    Value copy = *v;
    // Both object forms end up sorted, so the stored copy does not depend on which one came in.
    if (copy.kind() == Value::Kind::ordered_object) return std::move(copy).to_sorted_object();
    return copy;
}

// ---- boat number ------------------------------------------------------------------------------

struct BoatNumber {
    // These defaults are the result when no rule finds a number. `source` names the rule that did:
    // "identity" for a team or name, "manual" for an explicit number.
    int32_t number = 1;
    std::string_view source = "fallback";
};

// The comparison is exact, so callers must pass the code in upper case.
std::optional<int32_t> sail_gp_team_number(std::string_view code) {
    static constexpr std::pair<std::string_view, int32_t> kTeams[] = {
        {"DEN", 1}, {"USA", 2}, {"AUS", 3},  {"NZL", 4},  {"BRA", 5},  {"FRA", 6},  {"GER", 7},
        {"SUI", 8}, {"ITA", 9}, {"ESP", 10}, {"SWE", 11}, {"GBR", 17}, {"CAN", 18},
    };
    for (const auto& [team, number] : kTeams) {
        if (team == code) return number;
    }
    return std::nullopt;
}

bool is_word_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

const Value* member(const Value& object, std::string_view key) { return object.find(key); }

// Tries its rules in a fixed order: a team code for strict sources, then an explicit boat number,
// then a number inside the team or log name, then the default.
BoatNumber boat_number_of(const Value& input) {
    if (!input.is_object()) return {};
    // Strict sources identify the boat by its team code. A missing source type reads as "file",
    // which is not strict.
    const bool strict = truthy(member(input, "isSailGpCsv")) ||
                        text::equals_ascii_ignoring_case(trim(text_or_default(member(input, "sourceType"), "file")), "influx");
    const Value* team_value = member(input, "teamName");
    if (strict) {
        std::string team = trimmed_text(team_value);
        for (char& c : team) c = text::to_upper_ascii(c);
        if (!team.empty()) {
            // The whole name is tried first, then each run of letters and digits: "Team GBR" has
            // no match as a whole, but its second run gives 17.
            if (auto number = sail_gp_team_number(team)) return {*number, "identity"};
            std::size_t i = 0;
            while (i < team.size()) {
                if (!text::is_ascii_alnum(team[i])) {
                    ++i;
                    continue;
                }
                std::size_t end = i;
                while (end < team.size() && text::is_ascii_alnum(team[end])) ++end;
                if (auto number = sail_gp_team_number(std::string_view(team).substr(i, end - i))) {
                    return {*number, "identity"};
                }
                i = end;
            }
            // A named but unknown team ends the search here with the default, without a look at
            // the explicit number. An empty team name goes on to the rules below.
            return {};
        }
    }
    if (const Value* explicit_number = member(input, "boatNumber")) {
        if (auto x = finite_number_of(explicit_number)) {
            // Fractions, zero and negatives are refused rather than rounded, and the search moves
            // on to the name. The upper limit keeps the cast in range. The text "12" counts as 12.
            if (*x > 0.0 && *x == std::floor(*x) && *x <= 2147483647.0) return {static_cast<int32_t>(*x), "manual"};
        }
    }
    std::string name;
    if (truthy(team_value)) {
        // The log name is consulted only when the team name is missing or counts as false; a team
        // name without digits does not lead back to it.
        name = value_text(*team_value);
    } else if (const Value* log_name = member(input, "logName"); truthy(log_name)) {
        name = value_text(*log_name);
    }
    std::size_t i = 0;
    while (i < name.size()) {
        if (!text::is_ascii_digit(name[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && text::is_ascii_digit(name[end])) ++end;
        // The digits must stand alone: in "F50 7" the 50 touches a letter and is skipped, so the
        // result is 7.
        const bool free_before = i == 0 || !is_word_char(name[i - 1]);
        const bool free_after = end == name.size() || !is_word_char(name[end]);
        // Three digits at most, so a year such as 2024 is passed over and the sum below cannot
        // overflow.
        if (end - i <= 3 && free_before && free_after) {
            int32_t value = 0;
            for (std::size_t k = i; k < end; ++k) value = value * 10 + (name[k] - '0');
            // The first number that qualifies decides. If it is 0, the default is used and later
            // digits are not tried.
            if (value > 0) return {value, "identity"};
            return {};
        }
        i = end;
    }
    return {};
}

}  // namespace

// Does not reject input: a field that cannot be read gets its default or stays absent,
// independently of the others.
LogMetadata normalize_log_metadata(const json::Value& raw) {
    // Anything but an object reads as {}; an ordered object is read with its last duplicates.
    const Value empty = Value::object();
    // Declared out here because `source` may point to it until the end of the function.
    Value sorted;
    const Value* source = &empty;
    if (raw.kind() == Value::Kind::object) {
        source = &raw;
    } else if (raw.kind() == Value::Kind::ordered_object) {
        sorted = Value(raw).to_sorted_object();
        source = &sorted;
    }
    const Value& in = *source;
    auto at = [&in](std::string_view key) { return member(in, key); };

    LogMetadata m;
    // Name and version come from the constants; whatever the input says about them is ignored.
    m.contract_name = std::string(kLogMetadataContractName);
    m.contract_version = kLogMetadataContractVersion;
    m.log_id = text_or_default(at("logId"), "");
    m.log_name = text_or_default(at("logName"), "Unnamed");
    m.event_name = text_or_default(at("eventName"), "");
    m.season = trimmed_text(at("season"));
    m.venue_name = trimmed_text(at("venueName"));
    if (auto race = positive_whole_number(at("raceNumber"))) m.race_number = static_cast<int32_t>(*race);
    m.team_name = text_or_default(at("teamName"), "");
    // Works on the raw input and not on `m`, where defaults have already replaced missing values.
    m.boat_number = boat_number_of(in).number;
    m.file_source = trimmed_text(at("fileSource"));
    m.header_twd = angle_of(at("headerTwd"));
    m.wind_provenance = object_copy(at("windProvenance"));
    m.course_corrections = read_record<log_metadata::Course>(at("courseCorrections"));
    m.race_type = text_or_default(at("raceType"), "");
    // Rounded to a whole number, though the field itself is a double.
    if (auto start = rounded_optional_number(at("raceStartTime"))) m.race_start_time = static_cast<double>(*start);
    m.port_start_lat = optional_number(at("portStartLat"));
    m.port_start_lon = optional_number(at("portStartLon"));
    m.stbd_start_lat = optional_number(at("stbdStartLat"));
    m.stbd_start_lon = optional_number(at("stbdStartLon"));
    m.race_cut_finish_boundary = read_record<log_metadata::RaceCutFinishGap>(at("raceCutFinishBoundary"));
    m.imported_start_events = object_copy(at("importedStartEvents"));
    // The second key is a fallback, used only when the first holds no object.
    if (!m.imported_start_events) m.imported_start_events = object_copy(at("vkxStartEvents"));
    m.bearing_source_metadata = bearing_source_of(at("bearingSourceMetadata"));
    m.time_zone = text_or_default(at("timeZone"), "UTC");
    m.source_type = text_or_default(at("sourceType"), "file");
    {
        const Value* original = at("originalFileName");
        const Value* fallback = at("fileName");
        m.original_file_name = truthy(original) ? trim(value_text(*original))
                               : truthy(fallback) ? trim(value_text(*fallback))
                                                  : std::string();
    }
    m.metadata_schema_version = schema_version_of(at("metadataSchemaVersion"));
    m.sw2_metadata_signature = trimmed_text(at("sw2MetadataSignature"));
    m.sailing_class = text_or_default(at("sailingClass"), "unknown");
    m.gps_device_offset_from_bow_m = offset_of(at("gpsDeviceOffsetFromBowM"));
    m.comments = text_or_default(at("comments"), "");
    m.vakaros_race_identity = vakaros_identity_of(at("vakarosRaceIdentity"));
    m.is_sail_gp_csv = truthy(at("isSailGpCsv"));
    m.sail_gp_session_id = trimmed_text(at("sailGpSessionId"));
    m.sail_gp_config_id = trimmed_text(at("sailGpConfigId"));
    m.sail_gp_venue = trimmed_text(at("sailGpVenue"));
    m.sail_gp_session_type = trimmed_text(at("sailGpSessionType"));
    m.sail_gp_performance_polar_id = trimmed_text(at("sailGpPerformancePolarId"));
    m.sail_gp_frequency = trimmed_text(at("sailGpFrequency"));
    m.sail_gp_polar_number = trimmed_text(at("sailGpPolarNumber"));
    m.sail_gp_wing_type = trimmed_text(at("sailGpWingType"));
    m.sail_gp_board_type = trimmed_text(at("sailGpBoardType"));
    m.sail_gp_rudder_type = trimmed_text(at("sailGpRudderType"));
    m.sail_gp_wing_config_number = rounded_optional_number(at("sailGpWingConfigNumber"));
    m.sail_gp_board_selection_number = rounded_optional_number(at("sailGpBoardSelectionNumber"));
    m.sail_gp_rudder_selection_number = rounded_optional_number(at("sailGpRudderSelectionNumber"));
    m.sail_gp_tws_kmh_median = optional_number(at("sailGpTwsKmhMedian"));
    m.sail_gp_tws_kmh_p125 = optional_number(at("sailGpTwsKmhP125"));
    m.sail_gp_tws_kmh_p875 = optional_number(at("sailGpTwsKmhP875"));
    m.sail_gp_tws_kmh_buckets = text_list(at("sailGpTwsKmhBuckets"));
    m.sail_gp_tws_kmh_bucket_summary = trimmed_text(at("sailGpTwsKmhBucketSummary"));
    m.load_mode = text_or_default(at("loadMode"), "");
    m.created_at = plain_number(at("createdAt"));
    m.start_ts = plain_number(at("startTs"));
    m.end_ts = plain_number(at("endTs"));
    {
        const Value* open = at("isOpen");
        // Only a real false closes the log; a missing key, null, 0 or the text "false" leaves it
        // open.
        m.is_open = !(open != nullptr && open->is_bool() && !open->as_bool());
    }

    // Race lines: the stored record when it is canonical; none for an ordinary event log;
    // otherwise the lines built from the separate start-line fields.
    if (const Value* stored = at("raceLines")) m.race_lines = lines::parse_race_lines(*stored);
    if (!m.race_lines) {
        // Start events with neither a race type nor a usable race number mark such a log, and it
        // gets no lines derived from its start fields.
        const bool ordinary_event_log = m.imported_start_events.has_value() &&
                                        trimmed_text(at("raceType")).empty() &&
                                        !positive_whole_number(at("raceNumber")).has_value();
        if (!ordinary_event_log) {
            // Relies on the start time and the four coordinates set above, so this step must stay
            // after them.
            m.race_lines = lines::synthesize_legacy_race_lines(m.race_start_time, m.port_start_lat, m.port_start_lon,
                                                               m.stbd_start_lat, m.stbd_start_lon);
        }
    }
    return m;
}

// Keys missing from the patch keep their current value, while a null overwrites it and is then
// read like any null. The merge is shallow: a nested object in the patch replaces the old one
// whole. A patch that is not an object changes nothing before the final normalisation.
LogMetadata normalize_log_metadata_patch(const LogMetadata& current, const json::Value& patch) {
    Value base = json::encode_value(current);
    if (!base.is_object()) base = Value::object();
    if (patch.is_object()) {
        // Sorting first leaves one member per key, so the last duplicate is the one applied.
        Value sorted = patch.kind() == Value::Kind::ordered_object ? Value(patch).to_sorted_object() : patch;
        for (const json::Member& entry : sorted.members()) base.set(entry.first, entry.second);
    }
    // The merged whole is normalised again, not just the patched keys, because values such as the
    // boat number depend on several fields.
    return normalize_log_metadata(base);
}

std::string_view boat_number_source(const json::Value& input) {
    // The returned view refers to a string literal, so it outlives the temporary sorted copy.
    if (input.kind() == Value::Kind::ordered_object) return boat_number_of(Value(input).to_sorted_object()).source;
    return boat_number_of(input).source;
}

}  // namespace tillerwise::core::log_metadata

// The compiled codecs of the records of log_metadata.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(log_metadata::VakarosRaceIdentity, read_value);
TW_JSON_CODECS(log_metadata::LogMetadata, read_text, read_value, write_text, to_value);
}  // namespace tillerwise::core::json
