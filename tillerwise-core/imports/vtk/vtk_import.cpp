#include "imports/vtk/vtk_import.hpp"

#include "base/saturating.hpp"
#include "imports/csv/csv_text.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/vkx/vkx_records.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::imports {

namespace {

json::Value vtk_number_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

json::Value u32(uint32_t v) { return json::Value::unsigned_integer(v); }

json::Value rounded_ms(double v) {
    if (!std::isfinite(v)) return json::Value();
    return json::Value::signed_integer(static_cast<int64_t>(std::round(v)));
}

json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v != nullptr ? *v : fallback;
}

json::Value fix_json(const VtkFix& fix) {
    if (!fix.valid) return json::Value();
    json::Value out = json::Value::object();
    out.set("ts", json::Value::unsigned_integer(fix.ts));
    out.set("lat", vtk_number_or_null(fix.lat));
    out.set("lon", vtk_number_or_null(fix.lon));
    return out;
}

uint64_t vtk_abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t summary_rows(const json::Value& summary) {
    const json::Value* rows = summary.is_object() ? summary.find("rows") : nullptr;
    if (rows == nullptr) return 0;
    if (rows->kind() == json::Value::Kind::unsigned_integer) return rows->as_unsigned();
    if (rows->kind() == json::Value::Kind::signed_integer) return rows->as_signed() > 0 ? rows->as_signed() : 0;
    return 0;
}

void set_core_columns(NativeImportParseResult& out, const std::vector<double>& ts, const std::vector<double>& lat,
                      const std::vector<double>& lon, std::size_t n) {
    out.row_count = static_cast<uint32_t>(n);
    out.core_columns.ts = f64_le_bytes(std::vector<double>(ts.begin(), ts.begin() + n));
    out.core_columns.lat = f64_le_bytes(std::vector<double>(lat.begin(), lat.begin() + n));
    out.core_columns.lon = f64_le_bytes(std::vector<double>(lon.begin(), lon.begin() + n));
}

json::Value vtk_meta_counters(const VtkDecodedLog& log) {
    const VtkDecodeCounters& c = log.counters;
    json::Value m = json::Value::object();
    const std::pair<const char*, uint32_t> counters[] = {
        {"records", c.records},
        {"trackpoints", c.trackpoints},
        {"validTrackpoints", c.valid_trackpoints},
        {"buttonEvents", c.button_events},
        {"timerEvents", c.timer_events},
        {"hardwareDescriptions", c.hardware_descriptions},
        {"magneticDeclinations", c.magnetic_declinations},
        {"startEventCount", c.start_event_count},
        {"rtkMarkRecords", c.rtk_mark_records},
        {"rtkValidPortMarks", c.rtk_valid_port_marks},
        {"rtkValidStbdMarks", c.rtk_valid_stbd_marks},
        {"rtkSessionRecords", c.rtk_session_records},
        {"rtkStatusRecords", c.rtk_status_records},
        {"rtkGunSnapshots", c.rtk_gun_snapshots},
        {"rtkGunTimeRecords", c.rtk_gun_time_records},
        {"rtkStartSets", c.rtk_start_sets},
        {"rtkCompleteStartSnapshots", c.rtk_complete_start_snapshots},
        {"rtkPortMarkSogFinite", c.rtk_port_mark_sog_finite},
        {"rtkPortMarkCogFinite", c.rtk_port_mark_cog_finite},
        {"rtkStbdMarkSogFinite", c.rtk_stbd_mark_sog_finite},
        {"rtkStbdMarkCogFinite", c.rtk_stbd_mark_cog_finite},
    };
    for (const auto& [key, value] : counters) m.set(key, u32(value));
    m.set("rtkVariant", json::Value::boolean(c.rtk_variant));
    if (log.hardware) {
        const VtkHardwareDescription& hw = *log.hardware;
        json::Value h = json::Value::object();
        h.set("modelId", hw.model_id ? json::Value::signed_integer(*hw.model_id) : json::Value());
        h.set("hardwareId", hw.hardware_id ? json::Value::signed_integer(*hw.hardware_id) : json::Value());
        h.set("firmwareId", hw.firmware_id ? json::Value::signed_integer(*hw.firmware_id) : json::Value());
        h.set("serialNumber", hw.serial_number ? json::Value::signed_integer(*hw.serial_number) : json::Value());
        m.set("lastHardwareDescription", std::move(h));
    } else {
        m.set("lastHardwareDescription", json::Value());
    }
    m.set("lastMagneticDeclination",
          log.magnetic_declination ? json::Value::signed_integer(*log.magnetic_declination) : json::Value());
    return m;
}

}  // namespace

