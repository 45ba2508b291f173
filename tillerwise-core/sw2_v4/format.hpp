#pragma once
// SW2 version 4 container: constants, byte codes, checksums, bounded field reads and writes,
// section entries and the logical content stream shared by the reader and the writer.
//
// Layout: a 256-byte header, a directory of 96-byte section entries at 256, the source
// directory, block directory, key strings, metadata and provenance sections, a data section
// on a 4096-byte boundary holding the blocks (each on a 64-byte boundary) and a 128-byte
// footer with two BLAKE3 digests. Every integer is little-endian.

#include "base/le_bytes.hpp"
#include "base/result.hpp"
#include "codec/blake3.hpp"
#include "json/contract.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::core::sw2_v4 {

inline constexpr std::string_view kHeaderMagic = "TWLV2LE!";
inline constexpr std::string_view kFooterMagic = "TW4SEAL!";
inline constexpr uint32_t kFormatVersion = 4;
inline constexpr uint32_t kEndianMarker = 0x01020304;
inline constexpr uint64_t kHeaderLength = 256;
inline constexpr uint64_t kFooterLength = 128;
inline constexpr uint64_t kEntryLength = 96;  // section, source and block entries alike
inline constexpr uint64_t kSectionDirectoryOffset = 256;
inline constexpr uint32_t kWrittenSectionCount = 7;
inline constexpr uint32_t kMaxSectionCount = 1024;
inline constexpr uint64_t kDataAlignment = 4096;
inline constexpr uint64_t kBlockAlignment = 64;
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;
inline constexpr uint64_t kMaxLogicalLength = 536870912;  // 512 MiB
inline constexpr uint64_t kMaxRowCount = 2147483647;
inline constexpr uint64_t kMinFileLength = kHeaderLength + kFooterLength;

// Header feature flags.
inline constexpr uint64_t kFeatureBase = 0x5;          // bits 0 and 2, always set
inline constexpr uint64_t kFeatureLz4 = 0x2;           // some block uses LZ4
inline constexpr uint64_t kFeatureExtraSources = 0x8;  // "report.buffer." sources of any type

inline constexpr std::string_view kReportBufferPrefix = "report.buffer.";

// Section kinds.
enum class SectionKind : uint32_t {
    source_directory = 1,
    block_directory = 2,
    key_strings = 3,
    metadata = 4,
    provenance = 5,
    data = 6,
    footer = 7,
};
inline constexpr uint32_t kSectionFlagRequired = 1;
inline constexpr uint32_t kKnownSectionFlags = 3;

enum class Sw2V4ScalarType : uint8_t { f64_le, f32_le, i32_le };
enum class Sw2V4StorageMode : uint8_t { dense, change };
enum class Sw2V4Codec : uint8_t { raw, lz4 };
enum class Sw2V4BlockRole : uint8_t { values, indexes };

// File codes: scalar type 1 f64_le, 2 f32_le, 3 i32_le; storage 1 dense, 2 change; codec 0 raw,
// 1 lz4; role 1 values, 2 indexes.
constexpr uint8_t scalar_type_code(Sw2V4ScalarType t) { return static_cast<uint8_t>(static_cast<uint8_t>(t) + 1); }
constexpr uint8_t storage_mode_code(Sw2V4StorageMode m) { return static_cast<uint8_t>(static_cast<uint8_t>(m) + 1); }
constexpr uint8_t codec_code(Sw2V4Codec c) { return static_cast<uint8_t>(c); }
constexpr uint8_t block_role_code(Sw2V4BlockRole r) { return static_cast<uint8_t>(static_cast<uint8_t>(r) + 1); }
constexpr uint64_t scalar_width(Sw2V4ScalarType t) { return t == Sw2V4ScalarType::f64_le ? 8 : 4; }

Result<Sw2V4ScalarType> parse_scalar_type(uint8_t code);
Result<Sw2V4StorageMode> parse_storage_mode(uint8_t code);
Result<Sw2V4Codec> parse_codec(uint8_t code);
Result<Sw2V4BlockRole> parse_block_role(uint8_t code);

