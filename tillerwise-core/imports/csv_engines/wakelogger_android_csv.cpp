#include "imports/csv_engines/wakelogger_android_csv.hpp"

#include "base/saturating.hpp"
#include "imports/motion/motion_alignment.hpp"
#include "imports/road/csv_columns.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/road/timestamp_text.hpp"
#include "text/datetime_text.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::imports {

namespace {

constexpr std::string_view kAndroidSignature[] = {"timestamp", "latitude", "longitude", "sog", "cog", "heel", "pitch"};
constexpr uint64_t kAndroidSmoothingWindowMs = 1000;
constexpr int64_t kAndroidMaxGapMs = 5000;

struct AndroidPreamble {
    std::optional<std::string> team, boat_no, sailing_class, source, interval, device, android;
};

std::optional<std::string>* android_preamble_slot(AndroidPreamble& p, std::string_view key) {
    if (key == "team") return &p.team;
    if (key == "boatno") return &p.boat_no;
    if (key == "class") return &p.sailing_class;
    if (key == "source") return &p.source;
    if (key == "interval") return &p.interval;
    if (key == "device") return &p.device;
    if (key == "android") return &p.android;
    return nullptr;
}

AndroidPreamble read_android_preamble(const TextLines& lines, std::size_t header_index) {
    AndroidPreamble out;
    for (std::size_t i = 0; i < header_index; ++i) {
        std::string_view line = trim_text(lines[i]);
        if (line.empty() || line.front() != '#') continue;
        line.remove_prefix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(trim_text(line.substr(0, colon)));
        for (char& ch : key) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        const std::string_view value = trim_text(line.substr(colon + 1));
        if (value.empty()) continue;
        std::optional<std::string>* slot = android_preamble_slot(out, key);
        if (slot != nullptr && !*slot) *slot = std::string(value);
    }
    return out;
}

json::Value android_text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value::string(*text) : json::Value();
}

MotionValue android_number(const CsvFields& fields, std::size_t column) {
    if (column >= fields.size()) return {};
    const std::optional<double> v = finite_number_cell(fields[column]);
    return v ? MotionValue{true, *v} : MotionValue{};
}

std::vector<float> android_column(const std::vector<MotionSample>& rows, MotionValue MotionSample::*field) {
    std::vector<float> out;
    out.reserve(rows.size());
    for (const MotionSample& r : rows) {
        out.push_back((r.*field).present ? static_cast<float>((r.*field).value) : std::numeric_limits<float>::quiet_NaN());
    }
    return out;
}

json::Value u32_value(uint32_t v) { return json::Value::unsigned_integer(v); }

}  // namespace

Result<std::size_t> require_wakelogger_android_column(const std::vector<std::string>& keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return err("WakeLogger Android missing " + std::string(key) + " column.");
}

