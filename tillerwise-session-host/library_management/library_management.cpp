/*
 * Checks a requested edit, archive or restore of selected logs and describes it as a plan, without
 * carrying anything out. The selection is tested against the caller's records first; for an edit,
 * each raw field text is then parsed into a metadata patch, a time offset or a cleanup distance.
 * The first problem ends the call with a message, so a returned plan is valid for every selected
 * log.
 */
#include "library_management/library_management.hpp"

#include "json/writer.hpp"
#include "session/value_entry.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <map>
#include <set>

namespace tillerwise::host::library_management {

namespace {

namespace json = core::json;

constexpr std::string_view kTimeOffsetMessage = "Use seconds, mm:ss or hh:mm:ss for the time offset.";
constexpr std::string_view kOpenLogsCloseMessage = "The selected open logs will close before archiving. Continue?";
// The largest whole number up to which a double holds every integer exactly, 2^53 - 1.
constexpr double kMaxSafeInteger = 9007199254740991.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional point (digits on at least one side), optional
// exponent; a finite value, else none.
std::optional<double> parse_decimal(std::string_view text) {
    const std::optional<double> value = core::text::parse_double(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Optional "+", then decimal digits only, 1 to 4294967295.
std::optional<uint64_t> parse_positive_whole(std::string_view text) {
    // Only one sign is dropped: "+5" gives 5, while "+" and "++5" give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the value small enough that the next multiplication can't
        // overflow, however long the text is. Leading zeros are harmless: "007" gives 7.
        if (value > 4294967295u) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

double round_two_decimals(double value) {
    const double rounded = std::round(value * 100.0) / 100.0;
    // For a huge value the multiplication by 100 can overflow to infinity; the unrounded value is
    // then kept. Normally 1.236 becomes 124 / 100, which is 1.24.
    return std::isfinite(rounded) ? rounded : value;
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Gathers the outcome of all fields of one edit. The time offset and the cleanup distance stay
// outside the patch because the plan carries them as separate members.
struct EditResult {
    json::Value patch = json::Value::object();
    std::optional<double> time_offset_ms;
    std::optional<double> location_cleanup_km;
};

// What blank text means depends on the field: it stores an empty value for the boat and race
// numbers and the GPS offset, stores empty text for the names and comments, and leaves the time
// offset unset.
Status<std::string> apply_field(const std::string& key, std::string_view raw, EditResult& out) {
    const std::string_view text = core::text::trim_unicode_whitespace(raw);
    if (key == "timeOffset") {
        auto offset = parse_time_offset(text);
        if (!offset) return core::err(std::move(offset).error());
        // A blank offset is absent here, so on its own it doesn't count as a change and plan
        // refuses the edit.
        out.time_offset_ms = *offset;
        return core::unit;
    }
    if (key == "boatNumber" || key == "raceNumber") {
        if (text.empty()) {
            // The member is set and not left out, so clearing a number counts as a change in plan.
            out.patch.set(key, json::Value());
            return core::unit;
        }
        auto number = parse_positive_whole(text);
        if (!number) return core::err(key + " must be a positive whole number.");
        out.patch.set(key, json::Value::unsigned_integer(*number));
        return core::unit;
    }
    if (is_one_of(key, {"logName", "teamName", "raceType", "timeZone", "comments", "eventName", "venueName",
                        "sailingClass"})) {
        out.patch.set(key, json::Value::string(std::string(text)));
        return core::unit;
    }
    if (is_one_of(key, {"portStartLat", "portStartLon", "stbdStartLat", "stbdStartLon", "raceStartTime"})) {
        auto number = parse_decimal(text);
        if (!number) return core::err(key + " must be a finite number.");
        out.patch.set(key, json::Value::floating(*number));
        return core::unit;
    }
    if (key == "gpsDeviceOffsetFromBowM") {
        if (text.empty()) {
            out.patch.set(key, json::Value());
            return core::unit;
        }
        auto number = parse_decimal(text);
        // The sign is checked before rounding, and zero is allowed: 0.004 is accepted and stored
        // as 0.
        if (!number || *number < 0) return core::err("GPS offset must be a nonnegative number.");
        out.patch.set(key, json::Value::floating(round_two_decimals(*number)));
        return core::unit;
    }
    if (key == "locationCleanupKm") {
        auto number = parse_decimal(text);
        // Unlike the GPS offset, zero is refused here, and blank text has no clearing meaning.
        if (!number || !(*number > 0)) return core::err("Location cleanup distance must be a positive number.");
        out.location_cleanup_km = *number;
        return core::unit;
    }
    return core::err("Unsupported Library metadata field: " + key);
}

}  // namespace

// The accepted notations are decided by the shared value entry validator, which is asked through a
// JSON request for a signed offset. Blank text succeeds with no value, which callers must tell
// apart from an offset of zero.
Result<std::optional<double>> parse_time_offset(std::string_view text) {
    const std::string_view trimmed = core::text::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::optional<double>{};
    json::Value descriptor = json::Value::object();
    descriptor.set("kind", json::Value::string("offset"));
    descriptor.set("signed", json::Value::boolean(true));
    json::Value request = json::Value::object();
    request.set("descriptor", std::move(descriptor));
    request.set("text", json::Value::string(std::string(trimmed)));
    const json::Value answer = core::value_entry::validate(request);
    const json::Value* valid = answer.find("valid");
    const json::Value* value = answer.find("value");
    if (valid != nullptr && valid->as_bool() && value != nullptr && value->is_number()) {
        // Seconds become whole milliseconds, with halves going up and not away from zero: 0.0625
        // gives 63, but -0.0625 gives -62.
        const double ms = std::floor(value->to_double() * 1000.0 + 0.5);
        if (std::isfinite(ms) && std::fabs(ms) <= kMaxSafeInteger) return std::optional<double>{ms};
    }
    return core::err(std::string(kTimeOffsetMessage));
}

Result<LibraryManagementPlan> plan(std::string_view action, const std::vector<std::string>& item_ids,
                                   const std::vector<LibraryRecordEvidence>& records, const LibraryFields& fields) {
    const bool edit = action == "edit";
    const bool archive = action == "archive";
    const bool restore = action == "restore";
    if (!edit && !archive && !restore) return core::err("Unknown Library management action.");

    // The map's keys and pointers refer to the caller's records, and the set below refers to
    // item_ids. Both last only for this call; the IDs placed in the plan are copies.
    std::map<std::string_view, const LibraryRecordEvidence*> by_id;
    for (const auto& record : records) by_id[record.log_id] = &record;  // the last record of an id counts

    LibraryManagementPlan out;
    out.action = std::string(action);
    std::set<std::string_view> seen;
    for (const auto& id : item_ids) {
        // Repeated IDs are dropped and the order of first appearance is kept: b, a, b gives b, a.
        if (!seen.insert(id).second) continue;
        auto found = by_id.find(id);
        if (found == by_id.end()) return core::err("A selected log is no longer in the Library.");
        const LibraryRecordEvidence& record = *found->second;
        if (archive) {
            if (record.is_open) out.close_log_ids.push_back(id);
            if (record.archived) return core::err("Restore selected archived logs before editing or archiving.");
        } else if (restore) {
            if (!record.archived) return core::err("Select archived logs to restore.");
        } else if (record.archived) {
            return core::err("Restore selected archived logs before editing or archiving.");
        }
        out.log_ids.push_back(id);
    }
    // A rejected log has already returned an error, so this happens only when no IDs were given.
    if (out.log_ids.empty()) return core::err("Select at least one log.");
    if (!edit && !fields.empty()) return core::err("Archive and Restore cannot edit metadata.");

    if (edit) {
        EditResult result;
        for (const auto& [key, text] : fields) {
            if (auto applied = apply_field(key, text, result); !applied) return core::err(std::move(applied).error());
        }
        // Tests the outcome and not the number of fields, since a blank time offset is accepted
        // without producing anything.
        if (result.patch.members().empty() && !result.time_offset_ms && !result.location_cleanup_km)
            return core::err("Choose at least one field to change.");
        out.metadata_patch = std::move(result.patch);
        out.time_offset_ms = result.time_offset_ms;
        out.location_cleanup_km = result.location_cleanup_km;
    }
    // Only archive fills the list of open logs, so edit and restore never ask for confirmation.
    if (!out.close_log_ids.empty()) out.confirmation_message = std::string(kOpenLogsCloseMessage);
    return out;
}

std::string library_management_plan_json(const LibraryManagementPlan& plan) { return json::encode_text(plan); }

}  // namespace tillerwise::host::library_management

// The compiled codecs of the records of library_management.hpp.
TW_JSON_CODECS(tillerwise::host::library_management::LibraryManagementPlan, to_value);
