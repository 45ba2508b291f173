#pragma once
// Offset marks beside the windward mark estimated from a fleet's tracks: pivots at the tops of
// beats, a three-section fit (in-ray, reach, out-ray) around each, episodes of pivots that
// belong to one rounding, and per episode both marks, a presence verdict and every boat's
// crossings. All geometry runs in a wind frame: y' towards the wind, x' to the right of an
// observer facing it.

#include "json/record.hpp"
#include "json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::legs::offset_marks {

struct Vec2 {
    double x = 0;
    double y = 0;
};

struct OffsetTrackInput {
    std::optional<double> not_before;
    std::string log_id;
    std::string race_key;
    std::vector<double> ts;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<uint64_t> pivots;

    std::size_t usable() const { return std::min({ts.size(), x.size(), y.size()}); }
    bool valid(std::size_t row) const {
        return row < usable() && std::isfinite(ts[row]) && std::isfinite(x[row]) && std::isfinite(y[row]);
    }
};

struct RayPassage {
    Vec2 a;  // reach start, 2 m to port
    Vec2 b;  // reach end, 2 m to port
    double score = 0;
    double turn_in = 0;
    double turn_out = 0;
};

struct PivotPassages {
    std::vector<RayPassage> rays;
    std::size_t track = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t pivot = 0;
};

struct Mark {
    double x = 0;
    double y = 0;
    std::string status;
    double uncertainty_m = 2;
};

struct Crossing {
    double ts = 0;
    uint64_t index = 0;
    bool guessed = false;
    double distance_m = 0;
};

struct Passage {
    std::string log_id;
    uint64_t pivot_index = 0;
    std::optional<Crossing> start;
    std::optional<Crossing> end;
    std::string reason;
};

struct Episode {
    std::string id;
    std::string race_key;
    double center_ts = 0;
    double start_ts = 0;
    double end_ts = 0;
    double wind_deg = 0;
    Mark ww_mark;
    Mark offset_mark;
    std::string presence;
    bool applied = false;
    uint64_t boat_count = 0;
    uint64_t candidate_count = 0;
    std::vector<std::string> evidence;
    std::vector<Passage> passages;
};

struct Override {
    std::string race_key;
    std::string mark_type;
    double x = 0;
    double y = 0;
    std::optional<double> target_ts;
};

struct EnvelopeOutcome {
    Vec2 position;
    double moved = 0;
    uint64_t boats_checked = 0;
    uint64_t wrong_before = 0;
    uint64_t wrong_after = 0;
    double remaining_violation = 0;
    bool bounded = false;
};

struct Segment {
    Vec2 s0;
    Vec2 s1;
    Vec2 u;
};

// Median of the finite values (0 when none).
double median_finite(std::vector<double> values);
// Rows of [first, last] at least max(span / 160, 3 s) apart, with the last row appended.
std::vector<std::size_t> window_samples(const OffsetTrackInput& track, std::size_t first, std::size_t last);

std::optional<Crossing> crossing(const OffsetTrackInput& track, std::size_t from, std::size_t to, Vec2 mark,
                                 double reference_ts, double after_ts);
std::size_t nearest_row(const PivotPassages& member, const OffsetTrackInput& track, Vec2 point);
Vec2 snap_to_turn(const PivotPassages& member, const OffsetTrackInput& track, Vec2 point);
double single_mark_residual(const PivotPassages& member, const OffsetTrackInput& track);

// The leftward steps of a member's window.
std::vector<Segment> leftward_segments(const PivotPassages& member, const OffsetTrackInput& track);
EnvelopeOutcome port_side_envelope(const std::vector<std::vector<Segment>>& members, bool manual, Vec2 estimate);

std::vector<Episode> detect(std::vector<OffsetTrackInput> tracks, bool applied, const std::vector<Override>& overrides,
                            double wind_deg, double window_ms, double min_distance_m);
// The same on the caller's tracks, which it leaves sorted by race key and log id, x and y in the
// wind frame; their ts columns are only read.
std::vector<Episode> detect_in_place(std::vector<OffsetTrackInput>& tracks, bool applied,
                                     const std::vector<Override>& overrides, double wind_deg, double window_ms,
                                     double min_distance_m);

json::Value mark_value(const Mark& mark);
json::Value crossing_value(const Crossing& crossing);
json::Value passage_value(const Passage& passage);
json::Value episode_value(const Episode& episode);

}  // namespace tillerwise::core::legs::offset_marks

namespace tillerwise::core::json {

template <>
struct RecordContract<legs::offset_marks::Mark> {
    using T = legs::offset_marks::Mark;
    static constexpr std::string_view name = "Mark";
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y), field("status", &T::status),
                                                   field("uncertaintyM", &T::uncertainty_m));
};
TW_JSON_CODECS_EXTERN(legs::offset_marks::Mark, read_value);

template <>
struct RecordContract<legs::offset_marks::Crossing> {
    using T = legs::offset_marks::Crossing;
    static constexpr std::string_view name = "Crossing";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts), field("index", &T::index).usize(),
                                                   field("guessed", &T::guessed), field("distanceM", &T::distance_m));
};
TW_JSON_CODECS_EXTERN(legs::offset_marks::Crossing, read_value);

template <>
struct RecordContract<legs::offset_marks::Passage> {
    using T = legs::offset_marks::Passage;
    static constexpr std::string_view name = "Passage";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::log_id), field("pivotIndex", &T::pivot_index).usize(),
                        field("start", &T::start).defaulted(), field("end", &T::end).defaulted(), field("reason", &T::reason));
};
TW_JSON_CODECS_EXTERN(legs::offset_marks::Passage, read_value);

template <>
struct RecordContract<legs::offset_marks::Episode> {
    using T = legs::offset_marks::Episode;
    static constexpr std::string_view name = "Episode";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("raceKey", &T::race_key), field("centerTs", &T::center_ts),
        field("startTs", &T::start_ts), field("endTs", &T::end_ts), field("windDeg", &T::wind_deg),
        field("wwMark", &T::ww_mark), field("offsetMark", &T::offset_mark), field("presence", &T::presence),
        field("applied", &T::applied), field("boatCount", &T::boat_count).usize(),
        field("candidateCount", &T::candidate_count).usize(),
        field("evidence", &T::evidence), field("passages", &T::passages));
};
TW_JSON_CODECS_EXTERN(legs::offset_marks::Episode, read_value);

template <>
struct RecordContract<legs::offset_marks::Override> {
    using T = legs::offset_marks::Override;
    static constexpr std::string_view name = "Override";
    static constexpr auto fields = std::make_tuple(
        field("raceKey", &T::race_key), field("markType", &T::mark_type), field("x", &T::x),
        field("y", &T::y), field("targetTs", &T::target_ts).alias("clusterTs").defaulted());
};

}  // namespace tillerwise::core::json
