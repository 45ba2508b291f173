#pragma once
// The layout of SW2 files of versions 1 to 3: a header of 32-bit offsets and lengths, a
// metadata dictionary of typed entries, a key-name table, 28-byte column descriptors and a
// column payload (gzip-compressed in version 3 payload mode 2). All integers little-endian.
//
// The walkers here are tolerant: entries, names and descriptors that do not fit their table
// (or the file) end the walk, and what was read before stays valid.

#include "base/le_bytes.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

using ByteSpan = std::span<const uint8_t>;

inline constexpr std::string_view kSw2Magic = "TWLV2LE!";
inline constexpr std::size_t kSw2IdentitySize = 12;
inline constexpr std::size_t kLegacyHeaderMinSize = 72;
inline constexpr std::size_t kLegacyDescriptorSize = 28;
inline constexpr std::size_t kLegacyEntryHeadSize = 8;
inline constexpr uint32_t kSw2V4Version = 4;

// Byte offsets of the header fields.
namespace legacy_offset {
inline constexpr std::size_t version = 8;
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t rows_count = 20;
inline constexpr std::size_t dictionary_offset = 24;
inline constexpr std::size_t dictionary_length = 28;
inline constexpr std::size_t key_table_offset = 32;
inline constexpr std::size_t key_table_length = 36;
inline constexpr std::size_t descriptor_offset = 40;
inline constexpr std::size_t column_count = 44;
inline constexpr std::size_t payload_offset = 48;
inline constexpr std::size_t index_base_or_stored_length = 52;  // v1-2: index region base; v3: stored length
inline constexpr std::size_t payload_mode = 56;                 // v3 only
inline constexpr std::size_t payload_end_or_raw_length = 60;    // v1-2: payload end; v3: raw length
inline constexpr std::size_t payload_end_v3 = 64;
}  // namespace legacy_offset

enum class LegacyEntryType : uint8_t { text = 1, int64 = 2, float64 = 3 };
enum class LegacyStorage : uint8_t { dense = 1, change = 2 };
enum class LegacyScalar : uint8_t { int64 = 1, float64 = 2, float32 = 3 };
inline constexpr uint32_t kPayloadModeRaw = 1;
inline constexpr uint32_t kPayloadModeGzip = 2;

// Decompressed payload limit when the header records no raw length.
inline constexpr std::size_t kMaxInflatedPayload = std::size_t{512} << 20;

uint16_t read_u16_le(const uint8_t* p);
void write_u16_le(uint8_t* p, uint16_t v);
void write_u32_le(uint8_t* p, uint32_t v);
void write_u64_le(uint8_t* p, uint64_t v);

// The format version of an SW2 file: nothing when the file is shorter than 12 bytes or does
// not begin with the magic.
std::optional<uint32_t> read_sw2_version(ByteSpan file);

struct LegacyHeader {
    uint32_t version = 0;
    uint32_t header_size = 0;
    uint32_t rows_count = 0;
    uint32_t dictionary_offset = 0;
    uint32_t dictionary_length = 0;
    uint32_t key_table_offset = 0;
    uint32_t key_table_length = 0;
    uint32_t descriptor_offset = 0;
    uint32_t column_count = 0;
    uint32_t payload_offset = 0;
    uint32_t field52 = 0;  // v1-2: index region base; v3: payload stored length
    uint32_t payload_mode = 0;
    uint32_t field60 = 0;  // v1-2: payload end; v3: payload raw length
    uint32_t payload_end = 0;

    // Versions below 3 are read with the rules of versions 1-2, every other with those of 3.
    bool has_v3_payload() const { return version >= 3; }
    uint32_t stored_length() const { return field52; }
    uint32_t raw_length() const { return field60; }
    uint32_t index_region_base() const { return field52; }
    // Versions 1-2: payload end minus payload offset, 0 when negative.
    uint32_t v12_payload_length() const { return field60 > payload_offset ? field60 - payload_offset : 0; }
};

// Precondition: at least kLegacyHeaderMinSize bytes.
LegacyHeader read_legacy_header(ByteSpan file);

struct LegacyDictionaryEntry {
    uint16_t id = 0;
    uint8_t type = 0;
    ByteSpan value;
};

// Entries from the dictionary offset up to min(file end, offset + length).
std::vector<LegacyDictionaryEntry> walk_legacy_dictionary(ByteSpan file, const LegacyHeader& header);

// Up to column-count names, each a u16 length and UTF-8 bytes (ill-formed sequences read as
// U+FFFD), within the key table and the file.
std::vector<std::string> read_legacy_key_names(ByteSpan file, const LegacyHeader& header);

struct LegacyColumnDescriptor {
    uint16_t key_index = 0;
    uint8_t storage = 0;
    uint8_t scalar = 0;
    uint32_t values_offset = 0;
    uint32_t values_length = 0;
    uint32_t index_offset = 0;
    uint32_t index_length = 0;
};

// Up to column-count descriptors, stopping at the first that does not fit in the file.
std::vector<LegacyColumnDescriptor> read_legacy_descriptors(ByteSpan file, const LegacyHeader& header);

// Where column bytes lie: versions 1-2 address the file from the payload offset (values) and
// the index region base (indexes); version 3 addresses the decoded payload from its start.
struct LegacyColumnRegion {
    ByteSpan bytes;
    uint64_t values_base = 0;
    uint64_t index_base = 0;

    // The range, or an empty span when it does not fit.
    ByteSpan values(const LegacyColumnDescriptor& d) const;
    ByteSpan indexes(const LegacyColumnDescriptor& d) const;
};

// Versions 1-2: the file itself.
LegacyColumnRegion legacy_v12_region(ByteSpan file, const LegacyHeader& header);

// The stored payload range of a version 3 file, or nothing when it passes the end of the file.
std::optional<ByteSpan> legacy_stored_payload(ByteSpan file, const LegacyHeader& header);

// The decoded version 3 payload: raw payloads are viewed in place, gzip payloads inflated into
// `storage` (at most the recorded raw length, or kMaxInflatedPayload when none is recorded).
Result<ByteSpan> decode_legacy_payload(ByteSpan file, const LegacyHeader& header, std::vector<uint8_t>& storage);

}  // namespace tillerwise::core::sw2
