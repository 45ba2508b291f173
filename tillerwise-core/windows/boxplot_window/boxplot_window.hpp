/*
 * Declares the request, the result records and the entry points of a window that reduces samples
 * to box statistics, together with the JSON field tables of those records. A request is read from
 * text, validated into a normalised copy plus findings, and turned into a payload against the open
 * session. The payload holds descriptors per metric and rows per boat, with each row carrying its
 * own list of statistics. Defaults live twice, in the member initialisers for C++ callers and in
 * the field tables for JSON, and the two have to agree.
 */
#pragma once
// The boxplot window: per requested metric one section with one box per visible boat, from
// the display values of the boat's selected samples (percentile box, whiskers, median,
// average; circular metrics unwrapped from a common origin), with the boats sorted by one
// statistic of one metric.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kBoxplotWindowRequestContract = "TillerwiseBoxplotWindowRequest";
inline constexpr std::string_view kBoxplotWindowPayloadContract = "TillerwiseBoxplotWindowPayload";
// A default-built payload takes this number by itself, while a request starts at 0 and has to
// state its own version.
inline constexpr uint32_t kBoxplotWindowPayloadVersion = 2;
inline constexpr std::size_t kBoxplotMaxMetricKeys = 24;

namespace boxplot_window {
// Functions without arguments, so that their addresses can sit in the constexpr field tables
// below. What they return must match the member initialisers of the records.
std::string default_sort_mode();          // "each_section"
std::string default_sort_statistic();     // "median"
std::string default_sort_direction();     // "desc"
std::string default_bearing_reference();  // "true"
}  // namespace boxplot_window

// A plain instance differs from default_configuration() in that its metric_key is empty. A JSON
// request without `sort` therefore sorts by "vmg", while one with a `sort` that lacks `metricKey`
// gets an empty key.
struct BoxplotSortConfiguration {
    bool enabled = true;
    std::string mode = "each_section";
    std::string metric_key;
    std::string statistic = "median";
    std::string direction = "desc";

    // What a request without `sort` takes: sorted by the median of "vmg", descending.
    static BoxplotSortConfiguration default_configuration();
    friend bool operator==(const BoxplotSortConfiguration&, const BoxplotSortConfiguration&) = default;
};

struct BoxplotWindowRequest {
    // Name and version start empty and zero and have no default in the field table either, so the
    // caller has to fill in both.
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<std::string> metric_keys;
    // Percentiles are in percent, not fractions. The five defaults are repeated as literals in the
    // JSON field table.
    double box_low_pct = 25;
    double box_high_pct = 75;
    double whisker_low_pct = 5;
    double whisker_high_pct = 95;
    double median_pct = 50;
    // Calls the factory instead of taking a plain instance, so C++ callers get the same sort
    // metric as a JSON request without `sort`.
    BoxplotSortConfiguration sort = BoxplotSortConfiguration::default_configuration();
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    // Percentiles compare as plain doubles, so a request holding NaN is not equal even to its own
    // copy.
    friend bool operator==(const BoxplotWindowRequest&, const BoxplotWindowRequest&) = default;
};

// Describes a metric once for the whole window, so the rows need to carry only its keys next to
// the numbers.
struct BoxplotMetricDescriptor {
    std::string key;
    std::string display_key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    bool is_bearing = false;
    // Optional because 0 is a real angle and could not mark a metric without an origin.
    std::optional<double> circular_origin_deg;
    // An order per metric, apart from the order of `rows`, so that one section can list the boats
    // differently from the next.
    std::vector<std::string> ordered_log_ids;
    friend bool operator==(const BoxplotMetricDescriptor&, const BoxplotMetricDescriptor&) = default;
};

