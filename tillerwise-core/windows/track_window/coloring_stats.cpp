/*
 * Turns row values into one-byte colour ranks, shade breakpoints and legend stops, all measured
 * against one ascending pool of finite values. The pool is gathered from runs of several sources,
 * sorted, and given a new revision whenever it is rebuilt; a log's cached ranks carry that
 * revision and are computed again when it no longer matches. Both caches recognise unchanged input
 * either by the names of its inputs or by comparing the values bit for bit. Value smoothing and
 * the choice of detail rows use no cache and work directly on the columns of a track level.
 */
#include "windows/track_window/coloring_stats.hpp"

#include "base/row_order.hpp"
#include "text/ascii.hpp"
#include "track/presentation_labels/team_name_labels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace tillerwise::core::track::window {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Average index of the entries equal to `v`, which must be in the pool. In {1, 2, 2, 3} the value
// 2 has bounds 1 and 3, so its rank is (1 + 3 - 1) / 2 = 1.5.
double mid_rank(std::span<const float> p, float v) {
    const auto lower = std::lower_bound(p.begin(), p.end(), v) - p.begin();
    const auto upper = std::upper_bound(p.begin(), p.end(), v) - p.begin();
    return static_cast<double>(lower + upper - 1) / 2.0;
}

// Takes the nearest entry without interpolating: with 4 entries and q 0.5 the position 1.5 rounds
// to index 2. The pool must not be empty, as n - 1 would wrap around.
double quantile(std::span<const float> p, double q) {
    const std::size_t n = p.size();
    const double at = std::round(q * static_cast<double>(n - 1));
    return p[std::min(n - 1, static_cast<std::size_t>(at))];
}

