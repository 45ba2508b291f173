#pragma once
// What the analysis pipeline's wind direction estimate reads: the source columns of a resident
// log, one descriptor per selected log (column buffers referenced, never copied), and the
// session's two cache slots (the source snapshot and the recommendation made from it).

#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "model/selection.hpp"
#include "selection/result.hpp"
#include "wind/swd_estimate.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::analyses {

inline constexpr uint64_t kSwdCacheLimitBytes = uint64_t{16} << 20;

struct SwdSourceColumns {
    const model::ResidentMetricColumn* time = nullptr;
    const model::ResidentMetricColumn* speed = nullptr;
    const model::ResidentMetricColumn* heading = nullptr;
    const model::ResidentMetricColumn* heel = nullptr;
    uint8_t heel_policy = wind::kSwdHeelUnusable;
    const model::ResidentMetricColumn* wind_angle = nullptr;  // "awa", else "awa_deg"
};

SwdSourceColumns swd_source_columns(const model::ResidentLeanLog& log);

// A column by reference: its shape and the very buffers it holds.
struct SwdColumnRef {
    std::string key;
    model::StorageMode storage_mode = model::StorageMode::dense;
    model::SourceKind source_kind = model::SourceKind::value;
    uint64_t row_count = 0;
    uint64_t sample_count = 0;
    portable_state::SharedTypedBuffer values;
    portable_state::SharedTypedBuffer indexes;
    portable_state::SharedTypedBuffer timestamps;
};

struct SwdSourceDescriptor {
    std::string log_id;
    std::string resident_identity;
    std::string sailing_class;
    std::vector<model::SelectionIntervalRun> intervals;
    std::optional<SwdColumnRef> time;
    std::optional<SwdColumnRef> speed;
    std::optional<SwdColumnRef> heading;
    std::optional<SwdColumnRef> heel;
    std::optional<SwdColumnRef> sail_gp_wind;  // "twd_sgp_deg"
    std::optional<SwdColumnRef> wind_angle;
    uint64_t row_count = 0;
    bool sail_gp = false;
    uint8_t heel_policy = wind::kSwdHeelUnusable;
};

struct SwdIntervalSources {
    std::vector<SwdSourceDescriptor> descriptors;
    bool cacheable = true;
};

SwdIntervalSources collect_swd_interval_sources(const model::CoreSession& session,
                                                const std::vector<selection::SelectionLogIntervals>& intervals);
// Equal shapes, texts and intervals, and the same buffers (identity, not content).
bool swd_sources_equal(const std::vector<SwdSourceDescriptor>& a, const std::vector<SwdSourceDescriptor>& b);

// The source slot's record.
struct SwdSourceSnapshot {
    std::vector<SwdSourceDescriptor> descriptors;
    uint64_t total_selected_rows = 0;
    wind::SwdResampledTrack track;
    std::vector<wind::SwdHeelSample> heel;             // as SwdSamples holds them
    bool heel_logged = false;
    std::vector<wind::SwdWindAngleSample> wind_angle;  // finite values only
    std::string fingerprint;
    std::optional<double> sail_gp_anchor_deg;
};

// The recommendation slot's record.
struct SwdRecommendationCacheEntry {
    wind::SwdRecommendation recommendation;
    double anchor_deg = 0;
    bool computed = true;
};

// Bytes, saturating; each shared buffer counted once.
uint64_t swd_source_cache_size(const SwdSourceSnapshot& snapshot);

std::shared_ptr<const SwdSourceSnapshot> swd_source_cache(const model::CoreSession& session);
std::shared_ptr<const SwdRecommendationCacheEntry> swd_recommendation_cache(const model::CoreSession& session);
// Clears both slots, then keeps the snapshot when asked and within the limit.
void store_swd_source_cache(model::CoreSession& session, std::shared_ptr<const SwdSourceSnapshot> snapshot, bool keep);
// Replaces the recommendation slot when the source slot holds a snapshot and both fit the
// limit; otherwise clears both slots.
void store_swd_recommendation_cache(model::CoreSession& session,
                                    std::shared_ptr<const SwdRecommendationCacheEntry> entry);

}  // namespace tillerwise::core::analyses
