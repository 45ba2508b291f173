#pragma once
// The sailing wind direction estimate (SWD, version 2): the symmetry axis of the courses that
// boats sailed, checked for both tacks, oriented by speed differences, heel or an anchor; as
// one recommendation or as a series over sliding windows. Pure functions of their inputs.

#include "json/record.hpp"
#include "json/value.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::wind {

inline constexpr std::string_view kSwdRecommendationContractName = "TillerwiseSwdRecommendation";
inline constexpr uint32_t kSwdRecommendationContractVersion = 1;

struct SwdTrackSample {
    double ts_ms = 0;
    double speed_kn = 0;
    double course_deg = 0;
    int32_t boat_index = 0;  // negative counts as boat 0
};

// Heel policy codes of `swd_heel_policy`.
// An angle in degrees reduced to [0, 360).
inline double swd_mod360(double degrees) {
    if (degrees >= 0.0 && degrees < 360.0) return degrees;  // what the remainder gives, without its cost
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    return a >= 360.0 ? 0.0 : a;
}

inline constexpr uint8_t kSwdHeelUnusable = 0;
inline constexpr uint8_t kSwdHeelLeeward = 1;
inline constexpr uint8_t kSwdHeelWindward = 2;

struct SwdHeelSample {
    double ts_ms = 0;
    double heel_deg = 0;     // signed
    int32_t boat_index = 0;  // matched as given against the track samples' boat index
    uint8_t heel_policy = kSwdHeelUnusable;
};

// An apparent wind angle off the bow (degrees, either 0..360 or signed): its side tells the tack.
struct SwdWindAngleSample {
    double ts_ms = 0;
    double awa_deg = 0;
    int32_t boat_index = 0;  // negative counts as boat 0
};

struct SwdRecommendationDiagnostics {
    std::string reason;  // "ok", "too_few_samples" or "insufficient_bilateral_evidence"
    uint64_t input_samples = 0;
    uint64_t invalid_samples = 0;
    uint64_t resampled_seconds = 0;
    uint64_t speed_outliers = 0;
    uint64_t turning_samples = 0;
    uint64_t retained_samples = 0;
    uint64_t retained_boats = 0;
    uint64_t window_samples = 0;
    double speed_bin_width_kn = 0;
    uint64_t speed_bin_count = 0;
    double speed_min_kn = 0;
    double speed_max_kn = 0;
    uint64_t positive_count = 0;
    uint64_t negative_count = 0;
    double positive_weight = 0;
    double negative_weight = 0;
    uint64_t bilateral_speed_bins = 0;
    double matched_mass = 0;
    double unmatched_mass = 0;
    double forbidden_mass = 0;
    double best_score = 0;
    double score_margin = 0;
    double confidence = 0;
    uint64_t heel_usable_seconds = 0;
    uint64_t heel_positive_count = 0;
    uint64_t heel_negative_count = 0;
    double heel_agreement = 0;
    std::optional<std::string> source_fingerprint;
    std::optional<double> orientation_first_median_kn;
    std::optional<double> orientation_opposite_median_kn;
    double orientation_first_weight = 0;
    double orientation_opposite_weight = 0;
    friend bool operator==(const SwdRecommendationDiagnostics&, const SwdRecommendationDiagnostics&) = default;
};

struct SwdRecommendation {
    std::string contract_name{kSwdRecommendationContractName};
    uint32_t contract_version = kSwdRecommendationContractVersion;
    std::optional<double> swd_deg;         // rounded to 0.1 degree
    std::optional<double> sail_gp_swd_deg; // left for callers
    std::optional<double> axis_deg;        // in [0, 180), rounded to 0.1 degree
    double confidence = 0;
    // "heel", "speed_halves", "apparent_wind", "anchor", "ambiguous_default" or "unavailable"
    std::string orientation_source;
    SwdRecommendationDiagnostics diagnostics;
    friend bool operator==(const SwdRecommendation&, const SwdRecommendation&) = default;
};

struct SwdSeriesSettings {
    double window_sec = 0;
    double interval_sec = 0;
    double max_deviation_deg = 0;
};

