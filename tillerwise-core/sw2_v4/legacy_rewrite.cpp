/*
 * Rewrites the metadata dictionary of SW2 files in the older layout and carries the key table,
 * descriptors and payload over unchanged. JSON metadata is turned into typed binary entries, which
 * either replace the whole dictionary or, for the boat number, change a single entry in it. Both
 * rewrites check the header's ranges before they build anything, because the splice derives the
 * new offsets from the old section lengths. The input file is not modified; the result is a new
 * buffer.
 */
#include "sw2_v4/legacy_rewrite.hpp"

#include "json/writer.hpp"
#include "log_metadata/log_metadata.hpp"
#include "sw2/legacy_keys.hpp"
#include "sw2/legacy_values.hpp"
#include "text/unicode.hpp"

#include <cstring>
#include <limits>
#include <optional>

namespace tillerwise::core::sw2_v4 {

namespace {

// The string serves as a byte buffer and may hold zero bytes, as the numeric entries do.
struct EncodedValue {
    sw2::LegacyEntryType type = sw2::LegacyEntryType::text;
    std::string bytes;
};

// The value 1 is stored as a 1 byte followed by seven zero bytes.
EncodedValue int64_entry(int64_t v) {
    EncodedValue e{sw2::LegacyEntryType::int64, std::string(8, '\0')};
    sw2::write_u64_le(reinterpret_cast<uint8_t*>(e.bytes.data()), static_cast<uint64_t>(v));
    return e;
}

// Stores the bit pattern of the double, so the value is kept exactly.
EncodedValue float_entry(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    EncodedValue e{sw2::LegacyEntryType::float64, std::string(8, '\0')};
    sw2::write_u64_le(reinterpret_cast<uint8_t*>(e.bytes.data()), bits);
    return e;
}

// Like the other converters, gives nullopt when the value does not suit the kind; the caller then
// leaves the entry out instead of writing an empty one.
std::optional<EncodedValue> text_value(const json::Value& v) {
    auto text = sw2::trimmed_text_of(v);
    if (!text) return std::nullopt;
    return EncodedValue{sw2::LegacyEntryType::text, std::move(*text)};
}

std::optional<EncodedValue> integer_value(const json::Value& v) {
    auto n = sw2::rounded_integer_of(v);
    if (!n) return std::nullopt;
    return int64_entry(*n);
}

std::optional<EncodedValue> float_value(const json::Value& v) {
    auto n = sw2::finite_number_of(v);
    if (!n) return std::nullopt;
    return float_entry(*n);
}

// Null writes no entry, while an empty array is still stored as its JSON text.
std::optional<EncodedValue> json_value(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    std::string text(text::trim_unicode_whitespace(json::to_text(v)));
    if (text.empty()) return std::nullopt;
    return EncodedValue{sw2::LegacyEntryType::text, std::move(text)};
}

// Just the set state is stored: false, 0 and 2 all give no entry, so an absent entry stands for
// "not set". A number that rounds to 1 counts as set.
std::optional<EncodedValue> flag_value(const json::Value& v) {
    const bool set = v.is_bool() ? v.as_bool() : sw2::rounded_integer_of(v) == std::optional<int64_t>(1);
    if (!set) return std::nullopt;
    return int64_entry(1);
}

// Joins the strings of an array with '|' and passes over other items: ["a", 5, "b"] gives a|b. A
// separate `first` flag, rather than a test for empty text, keeps the place of an empty string, so
// ["", "b"] gives |b. A value that is neither array nor string leaves the text empty and writes no
// entry.
std::optional<EncodedValue> bucket_value(const json::Value& v) {
    std::string joined;
    if (v.is_array()) {
        bool first = true;
        for (const json::Value& item : v.as_array()) {
            if (!item.is_string()) continue;
            if (!first) joined += '|';
            joined += item.as_string();
            first = false;
        }
    } else if (v.is_string()) {
        joined = v.as_string();
    }
    std::string text(text::trim_unicode_whitespace(joined));
    if (text.empty()) return std::nullopt;
    return EncodedValue{sw2::LegacyEntryType::text, std::move(text)};
}

std::optional<EncodedValue> convert(sw2::LegacyValueKind kind, const json::Value& v) {
    switch (kind) {
        case sw2::LegacyValueKind::text: return text_value(v);
        case sw2::LegacyValueKind::integer: return integer_value(v);
        case sw2::LegacyValueKind::float_: return float_value(v);
        case sw2::LegacyValueKind::json: return json_value(v);
        case sw2::LegacyValueKind::flag: return flag_value(v);
        case sw2::LegacyValueKind::buckets: return bucket_value(v);
        // `encode_metadata_block_from_value` handles this kind before it calls `convert`, because
        // it needs the whole metadata object and not one value.
        case sw2::LegacyValueKind::boat_number: break;
    }
    return std::nullopt;
}

// An entry is a 16-bit id, a type byte, a zero byte, a 32-bit value length and then the value. The
// buffer is resized before `out.data()` is taken, since growing it can move it.
void append_entry(std::vector<uint8_t>& out, uint16_t id, const EncodedValue& value) {
    const std::size_t at = out.size();
    out.resize(at + sw2::kLegacyEntryHeadSize + value.bytes.size());
    sw2::write_u16_le(out.data() + at, id);
    out[at + 2] = static_cast<uint8_t>(value.type);
    out[at + 3] = 0;
    sw2::write_u32_le(out.data() + at + 4, static_cast<uint32_t>(value.bytes.size()));
    std::memcpy(out.data() + at + sw2::kLegacyEntryHeadSize, value.bytes.data(), value.bytes.size());
}

// The first spelling found wins. If its value then fails to convert, the later spellings are not
// tried and the key is left out.
const json::Value* first_present(const json::Value& object, const sw2::LegacyMetadataKey& key) {
    for (std::string_view spelling : {key.key, key.snake_key, key.third_key}) {
        if (spelling.empty()) continue;
        if (const json::Value* v = object.find(spelling)) return v;
    }
    return nullptr;
}

// Entries that a reader kept as unknown, described as {id, type, value} objects.
void append_unknown_entries(std::vector<uint8_t>& out, const json::Value& list) {
    if (!list.is_array()) return;
    for (const json::Value& element : list.as_array()) {
        if (!element.is_object()) continue;
        const json::Value* id_value = element.find("id");
        const json::Value* type_value = element.find("type");
        if (type_value == nullptr) type_value = element.find("r#type");
        const json::Value* value = element.find("value");
        if (id_value == nullptr || type_value == nullptr || value == nullptr) continue;
        const std::optional<int64_t> id = sw2::rounded_integer_of(*id_value);
        const std::optional<int64_t> type = sw2::rounded_integer_of(*type_value);
        // Both numbers are bounded before they are used as a 16-bit id and a type code; 0 is
        // refused for either. An element that fails is skipped and the rest of the list still goes
        // through.
        if (!id || *id < 1 || *id > 65535 || !type || *type < 1 || *type > 255) continue;
        std::optional<EncodedValue> encoded;
        if (*type == static_cast<int64_t>(sw2::LegacyEntryType::int64)) {
            encoded = integer_value(*value);
        } else if (*type == static_cast<int64_t>(sw2::LegacyEntryType::float64)) {
            encoded = float_value(*value);
        } else {
            // Types other than the two numeric ones are written as text entries.
            encoded = text_value(*value);
        }
        if (encoded) append_entry(out, static_cast<uint16_t>(*id), *encoded);
    }
}

// The size test comes first so that the comparison stays inside a short file. It also makes sure
// the minimum header is present before the callers read it.
bool has_magic(sw2::ByteSpan file) {
    return file.size() >= sw2::kLegacyHeaderMinSize && std::memcmp(file.data(), sw2::kSw2Magic.data(), sw2::kSw2Magic.size()) == 0;
}

// Sets header offsets after a dictionary of `dictionary_length` bytes at the header's own
// dictionary offset, refusing values beyond 32 bits.
Status<std::string> patch_header_after_dictionary(std::vector<uint8_t>& header, const sw2::LegacyHeader& old,
                                                  uint64_t dictionary_offset, uint64_t dictionary_length) {
    // The sums are done in 64 bits so that a result beyond 32 bits is seen by the check below
    // instead of wrapping. With the dictionary at 100, its length 50 and a key table of 20 bytes,
    // the key table moves to 150 and the descriptors to 170.
    const uint64_t key_table_offset = dictionary_offset + dictionary_length;
    const uint64_t descriptor_offset = key_table_offset + old.key_table_length;
    const uint64_t payload_offset = descriptor_offset + sw2::kLegacyDescriptorSize * uint64_t{old.column_count};
    const uint64_t payload_end = payload_offset + old.stored_length();
    const struct {
        std::size_t at;
        uint64_t value;
        const char* name;
    } fields[] = {
        {sw2::legacy_offset::dictionary_length, dictionary_length, "SW2 metadata length"},
        {sw2::legacy_offset::key_table_offset, key_table_offset, "SW2 dictionary offset"},
        {sw2::legacy_offset::descriptor_offset, descriptor_offset, "SW2 descriptor offset"},
        {sw2::legacy_offset::payload_offset, payload_offset, "SW2 payload offset"},
        {sw2::legacy_offset::payload_end_v3, payload_end, "SW2 file size"},
    };
    // All values are checked before the first write, so a refusal leaves the header as it was.
    for (const auto& f : fields) {
        if (f.value > std::numeric_limits<uint32_t>::max()) return err(std::string(f.name) + " exceeds SW2 u32 range.");
    }
    // Needs no check of its own: the key table offset is at least as large and has just passed.
    sw2::write_u32_le(header.data() + sw2::legacy_offset::dictionary_offset, static_cast<uint32_t>(dictionary_offset));
    for (const auto& f : fields) sw2::write_u32_le(header.data() + f.at, static_cast<uint32_t>(f.value));
    return unit;
}

// Patched header, new dictionary, then the old file from its key table on.
Result<std::vector<uint8_t>> splice_dictionary(sw2::ByteSpan file, const sw2::LegacyHeader& header,
                                               const std::vector<uint8_t>& dictionary) {
    // Copies the full header, so fields that are not patched keep their old values. Callers have
    // checked that the header ends where the dictionary starts; the new dictionary can therefore
    // follow it directly.
    std::vector<uint8_t> head(file.begin(), file.begin() + header.header_size);
    auto patched = patch_header_after_dictionary(head, header, header.dictionary_offset, dictionary.size());
    if (!patched) return err(std::move(patched).error());
    std::vector<uint8_t> out;
    out.reserve(head.size() + dictionary.size() + (file.size() - header.key_table_offset));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), dictionary.begin(), dictionary.end());
    // Copying starts at the old key table, so unused bytes between the old dictionary and that
    // table are dropped.
    out.insert(out.end(), file.begin() + header.key_table_offset, file.end());
    return out;
}

