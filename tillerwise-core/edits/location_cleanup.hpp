#pragma once
// Removing planned rows with bad positions from one resident log: plain row data is carried
// over without them, data computed from row positions is dropped or reset.

#include "base/result.hpp"
#include "model/mutations/mutation_result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::model {
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

// The changed keys of the log, or one code ("stale_log_length",
// "invalid_location_cleanup_replacement", "auxiliary_maneuver_revision_overflow",
// "auxiliary_annotation_revision_overflow"); on a code the log is as it was.
Result<model::ChangedKeys> apply_location_cleanup_to_log(model::ResidentLeanLog& log, uint64_t expected_length,
                                                         const std::vector<int32_t>& removed_indexes);

}  // namespace tillerwise::core::edits
