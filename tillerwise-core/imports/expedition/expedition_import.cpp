/*
 * Turns the rows of an Expedition CSV into one log per boat. The rows come from
 * read_expedition_rows; build_expedition_boats folds feeds that follow the primary boat's track
 * into that boat, merges rows of one boat and millisecond, and replays the rows while carrying
 * values forward into samples. Each boat's samples then become telemetry rows plus change series
 * for the joined feeds, and parse_expedition_import finalizes the result as one log or as a set of
 * split outputs. Keys are handled as integer ids from the shared key table, so new ids must be
 * created before the per-key arrays are sized.
 */
#include "imports/expedition/expedition_import.hpp"

#include "base/saturating.hpp"
#include "base/total_order.hpp"
#include "imports/motion/motion_alignment.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/csv_import_result.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "text/datetime_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

namespace tillerwise::core::imports {

namespace {

constexpr double kExpeditionJoinToleranceM = 25.0;
// Twice the mean Earth radius of 6371008.8 m, because the haversine formula multiplies the arcsine
// by 2r.
constexpr double kExpeditionEarthDiameterM = 12742017.6;
constexpr double kExpeditionDegToRad = 0.017453292519943295;
constexpr double kExpeditionRadToDeg = 57.29577951308232;
constexpr double kExpeditionCarryResetMs = 300000.0;
constexpr double kExpeditionPairGapMs = 300000.0;
// Factor from metres per second to knots: 5 m/s gives about 9.72 knots.
constexpr double kExpeditionKnotsPerMs = 1.9438444924406;
constexpr const char* kExpeditionProvider = "expedition-csv";

// Rejects NaN, infinities, values outside the degree ranges, and the exact pair 0, 0. A single
// zero passes, so latitude 0 with longitude 5 is a valid position.
bool expedition_valid_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

// fmod keeps the sign of x, so a negative remainder is moved up by one period: -10 with period 360
// gives 350. NaN stays NaN.
double expedition_wrap(double x, double period) {
    double r = std::fmod(x, period);
    if (r < 0) r += period;
    return r;
}

// Signed longitude step the short way round, so a track across the date line doesn't jump. From
// 179 to -179: -358 + 180 = -178, wrapped to 182, minus 180 gives 2 degrees east.
double expedition_dlon(double lon1, double lon2) { return expedition_wrap(lon2 - lon1 + 180.0, 360.0) - 180.0; }

// Great-circle distance in metres by the haversine formula, which stays accurate for the short
// steps between neighbouring samples.
double expedition_distance_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kExpeditionDegToRad, p2 = lat2 * kExpeditionDegToRad;
    const double dl = expedition_dlon(lon1, lon2) * kExpeditionDegToRad;
    const double sp = std::sin((p2 - p1) / 2.0), sl = std::sin(dl / 2.0);
    const double a = sp * sp + std::cos(p1) * std::cos(p2) * sl * sl;
    // Rounding can lift the root just above 1, where asin would give NaN; the clamp prevents that
    // for nearly opposite points. A NaN input still comes out as NaN, because min returns its
    // first argument when the comparison fails.
    return kExpeditionEarthDiameterM * std::asin(std::min(std::sqrt(a), 1.0));
}

// Initial great-circle course from the first point to the second, clockwise from north. From 0, 0
// to 0, 1 the x part is 0 and y is positive, so the result is 90. NaN means no course: a
// coordinate isn't finite, or the points coincide.
double expedition_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return NAN;
    const double p1 = lat1 * kExpeditionDegToRad, p2 = lat2 * kExpeditionDegToRad;
    const double dl = expedition_dlon(lon1, lon2) * kExpeditionDegToRad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    if (y == 0.0 && x == 0.0) return NAN;
    return expedition_wrap(kExpeditionRadToDeg * std::atan2(y, x), 360.0);
}

// Keys whose values are angles on a full circle. build_expedition_boats wraps them when it carries
// them and again after the gain.
bool is_expedition_bearing_key(std::string_view key) {
    static constexpr std::string_view kBearings[] = {"cog",     "hdg",      "twd",         "twg",         "twdg",
                                                     "heading", "heading2", "twd_plus_90", "twd_minus_90"};
    return std::find(std::begin(kBearings), std::end(kBearings), key) != std::end(kBearings);
}

