#include "imports/fit/fit_import.hpp"

#include "base/total_order.hpp"
#include "codec/hex.hpp"
#include "imports/csv_text.hpp"
#include "imports/field_key.hpp"
#include "imports/import_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tillerwise::core::imports::fit {

namespace {

constexpr double kKnotsPerMetrePerSecond = 1.9438444924406;
constexpr double kSemicirclesToDegrees = 180.0 / 2147483648.0;

bool usable_raw(const FitRawField* field, double& out) {
    return field != nullptr && fit_numeric_view(field->value, out) && std::isfinite(out);
}

bool alias_excluded(std::string_view key) {
    static const std::set<std::string_view> names = {
        "ts",      "sog",      "cog",       "atw",          "lat",           "lon",            "speed",
        "heading", "altitude", "timestamp", "position_lat", "position_long", "enhanced_speed", "enhanced_altitude"};
    return names.count(key) != 0;
}

std::string bytes_hex(std::span<const uint8_t> all, uint32_t offset, uint32_t size) {
    return codec::to_hex(all.subspan(offset, size));
}

struct Counters {
    int32_t record_messages = 0;
    int32_t records_without_time = 0;
    int32_t rows_without_position = 0;
    int32_t float32_rounded = 0;
};

json::Value number(int64_t v) { return json::Value::signed_integer(v); }

}  // namespace

std::optional<uint8_t> is_fit_developer_field(const FitDecodedField& field) { return field.developer_data_index; }

std::optional<double> fit_position_degrees(const std::vector<FitDecodedField>& fields, std::string_view name) {
    for (const FitDecodedField& field : fields) {
        if (field.developer_data_index || field.name != name) continue;
        double v = 0;
        if (!fit_numeric_view(field.value, v) || !std::isfinite(v)) return std::nullopt;
        if (field.units.find("semicircle") != std::string::npos) v *= kSemicirclesToDegrees;
        return v;
    }
    return std::nullopt;
}

json::Value fit_value_registry_patch(const std::string& key, const FitDecodedField& field) {
    json::Value patch = json::Value::object();
    patch.set("showname", json::Value::string(std::string(field.name)));
    patch.set("unit", json::Value::string(std::string(field.units)));
    patch.set("pointmode", json::Value::string("absolute"));
    patch.set("calctravel", json::Value::boolean(false));
    patch.set("calcchanges", json::Value::boolean(false));
    patch.set("calcrate", json::Value::boolean(false));
    patch.set("windrecalc", json::Value::boolean(false));
    patch.set("addgain", json::Value::unsigned_integer(1));
    json::Value entry = json::Value::object();
    entry.set("key", json::Value::string(key));
    entry.set("patch", std::move(patch));
    return entry;
}

