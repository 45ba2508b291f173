#pragma once
// What the VKX race cut plan and the experimental detector share: the plan outcome, its
// failures, and the small routines of dates, columns, the request's JSON value and the
// RaceSense start line ends.

#include "analyses/vkx_race_cut_shared/records.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "lines/selection.hpp"
#include "log_metadata/finish_gap.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses::vkx_race_cut {

using VkxPlanOutcome = Result<VkxRaceCutPlanResult, diagnostics::SessionDiagnostics>;

Err<diagnostics::SessionDiagnostics> vkx_race_cut_error(std::string_view code, std::string_view message);
Err<diagnostics::SessionDiagnostics> vkx_race_cut_error_owned(std::string_view code, std::string&& message);
// "YYYY-MM-DD" of the UTC day of `ms`.
std::string utc_date_label(double ms);
std::optional<std::vector<double>> log_column_values(const model::ResidentLeanLog& log, std::string_view key);
json::Value vkx_race_cut_request_value(const VkxRaceCutPlanRequest& request);
lines::LineSelectionEntry racesense_start_line_entry(std::string_view side, const log_metadata::RaceCutLinePoint& point,
                                                     double gun_ts);

}  // namespace tillerwise::core::analyses::vkx_race_cut
