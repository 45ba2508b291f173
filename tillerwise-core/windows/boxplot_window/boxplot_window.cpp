/*
 * Computes box plot statistics for the requested metrics of the visible logs, plus the order in
 * which to draw them. The request is validated into a cleaned copy and its columns are loaded; a
 * first pass collects display values per log and metric, and a second turns them into sections.
 * Two passes are needed because a bearing's values are unwrapped from one origin drawn from the
 * angles of all visible logs. Then the rows are sorted, the metrics get their own log order, and
 * warnings, counts and the reason for an empty plot are filled in.
 */
#include "windows/boxplot_window/boxplot_window.hpp"

#include "base/saturating.hpp"
#include "base/total_order.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "text/unicode.hpp"
#include "windows/display_values.hpp"
#include "windows/team_labels.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// These defaults have to stay among the words that validate_boxplot_window_request accepts, or a
// request that relies on them is refused.
std::string boxplot_window::default_sort_mode() { return "each_section"; }
std::string boxplot_window::default_sort_statistic() { return "median"; }
std::string boxplot_window::default_sort_direction() { return "desc"; }
std::string boxplot_window::default_bearing_reference() { return "true"; }

// Sorts by vmg when nothing else is chosen. If vmg is not among the requested metrics, the payload
// function falls back to the first requested one.
BoxplotSortConfiguration BoxplotSortConfiguration::default_configuration() {
    BoxplotSortConfiguration c;
    c.metric_key = "vmg";
    return c;
}

namespace {

using portable_state::ValueDefinition;
using model::normalize_angle_360;

// One boat's display values of one metric, and the key they were read under.
struct BoxplotRecord {
    std::string resolved_key;
    std::vector<double> values;
};

// Brings 120 to 100 and -5 to 0. Input that is not finite is reported as an error by the
// validation, so it does not reach the statistics.
double boxplot_clamped_pct(double pct) { return std::clamp(pct, 0.0, 100.0); }

// Fills what depends on the definition and the request. The payload function later updates
// display_key, circular_origin_deg and ordered_log_ids, once the logs have been read.
BoxplotMetricDescriptor boxplot_descriptor(const ValueDefinition& d, const std::string& key,
                                           std::string_view speed_unit) {
    BoxplotMetricDescriptor m;
    m.key = key;
    m.display_key = key;
    m.label = trimmed_text_or(d.show_name, key);
    m.abbreviation = d.abbreviation;
    m.units = display_unit_label(d.units, speed_unit);
    m.digits = d.digits_show;
    m.point_mode = d.point_mode;
    m.absolute = d.absolute;
    m.is_bearing = d.is_360_degrees;
    return m;
}

// A placeholder that keeps a row's sections in step with the metric list: section j belongs to
// metric j even when the log has no values for it.
BoxplotMetricStatistics empty_boxplot_section(const std::string& metric_key, const std::string& display_key) {
    BoxplotMetricStatistics s;
    s.metric_key = metric_key;
    s.display_key = display_key;
    return s;
}

// The number a row is ranked by: the chosen statistic of the section for the chosen metric. A box
// from 4 to 6.5 has box_size 2.5. A missing section, an unset statistic or a result that is not
// finite gives none.
std::optional<double> boxplot_sort_value(const BoxplotRow& row, const BoxplotSortConfiguration& c) {
    for (const BoxplotMetricStatistics& s : row.metrics) {
        if (s.metric_key != c.metric_key) continue;
        std::optional<double> v;
        if (c.statistic == "average") {
            v = s.average;
        } else if (c.statistic == "box_size") {
            if (s.box_minimum && s.box_maximum) v = *s.box_maximum - *s.box_minimum;
        } else {
            v = s.median;
        }
        if (v && std::isfinite(*v)) return v;
        return std::nullopt;
    }
    return std::nullopt;
}

// A row with its tie-break texts, lower-cased once.
struct BoxplotSortEntry {
    // Points into the row vector the entry was made from, so that vector must not be resized or
    // emptied while entries are still compared.
    const BoxplotRow* row = nullptr;
    std::size_t index = 0;
    std::string team;
    std::string title;
};

// log_id settles rows whose team and title agree in lower case, which gives them a fixed order.
bool boxplot_tie_less(const BoxplotSortEntry& a, const BoxplotSortEntry& b) {
    if (a.team != b.team) return a.team < b.team;
    if (a.title != b.title) return a.title < b.title;
    return a.row->log_id < b.row->log_id;
}

bool compare_boxplot_rows(const BoxplotSortEntry& a, const BoxplotSortEntry& b, const BoxplotSortConfiguration& c) {
    if (c.enabled) {
        const std::optional<double> va = boxplot_sort_value(*a.row, c);
        const std::optional<double> vb = boxplot_sort_value(*b.row, c);
        // A row with a value comes before one without, in both directions; the direction applies
        // just between two values.
        if (va.has_value() != vb.has_value()) return va.has_value();
        if (va) {
            const int order = total_order_compare(*va, *vb);
            if (order != 0) return c.direction == "asc" ? order < 0 : order > 0;
        }
    }
    return boxplot_tie_less(a, b);
}

std::vector<BoxplotSortEntry> boxplot_sort_entries(const std::vector<BoxplotRow>& rows) {
    std::vector<BoxplotSortEntry> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out.push_back({&rows[i], i, text::to_lower_unicode(rows[i].team_name), text::to_lower_unicode(rows[i].title)});
    }
    return out;
}

