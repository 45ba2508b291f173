#pragma once
// A rotated level of detail, its seven packed arrays and the bounds index of 16-point leaves.

#include "track/packed_columns.hpp"
#include "track/prepared_source.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tillerwise::core::track {

// One array of a level: values of its own, or a view of values that another buffer keeps
// unchanged for as long as the array is read. Reading never copies; a change first takes a copy
// of viewed values.
template <typename T>
class TrackLodArray {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    TrackLodArray() = default;
    TrackLodArray(std::initializer_list<T> values) : owned_(values) { sync(); }
    TrackLodArray(std::vector<T> values) : owned_(std::move(values)) { sync(); }
    TrackLodArray(const TrackLodArray& other) : owned_(other.owned_), viewed_(other.viewed_) {
        if (viewed_) {
            data_ = other.data_;
            size_ = other.size_;
        } else {
            sync();
        }
    }
    TrackLodArray(TrackLodArray&& other) noexcept : owned_(std::move(other.owned_)), viewed_(other.viewed_) {
        if (viewed_) {
            data_ = other.data_;
            size_ = other.size_;
        } else {
            sync();
        }
        other.reset();
    }
    TrackLodArray& operator=(const TrackLodArray& other) {
        if (this != &other) *this = TrackLodArray(other);
        return *this;
    }
    TrackLodArray& operator=(TrackLodArray&& other) noexcept {
        if (this == &other) return *this;
        owned_ = std::move(other.owned_);
        viewed_ = other.viewed_;
        if (viewed_) {
            data_ = other.data_;
            size_ = other.size_;
        } else {
            sync();
        }
        other.reset();
        return *this;
    }

    // `values` read where they lie.
    static TrackLodArray view(std::span<const T> values) {
        TrackLodArray out;
        out.viewed_ = true;
        out.data_ = values.data();
        out.size_ = values.size();
        return out;
    }
    bool is_view() const { return viewed_; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }
    operator std::span<const T>() const { return {data_, size_}; }

    T* data() { return own().data(); }
    T* begin() { return own().data(); }
    T* end() { return own().data() + size_; }
    T& operator[](std::size_t i) { return own()[i]; }
    T& front() { return own().front(); }
    T& back() { return own().back(); }
    void push_back(T value) {
        own().push_back(value);
        sync();
    }
    void pop_back() {
        own().pop_back();
        sync();
    }
    void resize(std::size_t n) {
        own().resize(n);
        sync();
    }
    void resize(std::size_t n, T value) {
        own().resize(n, value);
        sync();
    }
    void reserve(std::size_t n) {
        own().reserve(n);
        sync();
    }
    void clear() { *this = TrackLodArray(); }

