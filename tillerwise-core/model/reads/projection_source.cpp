/*
 * Answers a batch of buffer queries with one byte vector: a fixed header, an encoded directory and
 * the raw numeric bytes. The work runs in passes: validate gathers diagnostics, the metric columns
 * asked for are hydrated, resolve picks the buffers of each query, place gives them byte ranges,
 * and a last loop copies the bytes. Later passes dereference what validate has already proved, so
 * the order matters. The layout and copy loops agree on offsets only because both walk the same
 * buffers in the same order with the same 8-byte rounding. A failing pass returns diagnostics and
 * no bytes.
 */
#include "model/reads/projection_source.hpp"

#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "portable_state/float_column.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

// Upper bound for the checks made before each unsigned addition or multiplication, which would
// otherwise wrap silently to a small offset.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Shared by the refusals that come after hydration: a column without values, a range overflow, or
// a directory or envelope that is too large.
constexpr const char* kPackingCode = "projection_source_packed_encoding";

std::string_view trimmed(std::string_view text) { return text::trim_unicode_whitespace(text); }

// Null covers both an unknown key and a known key without that level. Neither argument is trimmed
// here, so validate and resolve must both trim before calling, or they could disagree on what
// exists.
const ResidentMultiscaleLevel* find_level(const ResidentLeanLog& log, std::string_view key, std::string_view level_id) {
    auto it = log.multiscale.find(std::string(key));
    if (it == log.multiscale.end()) return nullptr;
    for (const ResidentMultiscaleLevel& level : it->second.levels) {
        if (level.level_id == level_id) return &level;
    }
    return nullptr;
}

// Collects the problems of the whole batch instead of stopping at the first; an empty result means
// accepted. Once it passes, each query has a live log and a key, and names either an existing
// level or an existing metric entry. An empty query list adds no diagnostic of its own, unlike in
// the registry read.
SessionDiagnostics validate(const CoreSession& session, const ProjectionSourceBatchReadRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "projection_source_request_contract_name", "projection_source_request_contract_version",
                           kProjectionSourceBatchReadRequestContract, "projection source request",
                           request.contract_name, request.contract_version);
    // Holds views into the strings of the request, which outlives this call. Ids are compared
    // after trimming, so "a" and " a " count as duplicates.
    std::set<std::string_view> ids;
    for (const ProjectionSourceReadQuery& query : request.queries) {
        const std::string_view id = trimmed(query.query_id);
        // Stays unset for a blank id, so the diagnostics of that query carry no query id.
        std::optional<std::string> qid;
        if (!id.empty()) qid = std::string(id);
        auto add = [&](std::string_view code, std::string message) {
            out.push_back(SessionDiagnostic::error_owned(code, std::move(message), qid));
        };
        // A bad id does not end the checks of the query, so one query can report both its id and
        // its source.
        if (id.empty()) {
            add("projection_source_query_id", "Projection source queryId is required");
        } else if (!ids.insert(id).second) {
            add("projection_source_query_id_duplicate", "Duplicate projection source queryId " + std::string(id));
        }
        const ResidentLeanLog* log = session.log(query.log_handle);
        const std::string handle = std::to_string(query.log_handle);
        if (log == nullptr) {
            add("projection_source_log_handle", "Projection source query references unavailable log handle " + handle);
            // The remaining checks look inside the log, so they cannot run without one.
            continue;
        }
        const std::string_view key = trimmed(query.key);
        if (key.empty()) {
            add("projection_source_key", "Projection source key is required");
            continue;
        }
        // An absent level id and one made only of whitespace are treated alike: both are missing
        // for a multiscale query and both are acceptable for a metric query.
        const std::string_view level_id = query.level_id ? trimmed(*query.level_id) : std::string_view();
        // Compared untrimmed, here, in resolve and in the hydration loop alike. With padding
        // around it the word goes down the metric path, so the three places must keep the same
        // test.
        if (query.source_kind == kMultiscaleSourceKind) {
            if (level_id.empty()) {
                add("projection_source_level_id", "Multiscale projection source levelId is required");
            } else if (find_level(*log, key, level_id) == nullptr) {
                add("projection_source_not_found", "Multiscale projection source " + std::string(key) + "/" +
                                                       std::string(level_id) + " is unavailable for log handle " + handle);
            }
            continue;
        }
        const std::string_view kind_text = trimmed(query.source_kind);
        const auto kind = parse_source_kind(kind_text);
        // At most one diagnostic comes out of this chain. The kind must be tested before the
        // lookup, which dereferences it.
        if (!level_id.empty()) {
            add("projection_source_level_id_unexpected", "Metric projection source query must not include levelId");
        } else if (!kind) {
            add("projection_source_kind", "Unsupported projection source kind " + std::string(kind_text));
        } else if (log->metric_entry(*kind, key) == nullptr) {
            add("projection_source_not_found", "Projection source " + std::string(kind_text) + "/" + std::string(key) +
                                                   " is unavailable for log handle " + handle);
        }
    }
    return out;
}