// Whole milliseconds as a 64-bit key, saturating at the limits.
int64_t expedition_time_key(double time_ms) {
    // The literal rounds to 2^63 as a double, the first value that does not fit, so the test needs
    // >= and not >. Casting a double outside the range would be undefined. Fractions are cut
    // toward zero, so 1000.2 and 1000.9 share the key 1000.
    if (time_ms >= 9223372036854775807.0) return INT64_MAX;
    if (time_ms <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(time_ms);
}

// The returned pointer reaches into row.values. An expedition_set that appends, or an
// expedition_erase, can invalidate it, so copy the value out first.
const double* expedition_find(const ExpeditionRow& row, uint32_t key) {
    for (const auto& entry : row.values) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

// Overwrites an existing entry in place and appends just for a new key. This is what makes the
// later row win when two rows are merged.
void expedition_set(ExpeditionRow& row, uint32_t key, double value) {
    for (auto& entry : row.values) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    row.values.emplace_back(key, value);
}

void expedition_erase(ExpeditionRow& row, uint32_t key) {
    row.values.erase(std::remove_if(row.values.begin(), row.values.end(), [key](const auto& e) { return e.first == key; }),
                     row.values.end());
}

// Both coordinates must be present and valid. Half a position is treated the same as none.
std::optional<std::pair<double, double>> expedition_lat_lon(const ExpeditionRow& row, uint32_t lat_key, uint32_t lon_key) {
    const double* lat = expedition_find(row, lat_key);
    const double* lon = expedition_find(row, lon_key);
    if (lat == nullptr || lon == nullptr || !expedition_valid_position(*lat, *lon)) return std::nullopt;
    return std::pair{*lat, *lon};
}

// One sample; its values are the range [first, first + count) of the boat's value arena, and
// the speed and course derived from its neighbours are NaN until set.
struct ExpeditionSample {
    double time_ms = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    // An offset and not a pointer, because the arena can move in memory as later samples are
    // appended. It also stays right when the samples are sorted, since the arena itself is not
    // reordered.
    uint64_t first = 0;
    uint32_t count = 0;
    float derived_sog = NAN;
    float derived_cog = NAN;
};

struct ExpeditionBoatState {
    std::optional<double> last_time;
    std::optional<double> race_start_time;
    std::optional<double> port_lat, port_lon, stbd_lat, stbd_lon;
    std::vector<ExpeditionSample> samples;
    std::vector<std::pair<uint32_t, float>> sample_values;  // the samples' values, one arena
    // Finite points of the source keys with their row times, including points from rows that give
    // no sample. expedition_joined_series later matches them to the sample times.
    std::vector<std::vector<std::pair<double, float>>> source_series;  // by key id
    // The last value seen for each key. It counts just while the matching flag in has is set, so
    // clearing a flag forgets the value without touching this array. Both arrays have one slot per
    // key id.
    std::vector<double> carried;  // by key id
    std::vector<uint8_t> has;
};

struct ExpeditionBoats {
    // Boat ids by first appearance in the processed rows; an index here is also the index of the
    // boat's state.
    std::vector<std::string> order;
    std::vector<ExpeditionBoatState> states;  // same order
    // In byte order, which the binary search during the merge depends on.
    std::vector<std::string> joined;
    uint32_t parsed_rows = 0;
    uint32_t metadata_rows = 0;
    uint32_t skipped_invalid_core_rows = 0;
};

bool expedition_sample_has(const ExpeditionBoatState& st, const ExpeditionSample& s, uint32_t key) {
    const auto begin = st.sample_values.begin() + static_cast<std::ptrdiff_t>(s.first);
    return std::any_of(begin, begin + s.count, [key](const auto& e) { return e.first == key; });
}

// Sorts the samples by time and fills in speed and course where the row recorded none. Each sample
// uses the step from its predecessor; the first sample, or one with the same time as its
// predecessor, uses the step to its successor.
void derive_expedition_motion(ExpeditionBoatState& st, uint32_t sog_key, uint32_t cog_key) {
    std::vector<ExpeditionSample>& samples = st.samples;
    const auto earlier = [](const ExpeditionSample& a, const ExpeditionSample& b) {
        return total_order_compare(a.time_ms, b.time_ms) < 0;
    };
    // The check spares sorted input the cost of a sort. The sort is stable, so samples with equal
    // times keep their order.
    if (!std::is_sorted(samples.begin(), samples.end(), earlier)) std::stable_sort(samples.begin(), samples.end(), earlier);
    const std::size_t n = samples.size();
    std::vector<std::pair<float, float>> derived(n, {NAN, NAN});
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t a = 0, b = 0;
        // The strict comparison guarantees a time step above zero, so the division below cannot be
        // by zero.
        if (i > 0 && samples[i].time_ms > samples[i - 1].time_ms) {
            a = i - 1;
            b = i;
        } else if (i + 1 < n && samples[i + 1].time_ms > samples[i].time_ms) {
            a = i;
            b = i + 1;
        } else {
            continue;
        }
        const double dt = samples[b].time_ms - samples[a].time_ms;
        // Positions more than five minutes apart say too little about the motion between them. The
        // sample then gets no derived values; the other neighbour is not tried.
        if (dt > kExpeditionPairGapMs) continue;
        const double d = expedition_distance_m(samples[a].lat, samples[a].lon, samples[b].lat, samples[b].lon);
        // The step is in milliseconds, hence the division by 1000. Two samples 1 s and 5 m apart
        // give about 9.72 knots. A boat that has not moved gets speed 0, but no course.
        if (std::isfinite(d)) derived[i].first = static_cast<float>(kExpeditionKnotsPerMs * d / (dt / 1000.0));
        derived[i].second =
            static_cast<float>(expedition_bearing_deg(samples[a].lat, samples[a].lon, samples[b].lat, samples[b].lon));
    }
    for (std::size_t i = 0; i < n; ++i) {
        ExpeditionSample& s = samples[i];
        // A value already in the sample wins, whether recorded or carried; the derived one just
        // fills the gap. This also keeps a key from appearing twice in a telemetry row.
        if (!std::isnan(derived[i].first) && !expedition_sample_has(st, s, sog_key)) s.derived_sog = derived[i].first;
        if (std::isfinite(derived[i].second) && !expedition_sample_has(st, s, cog_key)) s.derived_cog = derived[i].second;
    }
}

struct ExpeditionSortKey {
    int64_t time;    // total-order key of the time
    uint32_t group;  // other boats first, each by its rank, then the primary boat
    uint64_t index;  // file position
    bool operator<(const ExpeditionSortKey& o) const {
        if (time != o.time) return time < o.time;
        if (group != o.group) return group < o.group;
        return index < o.index;
    }
};

// Logs are nearly in time order: an insertion sort costs one pass plus the displacements; past
// a budget of displacements the general sort takes over. Keys are unique (file position), so
// both give the one stable order.
void sort_expedition_rows(std::vector<ExpeditionSortKey>& keys) {
    // The budget grows with the row count: 1000 rows allow 9024 displacements before the general
    // sort takes over, which keeps badly ordered input from costing quadratic time.
    const std::size_t budget = 8 * keys.size() + 1024;
    std::size_t moves = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!(keys[i] < keys[i - 1])) continue;
        const ExpeditionSortKey item = keys[i];
        std::size_t j = i;
        while (j > 0 && item < keys[j - 1] && moves <= budget) {
            keys[j] = keys[j - 1];
            --j;
            ++moves;
        }
        // The item goes back in even when the budget stopped the shift halfway. Otherwise one key
        // would be lost and another doubled before the general sort runs.
        keys[j] = item;
        if (moves > budget) {
            std::sort(keys.begin(), keys.end());
            return;
        }
    }
}

