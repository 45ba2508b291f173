#pragma once
// A minimal reader of the protocol-buffers wire encoding: a cursor over a byte view and four
// operations (varint, length-delimited field, scalar field, skip). It interprets nothing and
// never copies; every failure is an English message that names the cursor's format label and a
// byte position inside the view being read (a nested message is read with a cursor of its own).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tillerwise::core::codec {

enum ProtobufWireType : uint8_t {
    kProtobufVarint = 0,
    kProtobufFixed64 = 1,
    kProtobufLengthDelimited = 2,
    kProtobufFixed32 = 5,
};

struct ProtobufView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

struct ProtobufCursor {
    ProtobufView view;
    uint64_t position = 0;
    // Starts every message, e.g. "VTK protobuf" gives "Truncated VTK protobuf varint at byte 3.".
    std::string_view label = "protobuf";

    bool at_end() const { return position >= view.size; }
};

struct ProtobufScalarField {
    uint64_t value = 0;
    uint32_t field = 0;
};

struct ProtobufTag {
    uint32_t field = 0;
    uint8_t wire_type = 0;
};

inline ProtobufTag protobuf_tag(uint64_t tag) {
    return {static_cast<uint32_t>(tag >> 3), static_cast<uint8_t>(tag & 7u)};
}

// The varint interpretations the callers use.
inline uint32_t protobuf_u32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t protobuf_i32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t protobuf_s32(uint64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 1) ^ (~(u & 1u) + 1u));
}

Result<uint64_t> read_protobuf_varint(ProtobufCursor& cursor);
Result<ProtobufView> read_protobuf_length_delimited(ProtobufCursor& cursor);
Result<ProtobufScalarField> read_protobuf_scalar_field(ProtobufCursor& cursor, uint32_t field, uint8_t wire_type);
Status<std::string> skip_protobuf_field(ProtobufCursor& cursor, uint8_t wire_type);

// A cursor over a nested message's bytes, with the parent's label.
inline ProtobufCursor nested_protobuf_cursor(const ProtobufCursor& parent, ProtobufView view) {
    return ProtobufCursor{view, 0, parent.label};
}

}  // namespace tillerwise::core::codec
