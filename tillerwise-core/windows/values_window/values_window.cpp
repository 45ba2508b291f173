/*
 * Summarises the metric columns of a session's open logs as one row per key, with the list of logs
 * to choose from. A request is validated first, and a refused one returns its diagnostics before
 * the session is read. Each log's column is then reduced to a few facts, which are merged into a
 * working record for its key; when the scan is over, each record is turned into a row with the
 * session's definition of that key, if it has one. The session is only read, and sums saturate
 * instead of wrapping.
 */
#include "windows/values_window/values_window.hpp"

#include "base/saturating.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/unicode.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::ValueDefinition;

// The facts of one log's column under one key.
struct ValuesColumnFacts {
    // `stored` and `memory_bytes` stay 0 for a column that is not resident, while the other facts
    // are filled in either case.
    bool change_based = false;
    bool derived = false;
    bool resident = false;
    uint64_t points = 0;
    uint64_t stored = 0;
    uint64_t memory_bytes = 0;
};

// The working record of one key while the logs are scanned.
struct ValuesEntry {
    std::vector<std::string> log_ids;
    // Empty before the first log is added, and empty for good once one log's column is deferred,
    // because a sum over only the loaded logs would pass for the whole.
    std::optional<uint64_t> stored_count;
    bool any_deferred = false;
    uint64_t points = 0;
    uint64_t memory_bytes = 0;
    // Each pair records which of two kinds occurred in the logs. Both flags set makes the row read
    // "mixed".
    bool seen_dense = false, seen_change_based = false;
    bool seen_derived = false, seen_recorded = false;
    bool seen_resident = false, seen_deferred = false;
};

// Collects the problems instead of stopping at the first; an empty result means the request is
// accepted.
SessionDiagnostics validate_values_window_request(const ValuesWindowRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "values_window_request_contract_name", "values_window_request_contract_version",
                           kValuesWindowRequestContract, "Values request", request.contract_name,
                           request.contract_version, kValuesWindowRequestVersion);
    // The parsed unit is only tested here. Later steps receive the request's own text.
    if (!parse_speed_unit_alias(request.speed_unit)) {
        out.push_back(SessionDiagnostic::error("values_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    return out;
}

// Element count times element width, so 1000 f64 values give 8000 bytes; a missing buffer counts
// as 0.
uint64_t values_buffer_bytes(const portable_state::SharedTypedBuffer& buffer) {
    if (!buffer) return 0;
    return saturating_mul(static_cast<uint64_t>(buffer->size()),
                          static_cast<uint64_t>(portable_state::scalar_width(buffer->type())));
}

bool listed_in_derived_group(const ResidentLeanLog& log, std::string_view key) {
    for (const auto& [group, keys] : log.derived_groups) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    }
    return false;
}

ValuesColumnFacts values_column_facts(const ResidentLeanLog& log, std::string_view key,
                                      const ResidentMetricColumn& column) {
    ValuesColumnFacts f;
    // Taken before the residency test, so a deferred column is also classed as dense or
    // change-based.
    f.change_based = column.described_storage_mode() == StorageMode::piecewise_constant;
    // Any one sign is enough: the column's own source kind, or a derived group that lists either
    // the key used for the lookup or the column's own key.
    f.derived = column.source_kind == SourceKind::derived || listed_in_derived_group(log, key) ||
                listed_in_derived_group(log, column.key);
    f.resident = column.values != nullptr;
    f.points = column.row_count;
    if (!f.resident) return f;
    if (f.change_based) {
        // For change-based columns the samples are counted, not the rows: 1000 rows held in 40
        // samples give 1000 points and 40 stored.
        f.stored = column.sample_count;
    } else if (column.held_as_changes()) {
        // Described as dense but held as changes: the values are expanded to one per row and the
        // finite ones counted, so the result is comparable with other dense columns.
        for (double v : column.dense_f64_values(column.row_count)) f.stored += std::isfinite(v) ? 1 : 0;
    } else {
        const portable_state::TypedBuffer& values = *column.values;
        // The smaller of the two counts, because `first(n)` must not reach past the end of the
        // buffer.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(column.row_count, values.size()));
        if (values.type() == portable_state::ScalarType::f64) {
            for (double v : values.values<double>().first(n)) f.stored += std::isfinite(v) ? 1 : 0;
        } else if (values.type() == portable_state::ScalarType::f32) {
            for (float v : values.values<float>().first(n)) f.stored += std::isfinite(v) ? 1 : 0;
        } else {
            // Other element types are not tested for finite values, so all n count as stored.
            f.stored = n;
        }
    }
    f.memory_bytes = saturating_add(saturating_add(values_buffer_bytes(column.values), values_buffer_bytes(column.indexes)),
                                    values_buffer_bytes(column.timestamps));
    return f;
}

void add_log_to_values_entry(ValuesEntry& entry, const std::string& log_id, const ValuesColumnFacts& f) {
    // Read before the log is appended; afterwards the list is never empty and the first log could
    // not be recognised.
    const bool first = entry.log_ids.empty();
    entry.log_ids.push_back(log_id);
    (f.change_based ? entry.seen_change_based : entry.seen_dense) = true;
    (f.derived ? entry.seen_derived : entry.seen_recorded) = true;
    (f.resident ? entry.seen_resident : entry.seen_deferred) = true;
    entry.points = saturating_add(entry.points, f.points);
    entry.memory_bytes = saturating_add(entry.memory_bytes, f.memory_bytes);
    if (!f.resident) entry.any_deferred = true;
    // Two resident logs with 100 and 50 stored values give 150. A deferred third clears the count,
    // and a resident fourth leaves it empty, since `any_deferred` is never unset.
    if (entry.any_deferred) {
        entry.stored_count.reset();
    } else if (entry.stored_count) {
        entry.stored_count = saturating_add(*entry.stored_count, f.stored);
    } else if (first) {
        entry.stored_count = f.stored;
    }
}

// With neither flag set the second word would be returned. Records made by the scan have at least
// one flag of each pair set, because adding a log sets one.
std::string_view values_mix(bool first, bool second, std::string_view only_first, std::string_view only_second) {
    if (first && second) return "mixed";
    return first ? only_first : only_second;
}

std::vector<std::string> values_definition_flags(const ValueDefinition& d) {
    std::vector<std::string> flags;
    // The table order is the order of the flags in the row, whichever are set.
    const std::pair<bool, const char*> table[] = {{d.change_only, "changeonly"}, {d.wind_recalc, "windrecalc"},
                                                  {d.calc_travel, "travel"},     {d.calc_changes, "changes"},
                                                  {d.calc_rate, "rate"},         {d.is_360_degrees, "360"},
                                                  {d.absolute, "absolute"}};
    for (const auto& [set, name] : table) {
        if (set) flags.emplace_back(name);
    }
    return flags;
}

std::string values_display_name(const ValueDefinition* d, const std::string& key) {
    // Without a definition the key itself is shown; with one, the key is handed along as the
    // fallback for its name.
    return d == nullptr ? key : trimmed_text_or(d->show_name, key);
}

ValuesWindowRow values_window_row(const CoreSession& session, const std::string& key, ValuesEntry&& entry,
                                  std::string_view speed_unit) {
    const ValueDefinition* d = session.value_definition(key);
    ValuesWindowRow row;
    // The count must be taken before the next line moves the list out of the entry.
    row.log_count = entry.log_ids.size();
    row.log_ids = std::move(entry.log_ids);
    row.key = key;
    row.display_name = values_display_name(d, key);
    row.units = d == nullptr ? std::string() : display_unit_label(d->units, speed_unit);
    row.storage = values_mix(entry.seen_dense, entry.seen_change_based, "dense", "change_based");
    row.derived = values_mix(entry.seen_derived, entry.seen_recorded, "yes", "no");
    row.points = entry.points;
    row.stored_count = entry.stored_count;
    row.memory_bytes = entry.memory_bytes;
    row.residency = values_mix(entry.seen_resident, entry.seen_deferred, "resident", "deferred");
    // A key without a definition keeps the default point mode and no flags; `defined` lets a
    // reader tell that from a definition with nothing set.
    if (d != nullptr) {
        row.point_mode = d->point_mode;
        row.flags = values_definition_flags(*d);
    }
    row.defined = d != nullptr;
    return row;
}

}  // namespace

