/*
 * Defines a read that hands out a log's matching items page by page, with the JSON contracts of
 * its request and result. The reader sends back next_offset as the next offset, with the rest of
 * the request unchanged, until a result comes without one. Nothing is remembered between pages:
 * each call filters the dataset again, so changing a filter midway shifts what an offset points
 * to.
 */
#pragma once
// Paged reads of one log's stored maneuver dataset: its events, the events reduced to their
// time intervals, or the side-change candidate diagnostics, filtered by type and time, for the
// resident identity and maneuver revision that the reader saw.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "windows/maneuver_sailgp_filter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kManeuverDetailReadRequestContract = "TillerwiseManeuverDetailReadRequest";
inline constexpr std::string_view kManeuverDetailReadResultContract = "TillerwiseManeuverDetailReadResult";
inline constexpr uint64_t kManeuverDetailDefaultPage = 1000;
// A larger limit is cut down, not refused: asking for 50000 gives at most 10000 items and a
// next_offset if more remain.
inline constexpr uint64_t kManeuverDetailMaxPage = 10000;

struct ManeuverDetailReadRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    uint64_t log_handle = 0;
    // Must equal the log's handle_text, and maneuver_revision the log's own revision, not one of
    // the session's.
    std::string resident_identity;
    uint64_t maneuver_revision = 0;
    std::string kind;  // "events", "intervals" or "diagnostics"
    std::vector<std::string> types;
    // Milliseconds, both ends included; an unset bound leaves that side open. Events and
    // diagnostics are tested by one time, intervals by overlap.
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    // Counts matching items, not positions in the stored array.
    uint64_t offset = 0;
    uint64_t limit = 0;  // 0: the default page
    // As constructed by default it keeps every event. It has no effect on the kind "diagnostics".
    ManeuverSailGpFilterConfig sail_gp_filter;
    friend bool operator==(const ManeuverDetailReadRequest&, const ManeuverDetailReadRequest&) = default;
};

struct ManeuverDetailReadResult {
    std::string contract_name{kManeuverDetailReadResultContract};
    uint32_t contract_version = 1;
    uint64_t log_handle = 0;
    std::string resident_identity;
    uint64_t maneuver_revision = 0;
    std::string kind;
    // All matches after filtering, not the size of this page.
    uint64_t total = 0;
    std::optional<uint64_t> next_offset;
    // Copies of the stored items, or newly built objects for "intervals".
    std::vector<json::Value> items;
    // Stays empty in a successful read, since a failing check comes back as the error of the
    // Result.
    diagnostics::SessionDiagnostics diagnostics;
};

// One page, or the first failing check's single diagnostic. Reads only.
Result<ManeuverDetailReadResult, diagnostics::SessionDiagnostic> read_maneuver_detail_v1(
    const model::CoreSession& session, const ManeuverDetailReadRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::ManeuverDetailReadRequest> {
    using T = windows::ManeuverDetailReadRequest;
    static constexpr std::string_view name = "ManeuverDetailReadRequest";
    // A request without offset and limit gets 0 for both, which reads the first page at the
    // default size.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandle", &T::log_handle), field("residentIdentity", &T::resident_identity),
        field("maneuverRevision", &T::maneuver_revision), field("kind", &T::kind), field("types", &T::types).defaulted(),
        field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms), field("offset", &T::offset).usize().defaulted(),
        field("limit", &T::limit).usize().defaulted(), field("sailGpFilter", &T::sail_gp_filter).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::ManeuverDetailReadRequest, read_value);

template <>
struct RecordContract<windows::ManeuverDetailReadResult> {
    using T = windows::ManeuverDetailReadResult;
    static constexpr std::string_view name = "ManeuverDetailReadResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandle", &T::log_handle), field("residentIdentity", &T::resident_identity),
        field("maneuverRevision", &T::maneuver_revision), field("kind", &T::kind), field("total", &T::total),
        field("nextOffset", &T::next_offset), field("items", &T::items), field("diagnostics", &T::diagnostics));
};
// The result is only written, as a JSON value or in binary form, while the request is only read.
TW_JSON_CODECS_EXTERN(windows::ManeuverDetailReadResult, to_value, binary);

}  // namespace tillerwise::core::json
