/*
 * Estimates the wind direction for a selection by turning the selected rows of the resident logs
 * into track, heel and wind angle samples and passing them to the wind estimator. Rows are read in
 * blocks and walked twice, first to count, hash and check order, then to collect. The collected
 * evidence goes into a snapshot held in one session cache slot, and the finished recommendation
 * into a second slot that is valid just for that snapshot and one anchor. Columns must be hydrated
 * before anything is read or compared, which the two entry points taking a selection result do
 * themselves.
 */
#include "analyses/analysis_control/swd_recommendation.hpp"

#include "analyses/analysis_control/swd_sources.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

namespace tillerwise::core::analyses {

using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::operation_timing_stage;

// The standard 64-bit FNV-1a parameters. Changing either one changes the fingerprints.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Takes the low byte first by shifting, so the result does not depend on the byte order of the
// machine. The word 0x0102 feeds 02, then 01, then six zero bytes. The multiplication wraps modulo
// 2^64, as the hash requires.
void fnv_word(uint64_t& hash, uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (word >> (8 * i)) & 0xffu;
        hash *= kFnvPrime;
    }
}

// Works on the bit pattern, not the numeric value: 0.0 and -0.0 differ, while a NaN matches
// another NaN with the same bits. Both the hash and the anchor comparison in
// recommend_interval_swd depend on this.
uint64_t fnv_double(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Null when the id has no handle or the handle has no log; callers skip such an entry instead of
// failing.
const ResidentLeanLog* swd_resolve(const CoreSession& session, const std::string& log_id) {
    auto handle = session.handle_for_log_id(log_id);
    return handle ? session.log(*handle) : nullptr;
}

void swd_stage(std::vector<calculation_timing::OperationTimingStage>& stages, std::string_view name,
               std::vector<std::string> values, std::string_view accounting, uint64_t rows, double ms) {
    stages.push_back(operation_timing_stage(name, std::move(values), std::nullopt, accounting, rows, ms));
}

// FNV-1a 64 over the little-endian bytes of each sample's words, in the order they are fed.
class SwdEvidenceHash {
public:
    // The boat index is widened through a signed type, so a negative index is sign-extended the
    // same way on each platform. Field order is part of the fingerprint.
    void add(const wind::SwdTrackSample& s) {
        fnv_word(hash_, fnv_double(s.ts_ms));
        fnv_word(hash_, fnv_double(s.speed_kn));
        fnv_word(hash_, fnv_double(s.course_deg));
        fnv_word(hash_, static_cast<uint64_t>(static_cast<int64_t>(s.boat_index)));
    }
    // The heel policy is not hashed, so two samples that differ just in policy give the same
    // fingerprint.
    void add(const wind::SwdHeelSample& s) {
        fnv_word(hash_, fnv_double(s.ts_ms));
        fnv_word(hash_, fnv_double(s.heel_deg));
        fnv_word(hash_, static_cast<uint64_t>(static_cast<int64_t>(s.boat_index)));
    }
    void add(const wind::SwdWindAngleSample& s) {
        fnv_word(hash_, fnv_double(s.ts_ms));
        fnv_word(hash_, fnv_double(s.awa_deg));
        fnv_word(hash_, static_cast<uint64_t>(static_cast<int64_t>(s.boat_index)));
    }
    // Runs from the top four bits down to the lowest, which keeps leading zeros and so a fixed
    // width of 16 digits.
    std::string text() const {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out = "fnv1a64:";
        for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(hash_ >> shift) & 0xfu]);
        return out;
    }

private:
    uint64_t hash_ = kFnvOffsetBasis;
};

// The source columns of the selected rows, read a block of rows at a time (NaN where a row has
// no finite value, as has_finite_value_at reads it; NaN for a column the log does not have).
struct SwdRowBlock {
    // Bounds the memory of a walk whatever the size of the selection: five buffers of 4096 doubles
    // take 160 KiB.
    static constexpr std::size_t kRows = 4096;
    std::size_t rows = 0;
    int32_t boat = 0;
    uint8_t heel_policy = wind::kSwdHeelUnusable;
    std::vector<double> time, speed, heading, heel, wind_angle;
};

