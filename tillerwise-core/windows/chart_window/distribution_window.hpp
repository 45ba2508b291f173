/*
 * Defines the data and the entry points that turn one request into density curves on a shared
 * value grid. A request is read from JSON, checked by validate_distribution_window_request and
 * answered by prepare_distribution_window_payload, whose payload is written back as JSON. In
 * between, raw samples are held as sorted runs of equal values, looked at through views that copy
 * nothing, and summed into densities. The raw runs live in a preparation cached in the session and
 * matched by its key, so requests with an equal key share them. The JSON contracts at the end have
 * to be kept in step with the structs and enums above them.
 */
#pragma once
// The distribution window: its request ("TillerwiseDistributionWindowRequest" 3), the payload
// ("TillerwiseDistributionWindowPayload" 4) of smoothed histograms (Gaussian kernel densities)
// per boat, per tack or for the fleet, and the preparation of the raw series that the session
// keeps between requests.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "portable_state/snapshot.hpp"
#include "windows/chart_window/graph_smoothing.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core {

namespace windows {

// The JSON names of these three enums stand in the EnumContract specialisations below, listed in
// enumerator order. A value that is added or moved here needs the same change there, or it would
// travel under another value's name.
enum class DistributionSeriesMode : uint8_t { by_boat, fleet_combined };
enum class DistributionLayoutMode : uint8_t { standard, port_starboard };
enum class DistributionResolutionMode : uint8_t { automatic, manual };

inline constexpr std::string_view kDistributionWindowRequestContractName = "TillerwiseDistributionWindowRequest";
inline constexpr uint32_t kDistributionWindowRequestContractVersion = 3;
inline constexpr std::string_view kDistributionWindowPayloadContractName = "TillerwiseDistributionWindowPayload";
inline constexpr uint32_t kDistributionWindowPayloadContractVersion = 4;

namespace distribution_window {
using graph_window::default_bearing_reference;
}  // namespace distribution_window

// A request built in C++ starts with an empty contract name and version 0, which do not match the
// request constants above, so the caller has to fill in both. The other initialisers repeat the
// defaults of the JSON contract where it has them; change the two together, or requests built in
// code and requests read from JSON will behave differently.
struct DistributionWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string metric_key;
    DistributionLayoutMode layout_mode = DistributionLayoutMode::standard;
    DistributionSeriesMode series_mode = DistributionSeriesMode::by_boat;
    // Percentages on a scale of 0 to 100, not fractions: 1.0 means one percent.
    double crop_low_pct = 1.0;
    double crop_high_pct = 99.0;
    double bandwidth_multiplier = 1.0;
    DistributionResolutionMode resolution_mode = DistributionResolutionMode::automatic;
    // Used as the grid size in manual mode only; distribution_grid_points derives its own count in
    // automatic mode.
    uint64_t manual_grid_points = 200;
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    // Compares the doubles with ==, so a request holding a NaN is not even equal to itself.
    friend bool operator==(const DistributionWindowRequest&, const DistributionWindowRequest&) = default;
};

struct DistributionMetricDescriptor {
    std::string key;
    std::string display_key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    bool is_bearing = false;
    // Optional because 0 degrees is a real origin and has to stay distinct from having none.
    std::optional<double> circular_origin_deg;
    friend bool operator==(const DistributionMetricDescriptor&, const DistributionMetricDescriptor&) = default;
};

struct DistributionSeries {
    std::string tack;
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    uint64_t sample_count = 0;
    uint64_t cropped_sample_count = 0;
    double minimum = 0;
    double maximum = 0;
    double median = 0;
    double bandwidth = 0;
    double peak_value = 0;
    double maximum_density = 0;
    // One density per position of the payload's grid_values, matched by index; the series carries
    // no positions of its own. A float keeps about seven digits, so the largest element need not
    // equal the double maximum_density exactly.
    std::vector<float> density_values;
    friend bool operator==(const DistributionSeries&, const DistributionSeries&) = default;
};

