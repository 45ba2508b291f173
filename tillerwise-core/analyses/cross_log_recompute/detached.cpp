// The detached cross-log computation: every revision and identity the caller saw is checked
// before the kernel runs against the session's timeline cache; nothing is written to the logs.

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "crosslog/kernel.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"

#include <set>

namespace tillerwise::core::analyses {

using namespace model;

// The checks go from broad to narrow: contract, the session's revisions, coverage of the log ids,
// then identity and revisions per log. The first one that fails returns its own text, before the
// timeline cache is reset or handed to the kernel.
Result<CrossLogDetachedOutcome> compute_crosslog_detached(CoreSession& session, CrossLogDetachedRequest request) {
    const portable_state::RevisionSnapshot& current = session.revisions();
    if (request.contract_name != kCrossLogDetachedRequestContract || request.contract_version != 1) {
        return err("crosslog_detached_contract_invalid");
    }
    if (!(request.expected_revisions == current)) return err("crosslog_detached_revision_stale");

    const crosslog::CrossLogDerivedPackedRequest& inner = request.request;
    // The union of all ids the packed request names, each counted once: open ids a and b, one
    // entry for a and a cross-log list of b give two.
    std::set<std::string> referenced(inner.open_log_ids.begin(), inner.open_log_ids.end());
    for (const crosslog::CurrentLegEntryRequest& entry : inner.entries) referenced.insert(entry.log_id);
    if (inner.cross_log_open_log_ids) {
        referenced.insert(inner.cross_log_open_log_ids->begin(), inner.cross_log_open_log_ids->end());
    }
    // Equal sizes here and a successful lookup of each id below together prove that both maps name
    // exactly the referenced logs. For a and b, a map of a and c passes here and fails at b.
    if (referenced.size() != request.expected_log_identities.size() ||
        referenced.size() != request.expected_log_revisions.size()) {
        return err("crosslog_detached_identity_coverage_invalid");
    }
    for (const std::string& id : referenced) {
        const std::optional<uint64_t> handle = session.handle_for_log_id(id);
        const ResidentLeanLog* resident = handle ? session.log(*handle) : nullptr;
        if (resident == nullptr) return err("crosslog_detached_log_stale");
        auto identity = request.expected_log_identities.find(id);
        if (identity == request.expected_log_identities.end() || identity->second != resident->handle_text) {
            return err("crosslog_detached_resident_identity_stale");
        }
        auto revisions = request.expected_log_revisions.find(id);
        if (revisions == request.expected_log_revisions.end() ||
            revisions->second.derived_revision != resident->revisions.derived_revision ||
            revisions->second.projection_revision != resident->revisions.projection_revision) {
            return err("crosslog_detached_log_revision_stale");
        }
    }

    // By now the expected identities are proven equal to the resident ones, so the key describes
    // the session itself. The open ids keep the caller's order, so another order gives another
    // key.
    const std::string cache_key = "[" + std::to_string(current.metadata_revision) + "," +
                                  std::to_string(current.selection_revision) + "," +
                                  json::encode_text(inner.open_log_ids) + "," +
                                  json::encode_text(request.expected_log_identities) + "]";
    // Has to precede the kernel call, which is given this same cache slot.
    if (request.force_fresh) session.analysis_caches_mut().crosslog_derived_series.reset();

    // From here `inner` refers to a moved-from object; the cache key had to be built before. The
    // other members of the request are still intact and move into the result below.
    auto response = crosslog::run_crosslog_kernel(std::move(request.request),
                                                  &session.analysis_caches_mut().crosslog_derived_series, cache_key);
    if (!response) return err(std::move(response).error());
    auto [outputs, packed, profile] = std::move(*response).into_parts();

    CrossLogDetachedOutcome out;
    out.result.request_id = request.request_id;
    out.result.revisions = current;
    out.result.expected_log_identities = std::move(request.expected_log_identities);
    out.result.expected_log_revisions = std::move(request.expected_log_revisions);
    out.result.outputs = std::move(outputs);
    out.result.profile = std::move(profile);
    out.packed_bytes = std::move(packed);
    return out;
}

}  // namespace tillerwise::core::analyses
