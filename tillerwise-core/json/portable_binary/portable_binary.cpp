/*
 * Converts JSON values to and from a tagged little-endian binary form, and can keep large
 * containers in that form until their tree or text is asked for. Decoder checks bounds, limits and
 * UTF-8 while it builds a tree or merely measures members; TextEncoder turns JSON text into
 * canonical bytes without a tree between. EncodedContent holds canonical bytes behind a
 * json::Value, and EncodedText prints them with no checks of its own. encoded_value is the gate
 * between the two halves: it holds a container only when its span is marked canonical, and decodes
 * whatever else it is given.
 */
#include "json/portable_binary/portable_binary.hpp"

#include "base/large_buffer.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "json/member_sort.hpp"
#include "json/writer.hpp"
#include "text/text_buffer.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tillerwise::core::json::portable_binary {
namespace {

using json::Value;

// `what` brings its own leading space: label "f64" with " is truncated" gives "Portable binary f64
// is truncated".
std::string message(std::string_view label, std::string_view what) {
    std::string out = "Portable binary ";
    out.append(label);
    out.append(what);
    return out;
}

// ---- encoding ---------------------------------------------------------------------------------

Status<std::string> append(const Value& value, Bytes& out, bool canonical) {
    Writer writer(out, canonical);
    writer.value(value);
    // value() hands back no status, so finish() is where a failure shows; it must follow the last
    // write.
    return writer.finish();
}

Result<Bytes> encode(const Value& value, bool canonical) {
    Bytes out;
    auto s = append(value, out, canonical);
    // On failure the partly written buffer is dropped with this frame, and the caller gets the
    // error alone.
    if (!s) return Err{std::move(s).error()};
    return out;
}

// ---- decoding ---------------------------------------------------------------------------------

// Decodes a value into a tree (`Build`) or only checks it, with the same checks and messages.
// A check also notes whether the bytes are the canonical form of what they decode to: every
// object's keys ascending and no i64 tag on a non-negative number.
class Decoder {
public:
    // A decoder serves one document: the cursor and the canonical flag start here and are not
    // rewound between calls.
    explicit Decoder(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    Result<Value> document() {
        auto value = read_value<true>(0);
        if (!value) return value;
        // A complete value followed by more bytes is refused, so one value accounts for the whole
        // input.
        if (pos_ != size_) return err("Portable binary value has trailing bytes");
        return value;
    }

    // Checks the document; the members of a top-level object as spans of the input (each a
    // complete value), none for another kind of value.
    Result<std::optional<std::vector<MemberSpan>>> member_spans() {
        std::optional<std::vector<MemberSpan>> members;
        // Empty input takes the other branch, where read_value reports the missing tag. The object
        // is opened by hand here, rather than through read_object, because the start and end of
        // each member's value are needed.
        if (size_ > 0 && data_[0] == static_cast<uint8_t>(Tag::object)) {
            members.emplace();
            pos_ = 1;
            auto count = read_le<uint32_t>("object count");
            if (!count) return Err{std::move(count).error()};
            if (*count > kMaxContainerItems) return err("Portable binary object is too large");
            KeyCheck keys(*this);
            for (uint32_t i = 0; i < *count; ++i) {
                auto key = read_text("object key", "object key length");
                if (!key) return Err{std::move(key).error()};
                // The key is checked before the flag is reset below, since a key out of order
                // clears canonical_. That concerns the outer object and must not mark this
                // member's value as non-canonical.
                if (auto s = keys.add(*key, i); !s) return Err{std::move(s).error()};
                // Starts afresh for each member, so that the flag stored in its span speaks of its
                // own value alone.
                canonical_ = true;
                const uint64_t at = pos_;
                // Members of the top-level object sit at depth 1, the depth read_object would give
                // them, so both ways of decoding refuse the same nesting.
                auto value = read_value<false>(1);
                if (!value) return Err{std::move(value).error()};
                members->push_back({*key, {data_ + at, static_cast<std::size_t>(pos_ - at)}, canonical_});
            }
        } else if (auto value = read_value<false>(0); !value) {
            return Err{std::move(value).error()};
        }
        if (pos_ != size_) return err("Portable binary value has trailing bytes");
        return members;
    }

private:
    // Position of `n` bytes to read under `label`, and the cursor moved past them.
    Result<uint64_t> take(uint64_t n, std::string_view label) {
        // Keeps pos_ + n from wrapping. The next test may subtract without wrapping because pos_
        // never exceeds size_.
        if (n > std::numeric_limits<uint64_t>::max() - pos_) return err(message(label, " range overflows"));
        if (n > size_ - pos_) return err(message(label, " is truncated"));
        const uint64_t at = pos_;
        pos_ += n;
        return at;
    }

    // A little-endian unsigned integer of sizeof(T) bytes under `label`.
    template <typename T>
    Result<T> read_le(std::string_view label) {
        auto at = take(sizeof(T), label);
        if (!at) return Err{std::move(at).error()};
        T v = 0;
        // Goes from the last byte to the first, shifting earlier ones up: the four bytes 2C 01 00
        // 00 give 0, 0, 1 and then 0x12C, which is 300. The result does not depend on the byte
        // order of the host.
        for (std::size_t i = sizeof(T); i > 0; --i) v = static_cast<T>((v << 8) | data_[*at + i - 1]);
        return v;
    }

    // A string under `label` (its length under "<label> length"): the bytes, viewed in place.
    Result<std::string_view> read_text(std::string_view label, std::string_view length_label) {
        auto length = read_le<uint32_t>(length_label);
        if (!length) return Err{std::move(length).error()};
        // The limit is tested before the bytes are taken, so an oversized length is reported as
        // too large even when the input is also too short for it.
        if (*length > kMaxStringBytes) return err(message(label, " is too large"));
        auto at = take(*length, label);
        if (!at) return Err{std::move(at).error()};
        const std::string_view text(reinterpret_cast<const char*>(data_ + *at), static_cast<std::size_t>(*length));
        const std::size_t bad = text::find_invalid_utf8(text);
        // The search returns the size of the text when it finds nothing wrong; a smaller number is
        // the offset of the bad sequence.
        if (bad != text.size()) {
            return err(message(label, " is not UTF-8: invalid sequence at byte " + std::to_string(bad)));
        }
        return text;
    }

    // The keys of one object as they arrive. While they ascend, the previous key alone proves a
    // new one unique (keys are viewed in the input, which outlives the decode); from the first
    // key out of order on, every key goes into a set (the earlier ones read again from the
    // object's start when no tree holds them).
    class KeyCheck {
    public:
        // Must be made after the object's count is read and before its first key, because the
        // cursor is remembered as the place where the members begin.
        explicit KeyCheck(Decoder& decoder) : decoder_(decoder), first_member_(decoder.pos_) {}

        Status<std::string> add(std::string_view key, uint32_t index, const json::Members* built = nullptr) {
            // An equal key also fails the test, so a repeat of the previous key ends the ascending
            // run too. With "a", "c", "b" the run ends at "b", the set receives "a" and "c", and
            // "b" is then accepted as new. With "a", "a" the set receives the first and the second
            // is refused.
            if (ascending_ && index > 0 && !(previous_ < key)) {
                ascending_ = false;
                decoder_.canonical_ = false;
                if (built != nullptr) {
                    // The tree holds exactly the earlier keys at this point, since read_object
                    // appends a member only after its key was checked and its value read.
                    for (const json::Member& m : *built) seen_.insert(m.first);
                } else {
                    decoder_.earlier_keys(first_member_, index, seen_);
                }
            }
            if (ascending_) {
                // While keys ascend nothing is stored but this view, so an object already in order
                // costs no allocation for the check.
                previous_ = key;
            } else if (!seen_.emplace(key).second) {
                return err("Portable binary object repeats key " + std::string(key));
            }
            return unit;
        }

    private:
        // Held by reference to clear the decoder's canonical flag and to move its cursor for the
        // second reading.
        Decoder& decoder_;
        uint64_t first_member_;
        std::string_view previous_;
        std::set<std::string, std::less<>> seen_;
        bool ascending_ = true;
    };

    // The first `count` keys of the object whose members start at `from`, read again (they
    // were checked already), into `out`; the cursor is left where it was.
    void earlier_keys(uint64_t from, uint32_t count, std::set<std::string, std::less<>>& out) {
        // The cursor stands just after the key that broke the order. Both it and the flag are put
        // back at the end, so the caller goes on to that key's value as if nothing had been read
        // again.
        const uint64_t resume = pos_;
        const bool canonical = canonical_;
        pos_ = from;
        for (uint32_t i = 0; i < count; ++i) {
            auto key = read_text("object key", "object key length");
            if (!key) break;
            out.emplace(*key);
            // The value is read only to get past it to the next key. Starting at depth 1 is never
            // stricter than the first reading, because a member's value lies at depth 1 or deeper.
            if (!read_value<false>(1)) break;
        }
        pos_ = resume;
        canonical_ = canonical;
    }

    // Both forms run the same checks; without Build a success yields a null placeholder for
    // strings and containers, and callers look only at whether it succeeded and at the cursor.
    // Recursion is bounded by the depth test, with the outermost value at depth 0.
    template <bool Build>
    Result<Value> read_value(std::size_t depth) {
        if (depth > kMaxDepth) return err("Portable binary value exceeds maximum depth");
        auto at = take(1, "tag");
        if (!at) return Err{std::move(at).error()};
        const uint8_t tag = data_[*at];
        switch (static_cast<Tag>(tag)) {
            case Tag::null: return Value();
            case Tag::false_value: return Value::boolean(false);
            case Tag::true_value: return Value::boolean(true);
            case Tag::f64: {
                auto bits = read_le<uint64_t>("f64");
                if (!bits) return Err{std::move(bits).error()};
                // All exponent bits set means an infinity or a NaN, neither of which JSON can
                // write.
                if ((*bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
                    return err("Portable binary f64 must be finite");
                }
                double v;
                std::memcpy(&v, &*bits, 8);
                return Value::floating(v);
            }
            case Tag::i64: {
                auto bits = read_le<uint64_t>("i64");
                if (!bits) return Err{std::move(bits).error()};
                // A non-negative number under this tag still decodes, but canonical form stores it
                // as u64. An i64 of 7 therefore clears the flag, while an i64 of -7 leaves it
                // alone.
                if (static_cast<int64_t>(*bits) >= 0) canonical_ = false;
                return Value::signed_integer(static_cast<int64_t>(*bits));
            }
            case Tag::u64: {
                auto bits = read_le<uint64_t>("u64");
                if (!bits) return Err{std::move(bits).error()};
                return Value::unsigned_integer(*bits);
            }
            case Tag::string: {
                auto text = read_text("string", "string length");
                if (!text) return Err{std::move(text).error()};
                // The text has had its length and UTF-8 checked by now; only the copy into a
                // string is saved.
                if constexpr (!Build) return Value();
                return Value::string(std::string(*text));
            }
            case Tag::array: return read_array<Build>(depth);
            case Tag::object: return read_object<Build>(depth);
        }
        // Reached by a tag byte that matches no enumerator, since the switch has no default.
        return err("Portable binary tag " + std::to_string(tag) + " is unsupported");
    }

    // The count is a claim of the input, so nothing is reserved from it: five bytes announcing a
    // huge array within the limit fail at the first missing element, before any storage for
    // elements is taken.
    template <bool Build>
    Result<Value> read_array(std::size_t depth) {
        auto count = read_le<uint32_t>("array count");
        if (!count) return Err{std::move(count).error()};
        if (*count > kMaxContainerItems) return err("Portable binary array is too large");
        json::Array items;  // grows as elements arrive
        for (uint32_t i = 0; i < *count; ++i) {
            auto item = read_value<Build>(depth + 1);
            if (!item) return item;
            if constexpr (Build) items.push_back(std::move(*item));
        }
        if constexpr (!Build) return Value();
        return Value::array(std::move(items));
    }

    // Accepts keys in any order but no key twice. The tree comes out sorted either way, and only
    // canonical_ remembers that the input was not.
    template <bool Build>
    Result<Value> read_object(std::size_t depth) {
        auto count = read_le<uint32_t>("object count");
        if (!count) return Err{std::move(count).error()};
        if (*count > kMaxContainerItems) return err("Portable binary object is too large");
        json::Members members;  // grows as members arrive
        KeyCheck keys(*this);
        for (uint32_t i = 0; i < *count; ++i) {
            auto key = read_text("object key", "object key length");
            if (!key) return Err{std::move(key).error()};
            // Called before the value is read, so that a repeated key is refused without decoding
            // what follows it.
            if (auto s = keys.add(*key, i, Build ? &members : nullptr); !s) return Err{std::move(s).error()};
            auto value = read_value<Build>(depth + 1);
            if (!value) return value;
            if constexpr (Build) members.emplace_back(std::string(*key), std::move(*value));
        }
        if constexpr (!Build) return Value();
        // Already ascending members are kept as they are; others are sorted (no key repeats).
        return Value::ordered_object(std::move(members)).to_sorted_object();
    }

    const uint8_t* data_;
    uint64_t size_;
    // Next byte to read, at most size_; it moves past bytes only once take() has found them
    // present.
    uint64_t pos_ = 0;
    // Reading only ever clears it; member_spans sets it again between members and earlier_keys
    // restores it.
    bool canonical_ = true;
};

// The JSON text of a canonical encoding, checked already, as write_value writes its tree.
class EncodedText {
public:
    // The bytes must hold a complete, checked encoding, for no read below tests for the end. They
    // are viewed, not copied, and have to outlive this object.
    EncodedText(std::span<const uint8_t> bytes, text::TextBuffer& out) : data_(bytes.data()), out_(out) {}

    // Writes one value and leaves the cursor on the byte after it, which is what lets the
    // container loops simply call it again. Members are written in stored order, so sorted text
    // depends on the encoding being canonical.
    void value() {
        const auto tag = static_cast<Tag>(data_[pos_++]);
        switch (tag) {
            case Tag::null: return json::write_null(out_);
            case Tag::false_value: return json::write_bool(out_, false);
            case Tag::true_value: return json::write_bool(out_, true);
            case Tag::f64: {
                const double v = load_f64_le(data_ + pos_);
                pos_ += 8;
                return json::write_f64(out_, v);
            }
            // The eight bytes are read unsigned and reinterpreted as two's complement: all bits
            // set comes out as -1.
            case Tag::i64: return json::write_i64(out_, static_cast<int64_t>(u64()));
            case Tag::u64: return json::write_u64(out_, u64());
            case Tag::string: return json::write_string(out_, text());
            case Tag::array: {
                const uint32_t n = u32();
                out_.push_back('[');
                for (uint32_t i = 0; i < n; ++i) {
                    if (i > 0) out_.push_back(',');
                    value();
                }
                out_.push_back(']');
                return;
            }
            case Tag::object: {
                const uint32_t n = u32();
                out_.push_back('{');
                for (uint32_t i = 0; i < n; ++i) {
                    if (i > 0) out_.push_back(',');
                    json::write_string(out_, text());
                    out_.push_back(':');
                    value();
                }
                out_.push_back('}');
                return;
            }
        }
    }

private:
    uint32_t u32() {
        const uint32_t v = load_u32_le(data_ + pos_);
        pos_ += 4;
        return v;
    }
    uint64_t u64() {
        const uint64_t v = load_u64_le(data_ + pos_);
        pos_ += 8;
        return v;
    }
    std::string_view text() {
        const uint32_t n = u32();
        const std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

    const uint8_t* data_;
    std::size_t pos_ = 0;
    text::TextBuffer& out_;
};

// A container as its canonical encoding, viewed in bytes that `owner` keeps alive. Bytes in a
// read-only file mapping (`file_pages`) are copied and compared a piece at a time, each piece's
// pages given back once read, so that a large member read once is never resident whole.
class EncodedContent final : public json::DeferredContent {
public:
    EncodedContent(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner, bool file_pages)
        : bytes_(bytes), owner_(std::move(owner)), file_pages_(file_pages) {}

    Value::Kind kind() const override {
        // Reads the first byte unasked: the span is never empty, because encoded_value makes this
        // object only after seeing an array or object tag there.
        return bytes_[0] == static_cast<uint8_t>(Tag::array) ? Value::Kind::array : Value::Kind::object;
    }
    uint64_t encoded_size() const override { return bytes_.size(); }
    // `out` needs room for encoded_size() bytes.
    void encode(uint8_t* out) const override {
        for_pieces([&](std::size_t at, std::size_t n) {
            std::memcpy(out + at, bytes_.data() + at, n);
            return true;
        });
    }
    void write_text(text::TextBuffer& out) const override { EncodedText(bytes_, out).value(); }
    Value build() const override {
        // A decoding error has no way out through this interface and becomes null.
        auto value = Decoder(bytes_).document();
        return value ? std::move(*value) : Value();
    }
    bool same_bytes(std::span<const uint8_t> other) const {
        return other.size() == bytes_.size() && for_pieces([&](std::size_t at, std::size_t n) {
                   return std::memcmp(other.data() + at, bytes_.data() + at, n) == 0;
               });
    }
    // Compared a piece at a time; a side in a file mapping gives its pages back as they are read.
    bool same_content(const EncodedContent& other) const {
        // Encodings of different lengths cannot match, and saying so here touches none of the
        // mapped pages.
        if (other.bytes_.size() != bytes_.size()) return false;
        if (other.file_pages_) return other.same_bytes(bytes_);
        return same_bytes(other.bytes_);
    }

private:
    // Four MiB: a mapped member of 10 MiB is handled as pieces of 4, 4 and 2 MiB.
    static constexpr std::size_t kPiece = std::size_t{4} << 20;

    // Calls f(offset, length) over the bytes in order until it returns false, and returns whether
    // it went through to the end. Bytes outside a file mapping go in one call.
    template <typename F>
    bool for_pieces(F&& f) const {
        if (!file_pages_) return f(std::size_t{0}, bytes_.size());
        for (std::size_t at = 0; at < bytes_.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, bytes_.size() - at);
            const bool go_on = f(at, n);
            // Given back before the answer of f is looked at, so a comparison that stops early
            // also releases the piece it has just read.
            release_file_pages(bytes_.data() + at, n);
            if (!go_on) return false;
        }
        return true;
    }

    std::span<const uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
    bool file_pages_;
};

// A JSON text value written as its canonical encoding as it is read. Each object's members are
// written in document order; when the object ends out of order (or with a key repeated), its
// members are moved into ascending order, the last of equal keys kept.
class TextEncoder {
public:
    TextEncoder(json::TextReader& reader, Bytes& out) : reader_(reader), out_(out) {}

    // Appends one value and returns false on malformed text or a broken limit, leaving partial
    // bytes in out_ for append_canonical_text_value to cut off. Depth and string limits are those
    // of Decoder, so what is written here can be read back.
    bool value(std::size_t depth) {
        if (depth > kMaxDepth) return false;
        const int c = reader_.peek_after_whitespace();
        switch (c) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                auto text = reader_.read_string();
                if (!text || text->size() > kMaxStringBytes) return false;
                out_.push_back(static_cast<uint8_t>(Tag::string));
                put_text(*text);
                return true;
            }
            case 't':
            case 'f':
            case 'n': {
                auto literal = reader_.read_literal();
                if (!literal) return false;
                out_.push_back(static_cast<uint8_t>(literal->is_null()       ? Tag::null
                                                    : literal->as_bool() ? Tag::true_value
                                                                         : Tag::false_value));
                return true;
            }
            default: break;
        }
        // What is left must be a number; any other character, or the end of the text, is refused
        // before the number reader is asked.
        if (c != '-' && !(c >= '0' && c <= '9')) return false;
        auto number = reader_.read_number();
        if (!number) return false;
        switch (number->kind) {
            case json::Number::Kind::unsigned_integer: put_tagged(Tag::u64, number->u64); return true;
            case json::Number::Kind::signed_integer:
                // Keeps the canonical rule for signs: -3 is written as i64, while a signed 3 is
                // written as u64.
                put_tagged(number->i64 < 0 ? Tag::i64 : Tag::u64, static_cast<uint64_t>(number->i64));
                return true;
            case json::Number::Kind::floating: {
                // A number too large for a double is refused here, as Decoder would reject its
                // bits.
                if (!std::isfinite(number->f64)) return false;
                out_.push_back(static_cast<uint8_t>(Tag::f64));
                append_f64_le(out_, number->f64);
                return true;
            }
        }
        return false;
    }

private:
    // A member as written: its key's length prefix at `at`, its value ending at `end`.
    struct Written {
        // Both are offsets into out_, not pointers, because out_ may reallocate while later
        // members are written.
        std::size_t at;
        std::size_t end;
    };

