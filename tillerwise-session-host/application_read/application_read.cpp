/*
 * Answers read requests that arrive as JSON text and leave as JSON text. The entry point parses
 * the text, checks the contract name and version, and uses the `operation` text to choose one
 * handler. Handlers defined here cover time offsets, library plans, refresh phases and the
 * automatic analysis rule; the others come from the included modules. Each handler takes the whole
 * request object and returns either a bare result, which the entry point wraps in an envelope, or
 * an error, which it passes on without one.
 */
#include "application_read/application_read.hpp"

#include "application_read/cross_log_demand.hpp"
#include "application_read/settings_policy.hpp"
#include "application_read/video_reads.hpp"
#include "application_read/value_editor.hpp"
#include "boat_color/boat_color.hpp"
#include "guided_race_workspace/guided_race_workspace.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "library_management/library_management.hpp"
#include "log_edit/log_alignment.hpp"
#include "log_edit/log_field_merge.hpp"
#include "library_management/library_query.hpp"
#include "tuning_workspace/tuning_reads.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace tillerwise::host::application_read::detail {

// The typed form of a library plan request. It sits in a named namespace because the
// RecordContract specialisation below, in another namespace, has to name it.
struct LibraryPlanRequest {
    std::string action;
    std::vector<std::string> item_ids;
    std::vector<library_management::LibraryRecordEvidence> records;
    std::map<std::string, std::string> fields;
};

}  // namespace tillerwise::host::application_read::detail

namespace tillerwise::core::json {

// Maps JSON names to members for decode_value, so it must be declared before
// library_management_plan uses it. A new member of the struct needs an entry here to be read from
// a request. Of the four entries, `fields` alone is marked as defaulted.
template <>
struct RecordContract<host::application_read::detail::LibraryPlanRequest> {
    using T = host::application_read::detail::LibraryPlanRequest;
    static constexpr std::string_view name = "LibraryManagementPlanRead";
    static constexpr auto fields =
        std::make_tuple(field("action", &T::action), field("itemIds", &T::item_ids), field("records", &T::records),
                        field("fields", &T::fields).defaulted());
};

}  // namespace tillerwise::core::json

