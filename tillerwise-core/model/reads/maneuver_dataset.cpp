/*
 * Turns the maneuver document kept with a log into a typed summary. The identity fields are
 * checked first, and one bad field means no summary at all. The optional sections after them are
 * read leniently: an absent one, or one of the wrong kind, leaves its default in place.
 */
#include "model/reads/maneuver_dataset.hpp"

#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::model {
namespace {

// Text of whitespace alone counts as missing, the same as a value of another kind.
std::optional<std::string> non_blank_text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim_unicode_whitespace(value->as_string());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Tests the stored kind, not the numeric value: a number held as any other kind gives none, even
// if it is whole.
std::optional<uint64_t> non_negative_integer(const json::Value* value) {
    if (value == nullptr || value->kind() != json::Value::Kind::unsigned_integer) return std::nullopt;
    return value->as_unsigned();
}

}  // namespace

std::optional<ManeuverDetectionSummary> read_maneuver_dataset_summary(const ResidentLeanLog& log) {
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return std::nullopt;
    const json::Value& data = *log.maneuver_data;
    auto key = non_blank_text(data.find("key"));
    auto wind_key = non_blank_text(data.find("windKey"));
    auto generation = non_negative_integer(data.find("generation"));
    const json::Value* updated = data.find("updatedAtMs");
    // The null tests must stay ahead of the dereferences of generation and updated in this chain.
    if (!key || !wind_key || !generation || *generation == 0 || updated == nullptr || !updated->is_number() ||
        !std::isfinite(updated->to_double())) {
        return std::nullopt;
    }

    ManeuverDetectionSummary out;
    out.log_handle = log.log_handle;
    out.log_id = log.log_id;
    out.resident_identity = log.handle_text;
    out.maneuver_revision = log.maneuver_revision;
    out.dataset_key = std::move(*key);
    out.wind_key = std::move(*wind_key);
    out.generation = *generation;
    out.updated_at_ms = updated->to_double();
    if (const json::Value* by_type = data.find("eventsByType"); by_type != nullptr && by_type->is_object()) {
        for (const json::Member& member : by_type->members()) {
            // A member that is not an array keeps its type id with a count of 0: {"a": [x, y],
            // "b": 3} gives a 2 and b 0.
            out.event_counts[member.first] = member.second.is_array() ? member.second.as_array().size() : 0;
        }
    }
    if (const json::Value* specs = data.find("typeSpecs"); specs != nullptr && specs->is_object()) {
        for (const json::Member& member : specs->members()) out.type_specs[member.first] = member.second;
    }
    // An explicit count wins over the list, even when it is 0; the list's length is used only if
    // the count is absent or not an unsigned integer.
    if (auto count = non_negative_integer(data.find("candidateDiagnosticCount"))) {
        out.candidate_diagnostic_count = *count;
    } else if (const json::Value* list = data.find("candidateDiagnostics"); list != nullptr && list->is_array()) {
        out.candidate_diagnostic_count = list->as_array().size();
    }
    if (const json::Value* counts = data.find("candidateRejectionCounts"); counts != nullptr && counts->is_object()) {
        for (const json::Member& member : counts->members()) {
            // Unlike the event counts, a reason with an unusable value is left out instead of
            // being stored as 0.
            if (auto n = non_negative_integer(&member.second)) out.candidate_rejection_counts[member.first] = *n;
        }
    }
    return out;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of maneuver_dataset.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(model::ManeuverDetectionSummary, write_text, to_value);
}  // namespace tillerwise::core::json
