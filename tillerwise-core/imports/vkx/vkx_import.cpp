/*
 * Turns VKX bytes into import results: a boat log for the dispatcher, or a finished output that
 * may also carry mark logs. Both entries decode the bytes first and build the boat log from the
 * decoded rows, so they share one path up to that point. The direct entry then finalises the boat
 * before it builds marks, because the marks take their title, event name, time zone and start
 * events from the finished metadata. An error at one of these steps ends the import, so partial
 * splits are not handed back.
 */
#include "imports/vkx/vkx_import.hpp"

#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/xml/xml_scan.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::imports {

namespace {

json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

json::Value optional_number(const std::optional<double>& v) { return v ? number_or_null(*v) : json::Value(); }

// Gives null both when the object lacks the key and when the value is not an object at all, so
// callers can copy members without checking the boat metadata first.
json::Value member_or_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v != nullptr ? *v : json::Value();
}

sw2::Sw2ValueColumnBytes float32_column(std::string key, const std::vector<float>& values) {
    sw2::Sw2ValueColumnBytes column;
    column.key = std::move(key);
    column.type = std::string(sw2::kSw2ScalarFloat32);
    column.bytes = f32_le_bytes(values);
    column.length = static_cast<uint32_t>(values.size());
    return column;
}

// The row count comes from the times alone, so the three vectors must have equal length and the
// same row order.
void set_core_columns(NativeImportParseResult& out, const std::vector<double>& ts, const std::vector<double>& lat,
                      const std::vector<double>& lon) {
    out.row_count = static_cast<uint32_t>(ts.size());
    out.core_columns.ts = f64_le_bytes(ts);
    out.core_columns.lat = f64_le_bytes(lat);
    out.core_columns.lon = f64_le_bytes(lon);
}

// Reads the count whichever number kind it was stored as, and gives 0 for what is not a whole
// non-negative number. A floating 12.0 counts as 12, while 12.5, -3 and a missing member count as
// 0.
uint64_t summary_rows(const json::Value& summary) {
    const json::Value* rows = summary.is_object() ? summary.find("rows") : nullptr;
    if (rows == nullptr) return 0;
    if (rows->kind() == json::Value::Kind::unsigned_integer) return rows->as_unsigned();
    if (rows->kind() == json::Value::Kind::signed_integer) return rows->as_signed() > 0 ? rows->as_signed() : 0;
    if (rows->kind() == json::Value::Kind::floating) {
        const double r = rows->as_float();
        // The bound of 1.8e19 lies under 2^64 (about 1.845e19), so the cast stays in range; larger
        // values, infinity included, become UINT64_MAX. NaN fails the first test and falls through
        // to 0.
        if (r >= 0 && r == std::floor(r)) return r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
    }
    return 0;
}

}  // namespace

std::pair<std::string, std::optional<int64_t>> vkx_team_and_boat(std::string_view file_name) {
    FileNameIdentity identity = file_name_identity(file_name);
    return {std::move(identity.team_name), identity.boat_number};
}

Result<NativeImportParseResult> build_vkx_boat_log(const VkxDecodedLog& log, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch) {
    // Later lines call front() and back() on the rows, which is defined only when there is at
    // least one; lat and lon are taken to be as long as ts.
    if (log.ts.empty()) return err(std::string("Vakaros VKX contains no valid location rows."));
    NativeImportParseResult out;
    std::vector<double> ts(log.ts.begin(), log.ts.end());
    set_core_columns(out, ts, log.lat, log.lon);
    for (const auto& [key, values] : log.values) {
        out.schema_columns.push_back(key);
        out.value_columns.push_back(float32_column(key, values));
    }
    // The in-race state has no float column; it is listed in the schema, marked as stored by
    // change and supplied as a change series. These three entries must use the same key, so it has
    // to match the key set where the series is built.
    out.schema_columns.emplace_back("inrace");
    out.storage_mode_by_key.emplace("inrace", "change");
    out.change_series.push_back(log.inrace);

    const auto [team, boat] = vkx_team_and_boat(file_name);
    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Vakaros VKX"));
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("headerComments", json::Value::string(""));
    meta.set("headerLines", json::Value::array());
    meta.set("teamName", json::Value::string(team));
    meta.set("boatNumber", boat ? json::Value::signed_integer(*boat) : json::Value());
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", json::Value::unsigned_integer(log.ts.front()));
    meta.set("lastTs", json::Value::unsigned_integer(log.ts.back()));
    meta.set("firstLat", number_or_null(log.lat.front()));
    meta.set("firstLon", number_or_null(log.lon.front()));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVkx", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("vakaros_vkx"));
    meta.set("importProviderId", json::Value::string("vkx"));
    // The heading is declared magnetic and points to declination_deg, the key under which the
    // record walk stores declination; renaming the one without the other breaks the link. The
    // course is declared true and names no correction.
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt},
                                                                     {"heading", "magnetic", "declination_deg"}}));
    meta.set("raceStartTime",
             log.race_start_time ? json::Value::unsigned_integer(*log.race_start_time) : json::Value());
    meta.set("portStartLat", optional_number(log.port_start_lat));
    meta.set("portStartLon", optional_number(log.port_start_lon));
    meta.set("stbdStartLat", optional_number(log.stbd_start_lat));
    meta.set("stbdStartLon", optional_number(log.stbd_start_lon));
    meta.set("vkxStartEvents", log.start_events);
    meta.set("valueRegistryPatches", log.load_registry_patches);
    meta.set("vkxEventStats", log.event_stats);
    meta.set("vkxImportSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("parseDiagnostics", log.parse_diagnostics);
    // Patching comes last so that the patch meets a complete set of members; without a patch a
    // null value is passed on.
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));
    out.diagnostics = log.parse_diagnostics;
    return out;
}

