#pragma once
// The selection that closes a full analysis run: the selection request built from the intent
// over every resident log, and the leg time view that tells the time slider to fit a newly
// selected leg (narrowing the request's time range to it) or to restore the full view.

#include "analyses/analysis_control/intent.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "model/selection_request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

struct TimeViewDirective {
    std::string action;  // "fit_leg" or "restore_full_preserving_selection"
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    friend bool operator==(const TimeViewDirective&, const TimeViewDirective&) = default;
};

// One entry per resident log in the session's log order.
std::vector<model::SelectionRequestLog> build_selection_request_logs(const model::CoreSession& session);
// "all" for a blank text or any case of "all", else the trimmed text.
std::string normalize_selected_leg_key(std::string_view text);
model::SelectionFilters default_selection_filters(std::string_view focus_log_id);
// Both bounds with three decimals joined by a colon.
std::string analysis_time_range_key(double from_ts_ms, double to_ts_ms);

// The pipeline's selection request for the intent and the resolved wind.
model::SelectionRequest build_analysis_selection_request(const model::CoreSession& session,
                                                         const AnalysisControlIntent& intent, double wind_deg);

// The leg time view of a request (run only when the intent names a previous leg): none, or a
// directive (a "fit_leg" also narrows the request's time range); a failed probe gives its
// diagnostics. The probe leaves the stored selection and its revision as they were.
Result<std::optional<TimeViewDirective>, diagnostics::SessionDiagnostics> analysis_time_view(
    model::CoreSession& session, model::SelectionRequest& request);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::TimeViewDirective> {
    using T = analyses::TimeViewDirective;
    static constexpr std::string_view name = "TimeViewDirective";
    static constexpr auto fields =
        std::make_tuple(field("action", &T::action), field("fromTsMs", &T::from_ts_ms).defaulted().omit_when_absent(),
                        field("toTsMs", &T::to_ts_ms).defaulted().omit_when_absent());
};

}  // namespace tillerwise::core::json
