#pragma once
// In-memory JSON values.
//
// Value: objects keep each key once, in ascending unsigned-byte order (a later duplicate
// replaces the earlier value). Numbers keep their parsed kind: unsigned 64-bit integer,
// negative 64-bit integer, or double.
//
// Ordered objects (Value::Kind::ordered_object) keep document order and duplicates; the
// buffered reading of tagged host commands and flattened records uses them.
//
// Shared containers (Value::share): an array or object held behind a reference-counted
// pointer to one immutable copy, so that copies share it. Every const accessor answers as for
// that copy; every non-const accessor first turns the value into an owned copy of that level
// (its shared children stay shared), so a change never shows through another holder.
//
// Deferred containers (Value::deferred): an array or object whose content a DeferredContent
// produces when it is written, as its canonical portable binary form or as its JSON text, so
// that a large document need not exist as a tree. Readers see the tree, built once on the first
// read; a non-const accessor turns the value into an owned copy of it.
//
// A tree is released recursively: trees from the reader are at most 127 levels deep; a much
// deeper tree built by hand must be taken apart by its builder.

#include "base/result.hpp"
#include "json/error.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::text {
class TextBuffer;
}

namespace tillerwise::core::json {

class Value;
class DeferredContent;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Members = std::vector<Member>;

class Value {
public:
    enum class Kind : uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object, ordered_object };

    Value() noexcept : u64_(0) {}  // null
    Value(std::nullptr_t) noexcept : u64_(0) {}
    ~Value() { if (kind_ >= Kind::string) destroy(); }
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    static Value boolean(bool v);
    static Value unsigned_integer(uint64_t v);
    // Negative values stay signed; non-negative ones become unsigned integers.
    static Value signed_integer(int64_t v);
    static Value floating(double v);
    static Value string(std::string v);
    static Value array(Array items = {});
    static Value object();                    // empty sorted object
    static Value ordered_object(Members members = {});
    // An array or object behind a shared immutable copy (a shared value stays as it is);
    // other kinds are returned as they are.
    static Value share(Value v);
    // A container whose content `content` produces (null stays null).
    static Value deferred(std::shared_ptr<const DeferredContent> content);

