#pragma once
// An answer of the module in pieces: the pieced bytes, held until the caller has read them, and
// their table, the address and length of each piece in turn (two pointer-sized words a piece).

#include "base/pieced_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tillerwise::host {

struct PiecedAnswer {
    core::PiecedBytes bytes;
    std::vector<uintptr_t> table;

    PiecedAnswer() = default;
    explicit PiecedAnswer(core::PiecedBytes pieced) : bytes(std::move(pieced)) {
        table.reserve(2 * bytes.pieces().size());
        for (const std::span<const uint8_t>& piece : bytes.pieces()) {
            table.push_back(reinterpret_cast<uintptr_t>(piece.data()));
            table.push_back(piece.size());
        }
    }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(table.data()); }
    std::size_t size() const { return table.size() * sizeof(uintptr_t); }
};

}  // namespace tillerwise::host