struct DistributionWindowPayload {
    DistributionLayoutMode layout_mode = DistributionLayoutMode::standard;
    DistributionSeriesMode series_mode = DistributionSeriesMode::by_boat;
    uint64_t classified_sample_count = 0;
    uint64_t unclassified_sample_count = 0;
    // Brace initialisation is needed here: std::string converts from a string_view only
    // explicitly, so the form with = would not compile.
    std::string contract_name{kDistributionWindowPayloadContractName};
    uint32_t contract_version = kDistributionWindowPayloadContractVersion;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    DistributionMetricDescriptor metric;
    std::vector<std::string> available_metric_keys;
    double crop_low_pct = 0;
    double crop_high_pct = 0;
    double bandwidth_multiplier = 0;
    DistributionResolutionMode resolution_mode = DistributionResolutionMode::automatic;
    uint64_t manual_grid_points = 0;
    // The number of positions actually used. In automatic mode, a span of 30 and a smallest
    // bandwidth of 1.5 give 8 × 30 / 1.5 = 160, plus 1 is 161, rounded up to 170. A span of 100
    // with bandwidth 1 gives 801, which is held at 500.
    uint64_t grid_points = 0;
    // Unset until a domain is known, since 0 would read as a real limit.
    std::optional<double> domain_minimum;
    std::optional<double> domain_maximum;
    double maximum_density = 0;
    uint64_t selected_sample_count = 0;
    uint64_t open_log_count = 0;
    uint64_t visible_log_count = 0;
    uint64_t unavailable_metric_log_count = 0;
    std::string empty_reason;
    std::vector<double> grid_values;
    std::vector<DistributionSeries> series;
    // Diagnostics that accompany a successful result; when the operation fails, they are returned
    // as the error side of the Result instead.
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const DistributionWindowPayload&, const DistributionWindowPayload&) = default;
};

// Samples in ascending order as runs of equal values: the distinct values and, for each, the
// number of samples up to and including its run.
struct DistributionSampleRuns {
    // Both vectors have the same length, and index j means the same run in each. The samples 2, 2,
    // 2, 5, 7, 7 become values {2, 5, 7} and ends {3, 4, 6}.
    std::vector<double> values;
    // Strictly increasing, as no run is empty. The last entry is the total number of samples, and
    // the run that holds a given rank can be found by binary search.
    std::vector<uint64_t> ends;
};

// The runs of ascending samples.
DistributionSampleRuns distribution_sample_runs(std::span<const double> sorted);

// Consecutive runs of one list; `before` counts the samples of the runs before them.
struct DistributionRunsView {
    // The spans own nothing: the DistributionSampleRuns behind them must outlive the view and its
    // vectors must not be changed meanwhile. A view made from a temporary would dangle.
    std::span<const double> values;
    std::span<const uint64_t> ends;
    // Ends keep counting from the start of the full list, so a narrower view needs only this
    // offset. For values {2, 5, 7} with ends {3, 4, 6}, the range [5, 7] has ends {4, 6} and
    // before 3; count() is 6 - 3 = 3, and sample(1) is 7.
    uint64_t before = 0;

    DistributionRunsView() = default;
    explicit DistributionRunsView(const DistributionSampleRuns& runs) : values(runs.values), ends(runs.ends) {}
    // The test for empty comes first because back() on an empty span is undefined.
    uint64_t count() const { return ends.empty() ? 0 : ends.back() - before; }
    // The first run has no predecessor inside the view, so `before` stands in for it. With ends
    // {4, 6} and before 3, the runs hold 4 - 3 = 1 and 6 - 4 = 2 samples. j is not checked and
    // must be below ends.size().
    uint64_t run_count(std::size_t j) const { return ends[j] - (j == 0 ? before : ends[j - 1]); }
    // Sample i (from 0) of the view, i below count().
    double sample(uint64_t i) const;
    // The runs whose value lies in [lo, hi].
    DistributionRunsView within(double lo, double hi) const;
};

// One visible log and side before display mapping: its raw values.
struct DistributionPreparedSeries {
    std::string tack;
    std::string log_id;
    std::string title;
    std::string team_name;
    // Owned here, so views into a cached series stay valid only as long as the preparation that
    // holds it is neither replaced nor changed.
    DistributionSampleRuns samples;
    std::optional<int32_t> boat_number;
    uint64_t log_handle = 0;
};

// What a preparation was made from; another key makes a new one.
struct DistributionPreparationKey {
    // Crop limits, bandwidth multiplier, resolution, series mode, speed unit and bearing reference
    // are not part of the key, so changing one of them alone leaves the key equal. Any new input
    // that alters the raw samples has to be added here, or a stale preparation would match.
    std::string metric_key;
    DistributionLayoutMode layout_mode = DistributionLayoutMode::standard;
    portable_state::RevisionSnapshot revisions;
    // Compared element by element, so the same logs in another order make a different key.
    std::vector<std::string> visible_log_ids;
    friend bool operator==(const DistributionPreparationKey&, const DistributionPreparationKey&) = default;
};

