/*
 * Turns the raw dictionary entries of older SW2 files into a keyed JSON object. Each entry is
 * decoded by its stored type, then converted by the kind that the key table gives its id.
 * Converted values wait in one slot per id, and the object is filled from the slots afterwards, so
 * entry order matters only between duplicates and among unknown ids. Defaults come last, for
 * fields still absent.
 */
#include "sw2/legacy_dictionary.hpp"

#include "sw2/legacy_keys.hpp"
#include "sw2/legacy_values.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace tillerwise::core::sw2 {

namespace {

std::optional<json::Value> integer_field(uint16_t id, const json::Value& v) {
    std::optional<int64_t> n = rounded_integer_of(v);
    if (!n) return std::nullopt;
    // An id without a case keeps its value, negatives included. A race number of 0 drops the
    // field, while a schema version of 0 is raised to 1 and a point count of -5 becomes 0.
    switch (id) {
        case 43:  // raceNumber
            if (*n <= 0) return std::nullopt;
            break;
        case 31:  // metadataSchemaVersion
        case 32:  // thumbnailSchemaVersion
        case 54:  // vtkImportSchemaVersion
            if (*n < 1) n = 1;
            break;
        case 34:  // thumbnailMaxPoints
        case 35:  // thumbnailPointCount
            if (*n < 0) n = 0;
            break;
        default: break;
    }
    return json::Value::signed_integer(*n);
}

std::optional<json::Value> float_field(uint16_t id, const json::Value& v) {
    std::optional<double> x = finite_number_of(v);
    if (!x) return std::nullopt;
    if (id == 14) {  // headerTwd into [0, 360)
        // fmod keeps the sign of its dividend: -90 stays -90 and then becomes 270, while 725 gives
        // 5.
        double d = std::fmod(*x, 360.0);
        if (d < 0) d += 360.0;
        if (d >= 360.0) d = 0.0;  // a tiny negative remainder rounds up to 360
        x = d;
    } else if (id == 61 && *x < 0) {  // gpsDeviceOffsetFromBowM
        // A negative offset is dropped, not clamped; zero is kept.
        return std::nullopt;
    }
    return json::Value::floating(*x);
}

std::optional<json::Value> json_field(const json::Value& v) {
    const std::optional<std::string> text = trimmed_text_of(v);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    // Text that does not parse costs only this field, not the whole dictionary.
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

// The words of `piece` (separated by Unicode white space) joined by single blanks.
std::string joined_words(std::string_view piece) {
    std::string out;
    bool blank_pending = false;
    std::size_t pos = 0;
    while (pos < piece.size()) {
        // The loop relies on decode_utf8 moving pos forward; the bytes from here to the new pos
        // are then copied unchanged, ill-formed ones included.
        const std::size_t at = pos;
        const char32_t cp = text::decode_utf8(piece, pos);
        if (cp != text::kInvalidCodePoint && text::is_unicode_whitespace(cp)) {
            // A blank is owed only once something has been written, which drops leading white
            // space. One still owed at the end is never written, which drops trailing white space.
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending) out += ' ';
        blank_pending = false;
        out.append(piece.substr(at, pos - at));
    }
    return out;
}

// Labels split at "," and "|", each kept once, in first-occurrence order.
json::Value bucket_field(const json::Value& v) {
    json::Array labels;
    const std::string text = trimmed_text_of(v).value_or(std::string());
    std::size_t start = 0;
    // With <=, an empty piece after a final separator, or an empty text, still gets one pass and
    // is then dropped as an empty label. "a, b|a" gives "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",|", start);
        if (end == std::string::npos) end = text.size();
        std::string label = joined_words(std::string_view(text).substr(start, end - start));
        bool keep = !label.empty();
        for (const json::Value& l : labels) keep = keep && l.as_string() != label;
        if (keep) labels.push_back(json::Value::string(std::move(label)));
        start = end + 1;
    }
    return json::Value::array(std::move(labels));
}

bool flag_field(const json::Value& v) {
    const std::optional<double> x = finite_number_of(v);
    // A value without a finite number gives false rather than nothing, so the flag field is
    // present whenever its entry is.
    return x && round_to_i64(*x) == 1;
}

}  // namespace

json::Value legacy_entry_value(const LegacyDictionaryEntry& entry) {
    // A numeric entry under 8 bytes fails the size test and falls through to text; bytes after the
    // eighth are ignored.
    if (entry.value.size() >= 8 && entry.type == static_cast<uint8_t>(LegacyEntryType::int64)) {
        return json::Value::signed_integer(static_cast<int64_t>(load_u64_le(entry.value.data())));
    }
    if (entry.value.size() >= 8 && entry.type == static_cast<uint8_t>(LegacyEntryType::float64)) {
        const double d = load_f64_le(entry.value.data());
        return std::isfinite(d) ? json::Value::floating(d) : json::Value();
    }
    const std::string text = text::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(entry.value.data()), entry.value.size()));
    return json::Value::string(std::string(text::trim_unicode_whitespace(text)));
}

json::Value legacy_dictionary_fields(const std::vector<LegacyDictionaryEntry>& entries) {
    std::array<std::optional<json::Value>, kLegacyFirstUnassignedId> by_id{};
    json::Array unknown;
    for (const LegacyDictionaryEntry& entry : entries) {
        json::Value value = legacy_entry_value(entry);
        const LegacyMetadataKey* key = legacy_metadata_key(entry.id);
        if (key == nullptr) {
            json::Value item = json::Value::object();
            item.set("id", json::Value::unsigned_integer(entry.id));
            item.set("type", json::Value::unsigned_integer(entry.type));
            item.set("value", std::move(value));
            unknown.push_back(std::move(item));
            continue;
        }
        // The index relies on the key lookup returning null for ids at or above
        // kLegacyFirstUnassignedId. Each case below assigns the slot, even with nothing, so a
        // later entry that does not convert also clears what an earlier one with the same id left.
        std::optional<json::Value>& slot = by_id[entry.id];
        switch (key->kind) {
            case LegacyValueKind::text: {
                auto text = trimmed_text_of(value);
                slot = text ? std::optional<json::Value>(json::Value::string(std::move(*text))) : std::nullopt;
                break;
            }
            case LegacyValueKind::integer:
            case LegacyValueKind::boat_number: slot = integer_field(entry.id, value); break;
            case LegacyValueKind::float_: slot = float_field(entry.id, value); break;
            case LegacyValueKind::json: slot = json_field(value); break;
            case LegacyValueKind::buckets: slot = bucket_field(value); break;
            case LegacyValueKind::flag: slot = json::Value::boolean(flag_field(value)); break;
        }
    }
    json::Value fields = json::Value::object();
    for (const LegacyMetadataKey& key : kLegacyMetadataKeys) {
        if (by_id[key.id]) fields.set(std::string(key.key), std::move(*by_id[key.id]));
    }
    // A slot emptied by a failed conversion counts as absent here, so an unusable time zone also
    // reads as UTC.
    if (fields.find("timeZone") == nullptr) fields.set("timeZone", json::Value::string("UTC"));
    if (fields.find("sailGpTwsKmhBuckets") == nullptr) fields.set("sailGpTwsKmhBuckets", json::Value::array());
    if (fields.find("isVtkRtkMarkProjection") == nullptr) fields.set("isVtkRtkMarkProjection", json::Value::boolean(false));
    fields.set("unknownMetadataEntries", json::Value::array(std::move(unknown)));
    return fields;
}

}  // namespace tillerwise::core::sw2
