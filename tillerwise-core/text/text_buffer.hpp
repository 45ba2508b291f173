#pragma once
// Growable byte buffer that writers append text to; numbers are formatted without libc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tillerwise::core::text {

class TextBuffer {
public:
    TextBuffer() = default;
    explicit TextBuffer(std::size_t reserve) { bytes_.reserve(reserve); }

    void append(std::string_view text) { bytes_.append(text.data(), text.size()); }
    void append(const char* data, std::size_t size) { bytes_.append(data, size); }
    void push_back(char c) { bytes_.push_back(c); }
    void append_u64(uint64_t value);
    void append_i64(int64_t value);
    // Contract number form of a double (see text/number_text.hpp); non-finite values as "null".
    void append_double(double value);
    // Two lower-case hex digits per byte.
    void append_hex(const uint8_t* data, std::size_t size);

    void reserve(std::size_t size) { bytes_.reserve(size); }
    void clear() { bytes_.clear(); }
    // Drops everything after the first `size` bytes (to undo a partial write).
    void truncate(std::size_t size) {
        if (size < bytes_.size()) bytes_.resize(size);
    }

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const char* data() const { return bytes_.data(); }
    std::string_view view() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Writes the decimal digits of `value` to `out` (at least 20 bytes) and returns the end.
char* write_u64(uint64_t value, char* out);
char* write_i64(int64_t value, char* out);

}  // namespace tillerwise::core::text
