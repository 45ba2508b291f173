#include "sw2_v4/block_cache.hpp"

#include "base/large_buffer.hpp"
#include "base/saturating.hpp"
#include "codec/lz4_block.hpp"
#include "sw2_v4/file.hpp"

#include <algorithm>
#include <new>

namespace tillerwise::core::sw2_v4 {

// Large buffers are mapped on their own (with huge pages where the system has them), so a
// file or a decoded block fills with few page faults.
AlignedBuffer::AlignedBuffer(std::size_t size, std::size_t alignment)
    : data_(static_cast<uint8_t*>(allocate_aligned_large_buffer(size, alignment))), size_(size), alignment_(alignment) {}

std::shared_ptr<AlignedBuffer> AlignedBuffer::try_allocate(std::size_t size, std::size_t alignment) {
    void* data = try_allocate_aligned_large_buffer(size, alignment);
    if (data == nullptr) return nullptr;
    return std::shared_ptr<AlignedBuffer>(new AlignedBuffer(static_cast<uint8_t*>(data), size, alignment));
}

AlignedBuffer::~AlignedBuffer() { deallocate_aligned_large_buffer(data_, size_, alignment_); }

namespace {

std::string block_message(std::string_view head, uint32_t id, std::string_view tail) {
    std::string out(head);
    out.append(std::to_string(id));
    out.append(tail);
    return out;
}

void remove_from_queue(std::deque<uint32_t>& queue, uint32_t id) {
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
}

}  // namespace

void Sw2V4File::offer_to_cache(uint32_t block_id, const std::shared_ptr<const AlignedBuffer>& buffer) const {
    // Called with the cache lock held.
    auto& c = cache_;
    const uint64_t n = buffer->size();
    if (c.budget == 0 || n > c.budget) return;
    while (saturating_add(c.resident_bytes, n) > c.budget && !c.lru.empty()) {
        const uint32_t oldest = c.lru.front();
        c.lru.pop_front();
        auto it = c.buffers.find(oldest);
        if (it != c.buffers.end()) {
            c.resident_bytes = saturating_sub<uint64_t>(c.resident_bytes, it->second->size());
            c.buffers.erase(it);
        }
    }
    c.resident_bytes = saturating_add(c.resident_bytes, n);
    c.buffers[block_id] = buffer;
    remove_from_queue(c.lru, block_id);
    c.lru.push_back(block_id);
}

Result<Sw2V4BlockLease> decode_sw2_v4_block(const Sw2V4File& file, uint32_t block_id) {
    if (block_id >= file.blocks_.size()) return err("SW2 v4 block not found: " + std::to_string(block_id));
    const Sw2V4BlockEntry& b = file.blocks_[block_id];
    const auto stored = file.bytes().subspan(static_cast<std::size_t>(b.stored_offset),
                                             static_cast<std::size_t>(b.stored_length));
    if (b.codec == Sw2V4Codec::raw) {
        std::lock_guard<std::mutex> lock(file.raw_.mutex);
        if (file.raw_.verified.count(block_id) == 0) {
            saturating_increment(file.raw_.checksums);
            if (sw2v4_crc32c(stored) != b.checksum) return err(block_message("SW2 v4 block ", block_id, " checksum mismatch."));
            file.raw_.verified.insert(block_id);
        }
        return Sw2V4BlockLease(block_id, file.bytes_, b.stored_offset, b.logical_length, true);
    }
    std::lock_guard<std::mutex> lock(file.cache_.mutex);
    auto& c = file.cache_;
    if (auto it = c.buffers.find(block_id); it != c.buffers.end()) {
        remove_from_queue(c.lru, block_id);
        c.lru.push_back(block_id);
        return Sw2V4BlockLease(block_id, it->second, 0, it->second->size(), false);
    }
    if (sw2v4_crc32c(stored) != b.checksum) return err(block_message("SW2 v4 block ", block_id, " checksum mismatch."));
    saturating_increment(c.decodes);
    // Decoded straight into a buffer with the block's alignment (a power of two, checked at
    // open), so no second copy is needed.
    auto buffer = std::make_shared<AlignedBuffer>(static_cast<std::size_t>(b.logical_length), b.alignment);
    auto decoded = codec::lz4_decompress_block_into(stored.data(), stored.size(),
                                                    std::span<uint8_t>(buffer->data(), buffer->size()));
    if (!decoded) {
        const std::string& why = decoded.error();
        // A well-formed block that yields fewer or more bytes than the directory says.
        if (why.starts_with("LZ4 block decodes to") || why.find("trailing bytes after the expected") != std::string::npos) {
            return err(block_message("SW2 v4 block ", block_id, " decoded length mismatch."));
        }
        return err("SW2 v4 LZ4 decode failed: " + why);
    }
    std::shared_ptr<const AlignedBuffer> shared = std::move(buffer);
    file.offer_to_cache(block_id, shared);
    return Sw2V4BlockLease(block_id, shared, 0, shared->size(), false);
}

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

uint64_t Sw2V4File::cache_resident_bytes() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    return cache_.resident_bytes;
}

uint64_t Sw2V4File::cache_decodes() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    return cache_.decodes;
}

uint64_t Sw2V4File::raw_checksums() const {
    std::lock_guard<std::mutex> lock(raw_.mutex);
    return raw_.checksums;
}

}  // namespace tillerwise::core::sw2_v4
