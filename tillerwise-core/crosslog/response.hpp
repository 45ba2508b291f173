/*
 * Carries the kernel's results back as a profile, a list of per-log outputs and the one byte
 * vector that those outputs point into. An output holds no samples itself: its column refs reuse
 * the request's CrossLogByteRange to locate them in `packed_bytes`, so outputs and bytes have to
 * travel together. Callers in C++ can split a response with `into_parts`, while the contracts
 * below serve the JSON form. The column order is stated three times, in the output struct, in
 * `kOutputKeys` and in the output's contract, and the three agree.
 */
#pragma once
// The cross-log kernel's response: one output record per open log whose seven float32 columns
// are slices of one packed byte buffer, and the profile of the call.

#include "crosslog/request.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tillerwise::core::crosslog {

// Together with the revision string below, this is the default of the matching profile field, so a
// default-constructed profile already identifies its schema and kernel.
inline constexpr uint32_t kProfileSchemaVersion = 3;
inline constexpr std::string_view kKernelRevision = "crosslog_interpolated_progress_v3";

// The element type is preset, which leaves the position and length to be filled in. A float32
// takes 4 bytes, so a column of 100 values needs a byte_length of 400.
struct CrossLogOutputColumnRef {
    std::string type{"float32"};
    CrossLogByteRange bytes;
    uint64_t length = 0;
};

// Ties one log's id and row count to its columns. The column members follow the order of
// `kOutputKeys`; keep both in step when adding or moving a column, along with the contract.
struct CrossLogDerivedOutput {
    std::string log_id;
    uint32_t row_count = 0;
    CrossLogOutputColumnRef toturn, currentlegsailed, vmc, dtl, ttl, leader, rank;
};

// Starts with zero timings and counters, so a stage that never reports reads as 0. The struct only
// stores figures: totals and remainders are not derived from the other members and must be set by
// the code that fills the profile.
struct CrossLogDerivedProfile {
    uint32_t profile_schema_version = kProfileSchemaVersion;
    std::string kernel_revision{kKernelRevision};
    std::string profiling_mode{"summary"};
    bool native = true;
    double core_ms = 0;
    double decode_entries_ms = 0, request_setup_ms = 0, align_fleet_ms = 0, current_leg_ms = 0,
           fleet_leg_lengths_ms = 0, output_init_ms = 0, overlap_check_ms = 0, sample_cache_ms = 0,
           driver_select_ms = 0, driver_loop_ms = 0, ttl_sort_ms = 0, ttl_fill_ms = 0, output_pack_ms = 0;
    // Stored separately from the stage timings above, so a new stage timing does not enter either
    // figure by itself.
    double core_accounted_ms = 0;
    double core_unattributed_ms = 0;
    // Optional, unlike the timings above, so that a step that was not measured stays distinct from
    // one that took 0 ms. The two loop figures on the next line follow the same rule.
    std::optional<double> driver_resolve_ms, driver_sort_ms, driver_rank_ms, driver_leader_ms, driver_output_write_ms;
    std::optional<double> driver_loop_accounted_ms, driver_loop_unattributed_ms;
    uint32_t open_logs = 0, total_samples = 0, cache_samples = 0, driver_samples = 0, terminal_held_samples = 0,
             temporal_range_skips = 0, temporal_gap_skips = 0, single_resolved_samples = 0,
             multi_resolved_samples = 0, ttl_leader_samples = 0, ttl_reference_legs = 0, ttl_pending_samples = 0,
             ttl_written = 0;
    bool has_temporal_overlap = false;
    std::string skip_reason;
    bool timeline_cache_hit = false;
    uint64_t timeline_cache_retained_bytes = 0;
    uint64_t input_bytes = 0;
    uint64_t returned_bytes = 0;
};

// The column ranges inside `outputs` are valid only against the `packed_bytes` of the same
// response; replacing or reordering the bytes means rewriting those ranges.
struct CrossLogDerivedPackedResponse {
    CrossLogDerivedProfile profile;
    std::string transport_mode{"packed"};
    std::string parse_mode{"crosslog-derived"};
    std::vector<CrossLogDerivedOutput> outputs;
    std::vector<uint8_t> packed_bytes;

    // (outputs, packed bytes, profile); the transport and parse modes are dropped.
    std::tuple<std::vector<CrossLogDerivedOutput>, std::vector<uint8_t>, CrossLogDerivedProfile> into_parts() && {
        // The members are moved, so the response must not be read afterwards. The ranges in
        // `outputs` are offsets and not pointers, so they still fit the byte vector at its new
        // place. The tuple puts the profile last although the struct declares it first.
        return {std::move(outputs), std::move(packed_bytes), std::move(profile)};
    }
};

// The seven output keys in packing order.
inline constexpr std::string_view kOutputKeys[7] = {"toturn", "currentlegsailed", "vmc", "dtl",
                                                     "ttl",    "leader",           "rank"};

}  // namespace tillerwise::core::crosslog

