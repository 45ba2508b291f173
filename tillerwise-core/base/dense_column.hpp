#pragma once
// A dense column of rows: values of its own, or a view of values stored elsewhere: f64, or f32
// read as a copy would hold them (NaN where not finite). `begin`, `end` and the span are the f64
// values: an f32 view is read by index.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tillerwise::core {

class DenseColumn {
public:
    DenseColumn() = default;
    DenseColumn(std::vector<double> values) : owned_(std::move(values)), view_(owned_) {}
    DenseColumn(const DenseColumn& other) { *this = other; }
    DenseColumn(DenseColumn&&) noexcept = default;
    DenseColumn& operator=(const DenseColumn& other) {
        if (this == &other) return *this;
        if (other.owns()) return *this = other.owned_;
        owned_.clear();
        view_ = other.view_;
        floats_ = other.floats_;
        return *this;
    }
    DenseColumn& operator=(DenseColumn&&) noexcept = default;
    DenseColumn& operator=(std::vector<double> values) {
        owned_ = std::move(values);
        view_ = owned_;
        floats_ = {};
        return *this;
    }
    // A view of `values`, which must outlive the column's reads.
    static DenseColumn viewing(std::span<const double> values) {
        DenseColumn c;
        c.view_ = values;
        return c;
    }
    static DenseColumn viewing(std::span<const float> values) {
        DenseColumn c;
        c.floats_ = values;
        return c;
    }

    std::size_t size() const { return floats_.empty() ? view_.size() : floats_.size(); }
    bool empty() const { return size() == 0; }
    double operator[](std::size_t i) const {
        if (floats_.empty()) [[likely]] return view_[i];
        const float v = floats_[i];
        return std::isfinite(v) ? static_cast<double>(v) : std::numeric_limits<double>::quiet_NaN();
    }
    const double* begin() const { return view_.data(); }
    const double* end() const { return view_.data() + view_.size(); }
    operator std::span<const double>() const { return view_; }
    // The rows as f64 values of their own.
    std::vector<double> to_vector() const {
        if (floats_.empty()) return {view_.begin(), view_.end()};
        std::vector<double> out(floats_.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*this)[i];
        return out;
    }
    // Empties the column; its own values' buffer is handed back (empty for a view).
    std::vector<double> release() {
        std::vector<double> out = owns() ? std::move(owned_) : std::vector<double>();
        std::vector<double>().swap(owned_);
        view_ = {};
        floats_ = {};
        return out;
    }

private:
    bool owns() const { return floats_.empty() && view_.data() == owned_.data() && view_.size() == owned_.size(); }
    std::vector<double> owned_;
    std::span<const double> view_;
    std::span<const float> floats_;
};

}  // namespace tillerwise::core
