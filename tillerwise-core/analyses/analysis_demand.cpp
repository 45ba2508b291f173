/*
 * Sorts logs into race logs and others by race type, then picks at most one of the two groups for
 * the fleet comparison. Entries without a log id are dropped. Counts and flags are read off the
 * finished lists, so they must be set last.
 */
#include "analyses/analysis_demand.hpp"

#include "text/ascii.hpp"

namespace tillerwise::core::analyses {

bool is_cross_log_race_log(std::string_view race_type, bool is_sail_gp_csv) {
    if (is_sail_gp_csv) return false;
    const std::string trimmed = text::trimmed_lower_ascii(race_type);
    return !trimmed.empty() && trimmed != "none";
}

CrossLogEligibility cross_log_eligibility(const std::vector<CrossLogEligibilityInput>& logs) {
    CrossLogEligibility out;
    for (const CrossLogEligibilityInput& log : logs) {
        if (log.log_id.empty()) continue;
        out.all_log_ids.push_back(log.log_id);
        if (is_cross_log_race_log(log.race_type, log.is_sail_gp_csv)) {
            out.race_log_ids.push_back(log.log_id);
        } else {
            out.non_race_log_ids.push_back(log.log_id);
        }
    }
    if (out.non_race_log_ids.size() >= 2) {
        out.status = "non_race";
        out.selected_log_ids = out.non_race_log_ids;
    } else if (out.non_race_log_ids.size() == 1 || out.race_log_ids.size() < 2) {
        // A lone non-race log blocks the comparison even beside many race logs: three race logs
        // and one other give "none" with an empty selection, as does a single race log.
        out.status = "none";
    } else {
        out.status = "race";
        out.selected_log_ids = out.race_log_ids;
    }
    out.all_count = out.all_log_ids.size();
    out.race_count = out.race_log_ids.size();
    out.non_race_count = out.non_race_log_ids.size();
    out.selected_count = out.selected_log_ids.size();
    out.has_race_logs = out.race_count > 0;
    out.has_non_race_logs = out.non_race_count > 0;
    out.comparable = out.selected_count > 1;
    return out;
}

}  // namespace tillerwise::core::analyses
