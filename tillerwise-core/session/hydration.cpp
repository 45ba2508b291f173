// The hydration call of every read. Columns become deferred only through the attach of stored
// SW2 v4 logs, whose decoder fills hydrate_deferred_sw2_v4_sources; until then every column is
// resident and there is nothing to decode.

#include "session/core_session.hpp"
#include "session/hydration.hpp"

namespace tillerwise::core::session {

Status<std::string> CoreSession::ensure_logs_hydrated(const std::vector<MetricHydrationRef>& refs) {
    std::vector<ResolvedMetricRef> resolved;
    resolved.reserve(refs.size());
    for (const MetricHydrationRef& ref : refs) {
        const ResidentLeanLog* found = log(ref.log_handle);
        if (found == nullptr) continue;
        std::optional<std::string_view> preferred;
        if (ref.preferred_key) preferred = *ref.preferred_key;
        const ResidentMetricColumn* column = found->metric_by_key(ref.requested_key, preferred);
        if (column == nullptr) continue;
        resolved.push_back({ref.log_handle, column->source_kind, column->key});
    }
    auto hydrated = hydrate_deferred_sw2_v4_sources(resolved);
    if (!hydrated) return Err{std::move(hydrated).error()};
    return unit;
}

Result<DeferredHydrationResult> CoreSession::hydrate_deferred_sw2_v4_sources(const std::vector<ResolvedMetricRef>& refs) {
    // No decoder is attached yet: a deferred column is refused rather than read as empty.
    for (const ResolvedMetricRef& ref : refs) {
        const ResidentLeanLog* found = log(ref.log_handle);
        if (found == nullptr) continue;
        const ResidentMetricColumn* column = found->metric_entry(ref.source_kind, ref.key);
        if (column != nullptr && column->is_deferred()) {
            return err("Deferred SW2 v4 hydration is unavailable for " + ref.key + " of log handle " +
                       std::to_string(ref.log_handle) + ".");
        }
    }
    return DeferredHydrationResult{};
}

}  // namespace tillerwise::core::session