void sort_boxplot_entries(std::vector<BoxplotSortEntry>& entries, const BoxplotSortConfiguration& c) {
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const BoxplotSortEntry& a, const BoxplotSortEntry& b) { return compare_boxplot_rows(a, b, c); });
}

// Gives the draw order of one metric's section without moving the rows. In selected_metric mode
// the sections share the order of the chosen metric; otherwise each is ranked by its own. With vmg
// chosen and each_section set, the sog section is ordered by sog.
std::vector<std::string> ordered_boxplot_log_ids(const std::vector<BoxplotRow>& sorted_rows,
                                                 const std::string& metric_key, const BoxplotSortConfiguration& c) {
    BoxplotSortConfiguration copy = c;
    if (c.mode != "selected_metric") copy.metric_key = metric_key;
    std::vector<BoxplotSortEntry> entries = boxplot_sort_entries(sorted_rows);
    sort_boxplot_entries(entries, copy);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const BoxplotSortEntry& e : entries) out.push_back(e.row->log_id);
    return out;
}

BoxplotMetricStatistics boxplot_section(const BoxplotMetricDescriptor& metric, const BoxplotRecord& record,
                                        const BoxplotWindowRequest& v, const std::string& log_id,
                                        SessionDiagnostics& warnings) {
    // Angles are laid out from the shared origin on one line, so that values on both sides of
    // north sort next to each other. With an origin of 350, 355 comes before 10, which reads as
    // 370.
    std::vector<double> values = metric.circular_origin_deg
                                     ? model::unwrap_angles_from_reference(record.values,
                                                                                            *metric.circular_origin_deg)
                                     : record.values;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double x : values) sum += x;
    const double mean = values.empty() ? 0 : sum / static_cast<double>(values.size());
    // A sum that overflows leads to the empty section too. For a bearing the mean serves just this
    // test; its average comes from circular_mean_deg below.
    if (values.empty() || !std::isfinite(mean)) return empty_boxplot_section(metric.key, record.resolved_key);
    BoxplotMetricStatistics s = empty_boxplot_section(metric.key, record.resolved_key);
    s.count = values.size();
    s.minimum = values.front();
    s.maximum = values.back();
    // Validation has put the low percentage at or below the high one, so the box and the whiskers
    // do not come out reversed.
    s.box_minimum = sorted_percentile(values, v.box_low_pct);
    s.box_maximum = sorted_percentile(values, v.box_high_pct);
    s.median = sorted_percentile(values, v.median_pct);
    s.whisker_minimum = sorted_percentile(values, v.whisker_low_pct);
    s.whisker_maximum = sorted_percentile(values, v.whisker_high_pct);
    if (!metric.is_bearing) {
        s.average = mean;
        return s;
    }
    // Takes the angles before unwrapping, as an average on the circle has no need of an origin.
    // When it is undefined, a warning is added and the other statistics stay in the section.
    const std::optional<double> circular = circular_mean_deg(record.values);
    if (!circular) {
        warnings.push_back(SessionDiagnostic::warning_owned(
            "boxplot_circular_average_undefined",
            "Circular average for " + metric.key + " is undefined for log " + log_id));
    } else if (metric.circular_origin_deg) {
        // Moves the mean onto the same line as the unwrapped values: with an origin of 350, a mean
        // of 2 becomes 362, while 355 stays.
        s.average = *circular + (normalize_angle_360(*metric.circular_origin_deg) > *circular ? 360.0 : 0.0);
    }
    return s;
}

