#pragma once
// The resident analysis session: restored from a portable state snapshot, it holds the
// resident logs under their handles, the value registry, the revisions, the common origin, the
// selection and the lines context. A copy (the rollback point of atomic operations) shares
// every decoded column buffer with the original.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/lines.hpp"
#include "model/resident_log.hpp"
#include "model/row_buffer_pool.hpp"
#include "model/selection.hpp"
#include "model/shared_day_legs.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::model {

// Rows [start, end).
struct MetricHydrationRef;
struct ResolvedMetricRef;
struct DeferredHydrationResult;
struct SessionEditor;

// Results computed from the resident logs that the session keeps for reuse; a mutation that
// makes one stale drops the session's reference (a holder of another reference keeps its copy).
struct SessionAnalysisCaches {
    // The wind direction estimate: the estimate and the inputs it was made from.
    std::shared_ptr<const void> wind_estimate;
    std::shared_ptr<const void> wind_estimate_inputs;
    // The cross-log derived series.
    std::shared_ptr<const void> crosslog_derived_series;
    // The prepared graph-inspection inputs and their key (windows/chart_window/graph_inspection).
    std::shared_ptr<const void> graph_inspection;
    // The prepared distribution series and their key (windows/chart_window/distribution_window).
    std::shared_ptr<const void> distribution_preparation;
    // The last maneuver visual event set and its key (windows/maneuver_visuals/event_set).
    std::shared_ptr<const void> maneuver_visual_event_set;

    void drop_wind_estimate() {
        wind_estimate.reset();
        wind_estimate_inputs.reset();
    }
};

// The last track geometry identity handed out, the text it names and the column buffers that
// text names by address (kept alive so that no address is reused while the text stands).
struct TrackGeometryIdentityCache {
    std::string identity_text;
    std::string identity;
    std::vector<std::shared_ptr<const void>> retained_buffers;
    uint64_t geometry_counter = 0;
};

struct RowRange {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Each end clamped to `row_count`, empty spans dropped, the rest sorted by start and
// overlapping or touching spans merged: sorted, disjoint and non-adjacent.
std::vector<RowRange> normalize_row_spans(std::vector<RowRange> spans, uint64_t row_count);

class CoreSession {
public:
    // Takes an instance number (even when the snapshot is then refused), validates the whole
    // snapshot and builds every log; on failure only diagnostics come back.
    static Result<CoreSession, diagnostics::SessionDiagnostics> from_snapshot(
        portable_state::CoreStateSnapshot snapshot);

    // "session-<instance>:resident-<identity>"
    static std::string resident_handle_text(uint64_t instance, uint64_t identity);
    // The handle text the next inserted or replaced log receives (from the identity cursor);
    // "Resident identity cursor overflow." when the cursor cannot advance.
    Result<std::string> next_resident_handle_text() const;

    // Exact, case-sensitive; a handle comes back only while a resident log carries the id.
    std::optional<uint64_t> handle_for_log_id(std::string_view log_id) const;
    const ResidentLeanLog* log(uint64_t handle) const;
    ResidentLeanLog* log_mut(uint64_t handle);
    // The registry row of the normalised key (never the default definition).
    const portable_state::ValueDefinition* value_definition(std::string_view key) const;

    // Replaces the log of an already resident handle in place, or appends a new one, which
    // needs the advanced handle cursor. Either way the log's handle text is made from the
    // identity cursor, which then advances. Nothing changes on failure.
    Status<std::string> insert_resident_log(ResidentLeanLog log, std::optional<uint64_t> advanced_handle_cursor);

    // The selected rows of a log, clamped to `row_count`, sorted and merged; all rows when no
    // selection is active.
    std::vector<RowRange> selected_row_ranges(uint64_t handle, uint64_t row_count) const;
    // Ids of the handles that name resident logs, in list order, duplicates kept.
    std::vector<std::string> log_ids_for_handles(const std::vector<uint64_t>& handles) const;

