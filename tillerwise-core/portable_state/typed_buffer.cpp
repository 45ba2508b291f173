/*
 * Hands out 8-byte aligned blocks, keeps large freed ones for reuse, and reads typed elements over
 * them. `allocate` asks `take_recycled` for a kept block before it calls new, and the destructor
 * passes owned storage to `give_back`, which keeps or deletes it. Both use one process-wide pool
 * guarded by its mutex, whose `bytes` stays at eight times the summed capacities of the kept
 * blocks. Views skip this path, as their `owner_` holds the memory.
 */
#include "portable_state/typed_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace tillerwise::core::portable_state {

namespace {

// 64 KiB in words; smaller blocks bypass the pool and its lock on both paths.
constexpr std::size_t kRecycledMinimumWords = 65536 / 8;
#if defined(__EMSCRIPTEN__)
// The module's freed memory stays mapped and its allocator hands it out again for any size.
constexpr std::size_t kRecycledMaximumBytes = 0;
#else
constexpr std::size_t kRecycledMaximumBytes = std::size_t{256} << 20;
#endif

struct FreedBlock {
    uint64_t* words;
    std::size_t capacity;  // in words
};

// Freed storage kept for reuse, in no order.
struct Recycler {
    std::mutex mutex;
    std::vector<FreedBlock> blocks;
    std::size_t bytes = 0;
};

// Never destroyed: blocks may be freed while the process exits.
Recycler& recycler() {
    static Recycler* r = new Recycler;
    return *r;
}

// The smallest kept block of `words` to `words` + 1/8.
std::optional<FreedBlock> take_recycled(std::size_t words) {
    if (words < kRecycledMinimumWords) return std::nullopt;
    Recycler& r = recycler();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::size_t best = r.blocks.size();
    for (std::size_t i = 0; i < r.blocks.size(); ++i) {
        const std::size_t c = r.blocks[i].capacity;
        // A block may exceed the request by an eighth at most: for 8192 words, capacities 8192 to
        // 9216 qualify and the smallest wins. Testing `c >= words` first keeps the unsigned
        // subtraction from wrapping.
        if (c >= words && c - words <= words / 8 && (best == r.blocks.size() || c < r.blocks[best].capacity)) best = i;
    }
    if (best == r.blocks.size()) return std::nullopt;
    const FreedBlock found = r.blocks[best];
    r.blocks[best] = r.blocks.back();
    r.blocks.pop_back();
    r.bytes -= found.capacity * 8;
    return found;
}

void give_back(uint64_t* words, std::size_t capacity) {
    if (capacity >= kRecycledMinimumWords) {
        Recycler& r = recycler();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Where the maximum is 0 this fails for every block, so the storage goes to delete[]
        // below, after the lock is released.
        if (r.bytes + capacity * 8 <= kRecycledMaximumBytes) {
            r.blocks.push_back({words, capacity});
            r.bytes += capacity * 8;
            return;
        }
    }
    delete[] words;
}

}  // namespace

AlignedBytes::~AlignedBytes() {
    if (words_ != nullptr && !owner_) give_back(words_, capacity_words_);
}

std::shared_ptr<AlignedBytes> AlignedBytes::allocate(std::size_t size) {
    auto block = std::make_shared<AlignedBytes>();
    // Rounds up without adding to `size`, which could overflow: 17 bytes take 3 words, and 0 bytes
    // still take 1, so `data()` is not null.
    const std::size_t words = std::max<std::size_t>(1, size / 8 + (size % 8 != 0 ? 1 : 0));
    if (auto recycled = take_recycled(words)) {
        block->words_ = recycled->words;
        // The block's real capacity, not the requested words, since `give_back` must count it at
        // its full size.
        block->capacity_words_ = recycled->capacity;
    } else {
        block->words_ = new uint64_t[words];
        block->capacity_words_ = words;
    }
    block->size_ = size;
    return block;
}

std::size_t recycled_aligned_bytes() {
    Recycler& r = recycler();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.bytes;
}

void release_recycled_aligned_bytes() {
    Recycler& r = recycler();
    std::vector<FreedBlock> blocks;
    {
        // Only the swap needs the lock; deleting after it lets other threads allocate and free
        // meanwhile.
        std::lock_guard<std::mutex> lock(r.mutex);
        blocks.swap(r.blocks);
        r.bytes = 0;
    }
    for (const FreedBlock& b : blocks) delete[] b.words;
}

std::shared_ptr<AlignedBytes> AlignedBytes::copy_of(const void* data, std::size_t size) {
    auto block = allocate(size);
    if (size != 0) std::memcpy(block->data(), data, size);
    return block;
}

std::shared_ptr<const AlignedBytes> AlignedBytes::view_of(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    if (!owner || bytes.empty() || reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(uint64_t) != 0) return nullptr;
    auto block = std::make_shared<AlignedBytes>();
    // Read only through the const buffer it is handed out as.
    block->words_ = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(bytes.data()));
    block->capacity_words_ = bytes.size() / 8;
    block->size_ = bytes.size();
    block->owner_ = std::move(owner);
    return block;
}

std::string_view scalar_type_name(ScalarType type) {
    switch (type) {
        case ScalarType::f32: return "f32";
        case ScalarType::f64: return "f64";
        case ScalarType::i32: return "i32";
        case ScalarType::u32: return "u32";
        case ScalarType::u8: return "u8";
    }
    return "u8";
}

std::optional<ScalarType> parse_scalar_type(std::string_view name) {
    if (name == "f32") return ScalarType::f32;
    if (name == "f64") return ScalarType::f64;
    if (name == "i32") return ScalarType::i32;
    if (name == "u32") return ScalarType::u32;
    if (name == "u8") return ScalarType::u8;
    return std::nullopt;
}

std::size_t scalar_width(ScalarType type) {
    switch (type) {
        case ScalarType::f64: return 8;
        case ScalarType::u8: return 1;
        default: return 4;
    }
}

TypedBuffer::TypedBuffer(ScalarType type, SharedBytes storage, std::size_t length)
    : type_(type), storage_(std::move(storage)), length_(storage_ ? length : 0) {
    // Dividing avoids an overflow in length times width: 10 bytes of f32 with length 5 give 2
    // elements. Null storage has already given 0 in the initialiser, which reads `storage_` and so
    // needs it declared before `length_`.
    if (storage_ && length_ > storage_->size() / scalar_width(type_)) length_ = storage_->size() / scalar_width(type_);
}

bool typed_buffer_is_finite_at(const TypedBuffer& buffer, std::size_t index) {
    // `at` has no bounds check and would dereference null storage in a default buffer, so this
    // test comes first.
    if (index >= buffer.size()) return false;
    switch (buffer.type()) {
        case ScalarType::f32:
        case ScalarType::f64: return std::isfinite(buffer.at(index));
        default: return true;
    }
}

}  // namespace tillerwise::core::portable_state