struct SwdSeriesPoint {
    double ts = 0;  // window centre, ms
    double v = 0;   // wind direction, degrees
    double confidence = 0;
    friend bool operator==(const SwdSeriesPoint&, const SwdSeriesPoint&) = default;
};

struct SwdSeriesStats {
    uint64_t windows = 0;
    uint64_t kept = 0;
    uint64_t skip_few_points = 0;
    uint64_t skip_one_tack = 0;
    uint64_t skip_outside_anchor = 0;
    friend bool operator==(const SwdSeriesStats&, const SwdSeriesStats&) = default;
};

struct SwdSeriesResult {
    std::vector<SwdSeriesPoint> points;
    SwdSeriesStats stats;
    json::Value diagnostics;  // an object in document order
};

// A track resampled to whole seconds, per boat in boat order: each second's mean time, median
// speed and mean course of its valid samples (finite, moving), with the counts of the samples.
struct SwdTrackSecond {
    double ts_ms = 0;
    double speed_kn = 0;
    double course_deg = 0;
    int32_t boat = 0;
};
struct SwdResampledTrack {
    std::vector<SwdTrackSecond> seconds;
    uint64_t input_samples = 0;
    uint64_t invalid_samples = 0;
};

// Resamples a track fed sample by sample in boat and time order (no valid sample before the
// last valid one's boat, nor before its second on the same boat).
class SwdTrackResampler {
public:
    // Room for this many seconds, so that the list is allocated once.
    void reserve(std::size_t seconds) { out_.seconds.reserve(seconds); }
    void add(const SwdTrackSample& sample);
    SwdResampledTrack finish();

private:
    void close_second();

    SwdResampledTrack out_;
    bool open_ = false;
    int32_t boat_ = 0;
    double second_ = 0;
    double ts_sum_ = 0, cos_sum_ = 0, sin_sum_ = 0;
    std::vector<double> speeds_;
};

// The same for a track in any order.
SwdResampledTrack resample_swd_track(const std::vector<SwdTrackSample>& track);

// Whether a track sample counts (finite time, speed and course, and moving).
bool swd_track_sample_valid(const SwdTrackSample& sample);

// Whether the valid samples fed so far run in the order the resampler takes.
class SwdTrackOrder {
public:
    void add(const SwdTrackSample& sample);
    bool ordered() const { return ordered_; }
    // The (boat, second) runs of the valid samples fed so far: the seconds a resampler makes of
    // them while they are ordered.
    uint64_t seconds() const { return seconds_; }

private:
    bool ordered_ = true;
    bool any_ = false;
    uint64_t seconds_ = 0;
    int32_t boat_ = 0;
    double second_ = 0;
};

// One recommendation over all samples; a finite anchor orients the axis when neither speed
// nor heel does.
SwdRecommendation recommend_swd_v2_with_heel(const std::vector<SwdTrackSample>& track,
                                             const std::vector<SwdHeelSample>& heel,
                                             std::optional<double> anchor_deg);

// The same, with apparent wind angles: when neither the speeds decide nor any heel sample holds
// a heel, their side may orient the axis (orientation source "apparent_wind").
SwdRecommendation recommend_swd_v2(const std::vector<SwdTrackSample>& track, const std::vector<SwdHeelSample>& heel,
                                   const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg);

// The same, given whether any row logged a finite heel (which keeps the apparent wind angles
// from orienting the axis) apart from the heel samples, which need then hold only the finite ones
// of classes whose heel the estimate reads.
SwdRecommendation recommend_swd_v2(const std::vector<SwdTrackSample>& track, const std::vector<SwdHeelSample>& heel,
                                   bool heel_logged, const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg);

// The same on a resampled track.
SwdRecommendation recommend_swd_v2(const SwdResampledTrack& track, const std::vector<SwdHeelSample>& heel,
                                   bool heel_logged, const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg);

// Directions over sliding windows, each kept within the allowed distance of the anchor.
SwdSeriesResult compute_swd_v2_series_result(const std::vector<SwdTrackSample>& track,
                                             const SwdSeriesSettings& settings, double anchor_deg);