    friend bool operator==(const TrackLodArray& a, const TrackLodArray& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const TrackLodArray& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::vector<T>& own() {
        if (viewed_) {
            owned_.assign(data_, data_ + size_);
            viewed_ = false;
            sync();
        }
        return owned_;
    }
    void sync() {
        data_ = owned_.data();
        size_ = owned_.size();
    }
    void reset() {
        owned_.clear();
        viewed_ = false;
        sync();
    }

    std::vector<T> owned_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    bool viewed_ = false;
};

// Arrays of equal length in selection order; x and y are a NaN pair where a point cannot be
// turned.
struct RotatedTrackLod {
    TrackLodArray<float> x;
    TrackLodArray<float> y;
    TrackLodArray<double> ts;
    TrackLodArray<int32_t> seq;
    TrackLodArray<int32_t> sourceIndex;
    uint32_t level = 0;
};

struct TrackPackedLevelColumns {
    TrackPackedColumn x;
    TrackPackedColumn y;
    TrackPackedColumn ts;
    TrackPackedColumn seq;
    TrackPackedColumn sourceIndex;
    TrackPackedColumn cog;
    TrackPackedColumn heading;
};

inline constexpr uint32_t kBoundsLeafSize = 16;

// A complete binary tree in arrays: node 1 is the root, leaves are leafBase..nodeCount−1.
struct TrackWindowSpatialIndex {
    uint32_t leafSize = kBoundsLeafSize;
    uint32_t leafBase = 1;
    uint32_t nodeCount = 2;
    uint32_t invalidCoordinateCount = 0;
    std::optional<int32_t> firstInvalidSrcIdx;
    TrackPackedColumn minX;
    TrackPackedColumn maxX;
    TrackPackedColumn minY;
    TrackPackedColumn maxY;
    TrackPackedColumn finiteCount;
};

// The level's seven arrays in order: x, y, ts, seq, sourceIndex, cog, heading.
inline constexpr std::size_t kTrackLevelColumnCount = 7;
inline std::array<TrackPackedColumn*, kTrackLevelColumnCount> level_columns(TrackPackedLevelColumns& c) {
    return {&c.x, &c.y, &c.ts, &c.seq, &c.sourceIndex, &c.cog, &c.heading};
}
inline std::array<const TrackPackedColumn*, kTrackLevelColumnCount> level_columns(const TrackPackedLevelColumns& c) {
    return {&c.x, &c.y, &c.ts, &c.seq, &c.sourceIndex, &c.cog, &c.heading};
}

struct TrackPreparedLevel {
    uint32_t lod = 0;
    double epsilonMeters = 0.0;
    uint32_t pointCount = 0;
    TrackPackedLevelColumns columns;
    std::optional<TrackWindowSpatialIndex> bounds;
    // Arrays read where another buffer keeps them (the session's columns), in the order of
    // `level_columns`: such an array's descriptor addresses these bytes, not the log's buffer.
    std::array<std::optional<TrackInPlaceColumn>, kTrackLevelColumnCount> in_place;

    // The bytes array `k`'s descriptor addresses, given the log's buffer.
    std::span<const uint8_t> column_bytes(std::size_t k, std::span<const uint8_t> log_bytes) const {
        return in_place[k] ? in_place[k]->bytes : log_bytes;
    }
    // Who keeps array `k`'s bytes, given the log buffer's owner.
    const std::shared_ptr<const void>& column_owner(std::size_t k, const std::shared_ptr<const void>& log_owner) const {
        return in_place[k] ? in_place[k]->owner : log_owner;
    }
};

// Whether a packed level carries its seq column (a track window payload's levels leave it out).
enum class TrackLevelSeq { packed, left_out };
// Whether a packed level carries its ts column (left out where the reader holds the log's times).
enum class TrackLevelTime { packed, left_out };
// Whether a packed level carries its sourceIndex column (left out where its rows count on from the first).
enum class TrackLevelSource { packed, left_out };

// Appends x, y (f32), ts (f64), seq, sourceIndex (i32), then cog and heading gathered from the
// source rows (NaN where the source has none).
TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, std::span<const uint8_t> source_buffer,
                                   const TrackPreparedLogSource& log, const RotatedTrackLod& level);
// Same, with the log's views resolved already (none: the log has no views).
TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level);

TrackWindowSpatialIndex build_bounds_index(std::vector<uint8_t>& out, const RotatedTrackLod& level);
// The same appended to pieced bytes, seq, ts and sourceIndex as `seq`, `time` and `rows` say.
TrackPackedLevelColumns pack_level(PiecedBytes& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level, TrackLevelSeq seq = TrackLevelSeq::packed,
                                   TrackLevelTime time = TrackLevelTime::packed,
                                   TrackLevelSource rows = TrackLevelSource::packed);
TrackWindowSpatialIndex build_bounds_index(PiecedBytes& out, const RotatedTrackLod& level);

// `level` holds the rows of `prepared`, whose columns lie in `prepared_bytes` (kept unchanged by
// `owner`) or in place: appends what pack_level appends, its columns read where they lie instead
// of copied (a column of `level` lying elsewhere is copied), course and heading the prepared
// level's rather than gathered again. Nothing is appended, and none comes back, when those columns are
// not float32 arrays of the level's length inside the bytes. The same for a prepared level's
// index, as build_bounds_index would append it for that level's points, or none when an array
// is not where and what the index says.
std::optional<TrackPackedLevelColumns> view_prepared_level(PiecedBytes& out, std::span<const uint8_t> prepared_bytes,
                                                           const std::shared_ptr<const void>& owner,
                                                           const TrackPreparedLevel& prepared, const RotatedTrackLod& level,
                                                           TrackLevelSeq seq = TrackLevelSeq::packed,
                                                           TrackLevelTime time = TrackLevelTime::packed,
                                                           TrackLevelSource rows = TrackLevelSource::packed);
