#include "portable_state/typed_buffer.hpp"

#include <cmath>

namespace tillerwise::core::portable_state {

std::shared_ptr<AlignedBytes> AlignedBytes::allocate(std::size_t size) {
    auto block = std::make_shared<AlignedBytes>();
    const std::size_t words = size / 8 + (size % 8 != 0 ? 1 : 0);
    block->words_.reset(new uint64_t[words == 0 ? 1 : words]);
    block->size_ = size;
    return block;
}

std::shared_ptr<AlignedBytes> AlignedBytes::copy_of(const void* data, std::size_t size) {
    auto block = allocate(size);
    if (size != 0) std::memcpy(block->data(), data, size);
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
    if (storage_ && length_ > storage_->size() / scalar_width(type_)) length_ = storage_->size() / scalar_width(type_);
}

bool typed_buffer_is_finite_at(const TypedBuffer& buffer, std::size_t index) {
    if (index >= buffer.size()) return false;
    switch (buffer.type()) {
        case ScalarType::f32:
        case ScalarType::f64: return std::isfinite(buffer.at(index));
        default: return true;
    }
}

}  // namespace tillerwise::core::portable_state