    bool array(std::size_t depth) {
        if (!reader_.begin_sequence()) return false;
        out_.push_back(static_cast<uint8_t>(Tag::array));
        // The count is known only after the last element, so four bytes are set aside and filled
        // in by set_count.
        const std::size_t count_at = out_.size();
        out_.resize(out_.size() + 4);
        uint64_t count = 0;
        for (bool first = true;; first = false) {
            auto more = reader_.next_element(first);
            if (!more) return false;
            if (!*more) break;
            if (!value(depth + 1)) return false;
            ++count;
        }
        reader_.end_array();
        if (count > kMaxContainerItems) return false;
        set_count(count_at, count);
        return true;
    }

    bool object(std::size_t depth) {
        if (!reader_.begin_map()) return false;
        out_.push_back(static_cast<uint8_t>(Tag::object));
        const std::size_t count_at = out_.size();
        out_.resize(out_.size() + 4);
        // members_ is one stack shared by all open objects; the entries from `base` on belong to
        // this one.
        const std::size_t base = members_.size();
        bool ascending = true;
        for (bool first = true;; first = false) {
            auto key = reader_.next_key(first);
            if (!key) return false;
            if (!*key) break;
            if ((*key)->size() > kMaxStringBytes) return false;
            const std::size_t at = out_.size();
            put_text(**key);
            // Compares with this object's previous key, both seen in out_ after the new key is in
            // place, so no append can move the bytes under the views. Equal keys count as out of
            // order, which sends repeats to sort_members as well.
            if (ascending && members_.size() > base && !(key_at(members_.back().at) < key_at(at))) ascending = false;
            if (!reader_.expect_colon() || !value(depth + 1)) return false;
            // Pushed only after the value is written. By then any objects nested in it have cut
            // the stack back to their own base, so the entries of this object stay adjacent.
            members_.push_back({at, out_.size()});
        }
        reader_.end_object();
        std::size_t count = members_.size() - base;
        if (!ascending) count = sort_members(base);
        members_.resize(base);
        // Tested after sorting, so repeated keys count once towards the limit.
        if (count > kMaxContainerItems) return false;
        set_count(count_at, count);
        return true;
    }