// The primary boat's positions by time key, the last row of a key winning. Logs are nearly in
// time order, so the entries are sorted by an insertion sort that costs about one pass, and the
// lookups, also nearly in order, start from where the last one ended.
class ExpeditionPositionIndex {
public:
    struct Entry {
        int64_t key;
        uint64_t row;
        double lat;
        double lon;
    };
    // Entries may come in any order and with repeated keys; finish must run after the last add and
    // before the first find.
    void add(int64_t key, uint64_t row, double lat, double lon) { entries_.push_back({key, row, lat, lon}); }
    void finish() {
        // Equal keys are ordered by row, so the entry to keep is the last one of its group.
        const auto before = [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
        const std::size_t budget = 8 * entries_.size() + 1024;
        std::size_t moves = 0;
        for (std::size_t i = 1; i < entries_.size() && moves <= budget; ++i) {
            const Entry item = entries_[i];
            std::size_t j = i;
            while (j > 0 && before(item, entries_[j - 1]) && moves <= budget) {
                entries_[j] = entries_[j - 1];
                --j;
                ++moves;
            }
            entries_[j] = item;
        }
        if (moves > budget) std::sort(entries_.begin(), entries_.end(), before);
        // Keep the last row of each key.
        std::size_t kept = 0;
        // Compacts in place; kept never passes i, so no entry is overwritten before it is read.
        // Keys 5, 5, 7 from rows 0, 1, 2 leave the entries of rows 1 and 2.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (kept > 0 && entries_[kept - 1].key == entries_[i].key) {
                entries_[kept - 1] = entries_[i];
            } else {
                entries_[kept++] = entries_[i];
            }
        }
        entries_.resize(kept);
    }
    bool empty() const { return entries_.empty(); }
    // Returns the entry with exactly this key, or null. Keys may be asked for in any order, but
    // rising ones are cheapest. The call moves the cursor although it is const, so two threads
    // must not search one index at once.
    const Entry* find(int64_t key) const {
        const auto less = [](const Entry& e, int64_t k) { return e.key < k; };
        auto from = entries_.begin();
        // The forward search needs a cursor entry at or before the key. A smaller key, or a cursor
        // at the end, takes the search over all entries.
        if (cursor_ < entries_.size() && entries_[cursor_].key <= key) {
            // Gallop forward from the last hit.
            std::size_t step = 1, lo = cursor_, hi = cursor_ + 1;
            // The step doubles until hi reaches the key or the end, so the cost follows the
            // distance and not the size. With keys 0, 10, 20 and so on, cursor 0 and key 100, hi
            // goes 1, 3, 7, 15 and lo ends at 7; the binary search then finds index 10.
            while (hi < entries_.size() && entries_[hi].key < key) {
                lo = hi;
                step *= 2;
                hi = std::min(entries_.size(), hi + step);
            }
            from = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(lo),
                                    entries_.begin() + static_cast<std::ptrdiff_t>(hi), key, less);
        } else {
            from = std::lower_bound(entries_.begin(), entries_.end(), key, less);
        }
        // Stored on a miss as well: it is the place where the key would be, which is a good start
        // for the next key.
        cursor_ = static_cast<std::size_t>(from - entries_.begin());
        return from != entries_.end() && from->key == key ? &*from : nullptr;
    }

private:
    std::vector<Entry> entries_;
    mutable std::size_t cursor_ = 0;
};