json::Value vtk_import_diagnostics(const VtkDecodedLog& log, uint64_t value_columns) {
    const VtkDecodeCounters& c = log.counters;
    json::Value d = json::Value::object();
    d.set("sourceFormat", json::Value::string("velocitek_vtk"));
    const std::pair<const char*, uint32_t> counters[] = {
        {"records", c.records},
        {"trackpoints", c.trackpoints},
        {"validTrackpoints", c.valid_trackpoints},
        {"skippedInvalidCoreRows", c.skipped_invalid_core_rows},
        {"emptyRecords", c.empty_records},
        {"unknownFields", c.payload.unknown_fields},
        {"timerEvents", c.timer_events},
        {"timerExpiredEvents", c.timer_expired_events},
        {"timerOtherEvents", c.timer_other_events},
        {"buttonEvents", c.button_events},
        {"buttonRcEvents", c.button_rc_events},
        {"buttonPinEvents", c.button_pin_events},
        {"buttonOtherEvents", c.button_other_events},
        {"hardwareDescriptions", c.hardware_descriptions},
        {"magneticDeclinations", c.magnetic_declinations},
        {"eventsWithoutTrackpoint", c.events_without_trackpoint},
        {"startEventCount", c.start_event_count},
        {"rtkMarkRecords", c.rtk_mark_records},
        {"rtkValidPortMarks", c.rtk_valid_port_marks},
        {"rtkValidStbdMarks", c.rtk_valid_stbd_marks},
        {"rtkInvalidMarks", c.rtk_invalid_marks},
        {"rtkSessionRecords", c.rtk_session_records},
        {"rtkStatusRecords", c.rtk_status_records},
        {"rtkGunSnapshots", c.rtk_gun_snapshots},
        {"rtkGunTimeRecords", c.rtk_gun_time_records},
        {"rtkStartSets", c.rtk_start_sets},
        {"retainedUnknownScalarFields", c.payload.retained_unknown_scalar_fields},
        {"alignedEventRecords", c.aligned_event_records},
        {"alignmentShiftedEvents", c.alignment_shifted_events},
        {"sameRowCollisions", c.same_row_collisions},
        {"skippedUnrepresentableEventCoordinates", c.skipped_unrepresentable_event_coordinates},
    };
    for (const auto& [key, value] : counters) d.set(key, u32(value));
    d.set("alignmentShiftRows", json::Value::unsigned_integer(c.alignment_shift_rows));
    d.set("parsedRows", json::Value::unsigned_integer(log.ts.size()));
    d.set("rtkVariant", json::Value::boolean(c.rtk_variant));
    json::Value fix = json::Value::object();
    for (int k = 0; k < 4; ++k) fix.set(std::to_string(k + 1), u32(c.fix_state_counts[k]));
    d.set("fixStateCounts", std::move(fix));
    d.set("portMarkRows", json::Value::unsigned_integer(log.port.times.size()));
    d.set("stbdMarkRows", json::Value::unsigned_integer(log.stbd.times.size()));
    d.set("valueColumns", json::Value::unsigned_integer(value_columns));
    return d;
}

json::Value vtk_start_set_json(const VtkStartSnapshot& s) {
    if (!s.port.valid || !s.stbd.valid) return json::Value();
    json::Value out = json::Value::object();
    out.set("sourceMode", json::Value::string("vtk_snapshot"));
    out.set("startTime", json::Value::unsigned_integer(s.gun_time));
    out.set("port", vkx_endpoint_value(VkxSide::port, s.port.ts, s.port.lat, s.port.lon));
    out.set("stbd", vkx_endpoint_value(VkxSide::stbd, s.stbd.ts, s.stbd.lat, s.stbd.lon));
    out.set("midpoint", vkx_midpoint_value(s.port.lat, s.port.lon, s.stbd.lat, s.stbd.lon));
    out.set("startReference", fix_json(s.boat));
    json::Value offsets = json::Value::object();
    offsets.set("port", json::Value::unsigned_integer(vtk_abs_diff(s.gun_time, s.port.ts)));
    offsets.set("stbd", json::Value::unsigned_integer(vtk_abs_diff(s.gun_time, s.stbd.ts)));
    out.set("offsetsMs", std::move(offsets));
    return out;
}