// The key table, descriptor table and payload follow each other without gaps.
bool sections_are_contiguous(const sw2::LegacyHeader& h) {
    // Widened to 64 bits, as a 32-bit sum could wrap and match an offset by accident.
    return uint64_t{h.key_table_offset} + h.key_table_length == h.descriptor_offset &&
           uint64_t{h.descriptor_offset} + sw2::kLegacyDescriptorSize * uint64_t{h.column_count} == h.payload_offset;
}

}  // namespace

std::vector<uint8_t> encode_metadata_block_from_value(const json::Value& metadata) {
    const json::Value sorted = metadata.kind() == json::Value::Kind::ordered_object
                                   ? json::Value(metadata).to_sorted_object()
                                   : json::Value();
    // Refers to the sorted copy for an ordered object and to the caller's value otherwise;
    // `sorted` is then null and unused.
    const json::Value& object = sorted.is_object() ? sorted : metadata;
    std::vector<uint8_t> out;
    for (const sw2::LegacyMetadataKey& key : sw2::kLegacyMetadataKeys) {
        // The boat number is written even when the metadata is not an object or holds none, with 1
        // as the default. This is why the object test comes after this branch.
        if (key.kind == sw2::LegacyValueKind::boat_number) {
            const log_metadata::LogMetadata normalized = log_metadata::normalize_log_metadata(object);
            append_entry(out, key.id, int64_entry(normalized.boat_number.value_or(1)));
            continue;
        }
        if (!object.is_object()) continue;
        const json::Value* value = first_present(object, key);
        if (value == nullptr) continue;
        if (auto encoded = convert(key.kind, *value)) append_entry(out, key.id, *encoded);
    }
    if (object.is_object()) {
        // These entries follow the known keys in the block. The snake-case spelling is consulted
        // just when the first is absent.
        const json::Value* unknown = object.find("unknownMetadataEntries");
        if (unknown == nullptr) unknown = object.find("unknown_metadata_entries");
        if (unknown != nullptr) append_unknown_entries(out, *unknown);
    }
    return out;
}