// One box: the statistics of one metric for one boat; none of them without values.
struct BoxplotMetricStatistics {
    // The same two keys as in the descriptor, so a box can be matched to its metric without
    // relying on its position in the list.
    std::string metric_key;
    std::string display_key;
    // Zero goes with empty optionals below; a statistic that holds 0 is a real value and must not
    // be read as missing.
    uint64_t count = 0;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<double> box_minimum;
    std::optional<double> box_maximum;
    std::optional<double> median;
    std::optional<double> average;
    std::optional<double> whisker_minimum;
    std::optional<double> whisker_maximum;
    friend bool operator==(const BoxplotMetricStatistics&, const BoxplotMetricStatistics&) = default;
};

// Carries both the string id and the numeric handle of the log; ordered_log_ids refers to the
// string.
struct BoxplotRow {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::string short_label;
    // An absent number stays distinct from a boat numbered 0.
    std::optional<int32_t> boat_number;
    std::string sailing_class;
    model::FleetRole fleet_role = model::FleetRole::normal;
    std::vector<BoxplotMetricStatistics> metrics;
    friend bool operator==(const BoxplotRow&, const BoxplotRow&) = default;
};

// Settings, descriptors and rows travel together, so a reader can interpret the boxes without
// keeping the request.
struct BoxplotWindowPayload {
    std::string contract_name{kBoxplotWindowPayloadContract};
    uint32_t contract_version = kBoxplotWindowPayloadVersion;
    // The three revisions name the model, selection and role state the numbers belong to, which
    // lets a reader tell a stale payload from a current one.
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::vector<std::string> metric_keys;
    // These start at 0, not at the request's 25, 75, 5, 95 and 50, and carry no meaning until they
    // are filled.
    double box_low_pct = 0;
    double box_high_pct = 0;
    double whisker_low_pct = 0;
    double whisker_high_pct = 0;
    double median_pct = 0;
    BoxplotSortConfiguration sort;
    std::vector<std::string> available_metric_keys;
    std::vector<BoxplotMetricDescriptor> metrics;
    std::vector<BoxplotRow> rows;
    uint64_t selected_sample_count = 0;
    uint64_t open_log_count = 0;
    uint64_t visible_log_count = 0;
    uint64_t unavailable_metric_count = 0;
    std::string empty_reason;  // "", "no_open_logs", "no_visible_logs", "value_unavailable", "no_selected_samples"
    // Findings that accompany a payload; those that prevent one are returned as the error of the
    // Result instead.
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const BoxplotWindowPayload&, const BoxplotWindowPayload&) = default;
};

// The request with normalised, unique metric keys, the sort's metric key normalised and the
// percentiles clamped to [0, 100] and put in order; every finding, in check order.
struct ValidatedBoxplotRequest {
    // A separate copy: the caller's request is passed by const reference and stays as it was.
    BoxplotWindowRequest request;
    diagnostics::SessionDiagnostics diagnostics;
};
// Findings are reported through the list and not by failing, so a caller has to look at the
// diagnostics before using the request.
ValidatedBoxplotRequest validate_boxplot_window_request(const BoxplotWindowRequest& request);

// The sorted, unique normalised keys of every non-core column of the session's logs, without
// windward and leg-wise variants; "sog" and "vmg" where their SailGP km/h columns exist.
std::vector<std::string> available_boxplot_metric_keys(const model::CoreSession& session);

// The validation findings, a hydration failure ("sw2_v4_hydration_failed"), or the payload.
Result<BoxplotWindowPayload, diagnostics::SessionDiagnostics> prepare_boxplot_window_payload(
    model::CoreSession& session, const BoxplotWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

// Ties the JSON names to the members. A member left out of such a table still takes part in
// operator== but is not carried by the codec.
template <>
struct RecordContract<windows::BoxplotSortConfiguration> {
    using T = windows::BoxplotSortConfiguration;
    static constexpr std::string_view name = "BoxplotSortConfiguration";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &T::enabled).defaulted(true),
        field("mode", &T::mode).defaulted_by(&windows::boxplot_window::default_sort_mode),
        field("metricKey", &T::metric_key).defaulted(),
        field("statistic", &T::statistic).defaulted_by(&windows::boxplot_window::default_sort_statistic),
        field("direction", &T::direction).defaulted_by(&windows::boxplot_window::default_sort_direction));
};