// Compares bits, not values: a NaN matches the same NaN, while -0 and +0 differ. The empty case
// returns first so that memcmp never gets a null pointer.
bool same_floats(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Unsigned key of a finite float whose order is the values' order (-0 just below +0).
uint32_t float_order_key(float v) {
    // Negative floats grow in magnitude with their bits, so inverting them all reverses their
    // order; setting the top bit of the others puts them above. For example -1 becomes 0x407fffff
    // and +1 becomes 0xbf800000.
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}

// Below this many items a comparison sort is as fast.
constexpr std::size_t kRadixFrom = 2048;

// Room for `n` items in blocks of 2^16 items: the sort's second copy of a pool (most of the
// fleet's rows) without one more block of the pool's size.
template <class T>
class BlockedItems {
public:
    static constexpr int kShift = 16;
    static constexpr std::size_t kSize = std::size_t{1} << kShift;
    explicit BlockedItems(std::size_t n) {
        blocks_.reserve((n + kSize - 1) / kSize);
        // Every block has the full size, also the last: 70000 items take two blocks. The slots
        // hold nothing meaningful until a pass has written them.
        for (std::size_t at = 0; at < n; at += kSize) blocks_.emplace_back(new T[kSize]);
    }
    T& operator[](std::size_t i) { return blocks_[i >> kShift][i & (kSize - 1)]; }
    // Each item in order.
    template <class F>
    void each(std::size_t n, F&& f) const {
        for (std::size_t at = 0; at < n; at += kSize) {
            const T* block = blocks_[at >> kShift].get();
            const std::size_t m = std::min(kSize, n - at);
            for (std::size_t k = 0; k < m; ++k) f(block[k]);
        }
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
};

// Stable least-significant-digit radix sort of the items by a 32-bit key, three passes of 11 bits:
// linear in the items where a comparison sort is not. The passes go between the items and a
// blocked copy.
template <class T, class KeyOf>
void radix_sort_by_key(std::vector<T>& items, KeyOf key_of) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t n = items.size();
    // All three digits are counted in one reading, which works because moving items between passes
    // does not change how often a digit occurs. The top digit has only 10 bits left, so it needs
    // no mask. The list must not be empty, since the passes look at its first item.
    std::vector<uint32_t> counts(3 * kBuckets, 0);
    for (const T& item : items) {
        const uint32_t key = key_of(item);
        ++counts[key & (kBuckets - 1)];
        ++counts[kBuckets + ((key >> kBits) & (kBuckets - 1))];
        ++counts[2 * kBuckets + (key >> (2 * kBits))];
    }
    BlockedItems<T> spare(n);
    bool in_items = true;
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t* count = counts.data() + static_cast<std::size_t>(pass) * kBuckets;
        const int shift = pass * kBits;
        // `items` still holds every item even when the latest order is in `spare`, so its first
        // item is enough to tell whether one bucket has them all. A skipped pass leaves `in_items`
        // as it was.
        if (count[(key_of(items[0]) >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all
        std::size_t at = 0;
        // Turns counts into the first output position of each bucket: counts 3, 0, 2 become 0, 3,
        // 3. Each placed item then moves its bucket's position on by one, which keeps equal digits
        // in their order.
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t c = count[b];
            count[b] = static_cast<uint32_t>(at);
            at += c;
        }
        if (in_items) {
            for (const T& item : items) spare[count[(key_of(item) >> shift) & (kBuckets - 1)]++] = item;
        } else {
            spare.each(n, [&](const T& item) { items[count[(key_of(item) >> shift) & (kBuckets - 1)]++] = item; });
        }
        in_items = !in_items;
    }
    // After an odd number of passes that were not skipped the sorted order is in the spare copy
    // and has to be brought back.
    if (!in_items) {
        std::size_t i = 0;
        spare.each(n, [&](const T& item) { items[i++] = item; });
    }
}

// Floats in ascending order, as std::sort leaves them. Equal values are the same bits except
// -0 and +0, whose order std::sort leaves to its own steps: values holding both (or a NaN) are
// sorted by it.
void sort_floats(std::vector<float>& values) {
    if (values.size() < kRadixFrom) {
        std::sort(values.begin(), values.end());
        return;
    }
    bool negative_zero = false, positive_zero = false, nan = false;
    for (const float v : values) {
        if (v == 0.0f) (std::signbit(v) ? negative_zero : positive_zero) = true;
        nan |= std::isnan(v);
    }
    if ((negative_zero && positive_zero) || nan) {
        std::sort(values.begin(), values.end());
        return;
    }
    radix_sort_by_key(values, float_order_key);
}

// Each finite value of the pool sources in turn: each source's values in its runs.
template <class F>
void each_pool_value(const std::vector<TrackColorPoolSource>& sources, F&& f) {
    for (const TrackColorPoolSource& s : sources) {
        if (s.values == nullptr) continue;
        const std::vector<float>& values = *s.values;
        for (const TrackRowRange& r : s.runs) {
            // Runs may reach past either end of the values; the rows outside are ignored. A row
            // covered by two runs is given twice.
            for (int32_t row = std::max(r.start, 0); row < r.end && static_cast<std::size_t>(row) < values.size(); ++row) {
                if (std::isfinite(values[static_cast<std::size_t>(row)])) f(values[static_cast<std::size_t>(row)]);
            }
        }
    }
}

// The same values one at a time.
class PoolCursor {
public:
    // Keeps only a reference, so the sources must outlive the cursor. Order, clamping and the
    // finite test must match `each_pool_value`, because the pool is counted and gathered by that
    // function but compared through this class.
    explicit PoolCursor(const std::vector<TrackColorPoolSource>& sources) : sources_(sources) {}
    // The next value into `v`; false once there is none.
    bool next(float& v) {
        while (source_ < sources_.size()) {
            const TrackColorPoolSource& s = sources_[source_];
            const std::size_t size = s.values ? s.values->size() : 0;
            while (run_ < s.runs.size()) {
                const TrackRowRange& r = s.runs[run_];
                // Tells a run being resumed from one being entered; without the flag each call
                // would start again at the first row of the run.
                if (!in_run_) {
                    row_ = std::max(r.start, 0);
                    in_run_ = true;
                }
                while (row_ < r.end && static_cast<std::size_t>(row_) < size) {
                    const float x = (*s.values)[static_cast<std::size_t>(row_++)];
                    if (std::isfinite(x)) {
                        v = x;
                        return true;
                    }
                }
                ++run_;
                in_run_ = false;
            }
            ++source_;
            run_ = 0;
        }
        return false;
    }

private:
    const std::vector<TrackColorPoolSource>& sources_;
    std::size_t source_ = 0, run_ = 0;
    int32_t row_ = 0;
    bool in_run_ = false;
};

}  // namespace

void TrackSeriesInputs::add_buffer(const std::shared_ptr<const void>& buffer) {
    // The address is what gets compared and the handle tells whether it still means the same
    // buffer. Buffers are compared by position, so they must be added in the same order each time.
    buffers_.push_back({buffer.get(), buffer});
}

bool TrackSeriesInputs::same_as(const TrackSeriesInputs& other) const {
    // Empty inputs match nothing, not even other empty ones: without a name there is no evidence
    // that the values are the same.
    if (empty() || text_ != other.text_ || buffers_.size() != other.buffers_.size()) return false;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const Buffer& a = buffers_[i];
        const Buffer& b = other.buffers_[i];
        if (a.address != b.address) return false;
        // An address is only the same buffer while that buffer is alive.
        if (a.address != nullptr && (a.held.expired() || b.held.expired())) return false;
    }
    return true;
}

