/*
 * Looks through the clock, positions, speed and course of a recorded log for signs of faulty data
 * and returns a ranked, bounded list of issues. Packed bytes become column views,
 * analyze_log_integrity picks the element types, and analyze_columns makes one pass over the rows,
 * keeping the state of open runs and of the last two steps. Tests that need whole-log totals, such
 * as time gaps, follow the pass. Findings go through IssueList, which joins neighbouring ones of
 * the same code. The metadata functions at the end decide how a log is to be treated.
 */
#include "log_integrity/log_integrity.hpp"

#include "base/large_buffer.hpp"
#include "base/le_bytes.hpp"
#include "base/median.hpp"
#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace tillerwise::core::log_integrity {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr double kClockFloorMs = 946684800000.0;  // 2000-01-01T00:00:00Z
// One day past the caller's current time is tolerated before a timestamp counts as lying in the
// future.
constexpr double kFutureSlackMs = 86400000.0;
constexpr double kMovingSogKnots = 3.0;
// Measured from the first row of a run, so this bounds the whole run rather than a single step.
constexpr double kFrozenRadiusM = 5.0;
constexpr double kFrozenMinDurationMs = 120000.0;
constexpr double kFrozenMinMovingRatio = 0.8;
constexpr double kMaxStepMs = 60000.0;
constexpr double kCogMinDurationMs = 60000.0;
constexpr double kCogMinDifferenceDeg = 120.0;
constexpr double kSpeedStepMaxMs = 120000.0;
// Just under kJumpM: the cheap flat distance rules out short steps, and the margin leaves
// borderline ones to the haversine distance.
constexpr double kJumpPrefilterM = 499.0;
// The metre factors stay below 111,303 (along a parallel) and 116,860 (along a meridian) for
// latitudes within ±90°, so a step of at most this much in both stays below 485 m.
constexpr double kNearStepDeg = 0.003;
constexpr double kJumpM = 500.0;
constexpr double kJumpReturnM = 100.0;
constexpr double kImpossibleSpeedKnots = 100.0;
constexpr double kClockReversalMs = -5000.0;
// Lower bound of the gap threshold, and also the least step kept as a gap candidate during the
// pass.
constexpr double kGapFloorMs = 60000.0;

uint32_t clamp_u32(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

using Evidence = std::initializer_list<std::pair<std::string_view, double>>;

// The issues in the order they were recorded. A new issue joins the newest one of its code
// that ends at most one point before it starts. Each code keeps the issues that no newer
// issue of that code outlasts: their ends fall from oldest to newest, so the one to join is
// found by a binary search, and an issue outlasted by a newer one can never be the one.
class IssueList {
public:
    // Keeps a reference to the view, so the view must outlive the list.
    explicit IssueList(const FloatColumnView& timestamps) : timestamps_(timestamps) {}

    // Example: steps 10 to 11 and 11 to 12 are both too fast. The first opens an issue over 10 to
    // 11; the second starts at 11, within one point of that end, so the issue grows to 10 to 12
    // with count 2. Severity, confidence and start stay those of the first finding.
    void push(std::string_view code, std::string_view severity, std::string_view confidence, uint64_t start,
              uint64_t end, uint64_t count, Evidence evidence) {
        const uint32_t s = clamp_u32(start);
        // Keeps the end from falling before the start, also after both are cut to 32 bits.
        const uint32_t e = std::max(s, clamp_u32(end));
        const uint32_t c = clamp_u32(count);
        std::vector<std::size_t>& open = open_issues(code);
        // The sum is made in 64 bits, so an end at the 32-bit maximum does not wrap to 0. With
        // ends 50 and 20, a start of 21 reaches both and joins the newer one; a start of 30
        // reaches only the older.
        const auto reaches = std::partition_point(open.begin(), open.end(), [&](std::size_t k) {
            return uint64_t{issues_[k].end_index} + 1 >= s;
        });
        if (reaches != open.begin()) {
            const auto joined = std::prev(reaches);
            LogIntegrityIssue& issue = issues_[*joined];
            if (e > issue.end_index) {
                issue.end_index = e;
                // Older issues that now end no later are outlasted by this one.
                auto first = joined;
                while (first != open.begin() && issues_[*std::prev(first)].end_index <= e) --first;
                // Restores the falling order of the ends after this one grew. The dropped indexes
                // leave only the search list; their issues remain in the result.
                open.erase(first, joined);
            }
            if (auto ts = timestamp_at(e)) issue.end_ts = ts;
            issue.count = saturating_add(issue.count, c);
            for (const auto& [key, value] : evidence) {
                if (!std::isfinite(value)) continue;
                auto [slot, inserted] = issue.evidence.emplace(std::string(key), value);
                // On joining, the larger magnitude is kept and the sign is lost: clock steps of
                // -6000 and then -9000 leave 9000. An issue that was not joined keeps its signed
                // value.
                if (!inserted) slot->second = std::max(std::fabs(slot->second), std::fabs(value));
            }
            return;
        }
        LogIntegrityIssue issue;
        issue.code = std::string(code);
        issue.severity = std::string(severity);
        issue.confidence = std::string(confidence);
        issue.start_index = s;
        issue.end_index = e;
        issue.start_ts = timestamp_at(s);
        issue.end_ts = timestamp_at(e);
        issue.count = c;
        for (const auto& [key, value] : evidence) {
            if (std::isfinite(value)) issue.evidence.emplace(std::string(key), value);
        }
        while (!open.empty() && issues_[open.back()].end_index <= e) open.pop_back();
        // Indexes are stored rather than pointers, because issues_ may move its elements when it
        // grows.
        open.push_back(issues_.size());
        issues_.push_back(std::move(issue));
    }

    // Callable only on an expiring list, since it empties the records that the stored indexes
    // refer to.
    std::vector<LogIntegrityIssue> take() && { return std::move(issues_); }

private:
    // A missing or non-finite time gives none, so an issue can have row numbers without times.
    std::optional<double> timestamp_at(uint64_t i) const {
        if (i >= timestamps_.size) return std::nullopt;
        const double t = timestamps_.at(static_cast<std::size_t>(i));
        if (!std::isfinite(t)) return std::nullopt;
        return t;
    }

    // The reference holds until another code is added, which may move the vectors. push asks for
    // it once and finishes with it before returning.
    std::vector<std::size_t>& open_issues(std::string_view code) {
        for (auto& [name, open] : open_by_code_) {
            if (name == code) return open;
        }
        return open_by_code_.emplace_back(std::string(code), std::vector<std::size_t>{}).second;
    }

    const FloatColumnView& timestamps_;
    std::vector<LogIntegrityIssue> issues_;
    // Per code (a handful): indexes into `issues_`, oldest first, ends falling.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> open_by_code_;
};

LogIntegrityResult base_result() {
    LogIntegrityResult r;
    r.contract_name = std::string(kLogIntegrityContractName);
    r.contract_version = kLogIntegrityContractVersion;
    r.profile = std::string(kLogIntegrityProfile);
    r.profile_version = kLogIntegrityProfileVersion;
    return r;
}

// ASCII letters and digits of a text, lower-cased.
std::string normalized_metadata_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (text::is_ascii_alnum(c)) out.push_back(text::to_lower_ascii(c));
    }
    return out;
}

