#pragma once
// The numeric routines of the VKX race cut plan: log time spans, the rounded median, mark
// samples and interpolated mark positions, the local frame of a line between two moving marks,
// a boat's finish crossings through that line and the fleet's finishing direction.

#include "analyses/vkx_race_cut_shared/columns.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut {

// Finite, in range and not (0, 0).
bool vkx_position_valid(double lat, double lon);

// Rounded to the nearest integer, halves away from zero.
double round_half_away(double value);

std::optional<std::pair<double, double>> log_time_span(const model::ResidentLeanLog& log);
std::optional<double> median_rounded(std::span<const double> values);
template <typename R>
std::optional<double> median_rounded_field(const std::vector<R>& records, double R::*field) {
    std::vector<double> values;
    values.reserve(records.size());
    for (const R& r : records) values.push_back(r.*field);
    return median_rounded(values);
}

struct LinePosition {
    double lat = 0;
    double lon = 0;
};

struct MarkSample {
    double ts = 0;
    double lat = 0;
    double lon = 0;
    int64_t gap_ms = 0;
};

struct MarkTrack {
    TrackColumn ts;
    TrackColumn lat;
    TrackColumn lon;
    std::size_t n = 0;
    bool ascending = false;  // the first n times non-decreasing, none NaN
    // Per sample, the last sample of its steady run (same position, gaps of at most 10 s); made
    // on first use by a mark cursor, for ascending tracks only.
    mutable std::shared_ptr<const std::vector<uint32_t>> steady_last;
};

struct LineFrame {
    double lat0 = 0;
    double lon0 = 0;
    double kx = 0;
    double ky = 0;
};

struct FinishCrossing {
    double ts = 0;
    double fraction = 0;
    int8_t direction = 0;
};

struct InRaceInterval {
    std::string reason;  // "inrace_end" or "log_end"
    double start_ts = 0;
    double end_ts = 0;
    uint64_t log_handle = 0;
};

struct BoatFinishRecord {
    InRaceInterval interval;
    uint64_t log_handle = 0;
    std::optional<FinishCrossing> negative;
    std::optional<FinishCrossing> positive;
};

std::optional<MarkSample> mark_sample_near(const model::ResidentLeanLog& log, double t);
// The same over the log's columns read once.
std::optional<MarkSample> mark_sample_near(const MarkTrack& track, double t);
std::optional<MarkTrack> mark_track(const model::ResidentLeanLog& log);
// The track over a "ts" column already read.
std::optional<MarkTrack> mark_track(const model::ResidentLeanLog& log, TrackColumn ts);
// First and last finite time of a column.
std::optional<std::pair<double, double>> time_span_of(std::span<const double> ts);
// First and last finite time of a track.
std::optional<std::pair<double, double>> track_time_span(const MarkTrack& track);
std::optional<LinePosition> mark_position_at(const MarkTrack& track, double t);
std::optional<LineFrame> local_line_frame(const LinePosition& pin, const LinePosition& rc);
double signed_line_distance(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame,
                            const LinePosition& point);
double line_fraction(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame, const LinePosition& point);
double line_length_m(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame);
BoatFinishRecord boat_finish_crossings(const model::ResidentLeanLog& boat, const InRaceInterval& interval,
                                       const std::optional<MarkTrack>& pin, const std::optional<MarkTrack>& rc,
                                       double start);
// The same over the boat's columns read once (none: the boat lacks one of them).
BoatFinishRecord boat_finish_crossings(const std::optional<MarkTrack>& boat, const InRaceInterval& interval,
                                       const std::optional<MarkTrack>& pin, const std::optional<MarkTrack>& rc,
                                       double start);
int8_t choose_finish_direction(const std::vector<BoatFinishRecord>& records);

}  // namespace tillerwise::core::analyses::vkx_race_cut
