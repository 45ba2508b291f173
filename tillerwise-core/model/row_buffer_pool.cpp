#include "model/row_buffer_pool.hpp"

#include <utility>

namespace tillerwise::core::model {

std::vector<double> RowBufferPool::take(std::size_t rows) {
    if (rows == 0) return {};
    // Of equal capacities the one kept last: its memory is the likeliest still in the caches.
    std::size_t best = kept_.size();
    for (std::size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].capacity() < rows) continue;
        if (best == kept_.size() || kept_[i].capacity() < kept_[best].capacity()) best = i;
    }
    if (best == kept_.size()) return std::vector<double>(rows);
    std::vector<double> out = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    kept_bytes_ -= out.capacity() * sizeof(double);
    // Within the capacity: a shorter buffer grows into pages it already holds.
    out.resize(rows);
    return out;
}

bool RowBufferPool::holds(std::size_t rows) const {
    for (const std::vector<double>& kept : kept_) {
        if (kept.capacity() >= rows) return true;
    }
    return false;
}

void RowBufferPool::give(std::vector<double>&& buffer) {
    std::vector<double> held = std::move(buffer);
#ifndef __EMSCRIPTEN__
    const std::size_t bytes = held.capacity() * sizeof(double);
    if (bytes == 0 || kept_bytes_ + bytes > kMaxKeptBytes) return;
    kept_bytes_ += bytes;
    kept_.push_back(std::move(held));
#endif
}

void RowBufferPool::clear() {
    kept_.clear();
    kept_bytes_ = 0;
}

}  // namespace tillerwise::core::model