bool pool_named_by(const TrackColorRankCache::Pool& pool, const std::vector<TrackColorPoolSource>& sources) {
    // Revision 0 marks a pool that has not been built yet. The runs must match too, since the same
    // buffers over other rows give another pool.
    if (pool.revision == 0 || pool.sources.size() != sources.size()) return false;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!pool.sources[i].inputs.same_as(sources[i].inputs) || pool.sources[i].runs != sources[i].runs) return false;
    }
    return true;
}

namespace {

// The sources as a pool keeps them: values named by their inputs let go.
std::vector<TrackColorPoolSource> kept_sources(std::vector<TrackColorPoolSource> sources) {
    for (TrackColorPoolSource& s : sources) {
        // Named sources can be recognised later without their values. Unnamed ones keep them,
        // because comparing values is then the only way to find the pool unchanged.
        if (!s.inputs.empty()) s.values = nullptr;
    }
    return sources;
}

}  // namespace

std::size_t pool_value_count(const std::vector<TrackColorPoolSource>& sources) {
    std::size_t count = 0;
    each_pool_value(sources, [&](float) { ++count; });
    return count;
}

// Tries the cheapest proof first: equal names, then equal values in turn, and only then gathers
// and sorts. The first two keep the revision, so ranks computed against this pool stay valid. The
// returned reference is to the pool's own vector, whose content changes at the next rebuild.
const std::vector<float>& cached_sorted_pool(TrackColorRankCache& cache, TrackColorRankCache::Pool& pool,
                                             std::vector<TrackColorPoolSource> sources) {
    if (pool_named_by(pool, sources)) {
        pool.sources = kept_sources(std::move(sources));
        return pool.sorted;
    }
    const std::size_t count = pool_value_count(sources);
    // One kept source without its values rules out the comparison, and the pool is rebuilt.
    const bool values_kept = std::all_of(pool.sources.begin(), pool.sources.end(),
                                         [](const TrackColorPoolSource& s) { return s.values != nullptr; });
    if (pool.revision != 0 && values_kept && count == pool.sorted.size()) {
        PoolCursor kept(pool.sources), fresh(sources);
        bool same = true;
        // The walk ends with the kept values, so it would miss extra values at the end of the new
        // sources; the equal counts required above rule those out.
        for (float a = 0, b = 0; same && kept.next(a);) same = fresh.next(b) && std::memcmp(&a, &b, sizeof a) == 0;
        if (same) {
            // The same values in turn: the new sources describe the kept pool as well.
            pool.sources = kept_sources(std::move(sources));
            return pool.sorted;
        }
    }
    // The old pool and its sources are let go before gathering, so that the old and the new values
    // need not be in memory together.
    pool.sorted = {};
    pool.sources = {};
    std::vector<float> gathered;
    gathered.reserve(count);
    each_pool_value(sources, [&](float v) { gathered.push_back(v); });
    sort_floats(gathered);
    pool.sorted = std::move(gathered);
    pool.sources = kept_sources(std::move(sources));
    // The new number is what makes each log's cached ranks stale; they compare it with the one
    // they were computed under.
    pool.revision = cache.next_revision++;
    return pool.sorted;
}

// Finds ranks by the names of the inputs alone, so the values need not be at hand. Null means the
// ranks must be computed through `cached_color_rank_bytes`.
const std::vector<uint8_t>* named_color_ranks(const TrackColorRankCache::Log& log, const TrackSeriesInputs& named,
                                              const TrackColorRankCache::Pool& pool, bool lower_better) {
    const bool same = log.pool_revision != 0 && log.pool_revision == pool.revision && log.lower_better == lower_better &&
                      log.ranks != nullptr && log.named.same_as(named);
    return same ? log.ranks.get() : nullptr;
}

