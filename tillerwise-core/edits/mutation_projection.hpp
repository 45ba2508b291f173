#pragma once
// The common origin of the open logs and their local x/y projection about it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/mutations/mutation_result.hpp"
#include "portable_state/snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

struct LocalProjection {
    std::size_t log_position = 0;
    std::vector<float> x;
    std::vector<float> y;
};

// The mean of the first finite position of each named log that has one.
std::optional<portable_state::CommonOrigin> compute_common_origin(const model::CoreSession& session,
                                                                  const std::vector<uint64_t>& handles);
// x/y in metres of every named log that has lat, lon, x and y; fails on a bad origin, or
// without an origin when any position is finite.
Result<std::vector<LocalProjection>> build_local_projection(const model::CoreSession& session,
                                                            const std::vector<uint64_t>& handles,
                                                            const std::optional<portable_state::CommonOrigin>& origin);
// Writes x and y and stamps each log's projection revision; the ids of the written logs.
std::vector<std::string> write_projected_columns(std::vector<model::ResidentLeanLog>& logs,
                                                 std::vector<LocalProjection> projections, uint64_t stamp);

struct OpenProjectionCurrent {};
// Finalises the projection of the open logs when they lack a current one.
std::variant<OpenProjectionCurrent, model::MutationResult, diagnostics::SessionDiagnostics> ensure_open_projection(
    model::CoreSession& session);

}  // namespace tillerwise::core::edits