namespace tillerwise::host::application_read {

namespace json = core::json;
using detail::LibraryPlanRequest;

namespace {

// One row of the table below. Both views refer to string literals, so rows own nothing.
struct RefreshKeyPhase {
    std::string_view key;
    std::string_view phase;
};

// The window refresh keys of the main window and the phase each refreshes in.
constexpr RefreshKeyPhase kRefreshPhases[] = {
    {"track", "interactive-primary"},  {"graph", "settled-analysis"},    {"video", "settled-secondary"},
    {"tuning", "settled-secondary"},   {"compass", "settled-secondary"}, {"polar", "settled-secondary"},
    {"xy", "settled-secondary"},       {"boxplot", "settled-secondary"}, {"distribution", "settled-secondary"},
    {"table", "settled-secondary"},    {"segments", "settled-secondary"}, {"boat", "settled-secondary"},
    {"start", "settled-secondary"},    {"buttons", "settled-secondary"}, {"maneuvers", "settled-secondary"},
};

using ReadResult = core::Result<json::Value>;

// Parses the text typed for an offset and answers with `offsetMs`. A missing `value` and one that
// is not text give the same error.
ReadResult log_time_offset(const json::Value& request) {
    const json::Value* value = request.find("value");
    if (value == nullptr || !value->is_string()) return core::err("log-time-offset needs a text `value`");
    auto offset = library_management::parse_time_offset(value->as_string());
    // Two layers are unpacked here: the outer result says whether parsing failed, the inner
    // optional whether there is an offset at all. Failure is an error, while no offset is a valid
    // answer with a null `offsetMs`.
    if (!offset) return core::err(std::move(offset).error());
    json::Value out = json::Value::object();
    out.set("offsetMs", *offset ? json::Value::floating(**offset) : json::Value());
    return out;
}

ReadResult library_management_plan(const json::Value& request) {
    json::Value fields = request;
    // The envelope members are not part of LibraryPlanRequest, so they are removed before
    // decoding. This works on a copy because the request is const. Other members stay, so the
    // decoder still sees them.
    std::erase_if(fields.members(), [](const json::Member& m) {
        return m.first == "contractName" || m.first == "contractVersion" || m.first == "operation";
    });
    auto decoded = json::decode_value<LibraryPlanRequest>(std::move(fields));
    if (!decoded) return core::err(decoded.error().text());
    auto plan = library_management::plan(decoded->action, decoded->item_ids, decoded->records, decoded->fields);
    if (!plan) return core::err(std::move(plan).error());
    return json::encode_value(*plan);
}

// Answers with a map from window key to phase. A missing or null `keys` means the whole table,
// whereas an empty list gives an empty map. For example, ["track", "graph"] gives
// "interactive-primary" and "settled-analysis".
ReadResult refresh_policy(const json::Value& request) {
    // These views borrow their text from the table or the request, both of which outlive this
    // call.
    std::vector<std::string_view> keys;
    const json::Value* wanted = request.find("keys");
    if (wanted == nullptr || wanted->is_null()) {
        for (const RefreshKeyPhase& row : kRefreshPhases) keys.push_back(row.key);
    } else if (!wanted->is_array()) {
        return core::err("refresh-policy `keys` must be a list of window refresh keys");
    } else {
        for (const json::Value& key : wanted->as_array()) {
            if (!key.is_string()) return core::err("refresh-policy `keys` must be a list of window refresh keys");
            keys.push_back(key.as_string());
        }
    }
    json::Value phases = json::Value::object();
    for (std::string_view key : keys) {
        const auto* row = std::find_if(std::begin(kRefreshPhases), std::end(kRefreshPhases),
                                       [&](const RefreshKeyPhase& r) { return r.key == key; });
        // One unknown key refuses the whole request, so a caller never gets a partial map. A
        // repeated key is harmless, because it finds the same phase again.
        if (row == std::end(kRefreshPhases)) return core::err("unknown window refresh key " + std::string(key));
        phases.set(std::string(key), json::Value::string(std::string(row->phase)));
    }
    json::Value out = json::Value::object();
    out.set("phases", std::move(phases));
    return out;
}

// Whether automatic analysis may run now: not while an application operation (the snapshot's
// `applicationSession.operation`, passed as `applicationOperation`) is in a phase before its end.
ReadResult analysis_work_policy(const json::Value& request) {
    const json::Value* operation = request.find("applicationOperation");
    // Absent and null both mean that no operation exists. Any other value that is not an object is
    // refused, so it cannot be taken for an idle application.
    if (operation != nullptr && !operation->is_null() && !operation->is_object()) {
        return core::err("analysis-work-policy `applicationOperation` must be an application operation or null");
    }
    const json::Value* phase = operation != nullptr && operation->is_object() ? operation->find("phase") : nullptr;
    const json::Value* id = operation != nullptr && operation->is_object() ? operation->find("operationId") : nullptr;
    // A phase that is missing or not text becomes "", which matches none of the end phases below,
    // so such an operation counts as running.
    const std::string_view p = phase != nullptr && phase->is_string() ? std::string_view(phase->as_string()) : "";
    // Tests for the three end phases, not for the active ones, so a phase name unknown here blocks
    // automatic analysis. Phase "failed" allows it; phase "loading" with id "a1" forbids it and
    // reports "a1".
    const bool running = operation != nullptr && operation->is_object() && p != "completed" && p != "cancelled" && p != "failed";
    json::Value out = json::Value::object();
    out.set("automaticAnalysisAllowed", json::Value::boolean(!running));
    // The id names the operation that blocks analysis, so it is null once that operation has
    // ended, even if the request carried one.
    out.set("operationId", running && id != nullptr && id->is_string() ? json::Value::string(id->as_string()) : json::Value());
    return out;
}

}  // namespace

// Checks run from the outside in: valid JSON, an object, the contract, then the operation. Each
// later step relies on the earlier ones, as `find` is called only once the value is known to be an
// object.
core::Result<std::string> application_read_json(std::string_view request_text) {
    auto parsed = json::parse(request_text);
    if (!parsed) return core::err("application read request is invalid: " + parsed.error().text());
    const json::Value& request = *parsed;
    if (!request.is_object()) return core::err(std::string("application read request must be a JSON object"));
    const json::Value* name = request.find("contractName");
    const json::Value* version = request.find("contractVersion");
    // The kind is tested before as_unsigned reads the number, so a version sent as text is refused
    // even when its digits match.
    if (name == nullptr || name->as_string() != kRequestContractName || version == nullptr ||
        version->kind() != json::Value::Kind::unsigned_integer || version->as_unsigned() != kContractVersion) {
        return core::err(std::string("application read request contract is incompatible"));
    }
    const json::Value* operation = request.find("operation");
    if (operation == nullptr || !operation->is_string()) {
        return core::err(std::string("application read request lacks its `operation`"));
    }
    // A reference into the parsed request, used again for the answer's `operation`, so `parsed`
    // has to stay alive and unchanged until then.
    const std::string& op = operation->as_string();
    // Only the handler of the matching name runs, and names must match exactly, including case.
    // The last arm wraps its error in ReadResult so that it has the type the handlers return. A
    // new operation needs its own arm before that one.
    ReadResult result = op == "log-time-offset"           ? log_time_offset(request)
                        : op == "analysis-work-policy"    ? analysis_work_policy(request)
                        : op == "library-management-plan" ? library_management_plan(request)
                        : op == "refresh-policy"          ? refresh_policy(request)
                        : op == "cross-log-demand"        ? cross_log_demand(request)
                        : op == "library-query"           ? library_management::library_query(request)
                        : op == "library-selection"       ? library_management::library_selection(request)
                        : op == "settings-edit-policy"    ? settings_edit_policy(request)
                        : op == "settings-policy"         ? settings_policy(request)
                        : op == "tuning-log-eligibility"  ? tuning_workspace::log_eligibility(request)
                        : op == "tuning-workspace"        ? tuning_workspace::workspace_action(request)
                        : op == "tuning-source-resolution" ? tuning_workspace::source_resolution(request)
                        : op == "guided-race-workspace"   ? guided_race_workspace::workspace_action(request)
                        : op == "video-media"             ? video_media(request)
                        : op == "video-playback"          ? video_playback(request)
                        : op == "video-range-history"     ? video_range_history(request)
                        : op == "value-editor"            ? value_editor(request)
                        : op == "log-alignment"           ? log_edit::log_alignment(request)
                        : op == "log-field-merge"         ? log_edit::log_field_merge(request)
                        : op == "boat-color-style"        ? core::boat_color::style(request)
                                                          : ReadResult(core::err("unknown application read operation " + op));
    if (!result) return core::err(std::move(result).error());
    // Built only after the error check, since it moves the handler's value out of `result`.
    // Repeating the operation name lets the caller tell which read this answers.
    json::Value answer = json::Value::ordered_object({
        {"contractName", json::Value::string(std::string(kResultContractName))},
        {"contractVersion", json::Value::unsigned_integer(kContractVersion)},
        {"operation", json::Value::string(op)},
        {"result", std::move(*result)},
    });
    return json::to_text(answer);
}

}  // namespace tillerwise::host::application_read