// Works row by row on one side's rows, already sorted by time, and copies the optional values into
// optional columns, so a missing speed or course stays apart from a real 0. The counts of present
// values go into the diagnostics. The caller's metadata patch is not applied here; a mark sees
// only what the boat's metadata carries over.
Result<NativeImportParseResult> build_racesense_mark_logs(const VkxMarkLog& mark, std::string_view group_title,
                                                          std::string_view file_name, const json::Value& boat_meta) {
    const bool port = mark.side == VkxSide::port;
    const std::string side = port ? "port" : "stbd";
    const std::string label = port ? "PIN" : "RC";
    if (mark.rows.empty()) return err("Vakaros VKX RaceSense " + side + " mark has no valid coordinates.");
    const std::size_t n = mark.rows.size();
    std::vector<double> ts(n), lat(n), lon(n);
    std::vector<std::optional<double>> sog(n), cog(n), start_time(n), start_index(n);
    uint64_t sog_finite = 0, cog_finite = 0, annotated = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const VkxMarkRow& row = mark.rows[i];
        ts[i] = static_cast<double>(row.ts);
        lat[i] = row.lat;
        lon[i] = row.lon;
        if (row.sog) sog[i] = *row.sog, ++sog_finite;
        if (row.cog) cog[i] = *row.cog, ++cog_finite;
        if (row.racesense_start_time) {
            start_time[i] = static_cast<double>(*row.racesense_start_time);
            ++annotated;
        }
        if (row.racesense_start_index) start_index[i] = *row.racesense_start_index;
    }
    NativeImportParseResult out;
    set_core_columns(out, ts, lat, lon);
    push_float32_value_column("sog", sog, out.schema_columns, out.value_columns);
    push_float32_value_column("cog", cog, out.schema_columns, out.value_columns);
    push_float32_value_column("racesense_start_time", start_time, out.schema_columns, out.value_columns);
    push_float32_value_column("racesense_start_index", start_index, out.schema_columns, out.value_columns);

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("vakaros_vkx_racesense_mark"));
    diagnostics.set("side", json::Value::string(side));
    diagnostics.set("parsedRows", json::Value::unsigned_integer(n));
    diagnostics.set("sogFinite", json::Value::unsigned_integer(sog_finite));
    diagnostics.set("cogFinite", json::Value::unsigned_integer(cog_finite));
    diagnostics.set("annotatedStartRows", json::Value::unsigned_integer(annotated));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("RaceSense Mark"));
    meta.set("headerTitle", json::Value::string(std::string(group_title)));
    meta.set("logName", json::Value::string(std::string(group_title)));
    meta.set("headerComments",
             json::Value::string("RaceSense mark movement | Source: " + std::string(file_name) + " | Mark: " + label +
                                 " | Coverage: full imported day; final 60s before each start are annotated"));
    meta.set("headerLines", json::Value::array());
    meta.set("teamName", json::Value::string(label));
    meta.set("boatNumber", json::Value::unsigned_integer(port ? 1 : 2));
    meta.set("sailingClass", json::Value::string("RaceSense Mark"));
    meta.set("logKind", json::Value::string("mark"));
    meta.set("eventName", member_or_null(boat_meta, "eventName"));
    meta.set("timeZone", member_or_null(boat_meta, "timeZone"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", json::Value::unsigned_integer(mark.rows.front().ts));
    meta.set("lastTs", json::Value::unsigned_integer(mark.rows.back().ts));
    meta.set("firstLat", number_or_null(lat.front()));
    meta.set("firstLon", number_or_null(lon.front()));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVkx", json::Value::boolean(true));
    meta.set("isVkxRaceSenseMark", json::Value::boolean(true));
    meta.set("vkxRaceSenseMarkSide", json::Value::string(side));
    meta.set("sourceFormat", json::Value::string("vakaros_vkx_racesense_mark"));
    meta.set("importProviderId", json::Value::string("vkx"));
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt}}));
    meta.set("vkxStartEvents", member_or_null(boat_meta, "vkxStartEvents"));
    // The keys are written as explicit nulls: a mark log carries no chosen start line, though it
    // keeps the boat's start events above.
    for (const char* key : {"raceStartTime", "portStartLat", "portStartLon", "stbdStartLat", "stbdStartLon"}) {
        meta.set(key, json::Value());
    }
    // Copied into the metadata first, since the line that fills out.diagnostics moves the object
    // away.
    meta.set("parseDiagnostics", diagnostics);
    out.meta = std::move(meta);
    out.diagnostics = std::move(diagnostics);
    return out;
}

