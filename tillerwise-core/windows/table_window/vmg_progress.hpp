#pragma once
// VMG progress of one log over row spans: metres gained toward the wind (or toward the next
// mark where its position is known), fragment by fragment of consecutive samples of one leg,
// with the velocity made good and, on request, the port and starboard shares.

#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "windows/table_window/table_contracts.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tillerwise::core::windows {

// Metres per second to knots, with exactly these digits.
inline constexpr double kVmgKnotsPerMetrePerSecond = 1.943844492;

struct VmgMarkTarget {
    int64_t leg = 0;
    double x = 0;
    double y = 0;
};

struct VmgProgressStats {
    std::optional<double> progress;
    std::optional<double> vmg_knots;
    double eligible_seconds = 0;
    uint64_t eligible_fragment_count = 0;
    uint64_t exact_target_fragment_count = 0;
    uint64_t wind_axis_fragment_count = 0;
    uint64_t rejected_fragment_count = 0;
    std::optional<double> port_progress;
    std::optional<double> port_vmg_knots;
    double port_seconds = 0;
    std::optional<double> starboard_progress;
    std::optional<double> starboard_vmg_knots;
    double starboard_seconds = 0;
};

// Columns "ts", "x", "y", "seq", "leg", "leg_kind" (and "starboard" with the split); spans
// clamped, empty ones dropped, sorted but not merged. Pure; never fails.
VmgProgressStats measure_vmg_progress(const model::ResidentLeanLog& log, std::span<const model::RowRange> spans,
                                      std::span<const VmgMarkTarget> targets, bool side_split, double wind_degrees);

// The same over the named leg and leg-kind columns, without the side split and with the wind
// at 0: every valid leg kind other than 0 counts as 2, so each fragment is measured against the
// target of its leg where there is one.
VmgProgressStats measure_mark_progress(const model::ResidentLeanLog& log, std::span<const model::RowRange> spans,
                                       std::span<const VmgMarkTarget> targets, std::string_view leg_key,
                                       std::string_view leg_kind_key);

// The counters as the table payload reports them, with how the progress was measured.
TableProgressDiagnostic progress_diagnostic_for_log(std::string_view log_id, const VmgProgressStats& stats);

}  // namespace tillerwise::core::windows
