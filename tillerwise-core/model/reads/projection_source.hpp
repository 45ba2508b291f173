#pragma once
// Projection source batch reads: the numeric buffers of metric columns and multiscale levels
// of resident logs, answered as one envelope ("TWPSB001") that the page maps as typed arrays in
// place, and the read itself.
//
// Envelope, little-endian:
//   0   8  magic "TWPSB001"
//   8   4  u32 envelope version 1
//   12  4  u32 directory byte length n
//   16  8  u64 payload offset P = (32 + n) rounded up to a multiple of 8
//   24  8  u64 payload byte length L
//   32  n  the directory as one portable binary value, then zero bytes up to P
//   P   L  the payload: per directory entry its values, indexes, timestamps and row-indexes
//          buffers where present, each on an 8-byte boundary from the payload start, gaps zero

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {

inline constexpr std::string_view kProjectionSourceBatchReadRequestContract =
    "TillerwiseCoreProjectionSourceBatchReadRequest";
inline constexpr std::string_view kProjectionSourceBatchPackedResultContract =
    "TillerwiseCoreProjectionSourceBatchPackedResult";
inline constexpr std::array<uint8_t, 8> kProjectionSourceEnvelopeMagic = {'T', 'W', 'P', 'S', 'B', '0', '0', '1'};
inline constexpr uint32_t kProjectionSourceEnvelopeVersion = 1;
inline constexpr std::size_t kProjectionSourceEnvelopeHeaderSize = 32;
// The multiscale kind of a query, recognised only when spelled exactly so.
inline constexpr std::string_view kMultiscaleSourceKind = "multiscale";

struct ProjectionSourceReadQuery {
    std::string query_id;
    uint64_t log_handle = 0;
    std::string source_kind;  // "core", "value", "derived", "subset" or "multiscale"
    std::string key;
    std::optional<std::string> level_id;  // multiscale only
    friend bool operator==(const ProjectionSourceReadQuery&, const ProjectionSourceReadQuery&) = default;
};

struct ProjectionSourceBatchReadRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<ProjectionSourceReadQuery> queries;
    friend bool operator==(const ProjectionSourceBatchReadRequest&, const ProjectionSourceBatchReadRequest&) = default;
};

// Where one buffer lies in the payload.
struct ProjectionNumericByteRange {
    std::string scalar_type;
    uint64_t offset = 0;  // multiple of 8
    uint64_t byte_length = 0;
    uint64_t length = 0;
    friend bool operator==(const ProjectionNumericByteRange&, const ProjectionNumericByteRange&) = default;
};

struct ProjectionSourcePackedReadResult {
    std::string query_id;  // query fields as the query gave them
    uint64_t log_handle = 0;
    std::string source_kind;
    std::string key;
    std::optional<std::string> level_id;
    std::string storage_mode;  // "dense", "piecewise_constant" or "multiscale"
    std::optional<json::Value> metadata;
    ProjectionNumericByteRange values;
    std::optional<ProjectionNumericByteRange> indexes;
    std::optional<ProjectionNumericByteRange> timestamps;
    std::optional<ProjectionNumericByteRange> row_indexes;
    friend bool operator==(const ProjectionSourcePackedReadResult&, const ProjectionSourcePackedReadResult&) = default;
};

struct ProjectionSourceBatchPackedDirectory {
    std::string contract_name{kProjectionSourceBatchPackedResultContract};
    uint32_t contract_version = 1;
    std::vector<ProjectionSourcePackedReadResult> results;
    diagnostics::SessionDiagnostics diagnostics;  // empty
    friend bool operator==(const ProjectionSourceBatchPackedDirectory&,
                           const ProjectionSourceBatchPackedDirectory&) = default;
};

// Readers of the request records from a parsed JSON value; the error is the reader's message.
Result<ProjectionSourceBatchReadRequest, json::Error> deserialize_projection_source_batch_read_request_value(
    json::Value value);
Result<ProjectionSourceReadQuery, json::Error> deserialize_projection_source_read_query_value(json::Value value);

class CoreSession;

// The buffers of metric columns and multiscale levels as one "TWPSB001" envelope.
Result<std::vector<uint8_t>, diagnostics::SessionDiagnostics> read_projection_sources_packed(
    CoreSession& session, const ProjectionSourceBatchReadRequest& request);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::ProjectionSourceReadQuery> {
    using T = model::ProjectionSourceReadQuery;
    static constexpr std::string_view name = "ProjectionSourceReadQuery";
    static constexpr auto fields =
        std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                        field("sourceKind", &T::source_kind), field("key", &T::key), field("levelId", &T::level_id));
};
TW_JSON_CODECS_EXTERN(model::ProjectionSourceReadQuery, read_value);

template <>
struct RecordContract<model::ProjectionSourceBatchReadRequest> {
    using T = model::ProjectionSourceBatchReadRequest;
    static constexpr std::string_view name = "ProjectionSourceBatchReadRequest";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("queries", &T::queries));
};
TW_JSON_CODECS_EXTERN(model::ProjectionSourceBatchReadRequest, read_text, read_value);

template <>
struct RecordContract<model::ProjectionNumericByteRange> {
    using T = model::ProjectionNumericByteRange;
    static constexpr std::string_view name = "ProjectionNumericByteRange";
    static constexpr auto fields =
        std::make_tuple(field("scalarType", &T::scalar_type), field("offset", &T::offset),
                        field("byteLength", &T::byte_length), field("length", &T::length));
};

template <>
struct RecordContract<model::ProjectionSourcePackedReadResult> {
    using T = model::ProjectionSourcePackedReadResult;
    static constexpr std::string_view name = "ProjectionSourcePackedReadResult";
    static constexpr auto fields = std::make_tuple(
        field("queryId", &T::query_id), field("logHandle", &T::log_handle), field("sourceKind", &T::source_kind),
        field("key", &T::key), field("levelId", &T::level_id), field("storageMode", &T::storage_mode),
        field("metadata", &T::metadata), field("values", &T::values), field("indexes", &T::indexes),
        field("timestamps", &T::timestamps), field("rowIndexes", &T::row_indexes));
};
TW_JSON_CODECS_EXTERN(model::ProjectionSourcePackedReadResult, to_value);

template <>
struct RecordContract<model::ProjectionSourceBatchPackedDirectory> {
    using T = model::ProjectionSourceBatchPackedDirectory;
    static constexpr std::string_view name = "ProjectionSourceBatchPackedDirectory";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("results", &T::results), field("diagnostics", &T::diagnostics));
};

}  // namespace tillerwise::core::json
