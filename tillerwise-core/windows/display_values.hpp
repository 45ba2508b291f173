#pragma once
// Display values that the table, segments and race windows share: the selection logs of their
// requests, the short text of a value by its display kind, a request's row spans of one log,
// spans split by tack side, ordinary metric keys and raw values turned into display values.

#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "model/core_session.hpp"
#include "model/metric_display.hpp"
#include "model/reads/metric_read.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// One log of a window request's selection and its row spans.
struct TableWindowSelectionLog {
    std::string log_id;
    std::vector<model::MetricRowSpan> spans;
    friend bool operator==(const TableWindowSelectionLog&, const TableWindowSelectionLog&) = default;
};

// The three fields of a window column that the formatter reads.
struct DisplayValueColumn {
    std::string key;
    std::string point_mode;
    uint8_t digits = 0;
};

// "-" without a finite value (or above 1.701e38 in magnitude); else by kind: integer, rank,
// signed integer, duration; special keys; windward (L/W), absolute, or plain decimals.
std::string format_display_value(std::optional<double> value, const DisplayValueColumn& column);

// A request's selection logs with their spans as row ranges.
std::vector<model::SelectionLogEntry> selection_log_entries(std::span<const TableWindowSelectionLog> logs);

// The request's spans of the log (clamped, sorted, merged), or the session's selection of it
// when the request names no selection logs.
std::vector<model::RowRange> collect_selection_row_spans(const model::CoreSession& session,
                                                         std::span<const model::SelectionLogEntry> selection_logs,
                                                         uint64_t handle, const model::ResidentLeanLog& log);

struct SideSpans {
    std::vector<model::RowRange> port;
    std::vector<model::RowRange> starboard;
};

// Runs of rows whose "starboard" value is exactly 1 go to starboard, the others to port; every
// span goes to port without a "starboard" column.
SideSpans split_spans_by_side(const model::ResidentLeanLog& log, std::span<const model::RowRange> spans);

// The keys without "vmg" and the special table keys, in order.
std::vector<std::string> ordinary_metric_keys(const std::vector<std::string>& keys);

// The display value of each finite raw value, in order; refused conversions are left out and
// reported to `sink`.
std::vector<double> collect_display_values_f64(std::span<const double> values,
                                               const model::MetricDisplayContext& context,
                                               std::span<const model::RowRange> spans,
                                               diagnostics::SessionDiagnostics& sink);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::TableWindowSelectionLog> {
    using T = windows::TableWindowSelectionLog;
    static constexpr std::string_view name = "TableWindowSelectionLog";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("spans", &T::spans));
};

}  // namespace tillerwise::core::json