Result<NativeParsedImport> parse_fit_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                            std::optional<json::Value> metadata_patch) {
    if (bytes.empty()) return err("FIT import bytes are empty.");
    const std::string name(file_name);
    FitDecoder decoder(bytes);
    FitProfileDecoder profile;

    uint32_t segment = 0;
    uint32_t message_index = 0;
    std::optional<double> previous_time;
    std::vector<FitActivityRow> rows;
    FitFieldArchive archive;
    json::Array definitions;
    json::Array messages;
    std::map<std::string, json::Value> registry;
    Counters counters;

    std::unordered_map<std::string, uint32_t> occurrences;
    std::vector<std::pair<std::string, double>> leaves;
    std::vector<const FitDecodedField*> ordered;

    while (!decoder.done()) {
        auto next = decoder.next();
        if (!next) return err("FIT decode failed for " + name + ": " + next.error());
        FitItem& item = next.value();
        if (item.kind == FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
            ++segment;
            continue;
        }
        if (item.kind == FitItemKind::file_header) continue;
        if (item.kind == FitItemKind::definition) {
            json::Value record = json::Value::object();
            record.set("globalMessageNumber", number(item.definition->global_message_number));
            record.set("localMessageNumber", number(item.definition->local_message_number));
            record.set("firstMessageIndex", number(message_index));
            record.set("bytesHex", json::Value::string(bytes_hex(decoder.bytes(), item.offset, item.size)));
            definitions.push_back(std::move(record));
            continue;
        }

        // Data message: raw fields first.
        const FitDataMessage& message = item.message;
        const uint16_t global = message.global_message_number;
        for (const FitRawField& raw : message.fields) {
            const std::string key = "raw:" + std::to_string(global) + ":standard:" + std::to_string(raw.number);
            json::Value identity;
            if (archive.find(key) == archive.end()) {
                identity = json::Value::object();
                identity.set("stage", json::Value::string("raw"));
                identity.set("globalMessageNumber", number(global));
                identity.set("number", number(raw.number));
            }
            archive_fit_sample(archive, key, std::move(identity), message_index, raw.value);
        }
        for (const FitRawDeveloperField& raw : message.developer_fields) {
            const std::string key = "raw:" + std::to_string(global) + ":developer:" +
                                    std::to_string(raw.developer_data_index) + ":" + std::to_string(raw.number);
            json::Value identity;
            if (archive.find(key) == archive.end()) {
                identity = json::Value::object();
                identity.set("stage", json::Value::string("raw"));
                identity.set("globalMessageNumber", number(global));
                identity.set("number", number(raw.number));
                identity.set("developerDataIndex", number(raw.developer_data_index));
            }
            archive_fit_sample(archive, key, std::move(identity), message_index, raw.value);
        }
        double raw_speed = 0;
        bool has_speed = usable_raw(message.field(73), raw_speed) || usable_raw(message.field(6), raw_speed);
        double raw_altitude = 0;
        bool has_altitude = usable_raw(message.field(78), raw_altitude) || usable_raw(message.field(2), raw_altitude);
        const float sog = has_speed ? static_cast<float>(raw_speed / 1000.0 * kKnotsPerMetrePerSecond) : NAN;
        const float altitude = has_altitude ? static_cast<float>(raw_altitude / 5.0 - 500.0) : NAN;

        auto decoded = profile.decode(message, decoder);
        if (!decoded) return err("FIT profile decode failed for " + name + ": " + decoded.error());
        const FitDecodedMessage& msg = decoded.value();
        std::optional<double> time;
        for (const FitDecodedField& field : msg.fields) {
            if (field.developer_data_index || field.name != "timestamp") continue;
            if (field.value.kind == FitValueKind::date_time) time = static_cast<double>(field.value.i);
            break;
        }
        if (msg.kind == "Event") {
            for (const FitDecodedField& field : msg.fields) {
                if (field.developer_data_index || field.name != "event") continue;
                if (field.value.kind == FitValueKind::string && field.value.text == "timer") ++segment;
                break;
            }
        }
        const bool is_record = msg.kind == "Record";
        const bool row_wanted = is_record && time.has_value();

        FitActivityRow row;
        ordered.clear();
        for (const FitDecodedField& field : msg.fields) ordered.push_back(&field);
        sort_fit_fields_canonical(ordered);
        occurrences.clear();
        for (const FitDecodedField* field : ordered) {
            const std::string index_text =
                field->developer_data_index ? "Some(" + std::to_string(*field->developer_data_index) + ")" : "None";
            std::string decoded_key = "decoded:" + std::to_string(global) + ":" + index_text + ":" +
                                      std::to_string(field->number) + ":";
            decoded_key.append(field->name).append(":").append(field->units);
            const uint32_t variant = occurrences[decoded_key]++;
            std::string base = field->developer_data_index
                                   ? "fit_dev_" + std::to_string(*field->developer_data_index) + "_" +
                                         std::to_string(field->number) + "_" + normalize_field_key(field->name)
                                   : "fit_record_" + std::to_string(field->number) + "_" + normalize_field_key(field->name);
            base += "_" + fit_units_hex(field->units);
            if (variant > 0) base += "_decoded_variant_" + std::to_string(variant);

            json::Array column_keys;
            if (row_wanted) {
                leaves.clear();
                collect_fit_numeric_leaves(field->value, "", leaves);
                for (const auto& [path, value] : leaves) {
                    const float f = static_cast<float>(value);
                    if (!std::isfinite(f)) continue;
                    if (static_cast<double>(f) != value) ++counters.float32_rounded;
                    std::string key = base + path;
                    if (!row.values.emplace(key, f).second) return err("FIT field column collision: " + key);
                    if (registry.find(key) == registry.end()) registry.emplace(key, fit_value_registry_patch(key, *field));
                    column_keys.push_back(json::Value::string(std::move(key)));
                }
                if (field->developer_data_index) {
                    const std::string normalized = normalize_field_key(field->name);
                    double cog = 0;
                    if ((normalized == "true_cog" || normalized == "true_course_over_ground") &&
                        (field->units == "deg" || field->units == "degree" || field->units == "degrees") &&
                        fit_numeric_view(field->value, cog) && std::isfinite(cog)) {
                        if (row.source_cog) return err("FIT contains competing source COG fields.");
                        cog = std::fmod(cog, 360.0);
                        if (cog < 0) cog += 360.0;
                        row.source_cog = cog;
                    }
                }
            }
            const std::string archive_key = decoded_key + ":variant:" + std::to_string(variant);
            json::Value identity;
            const bool known = archive.find(archive_key) != archive.end();
            if (!known || row_wanted) {
                identity = json::Value::object();
                if (!known) {
                    identity.set("stage", json::Value::string("decoded"));
                    identity.set("globalMessageNumber", number(global));
                    identity.set("number", number(field->number));
                    identity.set("developerDataIndex",
                                 field->developer_data_index ? number(*field->developer_data_index) : json::Value());
                    identity.set("name", json::Value::string(std::string(field->name)));
                    identity.set("units", json::Value::string(std::string(field->units)));
                    identity.set("decoderVariant", number(variant));
                }
                identity.set("columnKeys", json::Value::array(std::move(column_keys)));
            }
            archive_fit_sample(archive, archive_key, std::move(identity), message_index, field->value);
        }

        std::optional<uint32_t> row_index;
        if (is_record) {
            ++counters.record_messages;
            if (!time) {
                ++counters.records_without_time;
            } else {
                if (previous_time && *time < *previous_time) ++segment;
                row.time = *time;
                const auto lat = fit_position_degrees(msg.fields, "position_lat");
                const auto lon = fit_position_degrees(msg.fields, "position_long");
                if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) {
                    row.latitude = NAN;
                    row.longitude = NAN;
                    ++counters.rows_without_position;
                } else {
                    row.latitude = *lat;
                    row.longitude = *lon;
                }
                if (std::isfinite(sog)) row.values["sog"] = sog;
                if (std::isfinite(altitude)) row.values["altitude"] = altitude;
                std::unordered_map<std::string_view, int> name_counts;
                for (const FitDecodedField& field : msg.fields) {
                    if (!field.developer_data_index) ++name_counts[field.name];
                }
                for (const FitDecodedField& field : msg.fields) {
                    if (field.developer_data_index) continue;
                    const std::string key = normalize_field_key(field.name);
                    if (alias_excluded(key) || name_counts[field.name] != 1) continue;
                    double v = 0;
                    if (!fit_numeric_view(field.value, v) || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) {
                        continue;
                    }
                    if (!row.values.emplace(key, static_cast<float>(v)).second) {
                        return err("FIT activity alias collision: " + key);
                    }
                    if (registry.find(key) == registry.end()) registry.emplace(key, fit_value_registry_patch(key, field));
                }
                row.message_index = message_index;
                row.segment = segment;
                row_index = static_cast<uint32_t>(rows.size());
                previous_time = *time;
                rows.push_back(std::move(row));
            }
        }

        json::Value record = json::Value::object();
        record.set("globalMessageNumber", number(global));
        record.set("kind", json::Value::string(msg.kind));
        record.set("timestampMs", time ? json::Value::floating(*time) : json::Value());
        record.set("rowIndex", row_index ? number(*row_index) : json::Value());
        record.set("segment", number(segment));
        record.set("bytesHex", json::Value::string(bytes_hex(decoder.bytes(), item.offset, item.size)));
        messages.push_back(std::move(record));
        ++message_index;
    }

    if (rows.empty()) return err("FIT contains no records with absolute timestamps; no timed activity log can be represented.");

    std::stable_sort(rows.begin(), rows.end(), [](const FitActivityRow& a, const FitActivityRow& b) {
        return total_order_compare(a.time, b.time) < 0;
    });
    for (size_t k = 0; k < rows.size(); ++k) {
        messages[rows[k].message_index].set("rowIndex", number(static_cast<int64_t>(k)));
    }

    const FitCogCounts cog = derive_fit_course_over_ground(rows, registry);

    std::vector<std::string> keys;
    {
        std::unordered_set<std::string_view> seen;
        for (const FitActivityRow& row : rows) {
            for (const auto& [key, value] : row.values) {
                if (seen.insert(key).second) keys.push_back(key);
            }
        }
        std::sort(keys.begin(), keys.end());
    }

    NativeParsedImport result;
    result.value_columns = pack_fit_float32_columns(keys, rows);
    result.schema_columns = keys;
    std::vector<double> ts, lat, lon;
    ts.reserve(rows.size());
    lat.reserve(rows.size());
    lon.reserve(rows.size());
    for (const FitActivityRow& row : rows) {
        ts.push_back(row.time);
        lat.push_back(row.latitude);
        lon.push_back(row.longitude);
    }
    result.core_columns.ts = f64_le_bytes(ts);
    result.core_columns.lat = f64_le_bytes(lat);
    result.core_columns.lon = f64_le_bytes(lon);
    result.row_count = static_cast<uint32_t>(rows.size());

    json::Value diagnostics = json::Value::object();
    diagnostics.set("recordMessages", number(counters.record_messages));
    diagnostics.set("parsedRows", number(static_cast<int64_t>(rows.size())));
    diagnostics.set("recordsWithoutAbsoluteTimestamp", number(counters.records_without_time));
    diagnostics.set("retainedRowsWithoutPosition", number(counters.rows_without_position));
    diagnostics.set("sourceCogCount", number(cog.source));
    diagnostics.set("derivedCogCount", number(cog.derived));
    diagnostics.set("float32RoundedProjectionCount", number(counters.float32_rounded));
    diagnostics.set("archivedFields", number(static_cast<int64_t>(archive.size())));
    diagnostics.set("archivedMessages", number(message_index));
    diagnostics.set("fitProfileVersion", json::Value::string(std::string(kFitProfileVersion)));

    json::Value meta = json::Value::object();
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("headerComments", json::Value::string(""));
    meta.set("fileSource", json::Value::string("FIT"));
    meta.set("sourceFormat", json::Value::string("garmin_fit"));
    meta.set("isFit", json::Value::boolean(true));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(name));
    meta.set("firstTs", json::Value::floating(rows.front().time));
    meta.set("lastTs", json::Value::floating(rows.back().time));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("importProviderId", json::Value::string("fit"));
    meta.set("valueRegistryPatches", json_map_values(registry));
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt}}));
    meta.set("extensions", json::Value::object());
    if (metadata_patch) meta = apply_import_metadata_patch(std::move(meta), std::move(*metadata_patch));
    json::Value* extensions = meta.find("extensions");
    if (extensions == nullptr || !extensions->is_object()) {
        meta.set("extensions", json::Value::object());
        extensions = meta.find("extensions");
    }

    json::Value document = json::Value::object();
    document.set("contractName", json::Value::string("TillerwiseFitActivityArchive"));
    document.set("contractVersion", json::Value::unsigned_integer(1));
    document.set("fitProfileVersion", json::Value::string(std::string(kFitProfileVersion)));
    document.set("definitions", json::Value::array(std::move(definitions)));
    document.set("messages", json::Value::array(std::move(messages)));
    document.set("fields", fit_group_list(std::move(archive)));
    document.set("diagnostics", diagnostics);
    document.set("projection",
                 json::Value::string("Numeric sample leaves use Float32; exact typed source values remain in this archive."));
    extensions->set("org.tillerwise.fit.v1", std::move(document));

    result.meta = std::move(meta);
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tillerwise::core::imports::fit