// The label of the first key whose value is a text with a non-empty label.
std::string first_label(const json::Value& metadata, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const json::Value* v = metadata.find(key);
        if (v == nullptr || !v->is_string()) continue;
        std::string label = normalized_metadata_label(v->as_string());
        if (!label.empty()) return label;
    }
    return {};
}

// Accepts a JSON true or the number 1; text such as "true" does not count.
bool is_true_or_one(const json::Value* v) {
    if (v == nullptr) return false;
    if (v->is_bool()) return v->as_bool();
    return v->is_number() && v->to_double() == 1.0;
}

}  // namespace

// Unknown severities rank 0, below the three known ones, so they sort last.
int severity_rank(std::string_view severity) {
    if (severity == kSeverityError) return 3;
    if (severity == kSeverityLikelyGlitch) return 2;
    if (severity == kSeverityReview) return 1;
    return 0;
}

// Reports that the check could not be made, which is different from a check that found nothing:
// check_failed is set and the issue list stays empty.
LogIntegrityResult log_integrity_error_result(uint64_t checked_points, std::string reason) {
    LogIntegrityResult r = base_result();
    r.checked_points = clamp_u32(checked_points);
    r.check_failed = true;
    r.failure_reason = std::move(reason);
    return r;
}

namespace {

// Whether legs.distance_m() / seconds * kKnotsPerMetrePerSecond >= knots. The squared legs
// decide it without the square root where they lie clear of the bound by far more than the
// rounding of either form (relative 1e-9 against a few ulps); otherwise the same division.
bool flat_speed_reaches(const geo::FlatLegs& legs, double seconds, double knots) {
    // The distance that has to be covered in this time to reach the speed.
    const double bound = knots * seconds / geo::kKnotsPerMetrePerSecond;
    // Within these limits the square lies between 1e-200 and 1e200, so it neither overflows nor
    // underflows. A NaN bound fails the test too and goes to the plain division.
    if (bound > 1e-100 && bound < 1e100) {
        const double squared = legs.east * legs.east + legs.north * legs.north;
        const double bound_squared = bound * bound;
        if (squared >= bound_squared * (1.0 + 1e-9)) return true;
        if (squared <= bound_squared * (1.0 - 1e-9)) return false;
    }
    return legs.distance_m() / seconds * geo::kKnotsPerMetrePerSecond >= knots;
}

// A column of one element type, read without the view's per-value type test.
template <typename T>
struct TypedColumn {
    const T* values = nullptr;
    std::size_t size = 0;
    double at(std::size_t i) const { return static_cast<double>(values[i]); }
};

// The analysis over columns read through `Core` (timestamps and positions) and `Speed` (SOG and
// COG, null when absent); `input` gives the context and the timestamps of the issues.
template <typename Core, typename Speed>
LogIntegrityResult analyze_columns(const LogIntegrityInput& input, const Core& ts, const Core& lat, const Core& lon,
                                   const Speed* sog_column, const Speed* cog_column) {
    const LogIntegrityContext& context = input.context;
    // Rows are matched by index, so unequal lengths leave no reliable pairing. The shortest length
    // is reported as the number of checked points.
    if (ts.size != lat.size || ts.size != lon.size) {
        return log_integrity_error_result(std::min({ts.size, lat.size, lon.size}),
                                          "core column lengths differ (timestamp=" + std::to_string(ts.size) +
                                              ", latitude=" + std::to_string(lat.size) +
                                              ", longitude=" + std::to_string(lon.size) + ")");
    }
    const std::size_t n = ts.size;
    // From here on n is at least 1, which n - 1 relies on below.
    if (n == 0) return log_integrity_error_result(0, "log has no core points");

    const std::size_t sog_limit = sog_column ? std::min(n, sog_column->size) : 0;
    // Course is judged only where speed exists too, so a log without speed has a limit of 0 and
    // the course test is skipped. This also keeps sog_at from being called without a speed column.
    const std::size_t cog_limit = sog_column && cog_column ? std::min(sog_limit, cog_column->size) : 0;
    // A missing, non-finite or non-positive current time turns off the future test; the lower
    // clock limit still applies.
    const bool future_test = context.now_ms && std::isfinite(*context.now_ms) && *context.now_ms > 0;
    const double future_limit = future_test ? *context.now_ms + kFutureSlackMs : 0.0;

    auto sog_at = [&](std::size_t i) { return i < sog_column->size ? sog_column->at(i) : NAN; };

    IssueList issues(input.timestamps);
    uint64_t invalid_count = 0;

    // A stretch of rows near its first position. `finite` counts rows with a recorded speed and
    // `moving` those at or above kMovingSogKnots.
    struct FrozenRun {
        bool active = false;
        std::size_t start = 0;
        uint64_t finite = 0;
        uint64_t moving = 0;
    } frozen;
    // Reports the run but does not reset it, so the callers in the loop assign a new one
    // afterwards.
    auto finish_frozen = [&](std::size_t end) {
        // Without a recorded speed there is no sign of movement, and the ratio below would divide
        // by zero.
        if (!frozen.active || frozen.finite == 0) return;
        const double t0 = ts.at(frozen.start);
        const double t1 = ts.at(end);
        const double duration = std::isfinite(t0) && std::isfinite(t1) ? t1 - t0 : 0.0;
        const double ratio = static_cast<double>(frozen.moving) / static_cast<double>(frozen.finite);
        // Example: 130 s with 130 recorded speeds, 110 of them moving, gives a ratio of about 0.85
        // and is reported; 100 of them gives about 0.77 and is not.
        if (duration >= kFrozenMinDurationMs && ratio >= kFrozenMinMovingRatio) {
            issues.push(kFrozenGpsWhileMoving, kSeverityLikelyGlitch, kConfidenceHigh, frozen.start, end,
                        uint64_t{end - frozen.start} + 1,
                        {{"durationMs", duration}, {"radiusM", kFrozenRadiusM}, {"movingSogRatio", ratio}});
        }
    };

    // `duration` adds up the disagreeing steps, and `start` is the row before the first of them.
    struct CogRun {
        bool active = false;
        std::size_t start = 0;
        double duration = 0.0;
        double max_difference = 0.0;
    } cog_run;
    auto finish_cog = [&](std::size_t end, uint64_t count) {
        if (cog_run.active && cog_run.duration >= kCogMinDurationMs) {
            issues.push(kSustainedCogDisagreement, kSeverityReview, kConfidenceMedium, cog_run.start, end, count,
                        {{"durationMs", cog_run.duration}, {"maximumDifferenceDeg", cog_run.max_difference}});
        }
        // Reset in both cases, so a short disagreement does not add its time to a later one.
        cog_run = CogRun{};
    };

    struct DuplicateRun {
        bool active = false;
        std::size_t start = 0;
        uint64_t length = 0;
    } dup_run;
    auto finish_duplicates = [&](std::size_t end) {
        // A single repeated pair is not reported as a run; it still counts towards the whole-log
        // total tested after the loop.
        if (dup_run.active && dup_run.length > 2) {
            issues.push(kDuplicateTimestamps, kSeverityReview, kConfidenceHigh, dup_run.start, end, dup_run.length,
                        {{"consecutivePoints", static_cast<double>(dup_run.length)}});
        }
        dup_run = DuplicateRun{};
    };
    uint64_t duplicate_count = 0;
    std::optional<std::size_t> first_duplicate;
    std::optional<std::size_t> last_duplicate;

    // One step per row: a large buffer kept for the next log, so it does not take fresh pages.
    std::vector<double, KeptBufferAllocator<double>> positive_steps;
    positive_steps.reserve(n - 1);
    struct GapCandidate {
        std::size_t from;
        std::size_t to;
        double step;
    };
    std::vector<GapCandidate> gap_candidates;

    // Validity, whether the flat distance reaches the jump prefilter, and the haversine distance
    // of the last two steps, each computed once.
    bool valid_prev = false;
    // Validity of the row two back, needed because the jump test looks at three positions at once.
    bool valid_prev2 = false;
    bool prev_step_far = false;
    double prev_step_haversine = NAN;
    // The latitude trig of the rows of the last two steps, by the row's parity: a row's is
    // found once for both steps it is in.
    struct RowTrig {
        // SIZE_MAX stands for an empty slot, as no row has that index.
        std::size_t row = SIZE_MAX;
        geo::LatitudeTrig trig;
    } row_trig[2];
    // Neighbouring rows differ in parity, so the results for i - 1 and i can be held together in
    // one call. Rows two apart share a slot and would overwrite each other.
    auto trig_at = [&](std::size_t row) -> const geo::LatitudeTrig& {
        RowTrig& slot = row_trig[row & 1];
        if (slot.row != row) slot = {row, geo::latitude_trig(lat.at(row))};
        return slot.trig;
    };
    // Within a row the order matters: the tests use the state of the previous steps first, and
    // that state is moved on only after the jump test.
    for (std::size_t i = 0; i < n; ++i) {
        const double t = ts.at(i);
        const bool valid_i = geo::is_valid_position(lat.at(i), lon.at(i));
        const double t_prev = i > 0 ? ts.at(i - 1) : NAN;
        const bool has_dt = i > 0 && std::isfinite(t) && std::isfinite(t_prev);
        // NaN when a time is missing. has_dt or step_ok is tested before this is used.
        const double dt = has_dt ? t - t_prev : NAN;
        const bool step_valid = i > 0 && valid_prev && valid_i;
        // Valid positions give finite legs, found only where a test needs them: a step within
        // kNearStepDeg both ways is shorter than the jump prefilter at any latitude.
        std::optional<geo::FlatLegs> legs;
        // Call only when step_valid holds; the result is kept for the other tests of this row.
        auto step_legs = [&]() -> const geo::FlatLegs& {
            if (!legs) legs = geo::approximate_distance_legs(lat.at(i - 1), lon.at(i - 1), lat.at(i), lon.at(i));
            return *legs;
        };
        const bool step_near = step_valid && std::fabs(lat.at(i) - lat.at(i - 1)) <= kNearStepDeg &&
                               std::fabs(lon.at(i) - lon.at(i - 1)) <= kNearStepDeg;
        const bool step_far = step_valid && !step_near && !step_legs().shorter_than(kJumpPrefilterM);
        double step_haversine = NAN;
        auto haversine_of_step = [&] {
            // NaN means not computed yet, so the course, speed and jump tests share one haversine
            // calculation per step.
            if (std::isnan(step_haversine)) {
                step_haversine =
                    geo::haversine_distance_m(lat.at(i - 1), lon.at(i - 1), lat.at(i), lon.at(i), trig_at(i - 1), trig_at(i));
            }
            return step_haversine;
        };

        // a. Clock values that cannot be right.
        if (std::isfinite(t) && (t < kClockFloorMs || (future_test && t > future_limit))) {
            issues.push(kImplausibleClock, kSeverityError, kConfidenceHigh, i, i, 1, {{"timestampMs", t}});
        }
        // b. Invalid coordinates.
        if (!valid_i) ++invalid_count;
        // c. Recorded speeds no boat reaches.
        if (sog_column && i < sog_column->size) {
            const double s = sog_column->at(i);
            // Small negative speeds down to -1 are let through.
            if (std::isfinite(s) && (s < -1.0 || s > 100.0)) {
                issues.push(kImpossibleRecordedSog, kSeverityLikelyGlitch, kConfidenceHigh, i, i, 1, {{"sogKnots", s}});
            }
        }
        // d. A position that stays within 5 m while the speed log says the boat moves.
        if (i < sog_limit) {
            // An invalid position ends the run and leaves none open; the next valid row starts
            // afresh.
            if (!valid_i) {
                if (i > 0) finish_frozen(i - 1);
                frozen = FrozenRun{};
            } else {
                // A repeated, reversed or missing time, or a step over a minute, ends the run,
                // since its duration would no longer describe continuous recording.
                bool breaks = i > 0 && (!has_dt || dt <= 0 || dt > kMaxStepMs);
                if (frozen.active && !breaks) {
                    const double slat = lat.at(frozen.start);
                    const double slon = lon.at(frozen.start);
                    if (geo::is_valid_position(slat, slon)) {
                        // Compared with the first row of the run, not the previous one, so slow
                        // drift ends it: rows at 0, 2, 4 and 6 m break at the fourth.
                        const geo::FlatLegs legs = geo::approximate_distance_legs(slat, slon, lat.at(i), lon.at(i));
                        // The flat distance settles the clear cases, below 4.9 m as inside and
                        // from 5.1 m as outside. The costlier haversine distance decides only in
                        // the narrow band around 5 m.
                        if (!legs.shorter_than(4.9)) {
                            const double d = legs.distance_m();
                            if (d >= 5.1) {
                                breaks = true;
                            } else if (d > 4.9) {
                                breaks = geo::haversine_distance_m(slat, slon, lat.at(i), lon.at(i)) > kFrozenRadiusM;
                            }
                        }
                    }
                }
                if (!frozen.active || breaks) {
                    if (i > 0) finish_frozen(i - 1);
                    // The breaking row becomes the first row of the new run, and its speed is
                    // counted just below.
                    frozen = FrozenRun{true, i, 0, 0};
                }
                const double s = sog_at(i);
                if (std::isfinite(s)) {
                    ++frozen.finite;
                    if (s >= kMovingSogKnots) ++frozen.moving;
                }
                frozen.active = true;
            }
        }
        if (i > 0) {
            const bool step_ok = has_dt && dt > 0 && step_valid;
            // e. A course over ground that points away from the actual movement.
            bool disagrees = false;
            double difference = 0.0;
            if (i < cog_limit && step_ok && dt <= kMaxStepMs) {
                const double s = sog_at(i);
                const double c = cog_column->at(i);
                // At low speed the direction of movement is mostly position noise, so both the
                // recorded speed here and the speed from the positions below must reach 3 knots.
                if (std::isfinite(s) && std::isfinite(c) && s >= kMovingSogKnots) {
                    const double seconds = dt / 1000.0;
                    // The flat test at 2.9 knots is a cheap filter with some margin; the haversine
                    // speed makes the decision at 3 knots.
                    if (flat_speed_reaches(step_legs(), seconds, 2.9) &&
                        haversine_of_step() / seconds * geo::kKnotsPerMetrePerSecond >= kMovingSogKnots) {
                        const double bearing = geo::initial_bearing_deg(lon.at(i - 1), lon.at(i), trig_at(i - 1), trig_at(i));
                        // The wrap makes courses either side of north compare the short way round:
                        // 350 against a bearing of 10 differs by 20 degrees, not 340.
                        difference = std::fabs(geo::wrap_longitude_delta(c - bearing));
                        disagrees = std::isfinite(bearing) && difference >= kCogMinDifferenceDeg;
                    }
                }
            }
            if (disagrees) {
                // Starts at i - 1 because the disagreement belongs to the step from that row to
                // this one.
                if (!cog_run.active) cog_run = CogRun{true, i - 1, 0.0, 0.0};
                cog_run.duration += dt;
                cog_run.max_difference = std::max(cog_run.max_difference, difference);
            } else {
                // The run ended at row i - 1, so it spans i - start rows. With no open run the
                // call just resets.
                finish_cog(i - 1, i - cog_run.start);
            }
            // f. Steps faster than any boat.
            if (step_ok && dt <= kSpeedStepMaxMs && step_far) {
                const double d = haversine_of_step();
                const double speed = d / (dt / 1000.0) * geo::kKnotsPerMetrePerSecond;
                // Example: 600 m in 10 s is 60 m/s, about 117 knots, and is reported; the same
                // distance in 20 s is about 58 knots and is not. The distance limit keeps small
                // position noise over very short steps out.
                if (d >= kJumpM && speed >= kImpossibleSpeedKnots) {
                    issues.push(kImpossiblePositionSpeed, kSeverityLikelyGlitch, kConfidenceHigh, i - 1, i, 1,
                                {{"distanceM", d}, {"deltaMs", dt}, {"impliedSpeedKnots", speed}});
                }
            }
        }
        // g. One position far away between two that agree.
        if (i >= 2) {
            const double t0 = ts.at(i - 2);
            // The window spans both steps, so a slow return, with more than a minute between the
            // outer rows, is not taken for a jump.
            const double w = t - t0;
            if (std::isfinite(t0) && std::isfinite(t) && w > 0 && w <= kMaxStepMs && valid_prev2 && step_valid &&
                prev_step_far && step_far) {
                // The previous row may have had no need of this distance, in which case NaN was
                // handed on and it is found now.
                if (std::isnan(prev_step_haversine)) {
                    prev_step_haversine = geo::haversine_distance_m(lat.at(i - 2), lon.at(i - 2), lat.at(i - 1), lon.at(i - 1));
                }
                const double outbound = prev_step_haversine;
                const double inbound = haversine_of_step();
                const double neighbor = geo::haversine_distance_m(lat.at(i - 2), lon.at(i - 2), lat.at(i), lon.at(i));
                // Example: 800 m out, 790 m back and 20 m between the outer rows is a jump. With
                // the outer rows 700 m apart the boat's track simply went on, and nothing is
                // reported here.
                if (outbound >= kJumpM && inbound >= kJumpM && neighbor <= kJumpReturnM) {
                    issues.push(kGpsJumpAndReturn, kSeverityLikelyGlitch, kConfidenceHigh, i - 2, i, 1,
                                {{"outboundM", outbound}, {"inboundM", inbound}, {"neighborM", neighbor}, {"windowMs", w}});
                }
            }
        }
        // Must run before the next line, which overwrites the value copied here.
        valid_prev2 = valid_prev;
        valid_prev = valid_i;
        prev_step_far = step_far;
        prev_step_haversine = step_haversine;
        // h. Repeated, reversed and widely spaced timestamps.
        if (has_dt) {
            if (dt == 0) {
                ++duplicate_count;
                if (!first_duplicate) first_duplicate = i - 1;
                last_duplicate = i;
                if (!dup_run.active) {
                    // The first zero step involves two rows, hence length 2; each further one adds
                    // a row.
                    dup_run = DuplicateRun{true, i - 1, 2};
                } else {
                    ++dup_run.length;
                }
            } else if (dt < 0) {
                // Smaller backward steps are not reported, but they still end a run of repeated
                // timestamps.
                if (dt <= kClockReversalMs) {
                    issues.push(kClockReversal, kSeverityLikelyGlitch, kConfidenceHigh, i - 1, i, 1, {{"deltaMs", dt}});
                }
                finish_duplicates(i - 1);
            } else {
                positive_steps.push_back(dt);
                // The threshold depends on the median step, known only after the pass. Steps under
                // the floor cannot qualify, so only the longer ones are set aside.
                if (dt >= kGapFloorMs) gap_candidates.push_back({i - 1, i, dt});
                finish_duplicates(i - 1);
            }
        }
    }

    // A run that reaches the last row has no later step to close it, so the open runs are closed
    // here.
    finish_duplicates(n - 1);
    if (sog_limit > 0) finish_frozen(sog_limit - 1);
    if (cog_limit > 0 && cog_run.active) finish_cog(cog_limit - 1, cog_limit - cog_run.start);

    // j. Repeated timestamps over the whole log.
    const uint64_t duplicate_threshold = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(0.01 * static_cast<double>(n))), 10);
    // The threshold is 1 percent of the rows, rounded up, and at least 10: 5,050 rows need 51
    // repeats, and 300 rows need 10.
    if (duplicate_count >= duplicate_threshold) {
        issues.push(kDuplicateTimestamps, kSeverityReview, kConfidenceHigh, first_duplicate.value_or(0),
                    last_duplicate.value_or(n - 1), duplicate_count,
                    {{"duplicateCount", static_cast<double>(duplicate_count)},
                     {"duplicateRatio", static_cast<double>(duplicate_count) / static_cast<double>(n)}});
    }

    // k. The usual cadence, and gaps far beyond it.
    LogIntegrityResult result = base_result();
    result.baseline_cadence_ms = median_in_place(positive_steps);
    // With a usual step of 1,000 ms a gap starts at 100,000 ms. At 200 ms a hundred steps make
    // only 20,000 ms, so the 60,000 ms floor applies, as it does when no cadence is known.
    const double gap_threshold =
        result.baseline_cadence_ms && *result.baseline_cadence_ms * 100.0 > kGapFloorMs ? *result.baseline_cadence_ms * 100.0
                                                                                       : kGapFloorMs;
    // Callers set this for logs whose long pauses are normal, such as those
    // metadata_ignores_large_time_gaps picks out.
    if (!context.ignore_large_time_gaps) {
        for (const GapCandidate& gap : gap_candidates) {
            if (gap.step >= gap_threshold) {
                issues.push(kLargeTimeGap, kSeverityReview, kConfidenceHigh, gap.from, gap.to, 1,
                            {{"gapMs", gap.step}, {"thresholdMs", gap_threshold}});
            }
        }
    }

    // A last row cut short: its missing values are kept as missing, and the user is told.
    if (context.truncated_last_row) issues.push(kTruncatedLastRow, kSeverityReview, kConfidenceHigh, n - 1, n - 1, 1, {});

    // l. Invalid coordinates, counting those the caller already dropped.
    const uint64_t total_invalid = saturating_add<uint64_t>(invalid_count, context.invalid_coordinate_count);
    // Rows dropped earlier are not among the n rows here, so the larger count is the proper base
    // for the share of invalid ones.
    const uint64_t source_rows = std::max<uint64_t>(n, context.source_row_count);
    // One in a thousand, rounded up and held between 3 and 20: 500 rows need 3, 7,500 need 8 and
    // 50,000 need 20.
    const uint64_t invalid_threshold =
        std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(0.001 * static_cast<double>(source_rows))), 3, 20);
    if (total_invalid >= invalid_threshold) {
        // The dropped rows have no index here, so the issue covers the whole log instead of naming
        // a place.
        issues.push(kInvalidCoordinatesDiscarded, kSeverityLikelyGlitch, kConfidenceHigh, 0, n - 1, total_invalid,
                    {{"invalidCount", static_cast<double>(total_invalid)},
                     {"thresholdCount", static_cast<double>(invalid_threshold)},
                     {"sourceRows", static_cast<double>(source_rows)}});
    }

    // m. Most severe first, then by position and code; at most 50 listed. The records are
    // ordered through their indexes: only the listed ones are moved.
    std::vector<LogIntegrityIssue> all = std::move(issues).take();
    // Ranks are found once per issue, which spares the comparisons below from repeating the text
    // tests.
    std::vector<int> ranks(all.size());
    std::vector<uint32_t> order(all.size());
    for (std::size_t k = 0; k < all.size(); ++k) {
        ranks[k] = severity_rank(all[k].severity);
        order[k] = static_cast<uint32_t>(k);
    }
    // Issues equal in severity, start and code keep the order in which they were recorded.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (ranks[a] != ranks[b]) return ranks[a] > ranks[b];
        if (all[a].start_index != all[b].start_index) return all[a].start_index < all[b].start_index;
        return all[a].code < all[b].code;
    });
    // Counts the issues left off the list too, and has to run before the records are moved out
    // below.
    for (const LogIntegrityIssue& issue : all) {
        uint32_t& count = result.issue_counts[issue.code];
        count = saturating_add<uint32_t>(count, 1);
    }
    if (!all.empty()) result.max_severity = all[order.front()].severity;
    if (all.size() > kMaxListedIssues) result.omitted_issue_count = clamp_u32(all.size() - kMaxListedIssues);
    result.issues.reserve(std::min(all.size(), kMaxListedIssues));
    // Moves the records out of `all`, so nothing may read them after this point.
    for (std::size_t k = 0; k < all.size() && k < kMaxListedIssues; ++k) result.issues.push_back(std::move(all[order[k]]));
    result.checked_points = clamp_u32(n);
    return result;
}

}  // namespace

