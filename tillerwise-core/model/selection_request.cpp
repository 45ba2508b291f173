/*
 * Checks a selection request against its own contract and against the resident logs, collecting
 * findings instead of stopping at the first. Request-wide values are tested first; then each log
 * entry is looked up in the session by id and compared with the log found there; last, openLogIds
 * is compared with the order of the entries. The session is taken as const and no selection is
 * evaluated or stored. The codec lines at the end name the same records and functions as the
 * extern lines in the header.
 */
#include "model/selection_request.hpp"

#include "model/core_session.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <set>

namespace tillerwise::core::model {

using namespace diagnostics;

namespace {
using diagnostics::SessionDiagnostic;

// The finite tests matter for infinity, which would pass the range tests. Pre and post may be 0
// but the gap may not: 0/0/1 passes, while a default-built window, 0/0/0, fails.
bool valid_window(const SelectionManeuverWindow& w) {
    return std::isfinite(w.pre_sec) && std::isfinite(w.post_sec) && std::isfinite(w.min_gap_sec) && w.pre_sec >= 0 &&
           w.post_sec >= 0 && w.min_gap_sec >= 1;
}

// The text restates the limits of valid_window, so the two have to change together.
std::string window_message(std::string_view name) {
    return "Selection " + std::string(name) +
           " window must contain finite non-negative pre/post seconds and minGapSec >= 1";
}
}  // namespace

// An empty result means that every check passed. Fixed messages go through error, messages put
// together at run time through error_owned.
diagnostics::SessionDiagnostics validate_selection_request(const model::CoreSession& session,
                                                       const SelectionRequest& request) {
    diagnostics::SessionDiagnostics out;
    if (request.contract_name != kSelectionRequestContract) {
        out.push_back(SessionDiagnostic::error_owned(
            "selection_request_contract_name",
            "Expected " + std::string(kSelectionRequestContract) + ", got " + request.contract_name));
    }
    if (request.contract_version != 1) {
        out.push_back(SessionDiagnostic::error_owned(
            "selection_request_contract_version",
            "Expected selection request version 1, got " + std::to_string(request.contract_version)));
    }
    if (!std::isfinite(request.wind_angle_deg)) {
        out.push_back(SessionDiagnostic::error("selection_request_wind_angle", "Selection windAngleDeg must be finite"));
    }
    const auto& range = request.time_range;
    // A bound is read only when present: null passes, NaN and infinity do not. Both bounds report
    // the same code, so only the message tells which one failed.
    if (range.from_ts_ms && !std::isfinite(*range.from_ts_ms)) {
        out.push_back(SessionDiagnostic::error("selection_request_time_range",
                                               "Selection timeRange.fromTsMs must be finite or null"));
    }
    if (range.to_ts_ms && !std::isfinite(*range.to_ts_ms)) {
        out.push_back(SessionDiagnostic::error("selection_request_time_range",
                                               "Selection timeRange.toTsMs must be finite or null"));
    }
    // Tack and gybe windows are both checked whatever dataset_key holds, so a request that uses
    // neither must still carry valid numbers.
    if (!valid_window(request.filters.maneuver.tack)) {
        out.push_back(SessionDiagnostic::error_owned("selection_request_maneuver_window", window_message("tack")));
    }
    if (!valid_window(request.filters.maneuver.gybe)) {
        out.push_back(SessionDiagnostic::error_owned("selection_request_maneuver_window", window_message("gybe")));
    }
    if (!request.options.intervals_only) {
        out.push_back(SessionDiagnostic::error("selection_request_intervals_only",
                                               "SelectionRequest v1 supports intervalsOnly results only"));
    }
    // Ids enter this set before the residency lookup, so an unknown id listed twice gives one
    // not-resident finding and one duplicate finding.
    std::set<std::string, std::less<>> seen;
    for (const SelectionRequestLog& entry : request.logs) {
        const std::string_view trimmed = text::trim_unicode_whitespace(entry.log_id);
        if (trimmed.empty()) {
            out.push_back(SessionDiagnostic::error("selection_request_log_id", "Selection log id must be non-empty"));
            continue;
        }
        const std::string id(trimmed);
        // An untrimmed id is reported, not repaired: " a " gives a finding with query id "a" and
        // its length and revision go unchecked. It does not enter the set either, so a later "a"
        // is no duplicate.
        if (trimmed != entry.log_id) {
            out.push_back(SessionDiagnostic::error("selection_request_log_id",
                                                   "Selection log ids must already be trimmed", id));
            continue;
        }
        if (!seen.insert(id).second) {
            out.push_back(SessionDiagnostic::error_owned("selection_request_duplicate_log",
                                                         "Duplicate selection log id " + id, id));
            continue;
        }
        // An id without a handle and a handle without a log end in the same finding. The checks
        // below dereference log, so this case has to leave the iteration.
        const auto handle = session.handle_for_log_id(id);
        const model::ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("selection_request_log_not_resident",
                                                         "Selection log " + id + " is not resident", id));
            continue;
        }
        // The test is equality, not a minimum: a request made at length 100 is stale once the log
        // has 120 rows. From here on nothing skips the rest, so one log can give up to four
        // findings.
        if (entry.length != log->length) {
            out.push_back(SessionDiagnostic::error_owned(
                "selection_request_stale_length",
                "Selection log " + id + " expected length " + std::to_string(entry.length) + ", current length is " +
                    std::to_string(log->length),
                id));
        }
        if (entry.derived_revision != log->revisions.derived_revision) {
            out.push_back(SessionDiagnostic::error_owned(
                "selection_request_stale_derived_revision",
                "Selection log " + id + " expected derived revision " + std::to_string(entry.derived_revision) +
                    ", current revision is " + std::to_string(log->revisions.derived_revision),
                id));
        }
        // Only the presence of a column is tested, here and for seq; no sample is read.
        if (log->metric_by_key("ts") == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("selection_request_ts_missing",
                                                         "Selection log " + id + " has no timestamp source", id));
        }
        if (log->metric_by_key("seq") == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("selection_request_seq_missing",
                                                         "Selection log " + id + " has no sequence source", id));
        }
    }
    // Unequal sizes keep the loop from starting, so the index stays inside both lists. Ids are
    // compared as sent, including those of entries refused above: logs a, b against openLogIds b,
    // a fail at index 0, and two empty lists match.
    bool order_matches = request.open_log_ids.size() == request.logs.size();
    for (std::size_t i = 0; order_matches && i < request.logs.size(); ++i) {
        order_matches = request.open_log_ids[i] == request.logs[i].log_id;
    }
    if (!order_matches) {
        out.push_back(SessionDiagnostic::error("selection_request_open_log_order",
                                               "Selection openLogIds must match logs in request order"));
    }
    return out;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of selection_request.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(model::SelectionTimeRange, read_text);
TW_JSON_CODECS(model::SelectionOptions, read_text);
TW_JSON_CODECS(model::SelectionRequest, read_text, write_text);
}  // namespace tillerwise::core::json