// Consumes the parsed rows and may add ids to the key table. The work runs in stages: choose the
// primary boat, find joined feeds, sort and merge, interpolate missing positions, then replay the
// rows into samples. Boats that end up without a sample are left out of the result.
ExpeditionBoats build_expedition_boats(ExpeditionParsedRows& parsed, const GainByKey& gains) {
    ExpeditionKeys& keys = parsed.keys;
    std::vector<ExpeditionRow>& rows = parsed.rows;
    const bool flat = !parsed.signature.keyed;
    // Asking for the ids here also ensures that sog and cog exist when derived values are stored
    // under them, even if the file has no such columns.
    const uint32_t lat_key = keys.id("lat"), lon_key = keys.id("lon"), sog_key = keys.id("sog"),
                   cog_key = keys.id("cog");
    ExpeditionBoats out;
    out.skipped_invalid_core_rows = parsed.skipped_invalid_core_rows;

    // Boat "1" is the primary if any row has it, otherwise the boat of the first row.
    std::string primary;
    if (std::any_of(rows.begin(), rows.end(), [](const ExpeditionRow& r) { return r.boat_id == "1"; })) {
        primary = "1";
    } else if (!rows.empty()) {
        primary = rows.front().boat_id;
    }

    ExpeditionPositionIndex primary_index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ExpeditionRow& r = rows[i];
        if (r.boat_id != primary) continue;
        if (const auto pos = expedition_lat_lon(r, lat_key, lon_key)) {
            primary_index.add(expedition_time_key(r.time_ms), i, pos->first, pos->second);
        }
    }
    primary_index.finish();

    // Without a valid primary position there is no track to compare with, so joining, sorting and
    // merging are all skipped and the rows stay in file order. derive_expedition_motion still
    // sorts each boat's samples.
    if (!primary_index.empty()) {
        // Joined feeds: boats whose every position sits on the primary boat's track at the same
        // millisecond, or that have no position at all.
        std::map<std::string, bool> joinable;  // byte order
        for (const ExpeditionRow& r : rows) {
            if (r.boat_id == primary) continue;
            // A boat starts as joinable and a single mismatch rules it out for good; its later
            // rows are then passed over.
            auto [it, inserted] = joinable.try_emplace(r.boat_id, true);
            if (!it->second) continue;
            const auto pos = expedition_lat_lon(r, lat_key, lon_key);
            if (!pos) continue;
            const ExpeditionPositionIndex::Entry* found = primary_index.find(expedition_time_key(r.time_ms));
            // The position must have a primary position in the same whole millisecond and lie
            // within the tolerance: 20 m off still joins, 30 m off does not. The negated
            // comparison makes a NaN distance count as a mismatch.
            if (found == nullptr ||
                !(expedition_distance_m(pos->first, pos->second, found->lat, found->lon) <= kExpeditionJoinToleranceM)) {
                it->second = false;
            }
        }
        for (const auto& [boat, join] : joinable) {
            if (join) out.joined.push_back(boat);
        }

        // Time, then other boats before the primary, then boat id; ties keep file order.
        std::map<std::string, uint32_t> boat_rank;  // byte order
        for (const ExpeditionRow& r : rows) boat_rank.emplace(r.boat_id, 0);
        uint32_t next_rank = 0;
        for (auto& entry : boat_rank) entry.second = next_rank++;
        std::vector<ExpeditionSortKey> keyed_rows(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const uint32_t rank = boat_rank[rows[i].boat_id];
            // The top bit puts the primary after every other boat at equal times. With boats 1, 2,
            // 3 and primary 1, the ranks 0, 1, 2 become 0x80000000, 1, 2. The primary is therefore
            // merged last and its values overwrite those of the joined feeds.
            keyed_rows[i] = {total_order_key(rows[i].time_ms), rows[i].boat_id == primary ? rank | 0x80000000u : rank,
                             static_cast<uint64_t>(i)};
        }
        sort_expedition_rows(keyed_rows);
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) order[i] = keyed_rows[i].index;
        keyed_rows = {};

        std::unordered_map<std::string, std::vector<int64_t>> source_keys;  // boat -> key id -> source key id
        std::vector<ExpeditionRow> merged;
        merged.reserve(rows.size());
        // Rows of one time key are adjacent once sorted: the merge index needs only the current run.
        std::vector<std::pair<const std::string*, std::size_t>> run;
        int64_t run_key = 0;
        for (const std::size_t i : order) {
            ExpeditionRow& row = rows[i];
            // A joined row is relabelled as the primary boat. Its values stay under their plain
            // keys, where a primary row may overwrite them, and are copied under source keys,
            // where they survive. A speed of 6.1 from boat 2 becomes both sog and
            // expedition_source_2_sog.
            if (std::binary_search(out.joined.begin(), out.joined.end(), row.boat_id)) {
                std::vector<int64_t>& cache = source_keys[row.boat_id];
                // The count is taken before the loop because expedition_set appends to the same
                // vector; without it the new source entries would be visited and copied too.
                const std::size_t count = row.values.size();
                for (std::size_t v = 0; v < count; ++v) {
                    const uint32_t k = row.values[v].first;
                    // -1 marks a source key whose id has not been looked up yet, so the name is
                    // built once per boat and key.
                    if (cache.size() <= k) cache.resize(k + 1, -1);
                    if (cache[k] < 0) cache[k] = keys.id("expedition_source_" + row.boat_id + "_" + keys.name(k));
                    expedition_set(row, static_cast<uint32_t>(cache[k]), row.values[v].second);
                }
                // The feed's own position survives just as a source value. Left in place, it would
                // stand in for the primary's position at times when the primary has no row.
                expedition_erase(row, lat_key);
                expedition_erase(row, lon_key);
                // This must follow the cache lookup and the building of the source names, which
                // need the old boat id.
                row.boat_id = primary;
            }
            const int64_t tk = expedition_time_key(row.time_ms);
            if (run.empty() || tk != run_key) {
                run.clear();
                run_key = tk;
            }
            const auto held = std::find_if(run.begin(), run.end(), [&](const auto& e) { return *e.first == row.boat_id; });
            // A second row for the same boat and millisecond is folded into the first; shared keys
            // take the later value and other keys are added.
            if (held != run.end()) {
                ExpeditionRow& into = merged[held->second];
                for (const auto& [k, v] : row.values) expedition_set(into, k, v);
                continue;
            }
            merged.push_back(std::move(row));
            run.emplace_back(&merged.back().boat_id, merged.size() - 1);
        }
        // The run keeps pointers into `merged`, whose storage was reserved for every row.
        rows = std::move(merged);

        // A joined feed can have times at which the primary recorded nothing, which leaves merged
        // rows without a position. The alignment step fills these in from the primary's other
        // rows.
        if (!out.joined.empty()) {
            std::vector<MotionSample> records;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const ExpeditionRow& r = rows[i];
                if (r.boat_id != primary) continue;
                MotionSample s;
                if (const double* v = expedition_find(r, lat_key)) s.latitude = {true, *v};
                if (const double* v = expedition_find(r, lon_key)) s.longitude = {true, *v};
                if (const double* v = expedition_find(r, sog_key)) s.sog = {true, *v};
                if (const double* v = expedition_find(r, cog_key)) s.cog = {true, *v};
                // A constant; the alignment result is read back just for its latitude and
                // longitude.
                s.heel = {true, 0.0};
                // Leads each aligned sample back to its row, since the result is a separate list.
                s.input_index = i;
                s.time_ms = expedition_time_key(r.time_ms);
                records.push_back(s);
            }
            const uint32_t interpolated_key = keys.id("expedition_position_interpolated");
            const MotionAlignmentResult aligned = align_motion_samples(std::move(records), 0, 5000);
            for (const MotionSample& s : aligned.rows) {
                if (!s.latitude.present || !s.longitude.present) continue;
                ExpeditionRow& r = rows[s.input_index];
                // Recorded positions are left alone. A row missing either coordinate gets both
                // from the alignment, plus the mark that they were interpolated.
                if (expedition_find(r, lat_key) == nullptr || expedition_find(r, lon_key) == nullptr) {
                    expedition_set(r, lat_key, s.latitude.value);
                    expedition_set(r, lon_key, s.longitude.value);
                    expedition_set(r, interpolated_key, 1.0);
                }
            }
        }
    }

    // Per-key facts, now that every key is known ("pitch" and "heel" may come from trim and roll).
    keys.id("pitch");
    keys.id("heel");
    // The arrays below are indexed by key id without a bounds check, so no new id may be created
    // from here to the end of this function.
    const std::size_t key_count = keys.size();
    std::vector<uint8_t> bearing(key_count), source(key_count);
    std::vector<float> gain(key_count, 1.0f);
    for (uint32_t k = 0; k < key_count; ++k) {
        const std::string& name = keys.name(k);
        bearing[k] = is_expedition_bearing_key(name);
        source[k] = name.rfind("expedition_source_", 0) == 0;
        // A key without a configured gain keeps the factor 1.
        if (const auto g = gains.find(name); g != gains.end()) gain[k] = g->second;
    }
    const std::optional<uint32_t> tm_key = keys.find("tm_to_gun"), heel_key = keys.find("heel"),
                                  pitch_key = keys.find("pitch"), trim_key = keys.find("trim"),
                                  roll_key = keys.find("roll"), port_lat_key = keys.find("port_start_lat"),
                                  port_lon_key = keys.find("port_start_lon"), stbd_lat_key = keys.find("stbd_start_lat"),
                                  stbd_lon_key = keys.find("stbd_start_lon"),
                                  interpolated_key = keys.find("expedition_position_interpolated");
    const auto is_key = [](const std::optional<uint32_t>& a, uint32_t k) { return a && *a == k; };

    std::unordered_map<std::string, std::size_t> state_of;
    for (ExpeditionRow& row : rows) {
        auto [slot, fresh] = state_of.try_emplace(row.boat_id, out.states.size());
        if (fresh) {
            out.order.push_back(row.boat_id);
            out.states.emplace_back();
        }
        ExpeditionBoatState& st = out.states[slot->second];
        if (st.carried.size() < key_count) {
            st.carried.resize(key_count, 0.0);
            st.has.resize(key_count, 0);
        }
        const double t = row.time_ms;
        // A step back in time or a gap above five minutes makes the carried values stale, so all
        // are forgotten. A gap of exactly 300000 ms still keeps them.
        if (st.last_time && (t < *st.last_time || t - *st.last_time > kExpeditionCarryResetMs)) {
            std::fill(st.has.begin(), st.has.end(), 0);
        }
        // Tests presence, not validity: a row with an invalid position counts as skipped further
        // down, not as metadata. Interpolated positions count as present.
        const bool has_position = expedition_find(row, lat_key) != nullptr && expedition_find(row, lon_key) != nullptr;
        // In a flat file, a positioned row without its own speed or course must not inherit old
        // ones. Dropping them lets derive_expedition_motion compute them from the positions. Keyed
        // files keep carrying them.
        if (flat && has_position) {
            if (expedition_find(row, sog_key) == nullptr) st.has[sog_key] = 0;
            if (expedition_find(row, cog_key) == nullptr) st.has[cog_key] = 0;
        }
        std::optional<double> tm_to_gun;
        for (auto& [k, v] : row.values) {
            if (source[k] && std::isfinite(v)) {
                if (st.source_series.size() <= k) st.source_series.resize(k + 1);
                st.source_series[k].emplace_back(t, static_cast<float>(v));
            }
            if (is_key(tm_key, k)) tm_to_gun = v;
            // The sign of heel is reversed in the row itself: 12 becomes -12. Source copies such
            // as expedition_source_2_heel have other ids and keep the recorded sign.
            if (is_key(heel_key, k)) v = -v;
        }
        // Trim stands in for pitch just when the header has no pitch column and the row holds
        // none. The value is copied into the call, so the pointer is not read after the row grows.
        if (!parsed.header_has_pitch && trim_key && expedition_find(row, *pitch_key) == nullptr) {
            if (const double* trim = expedition_find(row, *trim_key)) expedition_set(row, *pitch_key, *trim);
        }
        if (!parsed.header_has_heel && roll_key && expedition_find(row, *heel_key) == nullptr) {
            // Negated here because the loop that reverses heel has already run. Adding it before
            // that loop would reverse the sign twice.
            if (const double* roll = expedition_find(row, *roll_key)) expedition_set(row, *heel_key, -*roll);
        }
        for (const auto& [k, v] : row.values) {
            // The time to the gun and the start line ends describe the race and not a moment of
            // sailing, so they stay out of the carried values and become metadata. For each line
            // end coordinate the last value wins.
            if (is_key(tm_key, k)) continue;
            if (is_key(port_lat_key, k)) {
                st.port_lat = v;
            } else if (is_key(port_lon_key, k)) {
                st.port_lon = v;
            } else if (is_key(stbd_lat_key, k)) {
                st.stbd_lat = v;
            } else if (is_key(stbd_lon_key, k)) {
                st.stbd_lon = v;
            } else {
                // Bearings are brought into one turn, so -5 is carried as 355. A value that is not
                // finite replaces the earlier one as well, and the key stays out of the samples
                // until a finite value arrives.
                st.carried[k] = bearing[k] ? expedition_wrap(v, 360.0) : v;
                st.has[k] = 1;
            }
        }
        // The first finite countdown fixes the start for this boat and later ones are ignored. It
        // is in seconds: at t = 1000000 ms a value of 90 gives 1090000.
        if (!st.race_start_time && tm_to_gun && std::isfinite(*tm_to_gun)) {
            st.race_start_time = std::round(t + 1000.0 * *tm_to_gun);
        }
        st.last_time = t;
        // A row without a position gives no sample, but its values have already been carried and
        // show up in the samples after it.
        if (!has_position) {
            saturating_increment(out.metadata_rows);
            continue;
        }
        if (!st.has[lat_key] || !st.has[lon_key] || !std::isfinite(t) ||
            !expedition_valid_position(st.carried[lat_key], st.carried[lon_key])) {
            saturating_increment(out.skipped_invalid_core_rows);
            // Cleared here too, or the mark of a skipped row would pass to the next sample.
            if (interpolated_key) st.has[*interpolated_key] = 0;
            continue;
        }
        ExpeditionSample sample;
        sample.time_ms = t;
        sample.lat = st.carried[lat_key];
        sample.lon = st.carried[lon_key];
        sample.first = st.sample_values.size();
        // A sample is a snapshot of every carried finite value, not just those of its own row.
        // Latitude and longitude are left out because the sample has fields for them.
        for (std::size_t k = 0; k < st.carried.size(); ++k) {
            if (!st.has[k] || k == lat_key || k == lon_key || !std::isfinite(st.carried[k])) continue;
            // The gain goes on the copy. Applied to the carried value, it would be multiplied in
            // again with each further sample. A bearing can leave the circle here, so it is
            // wrapped once more: 350 with gain 1.1 is 385 and becomes 25.
            double v = st.carried[k] * static_cast<double>(gain[k]);
            if (bearing[k]) v = expedition_wrap(v, 360.0);
            st.sample_values.emplace_back(static_cast<uint32_t>(k), static_cast<float>(v));
        }
        sample.count = static_cast<uint32_t>(st.sample_values.size() - sample.first);
        st.samples.push_back(sample);
        saturating_increment(out.parsed_rows);
        // The interpolation mark belongs to its own row: later samples with recorded positions
        // are not interpolated.
        if (interpolated_key) st.has[*interpolated_key] = 0;
    }

    std::vector<ExpeditionRow>().swap(rows);  // every value now lives in the samples
    // The counters cover all boats, including those dropped below for having no samples.
    ExpeditionBoats kept;
    kept.joined = std::move(out.joined);
    kept.parsed_rows = out.parsed_rows;
    kept.metadata_rows = out.metadata_rows;
    kept.skipped_invalid_core_rows = out.skipped_invalid_core_rows;
    for (std::size_t b = 0; b < out.states.size(); ++b) {
        if (out.states[b].samples.empty()) continue;
        derive_expedition_motion(out.states[b], sog_key, cog_key);
        kept.order.push_back(std::move(out.order[b]));
        kept.states.push_back(std::move(out.states[b]));
    }
    return kept;
}

