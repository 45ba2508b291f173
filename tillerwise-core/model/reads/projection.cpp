/*
 * Builds the two projection reads by walking the session's handles in order and copying each
 * resident log's description into plain records. A shared template fills the members common to
 * both forms; the full read then adds coverage and a complete auxiliary snapshot, while the
 * incremental read compares revisions with what the caller says it holds and sends either data or
 * a reuse marker. The incremental read checks its request before doing any work, then computes
 * fingerprints if asked, then describes the logs. The end of the file compiles the JSON codecs for
 * these records.
 */
#include "model/reads/projection.hpp"

#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/source_fingerprint.hpp"
#include "text/unicode.hpp"

namespace tillerwise::core::model {
namespace {

// The fields that the full and the incremental descriptor share.
template <typename Descriptor>
void fill_shared_fields(const ResidentLeanLog& log, Descriptor& out) {
    // Descriptor is LogReadDescriptor or IncrementalLogReadDescriptor, which have no common base,
    // so this works by member name alone. A member renamed in one of them has to be renamed in the
    // other and here.
    out.log_handle = log.log_handle;
    out.log_id = log.log_id;
    out.length = log.length;
    out.metadata = log.metadata;
    out.revisions = log.revisions;
    out.created_at_ms = log.created_at_ms;
    out.value_keys = log.value_keys;
    out.metric_sources.reserve(log.columns.size());
    for (const ResidentMetricColumn& column : log.columns) {
        // Describes the column without its values. Storage mode and sample count come through the
        // described_ accessors, and a deferred column is listed like a resident one, with its
        // residency marking the difference.
        out.metric_sources.push_back(MetricSourceReadDescriptor{
            column.key, std::string(source_kind_name(column.source_kind)),
            std::string(storage_mode_name(column.described_storage_mode())), column.is_deferred() ? "deferred" : "resident",
            column.row_count, column.described_sample_count(), column.metadata});
    }
    out.multiscale.reserve(log.multiscale.size());
    for (const auto& [key, value] : log.multiscale) {
        MultiscaleValueReadDescriptor descriptor{key, value.updated_at_ms, {}};
        descriptor.levels.reserve(value.levels.size());
        for (const ResidentMultiscaleLevel& level : value.levels) {
            descriptor.levels.push_back({level.level_id, level.stride, level.length, level.source, level.created_at_ms});
        }
        out.multiscale.push_back(std::move(descriptor));
    }
    out.derived_groups.reserve(log.derived_groups.size());
    for (const auto& [group, keys] : log.derived_groups) out.derived_groups.push_back({group, keys});
}

// Both "" and a string made up of Unicode whitespace count as blank.
bool is_blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

}  // namespace

LogReadDescriptor log_read_descriptor(const ResidentLeanLog& log) {
    LogReadDescriptor out;
    if (const ResidentMetricColumn* ts = log.core_metric("ts")) {
        // Coverage stays absent when the log has no ts column or that column yields no finite
        // range, so a reader never sees a made-up span of 0 to 0.
        if (auto range = ts->finite_range()) out.coverage = LogCoverage{range->first, range->second};
    }
    fill_shared_fields(log, out);
    out.auxiliary_state = log.auxiliary_snapshot();
    return out;
}

SessionReadProjection read_projection(const CoreSession& session) {
    SessionReadProjection out;
    out.common_origin = session.common_origin();
    out.revisions = session.revisions();
    out.logs.reserve(session.handle_order().size());
    for (uint64_t handle : session.handle_order()) {
        // A handle without a log is skipped, so logs can be shorter than handle_order and its
        // positions must not be matched to handles by index.
        if (const ResidentLeanLog* found = session.log(handle)) out.logs.push_back(log_read_descriptor(*found));
    }
    return out;
}

Result<std::optional<IncrementalSourceFingerprints>> incremental_source_fingerprints(const CoreSession& session) {
    const calculation_timing::OperationStopwatch watch;
    // The callback lends the stopwatch to the computation, which lets its stages be timed against
    // the start of this function.
    auto computed = source_fingerprints_for_handles(session, session.handle_order(),
                                                    [&watch] { return watch.elapsed_ms(); });
    if (!computed) return Err{std::move(computed).error()};
    IncrementalSourceFingerprints out;
    // emplace keeps the first fingerprint if a log id occurs twice.
    for (auto& [log_id, fingerprint] : computed->fingerprints) out.by_log_id.emplace(log_id, std::move(fingerprint));
    out.stages = std::move(computed->stages);
    return std::optional<IncrementalSourceFingerprints>(std::move(out));
}

Result<IncrementalSessionReadProjection> read_incremental_projection(
    const CoreSession& session, const IncrementalReadProjectionRequest& request) {
    if (request.contract_name != kIncrementalReadProjectionRequestContract || request.contract_version != 2) {
        return err("incremental projection request contract is invalid");
    }
    // The keys are views into the strings of request.known_auxiliary, so the map is valid just as
    // long as the request stays alive and unchanged, which holds for this call.
    std::map<std::string_view, const KnownAuxiliaryState*> known;
    for (const KnownAuxiliaryState& entry : request.known_auxiliary) {
        // The emplace comes last so that an entry enters the map after its other checks have
        // passed. Uniqueness is by log id alone: two entries for log "a" with handles 1 and 2
        // refuse the whole request. Revisions are not checked here, so 0 is accepted.
        if (is_blank(entry.log_id) || is_blank(entry.resident_identity) || entry.log_handle == 0 ||
            !known.emplace(entry.log_id, &entry).second) {
            return err("incremental projection request has invalid or duplicate auxiliary references");
        }
    }

    // Started before the fingerprints and read after the loop over the logs, so the reported total
    // covers both.
    const calculation_timing::OperationStopwatch watch;
    std::optional<IncrementalSourceFingerprints> fingerprints;
    if (request.include_source_fingerprints) {
        auto computed = incremental_source_fingerprints(session);
        if (!computed) return Err{std::move(computed).error()};
        fingerprints = std::move(*computed);
    }

    IncrementalSessionReadProjection out;
    out.common_origin = session.common_origin();
    out.revisions = session.revisions();
    out.logs.reserve(session.handle_order().size());
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* found = session.log(handle);
        if (found == nullptr) continue;
        IncrementalLogReadDescriptor descriptor;
        fill_shared_fields(*found, descriptor);

        const KnownAuxiliaryState* held = nullptr;
        // The caller's entry counts only if id, handle and identity all agree. If it names handle
        // 3 and the log now has handle 5, held stays null and the data is sent in full, even where
        // the revision numbers happen to match.
        if (auto it = known.find(found->log_id);
            it != known.end() && it->second->log_handle == found->log_handle &&
            it->second->resident_identity == found->handle_text) {
            held = it->second;
        }
        if (fingerprints) {
            if (auto it = fingerprints->by_log_id.find(found->log_id); it != fingerprints->by_log_id.end()) {
                descriptor.source_fingerprint = it->second;
            }
        }
        // A log without a summary leaves the field empty, whatever the caller holds. Otherwise
        // revisions are compared for equality, not order. With the log at revision 5, no held
        // entry gives "full", a held 5 gives "reuse", and a held 4 or 7 gives "summary".
        if (auto summary = read_maneuver_dataset_summary(*found)) {
            const uint64_t r = found->maneuver_revision;
            if (held == nullptr) {
                descriptor.maneuver_summary = ManeuverSummaryFull{r, std::move(*summary)};
            } else if (held->maneuver_revision == r) {
                descriptor.maneuver_summary = TransferReuse{r};
            } else {
                descriptor.maneuver_summary = ManeuverSummaryChanged{r, std::move(*summary)};
            }
        }
        descriptor.auxiliary_transfer.resident_identity = found->handle_text;
        // Decided apart from the maneuver summary, so one log can reuse its annotations and still
        // receive a changed summary. There is no separate form for a changed revision here: a
        // mismatch sends the full list again.
        const uint64_t a = found->annotation_revision;
        if (held != nullptr && held->annotation_revision == a) {
            descriptor.auxiliary_transfer.annotations = TransferReuse{a};
        } else {
            // The annotations as the snapshot lists them, without a copy of the maneuver data.
            std::vector<portable_state::PortableAnnotation> annotations;
            annotations.reserve(found->annotations.size());
            for (const auto& [key, value] : found->annotations) annotations.push_back({key, value});
            descriptor.auxiliary_transfer.annotations = AuxiliaryComponentFull{a, json::encode_value(annotations)};
        }
        out.logs.push_back(std::move(descriptor));
    }
    // The timing entry exists only when fingerprints were computed. Moving the stages out is fine
    // at this point because the loop above has finished with the fingerprints.
    if (fingerprints) {
        out.diagnostics.push_back(calculation_timing::operation_timing_profile(
            "readIncrementalProjection", std::move(fingerprints->stages), watch.elapsed_ms()));
    }
    return out;
}