template <>
struct RecordContract<windows::BoxplotWindowRequest> {
    using T = windows::BoxplotWindowRequest;
    static constexpr std::string_view name = "BoxplotWindowRequest";
    // The literals here and the member initialisers state the same defaults and must change
    // together.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("metricKeys", &T::metric_keys), field("boxLowPct", &T::box_low_pct).defaulted(25.0),
        field("boxHighPct", &T::box_high_pct).defaulted(75.0),
        field("whiskerLowPct", &T::whisker_low_pct).defaulted(5.0),
        field("whiskerHighPct", &T::whisker_high_pct).defaulted(95.0),
        field("medianPct", &T::median_pct).defaulted(50.0),
        field("sort", &T::sort).defaulted_by(&windows::BoxplotSortConfiguration::default_configuration),
        field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        field("bearingReference", &T::bearing_reference)
            .defaulted_by(&windows::boxplot_window::default_bearing_reference));
};
// Only reading is declared for the request; the payload below has the opposite, writing only.
TW_JSON_CODECS_EXTERN(windows::BoxplotWindowRequest, read_text);

template <>
struct RecordContract<windows::BoxplotMetricDescriptor> {
    using T = windows::BoxplotMetricDescriptor;
    static constexpr std::string_view name = "BoxplotMetricDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("displayKey", &T::display_key), field("label", &T::label),
        field("abbreviation", &T::abbreviation), field("units", &T::units), field("digits", &T::digits),
        field("pointMode", &T::point_mode), field("absolute", &T::absolute), field("isBearing", &T::is_bearing),
        field("circularOriginDeg", &T::circular_origin_deg), field("orderedLogIds", &T::ordered_log_ids));
};

template <>
struct RecordContract<windows::BoxplotMetricStatistics> {
    using T = windows::BoxplotMetricStatistics;
    static constexpr std::string_view name = "BoxplotMetricStatistics";
    static constexpr auto fields = std::make_tuple(
        field("metricKey", &T::metric_key), field("displayKey", &T::display_key), field("count", &T::count),
        field("minimum", &T::minimum), field("maximum", &T::maximum), field("boxMinimum", &T::box_minimum),
        field("boxMaximum", &T::box_maximum), field("median", &T::median), field("average", &T::average),
        field("whiskerMinimum", &T::whisker_minimum), field("whiskerMaximum", &T::whisker_maximum));
};

template <>
struct RecordContract<windows::BoxplotRow> {
    using T = windows::BoxplotRow;
    static constexpr std::string_view name = "BoxplotRow";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("title", &T::title),
        field("teamName", &T::team_name), field("shortLabel", &T::short_label), field("boatNumber", &T::boat_number),
        field("sailingClass", &T::sailing_class), field("fleetRole", &T::fleet_role), field("metrics", &T::metrics));
};

template <>
struct RecordContract<windows::BoxplotWindowPayload> {
    using T = windows::BoxplotWindowPayload;
    static constexpr std::string_view name = "BoxplotWindowPayload";
    // No entry has a default, since defaults matter only when a record is read.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("metricKeys", &T::metric_keys),
        field("boxLowPct", &T::box_low_pct), field("boxHighPct", &T::box_high_pct),
        field("whiskerLowPct", &T::whisker_low_pct), field("whiskerHighPct", &T::whisker_high_pct),
        field("medianPct", &T::median_pct), field("sort", &T::sort),
        field("availableMetricKeys", &T::available_metric_keys), field("metrics", &T::metrics),
        field("rows", &T::rows), field("selectedSampleCount", &T::selected_sample_count),
        field("openLogCount", &T::open_log_count), field("visibleLogCount", &T::visible_log_count),
        field("unavailableMetricCount", &T::unavailable_metric_count), field("emptyReason", &T::empty_reason),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::BoxplotWindowPayload, write_text);

}  // namespace tillerwise::core::json