    // The members from `base` on rewritten in ascending key order, one for each key; their count.
    std::size_t sort_members(std::size_t base) {
        // Members are copied aside and appended again in order; they can move whole because the
        // encoding holds lengths and counts but no offsets. For {"b":1,"a":2} in an empty buffer,
        // the tag and count take bytes 0 to 4, "b" lies at 5 to 19 and "a" at 19 to 33. The copy
        // starts at 5, so "a" is found at 14 in it and goes out first.
        const std::size_t from = members_[base].at;
        const Bytes written(out_.begin() + static_cast<std::ptrdiff_t>(from), out_.end());
        out_.resize(from);
        const std::size_t n = members_.size() - base;
        std::size_t kept = 0;
        const auto key_of = [&](std::size_t i) {
            const std::size_t at = members_[base + i].at - from;
            return std::string_view(reinterpret_cast<const char*>(written.data() + at + 4), load_u32_le(written.data() + at));
        };
        detail::emit_sorted_unique(n, key_of, [&](std::size_t i) {
            const Written& m = members_[base + i];
            out_.insert(out_.end(), written.begin() + static_cast<std::ptrdiff_t>(m.at - from),
                        written.begin() + static_cast<std::ptrdiff_t>(m.end - from));
            ++kept;
        });
        return kept;
    }