const std::vector<uint8_t>& cached_color_rank_bytes(TrackColorRankCache::Log& log,
                                                    std::shared_ptr<const std::vector<float>> values,
                                                    const TrackColorRankCache::Pool& pool, bool lower_better,
                                                    const TrackSeriesInputs& named) {
    static const std::vector<float> kNone;
    const std::vector<float>& given = values ? *values : kNone;
    // Needs the values of the last call, which are kept only for unnamed input. A log last stored
    // under a name is therefore always computed again when it gets here.
    const bool same = log.pool_revision != 0 && log.pool_revision == pool.revision && log.lower_better == lower_better &&
                      log.values != nullptr && log.ranks != nullptr && same_floats(*log.values, given);
    if (!same) {
        log.ranks = std::make_shared<const std::vector<uint8_t>>(color_rank_bytes(given, pool.sorted, lower_better));
        log.pool_revision = pool.revision;
        log.lower_better = lower_better;
    }
    log.named = named;
    // Named input drops the values, as the name will identify them. Unnamed input stores them,
    // with an absent vector stored as an empty one so that the null test above can still match
    // next time.
    if (!named.empty()) {
        log.values = nullptr;
    } else if (!same) {
        log.values = values ? std::move(values) : std::make_shared<const std::vector<float>>();
    }
    return *log.ranks;
}

// Rank of a value from 0 to 1, interpolated between the neighbouring entries. In {0, 10, 20} the
// value 15 lies halfway between ranks 1 and 2, giving 1.5 / 2 = 0.75. The value must not be NaN,
// and the pool must be ascending.
double percentile_rank(std::span<const float> p, double value) {
    const std::size_t n = p.size();
    // An empty, single or flat pool has no spread to rank against, so the answer is the middle;
    // this also keeps the denominator above zero.
    if (n <= 1 || p.front() == p.back()) return 0.5;
    const double first = p.front(), last = p.back();
    if (value <= first) return 0.0;
    if (value >= last) return 1.0;
    const double denominator = static_cast<double>(n - 1);
    const auto at = std::lower_bound(p.begin(), p.end(), value, [](float a, double b) { return a < b; });
    if (at != p.end() && *at == value) return mid_rank(p, *at) / denominator;
    const float e = *at;
    const float h = *(at - 1);
    // The end entries count as rank 0 and n - 1 even when repeated, to agree with the early
    // returns above. In {0, 0, 10} the mid-rank of 0 would be 0.5, and values just above 0 would
    // leap away from it.
    const double t = h == first ? 0.0 : mid_rank(p, h);
    const double u = e == last ? denominator : mid_rank(p, e);
    return (t + (u - t) * (value - h) / (static_cast<double>(e) - h)) / denominator;
}