// Writes the first `rows` entries and leaves the tail of `out` as the previous block left it, so a
// reader must stop at block.rows. `out` must already hold at least that many entries.
void swd_read_block(const ResidentMetricColumn* column, uint64_t start, std::size_t rows, std::vector<double>& out) {
    const std::span<double> span(out.data(), rows);
    if (column == nullptr) {
        std::fill(span.begin(), span.end(), std::numeric_limits<double>::quiet_NaN());
    } else {
        read_column_values_or_nan(*column, start, span);
    }
}

// Calls `visit(block)` for every block of every span's rows, spans clipped to the log's rows,
// logs in the order of `intervals` (the boat is that position).
template <typename Visit>
void visit_swd_blocks(const CoreSession& session, const std::vector<selection::SelectionLogIntervals>& intervals,
                      Visit&& visit) {
    // One block is refilled for the whole walk; a visitor must copy what it wants to keep, since
    // the next call overwrites it.
    SwdRowBlock block;
    for (std::vector<double>* v : {&block.time, &block.speed, &block.heading, &block.heel, &block.wind_angle}) {
        v->resize(SwdRowBlock::kRows);
    }
    for (std::size_t position = 0; position < intervals.size(); ++position) {
        const selection::SelectionLogIntervals& entry = intervals[position];
        const ResidentLeanLog* log = swd_resolve(session, entry.log_id);
        // A log that does not resolve still uses up its position. With three entries and the
        // second one missing, the boats are 0 and 2, so boat numbers keep matching `intervals`.
        if (log == nullptr) continue;
        block.boat = static_cast<int32_t>(std::min<std::size_t>(position, 2147483647u));
        const SwdSourceColumns cols = swd_source_columns(*log);
        block.heel_policy = cols.heel_policy;
        for (const SelectionIntervalRun& run : entry.intervals) {
            // For a run of rows 4000 to 12000 in a log of 10000 rows, end becomes 10000 and the
            // blocks hold 4096, 4096 and 1904 rows. A run that starts at or past the end yields no
            // block.
            const uint64_t end = std::min(run.end_index_exclusive, log->length);
            for (uint64_t row = run.start_index; row < end; row += block.rows) {
                block.rows = static_cast<std::size_t>(std::min<uint64_t>(end - row, SwdRowBlock::kRows));
                swd_read_block(cols.time, row, block.rows, block.time);
                swd_read_block(cols.speed, row, block.rows, block.speed);
                swd_read_block(cols.heading, row, block.rows, block.heading);
                swd_read_block(cols.heel, row, block.rows, block.heel);
                swd_read_block(cols.wind_angle, row, block.rows, block.wind_angle);
                visit(static_cast<const SwdRowBlock&>(block));
            }
        }
    }
}

}  // namespace

// The three lists are hashed one after another, with no lengths or separators between them. To
// match the value from collect_swd_source_samples, `heel` needs one sample per row, including the
// NaN ones.
std::string swd_evidence_fingerprint(const std::vector<wind::SwdTrackSample>& track,
                                     const std::vector<wind::SwdHeelSample>& heel,
                                     const std::vector<wind::SwdWindAngleSample>& wind_angle) {
    SwdEvidenceHash hash;
    for (const wind::SwdTrackSample& s : track) hash.add(s);
    for (const wind::SwdHeelSample& s : heel) hash.add(s);
    for (const wind::SwdWindAngleSample& s : wind_angle) hash.add(s);
    return hash.text();
}