// The session's one cached preparation; `preparations` counts every preparation so far.
struct DistributionPreparation {
    DistributionPreparationKey key;
    std::vector<DistributionPreparedSeries> series;
    std::string display_key;
    uint64_t unclassified_rows = 0;
    uint64_t visible_logs_with_rows = 0;
    uint64_t logs_with_metric = 0;
    uint64_t logs_without_metric = 0;
    // The count lives in the object that a new preparation replaces, so it has to be carried over
    // to remain a running total. If it is unchanged after a request, the cached series were
    // reused.
    uint64_t preparations = 0;
};

// There is no success flag: whether the request passed has to be read from the diagnostics before
// the two strings are relied on.
struct ValidatedDistributionRequest {
    std::string metric_key;
    std::string bearing_reference;
    diagnostics::SessionDiagnostics diagnostics;
};

// Every check, in order; each failure adds one error diagnostic.
ValidatedDistributionRequest validate_distribution_window_request(const DistributionWindowRequest& request);

// The Gaussian kernel density of the samples at every grid position, with bandwidth `h`;
// circular samples also count at ±360. Non-finite densities become 0.
struct GridDensity {
    // Parallel to the grid passed in. Densities 0.1, 0.4, 0.4 at positions 10, 20, 30 give a
    // maximum of 0.4 and a peak of 20, because the first of equal maxima wins.
    std::vector<float> values;
    double maximum = 0;
    double peak = 0;  // grid position of the first largest density; the first position without samples
};
// Equal samples contribute the same kernel term, so a run can be counted once, weighted by
// run_count. With circular set, a sample at 359 also counts at -1, and so lies 2 away from grid
// position 1 instead of 358; without that the curve would drop falsely near the wrap.
GridDensity gaussian_density_on_grid(const DistributionRunsView& samples, std::span<const double> grid,
                                     bool circular, double h);

// Manual: the manual count; auto: ceil(8 × span / smallest bandwidth) + 1 in [50, 500], rounded
// up to a multiple of 10, or 200 without a positive bandwidth and span.
uint64_t distribution_grid_points(DistributionResolutionMode mode, uint64_t manual_points,
                                  std::optional<double> smallest_bandwidth, std::optional<double> span);

// The whole distribution window operation; it may replace the session's cached preparation
// and hydrates deferred columns, and changes nothing else.
Result<DistributionWindowPayload, diagnostics::SessionDiagnostics> prepare_distribution_window_payload(
    model::CoreSession& session, const DistributionWindowRequest& request);

// How many preparations the session's cache has made (0 before the first).
uint64_t distribution_preparation_count(const model::CoreSession& session);

}  // namespace windows

// The specialisations stand after the windows namespace is closed because C++ allows them only in
// a namespace that encloses the json template.
template <>
struct json::EnumContract<windows::DistributionSeriesMode> {
    static constexpr std::string_view name = "DistributionSeriesMode";
    static constexpr std::string_view names[] = {"byBoat", "fleetCombined"};
};
template <>
struct json::EnumContract<windows::DistributionLayoutMode> {
    static constexpr std::string_view name = "DistributionLayoutMode";
    static constexpr std::string_view names[] = {"standard", "portStarboard"};
};
template <>
struct json::EnumContract<windows::DistributionResolutionMode> {
    static constexpr std::string_view name = "DistributionResolutionMode";
    // The JSON name is "auto", while the enumerator is called automatic because auto is a C++
    // keyword.
    static constexpr std::string_view names[] = {"auto", "manual"};
};