std::vector<uint8_t> color_rank_bytes(std::span<const float> values, std::span<const float> pool, bool lower_better) {
    // Values that are not finite keep this mark, as do all values when the pool is empty.
    std::vector<uint8_t> out(values.size(), kNoColorRank);
    if (pool.empty()) return out;
    auto store = [&](std::size_t i, double rank_fraction) {
        // Ranks take the 255 steps from 0 to 254. A fraction of 0.75 gives 190.5, rounded to 191,
        // or 63 when lower is better.
        const double r = std::clamp(std::round(rank_fraction * 254.0), 0.0, 254.0);
        const uint8_t rank = static_cast<uint8_t>(r);
        out[i] = lower_better ? static_cast<uint8_t>(254 - rank) : rank;
    };
    const std::size_t n = pool.size();
    // Against a flat pool each finite value gets 127, whichever direction is better.
    if (n <= 1 || pool.front() == pool.back()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isfinite(values[i])) store(i, 0.5);
        }
        return out;
    }
    // The values in ascending order against one pass over the pool: the same ranks as
    // `percentile_rank` of each value, without a search per value.
    std::vector<std::pair<float, uint32_t>> order;
    order.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i])) order.emplace_back(values[i], static_cast<uint32_t>(i));
    }
    // Ascending by value; the ranks do not depend on the order of equal values (-0 and +0 included).
    if (order.size() < kRadixFrom) {
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    } else {
        radix_sort_by_key(order, [](const std::pair<float, uint32_t>& p) { return float_order_key(p.first); });
    }
    // The mid-rank of the entry at `k`: half the first plus the last index of its run of equal
    // entries, each end found in growing steps from `k`. The values come in ascending order, so
    // the entries asked for only move up and the last two answers are kept.
    std::size_t known[2] = {n, n};
    // Interpolation asks for the entry below a value and the one above it, hence two slots. The
    // index n is never an entry and marks a slot as unused.
    double known_mid[2] = {0.0, 0.0};
    const auto mid = [&](std::size_t k) {
        if (known[0] == k) return known_mid[0];
        if (known[1] == k) return known_mid[1];
        const float v = pool[k];
        // Each search gets its own copy of `k`, because the search moves the position it is given;
        // the main loop below relies on that to advance `at`.
        std::size_t from = k, to = k;
        const std::size_t first = first_row_where_not(n, from, [&](std::size_t r) { return pool[r] < v; });
        const std::size_t end = first_row_where_not(n, to, [&](std::size_t r) { return pool[r] <= v; });
        const double m = static_cast<double>(first + end - 1) / 2.0;
        known[0] = known[1];
        known_mid[0] = known_mid[1];
        known[1] = k;
        known_mid[1] = m;
        return m;
    };
    const double first = pool.front(), last = pool.back();
    const double denominator = static_cast<double>(n - 1);
    std::size_t at = 0;
    for (const auto& [stored, i] : order) {
        const float key = stored;
        const double value = key;
        // Past these two tests the value lies strictly between the pool's ends, so the search
        // stops at an index from 1 to n - 1 and `pool[at - 1]` exists.
        if (value <= first) {
            store(i, 0.0);
            continue;
        }
        if (value >= last) {
            store(i, 1.0);
            continue;
        }
        // The first pool entry not below the value, searched onwards from the last one: a log's
        // values cost about their own count, not the length of a fleet's pool.
        first_row_where_not(n, at, [&](std::size_t r) { return pool[r] < key; });
        // In {0, 10, 10, 20} the value 10 has mid-rank 1.5, so 1.5 / 3 = 0.5 and the byte is 127.
        if (at < n && pool[at] == value) {
            store(i, mid(at) / denominator);
            continue;
        }
        const float e = pool[at];
        const float h = pool[at - 1];
        const double t = h == first ? 0.0 : mid(at - 1);
        const double u = e == last ? denominator : mid(at);
        store(i, (t + (u - t) * (value - h) / (static_cast<double>(e) - h)) / denominator);
    }
    return out;
}

std::vector<double> shade_breakpoints(std::span<const float> pool, uint64_t shade_count) {
    std::vector<double> out;
    if (pool.empty()) return out;
    // The count is held between 3 and 20 and the result has one more entry: a count of 1 gives the
    // quantiles at 0, 1/3, 2/3 and 1. Breakpoints repeat where many pool values are equal.
    const uint64_t k = std::clamp<uint64_t>(shade_count, 3, 20);
    for (uint64_t j = 0; j <= k; ++j) out.push_back(quantile(pool, static_cast<double>(j) / static_cast<double>(k)));
    return out;
}

std::vector<LegendStop> legend_stops(std::span<const float> pool, bool lower_better) {
    std::vector<LegendStop> out;
    if (pool.empty() || !std::isfinite(pool.front()) || !std::isfinite(pool.back())) return out;
    std::vector<double> values;
    for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        const double v = quantile(pool, q);
        // Quantiles come in ascending order, so comparing with the last one is enough to drop
        // repeats.
        if (values.empty() || values.back() != v) values.push_back(v);
    }
    const double first = pool.front(), last = pool.back();
    // A pool on both sides of zero gets a stop at zero without exceeding five. The inner stop
    // nearest zero gives way and the ends stay: -10, -4, 1, 6, 12 becomes -10, -4, 0, 6, 12.
    if (first < 0 && last > 0 && std::find(values.begin(), values.end(), 0.0) == values.end()) {
        if (values.size() == 5) {
            std::size_t drop = 1;
            for (std::size_t i = 2; i <= 3; ++i) {
                if (std::fabs(values[i]) < std::fabs(values[drop])) drop = i;
            }
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        values.push_back(0.0);
        std::sort(values.begin(), values.end());
    }
    for (double v : values) {
        const double rank = percentile_rank(pool, v);
        out.push_back({v, lower_better ? 1.0 - rank : rank});
    }
    return out;
}

