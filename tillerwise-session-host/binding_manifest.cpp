/*
 * Writes JSON texts that depend on no resident session: the host's self-description, the core's
 * sailing-class registry and the answer to a sailing-class batch request. The manifest joins
 * constant names and labels with the fingerprint and operations of the registry loaded during the
 * call. That registry is loaded and its binding name compared before any text is written, so a
 * failure gives an error and never a partial manifest. The sailing-class functions forward to the
 * core and turn its error into a HostSessionError that names the operation.
 */
#include "binding_manifest.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "operation_registry/operation_registry.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/text_buffer.hpp"

#include <utility>

namespace tillerwise::host {

namespace {

// One fixed manifest member: a key and the contract name written as its value. Both are views that
// own nothing, so an entry has to refer to text that outlives it; the string literals in the table
// do, since they live as long as the program.
struct ContractMember {
    // Member name in the manifest object. A key has to differ from the other keys and from the
    // members written outside the table, such as contractName or operations, because the loop
    // writes each row without looking for duplicates.
    std::string_view key;
    // Written out as plain text. Nothing here ties it to a type or a schema, so the spelling has
    // to match the contract name that readers of the manifest expect.
    std::string_view contract;
};

// The contract of every document kind that crosses the binding; constants of this host, in
// manifest order. Some name a document as the host reads it where the registry lists another
// name for the same request or result (the portable state, the projection-source batch read,
// the atomic mutation batch).
constexpr ContractMember kContractMembers[] = {
    {"sessionInfoContract", "TillerwiseCoreSessionInfo"},
    {"lifecycleResultContract", "TillerwiseCoreSessionLifecycleResult"},
    {"errorContract", "TillerwiseCoreSessionHostError"},
    {"portableStateContract", "TillerwiseCoreStateSnapshot"},
    {"sailingClassRegistryContract", "TillerwiseSailingClassRegistry"},
    {"sailingClassResolveBatchRequestContract", "TillerwiseSailingClassResolveBatchRequest"},
    {"sailingClassResolveBatchResultContract", "TillerwiseSailingClassResolveBatchResult"},
    {"sessionReadProjectionContract", "TillerwiseCoreSessionReadProjection"},
    {"projectionSourceReadRequestContract", "TillerwiseCoreProjectionSourceBatchReadRequest"},
    {"projectionSourceReadResultContract", "TillerwiseCoreProjectionSourceBatchReadResult"},
    {"metricReadRequestContract", "TillerwiseMetricBatchReadRequest"},
    {"metricReadResultContract", "TillerwiseMetricBatchReadResult"},
    {"metricAggregateRequestContract", "TillerwiseMetricAggregateBatchRequest"},
    {"metricAggregateResultContract", "TillerwiseMetricAggregateBatchResult"},
    {"tableWindowRequestContract", "TillerwiseTableWindowRequest"},
    {"tableWindowPayloadContract", "TillerwiseTableWindowPayload"},
    {"xyWindowRequestContract", "TillerwiseXyWindowRequest"},
    {"xyWindowPayloadContract", "TillerwiseXyWindowPayload"},
    {"polarWindowRequestContract", "TillerwisePolarWindowRequest"},
    {"polarWindowPayloadContract", "TillerwisePolarWindowPayload"},
    {"startWindowRequestContract", "TillerwiseStartWindowRequest"},
    {"startWindowPayloadContract", "TillerwiseStartWindowPayload"},
    {"graphWindowRequestContract", "TillerwiseGraphWindowRequest"},
    {"graphWindowPayloadContract", "TillerwiseGraphWindowPayload"},
    {"videoWindowRequestContract", "TillerwiseVideoWindowRequest"},
    {"videoWindowPayloadContract", "TillerwiseVideoWindowPayload"},
    {"maneuverTrackWindowRequestContract", "TillerwiseManeuverTrackWindowRequest"},
    {"maneuverTrackWindowPayloadContract", "TillerwiseManeuverTrackWindowPayload"},
    {"maneuverGraphWindowRequestContract", "TillerwiseManeuverGraphWindowRequest"},
    {"maneuverGraphWindowPayloadContract", "TillerwiseManeuverGraphWindowPayload"},
    {"boatWindowRequestContract", "TillerwiseBoatWindowRequest"},
    {"boatWindowPayloadContract", "TillerwiseBoatWindowPayload"},
    {"boxplotWindowRequestContract", "TillerwiseBoxplotWindowRequest"},
    {"boxplotWindowPayloadContract", "TillerwiseBoxplotWindowPayload"},
    {"distributionWindowRequestContract", "TillerwiseDistributionWindowRequest"},
    {"distributionWindowPayloadContract", "TillerwiseDistributionWindowPayload"},
    {"valuesWindowRequestContract", "TillerwiseValuesWindowRequest"},
    {"valuesWindowPayloadContract", "TillerwiseValuesWindowPayload"},
    {"maneuversPresentationContract", "TillerwiseManeuversPresentationContract"},
    {"maneuversWindowRequestContract", "TillerwiseManeuversWindowRequest"},
    {"maneuversWindowPayloadContract", "TillerwiseManeuversWindowPayload"},
    {"maneuverSelectionStateContract", "TillerwiseManeuverSelectionState"},
    {"maneuverSelectionActionContract", "TillerwiseManeuverSelectionAction"},
    {"maneuverSelectionResultContract", "TillerwiseManeuverSelectionResult"},
    {"polarFilterStateContract", "TillerwisePolarFilterState"},
    {"polarFilterActionContract", "TillerwisePolarFilterAction"},
    {"polarFilterResultContract", "TillerwisePolarFilterResult"},
    {"segmentsWindowRequestContract", "TillerwiseSegmentsWindowRequest"},
    {"segmentsWindowPayloadContract", "TillerwiseSegmentsWindowPayload"},
    {"raceWindowRequestContract", "TillerwiseRaceWindowRequest"},
    {"raceWindowPayloadContract", "TillerwiseRaceWindowPayload"},
    {"selectionRequestContract", "TillerwiseSelectionRequest"},
    {"selectionResultContract", "TillerwiseSelectionResult"},
    {"analysisControlIntentContract", "TillerwiseAnalysisControlIntent"},
    {"analysisControlResultContract", "TillerwiseAnalysisControlResult"},
    {"autoDerivedRequestContract", "TillerwiseAutoDerivedRequest"},
    {"autoDerivedResultContract", "TillerwiseAutoDerivedResult"},
    {"legCalculationRequestContract", "TillerwiseLegCalculationRequest"},
    {"legCalculationResultContract", "TillerwiseLegCalculationResult"},
    {"crossLogRecomputeResultContract", "TillerwiseCrossLogRecomputeResult"},
    {"linesRequestContract", "TillerwiseLinesRequest"},
    {"linesResultContract", "TillerwiseLinesResult"},
    {"lineObservationContract", "TillerwiseLineObservation"},
    {"lineSelectionContract", "TillerwiseLineSelection"},
    {"linesQueryContract", "TillerwiseLinesQuery"},
    {"linesProjectionContract", "TillerwiseLinesProjection"},
    {"raceLinesContract", "TillerwiseRaceLines"},
    {"raceCutPlanRequestContract", "TillerwiseRaceCutPlanRequest"},
    {"raceCutPlanResultContract", "TillerwiseRaceCutPlanResult"},
    {"vkxRaceCutPlanRequestContract", "TillerwiseVkxRaceCutPlanRequest"},
    {"vkxRaceCutPlanResultContract", "TillerwiseVkxRaceCutPlanResult"},
    {"swdRecommendationContract", "TillerwiseSwdRecommendation"},
    {"windRecomputeRequestContract", "TillerwiseWindRecomputeRequest"},
    {"windRecomputeResultContract", "TillerwiseWindRecomputeResult"},
    {"mutationRequestContract", "TillerwiseCoreSessionMutationRequest"},
    {"mutationResultContract", "TillerwiseMutationResult"},
    {"atomicMutationRequestContract", "TillerwiseCoreSessionAtomicMutationBatchRequest"},
    {"atomicMutationResultContract", "TillerwiseCoreSessionAtomicMutationBatchResult"},
    {"valueRegistryRequestContract", "TillerwiseValueRegistryBatchReadRequest"},
    {"valueRegistryResultContract", "TillerwiseValueRegistryBatchReadResult"},
    {"locationCleanupRequestContract", "TillerwiseLocationCleanupPlanBatchRequest"},
    {"locationCleanupResultContract", "TillerwiseLocationCleanupPlanBatchResult"},
    {"logIntegrityRequestContract", "TillerwiseLogIntegrityBatchRequest"},
    {"logIntegrityResultContract", "TillerwiseLogIntegrityBatchResult"},
    {"trackPreparedSourceContract", "TillerwiseTrackPreparedSourceRequest"},
    {"trackWindowRequestContract", "TillerwiseTrackWindowRequest"},
    {"trackWindowPayloadContract", "TillerwiseTrackWindowPayload"},
    {"trackWindowSceneSourceContract", "TillerwiseTrackSceneSource"},
    {"trackWindowViewStateContract", "TillerwiseTrackViewState"},
    {"trackWindowFeatureSettingsContract", "TillerwiseTrackWindowFeatureSettings"},
};

// Labels of the binding, written and never acted on: handles belong to one session instance;
// logs travel as binary batches, everything else as JSON.
constexpr std::string_view kHandleScope = "session_instance";
constexpr std::string_view kTransport = "binary_log_batches_json_control";

}  // namespace

// Works in two stages: load and compare the registry, then write the members one after another
// into a single text buffer. The order of the calls is the order of the members in the text:
// binding identity, contract table, labels, and last the registry's identity and operations.
// Moving a call therefore changes the text even where the set of members stays the same.
core::Result<std::string, HostSessionError> host_session_binding_manifest_json() {
    auto registry = operation_registry::core_operation_registry();
    // The checks and writes further down dereference `registry`, so a failed load has to leave
    // here. The registry's own error becomes the message, which keeps the cause visible to the
    // caller.
    if (!registry) {
        return core::Err{HostSessionError::with_message(kBindingManifestOperation, error_code::session_unavailable,
                                                        std::move(registry).error())};
    }
    // A registry can load and still describe another binding. The name it carries is compared with
    // the constant that is written as contractName, so that the operations listed in the manifest
    // belong to the binding it claims. Only the name is compared at this point, not a version.
    if (registry->binding_contract_name != operation_registry::kBindingContractName) {
        // There is no underlying error to pass on, so the message is a fixed text. The code equals
        // that of a failed load; only the message tells the two cases apart.
        return core::Err{HostSessionError::new_error(kBindingManifestOperation, error_code::session_unavailable,
                                                     "Core operation registry binding contract is stale")};
    }
    core::text::TextBuffer out(128);
    // The writer works on `out`, so `out` has to outlive it and its text must not be taken while
    // the object is still open.
    core::json::ObjectWriter manifest(out);
    // The constant stands for the registry's own name here; the comparison above has shown the two
    // to be equal.
    core::json::write_member(manifest, "contractName", std::string(operation_registry::kBindingContractName));
    core::json::write_member(manifest, "contractVersion", operation_registry::kBindingContractVersion);
    // A new row in the table is enough to add a member. The first row, for example, becomes the
    // member sessionInfoContract with the value TillerwiseCoreSessionInfo, and the rows keep their
    // order.
    for (const ContractMember& member : kContractMembers) {
        core::json::write_member(manifest, member.key, std::string(member.contract));
    }
    core::json::write_member(manifest, "handleScope", std::string(kHandleScope));
    core::json::write_member(manifest, "transport", std::string(kTransport));
    // This name and the version after it identify the registry's contract, as distinct from
    // contractName and contractVersion at the top, which identify the binding.
    core::json::write_member(manifest, "operationRegistryContract", std::string(operation_registry::kRegistryContractName));
    core::json::write_member(manifest, "operationRegistryContractVersion", operation_registry::kRegistryContractVersion);
    // Fingerprint and operations are read from the same loaded registry object, so within one
    // manifest they describe the same registry.
    core::json::write_member(manifest, "operationRegistryFingerprint", registry->fingerprint);
    core::json::write_member(manifest, "operations", registry->operations);
    // The object has to be ended before the buffer's text is handed over; taken earlier, the text
    // would be an unfinished JSON object.
    manifest.close();
    return out.take();
}

// Takes no input, so a failure cannot lie in a request: the code reports the host as unavailable
// instead of calling the JSON invalid. The core's error becomes the message.
core::Result<std::string, HostSessionError> host_sailing_class_registry_json() {
    auto text = core::sailing_class::sailing_class_registry_json();
    if (!text) {
        return core::Err{HostSessionError::with_message(kSailingClassRegistryOperation, error_code::session_unavailable,
                                                        std::move(text).error())};
    }
    return std::move(text).value();
}

// Hands `request` to the core as it came; parsing and resolving both happen there. The outcome
// depends on the caller's text, hence an input error code here where the registry function above
// uses an availability code.
core::Result<std::string, HostSessionError> host_resolve_sailing_classes_json(std::string_view request) {
    auto text = core::sailing_class::resolve_sailing_classes_json(request);
    if (!text) {
        return core::Err{HostSessionError::with_message(kResolveSailingClassesOperation, error_code::invalid_json,
                                                        std::move(text).error())};
    }
    return std::move(text).value();
}

}  // namespace tillerwise::host
