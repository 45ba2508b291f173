/*
 * Checks the shape of a session mutation request: which fields its command needs, which it
 * refuses, and whether the values are well formed. Nothing here consults the session, so a handle
 * that is present may still name no log. The checks run in a fixed order and do not stop at the
 * first problem; each adds to one list, and an empty list means the request passed. Commands are
 * compared as exact text, and each numbered group tests for the commands it concerns, so a new
 * command has to be placed in every group that applies to it.
 */
#include "model/mutations/mutation_request.hpp"

#include "model/metric_keys.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

bool request_one_of(std::string_view command, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), command) != names.end();
}

// Collects errors whose codes are "mutation_request_" plus a field name. It keeps only a view of
// the command, so the request must outlive it.
class Findings {
public:
    explicit Findings(std::string_view command) : command_(command) {}

    void add(std::string_view field, std::string message) {
        out.push_back(SessionDiagnostic::error_owned("mutation_request_" + std::string(field), std::move(message)));
    }
    // "{} <rest>" with the command.
    void about(std::string_view field, std::string_view rest) { add(field, std::string(command_) + " " + std::string(rest)); }

    SessionDiagnostics out;

private:
    std::string_view command_;
};

bool strictly_increasing_non_negative(const std::vector<int32_t>& v) {
    // Starting at -1 in a wider type lets row 0 pass as the first index. For example 0, 3, 7
    // passes and 3, 3 fails; an empty list passes, so a caller that needs entries must test for
    // that itself.
    int64_t previous = -1;
    for (int32_t x : v) {
        if (x < 0 || x <= previous) return false;
        previous = x;
    }
    return true;
}

// The three vectors must each have the declared length. The values themselves are not examined, so
// NaN is accepted among them, and a level of length 0 with empty vectors can pass.
bool complete_level(const MultiscaleLevelMutationPayload& level) {
    if (level.stride == 0) return false;
    if (level.length != level.timestamps.size() || level.length != level.values.size() ||
        level.length != level.row_indexes.size()) {
        return false;
    }
    if (text::trim_unicode_whitespace(level.source).empty()) return false;
    if (!level.created_at_ms || !std::isfinite(*level.created_at_ms)) return false;
    for (double t : level.timestamps) {
        if (!std::isfinite(t)) return false;
    }
    return strictly_increasing_non_negative(level.row_indexes);
}

// Absent is fine; a value that is present must be neither NaN nor infinite.
bool finite_or_absent(const std::optional<double>& v) { return !v || std::isfinite(*v); }

}  // namespace

bool is_mutation_command(std::string_view command) {
    return std::find(kMutationCommands.begin(), kMutationCommands.end(), command) != kMutationCommands.end();
}

