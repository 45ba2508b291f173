#pragma once
// Attaching an opened SW2 v4 file to the session as a resident log: the core sources and the
// kept value sources are decoded at once, every other value source becomes a deferred column
// that holds a shared second handle on the file and is decoded on its first read
// (model/hydration). The attach result and its JSON form.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/reads/projection.hpp"
#include "model/resident_log.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::core::model {

using namespace diagnostics;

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

// A deferred column's stored source: the second handle on the attached file and the key.
class Sw2V4DeferredSource final : public DeferredColumnSource {
public:
    Sw2V4DeferredSource(std::shared_ptr<const sw2_v4::Sw2V4File> file, std::string key)
        : file_(std::move(file)), key_(std::move(key)) {}
    // Values of the stored element type, i32 indexes when stored.
    Result<StoredColumnBuffers> read_stored_buffers() const override;
    const std::shared_ptr<const sw2_v4::Sw2V4File>& file() const { return file_; }
    const std::string& key() const { return key_; }

private:
    std::shared_ptr<const sw2_v4::Sw2V4File> file_;
    std::string key_;
};

// One value source decoded into the buffers of its column.
struct HydratedSw2V4Column {
    StorageMode storage_mode = StorageMode::dense;
    uint64_t sample_count = 0;
    SharedTypedBuffer values;      // f32
    SharedTypedBuffer indexes;     // i32, piecewise constant only
    SharedTypedBuffer timestamps;  // f64 change times, piecewise constant only
    uint64_t decoded_bytes = 0;
    bool values_stored_f32 = false;  // the values block's scalar type is f32_le
};

// Decodes the value source `key` of a log of `row_count` rows with the log's timestamps.
Result<HydratedSw2V4Column> hydrate_sw2_v4_source_column(const sw2_v4::Sw2V4File& file, std::string_view key,
                                                         uint64_t row_count, std::span<const double> timestamps);

// One error diagnostic "sw2_v4_attach_failed" with the message, no query id.
SessionDiagnostics sw2_v4_attach_failure(std::string message);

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
