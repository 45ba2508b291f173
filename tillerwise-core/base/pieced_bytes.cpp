/*
 * Builds one long byte sequence out of spans that lie in heap blocks the object owns or in outside
 * memory it only views. Appends copy into the last block through own_room, while views add a span
 * and, if given, a shared owner that keeps the memory alive. The piece list holds the order and
 * size_ the total, so the bytes become contiguous only when copied or gathered at the end.
 */
#include "base/pieced_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace tillerwise::core {

namespace {
// A block opened without a reservation: small appends share it.
constexpr std::size_t kSmallestBlock = 64 << 10;
}  // namespace

void PiecedBytes::reserve_own(std::size_t n) {
    if (n == 0) return;
    if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= n) return;
    Block block;
    block.data.reset(new uint8_t[n]);
    block.capacity = n;
    blocks_.push_back(std::move(block));
    // The new block may happen to start right where the last piece ends; clearing the flag keeps a
    // piece from spanning two blocks.
    last_piece_own_ = false;
}

// Returns n uninitialised bytes already counted in size_, so the caller must fill all of them.
// Callers pass n above zero.
uint8_t* PiecedBytes::own_room(std::size_t n) {
    // Room left in an earlier block is not used again: with 10 KiB used of 64, an append of 60 KiB
    // opens a second 64 KiB block.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) {
        Block block;
        block.capacity = std::max(n, kSmallestBlock);
        block.data.reset(new uint8_t[block.capacity]);
        blocks_.push_back(std::move(block));
        last_piece_own_ = false;
    }
    Block& block = blocks_.back();
    uint8_t* at = block.data.get() + block.used;
    block.used += n;
    // Back-to-back appends grow one piece instead of adding a span each.
    if (last_piece_own_ && pieces_.back().data() + pieces_.back().size() == at) {
        pieces_.back() = {pieces_.back().data(), pieces_.back().size() + n};
    } else {
        pieces_.emplace_back(at, n);
        last_piece_own_ = true;
    }
    size_ += n;
    return at;
}

void PiecedBytes::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(own_room(bytes.size()), bytes.data(), bytes.size());
}

void PiecedBytes::append_zeros(std::size_t n) {
    if (n == 0) return;
    std::memset(own_room(n), 0, n);
}

void PiecedBytes::pad_to(std::size_t alignment) {
    // Pads by the total length, not the address: at size 13 and alignment 8 it adds 3 zeros, at 16
    // none.
    if (alignment > 1) append_zeros((alignment - size_ % alignment) % alignment);
}

void PiecedBytes::append_view(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner) {
    // An owner is kept even for an empty view, and once for consecutive views that share it. With
    // a null owner the caller must keep the bytes alive.
    if (owner != nullptr && (owners_.empty() || owners_.back() != owner)) owners_.push_back(std::move(owner));
    if (bytes.empty()) return;
    pieces_.push_back(bytes);
    last_piece_own_ = false;
    size_ += bytes.size();
}

void PiecedBytes::append_all(PiecedBytes&& other) {
    // Moving a block hands over its array without moving the bytes, so the spans copied below stay
    // valid.
    for (Block& block : other.blocks_) blocks_.push_back(std::move(block));
    for (std::shared_ptr<const void>& owner : other.owners_) owners_.push_back(std::move(owner));
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    size_ += other.size_;
    last_piece_own_ = false;  // the next own bytes begin a piece of their own
    other = PiecedBytes();
}

// `out` must have room for size_ bytes.
void PiecedBytes::copy_to(uint8_t* out) const {
    for (const std::span<const uint8_t>& piece : pieces_) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
}

std::vector<uint8_t> PiecedBytes::gathered() const {
    std::vector<uint8_t> out;
    out.reserve(size_);
    // From pointers, so that every standard library copies each piece as one block.
    for (const std::span<const uint8_t>& piece : pieces_) out.insert(out.end(), piece.data(), piece.data() + piece.size());
    return out;
}

std::vector<uint8_t> PiecedBytes::take_gathered() {
    std::vector<uint8_t> out;
    out.reserve(size_);
    // Own pieces lie in the blocks in block order: a block is done when a piece lies in a later one.
    std::size_t block = 0;
    auto in_block = [&](std::size_t b, const std::span<const uint8_t>& piece) {
        const uint8_t* first = blocks_[b].data.get();
        return piece.data() >= first && piece.data() < first + blocks_[b].capacity;
    };
    for (const std::span<const uint8_t>& piece : pieces_) {
        // A view matches no block and so frees nothing. A piece found in block 2 while `block` is
        // 0 frees blocks 0 and 1, whose bytes are already copied.
        for (std::size_t b = block + 1; b < blocks_.size(); ++b) {
            if (!in_block(b, piece)) continue;
            for (; block < b; ++block) blocks_[block] = Block();
            break;
        }
        out.insert(out.end(), piece.data(), piece.data() + piece.size());
    }
    *this = PiecedBytes();
    return out;
}

}  // namespace tillerwise::core