std::string swd_recommendation_json(const SwdRecommendation& recommendation);

}  // namespace tillerwise::core::wind

namespace tillerwise::core::json {

template <>
struct RecordContract<wind::SwdRecommendationDiagnostics> {
    using T = wind::SwdRecommendationDiagnostics;
    static constexpr std::string_view name = "SwdRecommendationDiagnostics";
    static constexpr unsigned options = kNoArrayForm;
    static constexpr auto fields = std::make_tuple(
        field("reason", &T::reason), field("inputSamples", &T::input_samples),
        field("invalidSamples", &T::invalid_samples), field("resampledSeconds", &T::resampled_seconds),
        field("speedOutliers", &T::speed_outliers), field("turningSamples", &T::turning_samples),
        field("retainedSamples", &T::retained_samples), field("retainedBoats", &T::retained_boats),
        field("windowSamples", &T::window_samples), field("speedBinWidthKn", &T::speed_bin_width_kn),
        field("speedBinCount", &T::speed_bin_count), field("speedMinKn", &T::speed_min_kn),
        field("speedMaxKn", &T::speed_max_kn), field("positiveCount", &T::positive_count),
        field("negativeCount", &T::negative_count), field("positiveWeight", &T::positive_weight),
        field("negativeWeight", &T::negative_weight), field("bilateralSpeedBins", &T::bilateral_speed_bins),
        field("matchedMass", &T::matched_mass), field("unmatchedMass", &T::unmatched_mass),
        field("forbiddenMass", &T::forbidden_mass), field("bestScore", &T::best_score),
        field("scoreMargin", &T::score_margin), field("confidence", &T::confidence),
        field("heelUsableSeconds", &T::heel_usable_seconds), field("heelPositiveCount", &T::heel_positive_count),
        field("heelNegativeCount", &T::heel_negative_count), field("heelAgreement", &T::heel_agreement),
        field("sourceFingerprint", &T::source_fingerprint).omit_when_absent(),
        field("orientationFirstMedianKn", &T::orientation_first_median_kn),
        field("orientationOppositeMedianKn", &T::orientation_opposite_median_kn),
        field("orientationFirstWeight", &T::orientation_first_weight),
        field("orientationOppositeWeight", &T::orientation_opposite_weight));
};
TW_JSON_CODECS_EXTERN(wind::SwdRecommendationDiagnostics, write_text);

template <>
struct RecordContract<wind::SwdRecommendation> {
    using T = wind::SwdRecommendation;
    static constexpr std::string_view name = "SwdRecommendation";
    static constexpr unsigned options = kNoArrayForm;
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("swdDeg", &T::swd_deg), field("sailGpSwdDeg", &T::sail_gp_swd_deg).omit_when_absent(),
        field("axisDeg", &T::axis_deg), field("confidence", &T::confidence),
        field("orientationSource", &T::orientation_source), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(wind::SwdRecommendation, to_value);

template <>
struct RecordContract<wind::SwdSeriesPoint> {
    using T = wind::SwdSeriesPoint;
    static constexpr std::string_view name = "SwdSeriesPoint";
    static constexpr unsigned options = kNoArrayForm;
    static constexpr auto fields =
        std::make_tuple(field("ts", &T::ts), field("v", &T::v), field("confidence", &T::confidence));
};
TW_JSON_CODECS_EXTERN(wind::SwdSeriesPoint, write_text);

template <>
struct RecordContract<wind::SwdSeriesStats> {
    using T = wind::SwdSeriesStats;
    static constexpr std::string_view name = "SwdSeriesStats";
    static constexpr unsigned options = kNoArrayForm;
    static constexpr auto fields = std::make_tuple(
        field("windows", &T::windows), field("kept", &T::kept), field("skipFewPoints", &T::skip_few_points),
        field("skipOneTack", &T::skip_one_tack), field("skipOutsideAnchor", &T::skip_outside_anchor));
};
TW_JSON_CODECS_EXTERN(wind::SwdSeriesStats, write_text);

}  // namespace tillerwise::core::json
