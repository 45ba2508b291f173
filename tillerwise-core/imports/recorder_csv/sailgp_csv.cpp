/*
 * Turns a SailGP telemetry table into a CsvImportSpec and hands it to the shared CSV result
 * assembly. The public entry points differ in who holds the text, and they all end in
 * read_sailgp_csv_import. That function checks the column signature, then picks the speed source,
 * the gain of each column and the session metadata. The metadata scan reads data rows too, so it
 * has to finish before the assembly starts, because the text may be given back while the assembly
 * reads its rows.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"
#include "text/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::imports {

namespace {

const std::string kSailGpLabel = "SailGP CSV";
// Knots per km/h: a cell of 20 km/h becomes about 10.8 knots.
constexpr float kSailGpKmhToKnots = 0.5399569869041443f;
// Marks an absent column. It must be tested before any arithmetic, since adding 1 to it wraps to
// 0.
constexpr std::size_t kSailGpNoColumn = std::numeric_limits<std::size_t>::max();

// Exact match, and the first of several equal keys wins.
std::size_t sailgp_key_index(const std::vector<std::string>& keys, std::string_view key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.end() ? kSailGpNoColumn : static_cast<std::size_t>(it - keys.begin());
}

// A finite decimal rounded half away from zero; null when it is no number or does not fit a
// signed 64-bit integer.
json::Value sailgp_rounded_integer(const std::optional<std::string>& text) {
    // An absent text gives null as well, so a column without a value stays distinct from one that
    // holds 0.
    if (!text) return json::Value();
    const std::optional<double> v = text::parse_double(*text);
    if (!v || !std::isfinite(*v)) return json::Value();
    // 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(*v);
    // The bound is 2^63. The test comes before the cast because converting a double outside the
    // int64_t range is undefined behaviour.
    if (!(std::fabs(rounded) < 9223372036854775808.0)) return json::Value();
    return json::Value::signed_integer(static_cast<int64_t>(rounded));
}

json::Value sailgp_text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

// One matching key is enough, so a file with part of the telemetry passes. The comparison is
// exact, so the keys must already be in canonical form.
bool has_sailgp_columns(const std::vector<std::string>& keys) {
    static constexpr std::string_view kSignature[] = {
        "angle_ca1_deg", "boat_speed",  "boat_speed_km_h_1", "tws_sgp_km_h_1", "aws_sgp_km_h_1",
        "awa_sgp_deg",   "trk_race_num", "trk_race_num_unk", "trk_leg_num",    "trk_leg_num_unk"};
    return std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
        return std::find(std::begin(kSignature), std::end(kSignature), key) != std::end(kSignature);
    });
}

bool is_core_position_column(std::string_view key) { return is_core_field_key(key); }

GainByKey filter_sailgp_gains(const GainByKey& gains) {
    GainByKey out;
    for (const auto& [key, gain] : gains) {  // byte order of the original keys
        // Gains are stored under the normalised key, the same form sailgp_column_gain looks up, so
        // the spelling in the request need not equal the one in the file.
        std::string normalized = normalize_field_key(key);
        if (normalized.empty() || !std::isfinite(gain) || is_core_position_column(normalized)) continue;
        // A gain this close to 1 is dropped, and the lookup then answers exactly 1. 1.0000005 is
        // dropped while 1.001 stays.
        if (!(std::fabs(static_cast<double>(gain) - 1.0) > 0.000001)) continue;
        out.emplace(std::move(normalized), gain);  // an earlier key of the same form stays
    }
    return out;
}

float sailgp_column_gain(const GainByKey& gains, std::string_view key) {
    const auto it = gains.find(normalize_field_key(key));
    return it == gains.end() ? 1.0f : it->second;
}

std::optional<std::string> sailgp_frequency_from_file_name(std::string_view file_name) {
    // Works on a lower-case copy in which space, hyphen and dot have become underscores, so one
    // separator is left to split on. "race_3_25Hz.csv" turns into the pieces "race", "3", "25hz"
    // and "csv"; the first piece that states a rate is the answer.
    std::string name(trim_text(file_name));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ' || c == '-' || c == '.') c = '_';
    }
    std::size_t start = 0;
    // The bound is inclusive so that an empty last piece still ends the loop: start then equals
    // the size, and the next start lies past it.
    while (start <= name.size()) {
        std::size_t end = name.find('_', start);
        if (end == std::string::npos) end = name.size();
        std::string_view piece = std::string_view(name).substr(start, end - start);
        start = end + 1;
        if (piece == "1s") return std::string("1HZ");
        // A bare "hz" has no number in front and is passed over, which also keeps the substr below
        // within the piece.
        if (piece.size() <= 2 || piece.substr(piece.size() - 2) != "hz") continue;
        if (piece.size() == 3 && (piece[0] == '+' || piece[0] == '-')) continue;
        // One leading plus sign is accepted, so "+25hz" reads as 25.
        if (piece[0] == '+') piece.remove_prefix(1);
        const std::string_view digits = piece.substr(0, piece.size() - 2);
        if (digits.empty()) continue;
        uint64_t value = 0;
        bool ok = true;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // Checked after every digit, so the 64-bit value cannot overflow however long the
            // digits run; a rate above 32 bits disqualifies the piece.
            if (value > 4294967295ull) {
                ok = false;
                break;
            }
        }
        // A piece that fails does not end the search: "0hz_10hz" still gives "10HZ".
        if (!ok || value == 0) continue;
        // Printed from the number, so leading zeros vanish: "025hz" gives "25HZ".
        return std::to_string(value) + "HZ";
    }
    return std::nullopt;
}

json::Value sailgp_source_metadata(const TextLines& lines, std::size_t header_line_index,
                                   const std::vector<std::string>& keys, std::string_view file_name) {
    // The enumerators index kColumns, index and value alike, so an entry added here needs its
    // column name at the same place in kColumns.
    enum Source { boat, session_id, config_id, polar_id, wing, polar_sel, board, rudder, venue, session_type, kCount };
    static constexpr std::string_view kColumns[kCount] = {
        "boat",          "session_id",          "config_id",      "performance_polar_id", "wing_config_unk",
        "polar_selection_unk", "md4_sel_db_unk", "md4_sel_rud_unk", "venue",                "session_type"};
    std::size_t index[kCount];
    // Counts the present columns that have no value yet. The row scan stops when it reaches 0, and
    // does not start when none of the columns is in the header.
    std::size_t pending = 0;
    // One past the rightmost wanted column, handed to split as the number of fields needed. With
    // wanted columns at 2 and 7 it is 8.
    std::size_t fields_needed = 0;
    for (int s = 0; s < kCount; ++s) {
        index[s] = sailgp_key_index(keys, kColumns[s]);
        if (index[s] != kSailGpNoColumn) {
            ++pending;
            fields_needed = std::max(fields_needed, index[s] + 1);
        }
    }
    std::optional<std::string> value[kCount];
    CsvFields fields;
    for (std::size_t i = header_line_index + 1; pending > 0 && i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (trim_text(line).empty()) continue;
        fields.split(line, ',', fields_needed);
        for (int s = 0; s < kCount; ++s) {
            // Skips columns the file lacks, columns already answered and rows too short to reach
            // the column. The columns fill independently: a venue from row 1 can stand beside a
            // session type from row 40.
            if (index[s] == kSailGpNoColumn || value[s] || index[s] >= fields.size()) continue;
            const std::string_view cell = trim_text(fields[index[s]]);
            if (cell.empty()) continue;
            value[s] = std::string(cell);
            --pending;
        }
    }
    const std::optional<std::string> frequency = sailgp_frequency_from_file_name(file_name);

    // The nested object holds the whole set. Several of its values are repeated below as top-level
    // keys, so a change to one of those has to be made in both places.
    json::Value meta = json::Value::object();
    meta.set("team", sailgp_text_or_null(value[boat]));
    meta.set("sessionId", sailgp_text_or_null(value[session_id]));
    meta.set("configId", sailgp_text_or_null(value[config_id]));
    meta.set("performancePolarId", sailgp_text_or_null(value[polar_id]));
    meta.set("wingConfigNumber", sailgp_rounded_integer(value[wing]));
    meta.set("polarSelectionNumber", sailgp_rounded_integer(value[polar_sel]));
    meta.set("boardSelectionNumber", sailgp_rounded_integer(value[board]));
    meta.set("rudderSelectionNumber", sailgp_rounded_integer(value[rudder]));
    meta.set("venue", sailgp_text_or_null(value[venue]));
    meta.set("sessionType", sailgp_text_or_null(value[session_type]));
    meta.set("frequency", sailgp_text_or_null(frequency));

    json::Value out = json::Value::object();
    // States that the header has the column, even when all its cells are blank and "team" is null.
    out.set("sailGpBoatColumnPresent", json::Value::boolean(index[boat] != kSailGpNoColumn));
    out.set("sailGpConfigId", sailgp_text_or_null(value[config_id]));
    out.set("sailGpPerformancePolarId", sailgp_text_or_null(value[polar_id]));
    out.set("sailGpWingConfigNumber", sailgp_rounded_integer(value[wing]));
    out.set("sailGpBoardSelectionNumber", sailgp_rounded_integer(value[board]));
    out.set("sailGpRudderSelectionNumber", sailgp_rounded_integer(value[rudder]));
    out.set("sailGpSourceMeta", std::move(meta));
    return out;
}

namespace {

// How the text of the bytes is given back as it is read: not at all, as the caller's vector it
// gave up, or as a mapping of a file.
enum class TextRelease { kept, owned, mapped };

// `owned`, with TextRelease::owned, is the vector of `bytes`.
Result<NativeImportParseResult> read_sailgp_csv_import(std::span<const uint8_t> bytes, TextRelease release,
                                                       std::vector<uint8_t>* owned, std::string_view file_name,
                                                       std::optional<json::Value> caller_metadata_patch,
                                                       const GainByKey& add_gain_by_key) {
    // Nothing is released before this has succeeded: a source that cannot be read returns its
    // message at once.
    CsvSource source;
    if (auto failure = read_csv_source(bytes, kSailGpLabel, source, release == TextRelease::mapped)) {
        return err(std::move(*failure));
    }
    const std::vector<std::string>& fields = source.header_fields;
    CsvImportSpec spec;
    spec.header_keys = collect_canonical_column_keys(fields);
    // Refers to the vector inside spec, so it must not be used once spec has been moved into the
    // assembly.
    const std::vector<std::string>& keys = spec.header_keys;
    if (!has_sailgp_columns(keys)) return err("CSV is not SailGP CSV: missing SailGP column signature.");
    const GainByKey gains = filter_sailgp_gains(add_gain_by_key);

    // Stays null when the header has neither "sog" nor one of the two km/h columns, and the
    // diagnostics then report no source key.
    json::Value sog_source;
    if (sailgp_key_index(keys, "sog") != kSailGpNoColumn) {
        sog_source = json::Value::string("sog");
    } else {
        // Tried in order of preference, and the first column present wins. It is added as a
        // derived "sog" column in knots, while the source column keeps its own key.
        for (const std::string_view fallback : {"boat_speed_km_h_1", "gps_sog_km_h_1"}) {
            const std::size_t column = sailgp_key_index(keys, fallback);
            if (column == kSailGpNoColumn) continue;
            sog_source = json::Value::string(std::string(fallback));
            spec.extra_columns.push_back(DerivedColumn{"sog", column, kSailGpKmhToKnots});
            break;
        }
    }
    for (DerivedColumn& derived : derive_sog_cog_columns(keys, fields, true)) {
        spec.extra_columns.push_back(std::move(derived));
    }
    spec.scales.reserve(keys.size());
    // One scale for each header key, in header order, with 1 for columns that have no gain.
    for (const std::string& key : keys) spec.scales.push_back(sailgp_column_gain(gains, key));

    spec.reader_metadata = sailgp_source_metadata(source.lines, source.header_index, keys, file_name);
    spec.reader_metadata.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt}}));
    spec.extra_diagnostics = json::Value::object();
    spec.extra_diagnostics.set("sailGpSogSourceKey", std::move(sog_source));
    spec.extra_diagnostics.set("sailGpSogUnit", json::Value::string("knots"));
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {"sailgp-csv", "sailgp", kSailGpLabel, "isSailGpCsv"};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::numeric_auto};
    spec.header_line_index = source.header_index;
    // The owned vector is dereferenced in this mode alone, so the other two entry points can pass
    // a null pointer.
    if (release == TextRelease::owned) spec.release_text = release_read_text(*owned, source);
    if (release == TextRelease::mapped) spec.release_text = release_mapped_text(bytes, source);
    return build_csv_import_result(source.lines, file_name, std::move(spec));
}

}  // namespace

// The caller's vector stays whole; no release hook is set.
Result<NativeImportParseResult> parse_sailgp_csv_import(const std::vector<uint8_t>& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch,
                                                        const GainByKey& add_gain_by_key) {
    return read_sailgp_csv_import(bytes, TextRelease::kept, nullptr, file_name, std::move(caller_metadata_patch),
                                  add_gain_by_key);
}

Result<NativeImportParseResult> parse_sailgp_csv_import(std::vector<uint8_t>&& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch,
                                                        const GainByKey& add_gain_by_key) {
    // The span and the pointer name the same vector. The caller must not rely on its contents
    // afterwards.
    return read_sailgp_csv_import(bytes, TextRelease::owned, &bytes, file_name, std::move(caller_metadata_patch),
                                  add_gain_by_key);
}

Result<NativeImportParseResult> parse_mapped_sailgp_csv_import(std::span<const uint8_t> bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch,
                                                               const GainByKey& add_gain_by_key) {
    return read_sailgp_csv_import(bytes, TextRelease::mapped, nullptr, file_name, std::move(caller_metadata_patch),
                                  add_gain_by_key);
}

}  // namespace tillerwise::core::imports