std::vector<std::string> palette_colors(std::string_view palette, uint64_t count) {
    std::vector<std::string> out;
    const bool green_red = text::equals_ascii_ignoring_case(palette, "green_red");
    for (uint64_t i = 0; i < count; ++i) {
        // Spreads the colours evenly from 0 to 1, both included; the maximum avoids dividing by
        // zero for a single colour, which gets 0.
        const double x = static_cast<double>(i) / static_cast<double>(std::max<uint64_t>(1, count - 1));
        if (green_red) {
            out.push_back(presentation_labels::hsl_color_hex(x * 120.0, 0.86, 0.46));
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        // Any palette name other than green_red gives greys from black to white. The middle of
        // three is 127.5, rounded to 128, or #808080.
        const int v = std::min(255, static_cast<int>(std::lround(x * 255.0)));
        std::string grey = "#";
        for (int c = 0; c < 3; ++c) {
            grey.push_back(kHex[v >> 4]);
            grey.push_back(kHex[v & 15]);
        }
        out.push_back(std::move(grey));
    }
    return out;
}

std::vector<float> smoothed_color_values(const RotatedTrackLod& level0, std::span<const float> values,
                                         std::span<const TrackRowRange> ranges, uint64_t smoothing) {
    // Rows outside the ranges, and rows without a valid point or finite value, stay NaN.
    std::vector<float> out(values.size(), kNaNf);
    // Time constant in milliseconds, 50 per smoothing step up to 100 steps: a smoothing of 10
    // gives 500. At 0 the values are only copied.
    const double tau = static_cast<double>(std::min<uint64_t>(smoothing, 100)) * 0.1 * 500.0;
    const double threshold = path_gap_threshold_ms(level0.ts);
    const int64_t limit = static_cast<int64_t>(std::min(level0.x.size(), values.size()));
    auto usable = [&](int64_t i) {
        return is_valid_track_point(level0, static_cast<std::size_t>(i)) && std::isfinite(values[static_cast<std::size_t>(i)]);
    };
    auto smooth = [&](const std::vector<std::size_t>& run) {
        for (std::size_t k : run) out[k] = values[k];
        if (tau <= 0 || run.size() < 2) return;
        // A logger's steps repeat: the weight of the step before is reused when the step is the same.
        double last_dt = std::numeric_limits<double>::quiet_NaN(), last_alpha = 0.0;
        auto alpha = [&](double dt) {
            // The starting NaN differs from every step, so the first call always computes. A step
            // as long as `tau` gives a weight of about 0.63.
            if (dt != last_dt) {
                last_dt = dt;
                last_alpha = std::clamp(1.0 - std::exp(-dt / tau), 0.0, 1.0);
            }
            return last_alpha;
        };
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
            const std::size_t a = run[k], b = run[k + 1];
            out[b] = static_cast<float>(out[a] + (values[b] - out[a]) * alpha(level0.ts[b] - level0.ts[a]));
        }
        // The forward pass lags behind the values; running the same filter backwards over its
        // results offsets that lag. It must start from the finished forward pass.
        for (std::size_t k = run.size() - 1; k-- > 0;) {
            const std::size_t a = run[k], b = run[k + 1];
            out[a] = static_cast<float>(out[b] + (out[a] - out[b]) * alpha(level0.ts[b] - level0.ts[a]));
        }
    };
    for (const TrackRowRange& range : ranges) {
        const int64_t start = std::clamp<int64_t>(range.start, 0, limit);
        const int64_t end = std::clamp<int64_t>(range.end, start, limit);
        std::vector<std::size_t> run;
        for (int64_t i = start; i < end; ++i) {
            if (!usable(i)) continue;
            const std::size_t at = static_cast<std::size_t>(i);
            if (!run.empty()) {
                const std::size_t p = run.back();
                const double dt = level0.ts[at] - level0.ts[p];
                // Smoothing must not reach across a break. Rows belong together only if time moves
                // on by no more than the gap threshold and the sequence number rises by exactly
                // one.
                bool same = dt > 0 && dt <= threshold && at < level0.seq.size() && p < level0.seq.size();
                if (same) {
                    // The largest sequence number is not incremented, as that would overflow a
                    // signed integer.
                    const int32_t expected = level0.seq[p] == std::numeric_limits<int32_t>::max() ? level0.seq[p] : level0.seq[p] + 1;
                    same = level0.seq[at] == expected;
                }
                if (!same) {
                    smooth(run);
                    run.clear();
                }
            }
            run.push_back(at);
        }
        // The last run has no following break to trigger its smoothing. An empty run passes
        // through without effect.
        smooth(run);
    }
    return out;
}