// Trims the boat's title, falls back to VKX when nothing is left, and adds the suffix unless it is
// there already in either letter case. "Race 3" gives "Race 3 Marks", "Day 2 MARKS" is kept as it
// is, and a bare "marks" becomes "marks Marks" because the suffix begins with a space.
std::string vkx_mark_group_title(const json::Value& boat_meta) {
    const json::Value* title = boat_meta.is_object() ? boat_meta.find("headerTitle") : nullptr;
    std::string text;
    if (title != nullptr && title->is_string()) text = std::string(text::trim_unicode_whitespace(title->as_string()));
    if (text.empty()) text = "VKX";
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::string_view kSuffix = " marks";
    if (lower.size() >= 6 && lower.ends_with(kSuffix)) return text;
    return text + " Marks";
}

Result<NativeImportParseResult> parse_vkx_boat_log(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch) {
    auto decoded = parse_vkx_records(bytes);
    if (!decoded) return err(std::move(decoded).error());
    return build_vkx_boat_log(*decoded, file_name, std::move(metadata_patch));
}

Result<NativeImportSourceResult> parse_vkx_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms) {
    auto decoded = parse_vkx_records(bytes);
    if (!decoded) return err(std::move(decoded).error());
    const VkxDecodedLog& log = *decoded;
    auto boat = build_vkx_boat_log(log, file_name, std::move(metadata_patch));
    if (!boat) return err(std::move(boat).error());
    if (log.mark_logs.empty()) return finalize_native_import("vkx", std::move(boat).value(), payload_mode, now_ms);

    auto boat_output = finalize_native_import("vkx", std::move(boat).value(), payload_mode, now_ms);
    if (!boat_output) return err(std::move(boat_output).error());
    NativeImportSourceResult combined;
    // Copied before the boat output is moved into the splits below; the marks read this metadata,
    // and the summary is reused as the base for the combined one.
    combined.meta = boat_output->meta;
    combined.summary = boat_output->summary;
    const std::string group_title = vkx_mark_group_title(combined.meta);
    combined.split_outputs.push_back(import_header_metadata(std::move(boat_output).value(), "vakaros_vkx_boat_split"));
    uint64_t mark_rows[2] = {0, 0};
    for (const VkxMarkLog& mark : log.mark_logs) {
        // Skipping keeps one empty side from failing the whole import, as the builder returns an
        // error for it.
        if (mark.rows.empty()) continue;
        auto parsed = build_racesense_mark_logs(mark, group_title, file_name, combined.meta);
        if (!parsed) return err(std::move(parsed).error());
        auto finalized = finalize_native_import("vkx", std::move(parsed).value(), payload_mode, now_ms);
        if (!finalized) return err(std::move(finalized).error());
        // Slot 0 is port (PIN) and slot 1 is stbd (RC), the order in which the diagnostics read
        // them.
        mark_rows[mark.side == VkxSide::port ? 0 : 1] = mark.rows.size();
        combined.split_outputs.push_back(
            import_header_metadata(std::move(finalized).value(), "vakaros_vkx_racesense_mark_split"));
    }
    uint64_t total_rows = 0;
    for (const NativeImportSplitOutput& split : combined.split_outputs) {
        // Sums the finalised summaries of the boat and the marks, and stops at the maximum instead
        // of wrapping round to a small number. A boat with 1000 rows and two marks of 200 gives
        // 1400.
        total_rows = saturating_add(total_rows, summary_rows(split.summary));
    }
    combined.provider_id = "vkx";
    combined.native = true;
    // The summary began as the boat's own, so its row count is replaced by the total; a summary
    // that is not an object is left alone.
    if (combined.summary.is_object()) {
        combined.summary.set("rows", json::Value::unsigned_integer(total_rows));
        combined.summary.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    }
    json::Value diagnostics = json::Value::object();
    diagnostics.set("nativeImportProviderId", json::Value::string("vkx"));
    diagnostics.set("parserDiagnostics", log.parse_diagnostics);
    diagnostics.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    // This count and the mark counts come from the decoded rows, not from the finalised summaries
    // that feed the total.
    diagnostics.set("boatRows", json::Value::unsigned_integer(log.ts.size()));
    diagnostics.set("pinMarkRows", json::Value::unsigned_integer(mark_rows[0]));
    diagnostics.set("rcMarkRows", json::Value::unsigned_integer(mark_rows[1]));
    combined.diagnostics = std::move(diagnostics);
    return combined;
}

}  // namespace tillerwise::core::imports
