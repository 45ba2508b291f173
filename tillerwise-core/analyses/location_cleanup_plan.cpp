/*
 * Checks a whole batch of cleanup queries first and plans only if no problem was found, so a
 * caller gets either a plan for each query or the full list of errors. Each plan makes two passes
 * over the log's rows: the first gathers the valid positions for a median centre, the second
 * measures every row against that centre. The session is only read; a plan lists row indexes and
 * leaves their removal to the caller. The checks come first because the planning code dereferences
 * logs and narrows row indexes without testing them again.
 */
#include "analyses/location_cleanup_plan.hpp"

#include "geo/distance.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/mutations/log_columns.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

// Logs of this length or longer are refused, so a row index always fits an int32_t. The longest
// accepted log has 2147483647 rows and its last index is 2147483646.
constexpr uint64_t kCleanupIndexLimit = uint64_t{1} << 31;

// Finite and within range; (0, 0) counts as a position here.
bool cleanup_position_valid(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

// The middle value, or the mean of the two middle values; reorders `values`.
double location_cleanup_median(std::vector<double>& values) {
    // The list must not be empty, since the middle element is read without a check. For an even
    // count nth_element leaves the lower half in front of the middle, so the largest value there
    // is the other middle one: {4, 1, 3, 2} gives 3 and 2, and so 2.5.
    const std::size_t n = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (n % 2 == 1) return *middle;
    return (*std::max_element(values.begin(), middle) + *middle) / 2.0;
}

// The counts start as "everything kept" and changed starts false, so each early return below
// already describes a plan that removes nothing and only has to give its reason.
LocationCleanupPlan plan_location_cleanup_log(const ResidentLeanLog& log, const LocationCleanupPlanQuery& query,
                                 std::string query_id) {
    const uint64_t n = log.length;
    LocationCleanupPlan plan;
    plan.query_id = std::move(query_id);
    plan.log_handle = query.log_handle;
    plan.log_id = log.log_id;
    plan.expected_length = n;
    plan.checked_count = n;
    plan.kept_count = n;
    plan.threshold_km = query.threshold_km;

    const auto lat_position = core_column_position(log, "lat");
    const auto lon_position = core_column_position(log, "lon");
    // A column that does not cover every row is treated like a missing one, because both are
    // indexed by row below.
    if (!lat_position || !lon_position || log.columns[*lat_position].row_count != n ||
        log.columns[*lon_position].row_count != n) {
        plan.reason = "missing_location_columns";
        return plan;
    }
    // A row without a value becomes NaN, which fails the validity check and so counts as an
    // invalid position.
    const std::vector<double> lat = collect_column_values_or_nan(log.columns[*lat_position], 0, n);
    const std::vector<double> lon = collect_column_values_or_nan(log.columns[*lon_position], 0, n);
    if (lat.size() != n || lon.size() != n) {
        plan.reason = "missing_location_columns";
        return plan;
    }
    // Separate lists, because the median reorders its input while the second pass needs lat and
    // lon in row order.
    std::vector<double> lats;
    std::vector<double> lons;
    for (uint64_t r = 0; r < n; ++r) {
        if (!cleanup_position_valid(lat[r], lon[r])) continue;
        lats.push_back(lat[r]);
        lons.push_back(lon[r]);
    }
    if (lats.empty()) {
        plan.reason = "no_valid_location_points";
        return plan;
    }
    const uint64_t valid = lats.size();
    // Each axis has its own median, so the centre need not be a recorded position. A stray point
    // hardly moves it: latitudes 10, 10 and 50 give 10, where their mean would be about 23.3.
    const double centre_lat = location_cleanup_median(lats);
    const double centre_lon = location_cleanup_median(lons);
    if (!cleanup_position_valid(centre_lat, centre_lon)) {
        plan.reason = "invalid_center";
        return plan;
    }
    plan.valid_count = valid;
    plan.center = LocationCleanupCenter{centre_lat, centre_lon};
    const double threshold_m = query.threshold_km * 1000.0;
    std::vector<int32_t> removed;
    for (uint64_t r = 0; r < n; ++r) {
        // A row exactly at the threshold is kept. Invalid rows are removed as well, though
        // valid_count leaves them out: of 10 rows with 2 invalid and 1 too far away, valid_count
        // is 8, removed_count 3 and kept_count 7.
        const bool keep = cleanup_position_valid(lat[r], lon[r]) &&
                          geo::haversine_distance_m(centre_lat, centre_lon, lat[r], lon[r]) <= threshold_m;
        if (!keep) removed.push_back(static_cast<int32_t>(r));
    }
    if (removed.empty()) {
        plan.reason = "no_outliers";
    } else if (removed.size() == n) {
        // A plan that would empty the log is turned into no change, with the counts still saying
        // that all is kept. Latitudes 10 and 12 on one meridian with threshold 0 lead here, as the
        // centre at 11 matches neither.
        plan.reason = "all_points_would_be_removed";
    } else {
        plan.reason = "removed";
        plan.changed = true;
        // The sizes must be read before the list is moved out below.
        plan.removed_count = removed.size();
        plan.kept_count = n - removed.size();
        plan.removed_indexes = std::move(removed);
    }
    return plan;
}

}  // namespace

