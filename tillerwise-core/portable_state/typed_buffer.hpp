#pragma once
// Immutable typed column buffers, shared by reference count between the session, its copies
// and readers. The bytes are little-endian elements in storage aligned for any element type,
// so a buffer decoded from hexadecimal text is used in place, without a further copy.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tillerwise::core::portable_state {

static_assert(std::endian::native == std::endian::little, "typed buffers read their elements in place");

// Bytes in 8-byte aligned storage. Allocation leaves the bytes uninitialised; the writer of a
// fresh block fills it before it is shared.
//
// Storage of 64 KiB and more is recycled natively: a freed block is kept (up to 256 MiB in all)
// and handed out again for a size it fits closely, so that a session restored after another one
// writes into memory already mapped rather than into fresh pages. The WebAssembly module keeps
// none: its freed memory is never unmapped, and its allocator reuses it for any size.
class AlignedBytes {
public:
    AlignedBytes() = default;
    ~AlignedBytes();
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;

    static std::shared_ptr<AlignedBytes> allocate(std::size_t size);
    static std::shared_ptr<AlignedBytes> copy_of(const void* data, std::size_t size);
    // `bytes` in place, kept alive by `owner` (which must keep them unchanged): null unless they
    // start on an 8-byte boundary.
    static std::shared_ptr<const AlignedBytes> view_of(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);

    uint8_t* data() { return reinterpret_cast<uint8_t*>(words_); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_); }
    std::size_t size() const { return size_; }
    std::span<const uint8_t> view() const { return {data(), size_}; }

private:
    uint64_t* words_ = nullptr;
    std::size_t capacity_words_ = 0;
    std::size_t size_ = 0;
    // Set for a view: what keeps `words_` alive (never freed here).
    std::shared_ptr<const void> owner_;
};

// Bytes held for recycling, and giving them all back (for memory measurements).
std::size_t recycled_aligned_bytes();
void release_recycled_aligned_bytes();

using SharedBytes = std::shared_ptr<const AlignedBytes>;

// Element types, numbered by their tag.
enum class ScalarType : uint8_t { f32 = 0, f64 = 1, i32 = 2, u32 = 3, u8 = 4 };

// "f32", "f64", "i32", "u32", "u8".
std::string_view scalar_type_name(ScalarType type);
std::optional<ScalarType> parse_scalar_type(std::string_view name);
// Element width in bytes: 4, 8, 4, 4, 1.
std::size_t scalar_width(ScalarType type);

template <typename T>
constexpr ScalarType scalar_type_of() {
    if constexpr (std::is_same_v<T, float>) return ScalarType::f32;
    else if constexpr (std::is_same_v<T, double>) return ScalarType::f64;
    else if constexpr (std::is_same_v<T, int32_t>) return ScalarType::i32;
    else if constexpr (std::is_same_v<T, uint32_t>) return ScalarType::u32;
    else {
        static_assert(std::is_same_v<T, uint8_t>, "typed buffers hold f32, f64, i32, u32 or u8");
        return ScalarType::u8;
    }
}

class TypedBuffer {
public:
    TypedBuffer() = default;
    // `length` elements of `type` at the start of `storage` (which must hold them).
    TypedBuffer(ScalarType type, SharedBytes storage, std::size_t length);

    template <typename T>
    static TypedBuffer of(const std::vector<T>& values) {
        return TypedBuffer(scalar_type_of<T>(), AlignedBytes::copy_of(values.data(), values.size() * sizeof(T)),
                           values.size());
    }

    ScalarType type() const { return type_; }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    const SharedBytes& storage() const { return storage_; }

    // The elements when the buffer holds T, else an empty span.
    template <typename T>
    std::span<const T> values() const {
        if (type_ != scalar_type_of<T>() || length_ == 0) return {};
        return {reinterpret_cast<const T*>(storage_->data()), length_};
    }

    // Element `index` as f64 (no bounds check; integers convert exactly or to the nearest).
    double at(std::size_t index) const {
        const uint8_t* p = storage_->data();
        switch (type_) {
            case ScalarType::f32: return static_cast<double>(reinterpret_cast<const float*>(p)[index]);
            case ScalarType::f64: return reinterpret_cast<const double*>(p)[index];
            case ScalarType::i32: return static_cast<double>(reinterpret_cast<const int32_t*>(p)[index]);
            case ScalarType::u32: return static_cast<double>(reinterpret_cast<const uint32_t*>(p)[index]);
            case ScalarType::u8: return static_cast<double>(p[index]);
        }
        return 0.0;
    }
    // Element `index` as f64, nothing past the end.
    std::optional<double> get(std::size_t index) const {
        if (index >= length_) return std::nullopt;
        return at(index);
    }

private:
    ScalarType type_ = ScalarType::u8;
    SharedBytes storage_;
    std::size_t length_ = 0;
};

using SharedTypedBuffer = std::shared_ptr<const TypedBuffer>;

// True when element `index` exists and is finite (integers always are).
bool typed_buffer_is_finite_at(const TypedBuffer& buffer, std::size_t index);

}  // namespace tillerwise::core::portable_state