// JSON has no NaN or infinity, so these become null just like a missing value.
json::Value expedition_optional_number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json::Value::floating(*v) : json::Value();
}

json::Value expedition_log_version_value(const ExpeditionSignature& sig) {
    return sig.log_version ? json::Value::string(*sig.log_version) : json::Value();
}

// Takes headerTitle first, then logName; a value that is not a string or is blank after trimming
// is passed over.
std::string expedition_title(const std::optional<json::Value>& patch) {
    if (patch && patch->is_object()) {
        for (const char* key : {"headerTitle", "logName"}) {
            const json::Value* v = patch->find(key);
            if (v != nullptr && v->is_string()) {
                const std::string_view t = trim_text(v->as_string());
                if (!t.empty()) return std::string(t);
            }
        }
    }
    return "No Title";
}

json::Value expedition_metadata_patch(const ExpeditionSignature& sig, const ExpeditionBoatState& st,
                                      const std::optional<std::string>& boat_id) {
    json::Value m = json::Value::object();
    m.set("fileSource", json::Value::string(std::string(sig.label()) + " " + sig.version));
    m.set("sourceFormat", json::Value::string(std::string(sig.subtype())));
    m.set("expeditionSubtype", json::Value::string(std::string(sig.subtype())));
    m.set("expeditionVersion", json::Value::string(sig.version));
    m.set("expeditionLogVersion", expedition_log_version_value(sig));
    m.set("isExpeditionCsv", json::Value::boolean(true));
    m.set("raceStartTime", expedition_optional_number(st.race_start_time));
    m.set("portStartLat", expedition_optional_number(st.port_lat));
    m.set("portStartLon", expedition_optional_number(st.port_lon));
    m.set("stbdStartLat", expedition_optional_number(st.stbd_lat));
    m.set("stbdStartLon", expedition_optional_number(st.stbd_lon));
    // An id that is not a whole number, or a file without boat ids, gives a null boat number.
    const std::optional<int64_t> number = boat_id ? text::parse_signed_decimal(*boat_id) : std::nullopt;
    m.set("boatNumber", number ? json::Value::signed_integer(*number) : json::Value());
    return m;
}