    // ---- hydration (model/hydration) ---------------------------------------------------------
    // Decodes the deferred columns that the references find, before a read.
    Status<std::string> ensure_logs_hydrated(const std::vector<MetricHydrationRef>& refs);
    // The same for metric keys (and their windward, legwise and km/h variants) of every log.
    Status<std::string> ensure_metric_keys_hydrated(const std::vector<std::string>& keys);
    // Decodes the referenced deferred columns; nothing is installed on failure.
    Result<DeferredHydrationResult> hydrate_deferred_sw2_v4_sources(const std::vector<ResolvedMetricRef>& refs);
    // Decodes every deferred column of the listed logs.
    Result<DeferredHydrationResult> hydrate_all_deferred_sw2_v4_sources(const std::vector<uint64_t>& handles);

    // The track geometry identity handed out last (windows/track_window/track_prepared_source).
    const TrackGeometryIdentityCache& track_geometry_identity_cache() const { return track_geometry_identity_; }
    TrackGeometryIdentityCache& track_geometry_identity_cache_mut() { return track_geometry_identity_; }

    const std::vector<ResidentLeanLog>& logs() const { return logs_; }
    const std::vector<uint64_t>& handle_order() const { return handle_order_; }
    const portable_state::RevisionSnapshot& revisions() const { return revisions_; }
    portable_state::RevisionSnapshot& revisions_mut() { return revisions_; }
    const std::optional<portable_state::CommonOrigin>& common_origin() const { return common_origin_; }
    const portable_state::ValueRegistrySnapshot& value_registry() const { return value_registry_; }
    uint64_t instance_number() const { return instance_number_; }
    uint64_t identity_cursor() const { return identity_cursor_; }
    uint64_t handle_cursor() const { return handle_cursor_; }
    const SelectionState& selection() const { return selection_; }
    SelectionState& selection_mut() { return selection_; }
    const SharedDayLegState& shared_day_legs() const { return shared_day_legs_; }
    SharedDayLegState& shared_day_legs_mut() { return shared_day_legs_; }
    const ResidentLinesContext& lines_context() const { return lines_context_; }
    ResidentLinesContext& lines_context_mut() { return lines_context_; }
    const SessionAnalysisCaches& analysis_caches() const { return analysis_caches_; }
    SessionAnalysisCaches& analysis_caches_mut() { return analysis_caches_; }
    // Scratch row buffers the leg calculation keeps from one call to the next.
    RowBufferPool& row_buffers() { return row_buffers_; }
    // Handle number -> log id of the logs removed or closed.
    const std::map<uint64_t, std::string>& closed_handles() const { return closed_handles_; }

private:
    friend struct SessionEditor;
    CoreSession() = default;
    void rebuild_handle_index();

    std::vector<ResidentLeanLog> logs_;
    std::vector<uint64_t> handle_order_;
    std::map<uint64_t, std::size_t> handle_index_;
    std::map<std::string, uint64_t, std::less<>> log_id_index_;
    portable_state::ValueRegistrySnapshot value_registry_;
    std::map<std::string, std::size_t, std::less<>> registry_key_index_;
    portable_state::RevisionSnapshot revisions_;
    std::optional<portable_state::CommonOrigin> common_origin_;
    uint64_t instance_number_ = 0;
    uint64_t identity_cursor_ = 1;
    uint64_t handle_cursor_ = 1;
    SelectionState selection_;
    SharedDayLegState shared_day_legs_;
    ResidentLinesContext lines_context_;
    SessionAnalysisCaches analysis_caches_;
    std::map<uint64_t, std::string> closed_handles_;
    TrackGeometryIdentityCache track_geometry_identity_;
    RowBufferPool row_buffers_;
};

// The process-wide session instance counter (the next instance number), for tests.
uint64_t session_instance_counter();
void set_session_instance_counter_for_testing(uint64_t value);

}  // namespace tillerwise::core::model
