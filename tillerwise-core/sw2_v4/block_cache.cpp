/*
 * Turns a block id into that block's logical bytes in three ways: as a lease, copied into the
 * caller's span, or handed over piece by piece. Each way looks the block up in the directory, then
 * branches on its codec. Raw blocks go through the handle's set of verified ids, so a checksum
 * that matched is not computed again. LZ4 blocks go through the decoded cache first and are
 * checksummed in compressed form before a decode. Two separate mutexes guard these two states, and
 * shared ownership of buffers lets bytes be used after a lock is released.
 */
#include "sw2_v4/block_cache.hpp"

#include "base/large_buffer.hpp"
#include "base/saturating.hpp"
#include "codec/crc32c.hpp"
#include "codec/lz4_block.hpp"
#include "sw2_v4/file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace tillerwise::core::sw2_v4 {

// Large buffers are mapped on their own (with huge pages where the system has them), so a
// file or a decoded block fills with few page faults.
AlignedBuffer::AlignedBuffer(std::size_t size, std::size_t alignment)
    : data_(static_cast<uint8_t*>(allocate_aligned_large_buffer(size, alignment))), size_(size), alignment_(alignment) {}

// The null check comes before an object exists, so a failed allocation leaves nothing to destroy.
// Ownership defaults to owned, so the destructor frees the memory with this same size and
// alignment.
std::shared_ptr<AlignedBuffer> AlignedBuffer::try_allocate(std::size_t size, std::size_t alignment) {
    void* data = try_allocate_aligned_large_buffer(size, alignment);
    if (data == nullptr) return nullptr;
    return std::shared_ptr<AlignedBuffer>(new AlignedBuffer(static_cast<uint8_t*>(data), size, alignment));
}

std::shared_ptr<AlignedBuffer> AlignedBuffer::borrow(std::span<const uint8_t> bytes) {
    // The largest power of two (at most 4096) that divides the address.
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Halving ends at 1 at the latest, which divides every address. For address 4160 the loop
    // passes 4096, 2048 down to 128, and stops at 64, since 4160 = 65 * 64.
    std::size_t alignment = 4096;
    while (alignment > 1 && address % alignment != 0) alignment /= 2;
    // The const_cast only fits the bytes to the member's type; the borrowed mark keeps the
    // destructor from freeing them.
    return std::shared_ptr<AlignedBuffer>(
        new AlignedBuffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), alignment, Ownership::borrowed));
}

// Exactly one of three things happens: owned memory is freed, kept memory returns to the pool it
// came from, and borrowed memory is left alone.
AlignedBuffer::~AlignedBuffer() {
    if (ownership_ == Ownership::owned) deallocate_aligned_large_buffer(data_, size_, alignment_);
    if (ownership_ == Ownership::kept) give_back_kept_large_buffer(data_);
}

namespace {

std::string block_message(std::string_view head, uint32_t id, std::string_view tail) {
    std::string out(head);
    out.append(std::to_string(id));
    out.append(tail);
    return out;
}

std::string checksum_mismatch(uint32_t id) { return block_message("SW2 v4 block ", id, " checksum mismatch."); }

// A block's directory entry and its stored bytes; an error for an id past the directory.
struct StoredBlock {
    const Sw2V4BlockEntry* entry;
    std::span<const uint8_t> bytes;
};

// The entry pointer and the span both point into the file, so the result must not outlive it. The
// entry's offset and length have to lie within the file's bytes, as subspan requires.
Result<StoredBlock> stored_block(const Sw2V4File& file, uint32_t block_id) {
    if (block_id >= file.blocks().size()) return err("SW2 v4 block not found: " + std::to_string(block_id));
    const Sw2V4BlockEntry& b = file.blocks()[block_id];
    return StoredBlock{&b, file.bytes().subspan(static_cast<std::size_t>(b.stored_offset),
                                                static_cast<std::size_t>(b.stored_length))};
}

// Scans the whole queue, so the cost grows with the number of cached blocks. An id that is not
// queued leaves it unchanged.
void remove_from_queue(std::deque<uint32_t>& queue, uint32_t id) {
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
}

// The LZ4 decoder's message for a block, as a lease of it reports it.
std::string lz4_block_error(uint32_t id, const std::string& why) {
    // A well-formed block that yields fewer or more bytes than the directory says.
    if (why.starts_with("LZ4 block decodes to") || why.find("trailing bytes after the expected") != std::string::npos) {
        // The case is picked by the wording of the decoder's message, so rewording it there
        // changes which error callers see here.
        return block_message("SW2 v4 block ", id, " decoded length mismatch.");
    }
    return "SW2 v4 LZ4 decode failed: " + why;
}

// 256 KiB, the step for both copying and streaming; a block of 600 KiB goes in pieces of 256, 256
// and 88 KiB.
constexpr std::size_t kStreamPiece = std::size_t{256} << 10;

}  // namespace

