/*
 * Turns a stored metric column into doubles, sharing the stored buffer where it can. A column that
 * is not dense in memory goes through the general collector, a full-length f64 buffer can be
 * viewed in place, and the rest is converted into a padded copy. On each path the TrackColumn
 * holds shared ownership of what its span points into, so the span stays valid while that object
 * or a copy of it lives.
 */
#include "analyses/vkx_race_cut_shared/columns.hpp"

#include "base/bit_cast.hpp"
#include "model/column_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tillerwise::core::analyses::vkx_race_cut {

using namespace model;

namespace {

// Finite or the quiet NaN the copy would write, so the view reads as the copy does; one pass
// without early exit, which the compiler vectorises.
bool track_column_viewable(std::span<const double> values) {
    constexpr uint64_t kExponent = 0x7ff0000000000000ull;
    const uint64_t quiet = bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
    uint64_t bad = 0;
    for (const double v : values) {
        const uint64_t bits = bit_cast<uint64_t>(v);
        // An exponent of all ones means infinity or NaN. 1.0 has exponent bits 0x3ff and passes;
        // +inf has 0x7ff and differs from the quiet NaN, so it sets bad, as does a NaN with
        // another sign or payload.
        bad |= static_cast<uint64_t>((bits & kExponent) == kExponent) & static_cast<uint64_t>(bits != quiet);
    }
    return bad == 0;
}

// The caller must keep count within stored.size(); nothing is checked here.
template <typename T>
void track_column_append(std::span<const T> stored, std::size_t count, std::vector<double>& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(stored[i]);
        out.push_back(std::isfinite(v) ? v : nan);
    }
}

}  // namespace

TrackColumn TrackColumn::owning(std::vector<double> values) {
    // Moving the shared pointer afterwards does not move the vector it owns, so the span taken
    // from it stays valid.
    auto holder = std::make_shared<const std::vector<double>>(std::move(values));
    const std::span<const double> view(*holder);
    return TrackColumn(std::move(holder), view);
}

std::optional<TrackColumn> track_column(const ResidentLeanLog& log, std::string_view key, TrackColumnUse use) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(log.length);
    if (!column->values || column->storage_mode != StorageMode::dense) {
        return TrackColumn::owning(collect_column_values_or_nan(*column, 0, log.length));
    }
    const portable_state::TypedBuffer& buffer = *column->values;
    // With a log of 100 rows and a buffer of 80 values, 80 are converted and the last 20 become
    // NaN. A short f64 buffer cannot be viewed for the same reason: its tail would be absent.
    const std::size_t stored =
        static_cast<std::size_t>(std::min<uint64_t>({column->row_count, buffer.size(), log.length}));
    if (buffer.type() == portable_state::ScalarType::f64 && stored == n) {
        const std::span<const double> view = buffer.values<double>().first(n);
        if (use == TrackColumnUse::finite_values || track_column_viewable(view)) return TrackColumn(column->values, view);
    }
    std::vector<double> out;
    out.reserve(n);
    switch (buffer.type()) {
        case portable_state::ScalarType::f32: track_column_append(buffer.values<float>(), stored, out); break;
        case portable_state::ScalarType::f64: track_column_append(buffer.values<double>(), stored, out); break;
        case portable_state::ScalarType::i32: track_column_append(buffer.values<int32_t>(), stored, out); break;
        case portable_state::ScalarType::u32: track_column_append(buffer.values<uint32_t>(), stored, out); break;
        case portable_state::ScalarType::u8: track_column_append(buffer.values<uint8_t>(), stored, out); break;
    }
    out.resize(n, std::numeric_limits<double>::quiet_NaN());
    return TrackColumn::owning(std::move(out));
}

}  // namespace tillerwise::core::analyses::vkx_race_cut