std::optional<TrackWindowSpatialIndex> view_bounds_index(PiecedBytes& out, std::span<const uint8_t> prepared_bytes,
                                                         const std::shared_ptr<const void>& owner,
                                                         const TrackWindowSpatialIndex& prepared);

// The index's node arrays before they are appended, over `n` points whose x, y (f32) and
// source rows (i32, `source_count` of them) are little-endian bytes at any alignment.
struct TrackBoundsNodes {
    TrackWindowSpatialIndex index;  // counts only; the descriptors are filled when appended
    std::vector<float> min_x, max_x, min_y, max_y;
    std::vector<uint32_t> finite;
};
TrackBoundsNodes compute_bounds_nodes(std::size_t n, const uint8_t* x, const uint8_t* y, const uint8_t* source_index,
                                      std::size_t source_count);

// The same built point by point: `begin` for n points, `add` each point j in order, `finish`.
class TrackBoundsBuilder {
public:
    void begin(std::size_t n);
    // Points come in order j = 0, 1, ...; each leaf's bounds are gathered in registers and
    // stored when the next leaf begins.
    void add(std::size_t j, float x, float y, const int32_t* source_index) {
        if ((j & (kBoundsLeafSize - 1)) == 0 && j != 0) flush();
        if (!(std::fabs(x) < 1e8f) || !(std::fabs(y) < 1e8f)) {  // NaN and infinities fail too
            if (nodes_.index.invalidCoordinateCount != UINT32_MAX) ++nodes_.index.invalidCoordinateCount;
            if (!nodes_.index.firstInvalidSrcIdx && source_index != nullptr) nodes_.index.firstInvalidSrcIdx = *source_index;
            return;
        }
        leaf_ = leaf_base_ + j / kBoundsLeafSize;
        min_x_ = x < min_x_ ? x : min_x_;
        max_x_ = x > max_x_ ? x : max_x_;
        min_y_ = y < min_y_ ? y : min_y_;
        max_y_ = y > max_y_ ? y : max_y_;
        ++count_;
    }
    // A whole leaf gathered by the caller instead of point by point: the bounds of its `count`
    // valid points (k is the leaf's number, 0 for points 0 to 15).
    void set_leaf(std::size_t k, float min_x, float max_x, float min_y, float max_y, uint32_t count) {
        if (count == 0) return;
        const std::size_t node = leaf_base_ + k;
        nodes_.min_x[node] = min_x;
        nodes_.max_x[node] = max_x;
        nodes_.min_y[node] = min_y;
        nodes_.max_y[node] = max_y;
        nodes_.finite[node] = count;
    }
    // Invalid points found by the caller; the first one's source row when none was seen yet.
    void add_invalid(uint32_t count, int32_t first_source_index) {
        if (count == 0) return;
        uint32_t& invalid = nodes_.index.invalidCoordinateCount;
        invalid = UINT32_MAX - invalid < count ? UINT32_MAX : invalid + count;
        if (!nodes_.index.firstInvalidSrcIdx) nodes_.index.firstInvalidSrcIdx = first_source_index;
    }
    TrackBoundsNodes finish();

private:
    void flush();

    TrackBoundsNodes nodes_;
    std::size_t leaf_base_ = 1;
    std::size_t n_ = 0;
    std::size_t leaf_ = 0;
    float min_x_ = 0, max_x_ = 0, min_y_ = 0, max_y_ = 0;
    uint32_t count_ = 0;
};

// Adds `by` (saturating) to every byte offset of the level's arrays in the log's buffer and of its
// bounds index.
void shift_level_offsets(TrackPreparedLevel& level, uint64_t by);

}  // namespace tillerwise::core::track
