#pragma once
// Sessions for the maneuver visual window tests: the snapshots of visual_snapshot.hpp, restored.

#include "../session_fixture.hpp"
#include "visual_snapshot.hpp"

#include <vector>

namespace tillerwise::core::testing {

inline model::CoreSession visual_session(const std::vector<VisualLog>& specs) {
    return restore(visual_snapshot(specs));
}

}  // namespace tillerwise::core::testing