Result<LocationCleanupPlanBatchResult, SessionDiagnostics> plan_location_cleanup(
    const CoreSession& session, const LocationCleanupPlanBatchRequest& request) {
    SessionDiagnostics problems;
    check_request_contract(problems, "location_cleanup_plan_contract_name", "location_cleanup_plan_contract_version",
                           kLocationCleanupPlanRequestName, "location cleanup plan", request.contract_name,
                           request.contract_version);
    if (request.queries.empty()) {
        problems.push_back(SessionDiagnostic::error("location_cleanup_plan_queries",
                                                    "Location cleanup plan requires at least one query"));
        // Returns at once, together with any contract problem found above.
        return Err<SessionDiagnostics>{std::move(problems)};
    }
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const LocationCleanupPlanQuery& q : request.queries) {
        // The trimmed id is the one compared and returned, so "a" and " a " count as duplicates.
        // Two queries may name the same log as long as their ids differ.
        std::string id(text::trim_unicode_whitespace(q.query_id));
        if (id.empty()) {
            problems.push_back(SessionDiagnostic::error("location_cleanup_plan_query_id",
                                                        "Location cleanup query id must be non-empty"));
        } else if (!seen.insert(id).second) {
            problems.push_back(SessionDiagnostic::error_owned("location_cleanup_plan_duplicate_query_id",
                                                              "Duplicate location cleanup query id " + id, id));
        }
        const ResidentLeanLog* log = session.log(q.log_handle);
        if (log == nullptr) {
            problems.push_back(SessionDiagnostic::error_owned("location_cleanup_plan_log_handle",
                                                              "Unknown log handle " + std::to_string(q.log_handle),
                                                              id));
        } else if (log->length >= kCleanupIndexLimit) {
            problems.push_back(SessionDiagnostic::error("location_cleanup_plan_log_length",
                                                        "Location cleanup log length exceeds the i32 index contract",
                                                        id));
        }
        // Zero is allowed and keeps only the rows exactly at the centre.
        if (!std::isfinite(q.threshold_km) || q.threshold_km < 0) {
            problems.push_back(SessionDiagnostic::error("location_cleanup_plan_threshold",
                                                        "Location cleanup thresholdKm must be finite and non-negative",
                                                        id));
        }
        // Added even for a faulty query, so that ids[i] belongs to queries[i] in the loop below.
        ids.push_back(std::move(id));
    }
    if (!problems.empty()) return Err<SessionDiagnostics>{std::move(problems)};

    LocationCleanupPlanBatchResult result;
    result.model_revision = session.revisions().model_revision;
    for (std::size_t i = 0; i < request.queries.size(); ++i) {
        const LocationCleanupPlanQuery& q = request.queries[i];
        // Every handle was resolved in the loop above, hence the dereference without a check.
        result.results.push_back(plan_location_cleanup_log(*session.log(q.log_handle), q, std::move(ids[i])));
    }
    return result;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of location_cleanup_plan.hpp.
namespace tillerwise::core::json {
// The codecs are instantiated here once, matching the extern declarations in the header: the
// request is only read and the result only written.
TW_JSON_CODECS(analyses::LocationCleanupPlanBatchRequest, read_text);
TW_JSON_CODECS(analyses::LocationCleanupPlanBatchResult, write_text);
}  // namespace tillerwise::core::json
