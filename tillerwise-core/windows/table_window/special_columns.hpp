#pragma once
// The table's computed columns ("!Time", "!Dist", "!Mans", "!Progress", "!StartRank",
// "!EndRank", "!NetRank"): their keys and column records, their values per boat over the
// selected rows, the lookup of one value, and the selection's time by leg kind.

#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "windows/table_window/table_contracts.hpp"
#include "windows/table_window/vmg_progress.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// In the order the table offers them.
inline constexpr std::array<std::string_view, 7> kTableSpecialKeys = {
    "!Time", "!StartRank", "!NetRank", "!EndRank", "!Dist", "!Progress", "!Mans"};

bool is_table_special_key(std::string_view key);

// Trimmed and compared without ASCII case with the special keys and "!updist" (which gives
// "!Progress"); any other text is a metric key (normalize_metric_key of the untrimmed text).
std::string normalize_table_key(std::string_view key);

struct TableSpecialKeys {
    bool time = false;
    bool dist = false;
    bool mans = false;
    bool rank = false;
    bool split = false;
};

TableSpecialKeys special_table_keys(std::span<const std::string> keys, bool split);

// The column record of a special key; none for any other key.
std::optional<TableWindowColumn> table_special_column_format(std::string_view key);

struct TableSpecialValues {
    std::optional<double> time, start_rank, net_rank, end_rank, dist, progress, vmg;
    std::optional<double> port_progress, port_vmg, port_seconds, starboard_progress, starboard_vmg, starboard_seconds;
    std::optional<double> mans;
    std::optional<double> port_time, starboard_time, port_dist, starboard_dist, port_mans, starboard_mans;
};

// `speed_unit` is the canonical requested unit ("kn", "kmh", "ms"); VMG is converted to it.
TableSpecialValues measure_table_special_values(const model::ResidentLeanLog& log,
                                                std::span<const model::RowRange> spans, const VmgProgressStats& stats,
                                                std::string_view speed_unit, const TableSpecialKeys& keys);

// The value of a special key or "vmg" (possibly absent); none (outer) for any other key.
std::optional<std::optional<double>> table_special_value(const TableSpecialValues& values, std::string_view key);

// The port and starboard parts of "vmg", "!Progress", "!Time", "!Dist" and "!Mans"; none for
// any other key.
std::optional<std::pair<std::optional<double>, std::optional<double>>> table_special_split_value(
    const TableSpecialValues& values, std::string_view key);

struct SelectionLegTime {
    bool whole_leg = false;
    int64_t leg = 0;
    double sailing_ms = 0;
    double downwind_ms = 0;
};

SelectionLegTime summarize_selection_leg_time(const model::ResidentLeanLog& log,
                                              std::span<const model::RowRange> spans);

}  // namespace tillerwise::core::windows
