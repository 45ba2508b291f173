#pragma once
// Percentile colouring of tracks: ranks of values in a sorted pool, one colour byte per point,
// shade breakpoints, legend stops, palette colours, time smoothing of a log's colour values and
// the rows a simplified track keeps so its colours survive.

#include "track/packed_levels.hpp"
#include "windows/track_window/path_runs.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::track::window {

struct LegendStop {
    double value = 0.0;
    double position = 0.0;
    friend bool operator==(const LegendStop&, const LegendStop&) = default;
};

inline constexpr uint8_t kNoColorRank = 255;

// Mid-rank of `value` in the ascending pool, interpolated between pool values, in [0, 1].
double percentile_rank(std::span<const float> pool, double value);
// 0..254 per point (reversed for lower-is-better), 255 without a colour.
std::vector<uint8_t> color_rank_bytes(std::span<const float> values, std::span<const float> pool, bool lower_better);
// What a series was made of: the buffers it read, held weakly (one let go never matches again,
// and none is kept alive here), and every other input as text.
class TrackSeriesInputs {
public:
    void add_text(std::string_view text) { text_.append(text); }
    // A buffer read, or none (null).
    void add_buffer(const std::shared_ptr<const void>& buffer);
    bool empty() const { return text_.empty() && buffers_.empty(); }
    // The same text and the same buffers, all of them still alive.
    bool same_as(const TrackSeriesInputs& other) const;

private:
    struct Buffer {
        const void* address = nullptr;
        std::weak_ptr<const void> held;
    };
    std::string text_;
    std::vector<Buffer> buffers_;
};

// A log's part of a pool: its finite values in its runs, in order. Values named by their inputs
// need not be given where the pool already holds what those inputs and runs give.
struct TrackColorPoolSource {
    std::shared_ptr<const std::vector<float>> values;
    std::vector<TrackRowRange> runs;
    TrackSeriesInputs inputs;
};

// The ranks of the last request, per log, with the pools they came from: a repeat with the same
// colour values and pool reuses them without sorting again. Values are compared by what they were
// made of where that is named, else by their bytes (and kept for it).
struct TrackColorRankCache {
    struct Pool {
        // `sorted` came from the values of `sources` in turn (kept instead of a copy where they
        // are not named by their inputs).
        std::vector<float> sorted;
        std::vector<TrackColorPoolSource> sources;
        uint64_t revision = 0;  // unique per content this cache has held
    };
    // A log's values and ranks are replaced, never changed in place: an answer may read them where
    // they lie for as long as it holds them.
    struct Log {
        Pool own;
        // The values the ranks came from, or none where `named` names them.
        std::shared_ptr<const std::vector<float>> values;
        TrackSeriesInputs named;
        uint64_t pool_revision = 0;
        bool lower_better = false;
        std::shared_ptr<const std::vector<uint8_t>> ranks;
    };
    Pool fleet;
    std::vector<Log> logs;
    uint64_t next_revision = 1;
};

// Whether `pool` holds what `sources` give by their names alone: the same inputs and runs in turn.
bool pool_named_by(const TrackColorRankCache::Pool& pool, const std::vector<TrackColorPoolSource>& sources);
// The ascending pool of the values of `sources` in turn, kept in `pool` with its sources (sorted
// again only when those values changed). Every source has its values unless `pool_named_by`.
const std::vector<float>& cached_sorted_pool(TrackColorRankCache& cache, TrackColorRankCache::Pool& pool,
                                             std::vector<TrackColorPoolSource> sources);
// How many values the sources give.
std::size_t pool_value_count(const std::vector<TrackColorPoolSource>& sources);
// The ranks `log` keeps when they came from values named `named` in `pool`, else null.
const std::vector<uint8_t>* named_color_ranks(const TrackColorRankCache::Log& log, const TrackSeriesInputs& named,
                                              const TrackColorRankCache::Pool& pool, bool lower_better);
// `color_rank_bytes` of `values` in `pool`, kept in `log` while its inputs stay the same; `log.values`
// then holds `values` unless `named` names them.
const std::vector<uint8_t>& cached_color_rank_bytes(TrackColorRankCache::Log& log,
                                                    std::shared_ptr<const std::vector<float>> values,
                                                    const TrackColorRankCache::Pool& pool, bool lower_better,
                                                    const TrackSeriesInputs& named = {});

// Shade count clamped to [3, 20]; that many + 1 pool quantiles.
std::vector<double> shade_breakpoints(std::span<const float> pool, uint64_t shade_count);
std::vector<LegendStop> legend_stops(std::span<const float> pool, bool lower_better);
std::vector<std::string> palette_colors(std::string_view palette, uint64_t count);

// Forward-backward exponential smoothing of a log's colour values inside its continuous runs;
// NaN outside them.
std::vector<float> smoothed_color_values(const RotatedTrackLod& level0, std::span<const float> values,
                                         std::span<const TrackRowRange> ranges, uint64_t smoothing);

// Source rows of the points [start, end) of a level that keep the colour ranks' changes.
std::vector<int32_t> color_detail_rows(const RotatedTrackLod& level, std::span<const uint8_t> ranks, std::size_t start,
                                       std::size_t end, std::span<const int32_t> must_keep_rows);

// The rows below `row_count`.
std::vector<int32_t> rows_below(std::span<const int32_t> rows, uint64_t row_count);

}  // namespace tillerwise::core::track::window