json::Value vtk_start_snapshot_json(const VtkStartSnapshot& s) {
    json::Value out = json::Value::object();
    out.set("gunTime", json::Value::unsigned_integer(s.gun_time));
    out.set("bowDtlM", vtk_number_or_null(s.bow_dtl_m));
    out.set("bowDtlValid", json::Value::boolean(s.bow_dtl_valid));
    out.set("startState", json::Value::string(s.ocs ? "ocs" : "clear"));
    out.set("startOcs", json::Value::boolean(s.ocs));
    out.set("cog", vtk_number_or_null(s.cog));
    out.set("sog", vtk_number_or_null(s.sog));
    out.set("fixState", s.fix_state ? u32(*s.fix_state) : json::Value());
    out.set("boat", fix_json(s.boat));
    out.set("port", fix_json(s.port));
    out.set("stbd", fix_json(s.stbd));
    return out;
}

json::Value vtk_start_event_json(const VtkStartEvent& e) {
    json::Value out = json::Value::object();
    out.set("eventType", json::Value::string(e.kind));
    out.set("ts", json::Value::unsigned_integer(e.time));
    out.set("lat", vtk_number_or_null(e.lat));
    out.set("lon", vtk_number_or_null(e.lon));
    out.set("sourceMode", json::Value::string(e.source));
    return out;
}

NativeImportParseResult build_vtk_boat_log(VtkDecodedLog& log, std::string_view file_name,
                                           std::optional<json::Value> metadata_patch) {
    NativeImportParseResult out;
    // Each decoded column is released once packed, so that a column exists once at a time.
    const auto take = [&](std::string key, std::vector<float>& values) {
        push_f32_value_column_if_any_finite(std::move(key), values, out.schema_columns, out.value_columns);
        std::vector<float>().swap(values);
    };
    take("sog", log.sog);
    take("cog", log.cog);
    take("heel", log.heel);
    take("pitch", log.pitch);
    take("heading", log.heading);
    for (auto& [key, values] : log.values) take(key, values);
    const uint64_t value_columns = out.value_columns.size();
    for (sw2::Sw2ChangeSeriesBytes& series : log.change_series) {
        if (series.length == 0) continue;
        if (std::find(out.schema_columns.begin(), out.schema_columns.end(), series.key) == out.schema_columns.end()) {
            out.schema_columns.push_back(series.key);
        }
        out.storage_mode_by_key[series.key] = "change";
        out.change_series.push_back(std::move(series));
    }
    std::vector<sw2::Sw2ChangeSeriesBytes>().swap(log.change_series);
    json::Value diagnostics = vtk_import_diagnostics(log, value_columns);
    const bool rows = !log.ts.empty();
    json::Value first_ts = rows ? rounded_ms(log.ts.front()) : json::Value();
    json::Value last_ts = rows ? rounded_ms(log.ts.back()) : json::Value();
    json::Value first_lat = rows ? vtk_number_or_null(log.lat.front()) : json::Value();
    json::Value first_lon = rows ? vtk_number_or_null(log.lon.front()) : json::Value();
    out.row_count = static_cast<uint32_t>(log.ts.size());
    out.core_columns.ts = f64_le_bytes(log.ts);
    std::vector<double>().swap(log.ts);
    out.core_columns.lat = f64_le_bytes(log.lat);
    std::vector<double>().swap(log.lat);
    out.core_columns.lon = f64_le_bytes(log.lon);
    std::vector<double>().swap(log.lon);

    json::Array manual, line_sets, snapshots;
    for (const VtkStartEvent& e : log.start_events) manual.push_back(vtk_start_event_json(e));
    const VtkStartSnapshot* race = nullptr;
    for (const VtkStartSnapshot& s : log.start_snapshots) {
        json::Value set = vtk_start_set_json(s);
        if (!set.is_null()) {
            if (race == nullptr) race = &s;
            line_sets.push_back(std::move(set));
        }
        snapshots.push_back(vtk_start_snapshot_json(s));
    }
    json::Value imported = json::Value::object();
    imported.set("defaultStartSet", line_sets.empty() ? json::Value() : line_sets.front());
    imported.set("manual", json::Value::array(std::move(manual)));
    imported.set("raceSense", json::Value::array());
    imported.set("lineSets", json::Value::array(std::move(line_sets)));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Velocitek VTK"));
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", std::move(first_ts));
    meta.set("lastTs", std::move(last_ts));
    meta.set("firstLat", std::move(first_lat));
    meta.set("firstLon", std::move(first_lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVtk", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("velocitek_vtk"));
    meta.set("importProviderId", json::Value::string("vtk"));
    // The start data, which can be long, is shared with the mark logs' metadata and every copy.
    meta.set("importedStartEvents", json::Value::share(std::move(imported)));
    meta.set("raceStartTime", race ? json::Value::unsigned_integer(race->gun_time) : json::Value());
    meta.set("portStartLat", race ? vtk_number_or_null(race->port.lat) : json::Value());
    meta.set("portStartLon", race ? vtk_number_or_null(race->port.lon) : json::Value());
    meta.set("stbdStartLat", race ? vtk_number_or_null(race->stbd.lat) : json::Value());
    meta.set("stbdStartLon", race ? vtk_number_or_null(race->stbd.lon) : json::Value());
    meta.set("vtkRtkStartSnapshots", json::Value::share(json::Value::array(std::move(snapshots))));
    meta.set("vtkMeta", vtk_meta_counters(log));
    meta.set("parseDiagnostics", diagnostics);
    meta.set("vtkImportSchemaVersion", json::Value::unsigned_integer(log.schema_version));
    meta.set("vtkTimeOriginSeconds", json::Value::unsigned_integer(log.time_origin));
    meta.set("vtkCoordinateOriginLatE7", json::Value::signed_integer(log.origin_lat_e7));
    meta.set("vtkCoordinateOriginLonE7", json::Value::signed_integer(log.origin_lon_e7));
    meta.set("vtkIntegerCodebooks", log.integer_codebooks);
    meta.set("vtkFieldCatalog", log.column_metadata);
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));
    out.diagnostics = std::move(diagnostics);
    return out;
}

