#pragma once
// An opened, validated SW2 v4 file.
//
// Opening copies the bytes into one 4096-aligned shared buffer and checks every structural
// rule: header, section directory, sections with their checksums, footer, block and source
// directories. Block contents are neither checksummed nor decoded until a source is read; the
// footer's BLAKE3 digests are checked only by deep_verify.

#include "codec/blake3.hpp"
#include "json/value.hpp"
#include "sw2_v4/block_cache.hpp"
#include "sw2_v4/format.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2_v4 {

struct Sw2V4BlockEntry {
    uint32_t owner = 0;
    Sw2V4BlockRole role = Sw2V4BlockRole::values;
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    Sw2V4Codec codec = Sw2V4Codec::raw;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    uint32_t block_version = 0;
    uint32_t block_flags = 0;
    uint32_t alignment = 0;
    uint64_t value_count = 0;
    uint64_t stored_offset = 0;
    uint64_t stored_length = 0;
    uint64_t logical_length = 0;
    uint32_t checksum_algorithm = 0;
    uint32_t checksum = 0;
};

struct Sw2V4SourceEntry {
    std::string key;
    uint32_t source_id = 0;
    uint8_t role = 0;  // 1 core, 2 value
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    uint64_t row_count = 0;
    uint64_t value_count = 0;
    uint32_t values_block_id = 0;
    std::optional<uint32_t> indexes_block_id;
};

// One source as read: the values lease and, for a change source, the indexes lease.
struct Sw2V4SourceRead {
    std::string key;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    Sw2V4BlockLease values;
    std::optional<Sw2V4BlockLease> indexes;
};

// One source as `read_source_into` decodes it: the lengths of the bytes written.
struct Sw2V4SourceDecoded {
    std::string key;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    uint64_t values_length = 0;
    std::optional<uint64_t> indexes_length;
};

// Where `read_source_into` writes a block: `allocate(indexes, length)` answers `length` writable
// bytes for the values block (`indexes` false) or the indexes block.
using Sw2V4BlockAllocator = std::function<uint8_t*(bool indexes, std::size_t length)>;

class Sw2V4File {
public:
    // Copies `bytes` into a new aligned buffer, releases them and validates.
    static Result<std::shared_ptr<Sw2V4File>> open_owned(std::vector<uint8_t> bytes, uint64_t cache_budget);
    // Takes over `buffer` (the whole file, aligned to kDataAlignment) and validates.
    static Result<std::shared_ptr<Sw2V4File>> open_buffer(std::shared_ptr<AlignedBuffer> buffer, uint64_t cache_budget);

    // A second handle over the same bytes with its own empty cache and verified set.
    Result<std::shared_ptr<Sw2V4File>> share_with_empty_cache() const;
    // A handle over a new buffer that holds only the blocks of the sources named (stored keys;
    // names not in the file are ignored), each at an offset of its own alignment, for keeping a
    // few sources readable without the rest of the file's bytes. Its other sources, metadata and
    // provenance are left out, so reading them or deep_verify fails on it.
    Result<std::shared_ptr<Sw2V4File>> with_sources_only(std::span<const std::string> stored_keys) const;
    // The bytes such a handle would hold.
    uint64_t sources_only_length(std::span<const std::string> stored_keys) const;

    // The metadata / provenance sections decoded anew from their portable binary form.
    Result<json::Value> metadata_value() const;
    Result<json::Value> provenance_value() const;
    // The metadata object's members named in `keys` alone (the whole metadata when it is not an
    // object); the others are checked but not built. With `copies_of_containers` an array or
    // object member is held as a copy of its stored bytes, built only where it is read.
    Result<json::Value> metadata_members(std::span<const std::string_view> keys, bool copies_of_containers = false) const;
    // The metadata with each array or object member held as its stored bytes (the file's buffer
    // is kept alive by the value; the bytes must stay unchanged while it lives, so a borrowed
    // buffer's owner must outlive it): built only where it is read, written by copying.
    // `file_pages`: the buffer is a read-only file mapping, whose pages the copies give back.
    Result<json::Value> metadata_encoded(bool file_pages = false) const;

    // The source with `key` (ASCII letters lower-cased), with its blocks leased.
    Result<Sw2V4SourceRead> read_source(std::string_view key) const;
    // The same source, lookup and checks, with each block decoded into bytes `allocate` answers
    // (values, then indexes) instead of leased (`decode_sw2_v4_block_into`).
    Result<Sw2V4SourceDecoded> read_source_into(std::string_view key, const Sw2V4BlockAllocator& allocate) const;
    // Checks the file seal, then recomputes the logical content identity from decoded blocks.
    Status<std::string> deep_verify() const;
    Sw2V4CacheRelease release_cache() const;