// An unsupported command still goes through the later groups and can collect further errors: sent
// without a logHandle, it is also told that it requires one.
SessionDiagnostics validate_mutation_request(const CoreSessionMutationRequest& r) {
    const std::string_view c = r.command;
    Findings f(c);

    // 1-3: contract and command.
    if (r.contract_name != kMutationRequestContract) {
        f.add("contract_name", "Expected " + std::string(kMutationRequestContract) + ", got " + r.contract_name);
    }
    // Equality is required, so a higher version is refused like a lower one.
    if (r.contract_version != kMutationRequestContractVersion) {
        f.add("contract_version",
              "Expected mutation request version 1, got " + std::to_string(r.contract_version));
    }
    if (!is_mutation_command(c)) f.add("command", "Unsupported session mutation command " + std::string(c));

    // 4-5: handles.
    const bool handle_refused = request_one_of(c, {"upsertLog", "clearLogs", "recomputeCommonOrigin", "reprojectLogs",
                                           "finalizeOpenProjection", "reconcileProjection", "transformValue",
                                           "editValueDefinition"});
    // There is no optional case: a command either refuses the handle or requires it, so at most
    // one of these two errors appears.
    if (handle_refused && r.log_handle) f.about("log_handle", "requires a null logHandle");
    if (!handle_refused && !r.log_handle) f.about("log_handle", "requires a logHandle");
    const bool projection =
        request_one_of(c, {"recomputeCommonOrigin", "reprojectLogs", "finalizeOpenProjection", "reconcileProjection"});
    // The projection commands, which refuse a single handle above, name their logs in this list.
    // It may be empty but not repeat a handle: 4, 9, 4 makes a set of 2 from 3 entries.
    // transformValue may carry the list or leave it out, and its entries are not checked for
    // repeats.
    if (projection) {
        if (!r.log_handles) {
            f.about("log_handles", "requires logHandles");
        } else if (std::set<uint64_t>(r.log_handles->begin(), r.log_handles->end()).size() != r.log_handles->size()) {
            f.about("log_handles", "requires unique logHandles");
        }
    } else if (c != "transformValue" && r.log_handles) {
        f.about("log_handles", "does not accept logHandles");
    }

    // 6-10: data that belongs to other commands.
    if (c != "upsertLog" && r.log_snapshot) f.about("log_snapshot", "does not accept a log snapshot");
    const bool multiscale = c == "setMultiscaleLevel" || c == "deleteMultiscaleLevel";
    // Shared by the set and delete commands; group 16 then refuses the level payload for the
    // delete command.
    if (!multiscale && (r.level_id || r.updated_at_ms || r.multiscale_level)) {
        f.about("multiscale_data", "does not accept multiscale data");
    }
    if (c != "shiftLogTime" && (r.offset_ms || r.metadata_snapshot)) {
        f.about("time_shift_data", "does not accept time-shift data");
    }
    if (c == "applyLocationCleanup") {
        if (!r.expected_length) f.add("expected_length", "applyLocationCleanup requires expectedLength");
        // An absent or empty list is reported as such and not tested for order, so removed_indexes
        // gets at most one error.
        if (!r.removed_indexes || r.removed_indexes->empty()) {
            f.add("removed_indexes", "applyLocationCleanup requires non-empty removedIndexes");
        } else if (!strictly_increasing_non_negative(*r.removed_indexes)) {
            f.add("removed_indexes",
                  "applyLocationCleanup removedIndexes must be non-negative and strictly increasing");
        }
    } else {
        // shiftLogTime is exempt because it needs expectedLength too; group 18 demands it there.
        if (c != "shiftLogTime" && r.expected_length) f.about("expected_length", "does not accept expectedLength");
        if (r.removed_indexes) f.about("removed_indexes", "does not accept removedIndexes");
    }
    const bool auxiliary = c == "setManeuverData" || c == "setWindAnnotations";
    // Lets both auxiliary commands through with either kind of data; group 17 sorts out which kind
    // belongs to which.
    if (!auxiliary && (r.maneuver_data || r.wind_annotations || r.wind_derived_keys)) {
        f.about("auxiliary_data", "does not accept auxiliary data");
    }

    // 11-12: key and source data.
    const bool metric_source = r.values || r.indexes || r.timestamps || r.subset_metadata || r.metadata_patch;
    // The key is judged in normalized form, so one made up of punctuation alone, such as "--",
    // counts as empty.
    if (request_one_of(c, {"setValueColumn", "deleteValueColumn", "setDerivedColumn", "deleteDerivedColumn",
                   "setSubsetSeries", "deleteSubsetSeries", "setMultiscaleLevel", "deleteMultiscaleLevel"}) &&
        normalize_metric_key(r.key).empty()) {
        f.add("key", "Mutation key must be non-empty");
    }
    // Here the raw key must be empty, so even a single space is refused. updateMeta,
    // transformValue and editValueDefinition are in neither list, and their key is not judged
    // here.
    if (request_one_of(c, {"upsertLog", "removeLog", "clearLogs", "closeLog", "setManeuverData", "setWindAnnotations",
                   "shiftLogTime", "applyLocationCleanup", "recomputeCommonOrigin", "reprojectLogs",
                   "finalizeOpenProjection", "reconcileProjection"})) {
        if (!r.key.empty()) f.about("key", "does not accept a mutation key");
        if (metric_source) f.about("source_data", "does not accept source data");
    }

    // 13: the log snapshot of upsertLog.
    if (c == "upsertLog") {
        if (!r.log_snapshot) {
            f.add("log_snapshot", "upsertLog requires a logSnapshot");
        } else {
            // Each problem of the snapshot becomes its own error under the same code. The loop
            // variable is not const so that the text can be moved out.
            for (std::string& problem : portable_state::validate_lean_log_snapshot(*r.log_snapshot, "log")) {
                f.add("log_snapshot", std::move(problem));
            }
        }
    }

    // 14-15: columns and subset series.
    if ((c == "setValueColumn" || c == "setDerivedColumn") && !r.values) f.about("values", "requires values");
    if (request_one_of(c, {"deleteValueColumn", "deleteSubsetSeries", "deleteDerivedColumn"}) && metric_source) {
        f.about("values", "does not accept source data");
    }
    if (c == "setSubsetSeries") {
        // One error covers whichever of the three is missing. Their lengths are not compared here,
        // and subset metadata is allowed.
        if (!r.values || !r.indexes || !r.timestamps) {
            f.add("subset_data", "setSubsetSeries requires values, indexes, and timestamps");
        }
        if (r.metadata_patch) f.add("metadata_patch", "setSubsetSeries does not accept a metadata patch");
    }
    // These columns hold one value per row, so rows, times and metadata have no meaning for them.
    if ((c == "setValueColumn" || c == "setDerivedColumn") &&
        (r.indexes || r.timestamps || r.subset_metadata || r.metadata_patch)) {
        f.about("subset_data", "does not accept subset data");
    }

    // 16: multiscale levels.
    if (multiscale) {
        if (!r.level_id || text::trim_unicode_whitespace(*r.level_id).empty()) {
            f.about("multiscale_level_id", "requires a non-empty levelId");
        }
        // Both multiscale commands need the time, the delete command included.
        if (!r.updated_at_ms || !std::isfinite(*r.updated_at_ms)) {
            f.about("multiscale_updated_at", "requires a finite updatedAtMs");
        }
        if (metric_source) f.about("source_data", "does not accept metric source data");
        if (c == "deleteMultiscaleLevel" && r.multiscale_level) {
            f.add("multiscale_level", "deleteMultiscaleLevel does not accept multiscaleLevel");
        }
        if (c == "setMultiscaleLevel") {
            // A missing payload and an incomplete one exclude each other, so one request gets only
            // one of these errors.
            if (!r.multiscale_level) {
                f.add("multiscale_level", "setMultiscaleLevel requires multiscaleLevel");
            } else if (!complete_level(*r.multiscale_level)) {
                f.add("multiscale_level", "setMultiscaleLevel requires a complete aligned level payload");
            }
        }
    }

    // 17: maneuver data and wind annotations.
    if (c == "setManeuverData" && (r.wind_annotations || r.wind_derived_keys)) {
        f.add("wind_annotations", "setManeuverData does not accept wind annotation data");
    }
    if (c == "setWindAnnotations") {
        if (r.maneuver_data) f.add("maneuver_data", "setWindAnnotations does not accept maneuverData");
        // The list is optional, and an empty one passes. The set holds views of the keys inside
        // the request, which stays unchanged during the check.
        if (r.wind_annotations) {
            std::set<std::string_view> seen;
            for (const portable_state::PortableAnnotation& a : *r.wind_annotations) {
                const bool known = std::find(kWindAnnotationKeys.begin(), kWindAnnotationKeys.end(), a.key) !=
                                   kWindAnnotationKeys.end();
                // An unknown key and a repeated one give the same error, and the first such key
                // ends the loop, so a list with several bad keys is reported once.
                if (!known || !seen.insert(a.key).second) {
                    f.add("wind_annotations", "Wind annotation keys must be recognized and unique");
                    break;
                }
            }
        }
    }

    // 18: time shift.
    if (c == "shiftLogTime") {
        // Zero and negative offsets pass; only an absent or non-finite one is refused.
        if (!r.offset_ms || !std::isfinite(*r.offset_ms)) f.add("time_offset", "shiftLogTime requires a finite offsetMs");
        if (!r.expected_length) f.add("expected_length", "shiftLogTime requires expectedLength");
        // The snapshot must be there, but each of its three times may be absent. Whether the start
        // lies before the end is not compared.
        if (!r.metadata_snapshot) {
            f.add("metadata_snapshot", "shiftLogTime requires metadataSnapshot");
        } else if (!finite_or_absent(r.metadata_snapshot->race_start_time) ||
                   !finite_or_absent(r.metadata_snapshot->start_ts) || !finite_or_absent(r.metadata_snapshot->end_ts)) {
            f.add("metadata_snapshot", "shiftLogTime metadataSnapshot values must be finite or null");
        }
    }

    // 19: metadata update.
    if (c == "updateMeta") {
        // A patch that is present but null, an array or a plain value is refused as well.
        if (!r.metadata_patch || !r.metadata_patch->is_object()) {
            f.add("metadata_patch", "updateMeta requires an object metadataPatch");
        }
        // Lists the source fields one by one because metric_source also counts metadata_patch, the
        // very field this command requires.
        if (r.values || r.indexes || r.timestamps || r.subset_metadata) {
            f.add("source_data", "updateMeta does not accept metric source data");
        }
    }
    // A member of a local object is not moved implicitly on return, so without the explicit move
    // the list would be copied.
    return std::move(f.out);
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of mutation_request.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(model::CoreSessionMutationRequest, read_text);
}  // namespace tillerwise::core::json