Result<std::vector<uint8_t>> rewrite_sw2_metadata_bytes(sw2::ByteSpan file, const json::Value& metadata) {
    if (!has_magic(file)) return err("Unsupported SW2 metadata rewrite format.");
    const sw2::LegacyHeader h = sw2::read_legacy_header(file);
    // Versions from 3 up to, but not including, `kSw2V4Version` get past these tests.
    if (h.version < 3) return err("Legacy SW2 metadata rewrite is not supported by native path.");
    if (h.version == sw2::kSw2V4Version) return err("Unexpected SW2 metadata layout.");
    if (h.version > sw2::kSw2V4Version) {
        return err("SW2 metadata rewrite does not support version " + std::to_string(h.version) + ".");
    }
    // The splice puts the new dictionary straight after the header, so the old one must start
    // there too.
    if (h.header_size < sw2::kLegacyHeaderMinSize || h.header_size != h.dictionary_offset) {
        return err("Unexpected SW2 metadata layout.");
    }
    const uint64_t old_dictionary_end = uint64_t{h.header_size} + h.dictionary_length;
    // The old dictionary may end before the key table but must not run into it. The other tests
    // keep the sections in order and the payload inside the file.
    if (h.payload_offset < h.descriptor_offset || h.descriptor_offset < h.key_table_offset ||
        old_dictionary_end > file.size() || old_dictionary_end > h.key_table_offset ||
        uint64_t{h.payload_offset} + h.stored_length() > file.size()) {
        return err("SW2 metadata rewrite ranges are invalid.");
    }
    // The new offsets are computed from the old lengths: a file whose sections do not follow
    // each other would be corrupted, so it is refused.
    if (!sections_are_contiguous(h)) {
        return err("SW2 metadata rewrite requires the key table, descriptors and payload to follow each other.");
    }
    // The block replaces the old dictionary completely: an entry of the old file is lost unless
    // `metadata` supplies it, either under a known key or in the unknown entries.
    return splice_dictionary(file, h, encode_metadata_block_from_value(metadata));
}

