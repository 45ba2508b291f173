#include "imports/fit/fit_import.hpp"

#include "base/bit_cast.hpp"
#include "base/total_order.hpp"
#include "codec/hex.hpp"
#include "imports/csv/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"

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

// The value columns of the rows, each a float per row in decoding order (NaN where a row has no
// value), with the row that last received a value so that a second value in one row is found.
class FitImportColumns {
public:
    size_t index(const std::string& key, bool& fresh) {
        const auto [at, inserted] = by_key_.try_emplace(key, keys_.size());
        fresh = inserted;
        if (inserted) {
            keys_.push_back(key);
            values_.emplace_back();
            last_row_.push_back(0);
        }
        return at->second;
    }
    size_t index_of(const char* key) {
        bool fresh = false;
        return index(key, fresh);
    }
    const std::string& key(size_t column) const { return keys_[column]; }

    // False when the row already holds a value of the column.
    bool put_new(size_t column, uint32_t row, float value) {
        if (last_row_[column] == row + 1) return false;
        put(column, row, value);
        return true;
    }
    void put(size_t column, uint32_t row, float value) {
        std::vector<float>& v = values_[column];
        if (v.size() <= row) v.resize(row + 1, nan());
        v[row] = value;
        last_row_[column] = row + 1;
    }

    // The float32 columns in key order, row k taken from decoding row order[k].
    std::vector<sw2::Sw2ValueColumnBytes> pack_sorted(const std::vector<uint32_t>& order) const {
        std::vector<size_t> sorted(keys_.size());
        for (size_t c = 0; c < sorted.size(); ++c) sorted[c] = c;
        std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return keys_[a] < keys_[b]; });
        std::vector<sw2::Sw2ValueColumnBytes> out;
        out.reserve(sorted.size());
        for (const size_t c : sorted) {
            const std::vector<float>& v = values_[c];
            sw2::Sw2ValueColumnBytes column;
            column.key = keys_[c];
            column.type = "float32";
            column.length = static_cast<uint32_t>(order.size());
            column.bytes.resize(order.size() * 4);
            uint8_t* p = column.bytes.data();
            for (const uint32_t row : order) {
                const uint32_t bits = bit_cast<uint32_t>(row < v.size() ? v[row] : nan());
                p[0] = static_cast<uint8_t>(bits);
                p[1] = static_cast<uint8_t>(bits >> 8);
                p[2] = static_cast<uint8_t>(bits >> 16);
                p[3] = static_cast<uint8_t>(bits >> 24);
                p += 4;
            }
            out.push_back(std::move(column));
        }
        return out;
    }

private:
    static float nan() { return bit_cast<float>(uint32_t{0x7FC00000}); }

    std::unordered_map<std::string, size_t> by_key_;
    std::vector<std::string> keys_;
    std::vector<std::vector<float>> values_;
    std::vector<uint32_t> last_row_;
};

// What identifies a decoded archive entry: message, developer data index (-1 for a standard
// field), field number, variant, name and units.
struct DecodedSlotKey {
    uint16_t global = 0;
    int16_t developer = -1;
    uint8_t number = 0;
    uint32_t variant = 0;
    std::string_view name;
    std::string_view units;
    bool operator==(const DecodedSlotKey& o) const {
        return global == o.global && developer == o.developer && number == o.number && variant == o.variant &&
               name == o.name && units == o.units;
    }
};