// The tests go from the widest cause to the narrowest, and the first that fits wins. Two rows with
// three metrics count as value_unavailable at 6 missing sections; at 5, one section has its metric
// but yielded no samples.
std::string_view boxplot_empty_reason(const CoreSession& session, const BoxplotWindowPayload& p) {
    if (session.logs().empty()) return "no_open_logs";
    if (p.rows.empty()) return "no_visible_logs";
    if (p.selected_sample_count > 0) return "";
    if (p.unavailable_metric_count == p.rows.size() * p.metric_keys.size()) return "value_unavailable";
    return "no_selected_samples";
}

}  // namespace

// Returns a normalized copy along with the errors found. The copy is filled even when checks fail,
// so a caller has to look at diagnostics before using it.
ValidatedBoxplotRequest validate_boxplot_window_request(const BoxplotWindowRequest& request) {
    ValidatedBoxplotRequest out;
    out.request = request;
    BoxplotWindowRequest& v = out.request;
    SessionDiagnostics& d = out.diagnostics;
    check_request_contract(d, "boxplot_window_request_contract_name", "boxplot_window_request_contract_version",
                           kBoxplotWindowRequestContract, "Boxplot request", request.contract_name,
                           request.contract_version);
    check_window_display_options(d, "boxplot_window", request.fleet_role_scope, request.speed_unit,
                                 request.bearing_reference);
    v.bearing_reference = std::string(text::trim_unicode_whitespace(request.bearing_reference));
    v.metric_keys.clear();
    std::set<std::string> seen;
    for (const std::string& key : request.metric_keys) {
        std::string k = normalize_metric_key(key);
        // The first of several keys that normalize alike keeps its place, and keys that normalize
        // to nothing are dropped: vmg, sog, vmg becomes vmg, sog.
        if (!k.empty() && seen.insert(k).second) v.metric_keys.push_back(std::move(k));
    }
    if (v.metric_keys.empty() || v.metric_keys.size() > kBoxplotMaxMetricKeys) {
        d.push_back(SessionDiagnostic::error_owned(
            "boxplot_window_metric_keys",
            "Boxplot metricKeys must contain 1 to " + std::to_string(kBoxplotMaxMetricKeys) + " unique values"));
    }
    const double pcts[] = {request.box_low_pct, request.box_high_pct, request.whisker_low_pct,
                           request.whisker_high_pct, request.median_pct};
    if (std::any_of(std::begin(pcts), std::end(pcts), [](double p) { return !std::isfinite(p); })) {
        d.push_back(SessionDiagnostic::error("boxplot_window_percentiles", "Boxplot percentile values must be finite"));
    }
    const std::string& mode = request.sort.mode;
    if (mode != "each_section" && mode != "selected_metric") {
        d.push_back(SessionDiagnostic::error("boxplot_window_sort_mode",
                                             "Boxplot sort mode must be each_section or selected_metric"));
    }
    const std::string& statistic = request.sort.statistic;
    if (statistic != "median" && statistic != "average" && statistic != "box_size") {
        d.push_back(SessionDiagnostic::error("boxplot_window_sort_statistic",
                                             "Boxplot sort statistic must be median, average, or box_size"));
    }
    if (request.sort.direction != "asc" && request.sort.direction != "desc") {
        d.push_back(SessionDiagnostic::error("boxplot_window_sort_direction", "Boxplot sort direction must be asc or desc"));
    }
    v.sort.metric_key = normalize_metric_key(request.sort.metric_key);
    const double box_lo = boxplot_clamped_pct(request.box_low_pct);
    const double box_hi = boxplot_clamped_pct(request.box_high_pct);
    const double whisker_lo = boxplot_clamped_pct(request.whisker_low_pct);
    const double whisker_hi = boxplot_clamped_pct(request.whisker_high_pct);
    // Clamped first, then put in order: 110 and 25 become 25 and 100. The median percentage is
    // clamped but not tied to the box, so it can lie outside it.
    v.box_low_pct = std::min(box_lo, box_hi);
    v.box_high_pct = std::max(box_lo, box_hi);
    v.whisker_low_pct = std::min(whisker_lo, whisker_hi);
    v.whisker_high_pct = std::max(whisker_lo, whisker_hi);
    v.median_pct = boxplot_clamped_pct(request.median_pct);
    return out;
}