// The buffers of one answered query, in payload order (values, indexes, timestamps, row
// indexes; absent ones null), with what its directory entry says about them.
struct ResolvedSource {
    // Borrowed pointers, into the session's columns and levels or into dense below. They hold only
    // while the session leaves those buffers in place, which is why hydration comes before the
    // first resolve.
    std::array<const TypedBuffer*, 4> buffers{};
    std::string_view storage_mode;
    // Points at the column's own metadata; stays null for a multiscale level, whose directory
    // entry then has none.
    const std::optional<json::Value>* metadata = nullptr;
    SharedTypedBuffer dense;  // the rows of a column held as its changes, made for this answer
};

// A validated query's source. A metric column without values (still deferred) is refused.
Result<ResolvedSource> resolve(const CoreSession& session, const ProjectionSourceReadQuery& query) {
    // The dereferences in this function are unchecked and rely on validate having accepted the
    // same query with the same trimming.
    const ResidentLeanLog& log = *session.log(query.log_handle);
    const std::string_view key = trimmed(query.key);
    ResolvedSource out;
    if (query.source_kind == kMultiscaleSourceKind) {
        const ResidentMultiscaleLevel& level = *find_level(log, key, trimmed(*query.level_id));
        out.buffers = {level.values.get(), nullptr, level.timestamps.get(), level.row_indexes.get()};
        out.storage_mode = kMultiscaleSourceKind;
        return out;
    }
    const SourceKind kind = *parse_source_kind(trimmed(query.source_kind));
    const ResidentMetricColumn& column = *log.metric_entry(kind, key);
    // Being listed in the log is all that validate checks; whether the values are present can be
    // told only after hydration.
    if (!column.values) {
        return err("Projection source " + std::string(source_kind_name(kind)) + "/" + std::string(key) +
                   " has no resident values for log handle " + std::to_string(query.log_handle));
    }
    out.metadata = &column.metadata;
    // A column held as its changes is expanded to one double per row and reported as dense. Its
    // indexes and timestamps are left out, so the reader sees a plain row array.
    if (column.held_as_changes()) {
        const std::vector<double> rows = column.dense_f64_values(column.row_count);
        portable_state::FloatColumn values = portable_state::FloatColumn::for_overwrite(rows.size());
        std::copy(rows.begin(), rows.end(), values.begin());
        out.dense = std::move(values).share();
        // The raw pointer stays good when the struct is copied or moved, because dense travels
        // with it and keeps the buffer alive.
        out.buffers = {out.dense.get(), nullptr, nullptr, nullptr};
        out.storage_mode = storage_mode_name(StorageMode::dense);
        return out;
    }
    out.buffers = {column.values.get(), column.indexes.get(), column.timestamps.get(), nullptr};
    out.storage_mode = storage_mode_name(column.storage_mode);
    return out;
}

