#pragma once
// Race progress: the boats of one race ordered at the ends of the legs from the first windward
// mark on, each boat's estimated place at each checkpoint from its passage time, and the places
// gained and lost between checkpoints and from the first mark to the finish.

#include "log_metadata/log_metadata.hpp"
#include "model/resident_log.hpp"
#include "windows/race_window/race_contracts.hpp"
#include "windows/race_window/race_inputs.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// Never fails: a refusal is a result whose scope is empty and carries one message.
RaceProgressResult compute_race_progress(std::span<const RaceLogInput> inputs,
                                         std::optional<double> progress_race_start_ts);

// fleetCount 0, every list empty, no coverage text, the message as the only diagnostic.
RaceProgressScope unavailable_race_progress_scope(std::string message);

// "number:7|name:teamone", "number:7", "name:teamone" (the team name's ASCII letters, lower-cased,
// and digits).
std::string race_boat_key(const log_metadata::LogMetadata& metadata);

// The leg column exists, and walking its rounded values no change goes back to a lower number
// or returns to a positive number already seen; a change to a number below 1 only becomes the
// number the next change is compared with.
bool has_clean_leg_sequence(const model::ResidentLeanLog& log, std::string_view leg_key);

// 6 times the median step between consecutive times (at least 2000 ms); 6000 without any step,
// 2000 without a "ts" column.
double passage_tolerance_ms(const model::ResidentLeanLog& log);

// "M1" first, "Measured finish / cut" last; between them by the checkpoint's kind label counted
// so far: "Gate {}", "M{}", "Offset {}", else "Checkpoint {}" with its 1-based position.
std::string checkpoint_label(std::span<const std::string> kind_labels, std::size_t i);

// The boats with a time at both checkpoints that no other boat shares (to the millisecond) at
// either; their places gained from a to b, by log id.
std::vector<RaceProgressGain> progress_gains_between(const std::vector<RaceProgressBoat>& boats, std::size_t a,
                                                     std::size_t b);

}  // namespace tillerwise::core::windows
