/*
 * Fills the identity fields of a log's metadata and decides whether the log belongs to a boat or a
 * mark. Both public functions keep a stored "boat" or "mark" and otherwise ask is_mark_log, so a
 * change to that rule must be made in both.
 */
#include "log_metadata/log_identity.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace tillerwise::core::log_metadata {

namespace {

constexpr std::string_view kRaceSenseMark = "RaceSense Mark";

// An existing text is kept even when empty. Without a text in the source, the target stays as it
// was.
void copy_text_when_missing(json::Value& meta, std::string_view target, std::string_view source) {
    const json::Value* current = meta.find(target);
    if (current != nullptr && current->is_string()) return;
    const json::Value* from = meta.find(source);
    if (from == nullptr || !from->is_string()) return;
    meta.set(std::string(target), *from);
}

bool names_racesense_mark(const json::Value& meta, std::string_view key) {
    const json::Value* v = meta.find(key);
    return v != nullptr && v->is_string() &&
           text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(v->as_string()), kRaceSenseMark);
}

// Any one sign is enough. The flag must be a real boolean, the source format must match exactly,
// while the two names are compared trimmed and without regard to ASCII case.
bool is_mark_log(const json::Value& meta) {
    const json::Value* flag = meta.find("isVkxRaceSenseMark");
    if (flag != nullptr && flag->is_bool() && flag->as_bool()) return true;
    const json::Value* format = meta.find("sourceFormat");
    if (format != nullptr && format->is_string() && format->as_string() == "vakaros_vkx_racesense_mark") return true;
    return names_racesense_mark(meta, "sailingClass") || names_racesense_mark(meta, "fileSource");
}

}  // namespace

// A stored kind may be returned as a view into `metadata`, so use it only while that value lives
// unchanged.
std::string_view normalized_log_kind(const json::Value& metadata) {
    if (!metadata.is_object()) return {};
    // An ordered object's last duplicate is the member its sorted form keeps.
    const json::Value* kind = metadata.find("logKind");
    if (kind != nullptr && kind->is_string() && (kind->as_string() == "boat" || kind->as_string() == "mark")) {
        return kind->as_string();
    }
    return is_mark_log(metadata) ? "mark" : "boat";
}

json::Value normalize_log_identity(json::Value metadata) {
    if (!metadata.is_object()) return metadata;
    // Done before any lookup, so that the reads and writes below meet a single member per key.
    if (metadata.kind() == json::Value::Kind::ordered_object) metadata = std::move(metadata).to_sorted_object();
    copy_text_when_missing(metadata, "logName", "headerTitle");
    copy_text_when_missing(metadata, "comments", "headerComments");
    const json::Value* kind = metadata.find("logKind");
    // Exact match: "Boat" is not kept and the kind is worked out anew.
    const bool kept = kind != nullptr && kind->is_string() && (kind->as_string() == "boat" || kind->as_string() == "mark");
    if (!kept) metadata.set("logKind", json::Value::string(is_mark_log(metadata) ? "mark" : "boat"));
    return metadata;
}

}  // namespace tillerwise::core::log_metadata