// Returns the keys sorted and without repeats, as the set holds them. sog and vmg are offered too
// when one of the more specific speed keys tested here is listed.
std::vector<std::string> available_boxplot_metric_keys(const CoreSession& session) {
    std::set<std::string> keys;
    insert_listed_metric_keys(session, keys);
    if (keys.count("boat_speed_km_h_1") > 0 || keys.count("gps_sog_km_h_1") > 0) keys.insert("sog");
    if (keys.count("vmg_km_h_1") > 0) keys.insert("vmg");
    return {keys.begin(), keys.end()};
}

// Relies on the order kept below: hydrate, collect, set origins, build sections, sort, then list
// the orders. Errors in the request or in loading return before any result; later troubles become
// warnings in the payload.
Result<BoxplotWindowPayload, SessionDiagnostics> prepare_boxplot_window_payload(CoreSession& session,
                                                                                const BoxplotWindowRequest& request) {
    ValidatedBoxplotRequest validated = validate_boxplot_window_request(request);
    if (!validated.diagnostics.empty()) return Err{std::move(validated.diagnostics)};
    const BoxplotWindowRequest& v = validated.request;
    if (auto hydrated = session.ensure_metric_keys_hydrated(v.metric_keys); !hydrated) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }

    BoxplotWindowPayload p;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = v.fleet_role_scope.revision;
    p.metric_keys = v.metric_keys;
    p.box_low_pct = v.box_low_pct;
    p.box_high_pct = v.box_high_pct;
    p.whisker_low_pct = v.whisker_low_pct;
    p.whisker_high_pct = v.whisker_high_pct;
    p.median_pct = v.median_pct;
    p.sort = v.sort;
    // A sort metric outside the request has no section to rank by. front() is valid because
    // validation refused an empty list.
    if (std::find(v.metric_keys.begin(), v.metric_keys.end(), p.sort.metric_key) == v.metric_keys.end()) {
        p.sort.metric_key = v.metric_keys.front();
    }

    SessionDiagnostics warnings;
    SessionDiagnostics conversions;
    std::vector<const ValueDefinition*> definitions;
    for (const std::string& key : v.metric_keys) {
        definitions.push_back(&definition_or_default(session, key));
        p.metrics.push_back(boxplot_descriptor(*definitions.back(), key, v.speed_unit));
        // Angles have no best or worst end, so ordering by one is switched off and rows fall back
        // to team, title and log id. The returned sort shows enabled as false.
        if (key == p.sort.metric_key && p.metrics.back().is_bearing) {
            p.sort.enabled = false;
            warnings.push_back(SessionDiagnostic::warning_owned(
                "boxplot_circular_sort_disabled", "Boxplot performance ordering is disabled for circular metric " + key));
        }
    }

    // First pass: every visible boat's display values, and the angle pools of bearings.
    std::vector<const ResidentLeanLog*> visible;
    // Keyed by log id and metric index. A pair with no entry is how the second pass learns that
    // the metric is unavailable.
    std::map<std::pair<std::string, std::size_t>, BoxplotRecord> records;
    std::vector<std::vector<double>> angle_pools(v.metric_keys.size());
    for (const uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || v.fleet_role_scope.is_hidden(log->log_id) || log->length == 0) continue;
        visible.push_back(log);
        const std::vector<RowRange> spans = session.selected_row_ranges(handle, log->length);
        for (std::size_t j = 0; j < v.metric_keys.size(); ++j) {
            const std::string& key = v.metric_keys[j];
            const ValueDefinition& d = *definitions[j];
            const auto resolved = resolve_window_metric_variant(*log, key, d.point_mode);
            if (!resolved) continue;
            BoxplotMetricDescriptor& metric = p.metrics[j];
            // The first log that resolves to a variant sets the shown key; later logs leave it
            // alone, as display_key then no longer equals key.
            if (metric.display_key == key && resolved->key != key) metric.display_key = resolved->key;
            const std::vector<double> stored = collect_sorted_span_values(*resolved->column, spans, log->length, d.absolute);
            const MetricDisplayContext context =
                prepare_metric_display_context(*log, key, d, v.speed_unit, v.bearing_reference);
            BoxplotRecord record{resolved->key, collect_display_values_f64(stored, context, spans, conversions)};
            // Has to come before the next line, which moves the record away.
            if (d.is_360_degrees) angle_pools[j].insert(angle_pools[j].end(), record.values.begin(), record.values.end());
            records.insert_or_assign({log->log_id, j}, std::move(record));
        }
    }
    // Runs after all logs have been pooled, so the boats share one origin and their boxes can be
    // compared on one axis.
    for (std::size_t j = 0; j < p.metrics.size(); ++j) {
        if (p.metrics[j].is_bearing) p.metrics[j].circular_origin_deg = model::circular_start_angle(angle_pools[j]);
    }

    // Second pass: one row per visible boat, one section per metric.
    const std::map<std::string, std::string> labels = team_labels(session, 3);
    for (const ResidentLeanLog* log : visible) {
        BoxplotRow row;
        row.log_id = log->log_id;
        row.log_handle = log->log_handle;
        row.title = display_name_or_unnamed(log->metadata.log_name);
        row.team_name = display_name_or_unnamed(log->metadata.team_name);
        const auto label = labels.find(row.team_name);
        row.short_label = label != labels.end() ? label->second : row.team_name;
        row.boat_number = log->metadata.boat_number;
        row.sailing_class = log->metadata.sailing_class;
        row.fleet_role = v.fleet_role_scope.role_for(log->log_id);
        for (std::size_t j = 0; j < v.metric_keys.size(); ++j) {
            const std::string& key = v.metric_keys[j];
            const auto record = records.find({log->log_id, j});
            if (record == records.end()) {
                warnings.push_back(SessionDiagnostic::warning_owned(
                    "boxplot_metric_unavailable", "Metric " + key + " is unavailable for log " + log->log_id));
                ++p.unavailable_metric_count;
                row.metrics.push_back(empty_boxplot_section(key, key));
                continue;
            }
            row.metrics.push_back(boxplot_section(p.metrics[j], record->second, v, log->log_id, warnings));
            // Stops at the largest value instead of wrapping to a small one, which could read as
            // no samples.
            p.selected_sample_count = saturating_add(p.selected_sample_count, row.metrics.back().count);
        }
        p.rows.push_back(std::move(row));
    }

    std::vector<BoxplotSortEntry> entries = boxplot_sort_entries(p.rows);
    sort_boxplot_entries(entries, p.sort);
    std::vector<BoxplotRow> sorted;
    sorted.reserve(entries.size());
    // Moving leaves emptied rows behind the pointers in entries, so the sorting has to be finished
    // by now.
    for (const BoxplotSortEntry& e : entries) sorted.push_back(std::move(p.rows[e.index]));
    p.rows = std::move(sorted);
    for (BoxplotMetricDescriptor& metric : p.metrics) metric.ordered_log_ids = ordered_boxplot_log_ids(p.rows, metric.key, p.sort);

    p.available_metric_keys = available_boxplot_metric_keys(session);
    p.diagnostics = std::move(warnings);
    p.diagnostics.insert(p.diagnostics.end(), std::make_move_iterator(conversions.begin()),
                         std::make_move_iterator(conversions.end()));
    p.open_log_count = session.logs().size();
    p.visible_log_count = p.rows.size();
    // Comes last because it reads the finished rows and both counters.
    p.empty_reason = std::string(boxplot_empty_reason(session, p));
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of boxplot_window.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(windows::BoxplotWindowRequest, read_text);
TW_JSON_CODECS(windows::BoxplotWindowPayload, write_text);
}  // namespace tillerwise::core::json