// Evicts from the front of the queue until the buffer fits, then adds it as the newest. The caller
// must have just missed on this id under the same lock: a block already held would have its size
// counted twice.
void Sw2V4File::offer_to_cache(uint32_t block_id, const std::shared_ptr<const AlignedBuffer>& buffer) const {
    // Called with the cache lock held.
    auto& c = cache_;
    const uint64_t n = buffer->size();
    // A budget of zero turns caching off. A block larger than the whole budget is refused up
    // front, as it would otherwise push out everything and still not fit.
    if (c.budget == 0 || n > c.budget) return;
    // With a budget of 100, 80 resident and a new block of 30, the oldest blocks go until at most
    // 70 remain.
    while (saturating_add(c.resident_bytes, n) > c.budget && !c.lru.empty()) {
        const uint32_t oldest = c.lru.front();
        c.lru.pop_front();
        auto it = c.buffers.find(oldest);
        if (it != c.buffers.end()) {
            c.resident_bytes = saturating_sub<uint64_t>(c.resident_bytes, it->second->size());
            // Drops only the cache's reference; a lease of the block keeps its memory alive,
            // though it no longer counts as resident.
            c.buffers.erase(it);
        }
    }
    c.resident_bytes = saturating_add(c.resident_bytes, n);
    c.buffers[block_id] = buffer;
    remove_from_queue(c.lru, block_id);
    c.lru.push_back(block_id);
}

std::shared_ptr<AlignedBuffer> take_kept_buffer(std::size_t size, std::size_t alignment) {
    // Buffers too small to be kept come and go through the ordinary allocator.
    if (size < kKeptLargeBufferMinBytes || alignment > kDataAlignment) return std::make_shared<AlignedBuffer>(size, alignment);
    void* data = take_kept_large_buffer(size);
    // The size recorded is that of the whole kept buffer, not the one asked for, so callers must
    // cut their spans to the length they need.
    return std::shared_ptr<AlignedBuffer>(new AlignedBuffer(static_cast<uint8_t*>(data), kept_large_buffer_size(data),
                                                            kDataAlignment, AlignedBuffer::Ownership::kept));
}

Result<Sw2V4BlockLease> decode_sw2_v4_block(const Sw2V4File& file, uint32_t block_id) {
    return Sw2V4File::decode_block(file, block_id, false);
}

Result<Sw2V4BlockLease> decode_sw2_v4_block_reusing(const Sw2V4File& file, uint32_t block_id) {
    return Sw2V4File::decode_block(file, block_id, true);
}

// Both leasing functions end here and differ only in where a missed LZ4 block is decoded and
// whether it is cached.
Result<Sw2V4BlockLease> Sw2V4File::decode_block(const Sw2V4File& file, uint32_t block_id, bool reusing) {
    auto found = stored_block(file, block_id);
    if (!found) return Err{std::move(found).error()};
    const StoredBlock block = *found;
    const Sw2V4BlockEntry& b = *block.entry;
    const std::span<const uint8_t> stored = block.bytes;
    if (b.codec == Sw2V4Codec::raw) {
        // The lock is held through the checksum, so threads leasing the same new block wait for
        // one computation instead of repeating it.
        std::lock_guard<std::mutex> lock(file.raw_.mutex);
        if (file.raw_.verified.count(block_id) == 0) {
            saturating_increment(file.raw_.checksums);
            // A mismatch is not recorded, so the next lease of the block computes the checksum
            // again and fails again.
            if (sw2v4_crc32c(stored) != b.checksum) return err(checksum_mismatch(block_id));
            file.raw_.verified.insert(block_id);
        }
        // The checksum covers all stored bytes, but the lease ends at the logical length, which
        // leaves the padding out. Holding the file's buffer keeps the bytes alive after the file
        // is gone.
        return Sw2V4BlockLease(block_id, file.bytes_, b.stored_offset, b.logical_length, true);
    }
    // Held through the decode as well, so a second thread asking for the same block finds it
    // cached if it fits the budget. Decodes of different blocks through this path run one after
    // another.
    std::lock_guard<std::mutex> lock(file.cache_.mutex);
    auto& c = file.cache_;
    if (auto it = c.buffers.find(block_id); it != c.buffers.end()) {
        remove_from_queue(c.lru, block_id);
        c.lru.push_back(block_id);
        // Cached buffers were allocated with exactly the logical length, so the buffer's size
        // serves as the lease's length.
        return Sw2V4BlockLease(block_id, it->second, 0, it->second->size(), false);
    }
    if (sw2v4_crc32c(stored) != b.checksum) return err(checksum_mismatch(block_id));
    saturating_increment(c.decodes);
    // Decoded straight into a buffer with the block's alignment (a power of two, checked at
    // open), so no second copy is needed.
    const auto size = static_cast<std::size_t>(b.logical_length);
    auto buffer = reusing ? take_kept_buffer(size, b.alignment) : std::make_shared<AlignedBuffer>(size, b.alignment);
    auto decoded =
        codec::lz4_decompress_block_into(stored.data(), stored.size(), std::span<uint8_t>(buffer->data(), size));
    if (!decoded) return err(lz4_block_error(block_id, decoded.error()));
    std::shared_ptr<const AlignedBuffer> shared = std::move(buffer);
    if (!reusing) file.offer_to_cache(block_id, shared);
    // The length is the block's own size, because a kept buffer may be larger.
    return Sw2V4BlockLease(block_id, shared, 0, size, false);
}