// Chooses the column access once for the whole log. Both branches run the same analysis, so the
// element type affects speed, not the rules.
LogIntegrityResult analyze_log_integrity(const LogIntegrityInput& input) {
    using Element = FloatColumnView::Element;
    const auto f64 = [](const FloatColumnView& c) { return c.element == Element::f64; };
    // An absent column counts as matching, so a log without speed or course can still take the
    // typed path.
    const auto f32 = [](const std::optional<FloatColumnView>& c) { return !c || c->element == Element::f32; };
    if (f64(input.timestamps) && f64(input.latitudes) && f64(input.longitudes) && f32(input.sog) && f32(input.cog)) {
        const auto core = [](const FloatColumnView& c) {
            return TypedColumn<double>{static_cast<const double*>(c.data), c.size};
        };
        // The empty column for an absent input is only a placeholder; the call below passes null
        // in that case.
        const auto speed = [](const std::optional<FloatColumnView>& c) {
            return c ? TypedColumn<float>{static_cast<const float*>(c->data), c->size} : TypedColumn<float>{};
        };
        const TypedColumn<float> sog = speed(input.sog);
        const TypedColumn<float> cog = speed(input.cog);
        return analyze_columns(input, core(input.timestamps), core(input.latitudes), core(input.longitudes),
                               input.sog ? &sog : nullptr, input.cog ? &cog : nullptr);
    }
    return analyze_columns(input, input.timestamps, input.latitudes, input.longitudes, input.sog ? &*input.sog : nullptr,
                           input.cog ? &*input.cog : nullptr);
}

