#pragma once
// The cross-log kernel: per-log leg progress ("toturn", "currentlegsailed", "vmc") and the
// fleet comparison on one common timeline ("dtl", "ttl", "leader", "rank"), every row of
// every open log, as float32 columns with NaN for "no value".

#include "base/result.hpp"
#include "crosslog/request.hpp"
#include "crosslog/response.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::crosslog {

// The caller's timeline-cache slot (the session's analysis cache); only the kernel reads and
// writes what it holds.
using TimelineCacheSlot = std::shared_ptr<const void>;

// Without a session: no cache slot and an empty cache key.
Result<CrossLogDerivedPackedResponse> compute_crosslog_derived_packed(CrossLogDerivedPackedRequest request);

// The kernel body: fails only with the message of the first entry that does not decode.
Result<CrossLogDerivedPackedResponse> run_crosslog_kernel(CrossLogDerivedPackedRequest request,
                                                          TimelineCacheSlot* cache_slot, std::string_view cache_key);

// One log's inputs as columns: the entry's id, length, race flag and start are read, its
// column ranges are not. Each dense column holds at least the entry's length of values (NaN
// for none); each change series its rows and at least a value for each.
struct CrossLogEntryColumns {
    struct Series {
        std::vector<int32_t> rows;
        std::vector<double> values;
    };
    CurrentLegEntryRequest entry;
    std::vector<double> ts, x, y, updistabs;
    std::optional<Series> leg, leg_kind;
    // A dense column read in place: a non-empty view stands for the vector of its name. Its
    // values are as the vector's would be; `stored_owners` keep their storage alive.
    std::span<const double> stored_ts, stored_x, stored_y, stored_updistabs;
    // x, y and updistabs stored as f32, read in place where their f64 views are empty: each value
    // reads as the vector's would (NaN where not finite).
    std::span<const float> stored_x_f32, stored_y_f32, stored_updistabs_f32;
    std::vector<std::shared_ptr<const void>> stored_owners;
};
// Reads log `k`'s inputs.
using CrossLogEntryReader = std::function<Result<CrossLogEntryColumns>(std::size_t k)>;

// One open log's seven output columns as the packed ones read back: +0 for a zero, NaN where
// the value is not finite.
struct CrossLogOutputColumns {
    std::string log_id;
    std::vector<float> toturn, currentlegsailed, vmc, dtl, ttl, leader, rank;
};
struct CrossLogColumnsResponse {
    CrossLogDerivedProfile profile;
    std::vector<CrossLogOutputColumns> outputs;  // the open list's order
};
// The kernel body over `count` logs read by `read` in turn, in place of the request's entries
// and bytes, each log's inputs moved into the kernel before the next is read; the outputs handed
// over as columns. A log whose columns fail the checks of the packed form, or a reading failure,
// ends it with that message.
Result<CrossLogColumnsResponse> run_crosslog_kernel_columns(CrossLogDerivedPackedRequest request, std::size_t count,
                                                            const CrossLogEntryReader& read,
                                                            TimelineCacheSlot* cache_slot,
                                                            std::string_view cache_key);

// The in-page form: the request JSON without `packedBytes` and the bytes apart; the response
// JSON without `packedBytes` and the bytes apart. A request that does not decode fails with
// the reader's text.
struct CrossLogDirectResponse {
    std::string response_json;
    std::vector<uint8_t> packed_bytes;
};
Result<CrossLogDirectResponse> compute_crosslog_derived_packed_direct(std::string_view request_json,
                                                                      std::span<const uint8_t> packed_bytes);

// The response as JSON text without its packed bytes.
std::string crosslog_response_json_without_bytes(const CrossLogDerivedPackedResponse& response);

}  // namespace tillerwise::core::crosslog
