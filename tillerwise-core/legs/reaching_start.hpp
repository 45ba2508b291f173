#pragma once
// The first mark of a "ww/lw reaching start" course per fleet (a manual override or the
// furthest point the boats reach along windDeg - 40 degrees), stored as each boat's
// "reachStartM1" value; each boat's reach to that mark becomes a reach leg and the legs after it
// are signed again.

#include "json/record.hpp"
#include "legs/leg_source_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::legs {

// "all".
std::string default_all_race_key();

struct ManualReachStartM1Override {
    std::string race_key = default_all_race_key();
    double x = 0.0;
    double y = 0.0;
    std::optional<double> target_ts;
    std::optional<double> updated_ts;
    friend bool operator==(const ManualReachStartM1Override&, const ManualReachStartM1Override&) = default;
};

struct ReachPoint {
    double projection = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// The furthest usable row along (dir_x, dir_y) within 120 s of `start_row` (later rows win ties).
std::optional<ReachPoint> furthest_point_along(const LegSourceRecord& record, std::size_t start_row, double dir_x,
                                               double dir_y);

void estimate_reaching_start_marks(std::vector<LegSourceRecord>& records,
                                   const std::vector<ManualReachStartM1Override>& overrides, double wind_deg);

}  // namespace tillerwise::core::legs

namespace tillerwise::core::json {

template <>
struct RecordContract<legs::ManualReachStartM1Override> {
    using T = legs::ManualReachStartM1Override;
    static constexpr std::string_view name = "ManualReachStartM1Override";
    static constexpr auto fields = std::make_tuple(
        field("raceKey", &T::race_key).defaulted_by(&legs::default_all_race_key), field("x", &T::x),
        field("y", &T::y), field("targetTs", &T::target_ts).defaulted(), field("updatedTs", &T::updated_ts).defaulted());
};
TW_JSON_CODECS_EXTERN(legs::ManualReachStartM1Override, read_value);

}  // namespace tillerwise::core::json
