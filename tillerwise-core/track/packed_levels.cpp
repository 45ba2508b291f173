/*
 * Packs a rotated level of detail and its bounds tree into one byte buffer, describing each array
 * with a column descriptor. A level takes one of two paths: its arrays are copied and its course
 * and heading gathered from the source rows, or the arrays of a prepared level are appended as
 * views of bytes that an owner keeps. The viewing functions check the descriptors they take over
 * before the first append, so a refusal leaves the output untouched. The bounds tree is built by a
 * small state machine run as begin, then points in order, then finish. Descriptors hold offsets
 * into a buffer, so they are shifted when that buffer's bytes move.
 */
#include "track/packed_levels.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tillerwise::core::track {

namespace {

constexpr float kLevelsNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives one float per entry of `rows`, in the same order. The output starts as all NaN and only
// valid rows are overwritten, so a null column, a negative row or a row past the column's end
// leaves NaN at that place and the length still matches the level's.
std::vector<float> gather(const TrackColumnView* column, std::span<const int32_t> rows) {
    std::vector<float> out(rows.size(), kLevelsNaNf);
    if (column == nullptr) return out;
    // One loop per element type; each value goes through f64 as `TrackColumnView::at` does.
    auto fill = [&](std::size_t width, auto load) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int32_t r = rows[i];
            if (r >= 0 && static_cast<uint64_t>(r) < column->length) {
                // Going through f64 leaves one rounding step, at the narrowing: an i32 of 16777217
                // is exact as a double and becomes 16777216 as a float.
                out[i] = static_cast<float>(static_cast<double>(load(column->data + static_cast<std::size_t>(r) * width)));
            }
        }
    };
    // The width given to `fill` is the row stride in bytes and must agree with the loader beside
    // it.
    switch (column->type) {
        case PackedElementType::f64: fill(8, [](const uint8_t* p) { return load_f64_le(p); }); break;
        case PackedElementType::f32: fill(4, [](const uint8_t* p) { return load_f32_le(p); }); break;
        case PackedElementType::i32: fill(4, [](const uint8_t* p) { return load_i32_le(p); }); break;
    }
    return out;
}

// Saturation keeps a huge offset from wrapping to a small one that would look valid; an offset
// stuck at the maximum fails the end test in `lies_in` for any non-empty column.
void shift(TrackPackedColumn& column, uint64_t by) { column.bytes.offset = saturating_add(column.bytes.offset, by); }

// A column of `count` elements of 4 bytes typed `word`, lying inside `bytes`.
bool lies_in(const TrackPackedColumn& column, std::span<const uint8_t> bytes, const char* word, uint64_t count) {
    uint64_t end = 0;
    // The u32 limit on `count` is tested before `4 * count`, so that product cannot wrap, and the
    // overflow test fills `end` before it is compared. For example, 3 elements need a byteLength
    // of 12, and at offset 20 the buffer must hold at least 32 bytes.
    return column.type == word && column.length == count && count <= std::numeric_limits<uint32_t>::max() &&
           column.bytes.byteLength == 4 * count && !__builtin_add_overflow(column.bytes.offset, column.bytes.byteLength, &end) &&
           end <= bytes.size();
}

// The level's own columns, before its course and heading.
template <typename Buffer>
TrackPackedLevelColumns pack_level_geometry(Buffer& out, const RotatedTrackLod& level, TrackLevelSeq seq, TrackLevelTime time,
                                            TrackLevelSource rows) {
    // A column that is left out keeps its default descriptor, with an empty type and length 0, and
    // adds no bytes to the buffer.
    TrackPackedLevelColumns columns;
    columns.x = append_f32_array(out, level.x);
    columns.y = append_f32_array(out, level.y);
    if (time == TrackLevelTime::packed) columns.ts = append_f64_array(out, level.ts);
    if (seq == TrackLevelSeq::packed) columns.seq = append_i32_array(out, level.seq);
    if (rows == TrackLevelSource::packed) columns.sourceIndex = append_i32_array(out, level.sourceIndex);
    return columns;
}

// Course and heading are looked up through `level.sourceIndex` even when that column itself is
// left out of the output. Without views both are still appended at full length, filled with NaN.
template <typename Buffer>
TrackPackedLevelColumns pack_level_into(Buffer& out, const std::optional<TrackLogColumnViews>& views,
                                        const RotatedTrackLod& level, TrackLevelSeq seq, TrackLevelTime time,
                                        TrackLevelSource rows) {
    TrackPackedLevelColumns columns = pack_level_geometry(out, level, seq, time, rows);
    const std::vector<float> cog = gather(views ? &views->cog : nullptr, level.sourceIndex);
    columns.cog = append_f32_array(out, cog);
    const std::vector<float> heading = gather(views ? &views->heading : nullptr, level.sourceIndex);
    columns.heading = append_f32_array(out, heading);
    return columns;
}

