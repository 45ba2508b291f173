#include "windows/table_window/table_payload.hpp"

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "model/table_window.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/display_values.hpp"
#include "windows/table_window/special_columns.hpp"
#include "windows/table_window/vmg_progress.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace table_window {
std::string default_bearing_reference() { return "true"; }
std::string default_speed_unit() { return "kn"; }
}  // namespace table_window

namespace {

using portable_state::ValueDefinition;

const ValueDefinition& table_definition(const CoreSession& session, std::string_view key) {
    const ValueDefinition* found = session.value_definition(key);
    return found != nullptr ? *found : session.value_registry().default_definition;
}

SessionDiagnostics validate_table_request(const CoreSession& session, const TableWindowRequest& request,
                                          std::span<const SelectionLogEntry> entries,
                                          const std::vector<std::string>& keys) {
    SessionDiagnostics out;
    if (request.contract_name != kTableWindowRequestContract) {
        out.push_back(SessionDiagnostic::error_owned(
            "table_window_contract_name",
            "Expected " + std::string(kTableWindowRequestContract) + ", got " + request.contract_name));
    }
    if (request.contract_version != kTableWindowRequestVersion) {
        out.push_back(SessionDiagnostic::error_owned(
            "table_window_contract_version",
            "Expected Table window version 2, got " + std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        out.push_back(SessionDiagnostic::error_owned("table_window_fleet_role_scope", std::move(scope).error()));
    }
    if (!parse_speed_unit_alias(request.speed_unit)) {
        out.push_back(SessionDiagnostic::error("table_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    const std::string_view bearing = text::trim_unicode_whitespace(request.bearing_reference);
    if (bearing != "true" && bearing != "magnetic") {
        out.push_back(SessionDiagnostic::error("table_window_bearing_reference",
                                               "Table bearing reference must be true or magnetic"));
    }
    if (keys.empty()) {
        out.push_back(SessionDiagnostic::error("table_window_metric_keys", "Table window requires at least one metric key"));
    }
    if (request.mode_bucket_size &&
        (!std::isfinite(*request.mode_bucket_size) || !(*request.mode_bucket_size > 0) ||
         request.aggregate_mode != MetricAggregateMode::mode)) {
        out.push_back(SessionDiagnostic::error("table_window_mode_bucket",
                                               "Table mode bucket must be positive and used only with mode"));
    }
    if (request.wind_degrees && !std::isfinite(*request.wind_degrees)) {
        out.push_back(SessionDiagnostic::error("table_window_wind_degrees", "Table wind degrees must be finite when provided"));
    }
    SessionDiagnostics selection = validate_selection_logs(session, entries, "table_window", "Table");
    out.insert(out.end(), std::make_move_iterator(selection.begin()), std::make_move_iterator(selection.end()));
    for (const TableWindowLegTarget& target : request.leg_targets) {
        const bool known = session.handle_for_log_id(text::trim_unicode_whitespace(target.log_id)).has_value();
        if (!known || !std::isfinite(target.x) || !std::isfinite(target.y)) {
            out.push_back(SessionDiagnostic::error("table_window_leg_target",
                                                   "Table leg targets require a known log and finite coordinates",
                                                   std::string_view(target.log_id)));
        }
    }
    if (request.sort_metric_key) {
        const std::string sort = normalize_table_key(*request.sort_metric_key);
        if (std::find(keys.begin(), keys.end(), sort) == keys.end()) {
            out.push_back(SessionDiagnostic::error("table_window_sort_key",
                                                   "Table sort metric must be one of the requested metric keys"));
        }
    }
    return out;
}

std::string requested_unit_label(SpeedUnit unit) {
    switch (unit) {
        case SpeedUnit::kmh: return "km/h";
        case SpeedUnit::ms: return "m/s";
        case SpeedUnit::kn: break;
    }
    return "kn";
}

TableWindowColumn table_column(const CoreSession& session, const std::string& key, SpeedUnit unit) {
    if (auto special = table_special_column_format(key)) return *special;
    const ValueDefinition& def = table_definition(session, key);
    TableWindowColumn column;
    column.key = key;
    const std::string_view show = text::trim_unicode_whitespace(def.show_name);
    column.label = show.empty() ? key : def.show_name;
    column.abbreviation = def.abbreviation;
    column.point_mode = def.point_mode;
    column.digits = def.digits_show;
    column.supports_port_starboard_split = true;
    const std::string units = key == "vmg" ? std::string("kn") : def.units;
    column.units = units;
    if (!is_kmh_speed_key(key) && speed_display_factor(units, speed_unit_name(unit))) {
        column.units = requested_unit_label(unit);
    }
    return column;
}

std::string comparison_mode_for(const CoreSession& session, const std::string& key, bool same_leg,
                                bool mostly_downwind) {
    if (key == "!Time" || key == "!Mans" || key == "!EndRank" || key == "!StartRank") return "lower";
    if (key == "!NetRank") return "higher";
    if (key == "!Progress") return same_leg ? "lower" : "higher";
    const ValueDefinition* def = session.value_definition(key);
    if (def == nullptr) return "higher";
    std::string mode = def->compare_mode;
    for (char& c : mode) c = text::to_lower_ascii(c);
    if (mode == "lowerupwind") return mostly_downwind ? "higher" : "lower";
    if (mode.find("lower") != std::string::npos) return "lower";
    return "higher";
}

struct TableLogWork {
    const ResidentLeanLog* log = nullptr;
    uint64_t handle = 0;
    FleetRole role = FleetRole::normal;
    std::vector<RowRange> spans;
    SideSpans sides;
    std::vector<VmgMarkTarget> targets;
    VmgProgressStats progress;
    std::size_t first_query = 0;
};

int compare_rows_by_identity(const TableWindowRow& a, const TableWindowRow& b) {
    if (a.team_name != b.team_name) return a.team_name < b.team_name ? -1 : 1;
    if (a.log_id != b.log_id) return a.log_id < b.log_id ? -1 : 1;
    return 0;
}

std::optional<double> finite_cell_value(const TableWindowRow& row, const std::string& key) {
    for (const TableWindowCell& cell : row.values) {
        if (cell.key == key) return cell.value && std::isfinite(*cell.value) ? cell.value : std::nullopt;
    }
    return std::nullopt;
}

void sort_table_rows(std::vector<TableWindowRow>& rows, const std::string& key, bool descending) {
    std::stable_sort(rows.begin(), rows.end(), [&](const TableWindowRow& a, const TableWindowRow& b) {
        const std::optional<double> va = finite_cell_value(a, key);
        const std::optional<double> vb = finite_cell_value(b, key);
        if (va && vb) {
            int c = *va < *vb ? -1 : (*va > *vb ? 1 : compare_rows_by_identity(a, b));
            if (descending) c = -c;
            return c < 0;
        }
        if (va || vb) return va.has_value();
        return compare_rows_by_identity(a, b) < 0;
    });
}

void rank_column(std::vector<TableWindowRow>& rows, std::size_t column, bool lower_is_better) {
    std::vector<std::pair<std::size_t, double>> entries;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const TableWindowCell& cell = rows[r].values[column];
        if (cell.value && std::isfinite(*cell.value)) entries.emplace_back(r, *cell.value);
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return lower_is_better ? a.second < b.second : a.second > b.second;
    });
    if (entries.empty()) return;
    const double first = entries.front().second;
    const double last = entries.back().second;
    const bool marked = entries.size() >= 2 && first != last;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        TableWindowCell& cell = rows[entries[n].first].values[column];
        cell.fleet_rank = n + 1;
        cell.comparison_kind = !marked ? "none" : entries[n].second == first ? "best"
                                              : entries[n].second == last    ? "worst"
                                                                             : "none";
    }
}

}  // namespace

std::string decorated_team_name(const ResidentLeanLog& log) {
    std::string name = display_name_or_unnamed(log.metadata.team_name);
    if (!log.metadata.race_cut_finish_boundary) return name;
    const auto& gap = *log.metadata.race_cut_finish_boundary;
    if (gap.choice && *gap.choice == "interpolated") return "\u2248 " + name + " [estimated finish]";
    return "? " + name + " [finish gap]";
}

Result<TableWindowPayload, SessionDiagnostics> build_table_window_payload(CoreSession& session,
                                                                          const TableWindowRequest& request) {
    std::vector<std::string> keys = unique_normalized_keys(request.metric_keys, &normalize_table_key);
    const std::vector<SelectionLogEntry> entries = selection_log_entries(request.selection_logs);
    SessionDiagnostics refused = validate_table_request(session, request, entries, keys);
    if (!refused.empty()) return Err{std::move(refused)};
    const SpeedUnit unit = *parse_speed_unit_alias(request.speed_unit);
    const std::string_view unit_name = speed_unit_name(unit);
    const std::string bearing(text::trim_unicode_whitespace(request.bearing_reference));

    // Rank columns only for race fleets.
    if (analyses::cross_log_eligibility_status(session).group != "race") {
        std::erase_if(keys, [](const std::string& k) { return k == "!StartRank" || k == "!NetRank" || k == "!EndRank"; });
    }

    std::vector<std::string> hydrate = keys;
    for (const char* leg_key : {"starboard", "ts", "x", "y", "seq", "leg", "leg_kind"}) hydrate.emplace_back(leg_key);
    if (auto hydrated = session.ensure_metric_keys_hydrated(hydrate); !hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err{std::move(out)};
    }

    TableWindowPayload payload;
    payload.model_revision = session.revisions().model_revision;
    payload.selection_revision = session.revisions().selection_revision;
    payload.fleet_role_revision = request.fleet_role_scope.revision;
    payload.aggregate_mode = request.aggregate_mode;
    payload.columns.reserve(keys.size());
    for (const std::string& key : keys) payload.columns.push_back(table_column(session, key, unit));

    std::set<std::string> available(keys.begin(), keys.end());
    for (const std::string_view special : kTableSpecialKeys) available.emplace(special);
    insert_listed_metric_keys(session, available);
    payload.available_metric_keys.assign(available.begin(), available.end());

    std::vector<std::string> aggregated;
    for (const std::string& key : keys) {
        if (key != "vmg" && !is_table_special_key(key)) aggregated.push_back(key);
    }
    std::set<std::string> absolute_keys;
    for (const std::string& k : request.absolute_metric_keys) absolute_keys.insert(normalize_table_key(k));

    // Spans, queries and leg progress per log, in session order.
    const double wind = request.wind_degrees.value_or(0.0);
    const bool split = request.port_starboard_split;
    std::vector<TableLogWork> work;
    work.reserve(session.logs().size());
    MetricAggregateBatchRequest batch;
    batch.contract_name = std::string(kMetricAggregateBatchRequestContract);
    batch.contract_version = 1;
    auto to_metric_spans = [](std::span<const RowRange> spans) {
        std::vector<MetricRowSpan> out;
        out.reserve(spans.size());
        for (const RowRange& s : spans) out.push_back({s.start, s.end});
        return out;
    };
    for (const uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        TableLogWork w;
        w.log = log;
        w.handle = handle;
        w.role = request.fleet_role_scope.role_for(log->log_id);
        w.spans = collect_selection_row_spans(session, entries, handle, *log);
        if (split) w.sides = split_spans_by_side(*log, w.spans);
        for (const TableWindowLegTarget& t : request.leg_targets) {
            if (t.log_id == log->log_id) w.targets.push_back({t.leg, t.x, t.y});
        }
        w.first_query = batch.queries.size();
        const std::vector<MetricRowSpan> spans = to_metric_spans(w.spans);
        for (const std::string& key : aggregated) {
            const ValueDefinition& def = table_definition(session, key);
            MetricAggregateQuery query;
            query.query_id = log->log_id + ":" + key;
            query.log_handle = handle;
            query.requested_key = key;
            const std::string variant = resolve_metric_variant_column(*log, key, def.point_mode);
            if (variant != key) query.resolved_key = variant;
            query.spans = spans;
            query.mode = request.aggregate_mode;
            query.mode_bucket_size = request.mode_bucket_size;
            query.use_absolute = request.use_absolute || def.absolute || absolute_keys.contains(key);
            batch.queries.push_back(query);
            if (split) {
                MetricAggregateQuery port = query;
                port.query_id = log->log_id + ":" + key + ":port";
                port.spans = to_metric_spans(w.sides.port);
                MetricAggregateQuery starboard = std::move(query);
                starboard.query_id = log->log_id + ":" + key + ":starboard";
                starboard.spans = to_metric_spans(w.sides.starboard);
                batch.queries.push_back(std::move(port));
                batch.queries.push_back(std::move(starboard));
            }
        }
        w.progress = measure_vmg_progress(*log, w.spans, w.targets, split, wind);
        work.push_back(std::move(w));
    }
    MetricAggregateBatchResult aggregates;
    if (!batch.queries.empty()) {
        auto answered = aggregate_metrics(session, batch);
        if (!answered) return Err{std::move(answered).error()};
        aggregates = std::move(*answered);
    }

    // Downwind share and the same-leg flag over the logs that are not hidden.
    double sailing = 0, downwind = 0;
    std::vector<SelectionLegTime> leg_times;
    for (const TableLogWork& w : work) {
        if (w.role == FleetRole::hidden) continue;
        leg_times.push_back(summarize_selection_leg_time(*w.log, w.spans));
        sailing += leg_times.back().sailing_ms;
        downwind += leg_times.back().downwind_ms;
    }
    const bool mostly_downwind = sailing > 0 && downwind > 0.5 * sailing;
    bool same_leg = leg_times.size() >= 2;
    bool differs = false;
    for (const SelectionLegTime& t : leg_times) {
        if (!t.whole_leg || t.leg != leg_times.front().leg) same_leg = false;
        if (std::fabs(t.sailing_ms - leg_times.front().sailing_ms) > 1000.0) differs = true;
    }
    same_leg = same_leg && differs;

    const TableSpecialKeys special_keys = special_table_keys(keys, split);
    SessionDiagnostics display_sink;
    std::vector<TableWindowRow> rows;
    rows.reserve(work.size());
    for (const TableLogWork& w : work) {
        const ResidentLeanLog& log = *w.log;
        TableWindowRow row;
        row.log_id = log.log_id;
        row.log_handle = w.handle;
        row.title = display_name_or_unnamed(log.metadata.log_name);
        row.team_name = decorated_team_name(log);
        row.boat_number = log.metadata.boat_number;
        row.fleet_role = w.role;
        for (const RowRange& s : w.spans) row.selected_sample_count += s.end - s.start;
        const TableSpecialValues special =
            measure_table_special_values(log, w.spans, w.progress, unit_name, special_keys);
        std::size_t query = w.first_query;
        for (std::size_t c = 0; c < keys.size(); ++c) {
            const std::string& key = keys[c];
            const TableWindowColumn& column = payload.columns[c];
            const DisplayValueColumn format{column.key, column.point_mode, column.digits};
            TableWindowCell cell;
            cell.key = key;
            if (auto value = table_special_value(special, key)) {
                cell.value = *value;
                if (split && column.supports_port_starboard_split) {
                    if (auto sides = table_special_split_value(special, key)) {
                        row.split_values[key] = TableWindowSplitValue{sides->first, sides->second,
                                                                      format_display_value(sides->first, format),
                                                                      format_display_value(sides->second, format)};
                    }
                }
            } else {
                const ValueDefinition& def = table_definition(session, key);
                const MetricDisplayContext context = prepare_metric_display_context(log, key, def, unit_name, bearing);
                const MetricAggregateResult& result = aggregates.results[query];
                cell.source = result.source;
                if (result.value) cell.value = display_metric_value(context, result.value, w.spans, display_sink);
                if (split) {
                    const MetricAggregateResult& port = aggregates.results[query + 1];
                    const MetricAggregateResult& starboard = aggregates.results[query + 2];
                    TableWindowSplitValue sides;
                    if (port.value) sides.port = display_metric_value(context, port.value, w.sides.port, display_sink);
                    if (starboard.value)
                        sides.starboard = display_metric_value(context, starboard.value, w.sides.starboard, display_sink);
                    sides.port_display_value = format_display_value(sides.port, format);
                    sides.starboard_display_value = format_display_value(sides.starboard, format);
                    row.split_values[key] = std::move(sides);
                }
                query += split ? 3 : 1;
            }
            cell.display_value = format_display_value(cell.value, format);
            row.values.push_back(std::move(cell));
        }
        rows.push_back(std::move(row));
    }

    if (request.sort_metric_key) {
        const std::string sort = normalize_table_key(*request.sort_metric_key);
        if (std::find(keys.begin(), keys.end(), sort) != keys.end()) {
            sort_table_rows(rows, sort, request.sort_descending);
        }
    }
    std::erase_if(rows, [](const TableWindowRow& r) { return r.fleet_role == FleetRole::hidden; });

    for (const std::string& key : keys) payload.comparison_modes[key] = comparison_mode_for(session, key, same_leg, mostly_downwind);
    for (std::size_t c = 0; c < keys.size(); ++c) {
        const ValueDefinition* def = session.value_definition(keys[c]);
        if (def != nullptr && def->is_360_degrees && !is_table_special_key(keys[c])) continue;
        rank_column(rows, c, payload.comparison_modes[keys[c]] == "lower");
    }

    std::set<std::string_view> shown;
    for (const TableWindowRow& row : rows) shown.insert(row.log_id);
    for (const TableLogWork& w : work) {
        if (shown.contains(w.log->log_id)) {
            payload.progress_diagnostics.push_back(progress_diagnostic_for_log(w.log->log_id, w.progress));
        }
    }
    payload.rows = std::move(rows);
    payload.diagnostics = std::move(aggregates.diagnostics);
    payload.diagnostics.insert(payload.diagnostics.end(), std::make_move_iterator(display_sink.begin()),
                               std::make_move_iterator(display_sink.end()));
    return payload;
}

}  // namespace tillerwise::core::windows