// Returns an owning pointer, so a later eviction or release cannot free the buffer while the
// caller reads it. A miss is counted at the lookup, before the caller checks the checksum and
// decodes.
std::shared_ptr<const AlignedBuffer> Sw2V4File::touch_cached(uint32_t block_id) const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    if (auto it = cache_.buffers.find(block_id); it != cache_.buffers.end()) {
        remove_from_queue(cache_.lru, block_id);
        cache_.lru.push_back(block_id);
        return it->second;
    }
    saturating_increment(cache_.decodes);
    return nullptr;
}

Status<std::string> decode_sw2_v4_block_into(const Sw2V4File& file, uint32_t block_id, std::span<uint8_t> out) {
    auto found = stored_block(file, block_id);
    if (!found) return Err{std::move(found).error()};
    const StoredBlock block = *found;
    const Sw2V4BlockEntry& b = *block.entry;
    // An exact match is required: the loops below take the number of logical bytes from the span.
    if (out.size() != b.logical_length) return err(block_message("SW2 v4 block ", block_id, " decoded length mismatch."));
    const std::span<const uint8_t> stored = block.bytes;
    if (b.codec == Sw2V4Codec::raw) {
        std::lock_guard<std::mutex> lock(file.raw_.mutex);
        if (file.raw_.verified.count(block_id) == 0) {
            saturating_increment(file.raw_.checksums);
            // Each piece is copied right after it is checksummed, while it is still in cache.
            uint32_t crc = 0;
            for (std::size_t at = 0; at < out.size(); at += kStreamPiece) {
                const std::size_t n = std::min(kStreamPiece, out.size() - at);
                crc = codec::crc32c_update(crc, stored.data() + at, n);
                std::memcpy(out.data() + at, stored.data() + at, n);
            }
            // Adds the padding after the logical bytes to the running checksum, since the stored
            // value covers them too; the padding is never copied.
            crc = codec::crc32c_update(crc, stored.data() + out.size(), stored.size() - out.size());
            if (crc != b.checksum) return err(checksum_mismatch(block_id));
            file.raw_.verified.insert(block_id);
        } else if (!out.empty()) {
            // Already verified, so a plain copy is enough. An empty span is skipped because its
            // pointer may be null.
            std::memcpy(out.data(), stored.data(), out.size());
        }
        return unit;
    }
    // Copied outside the lock: the shared buffer stays alive meanwhile.
    if (const std::shared_ptr<const AlignedBuffer> held = file.touch_cached(block_id)) {
        if (!out.empty()) std::memcpy(out.data(), held->data(), out.size());
        return unit;
    }
    if (sw2v4_crc32c(stored) != b.checksum) return err(checksum_mismatch(block_id));
    auto decoded = codec::lz4_decompress_block_into(stored.data(), stored.size(), out);
    if (!decoded) return err(lz4_block_error(block_id, decoded.error()));
    return unit;
}

