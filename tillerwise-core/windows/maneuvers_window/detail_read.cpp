// The paged maneuver detail read.

#include "windows/maneuvers_window/detail_read.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

constexpr std::string_view kDetailIndexKey = "detailReadIndex";
// The keys of an "intervals" item, in the order in which they are set.
constexpr std::string_view kIntervalKeys[] = {"type",           "eventTs",         "windowStartTs",
                                              "windowEndTs",    "maneuverStartTs", "maneuverEndTs"};

// A view into the log's own array, valid only while that dataset stays as it is. Missing data, a
// missing key or a value of the wrong kind gives an empty span, so such a log reads as zero items
// and not as an error.
std::span<const json::Value> detail_dataset_array(const ResidentLeanLog& log, std::string_view key) {
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return {};
    const json::Value* v = log.maneuver_data->find(key);
    if (v == nullptr || !v->is_array()) return {};
    return v->as_array();
}

// Which events the SailGP mode filter keeps. The filter sees small stand-ins carrying the keys
// it reads and their position, so the stored events are never copied.
std::vector<bool> sailgp_kept(const ResidentLeanLog& log, std::span<const json::Value> events,
                              const ManeuverSailGpFilterConfig& filter) {
    // All entries start equal: true for a default filter, which keeps everything, else false. That
    // is why looking at the first one below is enough to skip the filtering, once the empty case
    // is ruled out.
    std::vector<bool> kept(events.size(), filter == ManeuverSailGpFilterConfig{});
    if (kept.empty() || kept.front()) return kept;
    std::vector<json::Value> stand_ins;
    stand_ins.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        json::Value s = json::Value::object();
        for (std::string_view key : {"type", "eventTs", "htwTs", "maneuverStartTs", "maneuverEndTs"}) {
            if (const json::Value* v = events[i].is_object() ? events[i].find(key) : nullptr) s.set(std::string(key), *v);
        }
        s.set(std::string(kDetailIndexKey), json::Value::unsigned_integer(i));
        stand_ins.push_back(std::move(s));
    }
    for (const json::Value& s : filter_maneuvers_by_sailgp_mode(log, stand_ins, filter)) {
        const json::Value* index = s.find(kDetailIndexKey);
        if (index != nullptr && index->as_unsigned() < kept.size()) kept[index->as_unsigned()] = true;
    }
    return kept;
}

// The fallback is used only when the first key is absent. A first key that is present but not a
// number, such as null, gives nullptr without trying the fallback.
const json::Value* detail_number_member(const json::Value& item, std::string_view key, std::string_view fallback) {
    if (!item.is_object()) return nullptr;
    const json::Value* v = item.find(key);
    if (v == nullptr) v = item.find(fallback);
    return v != nullptr && v->is_number() ? v : nullptr;
}

// Exact, case-sensitive comparison. An empty list lets everything through, even items without a
// type; with a list, those are dropped.
bool detail_type_matches(const json::Value& item, const std::vector<std::string>& types) {
    if (types.empty()) return true;
    const json::Value* type = item.is_object() ? item.find("type") : nullptr;
    if (type == nullptr || !type->is_string()) return false;
    return std::find(types.begin(), types.end(), type->as_string()) != types.end();
}

bool detail_time_matches(const json::Value& item, const ManeuverDetailReadRequest& r, bool intervals) {
    // Intervals match when they overlap the range, ends included. For 1000 to 2000, a window of
    // 500 to 1000 stays and one of 2001 to 2500 goes. An item lacking either end is dropped even
    // when the request sets no bounds.
    if (intervals) {
        const json::Value* start = detail_number_member(item, "windowStartTs", "maneuverStartTs");
        const json::Value* end = detail_number_member(item, "windowEndTs", "maneuverEndTs");
        if (start == nullptr || end == nullptr) return false;
        return (!r.from_ts_ms || end->to_double() >= *r.from_ts_ms) && (!r.to_ts_ms || start->to_double() <= *r.to_ts_ms);
    }
    // Without bounds an item needs no time at all, so this test must come before the time is
    // looked up. With a bound, an item without a numeric time is dropped.
    if (!r.from_ts_ms && !r.to_ts_ms) return true;
    const json::Value* t = detail_number_member(item, "eventTs", "htwTs");
    if (t == nullptr) return false;
    return (!r.from_ts_ms || t->to_double() >= *r.from_ts_ms) && (!r.to_ts_ms || t->to_double() <= *r.to_ts_ms);
}

