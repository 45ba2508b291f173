#pragma once
// The appending writer of the portable binary form (json/portable_binary/portable_binary.hpp
// describes the form). The contract engine's codecs write records straight through it, and
// the value encoder writes generic JSON values with it. Bytes go through a cursor into the
// output vector, which grows geometrically: no call per byte, no zero-fill per write.
//
// A failure (depth, size or a non-finite number) keeps the first message; later writes go on
// harmlessly and `finish` hands back the message with the output as it was before the writer.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::json {
class Value;
class DeferredContent;
}

namespace tillerwise::core::json::portable_binary {

inline constexpr std::size_t kMaxDepth = 64;
inline constexpr uint64_t kMaxContainerItems = 268'435'456;
inline constexpr uint64_t kMaxStringBytes = 268'435'456;

enum class Tag : uint8_t {
    null = 0,
    false_value = 1,
    true_value = 2,
    f64 = 3,
    i64 = 4,
    u64 = 5,
    string = 6,
    array = 7,
    object = 8,
};

using Bytes = std::vector<uint8_t>;

class Writer {
public:
    // Appends to `out`. `canonical`: generic ordered objects are written in ascending key order
    // (the last of repeated keys).
    explicit Writer(Bytes& out, bool canonical = false);
    // Writes at the front of the `size` bytes at `room`; more than fits fails (and what follows
    // goes to a scratch buffer of the writer's own).
    Writer(uint8_t* room, std::size_t size, bool canonical = false);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // ---- scalars (each one value at the current depth) ------------------------------------
    void null() { scalar_tag(Tag::null); }
    void boolean(bool v) { scalar_tag(v ? Tag::true_value : Tag::false_value); }
    void unsigned_integer(uint64_t v) {
        if (!enter_value()) return;
        put_tag_u64(Tag::u64, v);
    }
    // Non-negative values take the unsigned tag.
    void signed_integer(int64_t v) {
        if (!enter_value()) return;
        put_tag_u64(v < 0 ? Tag::i64 : Tag::u64, static_cast<uint64_t>(v));
    }
    // A non-finite number fails.
    void floating(double v) {
        if (!enter_value()) return;
        if (!(v - v == 0.0)) return fail("Portable binary number must be finite");
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put_tag_u64(Tag::f64, bits);
    }
    void string(std::string_view s) {
        if (!enter_value()) return;
        if (s.size() > kMaxStringBytes) return fail("Portable binary string is too large");
        reserve(5 + s.size());
        *cur_++ = static_cast<uint8_t>(Tag::string);
        put_text_unchecked(s);
    }
    // A generic value (sorted objects in their order, ordered objects in document order or, for
    // a canonical writer, in key order).
    void value(const json::Value& v);

    // ---- containers ---------------------------------------------------------------------------
    // An array of `count` elements: the elements follow, then end_container().
    void begin_array(std::size_t count) { begin_container(Tag::array, count, "Portable binary array is too large"); }
    // An object of `count` members: key(k) and the member's value follow for each, then
    // end_container().
    void begin_object(std::size_t count) { begin_container(Tag::object, count, "Portable binary object is too large"); }
    // An object whose member count is known once its members are written (at most
    // kMaxContainerItems): the count goes in with end_counted_object.
    std::size_t begin_counted_object() {
        const bool ok = enter_value();
        ++depth_;
        if (!ok) return 0;
        reserve(5);
        *cur_++ = static_cast<uint8_t>(Tag::object);
        const std::size_t at = position();
        cur_ += 4;
        return at;
    }
    void end_counted_object(std::size_t at, uint32_t count) {
        --depth_;
        if (failed_) return;
        uint8_t* p = begin_ + at;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(count >> (8 * i));
    }
    // Closes every container, also one begun after a failure.
    void end_container() { --depth_; }
    void key(std::string_view k) {
        if (k.size() > kMaxStringBytes) return fail("Portable binary object key is too large");
        reserve(4 + k.size());
        put_text_unchecked(k);
    }

    bool failed() const { return failed_; }
    // Leaves `out` at its written length, or as it was before the writer on a failure.
    Status<std::string> finish();
    // The bytes written so far.
    std::size_t written() const { return position() - start_; }

private:
    // The depth check of every value; false when the writer has failed (nothing is written).
    bool enter_value() {
        if (depth_ > kMaxDepth) {
            fail("Portable binary value exceeds maximum depth");
            return false;
        }
        return !failed_;
    }
    void begin_container(Tag tag, std::size_t count, std::string_view too_large) {
        const bool ok = enter_value();
        ++depth_;
        if (!ok) return;
        if (count > kMaxContainerItems) return fail(too_large);
        reserve(5);
        *cur_++ = static_cast<uint8_t>(tag);
        put_u32_unchecked(static_cast<uint32_t>(count));
    }
    void scalar_tag(Tag tag) {
        if (!enter_value()) return;
        reserve(1);
        *cur_++ = static_cast<uint8_t>(tag);
    }
    void put_tag_u64(Tag tag, uint64_t v) {
        reserve(9);
        *cur_++ = static_cast<uint8_t>(tag);
        for (int i = 0; i < 8; ++i) cur_[i] = static_cast<uint8_t>(v >> (8 * i));
        cur_ += 8;
    }
    void put_u32_unchecked(uint32_t v) {
        for (int i = 0; i < 4; ++i) cur_[i] = static_cast<uint8_t>(v >> (8 * i));
        cur_ += 4;
    }
    // Length and bytes; room for both is reserved.
    void put_text_unchecked(std::string_view s) {
        put_u32_unchecked(static_cast<uint32_t>(s.size()));
        if (!s.empty()) std::memcpy(cur_, s.data(), s.size());
        cur_ += s.size();
    }
    void reserve(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    }
    void grow(std::size_t n);
    std::size_t position() const { return static_cast<std::size_t>(cur_ - begin_); }
    void fail(std::string_view message);

    void write_generic(const json::Value& v);
    void write_generic_object(const json::Value& v);
    // The content's own bytes, at the current depth.
    void write_deferred(const json::DeferredContent& content);

    Bytes* out_;  // null when writing into a room
    Bytes spill_;  // a room's overflow after the failure
    std::size_t start_;
    uint8_t* begin_ = nullptr;
    uint8_t* cur_ = nullptr;
    uint8_t* end_ = nullptr;
    std::size_t depth_ = 0;
    bool canonical_;
    bool failed_ = false;
    std::string error_;
};

}  // namespace tillerwise::core::json::portable_binary