    Kind kind() const { return static_cast<Kind>(static_cast<uint8_t>(kind_) & kKindMask); }
    bool is_shared() const { return (static_cast<uint8_t>(kind_) & kSharedBit) != 0; }
    // The producer of a deferred container; null for every other value.
    const DeferredContent* deferred_content() const { return is_deferred() ? deferred_.get() : nullptr; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_number() const { return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer || kind_ == Kind::floating; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object || kind() == Kind::ordered_object; }

    // Scalar accessors return false / 0 for a value of another kind; string, array and
    // member accessors return an empty one that is not part of the value.
    bool as_bool() const { return kind_ == Kind::boolean && bool_; }
    uint64_t as_unsigned() const { return kind_ == Kind::unsigned_integer ? u64_ : 0; }
    int64_t as_signed() const { return kind_ == Kind::signed_integer ? i64_ : 0; }
    double as_float() const { return kind_ == Kind::floating ? f64_ : 0.0; }
    // Any number as a double (integers to the nearest double).
    double to_double() const;
    const std::string& as_string() const { return kind_ == Kind::string ? str_ : empty_string(); }
    std::string& as_string() { return kind_ == Kind::string ? str_ : detached_string(); }
    const Array& as_array() const { return kind_ == Kind::array ? items_ : as_array_slow(); }
    Array& as_array() { return kind_ == Kind::array ? items_ : as_array_detach(); }
    // Members of an object: sorted by key for `object`, document order for `ordered_object`.
    const Members& members() const { return owned_object() ? members_ : members_slow(); }
    Members& members() { return owned_object() ? members_ : members_detach(); }

    // Sorted objects: inserts or replaces, keeping the order (ordered objects: appends; other
    // kinds: nothing).
    void set(std::string key, Value value);
    // Sorted objects: binary search; ordered objects: the last member with that key.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Moves an ordered object into a sorted one (the last of duplicate keys wins).
    Value to_sorted_object() &&;

    // What decode errors name this value as.
    Unexpected unexpected() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    friend class TextReader;

    using Shared = std::shared_ptr<const Value>;
    using Deferred = std::shared_ptr<const DeferredContent>;
    static constexpr uint8_t kKindMask = 0x0F;
    static constexpr uint8_t kSharedBit = 0x10;
    static constexpr uint8_t kDeferredBit = 0x20;
    static constexpr Kind kSharedArray = static_cast<Kind>(kSharedBit | static_cast<uint8_t>(Kind::array));
    static constexpr Kind kSharedObject = static_cast<Kind>(kSharedBit | static_cast<uint8_t>(Kind::object));
    static constexpr Kind kSharedOrderedObject =
        static_cast<Kind>(kSharedBit | static_cast<uint8_t>(Kind::ordered_object));
    static constexpr Kind kDeferredArray = static_cast<Kind>(kDeferredBit | static_cast<uint8_t>(Kind::array));
    static constexpr Kind kDeferredObject = static_cast<Kind>(kDeferredBit | static_cast<uint8_t>(Kind::object));

    bool is_deferred() const { return (static_cast<uint8_t>(kind_) & kDeferredBit) != 0; }
    // The built tree of a deferred value (the value itself otherwise).
    const Value& deferred_tree() const;

    bool owned_object() const { return kind_ == Kind::object || kind_ == Kind::ordered_object; }
    const Array& as_array_slow() const;
    const Members& members_slow() const;
    Array& as_array_detach();
    Members& members_detach();
    // A shared value becomes an owned copy of the shared one (moved out when this is its only
    // holder); a deferred value an owned copy of its tree.
    void unshare();

    // An object (or ordered object) over members already in its order.
    static Value object_from_members(Members members, Kind kind);

    void destroy() noexcept;
    void move_from(Value& other) noexcept;
    // move_from for a source that is discarded next: it is left null without running the
    // destructors of its moved-from string or vector, which own nothing.
    void relocate_from(Value& other) noexcept;
    static const std::string& empty_string();
    static const Array& empty_array();
    static const Members& empty_members();
    // Emptied on every call: what a wrong-kind non-const accessor hands out.
    static std::string& detached_string();
    static Array& detached_array();
    static Members& detached_members();

    // A tag plus a union of the scalars and the owned string / array / members storage.
    union {
        uint64_t u64_;
        bool bool_;
        int64_t i64_;
        double f64_;
        std::string str_;
        Array items_;
        Members members_;
        Shared shared_;  // the shared kinds; the pointee is never itself shared
        Deferred deferred_;  // the deferred kinds
    };
    Kind kind_ = Kind::null;
};

// Inline: the reader relocates every value it builds.
inline void Value::relocate_from(Value& other) noexcept {
    switch (other.kind_) {
        case Kind::string: new (&str_) std::string(std::move(other.str_)); break;
        case Kind::array: new (&items_) Array(std::move(other.items_)); break;
        case Kind::object:
        case Kind::ordered_object: new (&members_) Members(std::move(other.members_)); break;
        default:
            if (other.is_shared()) {
                new (&shared_) Shared(std::move(other.shared_));
            } else if (other.is_deferred()) {
                new (&deferred_) Deferred(std::move(other.deferred_));
            } else {
                u64_ = other.u64_;
            }
            break;
    }
    kind_ = other.kind_;
    other.kind_ = Kind::null;
}

// The producer of a deferred container (Value::deferred). Its bytes are the canonical portable
// binary form of one array or object (members in ascending key order, as a sorted object's);
// its text is the compact JSON text that the writer gives that tree. Both are produced again on
// every write; the tree is built once, on the first read, and kept.
class DeferredContent {
public:
    virtual ~DeferredContent();
    // Kind::array or Kind::object.
    virtual Value::Kind kind() const = 0;
    virtual uint64_t encoded_size() const = 0;
    // Writes exactly encoded_size() bytes.
    virtual void encode(uint8_t* out) const = 0;
    virtual void write_text(text::TextBuffer& out) const = 0;
    // The content as a tree (of the kind above).
    virtual Value build() const = 0;

    const Value& tree() const;

private:
    mutable std::once_flag built_;
    mutable std::unique_ptr<Value> tree_;
};

// Sorts members by key in ascending unsigned-byte order, keeping only the last of equal keys.
void sort_members(Members& members);
// The same for the members in [first, last), moved (each once) into a new vector.
Members take_sorted_members(Member* first, Member* last);

// Parses a whole document into a Value (sorted objects): strict RFC 8259 syntax with the
// decoders' error texts and positions, at most 127 open containers, only whitespace after it.
// `bytes` input additionally requires every decoded string to be valid UTF-8.
Result<Value, Error> parse(std::string_view text);
Result<Value, Error> parse_bytes(std::string_view bytes);
// The same, keeping document order and duplicate keys (ordered objects).
Result<Value, Error> parse_ordered(std::string_view text);

}  // namespace tillerwise::core::json