// Gives a buffer its byte range at the next 8-byte boundary of the payload.
Result<ProjectionNumericByteRange> place(const TypedBuffer& buffer, uint64_t& cursor) {
    // Rounding adds up to 7, so the cursor must leave room for that before the sum is formed.
    if (cursor > kMax - 7) return err("Projection source alignment overflow");
    // A cursor of 13 gives (13 + 7) & ~7 = 16, while 16 stays 16.
    const uint64_t offset = (cursor + 7) & ~uint64_t{7};
    const uint64_t width = portable_state::scalar_width(buffer.type());
    const uint64_t length = buffer.size();
    // Dividing the limit avoids forming a product that might already have wrapped. With a width of
    // 8, lengths up to kMax / 8 pass.
    if (length > kMax / width) return err("Projection source byte length overflow");
    const uint64_t byte_length = length * width;
    if (offset > kMax - byte_length) return err("Projection source payload overflow");
    // The cursor moves to the unpadded end; the gap is added when the next buffer is placed. An
    // empty buffer still moves it to the boundary, and the copy loop pads in the same way.
    cursor = offset + byte_length;
    return ProjectionNumericByteRange{std::string(portable_state::scalar_type_name(buffer.type())), offset, byte_length,
                                      length};
}

// Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Wraps one failure that concerns the batch as a whole, so no query id is attached.
Err<SessionDiagnostics> refuse(std::string_view code, std::string message) {
    SessionDiagnostics out;
    out.push_back(SessionDiagnostic::error_owned(code, std::move(message)));
    return Err{std::move(out)};
}

}  // namespace

