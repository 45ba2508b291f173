/*
 * Small helpers for the planner: they wrap errors as diagnostics, format a UTC day, read a log
 * column, turn a request back into a JSON value and make start line entries. They share no state
 * and can be called in any order.
 */
#include "analyses/vkx_race_cut_shared/routines.hpp"

#include "analyses/vkx_race_cut_shared/geometry.hpp"
#include "json/record.hpp"
#include "race_cut/plan_request.hpp"
#include "text/datetime_text.hpp"

#include <cmath>
#include <cstdio>

namespace tillerwise::core::analyses::vkx_race_cut {

using namespace diagnostics;

using diagnostics::SessionDiagnostic;
using diagnostics::SessionDiagnostics;

Err<SessionDiagnostics> vkx_race_cut_error(std::string_view code, std::string_view message) {
    return Err<SessionDiagnostics>{{SessionDiagnostic::error(code, message)}};
}

// Takes over the message's storage, for text composed at run time; the caller's string should not
// be read afterwards.
Err<SessionDiagnostics> vkx_race_cut_error_owned(std::string_view code, std::string&& message) {
    return Err<SessionDiagnostics>{{SessionDiagnostic::error_owned(code, std::move(message))}};
}

// Floors instead of truncating, so times before 1970 land on the right day: -1 ms gives day -1,
// 1969-12-31, where truncation would give day 0. The input must be finite, as NaN has no integer
// value to cast to.
std::string utc_date_label(double ms) {
    const text::CivilDate date = text::civil_from_days(static_cast<int64_t>(std::floor(ms / 86400000.0)));
    const auto year = static_cast<long long>(date.year);
    const auto month = static_cast<long long>(date.month), day = static_cast<long long>(date.day);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", year, month, day);
    return buffer;
}

std::optional<std::vector<double>> log_column_values(const model::ResidentLeanLog& log, std::string_view key) {
    return race_cut::column_values_f64(log, key);
}

// Writes the keys by hand, so a new request field must be added here as well as in its contract.
// The experimental key appears only when options are present.
json::Value vkx_race_cut_request_value(const VkxRaceCutPlanRequest& request) {
    json::Value v = json::Value::object();
    v.set("contractName", json::Value::string(request.contract_name));
    v.set("contractVersion", json::Value::unsigned_integer(request.contract_version));
    json::Array handles;
    for (uint64_t h : request.log_handles) handles.push_back(json::Value::unsigned_integer(h));
    v.set("logHandles", json::Value::array(std::move(handles)));
    v.set("startingRaceNumber", json::Value::signed_integer(request.starting_race_number));
    v.set("prestartMinutes", json::encode_value(request.prestart_minutes));
    v.set("reason", json::Value::string(request.reason));
    if (request.experimental) v.set("experimental", json::encode_value(*request.experimental));
    return v;
}

// Describes one end of the line, so a full line takes two calls with different sides. The gun time
// is rounded to whole milliseconds, 1000.5 becoming 1001; the position is passed on unrounded.
lines::LineSelectionEntry racesense_start_line_entry(std::string_view side, const log_metadata::RaceCutLinePoint& point,
                                                     double gun_ts) {
    lines::LineSelectionEntry entry;
    entry.value.kind = "start_line_end";
    entry.value.side = std::string(side);
    entry.value.ts_ms = round_half_away(gun_ts);
    entry.value.lat = point.lat;
    entry.value.lon = point.lon;
    entry.value.note = "VKX RaceSense start line";
    entry.value.source_mode = "racesense";
    return entry;
}

}  // namespace tillerwise::core::analyses::vkx_race_cut
