#pragma once
// What every part of the race window rests on: which logs take part, each log's leg column cut
// into leg spans and its whole-race span, the fleet's legs with the kind of each, and where the
// first boat left each leg (the next-mark targets).

#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "windows/race_window/race_contracts.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// One leg of one log, or its whole race (no leg number), rows inclusive.
struct RaceLegSpan {
    std::string kind_label;
    std::optional<int32_t> leg_number;
    uint64_t start_row = 0;
    uint64_t end_row = 0;
    double start_ts = 0;
    double end_ts = 0;
    double duration_ms = 0;
    friend bool operator==(const RaceLegSpan&, const RaceLegSpan&) = default;
};

using RaceLegSpans = std::map<int32_t, RaceLegSpan>;

// One participating log (the log is borrowed from the session).
struct RaceLogInput {
    std::string leg_key;       // "leg" or "sailgp_leg"
    std::string leg_kind_key;  // "leg_kind" or "sailgp_leg_kind"
    std::optional<RaceLegSpan> race_span;
    const model::ResidentLeanLog* log = nullptr;
    std::size_t position = 0;  // in the normalised request list
    uint64_t resident_id = 0;  // the log's handle
    RaceLegSpans leg_spans;
};

struct RaceFleetLegs {
    std::vector<int32_t> leg_numbers;
    std::map<int32_t, std::string> leg_kinds;  // majority label; none when every span's label is empty
    int32_t first_leg = 0;
    bool has_prestart = false;
};

struct RaceMarkPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const RaceMarkPoint&, const RaceMarkPoint&) = default;
};

using NextMarkTargets = std::map<int32_t, RaceMarkPoint>;

// Ids trimmed, empty and repeated ones dropped (the first wins); an id that names no open log
// stays and gets a "race_window_log_id" error.
std::vector<RaceWindowLogRequest> normalize_race_log_requests(const model::CoreSession& session,
                                                              std::vector<RaceWindowLogRequest> requests,
                                                              diagnostics::SessionDiagnostics& out);

// "sailgp_leg" / "sailgp_leg_kind" when the trimmed key is that in any ASCII case, else "leg" /
// "leg_kind".
std::string race_leg_key(std::string_view requested);
std::string race_leg_kind_key(std::string_view requested);
// Trimmed; "all" when empty.
std::string normalize_race_filter(std::string_view filter);

// The label of a leg-kind code: -1 "Downwind", 0 "Prestart", 1 "Upwind", 2 "Reach", 3 "Offset";
// empty for any other value or none.
std::string_view race_leg_kind_label(std::optional<double> code);

// The runs of one leg number in the leg column, each kept when its times hold (and, with a race
// filter, when a SailGP CSV log's race number matches); a number seen in several runs keeps its
// longest run (the earlier of equal ones).
RaceLegSpans collect_race_leg_spans(const model::ResidentLeanLog& log, std::string_view leg_key,
                                    std::string_view leg_kind_key, std::string_view race_filter);

// From the first racing leg to the last row (filter "all") or to the end of the last leg span.
std::optional<RaceLegSpan> race_span_for_log(const model::ResidentLeanLog& log, const RaceLegSpans& spans,
                                             std::string_view race_filter);

RaceFleetLegs collect_fleet_legs(std::span<const RaceLogInput> inputs);

// Where the first boat in time stepped from leg n into leg n + 1, at its last row of leg n.
NextMarkTargets collect_next_mark_targets(std::span<const RaceLogInput> inputs);

// Integers of a column: floor(v + 0.5); none when the value is absent or not finite.
std::optional<int64_t> race_integer_at(const model::ResidentMetricColumn* column, uint64_t row);

// Whether a kind label is "offset" or "reach", ASCII case-insensitive.
bool is_offset_or_reach(std::string_view kind_label);

}  // namespace tillerwise::core::windows