    // Views the key whose length prefix lies at `at`; the next append to out_ may invalidate the
    // view.
    std::string_view key_at(std::size_t at) const {
        return std::string_view(reinterpret_cast<const char*>(out_.data() + at + 4), load_u32_le(out_.data() + at));
    }
    void put_text(std::string_view text) {
        append_u32_le(out_, static_cast<uint32_t>(text.size()));
        out_.insert(out_.end(), text.begin(), text.end());
    }
    void put_tagged(Tag tag, uint64_t v) {
        out_.push_back(static_cast<uint8_t>(tag));
        append_le<uint64_t>(out_, v);
    }
    void set_count(std::size_t at, uint64_t count) {
        const auto n = static_cast<uint32_t>(count);
        std::memcpy(out_.data() + at, &n, 4);  // little-endian, as base/le_bytes.hpp asserts
    }

    json::TextReader& reader_;
    Bytes& out_;
    std::vector<Written> members_;  // of the objects being written, innermost last
};

}  // namespace

// Counts without encoding: a tag is 1 byte, a number 8 more, a length or count 4. For
// {"a":1,"bc":[true]} that is 5 + (4+1+9) + (4+2+5+1) = 31. Content already held encoded answers
// with its own size, so its tree is not built for this.
uint64_t encoded_size_bound(const json::Value& value) {
    if (const json::DeferredContent* content = value.deferred_content()) return content->encoded_size();
    using Kind = json::Value::Kind;
    switch (value.kind()) {
        case Kind::null:
        case Kind::boolean: return 1;
        case Kind::unsigned_integer:
        case Kind::signed_integer:
        case Kind::floating: return 9;
        case Kind::string: return 5 + value.as_string().size();
        case Kind::array: {
            uint64_t n = 5;
            for (const Value& item : value.as_array()) n = saturating_add(n, encoded_size_bound(item));
            return n;
        }
        case Kind::object:
        case Kind::ordered_object: {
            uint64_t n = 5;
            for (const json::Member& m : value.members()) {
                n = saturating_add(n, saturating_add<uint64_t>(4 + m.first.size(), encoded_size_bound(m.second)));
            }
            return n;
        }
    }
    return 1;
}

