#pragma once
// A minimal reader of the protocol-buffers wire encoding over a byte view, as the VTK records use
// it. It never copies and allocates only for error texts; positions in its messages are relative
// to the view being read.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tillerwise::core::imports {

struct VtkCursor {
    std::span<const uint8_t> view;
    uint64_t pos = 0;

    bool at_end() const { return pos >= view.size(); }
};

struct VtkScalarField {
    uint64_t value = 0;
    uint32_t field = 0;
};

inline uint32_t vtk_u32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t vtk_i32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t vtk_s32(uint64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

Result<uint64_t> read_vtk_varint(VtkCursor& cursor);
Result<std::span<const uint8_t>> read_vtk_length_delimited(VtkCursor& cursor);
Result<VtkScalarField> read_vtk_scalar_field(VtkCursor& cursor, uint32_t field, uint8_t wire_type);
Status<std::string> skip_vtk_field(VtkCursor& cursor, uint8_t wire_type);

}  // namespace tillerwise::core::imports
