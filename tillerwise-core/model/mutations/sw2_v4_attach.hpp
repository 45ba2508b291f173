#pragma once
// Attaching an opened SW2 v4 file to the session as a resident log: the core sources and the
// kept value sources are decoded at once, every other value source becomes a deferred column
// that holds a shared second handle on the file and is decoded on its first read
// (model/hydration). The attach functions, the attach result and its JSON form.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "model/core_session.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/reads/projection.hpp"
#include "model/resident_log.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

inline constexpr std::string_view kSw2V4AttachResultContract = "TillerwiseCoreSw2V4AttachResult";
inline constexpr std::string_view kSw2V4AttachFailedCode = "sw2_v4_attach_failed";

struct CoreSessionSw2V4AttachResult {
    std::string contract_name{kSw2V4AttachResultContract};
    uint32_t contract_version = 1;
    uint64_t log_handle = 0;
    std::string log_id;
    uint64_t row_count = 0;
    uint64_t source_count = 0;  // columns of the log, the six core columns included
    uint64_t initial_resident_source_count = 0;
    uint64_t deferred_source_count = 0;
    uint64_t matched_keep_key_count = 0;
    uint64_t retained_backing_bytes = 0;  // file bytes kept alive for deferred columns
    uint64_t copied_telemetry_bytes = 0;  // bytes decoded into the session
    uint64_t released_decoded_bytes = 0;  // decoded-block cache bytes let go at the end
    bool needs_projection = true;
    RevisionChanges revisions;
    MutationResult mutation;
    LogReadDescriptor log;
};

// Makes an opened SW2 v4 file a resident log (replacing the log of the same id), with every
// value source decoded; fails with one "sw2_v4_attach_failed" diagnostic and leaves the
// session unchanged.
Result<CoreSessionSw2V4AttachResult, diagnostics::SessionDiagnostics> attach_sw2_v4(
    CoreSession& session, std::shared_ptr<const sw2_v4::Sw2V4File> file, std::optional<std::string> requested_log_id);
// The same, decoding only the value sources named by `keep_keys` (canonical keys) and
// deferring the others; a list that canonicalises to nothing decodes every source.
Result<CoreSessionSw2V4AttachResult, diagnostics::SessionDiagnostics> attach_sw2_v4_with_keep_keys(
    CoreSession& session, std::shared_ptr<const sw2_v4::Sw2V4File> file, std::optional<std::string> requested_log_id,
    const std::vector<std::string>& keep_keys);

// One error diagnostic "sw2_v4_attach_failed" with the message, no query id.
diagnostics::SessionDiagnostics sw2_v4_attach_failure(std::string message);

// The attach result as a value tree (keys come out sorted).
json::Value serialize_sw2_v4_attach_result_value(const CoreSessionSw2V4AttachResult& result);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::CoreSessionSw2V4AttachResult> {
    using T = model::CoreSessionSw2V4AttachResult;
    static constexpr std::string_view name = "CoreSessionSw2V4AttachResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("rowCount", &T::row_count),
        field("sourceCount", &T::source_count), field("initialResidentSourceCount", &T::initial_resident_source_count),
        field("deferredSourceCount", &T::deferred_source_count),
        field("matchedKeepKeyCount", &T::matched_keep_key_count),
        field("retainedBackingBytes", &T::retained_backing_bytes),
        field("copiedTelemetryBytes", &T::copied_telemetry_bytes),
        field("releasedDecodedBytes", &T::released_decoded_bytes), field("needsProjection", &T::needs_projection),
        field("revisions", &T::revisions), field("mutation", &T::mutation), field("log", &T::log));
};

}  // namespace tillerwise::core::json
