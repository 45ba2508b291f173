#pragma once
// The leg kernel: one log cut into legs (prestart, upwind, downwind, reach) from the row series
// it already holds, the race type normalisation, the windward/leeward course test and the
// fleet-aligned leg numbering. Pure functions; they never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

// Leg kind codes of the "leg_kind" column.
inline constexpr double kKindDownwind = -1.0;
inline constexpr double kKindPrestart = 0.0;
inline constexpr double kKindUpwind = 1.0;
inline constexpr double kKindReach = 2.0;
inline constexpr double kKindOffset = 3.0;

struct LegKernelInput {
    std::optional<double> race_start_ms;
    std::vector<double> ts;
    std::vector<double> updistabs;
    std::vector<double> updistabs_changes;
    std::vector<double> upwindleg;
    std::vector<double> sail_gp_legs;
    std::string race_type;  // normalised; empty for none
    double min_leg_dist_m = 200.0;
    double min_leg_change_ms = 12000.0;
    bool sail_gp_source = false;
    bool use_sail_gp_source_legs = true;
};

struct LegKernelOutput {
    std::vector<double> leg;
    std::vector<double> leg_kind;
    std::vector<double> upwindleg;
};

LegKernelOutput calculate_legs(const LegKernelInput& input);
// The same legs; the input's updistabs, changes and hint buffers may become the output's, and
// are left unspecified (its ts and every other field stay as they are).
LegKernelOutput calculate_legs(LegKernelInput&& input);

// The kind of the run of rows s..e with leg number L: prestart for L <= 0, else the vote of the
// hints (reach, up, down), else the trend of updistabs, else upwind.
double classify_leg_run(const std::vector<double>& hints, const std::vector<double>& updistabs, std::size_t s,
                        std::size_t e, double L);

// Trimmed of Unicode white space and lower-cased (full Unicode mapping); "fleet race" reads as
// "ww/lw".
std::string normalize_race_type(std::string_view text);

// normalize_race_type, "-" and "_" as spaces, white space collapsed; one of "outer/inner loop",
// "ww/lw offset", "ww/lw".
bool is_windward_leeward_course(std::string_view text);

// The trimmed text equals "ww/lw reaching start" ignoring ASCII case (white space inside is not
// collapsed).
bool is_reaching_start_course(std::string_view text);

std::string_view default_offset_leg_mode();

// Leg numbers from leg kinds alone; at the named windward visits an upwind leg that turns
// straight into a downwind leg skips one number.
std::vector<double> build_fleet_aligned_leg_numbers(const std::vector<double>& kinds,
                                                    const std::vector<uint64_t>& windward_visit_ordinals);

}  // namespace tillerwise::core::legs