struct DecodedSlotKeyHash {
    size_t operator()(const DecodedSlotKey& k) const {
        const uint64_t ids = (uint64_t{k.global} << 40) | (uint64_t{static_cast<uint16_t>(k.developer)} << 24) |
                             (uint64_t{k.number} << 16) ^ k.variant;
        size_t h = std::hash<uint64_t>{}(ids);
        h ^= std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::string_view>{}(k.units) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// A decoded archive entry with what its fields' rows need: the column base, the columns of its
// scalar and of its array elements once seen, and whether it can carry a source COG.
struct DecodedSlot {
    FitRecordGroup* group = nullptr;
    std::string base;
    int scalar_column = -1;
    std::vector<int> element_columns;
    bool source_cog_candidate = false;
};

struct AliasName {
    std::string key;
    bool excluded = false;
    int column = -1;
};

// The entry of `key`, created with `identity` when new.
FitRecordGroup& archive_group(FitFieldArchive& archive, const std::string& key, json::Value identity) {
    auto [at, inserted] = archive.try_emplace(key);
    if (inserted) at->second.fields = std::move(identity);
    return at->second;
}

void add_column_key(FitRecordGroup& group, const std::string& key) {
    const auto at = std::lower_bound(group.column_keys.begin(), group.column_keys.end(), key);
    if (at == group.column_keys.end() || *at != key) group.column_keys.insert(at, key);
}

void init_decoded_slot(DecodedSlot& slot, FitFieldArchive& archive, const FitDecodedField& field, uint16_t global,
                       uint32_t variant) {
    const std::string index_text =
        field.developer_data_index ? "Some(" + std::to_string(*field.developer_data_index) + ")" : "None";
    std::string decoded_key = "decoded:" + std::to_string(global) + ":" + index_text + ":" + std::to_string(field.number) + ":";
    decoded_key.append(field.name).append(":").append(field.units);
    const std::string normalized = normalize_field_key(field.name);
    slot.base = field.developer_data_index ? "fit_dev_" + std::to_string(*field.developer_data_index) + "_" +
                                                 std::to_string(field.number) + "_" + normalized
                                           : "fit_record_" + std::to_string(field.number) + "_" + normalized;
    slot.base += "_" + fit_units_hex(field.units);
    if (variant > 0) slot.base += "_decoded_variant_" + std::to_string(variant);
    slot.source_cog_candidate = field.developer_data_index &&
                                (normalized == "true_cog" || normalized == "true_course_over_ground") &&
                                (field.units == "deg" || field.units == "degree" || field.units == "degrees");

    json::Value identity = json::Value::object();
    identity.set("stage", json::Value::string("decoded"));
    identity.set("globalMessageNumber", number(global));
    identity.set("number", number(field.number));
    identity.set("developerDataIndex", field.developer_data_index ? number(*field.developer_data_index) : json::Value());
    identity.set("name", json::Value::string(std::string(field.name)));
    identity.set("units", json::Value::string(std::string(field.units)));
    identity.set("decoderVariant", number(variant));
    slot.group = &archive_group(archive, decoded_key + ":variant:" + std::to_string(variant), std::move(identity));
    slot.group->has_column_keys = true;
}

// One data message's record of the archive, its members in key order.
json::Value fit_message_record(uint16_t global, const std::string& kind, std::optional<double> time,
                               std::optional<uint32_t> row_index, uint32_t segment, std::string bytes_hex_text) {
    json::Value record = json::Value::object();
    json::Members& members = record.members();
    members.reserve(6);
    members.emplace_back("bytesHex", json::Value::string(std::move(bytes_hex_text)));
    members.emplace_back("globalMessageNumber", number(global));
    members.emplace_back("kind", json::Value::string(kind));
    members.emplace_back("rowIndex", row_index ? number(*row_index) : json::Value());
    members.emplace_back("segment", number(segment));
    members.emplace_back("timestampMs", time ? json::Value::floating(*time) : json::Value());
    return record;
}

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
    FitImportColumns columns;

    // Archive entries of raw fields by (message, field) and of decoded fields by decoded key
    // and variant; names and units point into the profile tables or the profile decoder.
    std::unordered_map<uint32_t, FitRecordGroup*> raw_standard;
    std::unordered_map<uint32_t, FitRecordGroup*> raw_developer;
    std::unordered_map<DecodedSlotKey, DecodedSlot, DecodedSlotKeyHash> slots;
    std::unordered_map<std::string_view, AliasName> alias_names;
    std::vector<std::pair<DecodedSlotKey, uint32_t>> occurrences;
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
            FitRecordGroup*& group = raw_standard[(uint32_t{global} << 8) | raw.number];
            if (group == nullptr) {
                const std::string key = "raw:" + std::to_string(global) + ":standard:" + std::to_string(raw.number);
                json::Value identity = json::Value::object();
                identity.set("stage", json::Value::string("raw"));
                identity.set("globalMessageNumber", number(global));
                identity.set("number", number(raw.number));
                group = &archive_group(archive, key, std::move(identity));
            }
            group->entries.push_back(fit_archive_sample(message_index, raw.value));
        }
        for (const FitRawDeveloperField& raw : message.developer_fields) {
            FitRecordGroup*& group =
                raw_developer[(uint32_t{global} << 16) | (uint32_t{raw.developer_data_index} << 8) | raw.number];
            if (group == nullptr) {
                const std::string key = "raw:" + std::to_string(global) + ":developer:" +
                                        std::to_string(raw.developer_data_index) + ":" + std::to_string(raw.number);
                json::Value identity = json::Value::object();
                identity.set("stage", json::Value::string("raw"));
                identity.set("globalMessageNumber", number(global));
                identity.set("number", number(raw.number));
                identity.set("developerDataIndex", number(raw.developer_data_index));
                group = &archive_group(archive, key, std::move(identity));
            }
            group->entries.push_back(fit_archive_sample(message_index, raw.value));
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
        const auto row = static_cast<uint32_t>(rows.size());

        FitActivityRow activity;
        ordered.clear();
        for (const FitDecodedField& field : msg.fields) ordered.push_back(&field);
        sort_fit_fields_canonical(ordered);
        occurrences.clear();
        for (const FitDecodedField* field : ordered) {
            DecodedSlotKey key{global, field->developer_data_index ? int16_t{*field->developer_data_index} : int16_t{-1},
                               field->number, 0, field->name, field->units};
            uint32_t variant = 0;
            {
                auto at = std::find_if(occurrences.begin(), occurrences.end(),
                                       [&](const auto& o) { return o.first == key; });
                if (at == occurrences.end()) {
                    occurrences.emplace_back(key, 1);
                } else {
                    variant = at->second++;
                }
            }
            key.variant = variant;
            auto [slot_at, created] = slots.try_emplace(key);
            DecodedSlot& slot = slot_at->second;
            if (created) init_decoded_slot(slot, archive, *field, global, variant);

            if (row_wanted) {
                const auto put_leaf = [&](int& cached, const std::string& column_key, double value) -> Status<std::string> {
                    const float f = static_cast<float>(value);
                    if (!std::isfinite(f)) return unit;
                    if (static_cast<double>(f) != value) ++counters.float32_rounded;
                    if (cached < 0) {
                        bool fresh = false;
                        cached = static_cast<int>(columns.index(column_key, fresh));
                        if (fresh) registry.emplace(column_key, fit_value_registry_patch(column_key, *field));
                        add_column_key(*slot.group, column_key);
                    }
                    if (!columns.put_new(static_cast<size_t>(cached), row, f)) {
                        return err("FIT field column collision: " + column_key);
                    }
                    return unit;
                };
                const FitValue& value = field->value;
                if (value.kind != FitValueKind::array) {
                    double v = 0;
                    if (fit_numeric_view(value, v) && std::isfinite(v)) {
                        if (auto s = put_leaf(slot.scalar_column, slot.base, v); !s) return Err{std::move(s).error()};
                    }
                } else {
                    for (size_t k = 0; k < value.items.size(); ++k) {
                        const FitValue& element = value.items[k];
                        if (element.kind == FitValueKind::array) {
                            // Nested arrays: the general path by key text.
                            leaves.clear();
                            collect_fit_numeric_leaves(element, "_" + std::to_string(k), leaves);
                            for (const auto& [path, v] : leaves) {
                                int uncached = -1;
                                if (auto s = put_leaf(uncached, slot.base + path, v); !s) return Err{std::move(s).error()};
                            }
                            continue;
                        }
                        double v = 0;
                        if (!fit_numeric_view(element, v) || !std::isfinite(v)) continue;
                        if (slot.element_columns.size() <= k) slot.element_columns.resize(k + 1, -1);
                        int& cached = slot.element_columns[k];
                        auto s = cached >= 0 ? put_leaf(cached, columns.key(static_cast<size_t>(cached)), v)
                                             : put_leaf(cached, slot.base + "_" + std::to_string(k), v);
                        if (!s) return Err{std::move(s).error()};
                    }
                }
                if (slot.source_cog_candidate) {
                    double cog = 0;
                    if (fit_numeric_view(value, cog) && std::isfinite(cog)) {
                        if (activity.source_cog) return err("FIT contains competing source COG fields.");
                        cog = std::fmod(cog, 360.0);
                        if (cog < 0) cog += 360.0;
                        activity.source_cog = cog;
                    }
                }
            }
            slot.group->entries.push_back(fit_archive_sample(message_index, field->value));
        }

        std::optional<uint32_t> row_index;
        if (is_record) {
            ++counters.record_messages;
            if (!time) {
                ++counters.records_without_time;
            } else {
                if (previous_time && *time < *previous_time) ++segment;
                activity.time = *time;
                const auto lat = fit_position_degrees(msg.fields, "position_lat");
                const auto lon = fit_position_degrees(msg.fields, "position_long");
                if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) {
                    activity.latitude = NAN;
                    activity.longitude = NAN;
                    ++counters.rows_without_position;
                } else {
                    activity.latitude = *lat;
                    activity.longitude = *lon;
                }
                if (std::isfinite(sog)) columns.put(columns.index_of("sog"), row, sog);
                if (std::isfinite(altitude)) columns.put(columns.index_of("altitude"), row, altitude);
                for (const FitDecodedField& field : msg.fields) {
                    if (field.developer_data_index) continue;
                    auto [alias_at, fresh_name] = alias_names.try_emplace(field.name);
                    AliasName& alias = alias_at->second;
                    if (fresh_name) {
                        alias.key = normalize_field_key(field.name);
                        alias.excluded = alias_excluded(alias.key);
                    }
                    if (alias.excluded) continue;
                    size_t same_name = 0;
                    for (const FitDecodedField& other : msg.fields) {
                        if (!other.developer_data_index && other.name == field.name) ++same_name;
                    }
                    if (same_name != 1) continue;
                    double v = 0;
                    if (!fit_numeric_view(field.value, v) || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) {
                        continue;
                    }
                    if (alias.column < 0) {
                        bool fresh = false;
                        alias.column = static_cast<int>(columns.index(alias.key, fresh));
                        if (fresh) registry.emplace(alias.key, fit_value_registry_patch(alias.key, field));
                    }
                    if (!columns.put_new(static_cast<size_t>(alias.column), row, static_cast<float>(v))) {
                        return err("FIT activity alias collision: " + alias.key);
                    }
                }
                activity.message_index = message_index;
                activity.segment = segment;
                row_index = row;
                previous_time = *time;
                rows.push_back(std::move(activity));
            }
        }