// Picks the rows needed to draw the ranks along the path: wherever interpolating between two
// picked rows would miss a rank by more than 4, the worst row in between is picked too. The result
// holds source rows, not positions in the level. `sourceIndex` must be ascending for the search of
// the rows to keep.
std::vector<int32_t> color_detail_rows(const RotatedTrackLod& level, std::span<const uint8_t> ranks, std::size_t start,
                                       std::size_t end, std::span<const int32_t> must_keep_rows) {
    std::vector<int32_t> out;
    const std::size_t n = std::min({level.x.size(), level.y.size(), level.sourceIndex.size(), ranks.size()});
    end = std::min(end, n);
    if (start >= end) return out;
    auto source_row = [&](std::size_t i) { return std::max(level.sourceIndex[i], 0); };
    if (end - start == 1) return {source_row(start)};
    std::vector<std::size_t> splits = {start, end - 1};
    for (int32_t row : must_keep_rows) {
        const auto it = std::lower_bound(level.sourceIndex.begin(), level.sourceIndex.begin() + static_cast<std::ptrdiff_t>(n), row);
        // A row to keep that this level does not contain is passed over; no neighbour is taken
        // instead.
        if (it == level.sourceIndex.begin() + static_cast<std::ptrdiff_t>(n) || *it != row) continue;
        const std::size_t at = static_cast<std::size_t>(it - level.sourceIndex.begin());
        if (at > start && at < end - 1) splits.push_back(at);
    }
    std::sort(splits.begin(), splits.end());
    splits.erase(std::unique(splits.begin(), splits.end()), splits.end());

    for (std::size_t s = 0; s + 1 < splits.size(); ++s) {
        for (std::size_t a = splits[s]; a < splits[s + 1];) {
            // Pieces span at most 255 steps, which bounds the repeated scans for the worst row.
            // Both ends of a piece are always picked.
            const std::size_t b = std::min(a + 255, splits[s + 1]);
            std::vector<uint8_t> marked(b - a + 1, 0);
            marked.front() = marked.back() = 1;
            std::vector<std::pair<std::size_t, std::size_t>> stack = {{a, b}};
            while (!stack.empty()) {
                const auto [i, j] = stack.back();
                stack.pop_back();
                if (j <= i + 1) continue;
                const double x0 = level.x[i], y0 = level.y[i];
                const double dx = level.x[j] - x0, dy = level.y[j] - y0;
                const double length_sq = dx * dx + dy * dy;
                double best = -1;
                std::size_t chosen = i;
                for (std::size_t k = i + 1; k < j; ++k) {
                    double t = 0.0;
                    // Position along the straight line between the ends, by projection. When the
                    // ends practically coincide there is no direction to project on, and each rank
                    // is compared with the first end's.
                    if (std::sqrt(length_sq) > 1e-6) {
                        t = std::clamp(((level.x[k] - x0) * dx + (level.y[k] - y0) * dy) / length_sq, 0.0, 1.0);
                    }
                    const double expected = ranks[i] + t * (static_cast<double>(ranks[j]) - ranks[i]);
                    const double diff = std::fabs(static_cast<double>(ranks[k]) - expected);
                    if (diff > best) {
                        best = diff;
                        chosen = k;
                    }
                }
                // Halfway between ranks 100 and 200 the expected rank is 150: a row with 154 is
                // left out, one with 156 is picked and both halves are examined again.
                if (best > 4) {
                    marked[chosen - a] = 1;
                    stack.push_back({i, chosen});
                    stack.push_back({chosen, j});
                }
            }
            // The stack visits the halves out of order; reading the marks from front to back
            // restores row order.
            for (std::size_t k = a; k <= b; ++k) {
                if (marked[k - a]) out.push_back(source_row(k));
            }
            a = b;
        }
    }
    return out;
}

std::vector<int32_t> rows_below(std::span<const int32_t> rows, uint64_t row_count) {
    std::vector<int32_t> out;
    for (int32_t r : rows) {
        // Negative rows are kept. They are tested before the cast, which would turn -1 into a huge
        // number and drop it.
        if (r < 0 || static_cast<uint64_t>(r) < row_count) out.push_back(r);
    }
    return out;
}

}  // namespace tillerwise::core::track::window