Result<NativeImportParseResult> build_vtk_rtk_mark_log(const VtkMarkObservationSet& track, std::string_view side,
                                                       std::string_view file_name, const json::Value& boat_meta) {
    const bool port = side == "port";
    const std::string label = port ? "PIN" : "RC";
    const std::size_t n = std::min({track.times.size(), track.lat.size(), track.lon.size(), track.sog.size(),
                                    track.cog.size()});
    if (n == 0) return err("VTK RTK " + std::string(side) + " mark has no valid coordinates.");
    NativeImportParseResult out;
    const std::vector<float> sog(track.sog.begin(), track.sog.begin() + n);
    const std::vector<float> cog(track.cog.begin(), track.cog.begin() + n);
    uint64_t sog_finite = 0, cog_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sog_finite += std::isfinite(sog[i]) ? 1 : 0;
        cog_finite += std::isfinite(cog[i]) ? 1 : 0;
    }
    push_f32_value_column_if_any_finite("sog", sog, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("cog", cog, out.schema_columns, out.value_columns);
    set_core_columns(out, track.times, track.lat, track.lon, n);

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("velocitek_vtk_rtk_mark"));
    diagnostics.set("side", json::Value::string(std::string(side)));
    diagnostics.set("parsedRows", json::Value::unsigned_integer(n));
    diagnostics.set("sogFinite", json::Value::unsigned_integer(sog_finite));
    diagnostics.set("cogFinite", json::Value::unsigned_integer(cog_finite));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Velocitek RTK Mark"));
    meta.set("headerTitle", json::Value::string("Velocitek Marks"));
    meta.set("logName", json::Value::string("Velocitek Marks"));
    meta.set("headerComments", json::Value::string("Velocitek RTK start-line endpoint movement | Source: " +
                                                   std::string(file_name) + " | Mark: " + label));
    meta.set("teamName", json::Value::string(label));
    meta.set("boatNumber", json::Value::unsigned_integer(port ? 1 : 2));
    meta.set("sailingClass", json::Value::string("RaceSense Mark"));
    meta.set("logKind", json::Value::string("mark"));
    meta.set("eventName", member_or(boat_meta, "eventName", json::Value()));
    meta.set("timeZone", member_or(boat_meta, "timeZone", json::Value::string("UTC")));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", rounded_ms(track.times.front()));
    meta.set("lastTs", rounded_ms(track.times[n - 1]));
    meta.set("firstLat", vtk_number_or_null(track.lat.front()));
    meta.set("firstLon", vtk_number_or_null(track.lon.front()));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVtk", json::Value::boolean(true));
    meta.set("isVtkRtkMark", json::Value::boolean(true));
    meta.set("isVtkRtkMarkProjection", json::Value::boolean(true));
    meta.set("vtkRtkMarkSide", json::Value::string(std::string(side)));
    meta.set("sourceFormat", json::Value::string("velocitek_vtk_rtk_mark"));
    meta.set("importProviderId", json::Value::string("vtk"));
    for (const char* key : {"importedStartEvents", "raceStartTime", "portStartLat", "portStartLon", "stbdStartLat",
                            "stbdStartLon", "vtkRtkStartSnapshots", "vtkImportSchemaVersion", "vtkTimeOriginSeconds",
                            "vtkCoordinateOriginLatE7", "vtkCoordinateOriginLonE7"}) {
        meta.set(key, member_or(boat_meta, key, json::Value()));
    }
    meta.set("parseDiagnostics", diagnostics);
    out.meta = std::move(meta);
    out.diagnostics = std::move(diagnostics);
    return out;
}