        messages.push_back(fit_message_record(global, msg.kind, time, row_index, segment,
                                              bytes_hex(decoder.bytes(), item.offset, item.size)));
        ++message_index;
    }

    if (rows.empty()) return err("FIT contains no records with absolute timestamps; no timed activity log can be represented.");

    // Rows sorted by time (stable); the columns hold their values in decoding order.
    std::vector<uint32_t> order(rows.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return total_order_compare(rows[a].time, rows[b].time) < 0;
    });
    {
        std::vector<FitActivityRow> sorted;
        sorted.reserve(rows.size());
        for (const uint32_t k : order) sorted.push_back(std::move(rows[k]));
        rows = std::move(sorted);
    }
    for (size_t k = 0; k < rows.size(); ++k) {
        messages[rows[k].message_index].set("rowIndex", number(static_cast<int64_t>(k)));
    }

    std::vector<float> cog_values;
    std::vector<float> cog_flags;
    const FitCogCounts cog = fit_course_over_ground_values(rows, cog_values, cog_flags);
    if (cog.source + cog.derived != 0) {
        const size_t cog_column = columns.index_of("cog");
        const size_t flag_column = columns.index_of("fit_cog_derived");
        for (size_t k = 0; k < rows.size(); ++k) {
            if (std::isnan(cog_values[k])) continue;
            columns.put(cog_column, order[k], cog_values[k]);
            columns.put(flag_column, order[k], cog_flags[k]);
        }
        registry["fit_cog_derived"] = fit_cog_derived_patch();
    }

    NativeParsedImport result;
    result.value_columns = columns.pack_sorted(order);
    for (const sw2::Sw2ValueColumnBytes& column : result.value_columns) result.schema_columns.push_back(column.key);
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