// Names as the encode report writes them.
std::string_view scalar_type_name(Sw2V4ScalarType t);
std::string_view storage_mode_name(Sw2V4StorageMode m);
std::string_view codec_name(Sw2V4Codec c);
std::string_view block_role_name(Sw2V4BlockRole r);

// CRC-32C (Castagnoli), stored as a little-endian u32.
uint32_t sw2v4_crc32c(std::span<const uint8_t> bytes);

// Bounded little-endian reads; `label` is "u32", "i32" or "u64" in the messages
// "SW2 v4 {} range overflow." and "SW2 v4 {} range is out of bounds.".
Result<uint32_t> read_u32(std::span<const uint8_t> bytes, uint64_t offset);
Result<int32_t> read_i32(std::span<const uint8_t> bytes, uint64_t offset);
Result<uint64_t> read_u64(std::span<const uint8_t> bytes, uint64_t offset);

// The sub-range [offset, offset + length) of `bytes`, or "SW2 v4 {label} range overflow." /
// "SW2 v4 {label} range is out of bounds.".
Result<std::span<const uint8_t>> bounded_range(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length,
                                               std::string_view label);

// `value` rounded up to a multiple of `alignment` (a power of two); "SW2 v4 alignment overflow.".
Result<uint64_t> align_up(uint64_t value, uint64_t alignment);

constexpr bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Bounded little-endian writes: "SW2 v4 u32 write overflow." / "SW2 v4 u32 write out of bounds."
// and the u64 forms.
Status<std::string> write_u32(std::span<uint8_t> out, uint64_t pos, uint32_t value);
Status<std::string> write_u64(std::span<uint8_t> out, uint64_t pos, uint64_t value);

// One 96-byte section directory entry.
struct Sw2V4SectionEntry {
    uint32_t kind = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t reserved = 0;
    uint32_t checksum_algorithm = 0;  // 0 none, 1 CRC-32C
    uint32_t alignment = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t raw_length = 0;
    uint64_t item_count = 0;
    uint32_t item_size = 0;
    uint32_t checksum_length = 0;
    std::array<uint8_t, 32> checksum{};
};

// Reads entry fields from 96 bytes (the caller has bounded them).
Sw2V4SectionEntry load_section_entry(const uint8_t* p);
// Writes the entry at `pos` of `out`.
Status<std::string> write_sw2_v4_section_entry(std::span<uint8_t> out, uint64_t pos, const Sw2V4SectionEntry& entry);

// The logical content stream: each source's fields, then each of its blocks (values, then
// indexes for a change source) with their decoded bytes.
void hash_sw2_v4_source_fields(codec::Blake3& hasher, std::string_view key, Sw2V4StorageMode mode,
                               Sw2V4ScalarType type, uint64_t row_count, uint64_t value_count);
void hash_sw2_v4_item(codec::Blake3& hasher, Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t value_count,
                      std::span<const uint8_t> logical_bytes);
// What hash_sw2_v4_item hashes before the `logical_length` decoded bytes.
void hash_sw2_v4_item_header(codec::Blake3& hasher, Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t value_count,
                             uint64_t logical_length);
// The start of the stream: the metadata section's length as u64, then its bytes.
void hash_sw2_v4_metadata(codec::Blake3& hasher, std::span<const uint8_t> metadata_bytes);

}  // namespace tillerwise::core::sw2_v4

template <>
struct tillerwise::core::json::EnumContract<tillerwise::core::sw2_v4::Sw2V4Codec> {
    static constexpr std::string_view name = "Sw2V4Codec";
    static constexpr std::string_view names[] = {"raw", "lz4"};
};
template <>
struct tillerwise::core::json::EnumContract<tillerwise::core::sw2_v4::Sw2V4ScalarType> {
    static constexpr std::string_view name = "Sw2V4ScalarType";
    static constexpr std::string_view names[] = {"f64_le", "f32_le", "i32_le"};
};
template <>
struct tillerwise::core::json::EnumContract<tillerwise::core::sw2_v4::Sw2V4StorageMode> {
    static constexpr std::string_view name = "Sw2V4StorageMode";
    static constexpr std::string_view names[] = {"dense", "change"};
};
