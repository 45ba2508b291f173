#pragma once
// Bytes laid end to end from pieces: blocks of their own and ranges read where they lie in
// buffers that the pieced bytes keep alive. Offsets count from the first byte of the whole, as
// if the pieces were one buffer; nothing is copied until the whole is gathered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tillerwise::core {

class PiecedBytes {
public:
    PiecedBytes() = default;
    PiecedBytes(PiecedBytes&&) noexcept = default;
    PiecedBytes& operator=(PiecedBytes&&) noexcept = default;
    PiecedBytes(const PiecedBytes&) = delete;
    PiecedBytes& operator=(const PiecedBytes&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Room for `n` more bytes of its own in one block: a block of that size when the current
    // one has less room left.
    void reserve_own(std::size_t n);
    void append(std::span<const uint8_t> bytes);
    void append_zeros(std::size_t n);
    // Zeros up to the next multiple of `alignment` (counted from the start of the whole).
    void pad_to(std::size_t alignment);
    // `bytes` read where they lie: they must stay unchanged while `owner` lives, which these
    // pieced bytes hold from now on.
    void append_view(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner);

    // `other`'s pieces after these, with the blocks and owners they read.
    void append_all(PiecedBytes&& other);

    // The pieces in order; none is empty.
    const std::vector<std::span<const uint8_t>>& pieces() const { return pieces_; }
    void copy_to(uint8_t* out) const;
    std::vector<uint8_t> gathered() const;
    // The same, each own block freed once its bytes are copied; these pieced bytes end empty.
    std::vector<uint8_t> take_gathered();

private:
    uint8_t* own_room(std::size_t n);

    struct Block {
        std::unique_ptr<uint8_t[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::vector<std::span<const uint8_t>> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    bool last_piece_own_ = false;
    std::size_t size_ = 0;
};

}  // namespace tillerwise::core