Result<std::vector<uint8_t>, SessionDiagnostics> read_projection_sources_packed(
    CoreSession& session, const ProjectionSourceBatchReadRequest& request) {
    SessionDiagnostics refused = validate(session, request);
    if (!refused.empty()) return Err{std::move(refused)};

    // Only metric columns go to hydration; multiscale levels are read as they stand. Two queries
    // for the same column add two refs.
    std::vector<ResolvedMetricRef> refs;
    for (const ProjectionSourceReadQuery& query : request.queries) {
        if (query.source_kind == kMultiscaleSourceKind) continue;
        const SourceKind kind = *parse_source_kind(trimmed(query.source_kind));  // validated
        refs.push_back({query.log_handle, kind, std::string(trimmed(query.key))});
    }
    // Must precede the layout loop, since resolve refuses a column whose values are still missing.
    auto hydrated = session.hydrate_deferred_sw2_v4_sources(refs);
    if (!hydrated) return refuse("sw2_v4_hydration_failed", std::move(hydrated).error());

    // Layout: every byte range is known before any payload byte is written.
    ProjectionSourceBatchPackedDirectory directory;
    directory.results.reserve(request.queries.size());
    std::vector<ResolvedSource> sources;
    sources.reserve(request.queries.size());
    uint64_t cursor = 0;
    for (const ProjectionSourceReadQuery& query : request.queries) {
        auto source = resolve(session, query);
        if (!source) return refuse(kPackingCode, std::move(source).error());
        ProjectionSourcePackedReadResult entry;
        // The fields are echoed untrimmed, so a query sent as " q1 " is answered as " q1 "
        // although it was checked as "q1".
        entry.query_id = query.query_id;
        entry.log_handle = query.log_handle;
        entry.source_kind = query.source_kind;
        entry.key = query.key;
        entry.level_id = query.level_id;
        entry.storage_mode = std::string(source->storage_mode);
        if (source->metadata != nullptr) entry.metadata = *source->metadata;
        std::array<std::optional<ProjectionNumericByteRange>, 4> ranges;
        for (std::size_t i = 0; i < 4; ++i) {
            if (source->buffers[i] == nullptr) continue;
            auto range = place(*source->buffers[i], cursor);
            if (!range) return refuse(kPackingCode, std::move(range).error());
            ranges[i] = std::move(*range);
        }
        // The values range is mandatory in the entry, whereas the other three stay empty when
        // their buffer is null.
        entry.values = std::move(*ranges[0]);
        entry.indexes = std::move(ranges[1]);
        entry.timestamps = std::move(ranges[2]);
        entry.row_indexes = std::move(ranges[3]);
        directory.results.push_back(std::move(entry));
        // Kept until the copy loop, so that buffers made for this answer outlive the layout pass.
        sources.push_back(*source);
    }
    const uint64_t payload_length = cursor;

    auto directory_bytes = json::portable_binary::encode_value(json::encode_value(directory));
    if (!directory_bytes) {
        return refuse(kPackingCode, "Projection source directory encoding failed: " + directory_bytes.error());
    }
    const uint64_t n = directory_bytes->size();
    // The header stores the directory length in 32 bits, so a longer one could not be described.
    if (n > std::numeric_limits<uint32_t>::max()) {
        return refuse(kPackingCode, "Projection source directory exceeds the packed transport limit");
    }
    // Adds the 32 header bytes and rounds up to 8 in one step: n = 10 gives 49 & ~7 = 48, the same
    // as 42 rounded up.
    const uint64_t payload_offset = (n + 39) & ~uint64_t{7};
    if (payload_offset > kMax - payload_length) return refuse(kPackingCode, "Projection source envelope size overflow");
    const uint64_t total = payload_offset + payload_length;
    std::vector<uint8_t> envelope;
    // Sizes are computed in 64 bits, but the casts below narrow to size_t, which would cut the
    // value short on a 32-bit target.
    if (total > std::numeric_limits<std::size_t>::max() || total > envelope.max_size()) {
        return refuse(kPackingCode, "Projection source envelope allocation failed (" + std::to_string(total) +
                                        " bytes): larger than the address space");
    }
    envelope.reserve(static_cast<std::size_t>(total));

    // The writes up to the directory must total 32 bytes (8 + 4 + 4 + 8 + 8), the figure built
    // into payload_offset.
    envelope.insert(envelope.end(), kProjectionSourceEnvelopeMagic.begin(), kProjectionSourceEnvelopeMagic.end());
    put_u32(envelope, kProjectionSourceEnvelopeVersion);
    put_u32(envelope, static_cast<uint32_t>(n));
    put_u64(envelope, payload_offset);
    put_u64(envelope, payload_length);
    envelope.insert(envelope.end(), directory_bytes->begin(), directory_bytes->end());
    envelope.resize(static_cast<std::size_t>(payload_offset), 0);
    for (const ResolvedSource& source : sources) {
        for (const TypedBuffer* buffer : source.buffers) {
            if (buffer == nullptr) continue;
            // Rounds the position in the envelope, not in the payload. Both give the same gaps
            // because the payload starts on a multiple of 8. This has to come before the
            // empty-buffer test, or the final size could fall short of the announced payload
            // length.
            envelope.resize((envelope.size() + 7) & ~std::size_t{7}, 0);
            const std::size_t bytes = buffer->size() * portable_state::scalar_width(buffer->type());
            if (bytes == 0) continue;
            const uint8_t* data = buffer->storage()->data();
            envelope.insert(envelope.end(), data, data + bytes);
        }
    }
    return envelope;
}

Result<ProjectionSourceBatchReadRequest, json::Error> deserialize_projection_source_batch_read_request_value(
    json::Value value) {
    return json::decode_value<ProjectionSourceBatchReadRequest>(std::move(value));
}

Result<ProjectionSourceReadQuery, json::Error> deserialize_projection_source_read_query_value(json::Value value) {
    return json::decode_value<ProjectionSourceReadQuery>(std::move(value));
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of projection_source.hpp.
namespace tillerwise::core::json {
// The codecs named on each line match the TW_JSON_CODECS_EXTERN declaration of the same record in
// the header; change both together.
TW_JSON_CODECS(model::ProjectionSourceReadQuery, read_value);
TW_JSON_CODECS(model::ProjectionSourceBatchReadRequest, read_text, read_value);
TW_JSON_CODECS(model::ProjectionSourcePackedReadResult, to_value);
}  // namespace tillerwise::core::json