// Walks the rows twice through visit_swd_blocks. Both walks must see the same columns in the same
// order, because the first one's counts, hash and order check are used by the second.
SwdSamples collect_swd_source_samples(const CoreSession& session,
                                      const std::vector<selection::SelectionLogIntervals>& intervals,
                                      uint64_t total_selected_rows, bool fingerprint, bool resample) {
    // The finite heel and wind angle samples are counted first, so each list is allocated once.
    // The fingerprint hashes every track sample, then every row's heel, then the wind angles:
    // the track part is fed while counting and the heel part while collecting.
    SwdEvidenceHash hash;
    uint64_t heel_rows = 0;
    uint64_t wind_angle_rows = 0;
    // Whether the valid track samples run in boat and time order, so that they can be resampled
    // as they come.
    wind::SwdTrackOrder order;
    // Rows with missing values enter the hash and the order check too, so that the fingerprint
    // covers the gaps as well as the readings.
    visit_swd_blocks(session, intervals, [&](const SwdRowBlock& b) {
        const bool heel_usable = b.heel_policy != wind::kSwdHeelUnusable;
        for (std::size_t i = 0; i < b.rows; ++i) {
            if (heel_usable && std::isfinite(b.heel[i])) ++heel_rows;
            if (std::isfinite(b.wind_angle[i])) ++wind_angle_rows;
            const wind::SwdTrackSample t{b.time[i], b.speed[i], b.heading[i], b.boat};
            if (fingerprint) hash.add(t);
            if (resample) order.add(t);
        }
    });
    wind::SwdTrackResampler resampler;
    // Rows can be fed straight to the resampler just when the first walk found them in order.
    // Otherwise the whole track is collected and resampled after the walk.
    const bool streamed = resample && order.ordered();
    if (streamed) resampler.reserve(static_cast<std::size_t>(order.seconds()));
    // Limits the advance reservation to 2^28 entries, so a huge row count cannot ask for an
    // extreme allocation up front. It does not limit the data: the lists can still grow past it.
    const auto capped = [](uint64_t rows) {
        return static_cast<std::size_t>(std::min<uint64_t>(rows, uint64_t{1} << 28));
    };
    SwdSamples out;
    if (!streamed) out.track.reserve(capped(total_selected_rows));
    out.heel.reserve(capped(heel_rows));
    out.wind_angle.reserve(capped(wind_angle_rows));
    visit_swd_blocks(session, intervals, [&](const SwdRowBlock& b) {
        const bool heel_usable = b.heel_policy != wind::kSwdHeelUnusable;
        for (std::size_t i = 0; i < b.rows; ++i) {
            const double ts = b.time[i];
            if (streamed) {
                resampler.add({ts, b.speed[i], b.heading[i], b.boat});
            } else {
                out.track.push_back({ts, b.speed[i], b.heading[i], b.boat});
            }
            const double heel = b.heel[i];
            // heel_logged records that a finite heel exists even when the class's policy keeps it
            // out of the samples, so the estimator can tell unused heel from absent heel.
            if (std::isfinite(heel)) {
                out.heel_logged = true;
                if (heel_usable) out.heel.push_back({ts, heel, b.boat, b.heel_policy});
            }
            // Hashed for each row, finite or not and whatever the policy, unlike the heel list,
            // which holds just the usable finite angles.
            if (fingerprint) hash.add(wind::SwdHeelSample{ts, heel, b.boat});
            if (std::isfinite(b.wind_angle[i])) out.wind_angle.push_back({ts, b.wind_angle[i], b.boat});
        }
    });
    // Wind angles come last in the hash, so they have to wait until the heel of the final row has
    // been fed.
    if (fingerprint) {
        for (const wind::SwdWindAngleSample& s : out.wind_angle) hash.add(s);
        out.fingerprint = hash.text();
    }
    if (streamed) {
        out.seconds = resampler.finish();
    } else if (resample) {
        out.seconds = wind::resample_swd_track(out.track);
        out.track = {};
    }
    return out;
}