json::Value expedition_header_metadata(const std::optional<json::Value>& patch, const std::string& title,
                                       const std::optional<std::string>& boat_id) {
    json::Value m = json::Value::object();
    if (patch && patch->is_object()) {
        // The caller's entries go in first, so the title and boat number set below replace entries
        // of the same name.
        for (const json::Member& entry : patch->members()) m.set(entry.first, entry.second);
    }
    m.set("logName", json::Value::string(title));
    m.set("headerTitle", json::Value::string(title));
    // Passed just for split files; otherwise a boat number supplied by the caller is kept.
    if (boat_id) {
        if (const std::optional<int64_t> number = text::parse_signed_decimal(*boat_id)) {
            m.set("boatNumber", json::Value::signed_integer(*number));
        }
    }
    return m;
}

// A joined feed's key that becomes a change series: the points at the boat's sample times.
struct ExpeditionJoinedSeries {
    uint32_t key_id = 0;
    // The three vectors run in parallel: sample position, time and value of each point.
    std::vector<uint32_t> idx;
    std::vector<double> ts;
    std::vector<float> vals;
};

// The joined feeds' keys, byte order, with at least one point at a sample time of the boat.
std::vector<ExpeditionJoinedSeries> expedition_joined_series(const ExpeditionBoatState& st, const ExpeditionKeys& keys) {
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < st.source_series.size(); ++k) {
        if (!st.source_series[k].empty()) ids.push_back(k);
    }
    std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return keys.name(a) < keys.name(b); });
    // The searches below need these times in rising order, which derive_expedition_motion has
    // ensured by sorting the samples.
    std::vector<double> times;
    times.reserve(st.samples.size());
    for (const ExpeditionSample& s : st.samples) times.push_back(s.time_ms);
    const auto earlier = [](double a, double b) { return total_order_compare(a, b) < 0; };
    std::vector<ExpeditionJoinedSeries> out;
    for (const uint32_t k : ids) {
        ExpeditionJoinedSeries series;
        series.key_id = k;
        auto from = times.begin();
        double previous = -INFINITY;
        for (const auto& [t, v] : st.source_series[k]) {
            if (earlier(t, previous)) from = times.begin();  // points are in time order; this is a guard
            previous = t;
            // Each search starts where the last one ended, because the points are in time order
            // too.
            const auto at = std::lower_bound(from, times.end(), t, earlier);
            from = at;
            // A point is kept just when a sample has exactly its time. With samples at 1000 and
            // 2000, a point at 1500 is dropped and one at 2000 gets index 1.
            if (at == times.end() || total_order_compare(*at, t) != 0) continue;
            const std::size_t row = std::min<std::size_t>(static_cast<std::size_t>(at - times.begin()), times.size() - 1);
            series.idx.push_back(saturating_cast<uint32_t>(std::min<std::size_t>(row, INT32_MAX)));
            series.ts.push_back(t);
            series.vals.push_back(v);
        }
        if (!series.idx.empty()) out.push_back(std::move(series));
    }
    return out;
}