template <>
struct json::RecordContract<windows::DistributionWindowRequest> {
    using R = windows::DistributionWindowRequest;
    static constexpr std::string_view name = "DistributionWindowRequest";
    // Each entry ties a JSON key to a member. contractName, contractVersion, metricKey and
    // resolutionMode declare no default, even though resolution_mode has an initialiser in the
    // struct. The speed unit and the bearing reference take theirs from functions.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("metricKey", &R::metric_key),
        json::field("layoutMode", &R::layout_mode).defaulted(windows::DistributionLayoutMode::standard),
        json::field("seriesMode", &R::series_mode).defaulted(windows::DistributionSeriesMode::by_boat),
        json::field("cropLowPct", &R::crop_low_pct).defaulted(1.0),
        json::field("cropHighPct", &R::crop_high_pct).defaulted(99.0),
        json::field("bandwidthMultiplier", &R::bandwidth_multiplier).defaulted(1.0),
        json::field("resolutionMode", &R::resolution_mode),
        json::field("manualGridPoints", &R::manual_grid_points).defaulted(uint64_t{200}).usize(),
        json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("speedUnit", &R::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        json::field("bearingReference", &R::bearing_reference)
            .defaulted_by(&windows::distribution_window::default_bearing_reference));
};
// Names only reading codecs for the request; the payload below has only a writing one.
TW_JSON_CODECS_EXTERN(windows::DistributionWindowRequest, read_text, read_value);

template <>
struct json::RecordContract<windows::DistributionMetricDescriptor> {
    using R = windows::DistributionMetricDescriptor;
    static constexpr std::string_view name = "DistributionMetricDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("key", &R::key), json::field("displayKey", &R::display_key), json::field("label", &R::label),
        json::field("abbreviation", &R::abbreviation), json::field("units", &R::units),
        json::field("digits", &R::digits), json::field("pointMode", &R::point_mode),
        json::field("absolute", &R::absolute), json::field("isBearing", &R::is_bearing),
        json::field("circularOriginDeg", &R::circular_origin_deg));
};

template <>
struct json::RecordContract<windows::DistributionSeries> {
    using R = windows::DistributionSeries;
    static constexpr std::string_view name = "DistributionSeries";
    // A member added to the struct joins the defaulted equality by itself but reaches the JSON
    // only when it is listed here.
    static constexpr auto fields = std::make_tuple(
        json::field("tack", &R::tack), json::field("logId", &R::log_id), json::field("logHandle", &R::log_handle),
        json::field("title", &R::title), json::field("teamName", &R::team_name),
        json::field("boatNumber", &R::boat_number), json::field("fleetRole", &R::fleet_role),
        json::field("fleetRoleOrder", &R::fleet_role_order), json::field("sampleCount", &R::sample_count),
        json::field("croppedSampleCount", &R::cropped_sample_count), json::field("minimum", &R::minimum),
        json::field("maximum", &R::maximum), json::field("median", &R::median),
        json::field("bandwidth", &R::bandwidth), json::field("peakValue", &R::peak_value),
        json::field("maximumDensity", &R::maximum_density), json::field("densityValues", &R::density_values));
};

template <>
struct json::RecordContract<windows::DistributionWindowPayload> {
    using R = windows::DistributionWindowPayload;
    static constexpr std::string_view name = "DistributionWindowPayload";
    // Follows the member order of the struct, which makes a missing field easy to spot when the
    // two are compared.
    static constexpr auto fields = std::make_tuple(
        json::field("layoutMode", &R::layout_mode), json::field("seriesMode", &R::series_mode),
        json::field("classifiedSampleCount", &R::classified_sample_count),
        json::field("unclassifiedSampleCount", &R::unclassified_sample_count),
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("modelRevision", &R::model_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("metric", &R::metric),
        json::field("availableMetricKeys", &R::available_metric_keys), json::field("cropLowPct", &R::crop_low_pct),
        json::field("cropHighPct", &R::crop_high_pct),
        json::field("bandwidthMultiplier", &R::bandwidth_multiplier),
        json::field("resolutionMode", &R::resolution_mode), json::field("manualGridPoints", &R::manual_grid_points),
        json::field("gridPoints", &R::grid_points), json::field("domainMinimum", &R::domain_minimum),
        json::field("domainMaximum", &R::domain_maximum), json::field("maximumDensity", &R::maximum_density),
        json::field("selectedSampleCount", &R::selected_sample_count),
        json::field("openLogCount", &R::open_log_count), json::field("visibleLogCount", &R::visible_log_count),
        json::field("unavailableMetricLogCount", &R::unavailable_metric_log_count),
        json::field("emptyReason", &R::empty_reason), json::field("gridValues", &R::grid_values),
        json::field("series", &R::series), json::field("diagnostics", &R::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::DistributionWindowPayload, write_text);

}  // namespace tillerwise::core
