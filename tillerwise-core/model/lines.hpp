#pragma once
// The lines state that the session holds for the race-line operations.

#include "lines/effective.hpp"
#include "lines/observation.hpp"
#include "lines/projection.hpp"
#include "lines/race_lines.hpp"
#include "lines/selection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {

// The projection of no observations under the empty default selection.
lines::LinesProjection initial_lines_projection();

struct ResidentLinesContext {
    lines::LineSelection persisted_selection = lines::LineSelection::default_selection();
    lines::LinesProjection projection = initial_lines_projection();
    std::optional<lines::LineSelection> context_selection;
    std::string context_id;
    std::vector<lines::LineObservation> observations;
    lines::LinesQuery query = lines::LinesQuery::all();
    std::vector<lines::RaceLines> embedded_race_lines;
    std::string open_signature;  // resident log ids joined by "|", or "none"
    bool rebuild_pending = false;
    bool open_signature_valid = false;
    bool context_from_request = false;

    // The resident logs changed: an open-log context is dropped so that the next refresh
    // rebuilds it (a caller's own context is left alone).
    void invalidate_for_resident_logs() {
        if (open_signature_valid) {
            embedded_race_lines.clear();
            open_signature_valid = false;
            context_from_request = false;
        }
        rebuild_pending = true;
    }
};

}  // namespace tillerwise::core::model
