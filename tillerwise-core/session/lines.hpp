#pragma once
// The lines state that the session holds for the race-line operations.

#include "lines/race_lines.hpp"

#include <string>
#include <vector>

namespace tillerwise::core::session {

struct ResidentLinesContext {
    std::string context_id;
    std::vector<lines::RaceLines> embedded_race_lines;
    std::string open_signature;  // resident log ids joined by "|", or "none"
    bool rebuild_pending = false;
    bool open_signature_valid = false;
    bool context_from_request = false;

    // The resident logs changed: results derived from them are dropped and the next refresh
    // rebuilds the context.
    void invalidate_for_resident_logs() {
        embedded_race_lines.clear();
        open_signature_valid = false;
        rebuild_pending = true;
    }
};

}  // namespace tillerwise::core::session
