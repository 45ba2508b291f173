#pragma once
// Conversion of the earlier events form of lines (a list of legacy events and the active
// event of each type) into observations and a selection. Deterministic; never fails.

#include "json/value.hpp"
#include "lines/observation.hpp"
#include "lines/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::lines {

struct LegacyLinesMigration {
    LineSelection selection;
    std::vector<LineObservation> observations;
    std::string checksum;
    uint64_t source_count = 0;
    uint64_t converted_count = 0;
    uint64_t skipped_count = 0;
};

LegacyLinesMigration migrate_legacy_lines(const json::Value& snapshot, const std::optional<json::Value>& active,
                                          double now_ms);
// A canonical UUID text made from the two hash lanes of the identity.
std::string legacy_observation_uuid(std::string_view identity);

}  // namespace tillerwise::core::lines
