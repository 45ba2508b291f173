// The rebind of a mapping to a source and the whole-file import under a mapping.

#include "geo/distance.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/universal_csv/prepared_source.hpp"
#include "imports/universal_csv/universal_csv.hpp"
#include "imports/universal_csv/value_formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

namespace tillerwise::core::imports::universal_csv {

namespace {

bool is_identity_key(std::string_view key) {
    return key == "boat" || key == "mmsi" || key == "boatid" || key == "boat_id" || key == "trackid" ||
           key == "track_id" || key == "boat_name";
}

bool same_columns(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) { return a == b; }

// In these formats one cell holds both coordinates. They are the one case in which latitude and
// longitude may be bound to the same columns.
bool is_combined_position_format(std::string_view f) {
    return f == "pair-lat" || f == "pair-lon" || f == "wkt-lat" || f == "wkt-lon";
}

// A missing member, a non-string member and a non-object all give an empty string, so callers
// cannot tell them from a member that is present but empty.
std::string string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

bool has_ascii_digit(const CsvRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string_view cell = row[i];
        if (std::any_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
}

bool all_blank(const CsvRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (!trim_text(row[i]).empty()) return false;
    }
    return true;
}

// An entry of the mapping's "optional" object, compiled once ahead of the row loop. Its index in
// the list is also its slot in the output columns.
struct OptionalField {
    std::string key;
    json::Value binding;
    CompiledBinding compiled;
    int kind = 0;  // 1 bearing (cog, heading), 2 attitude (heel, pitch), 0 other
    bool negate = false;
};

}  // namespace

// Computed on first use and kept, since rebind and import both compare it and it covers all the
// source bytes.
const std::string& PreparedSource::fingerprint() {
    if (!fingerprint_) fingerprint_ = source_fingerprint(bytes_);
    return *fingerprint_;
}

// Detection runs at most once, and a failure is remembered like a success, so each later call
// reports the same error without another attempt. The returned pointer leads into this object and
// must not outlive it.
const CsvTable* PreparedSource::table(std::string& error) {
    if (!table_ && !table_error_) {
        auto detected = detect_csv_table(bytes_);
        if (detected) {
            table_ = std::move(detected).value();
        } else {
            table_error_ = std::move(detected).error();
        }
    }
    if (table_error_) {
        error = *table_error_;
        return nullptr;
    }
    return &*table_;
}

Result<json::Value> rebind_prepared(PreparedSource& source, json::Value mapping) {
    std::string error;
    const CsvTable* table = source.table(error);
    if (table == nullptr) return err(std::move(error));
    const std::string given = string_member(mapping, "sourceFingerprint");
    // A mapping without a source fingerprint may be bound to any source of the same layout; one
    // that names a source is accepted for that source alone. The layout fingerprint below is
    // mandatory in both cases.
    if (!given.empty() && given != source.fingerprint()) return err("CSV mapping belongs to another source.");
    const json::Value* layout = mapping.is_object() ? mapping.find("layoutFingerprint") : nullptr;
    if (layout == nullptr || !layout->is_string() || layout->as_string() != layout_fingerprint(*table)) {
        return err("CSV layout changed; review the columns again.");
    }
    mapping.set("sourceFingerprint", json::Value::string(source.fingerprint()));
    return mapping;
}

Result<json::Value> rebind_universal_csv_mapping(std::span<const uint8_t> bytes, json::Value mapping) {
    PreparedSource source(bytes);
    return rebind_prepared(source, std::move(mapping));
}

// Runs in three stages: settle and verify the mapping, prepare bindings and output columns, then
// read the rows once from top to bottom. The row loop depends on file order, because midnight
// rollover, the clock check and the derived motion all compare a row with the one kept before it.
// An error returns no partial log.
Result<NativeParsedImport> import_prepared(PreparedSource& source, const std::string& file_name,
                                           std::optional<int64_t> default_anchor, std::optional<json::Value> given,
                                           std::optional<json::Value> metadata_patch) {
    json::Value mapping;
    if (!given) {
        // Without a given mapping, the inspection's proposal is used only in the state "ready";
        // any other state asks the user to choose instead of importing on a guess.
        json::Value inspection = inspect_prepared(source, default_anchor);
        if (string_member(inspection, "state") != "ready") {
            return err("CSV needs column or format selection before import.");
        }
        const json::Value* proposed = inspection.find("proposedMapping");
        mapping = proposed != nullptr ? *proposed : json::Value();
    } else {
        mapping = std::move(*given);
    }
    apply_time_anchors(mapping, default_anchor);
    const json::Value* version = mapping.is_object() ? mapping.find("contractVersion") : nullptr;
    const json::Value* fingerprint = mapping.is_object() ? mapping.find("sourceFingerprint") : nullptr;
    // The kind is compared as well as the value, so a contract version written as "1" or 1.0 is
    // refused. Passing this test also proves that `mapping` is an object, which the lookups below
    // rely on.
    if (version == nullptr || version->kind() != json::Value::Kind::unsigned_integer || version->as_unsigned() != 1 ||
        fingerprint == nullptr || !fingerprint->is_string() || fingerprint->as_string() != source.fingerprint()) {
        return err("CSV mapping belongs to another source or version.");
    }
    {
        // The rebind receives a copy, as `fingerprint` points into `mapping` and must stay valid
        // for the comparison. Its result is used for checking only; what it adds here is the test
        // of the layout fingerprint.
        auto rebound = rebind_prepared(source, mapping);
        if (!rebound) return err(std::move(rebound).error());
        if (string_member(*rebound, "sourceFingerprint") != fingerprint->as_string()) {
            return err("CSV mapping is not bound to this source.");
        }
    }
    // Declared outside the lambda because `member` returns a reference to it for an absent key.
    // The other references lead into `mapping`, which therefore must not be changed from here on.
    const json::Value null_value;
    auto member = [&](std::string_view key) -> const json::Value& {
        const json::Value* v = mapping.find(key);
        return v != nullptr ? *v : null_value;
    };
    const json::Value& time_json = member("timestamp");
    const json::Value& lat_json = member("latitude");
    const json::Value& lon_json = member("longitude");
    const CompiledBinding time_b = compile_binding(time_json);
    const CompiledBinding lat_b = compile_binding(lat_json);
    const CompiledBinding lon_b = compile_binding(lon_json);
    if (time_b.columns.empty() || lat_b.columns.empty() || lon_b.columns.empty()) {
        return err("Timestamp and position require separate source columns.");
    }
    for (const std::size_t c : time_b.columns) {
        if (std::find(lat_b.columns.begin(), lat_b.columns.end(), c) != lat_b.columns.end() ||
            std::find(lon_b.columns.begin(), lon_b.columns.end(), c) != lon_b.columns.end()) {
            return err("Timestamp and position require separate source columns.");
        }
    }
    // Sharing is allowed when each side takes a different part of the cell: "pair-lat" with
    // "pair-lon" on column 3 passes, whereas "pair-lat" twice, or "degrees" twice, would read the
    // same number for both coordinates and is refused.
    if (same_columns(lat_b.columns, lon_b.columns)) {
        const std::string lat_format = string_member(lat_json, "format");
        const json::Value* lon_format = lon_json.is_object() ? lon_json.find("format") : nullptr;
        const json::Value* lat_format_v = lat_json.is_object() ? lat_json.find("format") : nullptr;
        const bool differ = !(lat_format_v != nullptr && lon_format != nullptr && *lat_format_v == *lon_format);
        if (!is_combined_position_format(lat_format) || !differ) {
            return err("Latitude and longitude require distinct components.");
        }
    }

    // Rows under the mapping's delimiter: the detected table's rows when it is the same one.
    auto decoded = decode_csv_text_view(source.bytes());
    if (!decoded) return err(std::move(decoded).error());
    const std::string delimiter_text = string_member(mapping, "delimiter");
    if (delimiter_text.empty()) return err("CSV delimiter missing.");
    const auto first = static_cast<unsigned char>(delimiter_text[0]);
    // Only the first byte counts. A non-ASCII one becomes -1, which can never equal the detected
    // delimiter, so the text is then tokenized anew.
    const int delimiter = first < 0x80 ? first : -1;
    std::string detect_error;
    const CsvTable* table = source.table(detect_error);
    std::optional<TokenRows> own_rows;
    const TokenRows* rows = nullptr;
    if (table != nullptr && delimiter == static_cast<unsigned char>(table->delimiter)) {
        rows = &table->rows;
    } else {
        auto tokenized = tokenize_csv_text_with(decoded->view(), delimiter);
        if (!tokenized) return err(std::move(tokenized).error());
        own_rows = std::move(tokenized).value();
        rows = &*own_rows;
    }
    const std::size_t row_count = rows->size();

    // The header row is optional: if it is missing, negative or past the end, the identity check
    // is skipped and the header metadata is null. The data start is mandatory, though its absence
    // is reported only after the identity check, which scans from row 0 in that case.
    const std::optional<int64_t> header_row_raw = json_int64(mapping.find("headerRow"));
    const bool header_valid = header_row_raw && *header_row_raw >= 0 && static_cast<uint64_t>(*header_row_raw) < row_count;
    const std::size_t header_row = header_valid ? static_cast<std::size_t>(*header_row_raw) : 0;
    const std::optional<int64_t> data_start_raw = json_int64(mapping.find("dataStartRow"));
    const bool data_start_valid = data_start_raw && *data_start_raw >= 0;
    const std::size_t data_start = data_start_valid ? static_cast<std::size_t>(*data_start_raw) : 0;

    // One import is one track, so an identity column may hold a single distinct value. Blank cells
    // are ignored, and so are cells that normalise to the column's own key, as in a header
    // repeated further down. Values are compared as written, case and spaces included.
    if (header_valid && rows->field_count(header_row) > 0) {
        const CsvRow header = (*rows)[header_row];
        for (std::size_t c = 0; c < header.size(); ++c) {
            const std::string key = normalize_field_key(header[c]);
            if (!is_identity_key(key)) continue;
            std::set<std::string_view> distinct;
            for (std::size_t r = data_start; r < row_count; ++r) {
                const CsvRow row = (*rows)[r];
                if (c >= row.size()) continue;
                const std::string_view cell = row[c];
                if (trim_text(cell).empty() || normalize_field_key(cell) == key) continue;
                distinct.insert(cell);
                if (distinct.size() > 1) return err("CSV contains multiple boats or tracks.");
            }
        }
    }
    if (!data_start_valid) return err("CSV data start missing.");

    // Optional fields in key order.
    std::vector<OptionalField> optional_fields;
    const json::Value& optional_json = member("optional");
    bool has_cog_binding = false;
    std::string cog_reference;
    std::string heading_reference;
    bool cog_reference_set = false;
    bool heading_reference_set = false;
    if (optional_json.is_object()) {
        for (const auto& [key, binding] : optional_json.members()) {
            if (binding.is_null()) continue;
            OptionalField field;
            field.key = key;
            field.binding = binding;
            field.compiled = compile_binding(binding);
            // A key of kind 0 does not fail here but at the first row in which it yields a value.
            field.kind = (key == "cog" || key == "heading") ? 1 : (key == "heel" || key == "pitch") ? 2 : 0;
            const json::Value* sign = binding.is_object() ? binding.find("sign") : nullptr;
            field.negate = sign != nullptr && sign->kind() == json::Value::Kind::signed_integer && sign->as_signed() == -1;
            if (key == "cog") has_cog_binding = true;
            const json::Value* reference = binding.is_object() ? binding.find("reference") : nullptr;
            if (reference != nullptr && reference->is_string()) {
                if (key == "cog") {
                    cog_reference = reference->as_string();
                    cog_reference_set = true;
                } else if (key == "heading") {
                    heading_reference = reference->as_string();
                    heading_reference_set = true;
                }
            }
            optional_fields.push_back(std::move(field));
        }
    }

    // Value columns: every column outside the time and position bindings.
    std::size_t width = 0;
    // The width comes from the data rows, not the header, so the widest row decides and shorter
    // rows must be checked against their own size. Columns bound to optional fields are not
    // excluded: they appear both under the field's key and as a source column.
    for (std::size_t r = data_start; r < row_count; ++r) width = std::max(width, rows->field_count(r));
    std::vector<char> excluded(width, 0);
    for (const auto* b : {&time_b, &lat_b, &lon_b}) {
        for (const std::size_t c : b->columns) {
            if (c < width) excluded[c] = 1;
        }
    }
    std::vector<std::string> column_names(width);
    for (std::size_t c = 0; c < width; ++c) column_names[c] = "source_column_" + std::to_string(c + 1);

    // These formats carry no date, so a time past midnight looks smaller than the one before it.
    const bool rolls_at_midnight = time_b.format == ValueFormat::time_only || time_b.format == ValueFormat::hhmmss;
    // Kept rows as columns, in the order a row lists its values: the optional fields, the other
    // numeric columns, then the derived "sog" and "cog".
    ParsedTelemetryColumns kept;
    // Row counts are unsigned; a data start beyond the last row would wrap to a huge reservation
    // without this test.
    const std::size_t expected = row_count > data_start ? row_count - data_start : 0;
    kept.ts.reserve(expected);
    kept.lat.reserve(expected);
    kept.lon.reserve(expected);
    std::vector<std::size_t> value_columns;
    // The slot order is relied on by index in the row loop. With one optional field and five
    // columns, three of them for time and position, slot 0 is the field, slots 1 and 2 are source
    // columns, 3 is "sog" and 4 is "cog". A bound "cog" and the derived one are separate columns
    // under the same key.
    for (const OptionalField& field : optional_fields) kept.values.emplace_back(field.key, std::vector<float>());
    const std::size_t first_source = kept.values.size();
    for (std::size_t c = 0; c < width; ++c) {
        if (excluded[c]) continue;
        value_columns.push_back(c);
        kept.values.emplace_back(column_names[c], std::vector<float>());
    }
    const std::size_t sog_slot = kept.values.size();
    kept.values.emplace_back("sog", std::vector<float>());
    const std::size_t cog_slot = kept.values.size();
    kept.values.emplace_back("cog", std::vector<float>());
    for (auto& column : kept.values) column.second.reserve(expected);
    std::vector<float> pending(kept.values.size());
    // A field's bearing reference is checked where the row holds its value.
    std::vector<char> bad_reference(optional_fields.size(), 0);
    for (std::size_t i = 0; i < optional_fields.size(); ++i) {
        const OptionalField& field = optional_fields[i];
        if (field.kind != 1) continue;
        const json::Value* reference = field.binding.is_object() ? field.binding.find("reference") : nullptr;
        if (reference != nullptr && reference->is_string()) {
            const std::string& ref = reference->as_string();
            bad_reference[i] = ref != "true" && ref != "magnetic" && ref != "unknown";
        }
    }
    // Each cell's decimal reading, once per row.
    std::vector<uint32_t> decimal_row(width, UINT32_MAX);
    // An entry is valid only while `decimal_row` carries the current row's tag, so nothing has to
    // be cleared between rows. NaN stands for a cell that is not a decimal number, which spares a
    // second attempt at it.
    std::vector<double> decimal_value(width, 0.0);
    std::size_t kept_count = 0;
    uint64_t rejected = 0;
    uint64_t collisions = 0;
    int64_t day_offset = 0;
    bool have_previous = false;
    bool rejected_since_kept = false;
    double previous_time = 0;
    double previous_lat = 0;
    double previous_lon = 0;
    std::string scratch;
    const std::optional<CsvRow> header_cells =
        header_valid ? std::optional<CsvRow>((*rows)[header_row]) : std::nullopt;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t r = data_start; r < row_count; ++r) {
        const CsvRow row = (*rows)[r];
        const auto row_tag = static_cast<uint32_t>(r);
        // Callers compare `c` with the row's size first. The tag UINT32_MAX means "never read", so
        // a row that would get this tag bypasses the cache.
        auto decimal_at = [&](std::size_t c) -> std::optional<double> {
            if (c >= width || row_tag == UINT32_MAX) return parse_decimal_cell(row[c]);
            if (decimal_row[c] != row_tag) {
                const auto v = parse_decimal_cell(row[c]);
                decimal_row[c] = row_tag;
                decimal_value[c] = v ? *v : std::numeric_limits<double>::quiet_NaN();
            }
            if (std::isnan(decimal_value[c])) return std::nullopt;
            return decimal_value[c];
        };
        // A row lacking its time or a coordinate is counted and skipped, not treated as an error.
        // It also interrupts the derived motion, so no speed or course is calculated across the
        // gap.
        if (binding_has_missing_value(time_b, row) || binding_has_missing_value(lat_b, row) ||
            binding_has_missing_value(lon_b, row)) {
            ++rejected;
            rejected_since_kept = true;
            continue;
        }
        const auto time = parse_time_binding(time_b, row, default_anchor, scratch);
        const auto lat = parse_position_binding(lat_b, row, scratch);
        const auto lon = parse_position_binding(lon_b, row, scratch);
        if (!time || !lat || !lon) {
            // Three kinds of unreadable rows are passed over without being counted: a repeat of
            // the header, a row without digits ahead of the first kept one, such as a line of
            // units, and a blank row. Anything else contradicts the mapping and stops the import.
            if ((header_cells && row == *header_cells) || (kept_count == 0 && !has_ascii_digit(row)) || all_blank(row)) {
                continue;
            }
            return err("CSV row " + std::to_string(data_start + kept_count + rejected + 1) +
                       ": conflicts with the selected timestamp or position format.");
        }
        if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) {
            return err("CSV position is outside latitude/longitude limits.");
        }
        int64_t t = *time;
        if (rolls_at_midnight) {
            t += day_offset;
            // A step back of more than 12 hours is taken as midnight. After 23:59:50 (86,390,000
            // ms), 00:00:10 (10,000 ms) is 86,380,000 ms lower, so a day is added and the row
            // lands at 86,410,000, 20 seconds later. The offset stays in force for the rows that
            // follow. A smaller step back is not a rollover and fails the clock check below.
            if (have_previous && previous_time - static_cast<double>(t) > 43'200'000.0) {
                t += 86'400'000;
                day_offset += 86'400'000;
            }
        }
        const auto t_ms = static_cast<double>(t);
        if (have_previous) {
            if (t_ms < previous_time) {
                return err("CSV clock moves backwards. Resolve the clock reset or row ordering before import.");
            }
            // Rows with equal times are all kept; the count only goes into the diagnostics.
            if (t_ms == previous_time) ++collisions;
        }
        // Clears the previous row's values, which would otherwise reappear wherever this row has
        // none.
        std::fill(pending.begin(), pending.end(), nan);
        bool has_cog = false;
        for (std::size_t i = 0; i < optional_fields.size(); ++i) {
            const OptionalField& field = optional_fields[i];
            if (binding_has_missing_value(field.compiled, row)) continue;
            if (bad_reference[i]) return err("Unknown bearing reference.");
            std::optional<double> value;
            const CompiledBinding& b = field.compiled;
            if (b.columns.size() == 1 && b.format_is_string && b.columns[0] < row.size() &&
                (b.format == ValueFormat::degrees || b.format == ValueFormat::radians)) {
                // The format's reading of the one cell is its decimal reading, scaled.
                value = decimal_at(b.columns[0]);
                if (value && b.format == ValueFormat::radians) value = *value * 57.29577951308232;
            } else {
                value = parse_position_binding(b, row, scratch);
            }
            if (!value) {
                // Text that is present but does not fit the format is an error; a binding without
                // text just leaves NaN in its slot.
                const auto text = binding_text(b, row, scratch);
                if (text && !text->empty()) {
                    return err("CSV " + field.key + " value does not match its selected angular format.");
                }
                continue;
            }
            // The sign is applied before the wrap, so a bearing of 10 with sign -1 becomes -10 and
            // then 350.
            double v = field.negate ? -*value : *value;
            if (field.kind == 1) {
                v = std::fmod(v, 360.0);
                if (v < 0) v += 360.0;
                // Adding 360 to a tiny negative remainder such as -1e-20 rounds to exactly 360,
                // which has to read as 0 to stay below a full turn.
                if (v >= 360.0) v = 0.0;
            } else if (field.kind == 2) {
                if (std::fabs(v) > 180.0) return err(field.key + " is outside an attitude angle range.");
            } else {
                return err("Unknown optional sailing field.");
            }
            if (field.key == "cog") has_cog = true;
            pending[i] = static_cast<float>(v);
        }
        for (std::size_t i = 0; i < value_columns.size(); ++i) {
            const std::size_t c = value_columns[i];
            // `value_columns` is in ascending order, so once one column lies beyond a short row,
            // the remaining ones do too and keep their NaN.
            if (c >= row.size()) break;
            if (const auto v = decimal_at(c)) pending[first_source + i] = static_cast<float>(*v);
        }
        // Speed and course come from the step between two successive kept rows. A step of 20 m in
        // 4 s is 5 m/s, stored as about 9.72 knots. Equal times are left out, which avoids
        // dividing by zero, and so are gaps over 30 s. A step faster than 80 m/s gives neither
        // value.
        if (have_previous && !rejected_since_kept) {
            const double dt = (t_ms - previous_time) / 1000.0;
            if (dt > 0 && dt <= 30) {
                const double d = geo::haversine_distance_m(previous_lat, previous_lon, *lat, *lon);
                if (std::isfinite(d)) {
                    const double speed = d / dt;
                    if (speed <= 80.0) {
                        pending[sog_slot] = static_cast<float>(speed * 1.9438444924406);
                        // Course needs at least 3 m of movement, and a row with its own bound
                        // "cog" value gets no derived one.
                        if (d >= 3.0 && !has_cog) {
                            if (const auto bearing = initial_bearing_degrees(previous_lat, previous_lon, *lat, *lon)) {
                                pending[cog_slot] = static_cast<float>(*bearing);
                            }
                        }
                    }
                }
            }
        }
        if (!have_previous || t_ms > previous_time) previous_time = t_ms;
        // The position advances even when the time is equal to the last one, so the next step is
        // measured from the latest row at that time.
        previous_lat = *lat;
        previous_lon = *lon;
        have_previous = true;
        rejected_since_kept = false;
        kept.ts.push_back(t_ms);
        kept.lat.push_back(*lat);
        kept.lon.push_back(*lon);
        // Every column grows by one entry per kept row, NaN included; that keeps index n in each
        // of them on the same row as `kept.ts[n]`.
        for (std::size_t k = 0; k < pending.size(); ++k) kept.values[k].second.push_back(pending[k]);
        ++kept_count;
    }
    if (kept_count == 0) return err("CSV contains no usable rows under the selected interpretation.");

    json::Value meta = json::Value::object();
    // Stores the mapping as it was applied, with the time anchors already filled in.
    meta.set("csvMapping", mapping);
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("csvAssumedSourceTime", default_anchor ? json::Value::signed_integer(*default_anchor) : json::Value());
    if (header_valid) {
        const CsvRow header = (*rows)[header_row];
        json::Array names;
        json::Array fields;
        for (std::size_t c = 0; c < header.size(); ++c) {
            names.push_back(json::Value::string(std::string(header[c])));
            json::Value entry = json::Value::object();
            // Must follow the same numbering as `column_names`, counted from 1, because this key
            // links a value column to its header text.
            entry.set("key", json::Value::string("source_column_" + std::to_string(c + 1)));
            entry.set("name", json::Value::string(std::string(header[c])));
            fields.push_back(std::move(entry));
        }
        meta.set("csvSourceColumns", json::Value::array(std::move(names)));
        meta.set("csvSourceFieldNames", json::Value::array(std::move(fields)));
    } else {
        meta.set("csvSourceColumns", json::Value());
        meta.set("csvSourceFieldNames", json::Value());
    }
    meta.set("csvDerivedFields", json::Value::array({json::Value::string("sog"), json::Value::string("cog")}));
    json::Value policy = json::Value::object();
    // Repeats the limits written as literals in the row loop (`dt <= 30` and `d >= 3.0`); a change
    // there has to be made here too.
    policy.set("maxGapSeconds", json::Value::unsigned_integer(30));
    policy.set("minCourseMovementMeters", json::Value::unsigned_integer(3));
    meta.set("csvDerivedMotionPolicy", std::move(policy));
    json::Value bearing = json::Value::object();
    bearing.set("contractName", json::Value::string("TillerwiseBearingSourceMetadata"));
    bearing.set("contractVersion", json::Value::unsigned_integer(1));
    auto entry = [](std::string key, std::string reference) {
        json::Value v = json::Value::object();
        v.set("key", json::Value::string(std::move(key)));
        v.set("reference", json::Value::string(std::move(reference)));
        return v;
    };
    // A reference named in the mapping wins. Otherwise a bound "cog" is "unknown", since the file
    // does not say, while an unbound one is purely derived from positions and therefore "true".
    // Heading is never derived, so its fallback is "unknown".
    bearing.set("values", json::Value::array({entry("cog", cog_reference_set ? cog_reference
                                                                              : (has_cog_binding ? "unknown" : "true")),
                                              entry("heading", heading_reference_set ? heading_reference : "unknown")}));
    meta.set("bearingSourceMetadata", std::move(bearing));

    json::Value diagnostics = json::Value::object();
    diagnostics.set("rejectedRows", json::Value::unsigned_integer(std::min<uint64_t>(rejected, UINT32_MAX)));
    diagnostics.set("timestampCollisions", json::Value::unsigned_integer(std::min<uint64_t>(collisions, UINT32_MAX)));

    CanonicalColumnarInput input;
    input.provider_id = std::string(kProviderId);
    input.file_name = file_name;
    input.file_source_label = std::string(kProviderLabel);
    input.parser_meta = std::move(meta);
    input.metadata_patch = std::move(metadata_patch);
    input.parser_diagnostics = std::move(diagnostics);
    // Holds because the loop refuses any row whose time is lower than the one before; equal times
    // can still occur.
    input.rows_ordered = true;
    return build_canonical_columnar(std::move(input), std::move(kept));
}

Result<NativeParsedImport> parse_universal_csv_import(std::span<const uint8_t> bytes, const std::string& file_name,
                                                      std::optional<int64_t> default_anchor,
                                                      std::optional<json::Value> mapping,
                                                      std::optional<json::Value> metadata_patch) {
    // One prepared source serves the whole call, so inspection, rebind and import share a single
    // fingerprint and a single table detection.
    PreparedSource source(bytes);
    return import_prepared(source, file_name, default_anchor, std::move(mapping), std::move(metadata_patch));
}

}  // namespace tillerwise::core::imports::universal_csv
