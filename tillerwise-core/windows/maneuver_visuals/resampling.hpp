#pragma once
// What the maneuver graph and maneuver track windows share: time-stamped samples put onto the
// relative time grid of a maneuver, medians of finite values, the sample cadence and the
// largest gap bridged, the grid indices of the focus window, the visual state of a payload and
// the packed-point ranges and counters that both payloads carry.

#include "json/contract.hpp"
#include "model/resident_log.hpp"

#include <array>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr double kManeuverGridStepSeconds = 0.25;
inline constexpr double kManeuverMaximumWindowSeconds = 3600;

// A time in ms since the epoch with one or two channel values (`channels` of `values` are set).
struct ManeuverVisualSample {
    double time_ms = std::numeric_limits<double>::quiet_NaN();
    std::array<double, 2> values{};
    uint8_t channels = 1;
};

// One list per channel, as long as the grid, NaN where no sample gives a value: samples with a
// finite time and exactly `channels` finite values, in time order (near duplicates merged,
// the later winning), interpolated linearly at anchor + g seconds for each grid time g but
// never across a gap longer than `maximum_gap_seconds` and never beyond the samples.
std::vector<std::vector<double>> resample_samples_to_grid(std::span<const ManeuverVisualSample> samples,
                                                          std::size_t channels, std::span<const double> grid,
                                                          double anchor_ms, double maximum_gap_seconds);

// The middle finite value (the mean of the two middle ones for an even count); none without one.
std::optional<double> median_of_finite_values(std::vector<double> values);
// The same on the circle for bearings: the values unwrapped around their circular mean, the
// median taken and reduced into [0, 360).
std::optional<double> circular_median_of_finite_values(std::vector<double> values);

// The positive, finite steps between consecutive sample times, in seconds.
std::vector<double> sample_cadences(std::span<const ManeuverVisualSample> samples);
// 2.5 cadences clamped to 0.5 .. 5 s; 0.5 s without a cadence.
double maneuver_maximum_gap_seconds(std::optional<double> cadence_seconds);

// Grid indices whose time lies within the focus window (either order, 1e-8 s of slack).
std::vector<std::size_t> focus_grid_indices(std::span<const double> grid, double focus_start, double focus_end);
// The first grid index within 1e-7 s of 0.
std::optional<std::size_t> grid_anchor_index(std::span<const double> grid);

// A row of a maneuver's sample window with its time.
struct ManeuverSampleRow {
    uint64_t row = 0;
    double time_ms = 0;
};
// The rows with a finite time in [from, to]: from the first row not below `from`, in row order,
// up to the first time above `to`. None without a "ts" column.
std::vector<ManeuverSampleRow> maneuver_sample_rows(const model::ResidentLeanLog& log, double from_ms, double to_ms);

// The column's value at each of the rows (in row order), NaN where it has no finite value.
std::vector<double> column_values_at_rows(const model::ResidentMetricColumn& column,
                                          std::span<const ManeuverSampleRow> rows);

// Bearings made continuous in sample order: the first reduced into [0, 360), each next one the
// previous plus the shortest turn to it.
void unwrap_angle_samples(std::vector<ManeuverVisualSample>& samples);

// `value` reduced into [0, 360).
double reduce_degrees_360(double value);

// Bearings (degrees) summed as unit vectors; their mean direction in [0, 360), none when no
// bearing was added or the sums cancel (both below 1e-9). Computed from exact IEEE operations,
// so that the native build and the WebAssembly module give the same bits.
struct BearingVectorSum {
    double sin_sum = 0;
    double cos_sum = 0;
    std::size_t count = 0;
    void add(double degrees);
    std::optional<double> mean_direction() const;
};
// The bearing's sine and cosine, computed in the same portable way.
void portable_sin_cos_degrees(double degrees, double& s, double& c);

// Whether the payload has something to draw: "ready", "empty" ("no_maneuvers") or
// "unavailable" ("no_visual_data").
struct ManeuverVisualState {
    std::string kind = "ready";
    std::optional<std::string> code;
    std::optional<std::string> message;
    friend bool operator==(const ManeuverVisualState&, const ManeuverVisualState&) = default;
};

ManeuverVisualState maneuver_visual_state(uint64_t event_count, uint64_t point_count, std::string_view label);

// A run of packed points, counted in points.
struct ManeuverPackedRange {
    uint64_t point_offset = 0;
    uint64_t point_count = 0;
    friend bool operator==(const ManeuverPackedRange&, const ManeuverPackedRange&) = default;
};

uint64_t packed_range_point_total(std::span<const ManeuverPackedRange> ranges);

// Appends one packed point: each value as a little-endian 32-bit float.
template <std::size_t N>
void append_packed_point(std::vector<uint8_t>& buffer, const std::array<double, N>& values) {
    const std::size_t at = buffer.size();
    buffer.resize(at + 4 * N);
    uint8_t* out = buffer.data() + at;
    for (double v : values) {
        const float f = static_cast<float>(v);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(bits >> (8 * b));
    }
}

struct ManeuverVisualDiagnostics {
    bool cache_hit = false;
    uint64_t source_event_count = 0;
    uint64_t prepared_event_count = 0;
    uint64_t complete_focus_event_count = 0;
    uint64_t rejected_no_samples = 0;
    uint64_t rejected_anchor = 0;
    uint64_t rejected_focus_coverage = 0;
    uint64_t source_sample_count = 0;
    uint64_t output_point_count = 0;
    std::optional<double> median_cadence_seconds;
    std::optional<double> median_maximum_gap_seconds;
    friend bool operator==(const ManeuverVisualDiagnostics&, const ManeuverVisualDiagnostics&) = default;
};

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::ManeuverVisualState> {
    using R = windows::ManeuverVisualState;
    static constexpr std::string_view name = "ManeuverVisualState";
    static constexpr auto fields = std::make_tuple(json::field("kind", &R::kind), json::field("code", &R::code),
                                                   json::field("message", &R::message));
};

template <>
struct json::RecordContract<windows::ManeuverPackedRange> {
    using R = windows::ManeuverPackedRange;
    static constexpr std::string_view name = "ManeuverPackedRange";
    static constexpr auto fields =
        std::make_tuple(json::field("pointOffset", &R::point_offset), json::field("pointCount", &R::point_count));
};

template <>
struct json::RecordContract<windows::ManeuverVisualDiagnostics> {
    using R = windows::ManeuverVisualDiagnostics;
    static constexpr std::string_view name = "ManeuverVisualDiagnostics";
    static constexpr auto fields = std::make_tuple(
        json::field("cacheHit", &R::cache_hit), json::field("sourceEventCount", &R::source_event_count),
        json::field("preparedEventCount", &R::prepared_event_count),
        json::field("completeFocusEventCount", &R::complete_focus_event_count),
        json::field("rejectedNoSamples", &R::rejected_no_samples), json::field("rejectedAnchor", &R::rejected_anchor),
        json::field("rejectedFocusCoverage", &R::rejected_focus_coverage),
        json::field("sourceSampleCount", &R::source_sample_count),
        json::field("outputPointCount", &R::output_point_count),
        json::field("medianCadenceSeconds", &R::median_cadence_seconds),
        json::field("medianMaximumGapSeconds", &R::median_maximum_gap_seconds));
};

}  // namespace tillerwise::core