// The result has all six keys, with null for those the event lacks. The time filter may have used
// maneuverStartTs in place of an absent windowStartTs; the item still shows windowStartTs as null.
json::Value detail_interval_item(const json::Value& event) {
    json::Value out = json::Value::object();
    for (std::string_view key : kIntervalKeys) {
        const json::Value* v = event.is_object() ? event.find(key) : nullptr;
        out.set(std::string(key), v != nullptr ? *v : json::Value());
    }
    return out;
}

}  // namespace

// The checks run from the log lookup to the kind, and the first failure ends the read. The log
// comes first because the identity and revision are compared with it.
Result<ManeuverDetailReadResult, SessionDiagnostic> read_maneuver_detail_v1(const CoreSession& session,
                                                                          const ManeuverDetailReadRequest& request) {
    const ResidentLeanLog* log = session.log(request.log_handle);
    if (log == nullptr) return Err{SessionDiagnostic::error("maneuver_detail_log", "Unknown maneuver log handle")};
    // Identity and revision must both equal the log's current ones, so that a reader never joins
    // pages from two states of the dataset. A wrong contract name or version gives the same error
    // code.
    if (request.contract_name != kManeuverDetailReadRequestContract || request.contract_version != 1 ||
        request.resident_identity != log->handle_text || request.maneuver_revision != log->maneuver_revision) {
        return Err{SessionDiagnostic::error("maneuver_detail_stale", "Maneuver detail read identity or revision is stale")};
    }
    // Finiteness is tested apart from the order because a NaN bound would make the > comparison
    // false and so pass as ordered. Equal bounds are accepted and select a single instant.
    const bool finite_bounds = (!request.from_ts_ms || std::isfinite(*request.from_ts_ms)) &&
                               (!request.to_ts_ms || std::isfinite(*request.to_ts_ms));
    if (!finite_bounds || (request.from_ts_ms && request.to_ts_ms && *request.from_ts_ms > *request.to_ts_ms)) {
        return Err{SessionDiagnostic::error("maneuver_detail_range",
                                            "Maneuver detail time bounds must be finite and ordered")};
    }
    // Trimming serves only to find blank entries. Matching later uses the text as sent, spaces
    // included.
    for (const std::string& type : request.types) {
        if (text::trim_unicode_whitespace(type).empty()) {
            return Err{SessionDiagnostic::error("maneuver_detail_types", "Maneuver detail types must be non-empty")};
        }
    }
    const bool intervals = request.kind == "intervals";
    std::span<const json::Value> source;
    std::vector<bool> kept;
    if (request.kind == "events" || intervals) {
        source = detail_dataset_array(*log, "events");
        kept = sailgp_kept(*log, source, request.sail_gp_filter);
    } else if (request.kind == "diagnostics") {
        source = detail_dataset_array(*log, "candidateDiagnostics");
        // The SailGP filter does not apply to diagnostics. The list still needs one entry per
        // item, as the loop below indexes it for every kind.
        kept.assign(source.size(), true);
    } else {
        return Err{SessionDiagnostic::error("maneuver_detail_kind", "Unsupported maneuver detail kind")};
    }

    ManeuverDetailReadResult result;
    result.log_handle = request.log_handle;
    result.resident_identity = log->handle_text;
    result.maneuver_revision = request.maneuver_revision;
    result.kind = request.kind;
    // Collects positions, not items, so that only the items of the requested page are copied.
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (kept[i] && detail_type_matches(source[i], request.types) && detail_time_matches(source[i], request, intervals)) {
            matching.push_back(i);
        }
    }
    result.total = matching.size();
    // Clamping the offset first keeps the subtraction below from wrapping, and taking the smaller
    // of page and remainder keeps the sum within total. With 2500 matches, offset 1000 and limit 0
    // give 1000 to 2000, offset 2000 gives 2000 to 2500, and offset 9999 gives an empty page.
    const uint64_t start = std::min<uint64_t>(request.offset, result.total);
    const uint64_t page = request.limit == 0 ? kManeuverDetailDefaultPage : std::min(request.limit, kManeuverDetailMaxPage);
    const uint64_t end = start + std::min(page, result.total - start);
    result.items.reserve(end - start);
    for (uint64_t k = start; k < end; ++k) {
        const json::Value& item = source[matching[k]];
        result.items.push_back(intervals ? detail_interval_item(item) : item);
    }
    // Left unset on the last page, which tells the reader to stop.
    if (end < result.total) result.next_offset = end;
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of detail_read.hpp.
namespace tillerwise::core::json {
// The operations named here match those that the header declares extern for each record.
TW_JSON_CODECS(windows::ManeuverDetailReadRequest, read_value);
TW_JSON_CODECS(windows::ManeuverDetailReadResult, to_value, binary);
}  // namespace tillerwise::core::json
