#pragma once
// A float32 column written in place and then handed to a typed buffer without a copy: the
// elements live in the aligned storage that the buffer shares. Copies are deep, as a vector's.

#include "portable_state/typed_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace tillerwise::core::portable_state {

class FloatColumn {
public:
    using value_type = float;
    using iterator = float*;
    using const_iterator = const float*;

    FloatColumn() = default;
    // `size` elements left unwritten, for a writer that sets every one.
    static FloatColumn for_overwrite(std::size_t size) {
        FloatColumn c;
        c.storage_ = AlignedBytes::allocate(size * sizeof(float));
        c.size_ = size;
        return c;
    }
    FloatColumn(std::size_t size, float fill) : FloatColumn(for_overwrite(size)) { std::fill(begin(), end(), fill); }
    FloatColumn(const std::vector<float>& values) : FloatColumn(for_overwrite(values.size())) {  // NOLINT: as a vector
        if (size_ != 0) std::memcpy(data(), values.data(), size_ * sizeof(float));
    }
    FloatColumn(std::initializer_list<float> values) : FloatColumn(std::vector<float>(values)) {}
    FloatColumn(const FloatColumn& other) : FloatColumn(for_overwrite(other.size_)) {
        if (size_ != 0) std::memcpy(data(), other.data(), size_ * sizeof(float));
    }
    FloatColumn& operator=(const FloatColumn& other) {
        if (this != &other) *this = FloatColumn(other);
        return *this;
    }
    FloatColumn(FloatColumn&& other) noexcept : storage_(std::move(other.storage_)), size_(other.size_) {
        other.size_ = 0;
    }
    FloatColumn& operator=(FloatColumn&& other) noexcept {
        storage_ = std::move(other.storage_);
        size_ = other.size_;
        other.size_ = 0;
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float* data() { return storage_ ? reinterpret_cast<float*>(storage_->data()) : nullptr; }
    const float* data() const { return storage_ ? reinterpret_cast<const float*>(storage_->data()) : nullptr; }
    float* begin() { return data(); }
    float* end() { return data() + size_; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + size_; }
    float& operator[](std::size_t i) { return data()[i]; }
    const float& operator[](std::size_t i) const { return data()[i]; }
    operator std::span<const float>() const { return {data(), size_}; }  // NOLINT: read as a span

    std::vector<float> to_vector() const { return std::vector<float>(begin(), end()); }

    // The elements as an f32 typed buffer over the same storage; the column is left empty.
    SharedTypedBuffer share() && {
        if (!storage_) storage_ = AlignedBytes::allocate(0);
        auto out = std::make_shared<const TypedBuffer>(ScalarType::f32, std::move(storage_), size_);
        size_ = 0;
        return out;
    }

    friend bool operator==(const FloatColumn& a, const FloatColumn& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const FloatColumn& a, const std::vector<float>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<AlignedBytes> storage_;
    std::size_t size_ = 0;
};

}  // namespace tillerwise::core::portable_state
