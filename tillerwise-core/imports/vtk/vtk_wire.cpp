/*
 * Reads protobuf wire primitives by moving a cursor over a borrowed byte view. The varint reader
 * is the base: the length-delimited reader, the scalar reader and the skipper call it, and the
 * other reads check their range against the view before they touch it. A length or fixed-width
 * read moves the cursor after its range is known to fit, whereas a varint that fails has already
 * moved it past the bytes it looked at.
 */
#include "imports/vtk/vtk_wire.hpp"

namespace tillerwise::core::imports {

namespace {

// Does no bounds check: the caller must have shown that pos + width fits in the view, and width
// may be at most 8. The bytes 2C 01 00 00 give 300.
uint64_t read_le_at(std::span<const uint8_t> view, uint64_t pos, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(view[pos + i]) << (8 * i);
    return v;
}

}  // namespace

Result<uint64_t> read_vtk_varint(VtkCursor& cursor) {
    const uint64_t start = cursor.pos;
    const uint64_t size = cursor.view.size();
    uint64_t value = 0;
    // Seven bits come from each byte, lowest first, so 64 bits need at most ten bytes. AC 02 gives
    // 0x2C + (2 << 7) = 300.
    for (unsigned i = 0; i < 10; ++i) {
        if (cursor.pos >= size) return err("Truncated VTK protobuf varint at byte " + std::to_string(start) + ".");
        const uint8_t byte = cursor.view[cursor.pos++];
        // Nine bytes have filled bits 0 to 62, so the tenth supplies just bit 63. A continuation
        // bit here would make the number longer than ten bytes and is an error.
        if (i == 9) {
            if ((byte & 0x80) != 0) {
                return err("Malformed VTK protobuf varint at byte " + std::to_string(start) + ".");
            }
            return value | (static_cast<uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return value;  // not reached
}

Result<std::span<const uint8_t>> read_vtk_length_delimited(VtkCursor& cursor) {
    auto length = read_vtk_varint(cursor);
    if (!length) return err(std::move(length).error());
    const uint64_t p = cursor.pos;
    const uint64_t l = *length;
    // Compared by subtraction, since p + l could wrap round and then pass the size test below.
    if (l > UINT64_MAX - p) return err("VTK protobuf length-delimited field overflow.");
    if (p + l > cursor.view.size()) {
        return err("Truncated VTK protobuf length-delimited field at byte " + std::to_string(p) + ", length " +
                   std::to_string(l) + ".");
    }
    cursor.pos = p + l;
    // The span points into the cursor's view, so it lasts as long as those bytes do. A length of
    // zero gives an empty span.
    return cursor.view.subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(l));
}

Result<VtkScalarField> read_vtk_scalar_field(VtkCursor& cursor, uint32_t field, uint8_t wire_type) {
    if (wire_type == 0) {
        auto v = read_vtk_varint(cursor);
        if (!v) return err(std::move(v).error());
        return VtkScalarField{*v, field};
    }
    if (wire_type == 1 || wire_type == 5) {
        const bool wide = wire_type == 1;
        const unsigned width = wide ? 8 : 4;
        const uint64_t p = cursor.pos;
        if (p > UINT64_MAX - width) {
            return err(wide ? "VTK protobuf fixed64 field overflow." : "VTK protobuf fixed32 field overflow.");
        }
        if (p + width > cursor.view.size()) {
            return err(std::string(wide ? "Truncated VTK protobuf fixed64 at byte " : "Truncated VTK protobuf fixed32 at byte ") +
                       std::to_string(p) + ".");
        }
        cursor.pos = p + width;
        // The value is the raw bit pattern, with a fixed32 in the low half; reading it as a float
        // or a signed number is left to the caller.
        return VtkScalarField{read_le_at(cursor.view, p, width), field};
    }
    return err("VTK protobuf field " + std::to_string(field) + " is not a scalar (wire type " +
               std::to_string(wire_type) + ").");
}

Status<std::string> skip_vtk_field(VtkCursor& cursor, uint8_t wire_type) {
    if (wire_type == 0) {
        auto v = read_vtk_varint(cursor);
        if (!v) return err(std::move(v).error());
        return unit;
    }
    if (wire_type == 2) {
        auto v = read_vtk_length_delimited(cursor);
        if (!v) return err(std::move(v).error());
        return unit;
    }
    if (wire_type == 1 || wire_type == 5) {
        const uint64_t n = wire_type == 1 ? 8 : 4;
        const uint64_t p = cursor.pos;
        if (p > UINT64_MAX - n) return err("VTK protobuf fixed-width field overflow.");
        if (p + n > cursor.view.size()) {
            return err("Truncated VTK protobuf fixed-width field at byte " + std::to_string(p) + ", length " +
                       std::to_string(n) + ".");
        }
        cursor.pos = p + n;
        return unit;
    }
    return err("Unsupported VTK protobuf wire type " + std::to_string(wire_type) + "; groups are not supported.");
}

}  // namespace tillerwise::core::imports
