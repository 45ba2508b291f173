/*
 * Describes the kernel's input as plain structs and binds every struct to JSON through a
 * RecordContract. A request nests entries, an entry nests column refs and optional series, and a
 * column ref ends in a byte range, so the structs carry positions while the one `packed_bytes`
 * vector carries the data. The contracts pair camelCase JSON names with members. Their tuple order
 * is also the order of the array form, so moving a field changes what an array means.
 */
#pragma once
// The cross-log kernel's request: per-log entries whose input columns are slices of one packed
// byte buffer, the logs that receive outputs and the logs compared with each other. Read from a
// JSON object or from an array of the fields in declared order, at every level.

#include "json/contract.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::crosslog {

// Positions count from the start of the request's packed buffer: offset 16 with byte_length 32
// covers bytes 16 to 47. The default is an empty range at the start.
struct CrossLogByteRange {
    uint64_t offset = 0;
    uint64_t byte_length = 0;
};

struct CrossLogInputColumnRef {
    std::optional<std::string> key;
    std::string type;
    CrossLogByteRange bytes;
    uint64_t length = 0;
};

struct CrossLogSeriesRef {
    CrossLogInputColumnRef idx;
    CrossLogInputColumnRef val;
};

struct CurrentLegEntryRequest {
    std::string log_id;
    uint64_t length = 0;
    CrossLogInputColumnRef ts, x, y, updistabs;
    std::optional<CrossLogSeriesRef> leg_series;
    std::optional<CrossLogSeriesRef> leg_kind_series;
    bool is_race_log = false;
    std::optional<double> race_start_time;
};

struct CrossLogDerivedPackedRequest {
    std::vector<uint8_t> packed_bytes;
    std::vector<CurrentLegEntryRequest> entries;
    std::vector<std::string> open_log_ids;
    std::optional<std::vector<std::string>> cross_log_open_log_ids;
    std::optional<double> max_gap_ms;
    bool detailed_profiling = false;

    // The same request over `bytes` (the old buffer is released).
    CrossLogDerivedPackedRequest with_packed_bytes(std::vector<uint8_t> bytes) && {
        // The buffer is replaced before the object is moved out, so the returned request already
        // holds the new bytes. The other members are moved, not copied, and the source must not be
        // read afterwards.
        packed_bytes = std::move(bytes);
        return std::move(*this);
    }
};

}  // namespace tillerwise::core::crosslog

namespace tillerwise::core::json {

template <>
struct RecordContract<crosslog::CrossLogByteRange> {
    using T = crosslog::CrossLogByteRange;
    static constexpr std::string_view name = "CrossLogByteRange";
    // In the array form [16, 32] means offset 16 and byteLength 32.
    static constexpr auto fields = std::make_tuple(field("offset", &T::offset), field("byteLength", &T::byte_length));
};

template <>
struct RecordContract<crosslog::CrossLogInputColumnRef> {
    using T = crosslog::CrossLogInputColumnRef;
    static constexpr std::string_view name = "CrossLogInputColumnRef";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<crosslog::CrossLogSeriesRef> {
    using T = crosslog::CrossLogSeriesRef;
    static constexpr std::string_view name = "CrossLogSeriesRef";
    static constexpr auto fields = std::make_tuple(field("idx", &T::idx), field("val", &T::val));
};

template <>
struct RecordContract<crosslog::CurrentLegEntryRequest> {
    using T = crosslog::CurrentLegEntryRequest;
    static constexpr std::string_view name = "CurrentLegEntryRequest";
    // Array positions follow this tuple, so `logId` is element 0, `legSeries` element 6 and
    // `raceStartTime` element 9. Inserting a field anywhere but at the end shifts the elements
    // after it.
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("length", &T::length), field("ts", &T::ts), field("x", &T::x),
        field("y", &T::y), field("updistabs", &T::updistabs), field("legSeries", &T::leg_series),
        field("legKindSeries", &T::leg_kind_series), field("isRaceLog", &T::is_race_log).defaulted(),
        field("raceStartTime", &T::race_start_time));
};

template <>
struct RecordContract<crosslog::CrossLogDerivedPackedRequest> {
    using T = crosslog::CrossLogDerivedPackedRequest;
    static constexpr std::string_view name = "CrossLogDerivedPackedRequest";
    static constexpr auto fields = std::make_tuple(
        field("packedBytes", &T::packed_bytes).defaulted(), field("entries", &T::entries),
        field("openLogIds", &T::open_log_ids), field("crossLogOpenLogIds", &T::cross_log_open_log_ids),
        field("maxGapMs", &T::max_gap_ms), field("detailedProfiling", &T::detailed_profiling).defaulted());
};
// Keep this operation list equal to the one in request_codecs.cpp, which supplies the definitions.
TW_JSON_CODECS_EXTERN(crosslog::CrossLogDerivedPackedRequest, read_text, read_value, write_text);

}  // namespace tillerwise::core::json