Result<Bytes> encode_value(const json::Value& value) { return encode(value, false); }
Result<Bytes> encode_canonical_value(const json::Value& value) { return encode(value, true); }
Status<std::string> append_value(const json::Value& value, Bytes& out) { return append(value, out, false); }
Status<std::string> append_canonical_value(const json::Value& value, Bytes& out) { return append(value, out, true); }

// Writes straight into the caller's room and returns the bytes used. The length is returned only
// once finish() has reported success; after an error the contents of the room are not to be used.
Result<std::size_t> write_canonical_value_into(const json::Value& value, std::span<uint8_t> room) {
    Writer writer(room.data(), room.size(), true);
    writer.value(value);
    if (auto s = writer.finish(); !s) return Err{std::move(s).error()};
    return writer.written();
}

// Strings and keys are copied into the tree, so `bytes` may go away afterwards.
Result<json::Value> decode_value(std::span<const uint8_t> bytes) { return Decoder(bytes).document(); }

// Goes through the checks of decode_value without building a tree; the member list made on the way
// is dropped.
Status<std::string> validate_value(std::span<const uint8_t> bytes) {
    auto checked = Decoder(bytes).member_spans();
    if (!checked) return Err{std::move(checked).error()};
    return unit;
}

// The spans point into `bytes`, which the caller must keep alive as long as they are used.
Result<std::optional<std::vector<MemberSpan>>> object_member_spans(std::span<const uint8_t> bytes) {
    return Decoder(bytes).member_spans();
}