// The caller must make sure that `bytes` holds at least 8·n bytes, as nothing is checked here.
std::vector<double> read_f64_le_column(std::string_view bytes, std::size_t n) {
    std::vector<double> out(n);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (std::size_t i = 0; i < n; ++i) out[i] = load_f64_le(p + 8 * i);
    return out;
}

// Values the bytes do not cover stay NaN, which the analysis treats as missing. Left-over bytes
// that do not fill a whole value are ignored: 10 bytes give two values.
std::vector<float> read_f32_le_column_padded(std::string_view bytes, std::size_t n) {
    std::vector<float> out(n, std::numeric_limits<float>::quiet_NaN());
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t available = std::min<std::size_t>(n, bytes.size() / 4);
    for (std::size_t i = 0; i < available; ++i) out[i] = load_f32_le(p + 4 * i);
    return out;
}

LogIntegrityResult analyze_log_integrity_le_bytes(uint64_t point_count, std::string_view timestamps,
                                                  std::string_view latitudes, std::string_view longitudes,
                                                  std::optional<std::string_view> sog,
                                                  std::optional<std::string_view> cog,
                                                  const LogIntegrityContext& context) {
    constexpr char kTruncated[] = "packed core columns are truncated";
    // At 2^61 points the multiplication by 8 would wrap to 0 and the length check below would pass
    // for empty buffers.
    if (point_count >= (uint64_t{1} << 61)) return log_integrity_error_result(point_count, kTruncated);
    const uint64_t needed = point_count * 8;
    if (uint64_t{timestamps.size()} < needed || uint64_t{latitudes.size()} < needed || uint64_t{longitudes.size()} < needed) {
        return log_integrity_error_result(point_count, kTruncated);
    }
    // The buffers hold 8·n bytes, so n fits in size_t.
    const auto n = static_cast<std::size_t>(point_count);
    // On a little-endian host, n values that lie aligned are read where they are; others are copied.
    std::vector<double> f64_copies[3];
    const auto f64_view = [&](std::string_view bytes, std::vector<double>& copy) {
        // Reading through a double pointer needs proper alignment, which a slice of a larger byte
        // buffer may lack.
        if (std::endian::native == std::endian::little && reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(double) == 0) {
            return FloatColumnView::of(reinterpret_cast<const double*>(bytes.data()), n);
        }
        // The returned view points into `copy`, so the arrays of copies are declared outside the
        // lambdas and live until the analysis is done.
        copy = read_f64_le_column(bytes, n);
        return FloatColumnView::of(copy);
    };
    std::vector<float> f32_copies[2];
    const auto f32_view = [&](std::string_view bytes, std::vector<float>& copy) {
        // A short column is not viewed in place, since it needs the NaN padding that the copy
        // provides. Unlike the core columns, it is no reason to fail.
        if (std::endian::native == std::endian::little && bytes.size() / 4 >= n &&
            reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0) {
            return FloatColumnView::of(reinterpret_cast<const float*>(bytes.data()), n);
        }
        copy = read_f32_le_column_padded(bytes, n);
        return FloatColumnView::of(copy);
    };
    LogIntegrityInput input{f64_view(timestamps, f64_copies[0]), f64_view(latitudes, f64_copies[1]),
                            f64_view(longitudes, f64_copies[2]), std::nullopt, std::nullopt, context};
    // An absent column stays absent, so the tests that need it are skipped.
    if (sog) input.sog = f32_view(*sog, f32_copies[0]);
    if (cog) input.cog = f32_view(*cog, f32_copies[1]);
    return analyze_log_integrity(input);
}