// Averages directions as vectors, first within a log and then across logs, because plain averaging
// breaks at north: 350 and 10 degrees must give about 0, not 180.
std::optional<double> swd_sail_gp_fleet_direction(const CoreSession& session,
                                                  const std::vector<selection::SelectionLogIntervals>& intervals) {
    constexpr double kRad = std::numbers::pi / 180.0;
    double fleet_sin = 0;
    double fleet_cos = 0;
    uint64_t logs = 0;
    for (const selection::SelectionLogIntervals& entry : intervals) {
        const ResidentLeanLog* log = swd_resolve(session, entry.log_id);
        if (log == nullptr || !log->metadata.is_sail_gp_csv || entry.intervals.empty()) continue;
        const ResidentMetricColumn* twd = log->metric_by_key("twd_sgp_deg");
        if (twd == nullptr) continue;
        double s = 0;
        double c = 0;
        uint64_t n = 0;
        BlockedColumnReader values(twd);
        for (const SelectionIntervalRun& run : entry.intervals) {
            const uint64_t end = std::min(run.end_index_exclusive, log->length);
            for (uint64_t row = run.start_index; row < end; ++row) {
                const double v = values.at(row);
                if (!std::isfinite(v)) continue;
                const double a = wind::swd_mod360(v) * kRad;
                s += std::sin(a);
                c += std::cos(a);
                ++n;
            }
        }
        // Opposite directions cancel: rows at 0 and 180 degrees leave a vector of about 1e-16,
        // below the limit of 2e-12 for n = 2, and the log is skipped. The negated comparison also
        // rejects a NaN length.
        if (n == 0 || !(std::hypot(s, c) > static_cast<double>(n) * 1e-12)) continue;
        const double direction = std::atan2(s, c);
        // Adds a vector of length one for the log, so a log with a million rows weighs no more
        // than one with ten.
        fleet_cos += std::cos(direction);
        fleet_sin += std::sin(direction);
        ++logs;
    }
    // The same cancellation test across logs; two logs pointing in opposite directions give no
    // fleet direction.
    if (logs == 0 || !(std::hypot(fleet_sin, fleet_cos) > static_cast<double>(logs) * 1e-12)) return std::nullopt;
    return wind::swd_mod360(std::atan2(fleet_sin, fleet_cos) * 180.0 / std::numbers::pi);
}

// The list must cover the keys looked up by swd_source_columns and the fleet direction. A key
// added there has to be added here as well, or its column may be read before it is decoded.
Status<std::string> hydrate_swd_inputs(CoreSession& session) {
    return session.ensure_metric_keys_hydrated({"ts", "sog", "cog", "gps_cog_deg", "heading_deg", "heading", "hdg",
                                                "hdgtrue", "heel", "heel_deg", "twd_sgp_deg", "awa", "awa_deg"});
}

// Asks for neither fingerprint nor resampling, so the result carries the raw track and leaves
// `seconds` and the fingerprint empty.
Result<SwdSamples> read_interval_swd_samples(CoreSession& session, const selection::SelectionResult& selection) {
    auto hydrated = hydrate_swd_inputs(session);
    if (!hydrated) return err(std::move(hydrated).error());
    return collect_swd_source_samples(session, selection.intervals_by_log, selection.selected_count);
}

