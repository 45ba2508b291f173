#include "resident_session.hpp"

#include "resident_session_legs.hpp"

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "course/editor.hpp"
#include "course/offset_detection.hpp"
#include "crosslog_envelope/crosslog_envelope.hpp"
#include "edits/mutation_batch.hpp"
#include "edits/mutation_dispatch.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "model/reads/log_integrity_batch.hpp"
#include "model/reads/metric_read.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "model/reads/registry.hpp"
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"
#include "portable_state/snapshot.hpp"
#include "selection/entry.hpp"
#include "session/lines/requests.hpp"
#include "sw2_v4/file.hpp"
#include "text/unicode.hpp"

#include <utility>

namespace tillerwise::host {

namespace {
constexpr std::string_view kLoadSnapshot = "loadSnapshot";
constexpr std::string_view kReadMetrics = "readMetrics";
constexpr std::string_view kReadValueRegistry = "readValueRegistry";
constexpr std::string_view kReadSessionProjection = "readSessionProjectionPacked";
constexpr std::string_view kReadIncrementalProjection = "readIncrementalProjectionPacked";
constexpr std::string_view kReadProjectionSources = "readProjectionSourcesPacked";
constexpr std::string_view kAttachSw2V4 = "attachSw2V4";
constexpr std::string_view kApplyMutation = "applyMutation";
constexpr std::string_view kApplyAtomicMutationBatch = "applyAtomicMutationBatch";
constexpr std::string_view kAttachSw2V4Packed = "attachSw2V4Packed";
constexpr std::string_view kAnalyzeLogIntegrity = "analyzeLogIntegrity";
constexpr std::string_view kApplyLinesRequest = "applyLinesRequest";
constexpr std::string_view kGetSelectionResult = "getSelectionResult";
constexpr std::string_view kPrepareSelectionProjection = "prepareSelectionProjection";
constexpr std::string_view kCourseEditor = "courseEditor";
constexpr std::string_view kDetectOffsetMarks = "detectOffsetMarks";

template <typename T>
HostResult<T> rejected(std::string_view operation, core::diagnostics::SessionDiagnostics&& diagnostics) {
    return core::Err<HostSessionError>{HostSessionError::core_rejected(operation, std::move(diagnostics))};
}
}  // namespace

uint64_t decoded_cache_budget_bytes(std::optional<uint64_t> requested) {
    if (!requested) return kDefaultDecodedCacheBudgetBytes;
    return *requested < kMaxDecodedCacheBudgetBytes ? *requested : kMaxDecodedCacheBudgetBytes;
}

HostResult<ResidentSession> ResidentSession::from_snapshot_json(std::string_view snapshot_json) {
    auto snapshot = decode_json_request<core::portable_state::CoreStateSnapshot>(kLoadSnapshot, snapshot_json);
    if (!snapshot) return core::Err<HostSessionError>{std::move(snapshot).error()};
    auto session = core::model::CoreSession::from_snapshot(std::move(*snapshot));
    if (!session) return rejected<ResidentSession>(kLoadSnapshot, std::move(session).error());
    return ResidentSession(std::move(*session));
}

CoreSessionInfo ResidentSession::session_info() const {
    CoreSessionInfo info;
    info.open_log_handles = core_.handle_order();
    info.revisions = core_.revisions();
    return info;
}

std::string ResidentSession::session_info_json() const { return write_json_result(session_info()); }

std::optional<uint64_t> ResidentSession::log_handle_for_id(std::string_view log_id) const {
    return core_.handle_for_log_id(core::text::trim_unicode_whitespace(log_id));
}

HostResult<std::string> ResidentSession::read_metrics_json(std::string_view request_json) {
    auto request = decode_json_request<core::model::MetricBatchReadRequest>(kReadMetrics, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::model::read_metrics(core_, *request);
    if (!result) return rejected<std::string>(kReadMetrics, std::move(result).error());
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::read_value_registry_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::model::ValueRegistryBatchReadRequest>(kReadValueRegistry, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::model::read_value_registry(core_, *request);
    if (!result) return rejected<std::string>(kReadValueRegistry, std::move(result).error());
    return write_json_result(*result);
}

HostResult<PackedBytes> ResidentSession::read_session_projection_packed() {
    return encode_packed_result(kReadSessionProjection, core::model::read_projection(core_));
}

HostResult<PackedBytes> ResidentSession::read_incremental_projection_packed(std::span<const uint8_t> request) {
    auto decoded = decode_packed_request<core::model::IncrementalReadProjectionRequest>(
        kReadIncrementalProjection, request);
    if (!decoded) return core::Err<HostSessionError>{std::move(decoded).error()};
    auto result = core::model::read_incremental_projection(core_, *decoded);
    if (!result) {
        return core::Err<HostSessionError>{host_made_rejection(
            kReadIncrementalProjection, "incremental_projection_request_invalid", std::move(result).error())};
    }
    return encode_packed_result(kReadIncrementalProjection, *result);
}

HostResult<PackedBytes> ResidentSession::read_projection_sources_packed(std::span<const uint8_t> request) {
    auto decoded =
        decode_packed_request<core::model::ProjectionSourceBatchReadRequest>(kReadProjectionSources, request);
    if (!decoded) return core::Err<HostSessionError>{std::move(decoded).error()};
    auto envelope = core::model::read_projection_sources_packed(core_, *decoded);
    if (!envelope) return rejected<PackedBytes>(kReadProjectionSources, std::move(envelope).error());
    return std::move(*envelope);
}

HostResult<std::string> ResidentSession::analyze_log_integrity_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::model::LogIntegrityBatchRequest>(kAnalyzeLogIntegrity, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::model::analyze_log_integrity(core_, *request);
    if (!result) return rejected<std::string>(kAnalyzeLogIntegrity, std::move(result).error());
    return write_json_result(*result);
}

namespace {

HostResult<PackedBytes> attach_opened(core::model::CoreSession& core,
                                      core::Result<std::shared_ptr<core::sw2_v4::Sw2V4File>> file,
                                      std::optional<std::string> log_id,
                                      std::optional<std::vector<std::string>> keep_keys) {
    if (!file) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(kAttachSw2V4, error_code::session_unavailable, std::move(file).error())};
    }
    std::shared_ptr<const core::sw2_v4::Sw2V4File> opened = std::move(*file);
    auto attached = keep_keys ? core::model::attach_sw2_v4_with_keep_keys(core, std::move(opened), std::move(log_id),
                                                                          *keep_keys)
                              : core::model::attach_sw2_v4(core, std::move(opened), std::move(log_id));
    if (!attached) return rejected<PackedBytes>(kAttachSw2V4, std::move(attached).error());
    return encode_packed_value(kAttachSw2V4Packed, core::model::serialize_sw2_v4_attach_result_value(*attached));
}

}  // namespace

HostResult<PackedBytes> ResidentSession::attach_sw2_v4_bytes_packed(std::vector<uint8_t> file_bytes,
                                                                    std::optional<std::string> log_id,
                                                                    uint64_t decoded_cache_budget_bytes,
                                                                    std::optional<std::vector<std::string>> keep_keys) {
    return attach_opened(core_, core::sw2_v4::Sw2V4File::open_owned(std::move(file_bytes), decoded_cache_budget_bytes),
                         std::move(log_id), std::move(keep_keys));
}

HostResult<PackedBytes> ResidentSession::attach_sw2_v4_buffer_packed(
    std::shared_ptr<core::sw2_v4::AlignedBuffer> file_buffer, std::optional<std::string> log_id,
    uint64_t decoded_cache_budget_bytes, std::optional<std::vector<std::string>> keep_keys) {
    return attach_opened(core_, core::sw2_v4::Sw2V4File::open_buffer(std::move(file_buffer), decoded_cache_budget_bytes),
                         std::move(log_id), std::move(keep_keys));
}

HostResult<std::string> ResidentSession::apply_mutation_json(std::string_view request_json) {
    auto request = decode_json_request<core::model::CoreSessionMutationRequest>(kApplyMutation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::edits::apply_mutation(core_, *request);
    if (!result) return rejected<std::string>(kApplyMutation, std::move(result).error());
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::apply_atomic_mutation_batch_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::edits::AtomicMutationBatchRequest>(kApplyAtomicMutationBatch, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::edits::apply_atomic_mutation_batch(core_, *request);
    if (!result) return rejected<std::string>(kApplyAtomicMutationBatch, std::move(result).error());
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::apply_lines_request_json(std::string_view request_json) {
    auto request = decode_json_request<core::session::LinesRequest>(kApplyLinesRequest, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::session::apply_lines_request(core_, *request);
    if (!result) return rejected<std::string>(kApplyLinesRequest, std::move(result).error());
    return write_json_result(*result);
}

namespace {

// The request as a selection request and its top-level "detached" member (only the boolean
// true counts); both readings of the text must succeed.
struct DecodedSelectionRequest {
    core::model::SelectionRequest request;
    bool detached = false;
};

HostResult<DecodedSelectionRequest> decode_selection_request(std::string_view operation, std::string_view text) {
    auto value = parse_json_request_value(operation, text);
    if (!value) return core::Err<HostSessionError>{std::move(value).error()};
    auto request = decode_json_request<core::model::SelectionRequest>(operation, text);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    const core::json::Value* detached = value->is_object() ? value->find("detached") : nullptr;
    return DecodedSelectionRequest{std::move(*request), detached != nullptr && detached->is_bool() && detached->as_bool()};
}

}  // namespace

HostResult<std::string> ResidentSession::get_selection_result_json(std::string_view request_json) {
    auto decoded = decode_selection_request(kGetSelectionResult, request_json);
    if (!decoded) return core::Err<HostSessionError>{std::move(decoded).error()};
    auto result = decoded->detached ? core::selection::evaluate_selection_detached(core_, decoded->request)
                                    : core::selection::get_selection_result(core_, decoded->request);
    if (!result) return rejected<std::string>(kGetSelectionResult, std::move(result).error());
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::prepare_selection_projection_json(std::string_view request_json) {
    auto decoded = decode_selection_request(kPrepareSelectionProjection, request_json);
    if (!decoded) return core::Err<HostSessionError>{std::move(decoded).error()};
    auto result = core::selection::prepare_selection_projection(core_, decoded->request, decoded->detached);
    if (!result) return rejected<std::string>(kPrepareSelectionProjection, std::move(result).error());
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::course_editor_json(std::string_view request_json) {
    auto request = decode_json_request<core::course::CourseEditorRequest>(kCourseEditor, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::course::course_editor(core_, *request);
    if (!result)
        return core::Err<HostSessionError>{
            host_made_rejection(kCourseEditor, "course_request_rejected", std::move(result).error())};
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::detect_offset_marks_json(std::string_view request_json) {
    auto request = decode_json_request<core::course::OffsetDetectionRequest>(kDetectOffsetMarks, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::course::detect_offset_marks(core_, *request);
    if (!result) return rejected<std::string>(kDetectOffsetMarks, std::move(result).error());
    return write_json_result(core::course::offset_detection_result_value(*result));
}

HostResult<std::string> ResidentSession::calculate_legs_json(std::string_view request_json) {
    return calculate_legs_host_json(core_, request_json);
}

#define TW_DEFINE_JSON(method, name)                                                  \
    HostResult<std::string> ResidentSession::method(std::string_view request_json) { \
        return core::Err<HostSessionError>{analysis_not_available(name)};            \
    }
TW_HOST_PENDING_JSON_OPERATIONS(TW_DEFINE_JSON)
#undef TW_DEFINE_JSON

#define TW_DEFINE_REDUCER(method, name)                                                                      \
    HostResult<std::string> ResidentSession::method(std::string_view state_json, std::string_view action_json) { \
        return core::Err<HostSessionError>{analysis_not_available(name)};                                   \
    }
TW_HOST_PENDING_REDUCER_OPERATIONS(TW_DEFINE_REDUCER)
#undef TW_DEFINE_REDUCER

#define TW_DEFINE_WINDOW(method, name, kind)                                                    \
    HostResult<PreparedWindowPayload> ResidentSession::method(std::string_view request_json) { \
        return core::Err<HostSessionError>{analysis_not_available(name)};                     \
    }
TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_DEFINE_WINDOW)
#undef TW_DEFINE_WINDOW

HostResult<PackedBytes> ResidentSession::apply_atomic_mutation_batch_packed(std::span<const uint8_t> envelope) {
    if (auto size = check_request_size(packed_atomic_mutation::kOperation, error_code::invalid_binary, envelope.size());
        !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto request = packed_atomic_mutation::read_packed_atomic_mutation_batch(envelope);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::edits::apply_atomic_mutation_batch(core_, *request);
    if (!result) return rejected<PackedBytes>(packed_atomic_mutation::kOperation, std::move(result).error());
    return encode_packed_result(packed_atomic_mutation::kOperation, *result);
}

HostResult<PackedBytes> ResidentSession::compute_crosslog_detached_packed(std::span<const uint8_t> envelope) {
    if (auto size = check_request_size(crosslog_envelope::kOperation, error_code::invalid_binary, envelope.size());
        !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto split = crosslog_envelope::split_crosslog_envelope(envelope);
    if (!split) return core::Err<HostSessionError>{std::move(split).error()};
    auto directory =
        crosslog_envelope::decode_crosslog_directory<core::analyses::CrossLogDetachedRequest>(split->directory);
    if (!directory) return core::Err<HostSessionError>{std::move(directory).error()};
    directory->request = std::move(directory->request).with_packed_bytes(std::move(split->packed));
    auto outcome = core::analyses::compute_crosslog_detached(core_, std::move(*directory));
    if (!outcome) {
        std::string text = std::move(outcome).error();
        const std::string code = text;
        return core::Err<HostSessionError>{host_made_rejection(crosslog_envelope::kOperation, code, std::move(text))};
    }
    core::text::TextBuffer text(kResultTextReserve);
    core::json::encode_text(text, outcome->result);
    return crosslog_envelope::encode_crosslog_envelope(text.view(), outcome->packed_bytes);
}

#define TW_DEFINE_PACKED(method, name)                                                 \
    HostResult<PackedBytes> ResidentSession::method(std::span<const uint8_t> request) { \
        return core::Err<HostSessionError>{analysis_not_available(name)};             \
    }
TW_HOST_PENDING_PACKED_OPERATIONS(TW_DEFINE_PACKED)
#undef TW_DEFINE_PACKED

}  // namespace tillerwise::host

// The compiled codecs of the records of resident_session.hpp.
TW_JSON_CODECS(tillerwise::host::Sw2V4AttachOptions, read_text);
