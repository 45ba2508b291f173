/*
 * Reads Velocitek CSV files. A header made up of exactly the eleven telemetry columns, in any
 * order, goes to the reader in this file; parse_velocitek_csv_import passes other headers to the
 * declarative CSV engine, while parse_velocitek_telemetry_csv refuses them. The reader builds
 * millisecond times from whole Unix seconds and the device uptime, drops rows without a usable
 * time or position, sorts the rest by time and checks neighbouring rows for gaps and jumps. Times
 * must be built in file order, before the sort, because each one depends on the rows kept before
 * it.
 */
#include "imports/recorder_csv/velocitek_csv.hpp"

#include "imports/csv_engines/declarative_csv.hpp"
#include "imports/csv_engines/engine_text.hpp"
#include "imports/road/change_series.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/road/timestamp_text.hpp"

#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::imports {

namespace {

constexpr std::array<std::string_view, 11> kVelocitekTelemetryColumns = {
    "iso_time", "millis_since_boot", "timestamp_unix", "latitude", "longitude", "sog_knots",
    "cog_degrees", "magnetic_heading", "heel", "pitch", "fix_type"};
// Positions in kVelocitekTelemetryColumns; the two lists must keep the same order.
enum VelocitekColumn : std::size_t {
    kIsoTime, kMillisSinceBoot, kTimestampUnix, kLatitude, kLongitude, kSogKnots,
    kCogDegrees, kMagneticHeading, kHeel, kPitch, kFixType,
};
// The place in this list plus one is the stored fix code, from 1 for AUTONOMOUS to 4 for RTK.
// Reordering the list would change the meaning of stored codes.
constexpr std::array<std::string_view, 4> kVelocitekFixTexts = {"AUTONOMOUS", "DIFFERENTIAL", "RTK_FLOAT", "RTK"};
constexpr double kVelocitekKnotsPerMs = 1.9438444924406;
// Limits each event list of the continuity report; the counters beside the lists go on past it.
constexpr std::size_t kVelocitekEventCap = 100;

// Equal size, no duplicates and only known names together mean that each column occurs exactly
// once. The reader relies on this when it looks up the positions. Eleven keys with "pitch" twice
// and no "heel" fail at the duplicate test.
bool is_velocitek_telemetry_header(const std::vector<std::string>& keys) {
    if (keys.size() != kVelocitekTelemetryColumns.size()) return false;
    const std::set<std::string> distinct(keys.begin(), keys.end());
    if (distinct.size() != keys.size()) return false;
    for (const std::string& key : keys) {
        if (std::find(kVelocitekTelemetryColumns.begin(), kVelocitekTelemetryColumns.end(), key) ==
            kVelocitekTelemetryColumns.end()) {
            return false;
        }
    }
    return true;
}

// NaN stands for a cell that is missing, is no finite number or is too large for a float, such as
// 1e39. Such a cell does not cost the row.
float read_f32_cell_or_nan(const CsvFields& fields, std::size_t position) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    if (position >= fields.size()) return kNan;
    const auto v = finite_number_cell(fields[position]);
    if (!v) return kNan;
    const float f = static_cast<float>(*v);
    return std::isfinite(f) ? f : kNan;
}

// Every non-blank data row is counted in source_rows and then is either invalid, out of range or
// kept. The other counters describe kept rows, which stay in the result.
struct VelocitekCounters {
    uint64_t header_line_index = 0;
    uint32_t source_rows = 0, invalid_rows = 0, out_of_range_rows = 0, uptime_regressions = 0,
             timestamp_regressions = 0, iso_mismatches = 0, unknown_fix_rows = 0, reordered_rows = 0;
    std::array<uint32_t, 4> fix_counts{};
};

// parse_timestamp_any_kind with the ISO form tried first: a text that form reads holds a "T" or a
// space, so no number form reads it, and the answer is the same.
std::optional<int64_t> velocitek_iso_time(std::string_view text) {
    if (const auto ms = parse_timestamp_kind(text, TimestampKind::iso_year_first)) return ms;
    return parse_timestamp_any_kind(text);
}

