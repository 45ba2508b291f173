#pragma once
// Which kind of fleet comparison the open logs support: several race logs, or several logs that
// are not race logs; and which logs take part.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses {

struct CrossLogEligibilityInput {
    std::string log_id;
    std::string race_type;
    bool is_sail_gp_csv = false;
};

struct CrossLogEligibility {
    std::vector<std::string> all_log_ids;
    std::vector<std::string> race_log_ids;
    std::vector<std::string> non_race_log_ids;
    std::vector<std::string> selected_log_ids;
    uint64_t all_count = 0, race_count = 0, non_race_count = 0, selected_count = 0;
    bool has_race_logs = false;
    bool has_non_race_logs = false;
    bool comparable = false;
    std::string status{"none"};  // "none", "race" or "non_race"
};

// A SailGP CSV log, or a race type that is empty or "none" (trimmed, any case), is no race log.
bool is_cross_log_race_log(std::string_view race_type, bool is_sail_gp_csv);

CrossLogEligibility cross_log_eligibility(const std::vector<CrossLogEligibilityInput>& logs);

}  // namespace tillerwise::core::analyses