// The joined feeds' values as change-based series in place of dense columns.
void convert_joined_sources_to_change_series(NativeParsedImport& log, std::vector<ExpeditionJoinedSeries> joined,
                                             const ExpeditionKeys& keys) {
    for (ExpeditionJoinedSeries& series : joined) {
        const std::string& key = keys.name(series.key_id);
        // The key must stay in the schema although its dense column goes away, so it is added if
        // it is not there yet.
        if (std::find(log.schema_columns.begin(), log.schema_columns.end(), key) == log.schema_columns.end()) {
            log.schema_columns.push_back(key);
        }
        log.value_columns.erase(std::remove_if(log.value_columns.begin(), log.value_columns.end(),
                                               [&](const sw2::Sw2ValueColumnBytes& c) { return c.key == key; }),
                                log.value_columns.end());
        log.storage_mode_by_key[key] = "change";
        log.change_series.push_back(pack_native_import_column(key, series.idx, series.ts, series.vals));
    }
}

// The samples as telemetry rows, without the keys that become change series (their dense
// columns would be dropped again).
std::vector<ParsedTelemetryRow> expedition_telemetry_rows(const ExpeditionBoatState& st, const ExpeditionKeys& keys,
                                                          const std::vector<ExpeditionJoinedSeries>& joined,
                                                          uint32_t sog_key, uint32_t cog_key) {
    std::vector<uint8_t> skip(keys.size(), 0);
    for (const ExpeditionJoinedSeries& series : joined) skip[series.key_id] = 1;
    std::vector<ParsedTelemetryRow> rows;
    rows.reserve(st.samples.size());
    for (const ExpeditionSample& s : st.samples) {
        ParsedTelemetryRow r;
        r.time_ms = s.time_ms;
        r.lat = s.lat;
        r.lon = s.lon;
        // Two extra places for the derived speed and course.
        r.values.reserve(s.count + 2);
        for (uint64_t i = s.first; i < s.first + s.count; ++i) {
            const auto& [k, v] = st.sample_values[i];
            if (!skip[k]) r.values.emplace_back(keys.name(k), v);
        }
        if (!std::isnan(s.derived_sog)) r.values.emplace_back(keys.name(sog_key), s.derived_sog);
        if (!std::isnan(s.derived_cog)) r.values.emplace_back(keys.name(cog_key), s.derived_cog);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

// Reads the file, builds the boats and turns them into logs. Fails when reading fails, when no
// boat has a sample, or when any one log cannot be built; no partial result is returned.
Result<ExpeditionLogs> build_expedition_logs(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                             const std::optional<json::Value>& metadata_patch,
                                             const GainByKey& add_gain_by_key) {
    auto read = read_expedition_rows(bytes);
    if (!read) return err(std::move(read).error());
    ExpeditionParsedRows& parsed = *read;
    const uint32_t source_data_rows = parsed.source_data_rows;
    ExpeditionBoats boats = build_expedition_boats(parsed, add_gain_by_key);
    if (boats.states.empty()) return err(std::string("No valid Expedition telemetry rows found."));
    ExpeditionLogs out;
    // Moved out after build_expedition_boats, which reads the signature to tell flat files from
    // keyed ones. The key table stays in parsed and is still needed below.
    out.signature = std::move(parsed.signature);
    const ExpeditionSignature& sig = out.signature;

    json::Value& diagnostics = out.diagnostics;
    diagnostics = json::Value::object();
    diagnostics.set("sourceDataRows", json::Value::unsigned_integer(source_data_rows));
    diagnostics.set("parsedRows", json::Value::unsigned_integer(boats.parsed_rows));
    diagnostics.set("skippedInvalidCoreRows", json::Value::unsigned_integer(boats.skipped_invalid_core_rows));
    diagnostics.set("metadataRows", json::Value::unsigned_integer(boats.metadata_rows));
    diagnostics.set("splitBoats", json::Value::unsigned_integer(boats.states.size()));
    json::Array joined;
    for (const std::string& id : boats.joined) joined.push_back(json::Value::string(id));
    diagnostics.set("joinedSourceIds", json::Value::array(std::move(joined)));
    // Repeats kExpeditionJoinToleranceM as a whole number; change both together.
    diagnostics.set("joinPositionToleranceMeters", json::Value::unsigned_integer(25));
    diagnostics.set("joinConflictPolicy",
                    json::Value::string("primary source wins; secondary fields retained as expedition_source_ID_KEY"));
    diagnostics.set("expeditionSubtype", json::Value::string(std::string(sig.subtype())));
    diagnostics.set("expeditionVersion", json::Value::string(sig.version));
    diagnostics.set("expeditionLogVersion", expedition_log_version_value(sig));
    out.title = expedition_title(metadata_patch);
    // Counts the boats left after joining: a keyed file with boats 1 and 2 gives a single log if
    // boat 2 was joined to boat 1.
    out.split = sig.keyed && boats.states.size() >= 2;

    const std::size_t count = out.split ? boats.states.size() : 1;
    for (std::size_t b = 0; b < count; ++b) {
        ExpeditionBoatState& st = boats.states[b];
        // The id goes into the parser metadata of every keyed log, but into the header metadata
        // just when the file is split.
        const std::optional<std::string> boat_id =
            sig.keyed ? std::optional<std::string>(boats.order[b]) : std::nullopt;
        const std::string log_title = out.split ? out.title + " - Boat " + boats.order[b] : out.title;
        CanonicalColumnarInput input;
        input.provider_id = kExpeditionProvider;
        input.file_name = std::string(file_name);
        input.file_source_label = std::string(out.split ? "Expedition Keyed CSV" : sig.label());
        input.parser_meta = expedition_metadata_patch(sig, st, boat_id);
        input.metadata_patch = expedition_header_metadata(metadata_patch, log_title, out.split ? boat_id : std::nullopt);
        input.parser_diagnostics = diagnostics;
        input.rows_ordered = true;  // sorted by time, and no sample sits at 0, 0
        // The series and the telemetry rows are both taken from the samples, so they must be built
        // before the samples are released below.
        std::vector<ExpeditionJoinedSeries> joined = expedition_joined_series(st, parsed.keys);
        std::vector<ParsedTelemetryRow> telemetry = expedition_telemetry_rows(
            st, parsed.keys, joined, *parsed.keys.find("sog"), *parsed.keys.find("cog"));
        out.rows += st.samples.size();
        // Swapping with an empty vector gives the memory back before the columns are built, so a
        // large log is not held in both forms.
        std::vector<ExpeditionSample>().swap(st.samples);
        std::vector<std::pair<uint32_t, float>>().swap(st.sample_values);
        auto log = build_canonical_columnar(std::move(input), std::move(telemetry));
        if (!log) return err(std::move(log).error());
        convert_joined_sources_to_change_series(*log, std::move(joined), parsed.keys);
        // Sorted after the conversion, which can append keys.
        std::sort(log->schema_columns.begin(), log->schema_columns.end());
        out.logs.push_back(std::move(log).value());
        out.boat_ids.push_back(boats.order[b]);
    }
    return out;
}

// One log is finalized and returned directly. Several are finalized one by one and collected as
// split outputs under a shared summary, and an error in any of them fails the whole import.
Result<NativeImportSourceResult> parse_expedition_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> metadata_patch,
                                                         std::optional<std::string> payload_mode,
                                                         const GainByKey& add_gain_by_key, double now_ms) {
    auto built = build_expedition_logs(bytes, file_name, metadata_patch, add_gain_by_key);
    // The logs already hold their own copy of these entries, so the patch can be released before
    // finalizing.
    metadata_patch.reset();
    if (!built) return err(std::move(built).error());
    ExpeditionLogs& logs = *built;
    // The first log exists, because a file without samples has already returned an error.
    if (!logs.split) return finalize_native_import(kExpeditionProvider, std::move(logs.logs[0]), payload_mode, now_ms);
    const ExpeditionSignature& sig = logs.signature;
    NativeImportSourceResult combined;
    for (NativeParsedImport& log : logs.logs) {
        auto finalized = finalize_native_import(kExpeditionProvider, std::move(log), payload_mode, now_ms);
        if (!finalized) return err(std::move(finalized).error());
        combined.split_outputs.push_back(import_header_metadata(std::move(finalized).value(), "expedition_boat"));
    }
    combined.native = true;
    combined.provider_id = kExpeditionProvider;
    // The combined metadata holds what the boats share; boat numbers and start data stay with each
    // split output.
    combined.meta = json::Value::object();
    combined.meta.set("headerTitle", json::Value::string(logs.title));
    combined.meta.set("fileSource", json::Value::string("Expedition Keyed CSV"));
    combined.meta.set("expeditionSubtype", json::Value::string(std::string(sig.subtype())));
    combined.meta.set("expeditionVersion", json::Value::string(sig.version));
    combined.meta.set("expeditionLogVersion", expedition_log_version_value(sig));
    combined.summary = json::Value::object();
    combined.summary.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    combined.summary.set("rows", json::Value::unsigned_integer(logs.rows));
    combined.diagnostics = std::move(logs.diagnostics);
    return combined;
}

}  // namespace tillerwise::core::imports