json::Value velocitek_count(uint64_t n) { return json::Value::unsigned_integer(n); }

json::Value velocitek_meta_object() {
    json::Value fix_enum = json::Value::object();
    for (std::size_t c = 0; c < kVelocitekFixTexts.size(); ++c) {
        // Keys the texts by their stored code, "1" to "4", so that a reader of the metadata can
        // decode the fix series.
        fix_enum.set(std::to_string(c + 1), json::Value::string(std::string(kVelocitekFixTexts[c])));
    }
    json::Value out = json::Value::object();
    out.set("timestampMode", json::Value::string("vtk_unix_seconds_plus_uptime"));
    out.set("fixStateEnum", std::move(fix_enum));
    return out;
}

}  // namespace

// Accepts a whole number from 0 to 4294967295. Plain digits take the short path; other cells, such
// as "12.0", go through the number parser and must lie within 0.000001 of a whole number. "12.0"
// gives 12, while "12.4", "-3" and an empty cell give nothing.
std::optional<uint32_t> parse_whole_u32_text(std::string_view text) {
    const std::string_view cell = clean_cell_text(text);
    if (cell.empty()) return std::nullopt;
    // Plain digits, the usual cell, read without the number parser.
    if (cell.size() <= 10) {
        // Ten digits reach at most 9999999999, which fits 64 bits, so the range can be tested
        // after the loop.
        uint64_t v = 0;
        bool digits = true;
        for (const char c : cell) {
            digits = digits && text::is_ascii_digit(c);
            // After a character that is no digit the sum means nothing, but it is then not used;
            // unsigned arithmetic merely wraps.
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (digits) {
            if (v > 4294967295u) return std::nullopt;
            return static_cast<uint32_t>(v);
        }
    }
    const auto v = finite_number_cell(cell);
    if (!v) return std::nullopt;
    const double r = std::round(*v);
    if (!(*v >= 0.0) || r > 4294967295.0 || std::fabs(*v - r) > 0.000001) return std::nullopt;
    return static_cast<uint32_t>(r);
}

// Ignores case and surrounding blanks and compares the whole text, so "RTK_FLOAT" is not taken for
// "RTK". " rtk " gives 4. The result is never 0, so callers may subtract one to get an array
// index.
std::optional<uint8_t> parse_fix_state(std::string_view text) {
    std::string upper(trim_text(text));
    for (char& c : upper) c = text::to_upper_ascii(c);
    for (std::size_t c = 0; c < kVelocitekFixTexts.size(); ++c) {
        if (upper == kVelocitekFixTexts[c]) return static_cast<uint8_t>(c + 1);
    }
    return std::nullopt;
}

// Compares each row with the one before it and expects rows in time order. Fewer than two rows
// give an untouched report. One pair can count both as a gap and as a position jump.
VelocitekContinuityReport check_velocitek_continuity(const std::vector<VelocitekTelemetryRow>& rows) {
    VelocitekContinuityReport report;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const VelocitekTelemetryRow& p = rows[i - 1];
        const VelocitekTelemetryRow& c = rows[i];
        const int64_t dt = saturating_sub(c.time, p.time);
        // Exactly 1000 ms is no gap; 1001 ms is.
        if (dt > 1000) {
            saturating_increment(report.gaps_over_one_second);
            report.largest_gap_ms = std::max(report.largest_gap_ms, static_cast<uint64_t>(dt));
            if (report.gap_events.size() < kVelocitekEventCap) {
                json::Value event = json::Value::object();
                event.set("fromTs", json::Value::signed_integer(p.time));
                event.set("toTs", json::Value::signed_integer(c.time));
                event.set("gapMs", json::Value::signed_integer(dt));
                report.gap_events.push_back(std::move(event));
            }
        }
        // Equal times would divide by zero in the speed below. Pairs more than ten seconds apart
        // count as gaps but are not judged for distance or speed.
        if (c.time <= p.time || dt > 10000) continue;
        const double d = geo::haversine_distance_m(p.latitude, p.longitude, c.latitude, c.longitude);
        if (!std::isfinite(d)) continue;
        // 30 m in 2000 ms is 15 m/s, about 29.2 knots.
        const double v = d / (static_cast<double>(dt) / 1000.0) * kVelocitekKnotsPerMs;
        // The distance alone decides here: 600 m in 10 s is reported although it implies about 117
        // knots, and 400 m in 1 s is not, although it is faster.
        if (d > 500.0) {
            saturating_increment(report.large_position_discontinuities);
            report.largest_position_discontinuity_m = std::max(report.largest_position_discontinuity_m, d);
            if (report.discontinuity_events.size() < kVelocitekEventCap) {
                json::Value event = json::Value::object();
                event.set("fromTs", json::Value::signed_integer(p.time));
                event.set("toTs", json::Value::signed_integer(c.time));
                event.set("deltaMs", json::Value::signed_integer(dt));
                event.set("distanceMeters", json::Value::floating(d));
                event.set("impliedSpeedKnots", json::Value::floating(v));
                report.discontinuity_events.push_back(std::move(event));
            }
        }
        // Taken over every judged pair, not just those with a jump above.
        if (v > report.largest_implied_speed_kn) report.largest_implied_speed_kn = v;
    }
    return report;
}