Result<NativeImportParseResult> parse_wakelogger_android_csv_import(const std::vector<uint8_t>& bytes,
                                                                    std::string_view file_name,
                                                                    std::optional<json::Value> caller_metadata_patch) {
    if (bytes.empty()) return err(std::string("WakeLogger Android import bytes are empty."));
    const std::string text = decode_source_text(bytes);
    const TextLines lines(text);
    const std::optional<std::size_t> header = find_csv_header_line(lines);
    if (!header) return err(std::string("WakeLogger Android CSV header row not found."));
    const AndroidPreamble preamble = read_android_preamble(lines, *header);
    if (!preamble.source || *preamble.source != "WakeLoggerRaw") {
        return err(std::string("CSV is not WakeLogger Android: exact #Source:WakeLoggerRaw marker is required."));
    }
    const std::string_view header_line = lines[*header];
    const char delimiter = detect_csv_delimiter(header_line);
    if (auto wide = refuse_wide_csv_header("WakeLogger Android", header_line, delimiter)) return err(std::move(*wide));
    const std::vector<std::string> keys = collect_canonical_column_keys(split_delimited_line(header_line, delimiter));
    for (const std::string_view key : kAndroidSignature) {
        if (!require_wakelogger_android_column(keys, key)) {
            return err(std::string("CSV is not WakeLogger Android: missing timestamp/GPS/SOG/COG/heel/pitch signature."));
        }
    }
    std::size_t column[7];
    for (std::size_t k = 0; k < 7; ++k) {
        auto found = require_wakelogger_android_column(keys, kAndroidSignature[k]);
        if (!found) return err(std::move(found).error());
        column[k] = *found;
    }
    std::size_t widest = 0;
    for (const std::size_t c : column) widest = std::max(widest, c + 1);

    TimestampInterpreter times = make_timestamp_interpreter({});
    uint32_t source_rows = 0, gps_rows = 0, motion_rows = 0, invalid_gps_rows = 0, dropped_time = 0, dropped_empty = 0;
    std::vector<MotionSample> samples;
    CsvFields fields;
    for (std::size_t i = *header + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string_view trimmed = trim_text(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        saturating_increment(source_rows);
        fields.split(line, delimiter, widest);
        std::optional<int64_t> ts;
        if (column[0] < fields.size()) ts = interpret_timestamp(times, fields[column[0]]);
        if (!ts) {
            saturating_increment(dropped_time);
            continue;
        }
        MotionSample s;
        s.time_ms = *ts;
        const std::string_view lat_text = column[1] < fields.size() ? trim_text(fields[column[1]]) : std::string_view();
        const std::string_view lon_text = column[2] < fields.size() ? trim_text(fields[column[2]]) : std::string_view();
        const bool gps_text = !lat_text.empty() || !lon_text.empty();
        s.latitude = android_number(fields, column[1]);
        s.longitude = android_number(fields, column[2]);
        s.sog = android_number(fields, column[3]);
        s.cog = android_number(fields, column[4]);
        s.heel = android_number(fields, column[5]);
        s.pitch = android_number(fields, column[6]);
        const bool valid_fix = s.latitude.present && s.longitude.present && std::fabs(s.latitude.value) <= 90.0 &&
                               std::fabs(s.longitude.value) <= 180.0 &&
                               !(s.latitude.value == 0.0 && s.longitude.value == 0.0);
        const bool has_motion = s.heel.present || s.pitch.present;
        if (valid_fix) {
            saturating_increment(gps_rows);
        } else if (gps_text) {
            saturating_increment(invalid_gps_rows);
            // A fix at exactly 0, 0 is no anchor for the alignment.
            if (s.latitude.present && s.longitude.present && s.latitude.value == 0.0 && s.longitude.value == 0.0) {
                s.longitude.present = false;
            }
        } else if (!has_motion) {
            saturating_increment(dropped_empty);
            continue;
        }
        if (has_motion) saturating_increment(motion_rows);
        s.input_index = samples.size();
        samples.push_back(s);
    }

    MotionAlignmentResult aligned = align_motion_samples(std::move(samples), kAndroidSmoothingWindowMs, kAndroidMaxGapMs);
    const std::vector<MotionSample>& rows = aligned.rows;
    if (rows.empty()) {
        return err("WakeLogger Android has no valid aligned rows: GPS anchors=" + std::to_string(gps_rows) +
                   ", motion rows=" + std::to_string(motion_rows) +
                   ", invalid GPS rows=" + std::to_string(invalid_gps_rows) + ".");
    }
    if (rows.size() >= std::numeric_limits<uint32_t>::max()) {
        return err(std::string("WakeLogger Android is too large to import."));
    }

    NativeImportParseResult result;
    result.row_count = static_cast<uint32_t>(rows.size());
    std::vector<double> ts, lat, lon;
    ts.reserve(rows.size());
    lat.reserve(rows.size());
    lon.reserve(rows.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const MotionSample& r : rows) {
        ts.push_back(static_cast<double>(r.time_ms));
        lat.push_back(r.latitude.present ? r.latitude.value : nan);
        lon.push_back(r.longitude.present ? r.longitude.value : nan);
    }
    result.core_columns.ts = f64_le_bytes(ts);
    result.core_columns.lat = f64_le_bytes(lat);
    result.core_columns.lon = f64_le_bytes(lon);
    std::vector<std::string> value_keys;
    push_f32_value_column_if_any_finite("sog", android_column(rows, &MotionSample::sog), value_keys,
                                        result.value_columns);
    push_f32_value_column_if_any_finite("cog", android_column(rows, &MotionSample::cog), value_keys,
                                        result.value_columns);
    push_f32_value_column_if_any_finite("heel", android_column(rows, &MotionSample::heel), value_keys,
                                        result.value_columns);
    push_f32_value_column_if_any_finite("pitch", android_column(rows, &MotionSample::pitch), value_keys,
                                        result.value_columns);
    result.schema_columns = value_keys;

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("WakeLogger Android"));
    meta.set("headerTitle", json::Value::string(std::string(default_log_title())));
    meta.set("logName", json::Value::string(std::string(default_log_title())));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isWakeLoggerAndroidCsv", json::Value::boolean(true));
    meta.set("csvProviderId", json::Value::string("wakelogger-android-csv"));
    meta.set("csvFormatId", json::Value::string("wakelogger_android"));
    meta.set("sourceFormat", json::Value::string("wakelogger_android_raw"));
    meta.set("firstTs", json::Value::signed_integer(rows.front().time_ms));
    meta.set("lastTs", json::Value::signed_integer(rows.back().time_ms));
    meta.set("firstLat", rows.front().latitude.present ? json::Value::floating(rows.front().latitude.value) : json::Value());
    meta.set("firstLon",
             rows.front().longitude.present ? json::Value::floating(rows.front().longitude.value) : json::Value());
    if (preamble.team) meta.set("teamName", json::Value::string(*preamble.team));
    if (preamble.sailing_class) meta.set("sailingClass", json::Value::string(*preamble.sailing_class));
    if (preamble.boat_no) {
        const std::optional<int64_t> number = text::parse_signed_decimal(*preamble.boat_no);
        if (number && *number >= 1) meta.set("boatNumber", json::Value::signed_integer(*number));
    }
    result.meta = apply_import_metadata_patch(std::move(meta), std::move(caller_metadata_patch).value_or(json::Value()));

    const MotionAlignmentCounters& c = aligned.counters;
    json::Value d = json::Value::object();
    d.set("sourceFormat", json::Value::string("wakelogger_android_raw"));
    d.set("sourceDataRows", u32_value(source_rows));
    d.set("sourceGpsRows", u32_value(gps_rows));
    d.set("sourceMotionRows", u32_value(motion_rows));
    d.set("invalidGpsSourceRows", u32_value(invalid_gps_rows));
    d.set("skippedInvalidCoreRows", u32_value(invalid_gps_rows));
    d.set("droppedTimestampRows", u32_value(dropped_time));
    d.set("droppedNoMeasurementRows", u32_value(dropped_empty));
    d.set("parsedSourceRows", u32_value(c.parsed_source_rows));
    d.set("uniqueTimestampRows", u32_value(c.unique_timestamp_rows));
    d.set("timestampMerges", u32_value(c.timestamp_merges));
    d.set("timestampConflicts", u32_value(c.timestamp_conflicts));
    json::Value field_conflicts = json::Value::object();
    const char* field_names[6] = {"latitude", "longitude", "sog", "cog", "heel", "pitch"};
    for (std::size_t f = 0; f < 6; ++f) field_conflicts.set(field_names[f], u32_value(c.timestamp_field_conflicts[f]));
    d.set("timestampFieldConflicts", std::move(field_conflicts));
    d.set("chronologicallyReorderedRows", u32_value(c.chronologically_reordered_rows));
    d.set("validGpsAnchors", u32_value(c.valid_gps_anchors));
    d.set("invalidGpsAnchorRows", u32_value(c.invalid_gps_anchor_rows));
    d.set("exactGpsRows", u32_value(c.exact_gps_rows));
    d.set("interpolatedRows", u32_value(c.interpolated_rows));
    d.set("droppedUnbracketedRows", u32_value(c.dropped_unbracketed_rows));
    d.set("droppedGapRows", u32_value(c.dropped_gap_rows));
    d.set("droppedInvalidGpsOnlyRows", u32_value(c.dropped_invalid_gps_only_rows));
    d.set("droppedEmptyRows", u32_value(c.dropped_empty_rows));
    d.set("sourceHeelSamples", u32_value(c.source_heel_samples));
    d.set("sourcePitchSamples", u32_value(c.source_pitch_samples));
    d.set("smoothedHeelSamples", u32_value(c.smoothed_heel_samples));
    d.set("smoothedPitchSamples", u32_value(c.smoothed_pitch_samples));
    d.set("emittedRows", json::Value::unsigned_integer(rows.size()));
    d.set("headerLineIndex", json::Value::unsigned_integer(*header));
    d.set("sourceDelimiter", json::Value::string(std::string(1, delimiter)));
    d.set("timestampFormat", times.locked_kind ? json::Value::string(std::string(timestamp_kind_name(*times.locked_kind)))
                                               : json::Value());
    d.set("timestampParsed", u32_value(times.parsed));
    d.set("timestampRejected", u32_value(times.rejected));
    d.set("timestampFallbacks", u32_value(times.fallbacks));
    d.set("timestampRegressions", u32_value(times.regressions));
    d.set("timestampComparisons", u32_value(times.comparisons));
    d.set("motionAlignmentOwner", json::Value::string("tillerwise-core/imports/motion_alignment"));
    d.set("smoothingWindowMs", json::Value::unsigned_integer(kAndroidSmoothingWindowMs));
    d.set("smoothingMethod", json::Value::string("centered_elapsed_time_weighted_mean"));
    d.set("maxInterpolationGapMs", json::Value::unsigned_integer(kAndroidMaxGapMs));
    d.set("locationInterpolation", json::Value::string("linear_latitude_shortest_arc_longitude"));
    d.set("sogInterpolation", json::Value::string("linear_recorded_anchors"));
    d.set("cogInterpolation", json::Value::string("shortest_arc_recorded_anchors"));
    d.set("extrapolation", json::Value::boolean(false));
    json::Value source_preamble = json::Value::object();
    source_preamble.set("source", android_text_or_null(preamble.source));
    source_preamble.set("interval", android_text_or_null(preamble.interval));
    source_preamble.set("device", android_text_or_null(preamble.device));
    source_preamble.set("android", android_text_or_null(preamble.android));
    source_preamble.set("team", android_text_or_null(preamble.team));
    source_preamble.set("boatNo", android_text_or_null(preamble.boat_no));
    source_preamble.set("class", android_text_or_null(preamble.sailing_class));
    d.set("sourcePreamble", std::move(source_preamble));
    result.diagnostics = std::move(d);
    return result;
}

}  // namespace tillerwise::core::imports