Result<std::vector<uint8_t>> rewrite_sw2_boat_number_bytes(sw2::ByteSpan file, int64_t boat_number) {
    // The upper bound is the largest signed 32-bit value, although the entry stores 64 bits.
    if (boat_number < 1 || boat_number > 2147483647) return err("SW2 boat number must be a positive integer.");
    if (!has_magic(file)) return err("Unsupported SW2 boat-number rewrite format.");
    const sw2::LegacyHeader h = sw2::read_legacy_header(file);
    if (h.version != 3) {
        return err("SW2 boat-number rewrite requires version 3; found " + std::to_string(h.version) + ".");
    }
    const uint64_t key_table_offset = uint64_t{h.dictionary_offset} + h.dictionary_length;
    // Stricter than the metadata rewrite: no gap is allowed between any two sections, and the
    // payload must end exactly at the end of the file. Together these tests also keep the
    // dictionary copied below within the file.
    if (h.payload_end != file.size() || h.header_size < sw2::kLegacyHeaderMinSize || h.header_size != h.dictionary_offset ||
        h.key_table_offset != key_table_offset || !sections_are_contiguous(h) ||
        uint64_t{h.payload_offset} + h.stored_length() != h.payload_end) {
        return err("SW2 boat-number rewrite ranges are invalid.");
    }
    // The edits go to a copy, so an error found further along returns no half-changed file.
    std::vector<uint8_t> dictionary(file.begin() + h.dictionary_offset, file.begin() + h.key_table_offset);
    bool found = false;
    std::size_t pos = 0;
    while (pos < dictionary.size()) {
        if (dictionary.size() - pos < sw2::kLegacyEntryHeadSize) return err("SW2 metadata entry header is truncated.");
        uint8_t* head = dictionary.data() + pos;
        const uint32_t length = load_u32_le(head + 4);
        // The head is known to fit by now, so the subtraction cannot wrap, and a very large length
        // is refused before `pos` moves.
        if (length > dictionary.size() - pos - sw2::kLegacyEntryHeadSize) {
            return err("SW2 metadata entry payload is truncated.");
        }
        if (sw2::read_u16_le(head) == sw2::kLegacyBoatNumberId) {
            if (head[2] != static_cast<uint8_t>(sw2::LegacyEntryType::int64) || length != 8) {
                // The new number is written over the old one, which works only if the entry
                // already holds an 8-byte integer.
                return err("SW2 boat-number metadata entry has an invalid type or length.");
            }
            sw2::write_u64_le(head + sw2::kLegacyEntryHeadSize, static_cast<uint64_t>(boat_number));
            found = true;
        }
        // The walk goes on after a match, so a repeated boat-number entry is updated too and the
        // remaining entries are still checked for truncation.
        pos += sw2::kLegacyEntryHeadSize + length;
    }
    if (found) {
        std::vector<uint8_t> out(file.begin(), file.end());
        // The dictionary kept its size, so the offsets in the header stay correct and it can be
        // copied back in place.
        std::copy(dictionary.begin(), dictionary.end(), out.begin() + h.dictionary_offset);
        return out;
    }
    // With no such entry, one is added at the end. The dictionary grows by an entry head plus 8
    // bytes and the later sections shift by as much, so the header has to be patched through the
    // splice.
    append_entry(dictionary, sw2::kLegacyBoatNumberId, int64_entry(boat_number));
    return splice_dictionary(file, h, dictionary);
}

}  // namespace tillerwise::core::sw2_v4
