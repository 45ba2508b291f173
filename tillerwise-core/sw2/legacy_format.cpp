/*
 * Decodes the header of older SW2 files, then uses its offsets to walk the dictionary, key names
 * and descriptors and to find the column payload. Header numbers are taken as stored, so each
 * reader bounds them against the file before touching bytes. Dictionary values, column ranges and
 * raw payloads are views, so the bytes behind them must outlive them.
 */
#include "sw2/legacy_format.hpp"

#include "codec/inflate.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace tillerwise::core::sw2 {

uint16_t read_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void write_u16_le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void write_u32_le(uint8_t* p, uint32_t v) {
    // Shifting gives little-endian bytes on every host: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::optional<uint32_t> read_sw2_version(ByteSpan file) {
    // This test must come first, because the magic and the version together take up the 12 bytes
    // read below.
    if (file.size() < kSw2IdentitySize) return std::nullopt;
    if (std::memcmp(file.data(), kSw2Magic.data(), kSw2Magic.size()) != 0) return std::nullopt;
    return load_u32_le(file.data() + legacy_offset::version);
}

LegacyHeader read_legacy_header(ByteSpan file) {
    // No length is checked here: the last read ends at byte 68, within the 72 the caller must
    // supply.
    const uint8_t* p = file.data();
    LegacyHeader h;
    h.version = load_u32_le(p + legacy_offset::version);
    h.header_size = load_u32_le(p + legacy_offset::header_size);
    h.rows_count = load_u32_le(p + legacy_offset::rows_count);
    h.dictionary_offset = load_u32_le(p + legacy_offset::dictionary_offset);
    h.dictionary_length = load_u32_le(p + legacy_offset::dictionary_length);
    h.key_table_offset = load_u32_le(p + legacy_offset::key_table_offset);
    h.key_table_length = load_u32_le(p + legacy_offset::key_table_length);
    h.descriptor_offset = load_u32_le(p + legacy_offset::descriptor_offset);
    h.column_count = load_u32_le(p + legacy_offset::column_count);
    h.payload_offset = load_u32_le(p + legacy_offset::payload_offset);
    h.field52 = load_u32_le(p + legacy_offset::index_base_or_stored_length);
    // Loaded for versions 1-2 as well, where it has no meaning; check has_v3_payload() before
    // using it.
    h.payload_mode = load_u32_le(p + legacy_offset::payload_mode);
    h.field60 = load_u32_le(p + legacy_offset::payload_end_or_raw_length);
    h.payload_end = load_u32_le(p + legacy_offset::payload_end_v3);
    return h;
}

namespace {

// [offset, offset + length) clipped to the file; empty when the offset lies past it.
ByteSpan clipped_table(ByteSpan file, uint32_t offset, uint32_t length) {
    if (offset >= file.size()) return {};
    // The sum is taken in 64 bits because two u32 values can pass 2^32. Offset 90 with length 20
    // in a 100-byte file leaves 10 bytes.
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, file.size());
    return file.subspan(offset, static_cast<std::size_t>(end - offset));
}

ByteSpan range_in(ByteSpan bytes, uint64_t base, uint32_t offset, uint32_t length) {
    const uint64_t start = base + offset;  // both below 2^33: no overflow
    // Testing start first keeps the subtraction from wrapping. Unlike clipped_table, a range that
    // does not fit is not shortened: start 96 with length 8 in 100 bytes gives an empty span,
    // which looks the same as a stored length of 0.
    if (start > bytes.size() || length > bytes.size() - start) return {};
    return bytes.subspan(static_cast<std::size_t>(start), length);
}

}  // namespace

std::vector<LegacyDictionaryEntry> walk_legacy_dictionary(ByteSpan file, const LegacyHeader& header) {
    const ByteSpan table = clipped_table(file, header.dictionary_offset, header.dictionary_length);
    std::vector<LegacyDictionaryEntry> entries;
    std::size_t pos = 0;
    // pos never passes the table size, so the subtraction cannot wrap, and an empty table ends the
    // loop at once.
    while (table.size() - pos >= kLegacyEntryHeadSize) {
        const uint8_t* head = table.data() + pos;
        const uint32_t length = load_u32_le(head + 4);
        // Comparing with the space left avoids an overflowing sum. At the start of a 20-byte table
        // a length of 12 fits, and 13 ends the walk.
        if (length > table.size() - pos - kLegacyEntryHeadSize) break;
        entries.push_back({read_u16_le(head), head[2], table.subspan(pos + kLegacyEntryHeadSize, length)});
        pos += kLegacyEntryHeadSize + length;
    }
    return entries;
}