Result<NativeImportSourceResult> parse_vtk_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms) {
    auto decoded = decode_vtk_records(bytes);
    if (!decoded) return err(std::move(decoded).error());
    VtkDecodedLog& log = *decoded;
    // The boat log takes the decoded rows; what the split answer needs of them is kept here.
    NativeImportParseResult boat = build_vtk_boat_log(log, file_name, std::move(metadata_patch));
    const uint64_t boat_rows = boat.row_count;
    json::Value parser_diagnostics = boat.diagnostics;
    if (log.port.times.empty() && log.stbd.times.empty()) {
        return finalize_native_import("vtk", std::move(boat), payload_mode, now_ms);
    }
    auto boat_output = finalize_native_import("vtk", std::move(boat), payload_mode, now_ms);
    if (!boat_output) return err(std::move(boat_output).error());
    NativeImportSourceResult combined;
    combined.meta = boat_output->meta;
    combined.summary = boat_output->summary;
    combined.split_outputs.push_back(import_header_metadata(std::move(boat_output).value(), "velocitek_rtk_boat_split"));
    for (const auto& [track, side] : {std::pair{&log.port, "port"}, std::pair{&log.stbd, "stbd"}}) {
        if (track->times.empty()) continue;
        auto parsed = build_vtk_rtk_mark_log(*track, side, file_name, combined.meta);
        if (!parsed) return err(std::move(parsed).error());
        auto finalized = finalize_native_import("vtk", std::move(parsed).value(), payload_mode, now_ms);
        if (!finalized) return err(std::move(finalized).error());
        combined.split_outputs.push_back(import_header_metadata(std::move(finalized).value(), "velocitek_rtk_mark_split"));
    }
    uint64_t total_rows = 0;
    for (const NativeImportSplitOutput& split : combined.split_outputs) {
        total_rows = saturating_add(total_rows, summary_rows(split.summary));
    }
    combined.provider_id = "vtk";
    combined.native = true;
    uint64_t imported_values = 0;
    if (combined.summary.is_object()) {
        const json::Value* names = combined.summary.find("importedValueNames");
        if (names != nullptr && names->kind() == json::Value::Kind::unsigned_integer) imported_values = names->as_unsigned();
        if (names != nullptr && names->kind() == json::Value::Kind::signed_integer && names->as_signed() > 0) {
            imported_values = static_cast<uint64_t>(names->as_signed());
        }
        combined.summary.set("rows", json::Value::unsigned_integer(total_rows));
        combined.summary.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    }
    json::Value diagnostics = json::Value::object();
    diagnostics.set("nativeImportProviderId", json::Value::string("vtk"));
    parser_diagnostics.set("valueColumns", json::Value::unsigned_integer(imported_values));
    diagnostics.set("parserDiagnostics", std::move(parser_diagnostics));
    diagnostics.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    diagnostics.set("boatRows", json::Value::unsigned_integer(boat_rows));
    diagnostics.set("portMarkRows", json::Value::unsigned_integer(log.port.times.size()));
    diagnostics.set("stbdMarkRows", json::Value::unsigned_integer(log.stbd.times.size()));
    combined.diagnostics = std::move(diagnostics);
    return combined;
}

}  // namespace tillerwise::core::imports
