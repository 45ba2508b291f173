/*
 * Builds the summary in layers. The header is read first because names, descriptors, dictionary
 * and payload are all located through it. The summary object then starts from the dictionary
 * fields, receives times and positions from the columns when these are stored raw, and ends with
 * the figures derived from the header and name table. A compressed payload skips the middle step,
 * so its times and position can come only from the dictionary.
 */
#include "sw2/legacy_summary.hpp"

#include "sw2/keys.hpp"
#include "sw2/legacy_dictionary.hpp"
#include "sw2/open_summary.hpp"

#include <cmath>
#include <cstring>
#include <optional>

namespace tillerwise::core::sw2 {

namespace {

// The payload mode counts only with a version 3 payload, so older files are raw whatever that
// field holds. A mode matching neither constant keeps its number, in the form mode_9.
std::string payload_mode_name(const LegacyHeader& h) {
    if (!h.has_v3_payload() || h.payload_mode == kPayloadModeRaw) return "raw";
    if (h.payload_mode == kPayloadModeGzip) return "gzip";
    return "mode_" + std::to_string(h.payload_mode);
}

// The column region that can be read without decompression, if any.
std::optional<LegacyColumnRegion> raw_region(ByteSpan file, const LegacyHeader& h) {
    if (!h.has_v3_payload()) return legacy_v12_region(file, h);
    // Descriptors locate values in uncompressed bytes, so stored compressed bytes can't be read
    // through them.
    if (h.payload_mode != kPayloadModeRaw) return std::nullopt;
    const std::optional<ByteSpan> stored = legacy_stored_payload(file, h);
    if (!stored) return std::nullopt;
    return LegacyColumnRegion{*stored, 0, 0};
}

json::Value string_list(std::vector<std::string> items) {
    json::Array out;
    out.reserve(items.size());
    for (std::string& s : items) out.push_back(json::Value::string(std::move(s)));
    return json::Value::array(std::move(out));
}

}  // namespace

LegacyTables read_legacy_tables(ByteSpan file) {
    LegacyTables t;
    t.header = read_legacy_header(file);
    t.names = read_legacy_key_names(file, t.header);
    t.descriptors = read_legacy_descriptors(file, t.header);
    return t;
}

// The pointer leads into tables.names and is valid only while that vector lives unchanged.
const std::string* legacy_column_name(const LegacyTables& tables, const LegacyColumnDescriptor& d) {
    if (d.key_index >= tables.names.size() || tables.names[d.key_index].empty()) return nullptr;
    return &tables.names[d.key_index];
}

json::Value legacy_meta_summary_object(ByteSpan file, const LegacyTables& tables) {
    const LegacyHeader& h = tables.header;
    json::Value meta = legacy_dictionary_fields(walk_legacy_dictionary(file, h));

    // First and last time and the first position straight from raw columns.
    if (const std::optional<LegacyColumnRegion> region = raw_region(file, h)) {
        for (const LegacyColumnDescriptor& d : tables.descriptors) {
            const std::string* name = legacy_column_name(tables, d);
            // Only dense columns are read as plain consecutive values, which the fixed 8-byte
            // reads below rely on.
            if (name == nullptr || d.storage != static_cast<uint8_t>(LegacyStorage::dense)) continue;
            if (*name == "timestamp" && d.scalar == static_cast<uint8_t>(LegacyScalar::int64)) {
                const ByteSpan values = region->values(d);
                if (values.size() >= 8) {
                    meta.set("firstTs", json::Value::signed_integer(static_cast<int64_t>(load_u64_le(values.data()))));
                }
                // A last time needs a second value. With three values, 24 bytes, it is read at
                // offset 16; with one value only firstTs is set here.
                if (values.size() >= 16) {
                    const uint8_t* last = values.data() + values.size() - 8;
                    meta.set("lastTs", json::Value::signed_integer(static_cast<int64_t>(load_u64_le(last))));
                }
            } else if ((*name == "latitude" || *name == "longitude") &&
                       d.scalar == static_cast<uint8_t>(LegacyScalar::float64)) {
                const ByteSpan values = region->values(d);
                // A first value of NaN or infinity is passed over, not replaced by a later row's.
                if (values.size() >= 8 && std::isfinite(load_f64_le(values.data()))) {
                    meta.set(*name == "latitude" ? "firstLat" : "firstLon", json::Value::floating(load_f64_le(values.data())));
                }
            }
        }
    }
    // The first position counts only as a valid pair.
    const json::Value* lat = meta.find("firstLat");
    const json::Value* lon = meta.find("firstLon");
    // The null tests must come first, as the position check dereferences both. A latitude without
    // a longitude therefore clears both fields.
    if (lat == nullptr || lon == nullptr || !is_valid_sw2_position(lat->to_double(), lon->to_double())) {
        meta.set("firstLat", json::Value());
        meta.set("firstLon", json::Value());
    }

    std::vector<std::string> schema;
    // The first three names are not value columns: a table of five names gives a schema of two,
    // and one of three or fewer gives none.
    if (tables.names.size() > 3) schema.assign(tables.names.begin() + 3, tables.names.end());
    // Has to run before schema is moved into schemaColumns below.
    const bool sail_gp = is_sailgp_schema(schema);
    meta.set("tiwVersion", json::Value::unsigned_integer(h.version));
    meta.set("rowsCount", json::Value::unsigned_integer(h.rows_count));
    meta.set("headerSize", json::Value::unsigned_integer(h.header_size));
    // Fewer than three columns gives 0 instead of a difference below zero.
    meta.set("valueCount", json::Value::unsigned_integer(h.column_count > 3 ? h.column_count - 3 : 0));
    meta.set("candidateKeys", json::Value::array());
    meta.set("schemaColumns", string_list(std::move(schema)));
    meta.set("timestampColumn", json::Value::string(tables.names.empty() ? std::string("timestamp") : tables.names[0]));
    meta.set("timestampIdx", json::Value::unsigned_integer(0));
    meta.set("payloadMode", json::Value::string(payload_mode_name(h)));
    // Versions 1 and 2 have a single payload length, so their stored and raw figures are equal.
    const uint32_t stored = h.has_v3_payload() ? h.stored_length() : h.v12_payload_length();
    const uint32_t raw = h.has_v3_payload() ? h.raw_length() : h.v12_payload_length();
    meta.set("payloadStoredLength", json::Value::unsigned_integer(stored));
    meta.set("payloadRawLength", json::Value::unsigned_integer(raw));
    meta.set("isSailGpCsv", json::Value::boolean(sail_gp));
    return meta;
}

}  // namespace tillerwise::core::sw2