template <typename Buffer>
TrackWindowSpatialIndex build_bounds_index_into(Buffer& out, const RotatedTrackLod& level) {
    // The shorter of the two arrays sets the point count, so neither is read past its end.
    const std::size_t n = std::min(level.x.size(), level.y.size());
    TrackBoundsNodes nodes = compute_bounds_nodes(n, reinterpret_cast<const uint8_t*>(level.x.data()),
                                                  reinterpret_cast<const uint8_t*>(level.y.data()),
                                                  reinterpret_cast<const uint8_t*>(level.sourceIndex.data()),
                                                  level.sourceIndex.size());
    // The counts come from the builder; the five descriptors are filled here, as each node array
    // gets its place in the buffer.
    TrackWindowSpatialIndex index = nodes.index;
    index.minX = append_f32_array(out, nodes.min_x);
    index.maxX = append_f32_array(out, nodes.max_x);
    index.minY = append_f32_array(out, nodes.min_y);
    index.maxY = append_f32_array(out, nodes.max_y);
    index.finiteCount = append_u32_array(out, nodes.finite);
    return index;
}

// The bytes of `values` when they lie inside `bytes`.
template <typename T>
std::optional<std::span<const uint8_t>> lying_in(const TrackLodArray<T>& values, std::span<const uint8_t> bytes) {
    // Addresses are compared as integers because ordering pointers into unrelated arrays has no
    // dependable result. The subtractions are ordered so that none can wrap: with a 100-byte
    // buffer at 1000, an array at 1040 may take up to 60 bytes. An empty array counts as lying
    // inside, wherever it points.
    const auto* first = reinterpret_cast<const uint8_t*>(values.data());
    const std::size_t length = values.size() * sizeof(T);
    if (length == 0) return std::span<const uint8_t>();
    const auto begin = reinterpret_cast<uintptr_t>(bytes.data()), at = reinterpret_cast<uintptr_t>(first);
    if (at < begin || at - begin > bytes.size() || bytes.size() - (at - begin) < length) return std::nullopt;
    return std::span<const uint8_t>(first, length);
}

// The choice is made by where the values sit in memory, not by a descriptor. `word` must name the
// type T, since a viewed array is described with it, while a copied one gets its word from the
// append function.
template <typename T>
TrackPackedColumn view_or_append(PiecedBytes& out, const TrackLodArray<T>& values, std::span<const uint8_t> bytes,
                                 const std::shared_ptr<const void>& owner, const char* word) {
    if (const auto viewed = lying_in(values, bytes)) return append_viewed_array(out, *viewed, sizeof(T), word, owner);
    if constexpr (std::is_same_v<T, float>) return append_f32_array(out, values);
    if constexpr (std::is_same_v<T, double>) return append_f64_array(out, values);
    if constexpr (std::is_same_v<T, int32_t>) return append_i32_array(out, values);
}

// Call only after `lies_in` accepted the column for the same bytes, because `subspan` does not
// check its range. The element size of 4 fits both words that are checked, float32 and uint32.
TrackPackedColumn view_column(PiecedBytes& out, std::span<const uint8_t> bytes, const TrackPackedColumn& column,
                              const std::shared_ptr<const void>& owner) {
    return append_viewed_array(out, bytes.subspan(column.bytes.offset, column.bytes.byteLength), 4, column.type, owner);
}

}  // namespace

TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level) {
    return pack_level_into(out, views, level, TrackLevelSeq::packed, TrackLevelTime::packed, TrackLevelSource::packed);
}
TrackPackedLevelColumns pack_level(PiecedBytes& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level, TrackLevelSeq seq, TrackLevelTime time, TrackLevelSource rows) {
    return pack_level_into(out, views, level, seq, time, rows);
}

TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, std::span<const uint8_t> source_buffer,
                                   const TrackPreparedLogSource& log, const RotatedTrackLod& level) {
    return pack_level(out, column_views(source_buffer, log), level);
}