Result<ValuesWindowPayload, SessionDiagnostics> prepare_values_window_payload(const CoreSession& session,
                                                                              const ValuesWindowRequest& request) {
    if (SessionDiagnostics refused = validate_values_window_request(request); !refused.empty()) {
        return Err{std::move(refused)};
    }
    ValuesWindowPayload payload;
    payload.model_revision = session.revisions().model_revision;
    // An ordered map, so the rows come out sorted by key whatever the order of the logs.
    std::map<std::string, ValuesEntry> entries;
    for (const uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;  // every open handle resolves
        payload.log_options.push_back({log->log_id, display_name_or_unnamed(log->metadata.team_name)});
        // A set, so a key carried by several columns of one log is counted once for that log. The
        // views point into the columns' own keys and are used only while the log is being scanned.
        std::set<std::string_view> keys;
        for (const ResidentMetricColumn& column : log->columns) keys.insert(column.key);
        for (std::string_view key : keys) {
            const ResidentMetricColumn* column = log->metric_by_key(key);
            if (column == nullptr) continue;
            add_log_to_values_entry(entries[std::string(key)], log->log_id, values_column_facts(*log, key, *column));
        }
    }
    payload.rows.reserve(entries.size());
    for (auto& [key, entry] : entries) {
        payload.rows.push_back(values_window_row(session, key, std::move(entry), request.speed_unit));
    }
    std::vector<std::pair<std::string, ValuesWindowLogOption>> keyed;
    keyed.reserve(payload.log_options.size());
    for (ValuesWindowLogOption& option : payload.log_options) {
        // The label is lowered once per option instead of in every comparison. The option is moved
        // only when the pair is constructed, after the lowered copy has been made from its label.
        keyed.emplace_back(text::to_lower_unicode(option.label), std::move(option));
    }
    // "Alpha" and "alpha" compare equal once lowered, so their log ids decide. Options equal in
    // both keep the order of the handles.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.log_id < b.second.log_id;
    });
    // Each slot was emptied by the move above and is filled again in sorted order; both lists have
    // the same length.
    for (std::size_t i = 0; i < keyed.size(); ++i) payload.log_options[i] = std::move(keyed[i].second);
    return payload;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of values_window.hpp.
namespace tillerwise::core::json {
// The request is given the reading functions and the payload below the writing ones, matching the
// direction each travels.
TW_JSON_CODECS(windows::ValuesWindowRequest, read_text, read_value);
TW_JSON_CODECS(windows::ValuesWindowPayload, write_text, to_value);
}  // namespace tillerwise::core::json