// No answer means that the value is not held encoded and has to be compared some other way; it
// does not mean that the two differ.
std::optional<bool> same_encoded_bytes(const json::Value& value, std::span<const uint8_t> bytes) {
    const auto* content = dynamic_cast<const EncodedContent*>(value.deferred_content());
    if (content == nullptr) return std::nullopt;
    return content->same_bytes(bytes);
}

// Answers only when both sides are held encoded.
std::optional<bool> same_encoded_values(const json::Value& a, const json::Value& b) {
    const auto* first = dynamic_cast<const EncodedContent*>(a.deferred_content());
    const auto* second = dynamic_cast<const EncodedContent*>(b.deferred_content());
    if (first == nullptr || second == nullptr) return std::nullopt;
    return first->same_content(*second);
}

// Replaces large array and object members by their canonical bytes and returns whether any was
// replaced. Members that are small, scalar or already deferred stay as they are.
bool hold_large_members_encoded(json::Value& object, std::size_t min_bytes) {
    if (object.kind() != json::Value::Kind::object) return false;
    bool held = false;
    for (json::Member& member : object.members()) {
        json::Value& value = member.second;
        if ((!value.is_array() && !value.is_object()) || value.deferred_content() != nullptr ||
            encoded_size_bound(value) < min_bytes) {
            continue;
        }
        auto encoded = encode_canonical_value(value);
        // A member that cannot be encoded simply stays a tree.
        if (!encoded) continue;
        // The vector lives on the heap under shared ownership, so the span and the owner passed
        // below refer to the same buffer, which lasts as long as the new value.
        auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
        value = encoded_value(MemberSpan{member.first, *bytes, true}, bytes);
        held = true;
    }
    return held;
}

