/*
 * Reads TF35 logs in two layouts, chosen by scanning the lines for a field that begins with
 * "es_in_". The current layout goes straight to the shared result assembly, with start sets
 * computed from its time-to-gun and line-end columns as metadata. The historical layout is first
 * rewritten into canonical CSV text with date and hour joined, then parsed from that text with the
 * default metadata alone. Both share the profile, the key lookup and the default patch. Lines are
 * views of the input bytes or of a decoded copy, so that storage must outlive the parsing.
 */
#include "imports/csv/tf35_csv.hpp"

#include "base/saturating.hpp"
#include "imports/csv/canonical_csv.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/timestamp_text.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

namespace tillerwise::core::imports {

namespace {

const std::string kTf35Label = "TF35 CSV";
// Stands for "no such column". It has to be tested before any arithmetic, since adding 1 to it
// wraps to 0.
constexpr std::size_t kTf35NoColumn = std::numeric_limits<std::size_t>::max();

// Compared with keys after aliasing, so a header that says "lat" or "bsp" still meets "latitude"
// or "sog".
constexpr std::string_view kSignature[] = {"timestamp",  "latitude",   "longitude", "sog",     "tws",
                                           "twd",        "cog",        "heightport", "heightstbd",
                                           "portlat",    "portlon",    "stbdlat",   "stbdlon"};

// The result may be a view into the argument, so it has to be copied while the argument's text
// still exists. tf35_header_keys does so within a single expression.
std::string_view current_layout_alias(std::string_view key) {
    if (key == "lat") return "latitude";
    if (key == "lon") return "longitude";
    if (key == "bsp") return "sog";
    if (key == "roll") return "heel";
    if (key == "heading") return "cog";
    if (key == "isodatetimeutc") return "timestamp";
    return key;
}

// With duplicate keys the first column wins.
std::size_t tf35_key_index(const std::vector<std::string>& keys, std::string_view key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.end() ? kTf35NoColumn : static_cast<std::size_t>(it - keys.begin());
}

CsvReaderProfile tf35_profile() { return {"tf35-csv", "tf35_csv", kTf35Label, "isTf35Csv"}; }

// Whether a field of the line, split on its own delimiter and normalised, begins with "es_in_".
// Without a quote, such a field shows "es" (any case) in the raw line, so other lines are passed
// over unsplit.
bool tf35_line_has_historical_field(std::string_view line) {
    bool maybe = line.find('"') != std::string_view::npos;
    for (std::size_t i = 0; !maybe && i + 1 < line.size(); ++i) {
        // Setting bit 0x20 folds ASCII upper case to lower case, so "ES", "Es" and "es" all match.
        // The bound i + 1 < size keeps the second character inside the line, also for an empty
        // one.
        maybe = (line[i] | 0x20) == 'e' && (line[i + 1] | 0x20) == 's';
    }
    if (!maybe) return false;
    for (const std::string& field : split_delimited_line(line, detect_csv_delimiter(line))) {
        const std::string key = normalize_field_key(field);
        if (key.size() >= 6 && key.compare(0, 6, "es_in_") == 0) return true;
    }
    return false;
}

// The row that supplies a start set so far: its time, its distance to the start time and the
// two line ends.
struct Tf35Candidate {
    int64_t ts = 0;
    double offset_ms = 0.0;
    double port_lat = 0.0, port_lon = 0.0, stbd_lat = 0.0, stbd_lon = 0.0;
};

json::Value tf35_endpoint(std::string_view side, int64_t ts, double lat, double lon) {
    json::Value out = json::Value::object();
    out.set("side", json::Value::string(std::string(side)));
    out.set("ts", json::Value::signed_integer(ts));
    out.set("lat", json::Value::floating(lat));
    out.set("lon", json::Value::floating(lon));
    return out;
}

// Latitude 0 with longitude 0 counts as an unset position and is refused, while 0 in just one of
// the two passes. A NaN fails the range comparisons as well.
bool tf35_valid_end(double lat, double lon) {
    return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 && !(lat == 0.0 && lon == 0.0);
}

// Tries the timestamp kinds by their enum number and takes the first that parses. The numbering of
// TimestampKind therefore decides how an ambiguous cell is read, and a kind numbered above 5 is
// not tried here.
std::optional<int64_t> tf35_row_time(std::string_view cell) {
    for (uint8_t kind = 0; kind <= 5; ++kind) {
        if (auto ms = parse_timestamp_kind(cell, static_cast<TimestampKind>(kind))) return ms;
    }
    return std::nullopt;
}

// Nearest integer, halves away from zero; nothing when it does not fit a signed 64-bit integer.
std::optional<int64_t> tf35_rounded(double v) {
    const double r = std::round(v);
    // The limit is 2^63. The comparison is negated so that NaN is refused too; casting such a
    // value to int64_t would be undefined.
    if (!(std::fabs(r) < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(r);
}

}  // namespace

std::vector<std::string> tf35_header_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) keys.emplace_back(current_layout_alias(normalize_field_key(field)));
    return keys;
}

// Order and additional columns do not matter; one missing signature key is enough to fail.
bool has_tf35_columns(const std::vector<std::string>& keys) {
    return std::all_of(std::begin(kSignature), std::end(kSignature), [&keys](std::string_view wanted) {
        return std::find(keys.begin(), keys.end(), wanted) != keys.end();
    });
}

std::vector<std::string> historical_tf35_header_keys(const std::vector<std::string>& fields) {
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"date", "timestamp"},
        {"es_in_ahrs_heel", "heel"},
        {"es_in_ahrs_trim", "pitch"},
        {"es_in_gps_rmc_sog", "sog"},
        {"es_in_gps_rmc_cog_t", "cog"},
        {"es_in_gps_rmc_latitude", "latitude"},
        {"es_in_gps_rmc_longitude", "longitude"},
    };
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) {
        std::string key = normalize_field_key(field);
        const auto alias = std::find_if(std::begin(kAliases), std::end(kAliases),
                                        [&key](const auto& entry) { return entry.first == key; });
        // The full-name aliases are tried before the prefix is cut. Otherwise "es_in_gps_rmc_sog"
        // would become "gps_rmc_sog" and not be found as "sog". An unlisted "es_in_abc" becomes
        // "abc", and a key without the prefix passes unchanged.
        if (alias != std::end(kAliases)) {
            key = std::string(alias->second);
        } else if (key.compare(0, 6, "es_in_") == 0) {
            key.erase(0, 6);
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

json::Value tf35_value_registry_patches() {
    static constexpr std::pair<std::string_view, std::string_view> kHeights[] = {
        {"heightport", "Height Port"}, {"heightstbd", "Height Stbd"}, {"heightww", "Height WW"}, {"heightlw", "Height LW"}};
    json::Array out;
    for (const auto& [key, name] : kHeights) {
        json::Value patch = json::Value::object();
        patch.set("showname", json::Value::string(std::string(name)));
        patch.set("abbreviation", json::Value::string(std::string(name)));
        patch.set("units", json::Value::string("m"));
        patch.set("digitsshow", json::Value::string("2"));
        json::Value entry = json::Value::object();
        entry.set("key", json::Value::string(std::string(key)));
        entry.set("patch", std::move(patch));
        out.push_back(std::move(entry));
    }
    return json::Value::array(std::move(out));
}

json::Value tf35_default_metadata_patch() {
    json::Value out = json::Value::object();
    out.set("sailingClass", json::Value::string("TF35"));
    out.set("valueRegistryPatches", tf35_value_registry_patches());
    return out;
}

// Each usable row predicts a gun time from its own clock and countdown. Rows that agree on the
// start form one set, and the row closest in time to that start supplies the line ends. Rows with
// a missing or unreadable cell, an invalid line end or no readable time are passed over.
json::Value tf35_metadata_patch(const TextLines& lines, std::size_t header_line_index,
                                const std::vector<std::string>& keys) {
    json::Value out = tf35_default_metadata_patch();
    const std::size_t gun_col = tf35_key_index(keys, "timetogun");
    const std::size_t port_lat_col = tf35_key_index(keys, "portlat");
    const std::size_t port_lon_col = tf35_key_index(keys, "portlon");
    const std::size_t stbd_lat_col = tf35_key_index(keys, "stbdlat");
    const std::size_t stbd_lon_col = tf35_key_index(keys, "stbdlon");
    const std::size_t time_col = tf35_key_index(keys, "timestamp");
    const std::size_t columns[] = {gun_col, port_lat_col, port_lon_col, stbd_lat_col, stbd_lon_col, time_col};
    // Must come before the maximum is taken, because the missing-column value plus 1 would give 0
    // needed fields and the indexes below would run past the row.
    if (std::find(std::begin(columns), std::end(columns), kTf35NoColumn) != std::end(columns)) return out;
    // Highest column index plus one: if the last needed column is number 14 counted from 0, a row
    // needs 15 fields. Shorter rows are skipped, which keeps the indexing below in range.
    const std::size_t fields_needed = *std::max_element(std::begin(columns), std::end(columns)) + 1;

    // Keyed by start time in milliseconds, so rows that predict the same start compete for one
    // entry.
    std::map<int64_t, Tf35Candidate> sets;
    CsvFields fields;
    for (std::size_t i = header_line_index + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (trim_text(line).empty()) continue;
        fields.split(line, ',', fields_needed);
        if (fields.size() < fields_needed) continue;
        const std::optional<double> gun_s = finite_number_cell(fields[gun_col]);
        const std::optional<double> port_lat = finite_number_cell(fields[port_lat_col]);
        const std::optional<double> port_lon = finite_number_cell(fields[port_lon_col]);
        const std::optional<double> stbd_lat = finite_number_cell(fields[stbd_lat_col]);
        const std::optional<double> stbd_lon = finite_number_cell(fields[stbd_lon_col]);
        if (!gun_s || !port_lat || !port_lon || !stbd_lat || !stbd_lon) continue;
        if (!tf35_valid_end(*port_lat, *port_lon) || !tf35_valid_end(*stbd_lat, *stbd_lon)) continue;
        const std::optional<int64_t> ts = tf35_row_time(fields[time_col]);
        if (!ts) continue;

        // The countdown is in seconds and the row time in milliseconds. A row at 569,600 with 30 s
        // to go predicts 599,600; after the gun a negative countdown points back to the same
        // start.
        const double gun = static_cast<double>(*ts) + *gun_s * 1000.0;
        if (!std::isfinite(gun)) continue;
        // A prediction within 2 seconds of a full minute is moved onto it, so small clock
        // differences between rows do not split one start into several. Here 599,600 becomes
        // 600,000, while 595,000 is 5,000 away from the minute and stays as it is.
        const double minute = 60'000.0 * std::round(gun / 60'000.0);
        const std::optional<int64_t> start = tf35_rounded(std::fabs(minute - gun) <= 2'000.0 ? minute : gun);
        if (!start) continue;  // a gun time beyond the 64-bit range is unreadable
        const double offset = std::fabs(static_cast<double>(*ts) - static_cast<double>(*start));
        const auto found = sets.find(*start);
        // Keeps the row nearest the start. For start 600,000 a row at 570,600 (offset 29,400)
        // replaces one at 569,600 (offset 30,400). On a tie the row read first stays, for example
        // one second before against one second after the gun.
        if (found != sets.end() && found->second.offset_ms <= offset) continue;

        sets[*start] = Tf35Candidate{*ts, offset, *port_lat, *port_lon, *stbd_lat, *stbd_lon};
    }

    json::Array race_sense;  // the map keeps them in ascending start time
    race_sense.reserve(sets.size());
    for (const auto& [start, c] : sets) {
        json::Value set = json::Value::object();
        set.set("sourceMode", json::Value::string("tf35"));
        set.set("startTime", json::Value::signed_integer(start));
        set.set("port", tf35_endpoint("port", c.ts, c.port_lat, c.port_lon));
        set.set("stbd", tf35_endpoint("stbd", c.ts, c.stbd_lat, c.stbd_lon));
        set.set("midpoint", vkx_midpoint_value(c.port_lat, c.port_lon, c.stbd_lat, c.stbd_lon));
        json::Value offsets = json::Value::object();
        // Both ends come from the same row, so they carry the same offset.
        offsets.set("port", json::Value::floating(c.offset_ms));
        offsets.set("stbd", json::Value::floating(c.offset_ms));
        set.set("offsetsMs", std::move(offsets));
        race_sense.push_back(std::move(set));
    }
    // The earliest start is the default set. It is copied here because the array is moved into the
    // events further down. Without any set it is null, the start fields of the patch stay unset
    // and "raceSense" is an empty array.
    json::Value default_set = race_sense.empty() ? json::Value() : race_sense.front();
    if (default_set.is_object()) {
        // Looks up one coordinate of one line end and returns a copy, or null when either level is
        // absent. It refers to default_set, so it has to be used before that value is moved into
        // the events.
        const auto member = [&default_set](std::string_view side, std::string_view key) {
            const json::Value* end = default_set.find(side);
            const json::Value* v = end == nullptr ? nullptr : end->find(key);
            return v == nullptr ? json::Value() : *v;
        };
        const json::Value* start = default_set.find("startTime");
        out.set("raceStartTime", start == nullptr ? json::Value() : *start);
        out.set("portStartLat", member("port", "lat"));
        out.set("portStartLon", member("port", "lon"));
        out.set("stbdStartLat", member("stbd", "lat"));
        out.set("stbdStartLon", member("stbd", "lon"));
    }
    json::Value events = json::Value::object();
    events.set("raceSense", json::Value::array(std::move(race_sense)));
    events.set("manual", json::Value::array());
    events.set("defaultStartSet", std::move(default_set));
    out.set("vkxStartEvents", std::move(events));
    return out;
}

namespace {

Result<NativeImportParseResult> parse_tf35_current_layout(const TextLines& lines, std::string_view file_name,
                                                          std::optional<json::Value> caller_metadata_patch) {
    const std::optional<std::size_t> header = find_csv_header_line(lines);
    if (!header) return err(kTf35Label + " header row not found.");
    // The width is checked on the raw line, before the split creates a string for each field.
    if (auto wide = refuse_wide_csv_header(kTf35Label, lines[*header], ',')) return err(std::move(*wide));
    const std::vector<std::string> fields = split_csv_line(lines[*header]);
    CsvImportSpec spec;
    spec.header_keys = tf35_header_keys(fields);
    if (!has_tf35_columns(spec.header_keys)) return err("CSV is not TF35 CSV: missing TF35 column signature.");
    spec.scales.assign(fields.size(), 1.0f);
    // The line ends describe the start line and not the boat's track, so they are kept out of the
    // value columns. tf35_metadata_patch still reads them, because it works on the lines and the
    // full key list.
    spec.excluded_keys = {"portlat", "portlon", "stbdlat", "stbdlon"};
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, fields, false);
    // This is a pass of its own over the rows, separate from the one that builds the result.
    spec.reader_metadata = tf35_metadata_patch(lines, *header, spec.header_keys);
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = tf35_profile();
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::numeric_auto};
    spec.header_line_index = *header;
    return build_csv_import_result(lines, file_name, std::move(spec));
}

// Rewrites the table into canonical CSV in memory and lets the canonical parser do the rest. No
// start sets are computed for this layout; the metadata is the class and the height patches.
Result<NativeImportParseResult> parse_tf35_historical_layout(const TextLines& lines, std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch) {
    std::optional<std::size_t> header;
    char delimiter = ',';
    std::vector<std::string> fields;
    // The header is the first line, neither blank nor "#", that has the GPS latitude field. The
    // delimiter is detected anew for each candidate, so a title line with other punctuation does
    // not fix it for the table.
    for (std::size_t i = 0; i < lines.size() && !header; ++i) {
        const std::string_view trimmed = trim_text(lines[i]);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const char d = detect_csv_delimiter(lines[i]);
        std::vector<std::string> candidate = split_delimited_line(lines[i], d);
        const bool has_latitude = std::any_of(candidate.begin(), candidate.end(), [](const std::string& field) {
            return normalize_field_key(field) == "es_in_gps_rmc_latitude";
        });
        if (!has_latitude) continue;
        header = i;
        delimiter = d;
        fields = std::move(candidate);
    }
    if (!header) return err(std::string("Historical TF35 CSV header row was not found."));
    if (auto wide = refuse_wide_csv_header("Historical TF35 CSV", lines[*header], delimiter)) {
        return err(std::move(*wide));
    }
    const std::vector<std::string> keys = historical_tf35_header_keys(fields);
    // The "date" field has already been renamed to "timestamp" by the key mapping, hence the
    // lookup under that name and the message about the date.
    const std::size_t date_col = tf35_key_index(keys, "timestamp");
    if (date_col == kTf35NoColumn) return err(std::string("Historical TF35 CSV is missing date."));
    const std::size_t hour_col = tf35_key_index(keys, "hour");
    if (hour_col == kTf35NoColumn) return err(std::string("Historical TF35 CSV is missing hour."));
    if (!find_core_csv_columns(keys)) return err(std::string("Historical TF35 CSV is missing GPS latitude/longitude."));

    std::string canonical;
    append_csv_row(canonical, keys);
    uint32_t rows = 0;
    // The row's cells are views of the line but the joined date and hour.
    std::vector<std::string_view> row;
    std::string date_time;
    CsvFields split;
    for (std::size_t i = *header + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (trim_text(line).empty()) continue;
        split.split(line, delimiter);
        row = split.views();
        if (date_col < row.size()) {
            // A row that ends before the hour column is joined with an empty time. A row that ends
            // before the date column is written as it stands.
            date_time = join_date_and_time(row[date_col], hour_col < row.size() ? row[hour_col] : std::string_view());
            // The cell becomes a view of date_time, which the next row overwrites, so the row has
            // to be appended to the text before the loop goes on.
            row[date_col] = date_time;
        }
        append_csv_row(canonical, row);
        saturating_increment(rows);
    }
    // Describes the source table, since the canonical text has its own header position and
    // delimiter. The header index counts from 0.
    json::Value source = json::Value::object();
    source.set("sourceHeaderLineIndex", json::Value::unsigned_integer(*header));
    source.set("canonicalizedRows", json::Value::unsigned_integer(rows));
    source.set("sourceDelimiter", json::Value::string(std::string(1, delimiter)));
    source.set("historicalAndroidTf35", json::Value::boolean(true));
    return parse_canonical_csv(tf35_profile(),
                               {TimestampKind::day_first_slash, TimestampKind::compact_year_first,
                                TimestampKind::iso_year_first},
                               CsvRowFlags{},
                               CanonicalCsvDocument{std::move(canonical), tf35_default_metadata_patch(), std::move(source)},
                               file_name, std::move(caller_metadata_patch));
}

}  // namespace

Result<NativeImportParseResult> parse_tf35_csv_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                      std::optional<json::Value> caller_metadata_patch) {
    if (bytes.empty()) return err(kTf35Label + " import bytes are empty.");
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string storage;
    // Valid UTF-8 leaves the storage empty and the lines view the caller's bytes without a copy.
    // Other input is decoded into storage, which is declared before the lines so that it outlives
    // them.
    if (!text::is_valid_utf8(view)) storage = decode_source_text(bytes);
    const TextLines lines(storage.empty() ? view : std::string_view(storage));
    // The historical test comes first and one matching field on any line decides it. A file in the
    // current layout is therefore scanned to its end before its header is looked for.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (tf35_line_has_historical_field(lines[i])) {
            return parse_tf35_historical_layout(lines, file_name, std::move(caller_metadata_patch));
        }
    }
    return parse_tf35_current_layout(lines, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
