#pragma once
// Block leases of an opened SW2 v4 file and its decoded-block cache.
//
// Raw blocks are checksummed once per file handle and then lent straight out of the file's
// 4096-aligned buffer; LZ4 blocks are checksummed and decoded into an aligned buffer on every
// cache miss, and the cache keeps decoded buffers under a byte budget in least-recently-used
// order. Leases share their memory by reference count and outlive the file and the cache.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

namespace tillerwise::core::sw2_v4 {

class Sw2V4File;

// Heap bytes with a chosen power-of-two alignment (at least 1 byte is allocated).
class AlignedBuffer {
public:
    AlignedBuffer(std::size_t size, std::size_t alignment);
    // Null when the memory cannot be had.
    static std::shared_ptr<AlignedBuffer> try_allocate(std::size_t size, std::size_t alignment);
    // A buffer over bytes it does not own, with the alignment their address has: the caller keeps
    // them alive and unchanged while the buffer and every lease of it live, and never writes
    // through `data()`.
    static std::shared_ptr<AlignedBuffer> borrow(std::span<const uint8_t> bytes);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t alignment() const { return alignment_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    friend std::shared_ptr<AlignedBuffer> take_kept_buffer(std::size_t size, std::size_t alignment);
    enum class Ownership { owned, borrowed, kept };
    AlignedBuffer(uint8_t* data, std::size_t size, std::size_t alignment, Ownership ownership = Ownership::owned)
        : data_(data), size_(size), alignment_(alignment), ownership_(ownership) {}

    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t alignment_ = 1;
    Ownership ownership_ = Ownership::owned;
};

// The logical bytes of one block: borrowed from the file buffer (raw blocks) or a decoded
// buffer (LZ4 blocks). Raw padding is never part of the bytes.
class Sw2V4BlockLease {
public:
    Sw2V4BlockLease() = default;
    Sw2V4BlockLease(uint32_t block_id, std::shared_ptr<const AlignedBuffer> buffer, uint64_t offset, uint64_t length,
                    bool borrowed)
        : block_id_(block_id), buffer_(std::move(buffer)), offset_(offset), length_(length), borrowed_(borrowed) {}

    uint32_t block_id() const { return block_id_; }
    bool borrowed() const { return borrowed_; }
    std::span<const uint8_t> as_bytes() const {
        if (!buffer_) return {};
        return {buffer_->data() + offset_, static_cast<std::size_t>(length_)};
    }

private:
    uint32_t block_id_ = 0;
    std::shared_ptr<const AlignedBuffer> buffer_;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
    bool borrowed_ = false;
};

struct Sw2V4CacheRelease {
    uint64_t released_blocks = 0;
    uint64_t released_bytes = 0;
    uint64_t release_count = 0;        // releases so far, this one included
    uint64_t total_released_bytes = 0;
};

// What a file handle keeps of its decoded LZ4 blocks (guarded by `mutex`).
struct Sw2V4DecodedCache {
    std::mutex mutex;
    uint64_t budget = 0;
    std::map<uint32_t, std::shared_ptr<const AlignedBuffer>> buffers;
    std::deque<uint32_t> lru;  // front = oldest
    uint64_t resident_bytes = 0;
    uint64_t release_count = 0;
    uint64_t total_released_bytes = 0;
    uint64_t decodes = 0;  // LZ4 decodings performed (cache misses)
};

// Raw blocks whose checksum was found correct (guarded by `mutex`).
struct Sw2V4RawVerification {
    std::mutex mutex;
    std::unordered_set<uint32_t> verified;
    uint64_t checksums = 0;  // raw block checksums computed
};

// Leases block `block_id` of `file`.
Result<Sw2V4BlockLease> decode_sw2_v4_block(const Sw2V4File& file, uint32_t block_id);

// A buffer of at least `size` bytes aligned to at least `alignment` from the large buffers the
// process keeps for reuse (`take_kept_large_buffer`): decoding file after file then writes into
// memory already in use rather than fresh pages. Given back when it is destroyed; its `size()`
// may exceed `size`.
std::shared_ptr<AlignedBuffer> take_kept_buffer(std::size_t size, std::size_t alignment);

// Leases block `block_id` as `decode_sw2_v4_block` does, except that an LZ4 block the cache does
// not hold is decoded into a kept buffer (`take_kept_buffer`) and not offered to the cache: for a
// caller that holds the lease for the work at hand and drops it afterwards.
Result<Sw2V4BlockLease> decode_sw2_v4_block_reusing(const Sw2V4File& file, uint32_t block_id);

// Decodes block `block_id` of `file` into `out`, which holds exactly its logical length, with the
// checks and messages of `decode_sw2_v4_block`: for a caller that keeps the bytes in a buffer of
// its own, so each byte is written once. A block the cache holds is copied from there; any other
// is checksummed and decoded (a raw one copied) into `out`, and nothing is offered to the cache.
// On failure `out` may hold part of the bytes.
Status<std::string> decode_sw2_v4_block_into(const Sw2V4File& file, uint32_t block_id, std::span<uint8_t> out);

// The buffer that `stream_sw2_v4_block` decodes into, kept from one block to the next (a kept
// buffer, so it also serves the next file).
struct Sw2V4DecodeScratch {
    std::shared_ptr<AlignedBuffer> buffer;
};

// Reads block `block_id` of `file` once, with the checks and messages of `decode_sw2_v4_block`,
// handing its logical bytes to `consume` in order, in pieces of about 256 KiB as they are decoded
// (so each piece is read while it is still in cache). A block the cache holds is handed over from
// there; any other LZ4 block is decoded into `scratch`, which grows as needed and is neither
// leased nor offered to the cache, so one scratch serves block after block. On failure some
// leading pieces may have been handed over already.
Status<std::string> stream_sw2_v4_block(const Sw2V4File& file, uint32_t block_id, Sw2V4DecodeScratch& scratch,
                                        const std::function<void(std::span<const uint8_t>)>& consume);

}  // namespace tillerwise::core::sw2_v4
