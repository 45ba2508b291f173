#pragma once
// Row-length f64 buffers that one calculation hands back for the next: a repeated calculation of
// the same size writes into memory it already owns instead of faulting fresh pages in. At most
// kMaxKeptBytes are kept. In the WebAssembly build nothing is kept: freed memory stays in the
// module's heap for any later use there, and held buffers would only raise its size. A copied
// pool starts empty (the buffers are scratch, never state).

#include <cstddef>
#include <vector>

namespace tillerwise::core::model {

class RowBufferPool {
public:
    static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

    RowBufferPool() = default;
    RowBufferPool(const RowBufferPool&) {}
    RowBufferPool& operator=(const RowBufferPool&) { return *this; }
    RowBufferPool(RowBufferPool&&) noexcept = default;
    RowBufferPool& operator=(RowBufferPool&&) noexcept = default;

    // A buffer of `rows` elements whose values are unspecified: the caller writes every one.
    // The kept buffer of the smallest capacity that holds them, else a new one.
    std::vector<double> take(std::size_t rows);
    // Whether a kept buffer holds `rows` elements (take then reuses it).
    bool holds(std::size_t rows) const;
    // Keeps the buffer for a later take; one without capacity, or one past the bound, is freed.
    void give(std::vector<double>&& buffer);
    // Frees every kept buffer.
    void clear();

    std::size_t kept_count() const { return kept_.size(); }
    std::size_t kept_bytes() const { return kept_bytes_; }

private:
    std::vector<std::vector<double>> kept_;
    std::size_t kept_bytes_ = 0;
};

}  // namespace tillerwise::core::model
