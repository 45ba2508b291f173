/*
 * Decodes protocol-buffers values by moving a cursor forward over bytes it does not own. A caller
 * reads a tag as a varint, splits it, and passes the wire type on to the scalar read or the skip,
 * or asks for a length-delimited view. Bounds are checked before the bytes are read, and failures
 * come back as error values. The cursor is not rewound to the start of the field after an error,
 * so it marks no place to resume from.
 */
#include "codec/protobuf_wire.hpp"

#include "base/le_bytes.hpp"

namespace tillerwise::core::codec {
namespace {

std::string protobuf_message(const ProtobufCursor& c, std::string_view before, std::string_view after) {
    std::string out(before);
    out.append(c.label).append(after);
    return out;
}

// Advances past a fixed-width value of n bytes, or names the failure with the given words.
Result<uint64_t> protobuf_fixed_start(ProtobufCursor& c, uint64_t n, std::string_view overflow_words,
                                      std::string_view truncated_words, bool with_length) {
    const uint64_t p = c.position;
    // Tested first because p + n could otherwise wrap round and pass the bounds check below.
    if (p > UINT64_MAX - n) return err(protobuf_message(c, "", overflow_words));
    if (p + n > c.view.size) {
        std::string text = protobuf_message(c, "Truncated ", truncated_words) + std::to_string(p);
        if (with_length) text += ", length " + std::to_string(n);
        return err(text + ".");
    }
    c.position = p + n;
    return p;
}

}  // namespace

Result<uint64_t> read_protobuf_varint(ProtobufCursor& c) {
    // Kept for the messages, which name the first byte of the varint, not the one where reading
    // stopped.
    const uint64_t start = c.position;
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (c.position >= c.view.size) {
            return err(protobuf_message(c, "Truncated ", " varint at byte ") + std::to_string(start) + ".");
        }
        const uint8_t b = c.view.data[c.position++];
        // Nine bytes supply 63 bits, so the tenth can add only bit 63. A continuation bit here
        // would call for an eleventh byte and is refused.
        if (i == 9) {
            if (b & 0x80u) return err(protobuf_message(c, "Malformed ", " varint at byte ") + std::to_string(start) + ".");
            return value | (static_cast<uint64_t>(b & 1u) << 63);
        }
        // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
        value |= static_cast<uint64_t>(b & 0x7Fu) << (7 * i);
        if (!(b & 0x80u)) return value;
    }
    return value;  // not reached
}

Result<ProtobufView> read_protobuf_length_delimited(ProtobufCursor& c) {
    auto length = read_protobuf_varint(c);
    if (!length) return err(std::move(length).error());
    // p is the first payload byte, after the length prefix; n comes straight from the input and
    // may be any 64-bit value.
    const uint64_t p = c.position, n = *length;
    if (p > UINT64_MAX - n) return err(protobuf_message(c, "", " length-delimited field overflow."));
    if (p + n > c.view.size) {
        return err(protobuf_message(c, "Truncated ", " length-delimited field at byte ") + std::to_string(p) +
                   ", length " + std::to_string(n) + ".");
    }
    c.position = p + n;
    // The view points into the cursor's bytes and lives no longer than they do. An empty field
    // gets a null pointer.
    return ProtobufView{n == 0 ? nullptr : c.view.data + p, n};
}

// `field` plays no part in decoding; it is copied to the result and named in the error. A 32-bit
// value is zero-extended.
Result<ProtobufScalarField> read_protobuf_scalar_field(ProtobufCursor& c, uint32_t field, uint8_t wire_type) {
    if (wire_type == kProtobufVarint) {
        auto v = read_protobuf_varint(c);
        if (!v) return err(std::move(v).error());
        return ProtobufScalarField{*v, field};
    }
    if (wire_type == kProtobufFixed64 || wire_type == kProtobufFixed32) {
        const bool wide = wire_type == kProtobufFixed64;
        auto p = protobuf_fixed_start(c, wide ? 8 : 4, wide ? " fixed64 field overflow." : " fixed32 field overflow.",
                                      wide ? " fixed64 at byte " : " fixed32 at byte ", false);
        if (!p) return err(std::move(p).error());
        const uint8_t* at = c.view.data + *p;
        return ProtobufScalarField{wide ? load_u64_le(at) : static_cast<uint64_t>(load_u32_le(at)), field};
    }
    return err(protobuf_message(c, "", " field ") + std::to_string(field) + " is not a scalar (wire type " +
               std::to_string(wire_type) + ").");
}

// Runs the same reads and drops the result, so a skipped field gets the same bounds checks as one
// that is used.
Status<std::string> skip_protobuf_field(ProtobufCursor& c, uint8_t wire_type) {
    switch (wire_type) {
    case kProtobufVarint: {
        auto v = read_protobuf_varint(c);
        if (!v) return err(std::move(v).error());
        return unit;
    }
    case kProtobufLengthDelimited: {
        auto v = read_protobuf_length_delimited(c);
        if (!v) return err(std::move(v).error());
        return unit;
    }
    case kProtobufFixed64:
    case kProtobufFixed32: {
        auto p = protobuf_fixed_start(c, wire_type == kProtobufFixed64 ? 8 : 4, " fixed-width field overflow.",
                                      " fixed-width field at byte ", true);
        if (!p) return err(std::move(p).error());
        return unit;
    }
    default:
        return err("Unsupported " + std::string(c.label) + " wire type " + std::to_string(wire_type) +
                   "; groups are not supported.");
    }
}

}  // namespace tillerwise::core::codec