// On failure `out` is cut back to its earlier length, keeping what the caller had in it. The
// reader is not rewound.
bool append_canonical_text_value(json::TextReader& reader, Bytes& out) {
    const std::size_t size = out.size();
    if (TextEncoder(reader, out).value(0)) return true;
    out.resize(size);
    return false;
}

std::optional<json::Value> read_held_document(json::TextReader& reader, std::size_t min_bytes) {
    // Only the members of a top-level object can be held; any other document is read as an
    // ordinary tree.
    if (reader.peek_after_whitespace() != '{') {
        auto value = reader.read_value();
        if (!value) return std::nullopt;
        return std::move(*value);
    }
    return json::read_object_with(reader, [&](const std::string& name, json::TextReader& at) -> std::optional<json::Value> {
        const int c = at.peek_after_whitespace();
        if (c != '{' && c != '[') {
            auto value = at.read_value();
            if (!value) return std::nullopt;
            return std::move(*value);
        }
        // Marks where the member's text begins, in case it turns out small and has to be read a
        // second time.
        const std::size_t start = at.index();
        auto bytes = std::make_shared<Bytes>();
        if (!append_canonical_text_value(at, *bytes)) return std::nullopt;
        // The threshold applies to the encoded size, not to the length of the text.
        if (bytes->size() >= min_bytes) {
            const MemberSpan span{name, *bytes, true};
            // The span was taken before this move. Moving the pointer leaves the buffer where it
            // is, so the view stays valid.
            return encoded_value(span, std::shared_ptr<const Bytes>(std::move(bytes)));
        }
        // A small member is built from its text, which has just been read whole.
        bytes.reset();
        // Reads just the slice of this member with a reader of its own; `at` already stands behind
        // the value and is not disturbed.
        json::TextReader again(at.input().substr(start, at.index() - start));
        auto value = again.read_value();
        if (!value) return std::nullopt;
        return std::move(*value);
    });
}

// With an owner, the bytes are viewed in place and must stay valid for as long as the owner lives.
// Scalars and non-canonical containers are decoded at once, because held bytes are printed and
// compared as they stand, and keys out of order would show. A value that fails to decode becomes
// null.
json::Value encoded_value(const MemberSpan& member, std::shared_ptr<const void> owner, bool file_pages) {
    const uint8_t tag = member.value.empty() ? 0 : member.value[0];
    if (member.canonical && (tag == static_cast<uint8_t>(Tag::array) || tag == static_cast<uint8_t>(Tag::object))) {
        std::span<const uint8_t> bytes = member.value;
        // Without an owner nothing promises that the bytes will last, so the value gets a copy of
        // its own. The copy is ordinary memory, hence file_pages is cleared: its pages must not be
        // given back like those of a mapping.
        if (owner == nullptr) {
            auto copy = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
            bytes = *copy;
            owner = std::move(copy);
            file_pages = false;
        }
        return json::Value::deferred(std::make_shared<EncodedContent>(bytes, std::move(owner), file_pages));
    }
    auto value = decode_value(member.value);
    return value ? std::move(*value) : json::Value();
}

Result<json::Value> decode_value(std::string_view bytes) {
    return decode_value(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tillerwise::core::json::portable_binary