namespace {

// The telemetry reader over a source already read up to its telemetry header.
Result<NativeImportParseResult> read_velocitek_telemetry(const CsvSource& source, const std::vector<std::string>& keys,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch) {
    // The place in the file of each telemetry column, indexed by VelocitekColumn. The header check
    // has made sure that each name is found.
    std::array<std::size_t, 11> at{};
    for (std::size_t c = 0; c < kVelocitekTelemetryColumns.size(); ++c) {
        at[c] = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), kVelocitekTelemetryColumns[c]) - keys.begin());
    }

    // 1-7. Rows in file order.
    VelocitekCounters counters;
    counters.header_line_index = source.header_index;
    std::vector<VelocitekTelemetryRow> rows;
    rows.reserve(source.lines.size() - source.header_index - 1);
    // The previous_ values come from the last kept row. The base_ values are the second now
    // running and the uptime at which it was first seen.
    bool has_previous = false;
    uint32_t previous_uptime = 0;
    int64_t previous_time = 0;
    uint32_t base_second = 0;
    uint32_t base_uptime = 0;
    CsvFields fields;
    // A cell the line lacks reads as nothing.
    const auto read = [&fields](std::size_t position, auto parse) -> decltype(parse(std::string_view())) {
        // Short lines are allowed: the parsers passed in return optionals, so a missing cell looks
        // the same as an unreadable one.
        if (position >= fields.size()) return std::nullopt;
        return parse(fields[position]);
    };
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (trim_text(line).empty()) continue;
        saturating_increment(counters.source_rows);
        fields.split(line, ',');
        const auto second = read(at[kTimestampUnix], parse_whole_u32_text);
        const auto uptime = read(at[kMillisSinceBoot], parse_whole_u32_text);
        const auto lat = read(at[kLatitude], finite_number_cell);
        const auto lon = read(at[kLongitude], finite_number_cell);
        // These four cells are required. The remaining columns may be missing or unreadable
        // without losing the row.
        if (!second || !uptime || !lat || !lon) {
            saturating_increment(counters.invalid_rows);
            continue;
        }
        // The limits themselves are valid. Latitude and longitude both exactly 0 are refused,
        // while a row with just one of them at 0 passes.
        if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0 || (*lat == 0.0 && *lon == 0.0)) {
            saturating_increment(counters.out_of_range_rows);
            continue;
        }
        const uint32_t s = *second;
        const uint32_t u = *uptime;
        // Compared with the last kept row, so dropped rows neither raise nor hide a regression.
        if (has_previous && u < previous_uptime) saturating_increment(counters.uptime_regressions);
        // A new second, or an uptime below the base, starts a new base. The second test also keeps
        // the difference below from going negative after a restart within one second.
        if (!has_previous || base_second != s || u < base_uptime) {
            base_second = s;
            base_uptime = u;
        }
        // The first row of a second falls on the whole second and later ones add the uptime since
        // then. Rows (100 s, 5000), (100 s, 5120) and (101 s, 6030) give 100000, 100120 and 101000
        // ms. The cap of 999 keeps a row inside its own second when the uptime runs on: 1500 ms
        // after the base still gives 999.
        const int64_t time = int64_t{s} * 1000 + std::min<int64_t>(int64_t{u} - int64_t{base_uptime}, 999);
        if (has_previous && time < previous_time) saturating_increment(counters.timestamp_regressions);
        // The ISO time is a cross-check and never replaces the built time. A difference of 1 ms is
        // tolerated, a larger one is counted and the row stays; a cell that cannot be read is not
        // counted.
        if (const auto iso = read(at[kIsoTime], velocitek_iso_time)) {
            if (*iso - time > 1 || time - *iso > 1) saturating_increment(counters.iso_mismatches);
        }
        VelocitekTelemetryRow row;
        if (const auto fix = read(at[kFixType], parse_fix_state)) {
            // Codes start at 1 and the array at 0.
            saturating_increment(counters.fix_counts[*fix - 1]);
            row.fix = static_cast<float>(*fix);
        } else {
            saturating_increment(counters.unknown_fix_rows);
        }
        row.sog = read_f32_cell_or_nan(fields, at[kSogKnots]);
        row.cog = read_f32_cell_or_nan(fields, at[kCogDegrees]);
        row.heading = read_f32_cell_or_nan(fields, at[kMagneticHeading]);
        row.heel = read_f32_cell_or_nan(fields, at[kHeel]);
        row.pitch = read_f32_cell_or_nan(fields, at[kPitch]);
        // The place among the kept rows in file order, used after the sort to count the rows that
        // moved.
        row.order = rows.size();
        row.time = time;
        row.latitude = *lat;
        row.longitude = *lon;
        row.uptime = u;
        rows.push_back(row);
        // Reached by kept rows alone, so a dropped row leaves the time state as it was.
        has_previous = true;
        previous_uptime = u;
        previous_time = time;
    }
    // Needed before the metadata, which reads the first and last row.
    if (rows.empty()) {
        return err("Velocitek CSV has no valid rows: invalid time/lat/lon rows=" + std::to_string(counters.invalid_rows) +
                   ", out-of-range lat/lon rows=" + std::to_string(counters.out_of_range_rows) + ".");
    }
    // Row positions and row_count are 32-bit.
    if (rows.size() >= std::numeric_limits<uint32_t>::max()) return err("Velocitek CSV has too many rows to import.");

    // 8. Chronological order, then the continuity checks.
    const auto earlier = [](const VelocitekTelemetryRow& a, const VelocitekTelemetryRow& b) { return a.time < b.time; };
    if (!std::is_sorted(rows.begin(), rows.end(), earlier)) {
        // A stable sort of row positions, then the rows moved once.
        std::vector<uint32_t> positions(rows.size());
        for (std::size_t p = 0; p < positions.size(); ++p) positions[p] = static_cast<uint32_t>(p);
        // Stability matters because rows can share a time, for instance several capped at 999 ms;
        // they stay in file order.
        std::stable_sort(positions.begin(), positions.end(),
                         [&rows](uint32_t a, uint32_t b) { return rows[a].time < rows[b].time; });
        std::vector<VelocitekTelemetryRow> sorted;
        sorted.reserve(rows.size());
        for (const uint32_t p : positions) sorted.push_back(rows[p]);
        rows = std::move(sorted);
        // Counts every row whose place changed, including those pushed along by another. Times 3,
        // 1, 2 sort to 1, 2, 3 and count three rows.
        for (std::size_t p = 0; p < rows.size(); ++p) {
            if (rows[p].order != p) saturating_increment(counters.reordered_rows);
        }
    }
    // Runs on the sorted rows, so steps back in the file do not show up here;
    // timestamp_regressions has already counted them.
    const VelocitekContinuityReport report = check_velocitek_continuity(rows);

    // Columns.
    const std::size_t n = rows.size();
    std::vector<double> ts(n), lats(n), lons(n);
    std::vector<float> sog(n), cog(n), heading(n), heel(n), pitch(n), uptime(n);
    std::vector<OptionalRowValue> fixes(n);
    for (std::size_t r = 0; r < n; ++r) {
        const VelocitekTelemetryRow& row = rows[r];
        ts[r] = static_cast<double>(row.time);
        lats[r] = row.latitude;
        lons[r] = row.longitude;
        sog[r] = row.sog;
        cog[r] = row.cog;
        heading[r] = row.heading;
        heel[r] = row.heel;
        pitch[r] = row.pitch;
        uptime[r] = static_cast<float>(row.uptime);
        // The flag tells a missing fix from a code; the 0 beside it is a filler.
        fixes[r] = {row.fix.has_value(), row.fix.value_or(0.0f)};
    }
    NativeImportParseResult out;
    out.row_count = static_cast<uint32_t>(n);
    out.core_columns.ts = f64_le_bytes(ts);
    out.core_columns.lat = f64_le_bytes(lats);
    out.core_columns.lon = f64_le_bytes(lons);
    push_f32_value_column_if_any_finite("sog", sog, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("cog", cog, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("heading", heading, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("heel", heel, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("pitch", pitch, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("vtk_uptime_ms", uptime, out.schema_columns, out.value_columns);
    change_series_from_optional_i32("vtk_fix_state", fixes, ts, out.change_series);
    // Stays 0 when no fix series was produced, and the key is then left out of the schema and the
    // storage modes as well.
    uint64_t fix_runs = 0;
    for (const sw2::Sw2ChangeSeriesBytes& series : out.change_series) {
        if (series.key != "vtk_fix_state") continue;
        fix_runs = series.length;
        out.schema_columns.push_back(series.key);
        out.storage_mode_by_key[series.key] = "change";
        break;
    }

    // Diagnostics, then the log metadata.
    json::Value d = json::Value::object();
    d.set("sourceFormat", json::Value::string("velocitek_csv"));
    d.set("sourceDataRows", velocitek_count(counters.source_rows));
    d.set("parsedRows", velocitek_count(n));
    d.set("skippedInvalidCoreRows", velocitek_count(counters.invalid_rows));
    d.set("skippedOutOfBoundsRows", velocitek_count(counters.out_of_range_rows));
    d.set("headerLineIndex", velocitek_count(counters.header_line_index));
    // Depends on the file, because a column without any finite value is not pushed.
    d.set("valueColumns", velocitek_count(out.value_columns.size()));
    d.set("uptimeRegressions", velocitek_count(counters.uptime_regressions));
    // The same counter under a second name: a falling uptime is reported as a restart.
    d.set("bootResets", velocitek_count(counters.uptime_regressions));
    d.set("sourceTimestampRegressions", velocitek_count(counters.timestamp_regressions));
    d.set("chronologicallyReorderedRows", velocitek_count(counters.reordered_rows));
    d.set("isoTimestampMismatchRows", velocitek_count(counters.iso_mismatches));
    d.set("malformedRows", velocitek_count(counters.invalid_rows));
    d.set("gapsOverOneSecond", velocitek_count(report.gaps_over_one_second));
    d.set("largestGapMs", velocitek_count(report.largest_gap_ms));
    // Holds at most 100 events, so its length can be below gapsOverOneSecond.
    d.set("gapEvents", json::Value::array(json::Array(report.gap_events.begin(), report.gap_events.end())));
    json::Value fix_counts = json::Value::object();
    for (std::size_t c = 0; c < counters.fix_counts.size(); ++c) {
        fix_counts.set(std::to_string(c + 1), velocitek_count(counters.fix_counts[c]));
    }
    d.set("fixStateCounts", std::move(fix_counts));
    d.set("fixStateRuns", velocitek_count(fix_runs));
    d.set("unknownFixStateRows", velocitek_count(counters.unknown_fix_rows));
    d.set("largePositionDiscontinuities", velocitek_count(report.large_position_discontinuities));
    d.set("largestPositionDiscontinuityMeters", json::Value::floating(report.largest_position_discontinuity_m));
    d.set("largePositionDiscontinuityEvents",
          json::Value::array(json::Array(report.discontinuity_events.begin(), report.discontinuity_events.end())));
    d.set("maxImpliedSpeedKnots", json::Value::floating(report.largest_implied_speed_kn));
    // Spells out the limits coded in check_velocitek_continuity; change the two together.
    d.set("positionDiscontinuityRule", json::Value::string("distance_m>500 && delta_ms<=10000"));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Velocitek CSV"));
    meta.set("headerTitle", json::Value::string(std::string(default_log_title())));
    meta.set("logName", json::Value::string(std::string(default_log_title())));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    // The rows are in time order by now, so the front and back give the earliest and latest time,
    // whatever the order in the file.
    meta.set("firstTs", json::Value::signed_integer(rows.front().time));
    meta.set("lastTs", json::Value::signed_integer(rows.back().time));
    meta.set("firstLat", json::Value::floating(rows.front().latitude));
    meta.set("firstLon", json::Value::floating(rows.front().longitude));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVelocitekCsv", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("velocitek_csv"));
    meta.set("csvFormatId", json::Value::string("velocitek_csv"));
    meta.set("importProviderId", json::Value::string("velocitek-csv"));
    meta.set("csvProviderId", json::Value::string("velocitek-csv"));
    meta.set("bearingSourceMetadata",
             bearing_source_metadata_value({{"cog", "true", std::nullopt}, {"heading", "magnetic", std::nullopt}}));
    meta.set("velocitekCsvMeta", velocitek_meta_object());
    // Copied here, since the same object is moved into the diagnostics below.
    meta.set("parseDiagnostics", d);
    // The caller's patch is applied once the reader's metadata is complete; without one, a null
    // value is passed.
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(caller_metadata_patch).value_or(json::Value()));
    out.diagnostics = std::move(d);
    return out;
}

}  // namespace

// For callers that want the telemetry form and nothing else: any other header is an error, with no
// second attempt.
Result<NativeImportParseResult> parse_velocitek_telemetry_csv(const std::vector<uint8_t>& bytes,
                                                              std::string_view file_name,
                                                              std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err("Velocitek CSV header row not found.");
    // The keys come from the header line that load_engine_source found. The source is passed on
    // along with them, so the telemetry reader need not load the bytes again.
    const std::vector<std::string> keys = csv_engines::normalized_keys(split_csv_line(source.lines[source.header_index]));
    if (!is_velocitek_telemetry_header(keys)) return err("CSV does not match the Velocitek CSV telemetry header.");
    return read_velocitek_telemetry(source, keys, file_name, std::move(caller_metadata_patch));
}

Result<NativeImportParseResult> parse_velocitek_csv_import(const std::vector<uint8_t>& bytes,
                                                           std::string_view file_name,
                                                           std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    // A file without a header row fails here and does not reach the declarative engine.
    if (!csv_engines::load_engine_source(bytes, source)) return err("Velocitek CSV header row not found.");
    const std::vector<std::string> keys = csv_engines::normalized_keys(split_csv_line(source.lines[source.header_index]));
    if (is_velocitek_telemetry_header(keys)) {
        return read_velocitek_telemetry(source, keys, file_name, std::move(caller_metadata_patch));
    }
    // Starts again from the raw bytes; nothing read above is handed over. The patch is still
    // intact, because it is moved only on the path that returns earlier.
    return parse_declarative_csv_import("velocitek-csv", bytes, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