std::optional<TrackPackedLevelColumns> view_prepared_level(PiecedBytes& out, std::span<const uint8_t> prepared_bytes,
                                                           const std::shared_ptr<const void>& owner,
                                                           const TrackPreparedLevel& prepared, const RotatedTrackLod& level,
                                                           TrackLevelSeq seq, TrackLevelTime time, TrackLevelSource rows) {
    const uint64_t n = level.sourceIndex.size();
    // `k` follows the order of `level_columns`, so 5 is course and 6 is heading. Bytes and owner
    // must be asked for with the same `k`, as each array may be kept by a different buffer.
    const auto bytes = [&](std::size_t k) { return prepared.column_bytes(k, prepared_bytes); };
    const auto kept_by = [&](std::size_t k) -> const std::shared_ptr<const void>& { return prepared.column_owner(k, owner); };
    // Both checks come before the first append, so that returning none leaves `out` as it was. The
    // other five arrays need no such check, because `view_or_append` copies whatever does not lie
    // in the expected bytes.
    if (!lies_in(prepared.columns.cog, bytes(5), "float32", n) || !lies_in(prepared.columns.heading, bytes(6), "float32", n)) {
        return std::nullopt;
    }
    TrackPackedLevelColumns columns;
    columns.x = view_or_append(out, level.x, bytes(0), kept_by(0), "float32");
    columns.y = view_or_append(out, level.y, bytes(1), kept_by(1), "float32");
    if (time == TrackLevelTime::packed) columns.ts = view_or_append(out, level.ts, bytes(2), kept_by(2), "float64");
    if (seq == TrackLevelSeq::packed) columns.seq = view_or_append(out, level.seq, bytes(3), kept_by(3), "int32");
    if (rows == TrackLevelSource::packed) columns.sourceIndex = view_or_append(out, level.sourceIndex, bytes(4), kept_by(4), "int32");
    columns.cog = view_column(out, bytes(5), prepared.columns.cog, kept_by(5));
    columns.heading = view_column(out, bytes(6), prepared.columns.heading, kept_by(6));
    return columns;
}

std::optional<TrackWindowSpatialIndex> view_bounds_index(PiecedBytes& out, std::span<const uint8_t> prepared_bytes,
                                                         const std::shared_ptr<const void>& owner,
                                                         const TrackWindowSpatialIndex& prepared) {
    const uint64_t nodes = prepared.nodeCount;
    // Each of the five arrays must have exactly one element per node.
    if (!lies_in(prepared.minX, prepared_bytes, "float32", nodes) || !lies_in(prepared.maxX, prepared_bytes, "float32", nodes) ||
        !lies_in(prepared.minY, prepared_bytes, "float32", nodes) || !lies_in(prepared.maxY, prepared_bytes, "float32", nodes) ||
        !lies_in(prepared.finiteCount, prepared_bytes, "uint32", nodes)) {
        return std::nullopt;
    }
    // The copy carries over the tree's shape and its invalid-point details; only the descriptors
    // are replaced, as they must address `out`.
    TrackWindowSpatialIndex index = prepared;
    index.minX = view_column(out, prepared_bytes, prepared.minX, owner);
    index.maxX = view_column(out, prepared_bytes, prepared.maxX, owner);
    index.minY = view_column(out, prepared_bytes, prepared.minY, owner);
    index.maxY = view_column(out, prepared_bytes, prepared.maxY, owner);
    index.finiteCount = view_column(out, prepared_bytes, prepared.finiteCount, owner);
    return index;
}

void TrackBoundsBuilder::begin(std::size_t n) {
    // The leaf count is rounded up to a power of two so that node i has children 2i and 2i+1. For
    // 100 points, 7 leaves are needed, leafBase becomes 8 and there are 16 nodes, with node 15
    // left empty. Up to 16 points fit in one leaf, so node 1 is both root and leaf. Node 0 is
    // never filled.
    uint64_t leaf_base = 1;
    if (n >= 17) {
        const uint64_t leaves = (static_cast<uint64_t>(n) + kBoundsLeafSize - 1) / kBoundsLeafSize;
        while (leaf_base < leaves) leaf_base <<= 1;
    }
    const std::size_t nodes = static_cast<std::size_t>(leaf_base * 2);
    nodes_ = TrackBoundsNodes{};
    // Empty nodes hold +inf as minimum and -inf as maximum, which change nothing in a min or max,
    // so `finish` can merge them without a special case.
    nodes_.min_x.assign(nodes, kInf);
    nodes_.max_x.assign(nodes, -kInf);
    nodes_.min_y.assign(nodes, kInf);
    nodes_.max_y.assign(nodes, -kInf);
    nodes_.finite.assign(nodes, 0);
    nodes_.index.leafBase = saturating_cast<uint32_t>(leaf_base);
    nodes_.index.nodeCount = saturating_cast<uint32_t>(leaf_base * 2);
    leaf_base_ = static_cast<std::size_t>(leaf_base);
    n_ = n;
    count_ = 0;
    min_x_ = min_y_ = kInf;
    max_x_ = max_y_ = -kInf;
}

