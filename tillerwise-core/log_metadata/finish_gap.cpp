/*
 * Describes the recording gap in which a finish time falls and turns the user's choice into one
 * boundary time. estimate_finish_gap checks the two rows around the time, builds a key from the
 * exact inputs, looks up the decision stored under it, then adds nearby rows, an optional
 * recommendation and the interpolated point. The two boundary functions read only that finished
 * record. A decision holds just as long as the log id, times and positions give the same key.
 */
#include "log_metadata/finish_gap.hpp"

#include "codec/hex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tillerwise::core::log_metadata {

namespace {

// A longer gap still yields a record, but no recommendation.
constexpr double kRecommendationMaximumMs = 120000.0;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kCos20Degrees = 0.9396926207859084;

// The bit pattern avoids any decimal rounding, so keys agree only for identical doubles; 0.0 and
// -0.0 give different keys.
void append_bits_hex(std::string& out, double value) {
    out.push_back(':');
    out += codec::double_bits_hex(value);
}

struct Vec {
    double east = 0;
    double north = 0;
};

// Scales longitude by `c` so that both axes cover about the same distance per degree. The result
// stays in degrees, which is enough for the ratios and angles taken from it.
Vec displacement(std::span<const double> lat, std::span<const double> lon, std::size_t p, std::size_t q, double c) {
    return {(lon[q] - lon[p]) * c, lat[q] - lat[p]};
}

// Tells whether a recorded step beside the gap moves like the straight line across it: similar
// speed and a heading within 20 degrees.
bool segment_matches_gap(std::span<const double> ts, std::span<const double> lat, std::span<const double> lon,
                         std::size_t p, std::size_t q, Vec gap, double gap_ms, double c) {
    const double dt = ts[q] - ts[p];
    // Written as a negation so that a NaN time is rejected too.
    if (!(dt > 0 && dt <= kFinishGapMinimumMs)) return false;
    const Vec seg = displacement(lat, lon, p, q, c);
    const double s = std::hypot(seg.east, seg.north);
    const double g = std::hypot(gap.east, gap.north);
    // A zero length has no heading and would make a division below meaningless.
    if (!(s > 0) || !(g > 0)) return false;
    // A step of 2 units in 1000 ms against a gap of 30 units in 20000 ms gives 0.002 / 0.0015 =
    // 1.33, which passes.
    const double ratio = (s / dt) / (g / gap_ms);
    if (!(ratio >= 0.6 && ratio <= 1.67)) return false;
    return (seg.east * gap.east + seg.north * gap.north) / (s * g) >= kCos20Degrees;
}

}  // namespace

bool is_finish_gap_choice(std::string_view choice) {
    return choice == "interpolated" || choice == "last_point" || choice == "next_point";
}

std::string finish_gap_key(std::string_view log_id, double before_ts, double after_ts, double estimated_ts,
                           RaceCutLinePoint before, RaceCutLinePoint after) {
    std::string key(log_id);
    for (double v : {before_ts, after_ts, estimated_ts, before.lat, before.lon, after.lat, after.lon}) {
        append_bits_hex(key, v);
    }
    return key;
}

std::optional<RaceCutFinishGap> estimate_finish_gap(std::string_view log_id, std::span<const double> ts,
                                                    std::span<const double> lat, std::span<const double> lon,
                                                    double x, std::size_t i,
                                                    std::span<const RaceCutGapDecision> decisions) {
    // The three columns may differ in length; only rows present in all of them count.
    const std::size_t f = std::min({ts.size(), lat.size(), lon.size()});
    if (i == 0 || i >= f) return std::nullopt;
    const double b = ts[i - 1];
    const double a = ts[i];
    // A finish exactly on a row needs no estimate, and a gap of exactly 10000 ms does not qualify.
    // NaN times fail here as well.
    if (!(b < x && x < a && a - b > kFinishGapMinimumMs)) return std::nullopt;
    if (!std::isfinite(lat[i - 1]) || !std::isfinite(lon[i - 1]) || !std::isfinite(lat[i]) || !std::isfinite(lon[i])) {
        return std::nullopt;
    }
    RaceCutFinishGap gap;
    gap.before_ts = b;
    gap.after_ts = a;
    gap.estimated_ts = x;
    gap.before_point = {lat[i - 1], lon[i - 1]};
    gap.after_point = {lat[i], lon[i]};
    gap.key = finish_gap_key(log_id, b, a, x, gap.before_point, gap.after_point);
    for (const auto& decision : decisions) {
        // An unknown choice under the right key is passed over, so a later usable one can still
        // win.
        if (decision.key == gap.key && is_finish_gap_choice(decision.choice)) {
            gap.choice = decision.choice;
            break;
        }
    }
    // Up to three rows on each side of the gap: i = 5 takes rows 2 to 7. The test keeps the
    // unsigned subtraction from wrapping.
    const std::size_t first = i >= 3 ? i - 3 : 0;
    const std::size_t last = std::min(f - 1, i + 2);
    for (std::size_t r = first; r <= last; ++r) {
        if (std::isfinite(ts[r]) && std::isfinite(lat[r]) && std::isfinite(lon[r])) gap.route.push_back({ts[r], lat[r], lon[r]});
    }
    // The comparison needs a full step on each side, hence rows i - 2 and i + 1.
    if (i != 1 && i + 1 < f && a - b <= kRecommendationMaximumMs) {
        const double c = std::cos(lat[i - 1] * kRadiansPerDegree);
        const Vec v = displacement(lat, lon, i - 1, i, c);
        if (segment_matches_gap(ts, lat, lon, i - 2, i - 1, v, a - b, c) &&
            segment_matches_gap(ts, lat, lon, i, i + 1, v, a - b, c)) {
            gap.recommendation = "interpolated";
        }
    }
    // With b = 1000, a = 21000 and x = 6000, u is 0.25: a quarter of the way along.
    const double u = (x - b) / (a - b);
    gap.estimated_point = {lat[i - 1] + u * (lat[i] - lat[i - 1]), lon[i - 1] + u * (lon[i] - lon[i - 1])};
    // A recommendation alone does not settle the gap; the user still has to choose.
    gap.requires_decision = !gap.choice.has_value();
    return gap;
}

// An undecided gap gives the estimate too, so callers that need a decision must check for it
// separately.
double finish_boundary_ts(const RaceCutFinishGap& gap) {
    if (gap.choice == "last_point") return gap.before_ts;
    if (gap.choice == "next_point") return gap.after_ts;
    return gap.estimated_ts;
}

bool finish_boundary_matches(const RaceCutFinishGap& gap, double t) {
    // Both are tested because a record read from JSON carries them as independent fields.
    if (gap.requires_decision || !gap.choice) return false;
    return finish_boundary_ts(gap) == t;
}

}  // namespace tillerwise::core::log_metadata

// The compiled codecs of the records of finish_gap.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(log_metadata::RaceCutLine, to_value);
TW_JSON_CODECS(log_metadata::RaceCutLinePoint, read_value);
TW_JSON_CODECS(log_metadata::RaceCutRoutePoint, read_value);
TW_JSON_CODECS(log_metadata::RaceCutFinishGap, read_text, read_value, to_value);
}  // namespace tillerwise::core::json
