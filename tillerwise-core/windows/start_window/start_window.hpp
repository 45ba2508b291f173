#pragma once
// The start window: each boat at the gun against the start line in force (distance by hull or
// device, time to the line, speeds, distance to the leader, line bias), the boats' recent paths
// and hull outlines as packed local points, and the row order of the start table.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "windows/start_line_geometry.hpp"
#include "windows/start_window/start_window_payload.hpp"
#include "windows/start_window/start_window_request.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::model {
struct ResidentMetricColumn;
}  // namespace tillerwise::core::model

namespace tillerwise::core::windows {

inline constexpr std::string_view kStartMissingReferenceMessage = "A complete Start line and gun time are required.";
inline constexpr std::string_view kStartInvalidLineMessage = "The selected Start line has no usable length.";
inline constexpr std::string_view kStartEmptyMessage = "No selected boat has sufficient Start data.";

// Reads the session (refreshing its lines context and hydrating the columns it reads).
Result<PreparedStartWindowPayload, diagnostics::SessionDiagnostics> prepare_start_window_payload(
    model::CoreSession& session, const StartWindowRequest& request);

// The payload of a status other than "ready": no reference, rows or series, nothing packed.
StartWindowPayload start_window_status_payload(const StartWindowRequest& request, uint64_t model_revision,
                                               uint64_t selection_revision, StartMetricFormatting formatting,
                                               std::string status, std::string message,
                                               diagnostics::SessionDiagnostics diagnostics);

// The value metric's label, abbreviation, units (in the requested speed unit) and digits.
StartMetricFormatting start_metric_formatting(const model::CoreSession& session, std::string_view key,
                                              std::string_view speed_unit);

// "225°T": the angle reduced to [0, 360), rounded half away from zero, reduced again.
std::string true_wind_label(double angle_deg);
std::string magnetic_wind_label(double angle_deg);
inline constexpr std::string_view wind_label_placeholder = "-";

// The text trimmed of white space, or the fallback when nothing remains.
std::string trimmed_or(std::string_view text, std::string_view fallback);

// The row in [first, end) whose finite time is nearest `time_ms` (the first on ties).
std::optional<uint64_t> nearest_time_row(const model::ResidentMetricColumn& ts, uint64_t first, uint64_t end,
                                         double time_ms);

// Trimmed, ASCII-lower-cased, byte-wise; the two swapped when descending. -1, 0 or 1.
int compare_texts_folded(std::string_view a, std::string_view b, bool descending);

// The numeric value a sort key reads from a row (`lineDistAtGun` for every key it does not name).
std::optional<double> start_row_sort_value(const StartWindowRow& row, std::string_view key);

// Sort key and direction text; `compare` gives -1, 0 or 1 with the tie-breaks included.
struct StartRowOrder {
    std::string key;
    bool descending = false;
    StartRowOrder(std::string_view sort_key, std::string_view sort_direction);
    int compare(const StartWindowRow& a, const StartWindowRow& b) const;
};

// Stable.
void sort_start_rows(std::vector<StartWindowRow>& rows, std::string_view sort_key, std::string_view sort_direction);

// One boat before packing: its row, its series fields and what the packed buffer gets.
struct ComputedStartRow {
    StartWindowRow row;
    StartWindowSeries series;
    std::vector<start_window::LocalPoint> path;
    start_window::HullPolygons hulls;
};

// The series of the rows given (in order) and their packed points: path points decimated by
// `step` with one running index over all paths, then every hull vertex.
std::pair<std::vector<StartWindowSeries>, std::vector<uint8_t>> pack_start_series(
    std::span<const ComputedStartRow* const> rows, uint64_t step);

}  // namespace tillerwise::core::windows
