#pragma once
// The portable binary form of one JSON value: a tag byte and its body, little-endian, with no
// header, alignment or padding. The page carries its own codec of the same form.
//
//   0 null   1 false   2 true   3 f64 (finite)   4 i64   5 u64
//   6 string: u32 byte length, UTF-8 bytes
//   7 array:  u32 count, the elements
//   8 object: u32 count, members {u32 key length, key bytes, value}
//
// Limits, both directions: depth 0 (the top value) to 64, at most 268,435,456 elements or
// members per container and bytes per string or key. Failures are English
// messages; a failed encode leaves no bytes behind, a failed decode yields no value. The
// decoder reads in place, never reads outside its input and reserves nothing from counts it
// has not yet read. The form's tags and limits, and its writer, are in json/binary_writer.hpp.

#include "base/result.hpp"
#include "json/binary_writer.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::json::portable_binary {

// Members of each object in the object's own order (sorted objects: ascending key bytes;
// ordered objects: document order).
Result<Bytes> encode_value(const json::Value& value);
// Members of every object in ascending key-byte order (of repeated keys in an ordered object,
// the last one); the form of every stored, compared or hashed document.
Result<Bytes> encode_canonical_value(const json::Value& value);
// Appends the encoding of `value` to `out`; on failure `out` is left as it was.
Status<std::string> append_value(const json::Value& value, Bytes& out);
Status<std::string> append_canonical_value(const json::Value& value, Bytes& out);
// The canonical encoding written at the front of `room`: its length, or a failure (also when it
// does not fit, leaving the room's contents unspecified).
Result<std::size_t> write_canonical_value_into(const json::Value& value, std::span<uint8_t> room);

// At least the length of the canonical encoding of `value` (exactly it, for a value without
// repeated keys); for reserving room before a large encode.
uint64_t encoded_size_bound(const json::Value& value);

// The whole input must be one value. Objects come back sorted whatever order their members
// arrived in; a repeated key is refused.
Result<json::Value> decode_value(std::span<const uint8_t> bytes);
Result<json::Value> decode_value(std::string_view bytes);

// The checks of decode_value, with its messages, without building the value.
Status<std::string> validate_value(std::span<const uint8_t> bytes);

// One member of an object as it lies in the input: its key, the bytes of its value (a whole
// value), and whether they are the canonical encoding of what they decode to.
struct MemberSpan {
    std::string_view key;
    std::span<const uint8_t> value;
    bool canonical = true;
};
// The checks of decode_value; then the members of a top-level object in their stored order,
// or none when the value is of another kind.
Result<std::optional<std::vector<MemberSpan>>> object_member_spans(std::span<const uint8_t> bytes);
// A member's value: a container in canonical form as a deferred value over its bytes, which
// `owner` keeps alive, or over a copy of them when `owner` is null (written by copying them or
// as the text they decode to, read by decoding them), anything else decoded. `file_pages`: the
// bytes lie in a read-only file mapping, whose pages are given back as they are copied.
json::Value encoded_value(const MemberSpan& member, std::shared_ptr<const void> owner, bool file_pages = false);
// For a value made by encoded_value over a container, whether `bytes` are its bytes; none for
// any other value.
std::optional<bool> same_encoded_bytes(const json::Value& value, std::span<const uint8_t> bytes);
// For two values made by encoded_value over containers, whether they hold the same bytes; none
// when either is another value.
std::optional<bool> same_encoded_values(const json::Value& a, const json::Value& b);

// Each member of the object `object` that is a container whose canonical encoding is at least
// `min_bytes` long becomes a deferred value over its encoding (as encoded_value gives it), so
// that a large document read from text is held as its bytes rather than a tree; a member that
// cannot be encoded stays as it is. Any other value is left alone. Whether any member was.
bool hold_large_members_encoded(json::Value& object, std::size_t min_bytes);

// The JSON value at the reader's cursor appended to `out` as its canonical encoding, without a
// tree: the bytes encode_canonical_value gives for the value the reader would build (objects in
// ascending key order, the last of repeated keys kept). False on a text error or a limit of the
// form, with `out` as it was and the reader's cursor somewhere inside the value.
bool append_canonical_text_value(json::TextReader& reader, Bytes& out);

// The JSON value at the reader's cursor as hold_large_members_encoded
// leaves the tree the reader would build: an object's container members whose canonical
// encoding is at least `min_bytes` long go from the text straight to their encoding, the others
// are built. None on a text error, a limit of the form, or a repeated member key of the object.
std::optional<json::Value> read_held_document(json::TextReader& reader, std::size_t min_bytes);

}  // namespace tillerwise::core::json::portable_binary
