/*
 * Turns SW2 v4 fields between raw bytes and typed values and feeds the logical content stream to a
 * BLAKE3 hasher. Reads go through field_at and writes through write_bytes, which check the range
 * before touching memory and report failures as a Result or Status; load_section_entry alone takes
 * a bare pointer and relies on its caller for the bound. The parse functions reject unknown codes,
 * so later code can hold plain enums. The hash functions keep no state of their own: the digest
 * depends on the order in which the caller feeds one hasher, metadata first, then each source's
 * fields followed by its blocks.
 */
#include "sw2_v4/format.hpp"

#include "codec/crc32c.hpp"

#include <limits>

namespace tillerwise::core::sw2_v4 {

namespace {

std::string with_label(std::string_view label, std::string_view tail) {
    std::string out = "SW2 v4 ";
    out.append(label);
    out.append(tail);
    return out;
}

// std::to_string promotes the byte to int, so code 9 ends the message as "9."; appending the
// uint8_t itself would add a raw character.
std::string code_message(std::string_view head, uint8_t code) {
    std::string out(head);
    out.append(std::to_string(code));
    out.push_back('.');
    return out;
}

// Answers a pointer into `bytes`, valid only as long as they are. A range may end exactly at the
// end: offset 96 with width 4 passes in 100 bytes, offset 97 does not.
Result<const uint8_t*> field_at(std::span<const uint8_t> bytes, uint64_t offset, uint64_t width,
                                std::string_view label) {
    uint64_t end = 0;
    // Without this check, offset 2^64 - 4 with width 8 would wrap to an end of 4 and pass the size
    // test below.
    if (__builtin_add_overflow(offset, width, &end)) return err(with_label(label, " range overflow."));
    if (end > bytes.size()) return err(with_label(label, " range is out of bounds."));
    return bytes.data() + offset;
}

// Both checks come before the copy, so a failed write leaves `out` unchanged.
Status<std::string> write_bytes(std::span<uint8_t> out, uint64_t pos, const void* src, uint64_t width,
                                std::string_view label) {
    uint64_t end = 0;
    if (__builtin_add_overflow(pos, width, &end)) return err(with_label(label, " write overflow."));
    if (end > out.size()) return err(with_label(label, " write out of bounds."));
    std::memcpy(out.data() + pos, src, static_cast<std::size_t>(width));
    return unit;
}

// Hashes the eight bytes as they lie in memory, which is the format's little-endian order on a
// little-endian host.
void hash_u64(codec::Blake3& hasher, uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    hasher.update(b, 8);
}

}  // namespace

Result<Sw2V4ScalarType> parse_scalar_type(uint8_t code) {
    // File codes start at 1 and enumerators at 0, so code 2 becomes 1, f32_le, and code 0 is
    // refused. The cast depends on the enumerators keeping their declared order.
    if (code >= 1 && code <= 3) return static_cast<Sw2V4ScalarType>(code - 1);
    return err(code_message("SW2 v4 invalid scalar type ", code));
}

Result<Sw2V4StorageMode> parse_storage_mode(uint8_t code) {
    if (code == 1 || code == 2) return static_cast<Sw2V4StorageMode>(code - 1);
    return err(code_message("SW2 v4 invalid storage mode ", code));
}

Result<Sw2V4Codec> parse_codec(uint8_t code) {
    // Codec codes start at 0, unlike the other three, so they are cast without a shift.
    if (code <= 1) return static_cast<Sw2V4Codec>(code);
    return err(code_message("SW2 v4 unknown required codec id ", code));
}

Result<Sw2V4BlockRole> parse_block_role(uint8_t code) {
    if (code == 1 || code == 2) return static_cast<Sw2V4BlockRole>(code - 1);
    return err(code_message("SW2 v4 invalid block role ", code));
}

std::string_view scalar_type_name(Sw2V4ScalarType t) {
    switch (t) {
        case Sw2V4ScalarType::f64_le: return "f64_le";
        case Sw2V4ScalarType::f32_le: return "f32_le";
        case Sw2V4ScalarType::i32_le: return "i32_le";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::string_view storage_mode_name(Sw2V4StorageMode m) { return m == Sw2V4StorageMode::dense ? "dense" : "change"; }
std::string_view codec_name(Sw2V4Codec c) { return c == Sw2V4Codec::raw ? "raw" : "lz4"; }
std::string_view block_role_name(Sw2V4BlockRole r) { return r == Sw2V4BlockRole::values ? "values" : "indexes"; }

uint32_t sw2v4_crc32c(std::span<const uint8_t> bytes) { return codec::crc32c(bytes.data(), bytes.size()); }

Result<uint32_t> read_u32(std::span<const uint8_t> bytes, uint64_t offset) {
    auto p = field_at(bytes, offset, 4, "u32");
    if (!p) return Err{std::move(p).error()};
    return load_u32_le(*p);
}

Result<int32_t> read_i32(std::span<const uint8_t> bytes, uint64_t offset) {
    auto p = field_at(bytes, offset, 4, "i32");
    if (!p) return Err{std::move(p).error()};
    int32_t v;
    // memcpy reads the four bytes at any alignment and keeps the sign bit.
    std::memcpy(&v, *p, 4);
    return v;
}

Result<uint64_t> read_u64(std::span<const uint8_t> bytes, uint64_t offset) {
    auto p = field_at(bytes, offset, 8, "u64");
    if (!p) return Err{std::move(p).error()};
    return load_u64_le(*p);
}

// The result is a view, not a copy. A zero length is accepted at any offset up to and including
// the size.
Result<std::span<const uint8_t>> bounded_range(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length,
                                               std::string_view label) {
    auto p = field_at(bytes, offset, length, label);
    if (!p) return Err{std::move(p).error()};
    return std::span<const uint8_t>(*p, static_cast<std::size_t>(length));
}

Result<uint64_t> align_up(uint64_t value, uint64_t alignment) {
    const uint64_t mask = alignment - 1;
    uint64_t sum = 0;
    if (__builtin_add_overflow(value, mask, &sum)) return err("SW2 v4 alignment overflow.");
    // Adding the mask first moves a value past the next boundary unless it is already on one: with
    // alignment 4096, 4097 becomes 8192 and 4096 stays 4096.
    return sum & ~mask;
}

Status<std::string> write_u32(std::span<uint8_t> out, uint64_t pos, uint32_t value) {
    return write_bytes(out, pos, &value, 4, "u32");
}

Status<std::string> write_u64(std::span<uint8_t> out, uint64_t pos, uint64_t value) {
    return write_bytes(out, pos, &value, 8, "u64");
}

// Only copies fields; kind, flags and lengths are not checked here. The last read covers bytes 64
// to 95, so `p` needs 96 readable bytes.
Sw2V4SectionEntry load_section_entry(const uint8_t* p) {
    Sw2V4SectionEntry e;
    e.kind = load_u32_le(p);
    e.version = load_u32_le(p + 4);
    e.flags = load_u32_le(p + 8);
    e.reserved = load_u32_le(p + 12);
    e.checksum_algorithm = load_u32_le(p + 16);
    e.alignment = load_u32_le(p + 20);
    e.offset = load_u64_le(p + 24);
    e.length = load_u64_le(p + 32);
    e.raw_length = load_u64_le(p + 40);
    e.item_count = load_u64_le(p + 48);
    e.item_size = load_u32_le(p + 56);
    e.checksum_length = load_u32_le(p + 60);
    std::memcpy(e.checksum.data(), p + 64, 32);
    return e;
}

// Fields are written one at a time, so a failure can leave part of the entry behind: with 64 bytes
// left after `pos`, the integers are written and only the checksum fails. These offsets must match
// those in load_section_entry.
Status<std::string> write_sw2_v4_section_entry(std::span<uint8_t> out, uint64_t pos, const Sw2V4SectionEntry& e) {
    const std::pair<uint64_t, uint32_t> words[] = {
        {0, e.kind},  {4, e.version},           {8, e.flags},      {12, e.reserved}, {16, e.checksum_algorithm},
        {20, e.alignment}, {56, e.item_size}, {60, e.checksum_length},
    };
    const std::pair<uint64_t, uint64_t> longs[] = {
        {24, e.offset}, {32, e.length}, {40, e.raw_length}, {48, e.item_count},
    };
    uint64_t at = 0;
    for (const auto& [offset, value] : words) {
        if (__builtin_add_overflow(pos, offset, &at)) return err("SW2 v4 u32 write overflow.");
        if (auto s = write_u32(out, at, value); !s) return s;
    }
    for (const auto& [offset, value] : longs) {
        if (__builtin_add_overflow(pos, offset, &at)) return err("SW2 v4 u64 write overflow.");
        if (auto s = write_u64(out, at, value); !s) return s;
    }
    if (__builtin_add_overflow(pos, uint64_t{64}, &at)) return err("SW2 v4 u32 write overflow.");
    return write_bytes(out, at, e.checksum.data(), 32, "u32");
}

// The length goes first so that the end of the metadata is fixed within the stream.
void hash_sw2_v4_metadata(codec::Blake3& hasher, std::span<const uint8_t> metadata_bytes) {
    hash_u64(hasher, metadata_bytes.size());
    hasher.update_parallel(metadata_bytes);
}

void hash_sw2_v4_source_fields(codec::Blake3& hasher, std::string_view key, Sw2V4StorageMode mode,
                               Sw2V4ScalarType type, uint64_t row_count, uint64_t value_count) {
    // The length prefix keeps the key apart from the codes after it. A two-byte key adds 28 bytes
    // in all: 8 + 2 + 2 + 8 + 8.
    hash_u64(hasher, key.size());
    hasher.update(key.data(), key.size());
    // File codes are hashed, not enumerator values, so a dense f32_le source gives 1, 2.
    const uint8_t codes[2] = {storage_mode_code(mode), scalar_type_code(type)};
    hasher.update(codes, 2);
    hash_u64(hasher, row_count);
    hash_u64(hasher, value_count);
}

void hash_sw2_v4_item_header(codec::Blake3& hasher, Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t value_count,
                             uint64_t logical_length) {
    const uint8_t codes[2] = {block_role_code(role), scalar_type_code(type)};
    hasher.update(codes, 2);
    hash_u64(hasher, value_count);
    hash_u64(hasher, logical_length);
}

// Because BLAKE3 takes its input incrementally, hashing the header and then the same bytes in
// pieces gives the same digest as this single call.
void hash_sw2_v4_item(codec::Blake3& hasher, Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t value_count,
                      std::span<const uint8_t> logical_bytes) {
    hash_sw2_v4_item_header(hasher, role, type, value_count, logical_bytes.size());
    hasher.update(logical_bytes);
}

}  // namespace tillerwise::core::sw2_v4
