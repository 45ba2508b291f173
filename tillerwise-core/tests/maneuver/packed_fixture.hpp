/*
 * Builds the byte buffer and the column references that the maneuver tests put into packed
 * requests. The Packer methods append a column to the shared bytes and return a reference with its
 * offset, byte length and row count. References hold offsets, not pointers, so they stay valid
 * while the buffer grows.
 */
#pragma once
// Packed maneuver requests built by the tests: columns appended to one buffer.

#include "maneuver/packed_columns.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver::testing {

struct Packer {
    std::vector<uint8_t> bytes;

    ManeuverInputColumnRef f64(const std::vector<double>& values, std::string key = "c") {
        return append_f64_column(bytes, key, values);
    }
    ManeuverInputColumnRef f32(const std::vector<float>& values) {
        // The offset is taken before the loop appends; read afterwards, it would point past the
        // column.
        ManeuverInputColumnRef ref{std::string("c"), "f32", {bytes.size(), values.size() * 4}, values.size()};
        for (float v : values) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        }
        return ref;
    }
    ManeuverInputColumnRef i32(const std::vector<int32_t>& values) {
        ManeuverInputColumnRef ref{std::string("c"), "i32", {bytes.size(), values.size() * 4}, values.size()};
        for (int32_t v : values) {
            // Negative values keep their two's complement bits: -7 is stored as F9 FF FF FF, low
            // byte first.
            const auto bits = static_cast<uint32_t>(v);
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        }
        return ref;
    }
    ManeuverRoundingColumnRef rounding(const std::vector<double>& values) {
        const ManeuverInputColumnRef r = f64(values);
        return ManeuverRoundingColumnRef{r.type, {r.bytes.offset, r.bytes.byte_length}, r.length};
    }
};

}  // namespace tillerwise::core::maneuver::testing
