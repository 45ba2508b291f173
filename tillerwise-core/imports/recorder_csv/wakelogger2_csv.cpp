/*
 * Reads a WakeLogger2 CSV from raw bytes into dense little-endian columns plus metadata and
 * diagnostics. The header reader runs first: it checks the text encoding, the # preamble and the
 * column names, and settles whether rows have 10 or 11 fields. The import then walks the lines
 * after the header, checks each one against that count, and appends its values to vectors that
 * share one row index. The first fault ends the import with an error naming the field or line, so
 * no partial result is returned. Columns and JSON are built only after every row has passed and at
 * least one usable position is found.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"
#include "text/datetime_text.hpp"
#include "text/number_text.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <limits>
#include <variant>

namespace tillerwise::core::imports {

namespace {

constexpr std::string_view kWakeLogger2Columns[] = {"timestamp_utc", "latitude", "longitude", "altitude", "sog",
                                                    "cog",           "heading",  "heel",      "pitch",   "position_source"};
// The order must match fields 3 to 8 of a data line, because the import reads field 3 + v for name
// v: altitude is field 3, pitch field 8. The names also serve as output column keys and in error
// messages.
constexpr std::string_view kWakeLogger2ValueNames[] = {"altitude", "sog", "cog", "heading", "heel", "pitch"};
// Doubles from here on round to an infinite float.
constexpr double kWakeLogger2FloatOverflow = 3.4028235677973366e38;

std::string wakelogger2_missing(std::string_view key) {
    return "WakeLogger2 CSV missing required #" + std::string(key) + ": metadata field.";
}

// Only an absent value fails; a value that is present but empty passes. Callers here use just the
// success or failure and go on reading the preamble itself.
Result<std::string> require_preamble_value(const std::optional<std::string>& value, std::string_view key) {
    if (!value) return err(wakelogger2_missing(key));
    return *value;
}

// An optional "+" and ASCII digits, no larger than `max`.
std::optional<uint64_t> wakelogger2_unsigned(std::string_view text, uint64_t max) {
    // One sign is dropped at most, so "+5" gives 5, while "+" alone and "++5" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the value from wrapping, since it is never above max when
        // multiplied by ten. With max 255, "256" goes 2, 25, 256 and stops there; "0255" is
        // accepted as 255.
        if (value > max) return std::nullopt;
    }
    return value;
}

// Line indexes count from 0, while messages count from 1.
std::string wakelogger2_line(std::size_t line_index) { return std::to_string(line_index + 1); }

// Rows without a position hold NaN and fail the finite test. Exactly 0, 0 counts as no position,
// though a single zero coordinate is fine.
bool wakelogger2_usable_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

// Reads one optional float cell. An empty cell becomes NaN and so still takes up its row, while
// unreadable text is an error. The caller must have checked the field count, because the position
// is not checked here.
Result<float> parse_wakelogger2_number_cell(const CsvFields& fields, std::size_t position,
                                            std::size_t line_index, std::string_view name) {
    const std::string_view cell = trim_text(fields[position]);
    if (cell.empty()) return std::numeric_limits<float>::quiet_NaN();
    const std::optional<double> value = text::parse_double(cell);
    // The size limit is tested before the cast to float. "1e39" is a finite double but is refused
    // here instead of becoming an infinite float.
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= kWakeLogger2FloatOverflow) {
        return err("WakeLogger2 CSV line " + wakelogger2_line(line_index) + " " + std::string(name) +
                   " must be a finite number or empty.");
    }
    return static_cast<float>(*value);
}

// Appends the key and its column together, so both lists stay in the same order. The row count
// must equal the number of values, because it is written as the column length without a check.
void push_wakelogger2_value_column(std::string key, const std::vector<float>& values, uint32_t row_count,
                                   std::vector<std::string>& value_keys,
                                   std::vector<sw2::Sw2ValueColumnBytes>& value_columns) {
    sw2::Sw2ValueColumnBytes column;
    column.key = key;
    column.type = std::string(sw2::kSw2ScalarFloat32);
    column.bytes = f32_le_bytes(values);
    column.length = row_count;
    value_keys.push_back(std::move(key));
    value_columns.push_back(std::move(column));
}

// The milliseconds of a trimmed strict UTC time, or what is wrong with it.
std::variant<int64_t, std::string_view> wakelogger2_strict_utc(std::string_view trimmed) {
    // Only a capital Z at the very end passes; a numeric offset such as +00:00 is refused.
    if (trimmed.empty() || trimmed.back() != 'Z') return "must be UTC ISO 8601 with milliseconds and a Z suffix";
    const std::string_view body = trimmed.substr(0, trimmed.size() - 1);
    // The part after the last dot must be three digits: "10:00:00.123Z" gives "123" and passes,
    // ".12Z" fails. Without a dot the part is empty and fails the same size test.
    const std::size_t dot = body.rfind('.');
    const std::string_view millis = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (millis.size() != 3 || !digit(millis[0]) || !digit(millis[1]) || !digit(millis[2])) {
        return "must include exactly three millisecond digits";
    }
    // The date parser sees the text only after its ending has been checked, so a failure here
    // concerns the rest of the timestamp.
    const std::optional<int64_t> ms = text::parse_iso_datetime_ms(trimmed);
    if (!ms) return "has an invalid UTC ISO 8601 timestamp";
    return *ms;
}

json::Value wakelogger2_text(const std::optional<std::string>& text) { return json::Value::string(text.value_or("")); }

}  // namespace

// Wraps the strict check with a field name for the message. The row loop calls the strict check
// directly instead, because its messages need the line number.
Result<int64_t> parse_wakelogger2_utc_timestamp(std::string_view text, std::string_view field_name) {
    const std::string_view trimmed = trim_text(text);
    const std::variant<int64_t, std::string_view> read = wakelogger2_strict_utc(trimmed);
    if (const int64_t* ms = std::get_if<int64_t>(&read)) return *ms;
    return err("WakeLogger2 CSV " + std::string(field_name) + " " + std::string(std::get<std::string_view>(read)) +
               ": " + std::string(trimmed));
}

// The checks run in a fixed order, so a file with several faults reports the first: encoding,
// header row, type, version, the other preamble fields, then column names. On success the required
// preamble values are all present, the start time and logging rate are parsed, and the column
// count is 10 or 11.
Result<WakeLogger2Header> read_wakelogger2_header(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return err(std::string("WakeLogger2 CSV import bytes are empty."));
    WakeLogger2Header out;
    out.text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The search returns the text size when it finds nothing invalid, so any smaller value is the
    // offset of the bad byte.
    if (const std::size_t bad = text::find_invalid_utf8(out.text); bad != out.text.size()) {
        return err("WakeLogger2 CSV must be UTF-8 text: invalid UTF-8 sequence at byte offset " + std::to_string(bad));
    }
    out.lines = TextLines(out.text);
    const std::optional<std::size_t> header = find_csv_header_line(out.lines);
    if (!header) return err(std::string("WakeLogger2 CSV header row not found."));
    out.header_line_index = *header;
    out.preamble = parse_wakelogger_preamble(out.lines, *header);
    const WakeLoggerPreamble& p = out.preamble;

    if (!p.type) return err(wakelogger2_missing("Type"));
    if (*p.type != "WakeLogger2") return err(std::string("CSV is not WakeLogger2: exact #Type:WakeLogger2 metadata is required."));
    if (!p.format_version) return err(wakelogger2_missing("FormatVersion"));
    if (*p.format_version != "1") {
        return err("WakeLogger2 CSV FormatVersion " + *p.format_version + " is unsupported; supported version is 1.");
    }
    // The table holds pointers to the preamble's own values, so nothing is copied, and its order
    // decides which missing field is named first. The start time has to pass here before it is
    // dereferenced below.
    const std::pair<const std::optional<std::string>*, std::string_view> first_required[] = {
        {&p.session_id, "SessionID"}, {&p.team, "Team"}, {&p.boat_no, "BoatNo"},
        {&p.sailing_class, "Class"},  {&p.start_time, "StartTime"}};
    for (const auto& [value, key] : first_required) {
        if (auto r = require_preamble_value(*value, key); !r) return err(std::move(r).error());
    }
    auto start = parse_wakelogger2_utc_timestamp(*p.start_time, "StartTime");
    if (!start) return err(std::move(start).error());
    out.start_time_ms = *start;
    if (auto r = require_preamble_value(p.logging_hz, "LoggingHz"); !r) return err(std::move(r).error());
    // The limit makes the cast to 32 bits below lossless. "+10" is read as 10; "10.5" and
    // "4294967296" are refused. Zero parses, so it needs its own test.
    const std::optional<uint64_t> hz = wakelogger2_unsigned(*p.logging_hz, 4294967295ull);
    if (!hz) return err("WakeLogger2 CSV LoggingHz must be a positive integer: " + *p.logging_hz);
    if (*hz == 0) return err(std::string("WakeLogger2 CSV LoggingHz must be a positive integer."));
    out.logging_hz = static_cast<uint32_t>(*hz);
    const std::pair<const std::optional<std::string>*, std::string_view> last_required[] = {
        {&p.interpolation, "Interpolation"}, {&p.platform, "Platform"}, {&p.app_version, "AppVersion"}};
    for (const auto& [value, key] : last_required) {
        if (auto r = require_preamble_value(*value, key); !r) return err(std::move(r).error());
    }

    const std::vector<std::string> fields = split_delimited_line(out.lines[*header], ',');
    bool base_match = fields.size() >= 10;
    // The size test comes first and stops the loop, so a short header line is never indexed past
    // its end. Names are trimmed but must match in letter case and order.
    for (std::size_t i = 0; base_match && i < 10; ++i) base_match = trim_text(fields[i]) == kWakeLogger2Columns[i];
    if (base_match && fields.size() == 10) {
        out.column_count = 10;
    } else if (base_match && fields.size() == 11 && trim_text(fields[10]) == "gps_accuracy") {
        out.column_count = 11;
    } else {
        std::string names;
        for (const std::string_view name : kWakeLogger2Columns) {
            if (!names.empty()) names += ',';
            names += name;
        }
        return err("WakeLogger2 CSV header must exactly be: " + names +
                   "; FormatVersion 1 also permits gps_accuracy as the single trailing column.");
    }
    return out;
}

// Runs in three stages: read the header, check and collect all rows, then build the columns and
// JSON. Rows keep their file order; nothing here sorts them by time.
Result<NativeImportParseResult> parse_wakelogger2_csv_import(const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch) {
    auto header = read_wakelogger2_header(bytes);
    if (!header) return err(std::move(header).error());
    const WakeLogger2Header& h = *header;
    const bool with_accuracy = h.column_count == 11;

    // Index r means the same row in all of these vectors, so every accepted row must add one entry
    // to each. The accuracy vector is the exception and stays empty for a 10-column file.
    std::vector<double> times, lats, lons;
    std::vector<float> values[6];
    std::vector<float> sources, accuracy;
    // Indexed by the position_source code: 0 is reported as unavailable, 1 as gps and 2 as
    // interpolatedOrHeld.
    uint32_t counts[3] = {0, 0, 0};
    CsvFields fields;
    const double kNoPosition = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = h.header_line_index + 1; i < h.lines.size(); ++i) {
        const std::string_view line = h.lines[i];
        const std::string_view trimmed = trim_text(line);
        // Blank lines add no row, but they still count in the line numbers of messages, since
        // those come from the index in the file.
        if (trimmed.empty()) continue;
        const std::string n = wakelogger2_line(i);  // small enough to stay in the string's own buffer
        // Tested before splitting, so a late # line gets this message and not one about its field
        // count.
        if (trimmed.front() == '#') return err("WakeLogger2 CSV line " + n + " contains metadata after the data header.");
        fields.split(line, ',');
        // This must come before the cells are read, as the fixed positions up to 9, or 10 with
        // accuracy, are used below without another check.
        if (fields.size() != h.column_count) {
            return err("WakeLogger2 CSV line " + n + " must contain exactly " + std::to_string(h.column_count) +
                       " fields; found " + std::to_string(fields.size()) + ".");
        }
        const std::variant<int64_t, std::string_view> time = wakelogger2_strict_utc(trim_text(fields[0]));
        if (const std::string_view* what = std::get_if<std::string_view>(&time)) {
            return err("WakeLogger2 CSV line " + n + " timestamp_utc " + std::string(*what) + ": " +
                       std::string(trim_text(fields[0])));
        }

        double lat = kNoPosition, lon = kNoPosition;
        const std::string_view lat_text = trim_text(fields[1]);
        const std::string_view lon_text = trim_text(fields[2]);
        // An empty cell leaves its coordinate NaN. Whether that is allowed depends on
        // position_source, which is read next, so the texts are kept for that test.
        for (const auto& [cell, target] : {std::pair{lat_text, &lat}, std::pair{lon_text, &lon}}) {
            if (cell.empty()) continue;
            const std::optional<double> v = finite_number_cell(cell);
            if (!v) return err("WakeLogger2 CSV line " + n + " latitude and longitude must be finite numbers or empty.");
            *target = *v;
        }
        // The code is checked before it is used as an index into the counts. "3" exceeds the
        // second test and "300" the first limit; both give the same message.
        const std::optional<uint64_t> code = wakelogger2_unsigned(trim_text(fields[9]), 255);
        if (!code || *code > 2) return err("WakeLogger2 CSV line " + n + " position_source must be 0, 1, or 2.");
        // Code 0 demands both cells empty; codes 1 and 2 demand both filled, in range and not 0,
        // 0. A row with only a longitude therefore fails under every code. Exactly 90 or 180
        // degrees is accepted.
        if (*code == 0) {
            if (!lat_text.empty() || !lon_text.empty()) {
                return err("WakeLogger2 CSV line " + n +
                           " must leave latitude and longitude empty when position_source is 0.");
            }
        } else if (lat_text.empty() || lon_text.empty() || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0 ||
                   (lat == 0.0 && lon == 0.0)) {
            return err("WakeLogger2 CSV line " + n + " requires valid latitude and longitude when position_source is " +
                       std::to_string(*code) + ".");
        }
        times.push_back(static_cast<double>(std::get<int64_t>(time)));
        lats.push_back(lat);
        lons.push_back(lon);
        for (std::size_t v = 0; v < 6; ++v) {
            auto cell = parse_wakelogger2_number_cell(fields, 3 + v, i, kWakeLogger2ValueNames[v]);
            if (!cell) return err(std::move(cell).error());
            values[v].push_back(*cell);
        }
        // Stored as a float because the value columns are all float32; 0, 1 and 2 are exact in
        // that type.
        sources.push_back(static_cast<float>(*code));
        if (with_accuracy) {
            auto cell = parse_wakelogger2_number_cell(fields, 10, i, "gps_accuracy");
            if (!cell) return err(std::move(cell).error());
            accuracy.push_back(*cell);
        }
        saturating_increment(counts[*code]);
        // Stops at 4294967295 rows, which keeps the 32-bit row count below lossless.
        if (times.size() >= std::numeric_limits<uint32_t>::max()) {
            return err(std::string("WakeLogger2 CSV is too large to import."));
        }
    }
    if (times.empty()) return err(std::string("WakeLogger2 CSV contains no data rows."));
    // The row count stands for "none found", as it is one past the last index. A file whose rows
    // all have position_source 0 ends with that value and is refused, even though each row passed.
    std::size_t first_position = times.size();
    for (std::size_t r = 0; r < times.size(); ++r) {
        if (wakelogger2_usable_position(lats[r], lons[r])) {
            first_position = r;
            break;
        }
    }
    if (first_position == times.size()) return err(std::string("WakeLogger2 CSV contains no usable GPS positions."));

    NativeImportParseResult result;
    result.row_count = static_cast<uint32_t>(times.size());
    result.core_columns.ts = f64_le_bytes(times);
    result.core_columns.lat = f64_le_bytes(lats);
    result.core_columns.lon = f64_le_bytes(lons);
    // Keys and columns come out in a fixed order: the six measurements, position_source, then
    // gps_accuracy if present. That makes seven value columns for a 10-field file and eight for an
    // 11-field one.
    for (std::size_t v = 0; v < 6; ++v) {
        push_wakelogger2_value_column(std::string(kWakeLogger2ValueNames[v]), values[v], result.row_count,
                                      result.schema_columns, result.value_columns);
    }
    push_wakelogger2_value_column("position_source", sources, result.row_count, result.schema_columns,
                                  result.value_columns);
    if (with_accuracy) {
        push_wakelogger2_value_column("gps_accuracy", accuracy, result.row_count, result.schema_columns,
                                      result.value_columns);
    }

    const WakeLoggerPreamble& p = h.preamble;
    json::Value position_counts = json::Value::object();
    position_counts.set("unavailable", json::Value::unsigned_integer(counts[0]));
    position_counts.set("gps", json::Value::unsigned_integer(counts[1]));
    position_counts.set("interpolatedOrHeld", json::Value::unsigned_integer(counts[2]));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("WakeLogger2"));
    meta.set("headerTitle", json::Value::string(std::string(default_log_title())));
    meta.set("logName", json::Value::string(std::string(default_log_title())));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isWakeLogger2Csv", json::Value::boolean(true));
    meta.set("csvProviderId", json::Value::string("wakelogger2-csv"));
    meta.set("csvFormatId", json::Value::string("wakelogger2"));
    meta.set("sourceFormat", json::Value::string("wakelogger2_v1"));
    meta.set("sessionId", wakelogger2_text(p.session_id));
    meta.set("teamName", wakelogger2_text(p.team));
    meta.set("boatNo", wakelogger2_text(p.boat_no));
    // The text boatNo is always set; this number is added only when the text parses to 1 or more.
    // "12" yields both, "0" just the text.
    if (const std::optional<int64_t> number = text::parse_signed_decimal(p.boat_no.value_or("")); number && *number >= 1) {
        meta.set("boatNumber", json::Value::signed_integer(*number));
    }
    meta.set("sailingClass", wakelogger2_text(p.sailing_class));
    meta.set("startTime", wakelogger2_text(p.start_time));
    meta.set("startTimeMs", json::Value::signed_integer(h.start_time_ms));
    meta.set("loggingHz", json::Value::unsigned_integer(h.logging_hz));
    meta.set("interpolation", wakelogger2_text(p.interpolation));
    meta.set("platform", wakelogger2_text(p.platform));
    meta.set("appVersion", wakelogger2_text(p.app_version));
    meta.set("formatVersion", json::Value::unsigned_integer(1));
    // Times come from the first and last rows in the file, while the position comes from the first
    // usable row. With sources 0, 0, 1, firstTs is from row 0 and firstLat from row 2.
    meta.set("firstTs", json::Value::floating(times.front()));
    meta.set("lastTs", json::Value::floating(times.back()));
    meta.set("firstLat", json::Value::floating(lats[first_position]));
    meta.set("firstLon", json::Value::floating(lons[first_position]));
    // The counts are passed by copy here because the diagnostics need them again; the move further
    // down must stay their last use.
    meta.set("positionSourceCounts", position_counts);
    // The caller's patch is applied after all the fields above are set. Without one, a default
    // JSON value is passed instead.
    result.meta = apply_import_metadata_patch(std::move(meta), std::move(caller_metadata_patch).value_or(json::Value()));

    // Keeps the preamble values as text, beside the parsed ones in the metadata: a rate written
    // "+10" stays "+10" here and is the number 10 there.
    json::Value preamble = json::Value::object();
    preamble.set("type", wakelogger2_text(p.type));
    preamble.set("formatVersion", wakelogger2_text(p.format_version));
    preamble.set("sessionId", wakelogger2_text(p.session_id));
    preamble.set("team", wakelogger2_text(p.team));
    preamble.set("boatNo", wakelogger2_text(p.boat_no));
    preamble.set("class", wakelogger2_text(p.sailing_class));
    preamble.set("startTime", wakelogger2_text(p.start_time));
    preamble.set("loggingHz", wakelogger2_text(p.logging_hz));
    preamble.set("interpolation", wakelogger2_text(p.interpolation));
    preamble.set("platform", wakelogger2_text(p.platform));
    preamble.set("appVersion", wakelogger2_text(p.app_version));

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("wakelogger2_v1"));
    diagnostics.set("sourceDataRows", json::Value::unsigned_integer(result.row_count));
    diagnostics.set("headerLineIndex", json::Value::unsigned_integer(h.header_line_index));
    diagnostics.set("headerVariant", json::Value::string(with_accuracy ? "base_plus_gps_accuracy" : "base"));
    diagnostics.set("timestampFormat", json::Value::string("utc_iso_8601_milliseconds"));
    diagnostics.set("positionSourceCounts", std::move(position_counts));
    diagnostics.set("positionSourceOwner", json::Value::string("core_dense_value_column"));
    diagnostics.set("sourcePreamble", std::move(preamble));
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tillerwise::core::imports