// Works in two layers: the evidence snapshot is reused or rebuilt, then the estimate for this
// anchor is reused or computed. A new anchor over unchanged sources repeats just the estimate.
Result<wind::SwdRecommendation> recommend_interval_swd(CoreSession& session,
                                                       const selection::SelectionResult& selection,
                                                       std::vector<calculation_timing::OperationTimingStage>& stages,
                                                       double anchor_deg) {
    const OperationStopwatch start;
    auto hydrated = hydrate_swd_inputs(session);
    if (!hydrated) return err(std::move(hydrated).error());

    // Must follow hydration, since the descriptors record the columns' buffers and a column
    // without values makes the sources uncacheable.
    SwdIntervalSources sources = collect_swd_interval_sources(session, selection.intervals_by_log);
    std::shared_ptr<const SwdSourceSnapshot> snapshot = swd_source_cache(session);
    // The cached evidence is reused when the sources are cacheable now and match the snapshot in
    // row total and in each descriptor.
    const bool reuse = sources.cacheable && snapshot && snapshot->total_selected_rows == selection.selected_count &&
                       snapshot->descriptors.size() == sources.descriptors.size() &&
                       swd_sources_equal(snapshot->descriptors, sources.descriptors);
    swd_stage(stages, "swd_cache_lookup", {}, "exclusive", selection.selected_count, start.elapsed_ms());

    if (reuse) {
        swd_stage(stages, "swd_source", {}, "cached", snapshot->track.input_samples, 0);
        swd_stage(stages, "swd_fingerprint", {}, "cached", snapshot->track.input_samples, 0);
    } else {
        // The cached estimate is later matched by anchor alone, so an estimate from the old
        // sources must be gone before new ones are used.
        session.analysis_caches_mut().drop_wind_estimate();
        const OperationStopwatch source_watch;
        SwdSamples samples =
            collect_swd_source_samples(session, selection.intervals_by_log, selection.selected_count, true, true);
        std::optional<double> anchor = swd_sail_gp_fleet_direction(session, selection.intervals_by_log);
        const uint64_t count = samples.seconds.input_samples;
        swd_stage(stages, "swd_source", {}, "exclusive", count, source_watch.elapsed_ms());
        // Hashed while the source was collected.
        swd_stage(stages, "swd_fingerprint", {}, "exclusive", count, 0);
        const OperationStopwatch store_watch;
        auto fresh = std::make_shared<SwdSourceSnapshot>();
        fresh->descriptors = std::move(sources.descriptors);
        fresh->total_selected_rows = selection.selected_count;
        fresh->track = std::move(samples.seconds);
        fresh->heel = std::move(samples.heel);
        fresh->heel_logged = samples.heel_logged;
        fresh->wind_angle = std::move(samples.wind_angle);
        fresh->fingerprint = std::move(samples.fingerprint);
        fresh->sail_gp_anchor_deg = anchor;
        snapshot = fresh;
        // The local snapshot serves the rest of this call even if the cache declines it as
        // uncacheable or too large.
        store_swd_source_cache(session, snapshot, sources.cacheable);
        swd_stage(stages, "swd_cache_store", {}, "exclusive", count, store_watch.elapsed_ms());
    }

    const uint64_t count = snapshot->track.input_samples;
    std::shared_ptr<const SwdRecommendationCacheEntry> cached = swd_recommendation_cache(session);
    // Compares the anchors bit for bit, so a NaN anchor can still hit the cache. The sources need
    // no check here, because a change of sources has already dropped the entry.
    if (cached && cached->computed &&
        fnv_double(cached->anchor_deg) == fnv_double(anchor_deg)) {
        swd_stage(stages, "swd_estimate", {"swd"}, "cached", count, 0);
        return cached->recommendation;
    }
    const OperationStopwatch estimate_watch;
    wind::SwdRecommendation recommendation = wind::recommend_swd_v2(
        snapshot->track, snapshot->heel, snapshot->heel_logged, snapshot->wind_angle, anchor_deg);
    // The fleet direction is attached after the estimate and is not an input to it.
    recommendation.sail_gp_swd_deg = snapshot->sail_gp_anchor_deg;
    recommendation.diagnostics.source_fingerprint = snapshot->fingerprint;
    swd_stage(stages, "swd_estimate", {"swd"}, "exclusive", count, estimate_watch.elapsed_ms());
    const OperationStopwatch store_watch;
    // Runs after the snapshot was stored, because an estimate is kept just while its source is in
    // the cache.
    store_swd_recommendation_cache(session,
                                   std::make_shared<SwdRecommendationCacheEntry>(
                                       SwdRecommendationCacheEntry{recommendation, anchor_deg, true}));
    swd_stage(stages, "swd_cache_store", {}, "exclusive", count, store_watch.elapsed_ms());
    return recommendation;
}

}  // namespace tillerwise::core::analyses