namespace tillerwise::core::json {

template <>
struct RecordContract<crosslog::CrossLogOutputColumnRef> {
    using T = crosslog::CrossLogOutputColumnRef;
    static constexpr std::string_view name = "CrossLogOutputColumnRef";
    static constexpr auto fields =
        std::make_tuple(field("type", &T::type), field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<crosslog::CrossLogDerivedOutput> {
    using T = crosslog::CrossLogDerivedOutput;
    static constexpr std::string_view name = "CrossLogDerivedOutput";
    // These names are the keys of `kOutputKeys`, in the same order, after the id and row count.
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("rowCount", &T::row_count), field("toturn", &T::toturn),
        field("currentlegsailed", &T::currentlegsailed), field("vmc", &T::vmc), field("dtl", &T::dtl),
        field("ttl", &T::ttl), field("leader", &T::leader), field("rank", &T::rank));
};

template <>
struct RecordContract<crosslog::CrossLogDerivedProfile> {
    using T = crosslog::CrossLogDerivedProfile;
    static constexpr std::string_view name = "CrossLogDerivedProfile";
    // Follows the declaration order of the struct. A member added to the profile stays out of the
    // JSON until it is paired here, and the optional timings need no separate treatment in this
    // list.
    static constexpr auto fields = std::make_tuple(
        field("profileSchemaVersion", &T::profile_schema_version), field("kernelRevision", &T::kernel_revision),
        field("profilingMode", &T::profiling_mode), field("native", &T::native), field("coreMs", &T::core_ms),
        field("decodeEntriesMs", &T::decode_entries_ms), field("requestSetupMs", &T::request_setup_ms),
        field("alignFleetMs", &T::align_fleet_ms), field("currentLegMs", &T::current_leg_ms),
        field("fleetLegLengthsMs", &T::fleet_leg_lengths_ms), field("outputInitMs", &T::output_init_ms),
        field("overlapCheckMs", &T::overlap_check_ms), field("sampleCacheMs", &T::sample_cache_ms),
        field("driverSelectMs", &T::driver_select_ms), field("driverLoopMs", &T::driver_loop_ms),
        field("ttlSortMs", &T::ttl_sort_ms), field("ttlFillMs", &T::ttl_fill_ms),
        field("outputPackMs", &T::output_pack_ms), field("coreAccountedMs", &T::core_accounted_ms),
        field("coreUnattributedMs", &T::core_unattributed_ms), field("driverResolveMs", &T::driver_resolve_ms),
        field("driverSortMs", &T::driver_sort_ms), field("driverRankMs", &T::driver_rank_ms),
        field("driverLeaderMs", &T::driver_leader_ms), field("driverOutputWriteMs", &T::driver_output_write_ms),
        field("driverLoopAccountedMs", &T::driver_loop_accounted_ms),
        field("driverLoopUnattributedMs", &T::driver_loop_unattributed_ms), field("openLogs", &T::open_logs),
        field("totalSamples", &T::total_samples), field("cacheSamples", &T::cache_samples),
        field("driverSamples", &T::driver_samples), field("terminalHeldSamples", &T::terminal_held_samples),
        field("temporalRangeSkips", &T::temporal_range_skips), field("temporalGapSkips", &T::temporal_gap_skips),
        field("singleResolvedSamples", &T::single_resolved_samples),
        field("multiResolvedSamples", &T::multi_resolved_samples), field("ttlLeaderSamples", &T::ttl_leader_samples),
        field("ttlReferenceLegs", &T::ttl_reference_legs), field("ttlPendingSamples", &T::ttl_pending_samples),
        field("ttlWritten", &T::ttl_written), field("hasTemporalOverlap", &T::has_temporal_overlap),
        field("skipReason", &T::skip_reason), field("timelineCacheHit", &T::timeline_cache_hit),
        field("timelineCacheRetainedBytes", &T::timeline_cache_retained_bytes),
        field("inputBytes", &T::input_bytes), field("returnedBytes", &T::returned_bytes));
};
// The profile gets its own conversion to a JSON value, so it can be passed on without the rest of
// the response. The definition is in response_codecs.cpp, and the operation lists must match.
TW_JSON_CODECS_EXTERN(crosslog::CrossLogDerivedProfile, to_value);

template <>
struct RecordContract<crosslog::CrossLogDerivedPackedResponse> {
    using T = crosslog::CrossLogDerivedPackedResponse;
    static constexpr std::string_view name = "CrossLogDerivedPackedResponse";
    static constexpr auto fields = std::make_tuple(
        field("profile", &T::profile), field("transportMode", &T::transport_mode),
        field("parseMode", &T::parse_mode), field("outputs", &T::outputs), field("packedBytes", &T::packed_bytes));
};
// The whole response is read and written as text only. A further operation has to be added here
// and in response_codecs.cpp.
TW_JSON_CODECS_EXTERN(crosslog::CrossLogDerivedPackedResponse, read_text, write_text);

}  // namespace tillerwise::core::json
