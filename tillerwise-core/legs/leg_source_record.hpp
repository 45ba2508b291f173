#pragma once
// The working record of one log that the stages of the leg calculation pass along.

#include "base/dense_column.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::legs {

struct LegSourceRecord {
    std::optional<double> race_start;
    std::string log_id;
    DenseColumn ts;  // viewed where the session holds them as they read out (then in stored_owners)
    std::vector<double> leg;
    std::vector<double> leg_kind;
    std::vector<double> upwindleg;
    std::string source_mode;  // "calculated_race", "calculated_non_race", "sailgp_source", "reviewed-course"
    std::string fleet_key;
    std::string race_key;
    std::string sailing_class;  // as stored
    std::string race_type;      // normalised; empty for none
    DenseColumn x;
    DenseColumn y;
    std::vector<std::shared_ptr<const void>> stored_owners;  // the viewed columns' storage
    std::vector<json::Value> leg_kind_labels;  // empty until computed
    std::optional<json::Value> reach_start;
    uint64_t log_handle = 0;
    bool sail_gp = false;  // legs taken from the SailGP source leg column
};

}  // namespace tillerwise::core::legs
