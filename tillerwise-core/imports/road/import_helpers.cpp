/*
 * Combines JSON objects, searches diagnostics for skipped rows and builds value columns, without
 * state shared between calls. JSON arguments taken by value have their entries moved out, so a
 * caller that still needs one passes a copy. Finalisation uses the overlay and the skipped-row
 * search; import_header_metadata repackages its result as a split output.
 */
#include "imports/road/import_helpers.hpp"

#include "base/le_bytes.hpp"
#include "bearing_reference/source_metadata.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "json/record.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::imports {

namespace {

json::Value as_sorted_object(json::Value value) {
    if (value.kind() == json::Value::Kind::ordered_object) return std::move(value).to_sorted_object();
    return value;
}

// Only texts can be blank: 0, false and empty arrays count as real values when a patch is applied.
bool is_blank_text(const json::Value& value) {
    return value.is_string() && text::trim_unicode_whitespace(value.as_string()).empty();
}

// A missing key, a value that is not text and metadata that is not an object all give an empty
// string. The result is a copy, so it outlives the metadata.
std::string trimmed_text(const json::Value& meta, std::string_view key) {
    const json::Value* v = meta.is_object() ? meta.find(key) : nullptr;
    if (v == nullptr || !v->is_string()) return {};
    return std::string(text::trim_unicode_whitespace(v->as_string()));
}

}  // namespace

// Only the ends are trimmed, so inner spaces stay: " My_Log " becomes "my-log", but "my log" keeps
// its space.
std::string normalize_native_provider_id(std::string_view provider_id) {
    std::string out(text::trim_unicode_whitespace(provider_id));
    for (char& c : out) {
        c = text::to_lower_ascii(c);
        if (c == '_') c = '-';
    }
    return out;
}

json::Value apply_import_metadata_patch(json::Value metadata, json::Value patch) {
    if (!metadata.is_object()) return patch;
    if (!patch.is_object()) return metadata;
    metadata = as_sorted_object(std::move(metadata));
    patch = as_sorted_object(std::move(patch));
    for (json::Member& entry : patch.members()) {
        // A patch can therefore replace an entry but not erase one: "teamName" set to "A" survives
        // a patch that gives it null or "  ".
        if (entry.second.is_null() || is_blank_text(entry.second)) continue;
        metadata.set(std::move(entry.first), std::move(entry.second));
    }
    return metadata;
}

// Unlike the metadata patch, null and blank values overwrite here: {"a":1,"b":2} with {"b":null}
// gives "a" 1 and "b" null.
json::Value merge_json_objects(json::Value first, json::Value second) {
    json::Value out = json::Value::object();
    for (json::Value* source : {&first, &second}) {
        if (!source->is_object()) continue;
        for (json::Member& entry : source->members()) out.set(std::move(entry.first), std::move(entry.second));
    }
    return out;
}

uint32_t max_skipped_invalid_core_rows(const json::Value& diagnostics) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    uint64_t best = 0;
    // Iterative walk: hand-built values may nest deeper than the reader allows.
    std::vector<const json::Value*> pending{&diagnostics};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_array()) {
            for (const json::Value& item : v->as_array()) pending.push_back(&item);
        } else if (v->is_object()) {
            for (const json::Member& m : v->members()) {
                // Counts stored as text or as floating numbers are passed over; only the unsigned
                // integer kind is compared.
                if ((text::equals_ascii_ignoring_case(m.first, "skippedInvalidCoreRows") ||
                     text::equals_ascii_ignoring_case(m.first, "skippedInvalidCorePoints")) &&
                    m.second.kind() == json::Value::Kind::unsigned_integer) {
                    const uint64_t n = m.second.as_unsigned() > kMax ? kMax : m.second.as_unsigned();
                    if (n > best) best = n;
                }
                // Pushed even when its key matched, so a count nested deeper under such a key is
                // still found. The order of the walk does not matter, as only the largest count is
                // kept.
                pending.push_back(&m.second);
            }
        }
    }
    return static_cast<uint32_t>(best);
}

json::Value bearing_source_metadata_value(const std::vector<BearingSourceEntry>& entries) {
    bearing_reference::BearingSourceMetadata metadata;
    metadata.contract_name = std::string(bearing_reference::kBearingSourceContractName);
    metadata.contract_version = bearing_reference::kBearingSourceContractVersion;
    metadata.values.reserve(entries.size());
    for (const BearingSourceEntry& e : entries) {
        metadata.values.push_back(bearing_reference::BearingSourceValue{e.key, e.reference, e.declination_key});
    }
    return json::encode_value(metadata);
}

NativeImportSplitOutput import_header_metadata(NativeImportSourceResult result, std::string_view split_kind) {
    NativeImportSplitOutput out;
    // The three texts are read before the metadata is moved into the output below. A blank team
    // name leaves the field unset, while a blank title or comment becomes an empty string.
    out.log_name = trimmed_text(result.meta, "headerTitle");
    out.comments = trimmed_text(result.meta, "headerComments");
    if (std::string team = trimmed_text(result.meta, "teamName"); !team.empty()) out.team_name = std::move(team);
    out.provider_id = std::move(result.provider_id);
    out.bytes = std::move(result.bytes);
    out.meta = std::move(result.meta);
    out.summary = std::move(result.summary);
    out.diagnostics = std::move(result.diagnostics);
    out.split_kind = std::string(split_kind);
    return out;
}

std::string import_summary_serialization_error(std::string_view message) {
    std::string out = "SW2 import summary serialization failed: ";
    out.append(message);
    return out;
}

bool value_column_finite_at(const std::vector<sw2::Sw2ValueColumnBytes>& columns, std::string_view key,
                            uint64_t row) {
    // Both sides are normalised, so "Wind Speed" finds a column keyed "wind_speed". The first
    // match decides, even when a later column of the same key holds a finite value.
    const std::string wanted = normalize_field_key(key);
    for (const sw2::Sw2ValueColumnBytes& column : columns) {
        if (normalize_field_key(column.key) != wanted) continue;
        const auto v = read_le<float>(column.bytes, row);
        return v.has_value() && std::isfinite(*v);
    }
    return false;
}

void push_f32_value_column_if_any_finite(std::string key, const std::vector<float>& values,
                                         std::vector<std::string>& keys,
                                         std::vector<sw2::Sw2ValueColumnBytes>& columns) {
    bool any = false;
    for (float v : values) {
        if (std::isfinite(v)) {
            any = true;
            break;
        }
    }
    // Zero counts as finite, so an all-zero column is kept; an empty one, or one of only NaN and
    // infinities, is dropped.
    if (!any) return;
    sw2::Sw2ValueColumnBytes column;
    column.key = key;
    column.type = std::string(sw2::kSw2ScalarFloat32);
    column.bytes = f32_le_bytes(values);
    column.length = static_cast<uint32_t>(values.size());
    // The key was copied into the column before this move. Both lists grow by one together, so
    // lists that were paired by index stay paired.
    keys.push_back(std::move(key));
    columns.push_back(std::move(column));
}

}  // namespace tillerwise::core::imports