    std::span<const uint8_t> bytes() const { return bytes_->bytes(); }
    const std::shared_ptr<const AlignedBuffer>& buffer() const { return bytes_; }
    uint64_t file_length() const { return bytes_->size(); }
    uint64_t row_count() const { return row_count_; }
    uint64_t footer_offset() const { return footer_offset_; }
    uint64_t feature_flags() const { return feature_flags_; }
    uint64_t cache_budget() const { return cache_.budget; }
    // Sources in source id order (the first three are the core sources).
    const std::vector<Sw2V4SourceEntry>& sources() const { return sources_; }
    const Sw2V4SourceEntry* find_source(std::string_view stored_key) const;
    // Blocks indexed by block id.
    const std::vector<Sw2V4BlockEntry>& blocks() const { return blocks_; }
    std::span<const uint8_t> metadata_bytes() const;
    std::span<const uint8_t> provenance_bytes() const;
    const codec::Blake3Digest& logical_content_identity() const { return logical_identity_; }
    const codec::Blake3Digest& file_seal() const { return file_seal_; }

    // Cache figures, for tests and benchmarks.
    uint64_t cache_resident_bytes() const;
    uint64_t cache_decodes() const;
    uint64_t raw_checksums() const;

private:
    friend Result<std::shared_ptr<Sw2V4File>> open_sw2_v4_bytes(std::span<const uint8_t> bytes, uint64_t cache_budget);
    friend Result<Sw2V4BlockLease> decode_sw2_v4_block(const Sw2V4File& file, uint32_t block_id);
    friend Result<Sw2V4BlockLease> decode_sw2_v4_block_reusing(const Sw2V4File& file, uint32_t block_id);
    // Both leases above; `reusing` decodes a cache miss into a kept buffer, outside the cache.
    static Result<Sw2V4BlockLease> decode_block(const Sw2V4File& file, uint32_t block_id, bool reusing);
    friend Status<std::string> decode_sw2_v4_block_into(const Sw2V4File& file, uint32_t block_id, std::span<uint8_t> out);
    friend Status<std::string> stream_sw2_v4_block(const Sw2V4File& file, uint32_t block_id, Sw2V4DecodeScratch& scratch,
                                                   const std::function<void(std::span<const uint8_t>)>& consume);
    struct Parser;

    Sw2V4File() = default;
    void offer_to_cache(uint32_t block_id, const std::shared_ptr<const AlignedBuffer>& buffer) const;
    // The source that `read_source` and `read_source_into` read for `key` (ASCII letters
    // lower-cased), or their "not found" error.
    Result<const Sw2V4SourceEntry*> source_to_read(std::string_view key) const;
    // The decoded block the cache holds, made its most recent; none, with a decode counted, when
    // it holds none.
    std::shared_ptr<const AlignedBuffer> touch_cached(uint32_t block_id) const;

    std::shared_ptr<const AlignedBuffer> bytes_;
    std::vector<Sw2V4SourceEntry> sources_;
    std::map<std::string, uint32_t, std::less<>> source_index_;
    std::vector<Sw2V4BlockEntry> blocks_;
    uint64_t metadata_offset_ = 0;
    uint64_t metadata_length_ = 0;
    uint64_t provenance_offset_ = 0;
    uint64_t provenance_length_ = 0;
    codec::Blake3Digest logical_identity_{};
    codec::Blake3Digest file_seal_{};
    uint64_t footer_offset_ = 0;
    uint64_t row_count_ = 0;
    uint64_t feature_flags_ = 0;

    mutable Sw2V4RawVerification raw_;
    mutable Sw2V4DecodedCache cache_;
};

// Copies the borrowed bytes into a new aligned buffer and validates.
Result<std::shared_ptr<Sw2V4File>> open_sw2_v4_bytes(std::span<const uint8_t> bytes, uint64_t cache_budget);

// Checks the stored file seal; answers the BLAKE3 of the whole file (footer included).
Result<codec::Blake3Digest> verify_sw2_v4_file_seal(const Sw2V4File& file);
// Recomputes the logical content identity from the decoded blocks and checks it against the
// footer. Only for a file whose seal `verify_sw2_v4_file_seal` has answered `verified_seal`:
// the seal is what proves the stored bytes, so it is not checked again here.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& verified_seal);

// An opened file whose seal and logical content identity have been checked, with the BLAKE3
// of all its bytes (footer included) that the seal check yields.
struct Sw2V4VerifiedFile {
    std::shared_ptr<Sw2V4File> file;
    codec::Blake3Digest digest{};
};

// The seal check, then the logical identity check, of an opened file.
Result<Sw2V4VerifiedFile> verify_sw2_v4_file(std::shared_ptr<Sw2V4File> file);
// Opens a copy of `bytes` and verifies it as `verify_sw2_v4_file` does.
Result<Sw2V4VerifiedFile> open_verified_sw2_v4_bytes(std::span<const uint8_t> bytes, uint64_t cache_budget);
// The same over `bytes` where they lie (AlignedBuffer::borrow): they must outlive the file and
// every lease and value read from it.
Result<Sw2V4VerifiedFile> open_verified_sw2_v4_in_place(std::span<const uint8_t> bytes, uint64_t cache_budget);

// Decoded-cache budgets callers pass.
inline constexpr uint64_t kDefaultDecodedCacheBudget = 134217728;  // 128 MiB

}  // namespace tillerwise::core::sw2_v4