std::vector<std::string> read_legacy_key_names(ByteSpan file, const LegacyHeader& header) {
    const ByteSpan table = clipped_table(file, header.key_table_offset, header.key_table_length);
    std::vector<std::string> names;
    std::size_t pos = 0;
    // The list can end up shorter than column_count, so a descriptor's key_index must be checked
    // against its size before use.
    while (names.size() < header.column_count && table.size() - pos >= 2) {
        const uint16_t length = read_u16_le(table.data() + pos);
        if (length > table.size() - pos - 2) break;
        const auto* chars = reinterpret_cast<const char*>(table.data() + pos + 2);
        names.push_back(text::to_utf8_lossy(std::string_view(chars, length)));
        pos += 2 + std::size_t{length};
    }
    return names;
}

std::vector<LegacyColumnDescriptor> read_legacy_descriptors(ByteSpan file, const LegacyHeader& header) {
    std::vector<LegacyColumnDescriptor> out;
    if (header.descriptor_offset >= file.size()) return out;
    // Counts whole descriptors only: 60 bytes left hold two of 28. The smaller count also bounds
    // the reserve below, so a huge column_count cannot force a huge allocation.
    const uint64_t fitting = (file.size() - header.descriptor_offset) / kLegacyDescriptorSize;
    const uint64_t count = std::min<uint64_t>(fitting, header.column_count);
    out.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = file.data() + header.descriptor_offset + i * kLegacyDescriptorSize;
        LegacyColumnDescriptor d;
        d.key_index = read_u16_le(p);
        // Storage and scalar stay raw bytes, so values outside LegacyStorage and LegacyScalar
        // reach the caller. Bytes 4 to 7 and 24 to 27 are not read.
        d.storage = p[2];
        d.scalar = p[3];
        d.values_offset = load_u32_le(p + 8);
        d.values_length = load_u32_le(p + 12);
        d.index_offset = load_u32_le(p + 16);
        d.index_length = load_u32_le(p + 20);
        out.push_back(d);
    }
    return out;
}

ByteSpan LegacyColumnRegion::values(const LegacyColumnDescriptor& d) const {
    return range_in(bytes, values_base, d.values_offset, d.values_length);
}

ByteSpan LegacyColumnRegion::indexes(const LegacyColumnDescriptor& d) const {
    return range_in(bytes, index_base, d.index_offset, d.index_length);
}

LegacyColumnRegion legacy_v12_region(ByteSpan file, const LegacyHeader& header) {
    return {file, header.payload_offset, header.index_region_base()};
}

std::optional<ByteSpan> legacy_stored_payload(ByteSpan file, const LegacyHeader& header) {
    const uint64_t end = uint64_t{header.payload_offset} + header.stored_length();
    // The end is never below the offset, so once it fits, the offset fits too and subspan is
    // valid.
    if (end > file.size()) return std::nullopt;
    return file.subspan(header.payload_offset, header.stored_length());
}

Result<ByteSpan> decode_legacy_payload(ByteSpan file, const LegacyHeader& header, std::vector<uint8_t>& storage) {
    const std::optional<ByteSpan> stored = legacy_stored_payload(file, header);
    if (!stored) return err("SW2 payload is outside the file bounds.");
    // A raw payload is returned without comparing it with raw_length(), and storage is left
    // untouched.
    if (header.payload_mode == kPayloadModeRaw) return *stored;
    if (header.payload_mode != kPayloadModeGzip) {
        return err("Unsupported SW2 payload mode: " + std::to_string(header.payload_mode));
    }
    // A stream may not inflate past the length the header declares, or past the fixed limit
    // when it declares none.
    const std::size_t cap = header.raw_length() != 0 ? std::size_t{header.raw_length()} : kMaxInflatedPayload;
    auto inflated = codec::inflate_gzip(stored->data(), stored->size(), cap);
    if (!inflated) return err("Failed to gunzip SW2 payload: " + inflated.error());
    // The cap bounds output that is too long; this catches output that is too short, such as 900
    // bytes where 1000 were declared.
    if (header.raw_length() != 0 && inflated->size() != header.raw_length()) {
        return err("SW2 payload length mismatch after gunzip.");
    }
    // The returned span points into storage, so it holds only while the caller keeps that vector
    // alive and unchanged.
    storage = std::move(*inflated);
    return ByteSpan(storage);
}

}  // namespace tillerwise::core::sw2