namespace {

// Holds the keys that metadata_ignores_large_time_gaps and metadata_marks_truncated_last_row read;
// a key added there belongs here too.
constexpr std::string_view kLargeTimeGapMetadataKeys[] = {
    "isVtkRtkMarkProjection", "is_vtk_rtk_mark_projection", "fileSource", "file_source", "sailingClass",
    "sailing_class", "logName", "log_name", "headerTitle", "header_title", "title", "teamName", "team_name",
    "sourceLastRowTruncated"};

}  // namespace

std::span<const std::string_view> large_time_gap_metadata_keys() { return kLargeTimeGapMetadataKeys; }

bool metadata_ignores_large_time_gaps(const json::Value& metadata) {
    if (!metadata.is_object()) return false;
    const json::Value* flag = metadata.find("isVtkRtkMarkProjection");
    // The second spelling is tried only when the first is absent; a first one that is present but
    // false or null is not overridden by it.
    if (flag == nullptr) flag = metadata.find("is_vtk_rtk_mark_projection");
    if (is_true_or_one(flag)) return true;
    // Labels are compared without case, spaces or punctuation, so "Support Boat" and
    // "support-boat" both become "supportboat". The literals below must be written in that reduced
    // form to match.
    const std::string file_source = first_label(metadata, {"fileSource", "file_source"});
    const std::string sailing_class = first_label(metadata, {"sailingClass", "sailing_class"});
    const std::string name = first_label(metadata, {"logName", "log_name", "headerTitle", "header_title", "title"});
    const std::string team = first_label(metadata, {"teamName", "team_name"});
    return file_source == "velocitekrtkmark" || file_source == "racesensemark" || sailing_class == "racesensemark" ||
           (file_source == "vakarosapi" && sailing_class == "mark") ||
           (name == "velocitekmarks" && (team == "rc" || team == "pin"));
}