// Decoding yields just the record; the contract name, version and auxiliary entries are checked
// later by read_incremental_projection.
Result<IncrementalReadProjectionRequest, json::Error> deserialize_incremental_read_projection_request_value(
    json::Value value) {
    return json::decode_value<IncrementalReadProjectionRequest>(std::move(value));
}

Result<KnownAuxiliaryState, json::Error> deserialize_known_auxiliary_state_value(json::Value value) {
    return json::decode_value<KnownAuxiliaryState>(std::move(value));
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of projection.hpp.
namespace tillerwise::core::json {
// These codec lists mirror the TW_JSON_CODECS_EXTERN lines in the header, type by type and kind by
// kind, so the two have to be changed together.
TW_JSON_CODECS(model::LogCoverage, read_text, write_text, to_value);
TW_JSON_CODECS(model::MultiscaleLevelReadDescriptor, to_value);
TW_JSON_CODECS(model::SessionReadProjection, write_text, to_value, binary);
TW_JSON_CODECS(model::KnownAuxiliaryState, read_value);
TW_JSON_CODECS(model::IncrementalReadProjectionRequest, read_value);
TW_JSON_CODECS(model::AuxiliaryStateTransfer, to_value);
TW_JSON_CODECS(model::IncrementalSessionReadProjection, to_value, binary);
}  // namespace tillerwise::core::json