Status<std::string> stream_sw2_v4_block(const Sw2V4File& file, uint32_t block_id, Sw2V4DecodeScratch& scratch,
                                        const std::function<void(std::span<const uint8_t>)>& consume) {
    auto found = stored_block(file, block_id);
    if (!found) return Err{std::move(found).error()};
    const StoredBlock block = *found;
    const Sw2V4BlockEntry& b = *block.entry;
    const std::span<const uint8_t> stored = block.bytes;
    const auto hand_over = [&](std::span<const uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += kStreamPiece) {
            consume(bytes.subspan(at, std::min(kStreamPiece, bytes.size() - at)));
        }
    };
    if (b.codec == Sw2V4Codec::raw) {
        bool verified = false;
        {
            // Locked only for the lookup. The consumer runs with no lock held, so it may itself
            // lease blocks of this file without blocking on a mutex its own thread holds.
            std::lock_guard<std::mutex> lock(file.raw_.mutex);
            verified = file.raw_.verified.count(block_id) != 0;
        }
        const auto logical = stored.first(static_cast<std::size_t>(b.logical_length));
        if (verified) {
            hand_over(logical);
            return unit;
        }
        // The checksum runs piece by piece just ahead of the consumer, over bytes still in cache.
        uint32_t crc = 0;
        std::size_t at = 0;
        for (; at < logical.size(); at += kStreamPiece) {
            const auto piece = logical.subspan(at, std::min(kStreamPiece, logical.size() - at));
            crc = codec::crc32c_update(crc, piece.data(), piece.size());
            consume(piece);
        }
        crc = codec::crc32c_update(crc, stored.data() + logical.size(), stored.size() - logical.size());
        // The result is known only after every logical byte has been consumed, so a caller must
        // not rely on what it gathered until success is returned. Two threads streaming the same
        // new block may each compute and count a checksum.
        std::lock_guard<std::mutex> lock(file.raw_.mutex);
        saturating_increment(file.raw_.checksums);
        if (crc != b.checksum) return err(checksum_mismatch(block_id));
        file.raw_.verified.insert(block_id);
        return unit;
    }
    // The bytes are handed over outside the lock: the shared buffer stays alive meanwhile.
    if (const std::shared_ptr<const AlignedBuffer> held = file.touch_cached(block_id)) {
        hand_over(held->bytes());
        return unit;
    }
    if (sw2v4_crc32c(stored) != b.checksum) return err(checksum_mismatch(block_id));
    const auto size = static_cast<std::size_t>(b.logical_length);
    if (!scratch.buffer || scratch.buffer->size() < size) {
        // Dropping the old buffer first avoids holding it alongside its larger replacement.
        scratch.buffer.reset();
        scratch.buffer = take_kept_buffer(size, kBlockAlignment);
    }
    // The scratch may be left over from a bigger block, so the span is cut to this block's size.
    const std::span<uint8_t> out(scratch.buffer->data(), size);
    std::size_t handed = 0;
    // The decoder reports the total decoded so far, so each call passes on only the new part:
    // after 256 KiB, a report of 512 KiB hands over the second 256 KiB.
    const std::function<void(std::size_t)> progress = [&](std::size_t done) {
        consume(std::span<const uint8_t>(out.data() + handed, done - handed));
        handed = done;
    };
    auto decoded = codec::lz4_decompress_block_into(stored.data(), stored.size(), out, kStreamPiece, progress);
    if (!decoded) return err(lz4_block_error(block_id, decoded.error()));
    // Hands over the tail that no progress call covered; if the last report was 512 KiB of 600,
    // this passes the final 88 KiB.
    if (handed < size) consume(std::span<const uint8_t>(out.data() + handed, size - handed));
    return unit;
}

// Empties buffers, queue and byte count together, since eviction relies on the three agreeing.
// Blocks still leased count as released here, but their memory stays until the last lease goes.
// The decode count is not reset.
Sw2V4CacheRelease Sw2V4File::release_cache() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    Sw2V4CacheRelease out;
    out.released_blocks = cache_.buffers.size();
    out.released_bytes = cache_.resident_bytes;
    cache_.buffers.clear();
    cache_.lru.clear();
    cache_.resident_bytes = 0;
    saturating_increment(cache_.release_count);
    saturating_increment(cache_.total_released_bytes, out.released_bytes);
    out.release_count = cache_.release_count;
    out.total_released_bytes = cache_.total_released_bytes;
    return out;
}

// Covers cached buffers only; buffers decoded for reuse, streaming scratch and raw blocks are not
// part of it.
uint64_t Sw2V4File::cache_resident_bytes() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    return cache_.resident_bytes;
}

uint64_t Sw2V4File::cache_decodes() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    return cache_.decodes;
}

// Counts failed checksums too, so it can exceed the number of verified blocks.
uint64_t Sw2V4File::raw_checksums() const {
    std::lock_guard<std::mutex> lock(raw_.mutex);
    return raw_.checksums;
}

}  // namespace tillerwise::core::sw2_v4