// Stricter than is_true_or_one: only a JSON true counts, and the number 1 does not.
bool metadata_marks_truncated_last_row(const json::Value& metadata) {
    const json::Value* flag = metadata.is_object() ? metadata.find("sourceLastRowTruncated") : nullptr;
    return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// Tests run from specific marks to general labels, and the first hit decides. Metadata that is not
// an object, or says nothing useful, gives a racing boat.
std::string_view metadata_participant_role(const json::Value& metadata) {
    constexpr std::string_view kAuxiliary = "auxiliary";
    if (metadata_ignores_large_time_gaps(metadata)) return kAuxiliary;
    if (!metadata.is_object()) return "racing_boat";
    if (is_true_or_one(metadata.find("isVkxRaceSenseMark"))) return kAuxiliary;
    const std::string kind = first_label(metadata, {"logKind", "log_kind", "sourceType", "source_type"});
    for (std::string_view auxiliary : {"rc", "pin", "mark", "coach", "support", "committee", "supportboat", "racecommittee"}) {
        if (kind == auxiliary) return kAuxiliary;
    }
    const std::string sailing_class = first_label(metadata, {"sailingClass", "sailing_class"});
    // Here "mark" is enough by itself, while metadata_ignores_large_time_gaps also asks for a
    // certain file source. Such a log can be auxiliary and still have its gaps reported.
    if (sailing_class == "racesensemark" || sailing_class == "mark") return kAuxiliary;
    return "racing_boat";
}

std::string log_integrity_result_to_json_text(const LogIntegrityResult& result) { return json::encode_text(result); }

}  // namespace tillerwise::core::log_integrity

// The compiled codecs of the records of log_integrity.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(log_integrity::LogIntegrityContext, read_text, read_value);
TW_JSON_CODECS(log_integrity::LogIntegrityResult, read_text, write_text, to_value);
}  // namespace tillerwise::core::json