// Stores the running bounds in the leaf of the last valid point, then clears them for the next
// leaf. `add` calls this before it moves `leaf_`, so the index still names the finished leaf. When
// a leaf had no valid point, `count_` is 0 and nothing is written, which also keeps a stale
// `leaf_` from being touched.
void TrackBoundsBuilder::flush() {
    if (count_ != 0) {
        nodes_.min_x[leaf_] = std::min(nodes_.min_x[leaf_], min_x_);
        nodes_.max_x[leaf_] = std::max(nodes_.max_x[leaf_], max_x_);
        nodes_.min_y[leaf_] = std::min(nodes_.min_y[leaf_], min_y_);
        nodes_.max_y[leaf_] = std::max(nodes_.max_y[leaf_], max_y_);
        nodes_.finite[leaf_] = saturating_add(nodes_.finite[leaf_], count_);
    }
    count_ = 0;
    min_x_ = min_y_ = kInf;
    max_x_ = max_y_ = -kInf;
}

TrackBoundsNodes TrackBoundsBuilder::finish() {
    // `add` stores a leaf only when the next one begins, so the last leaf is still pending here.
    flush();
    if (n_ >= 17) {
        // Parents are filled from the highest number down, so both children are ready when read:
        // with leafBase 4 the order is 3 (from 6 and 7), 2 (from 4 and 5), then 1 (from 2 and 3).
        for (std::size_t i = leaf_base_ - 1; i >= 1; --i) {
            const std::size_t a = 2 * i;
            const std::size_t b = 2 * i + 1;
            nodes_.min_x[i] = std::min(nodes_.min_x[a], nodes_.min_x[b]);
            nodes_.max_x[i] = std::max(nodes_.max_x[a], nodes_.max_x[b]);
            nodes_.min_y[i] = std::min(nodes_.min_y[a], nodes_.min_y[b]);
            nodes_.max_y[i] = std::max(nodes_.max_y[a], nodes_.max_y[b]);
            nodes_.finite[i] = saturating_add(nodes_.finite[a], nodes_.finite[b]);
        }
    }
    // The arrays are moved out, so the builder needs a new `begin` before it takes points again.
    return std::move(nodes_);
}

TrackBoundsNodes compute_bounds_nodes(std::size_t n, const uint8_t* x_bytes, const uint8_t* y_bytes,
                                      const uint8_t* source_index, std::size_t source_count) {
    TrackBoundsBuilder builder;
    builder.begin(n);
    for (std::size_t j = 0; j < n; ++j) {
        int32_t src = 0;
        // Points past `source_count` pass a null row: if invalid they are still counted, but they
        // cannot become the first invalid source row. Both coordinate arrays must hold 4 * n
        // bytes.
        if (j < source_count) src = load_i32_le(source_index + 4 * j);
        builder.add(j, load_f32_le(x_bytes + 4 * j), load_f32_le(y_bytes + 4 * j), j < source_count ? &src : nullptr);
    }
    return builder.finish();
}

TrackWindowSpatialIndex build_bounds_index(std::vector<uint8_t>& out, const RotatedTrackLod& level) {
    return build_bounds_index_into(out, level);
}
TrackWindowSpatialIndex build_bounds_index(PiecedBytes& out, const RotatedTrackLod& level) {
    return build_bounds_index_into(out, level);
}

void shift_level_offsets(TrackPreparedLevel& level, uint64_t by) {
    const auto columns = level_columns(level.columns);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        // An array read in place is addressed within its own bytes, which do not move with the
        // log's buffer, so shifting its offset would point it at the wrong values.
        if (!level.in_place[k]) shift(*columns[k], by);
    }
    if (level.bounds) {
        TrackWindowSpatialIndex& b = *level.bounds;
        // The index has no in-place arrays, so its five descriptors all move.
        for (TrackPackedColumn* column : {&b.minX, &b.maxX, &b.minY, &b.maxY, &b.finiteCount}) shift(*column, by);
    }
}

}  // namespace tillerwise::core::track
