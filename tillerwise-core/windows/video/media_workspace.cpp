// The media workspace document and its projection onto the session clock.

#include "windows/video/media_workspace.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tillerwise::core::windows::media_workspace {

namespace {

json::Value text_value(std::string_view text) { return json::Value::string(std::string(text)); }

// Returns null for a non-object as well as for a missing key, so nested lookups can be chained
// without checking the kind at each level.
const json::Value* member_of(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

bool is_text(const json::Value* v, std::string_view text) {
    return v != nullptr && v->is_string() && v->as_string() == text;
}

// Unicode whitespace counts as blank, so a name made only of such spaces is treated like an empty
// one.
bool blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

// A JSON integer (or an integral float) that is not negative.
std::optional<double> non_negative_integer(const json::Value* v) {
    // Type and finiteness are settled by number() first. 2 and 2.0 both give 2, while 1.5, -1 and
    // the string "2" give none.
    const std::optional<double> n = number(v);
    if (!n || *n < 0 || std::floor(*n) != *n) return std::nullopt;
    return n;
}

bool is_hex_colour(const json::Value* v) {
    // Only the seven-character form passes: "#57a9e5" does, "#abc" does not. The size test has to
    // come before the [0] access.
    if (v == nullptr || !v->is_string() || v->as_string().size() != 7 || v->as_string()[0] != '#') return false;
    return std::all_of(v->as_string().begin() + 1, v->as_string().end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Removing a key that is not there is a no-op, so callers need not look first.
void erase_member(json::Value& object, std::string_view key) {
    std::erase_if(object.members(), [&](const json::Member& m) { return m.first == key; });
}

// These four keys are also the ones normalize copies and timeline_event_visible looks up; a new
// kind of event has to be added in each place.
json::Value default_timeline_events() {
    json::Value out = json::Value::object();
    for (std::string_view key : {"tacks", "gybes", "starts", "legs"}) out.set(std::string(key), json::Value::boolean(true));
    return out;
}

json::Value default_display() {
    json::Value out = json::Value::object();
    out.set("showData", json::Value::boolean(true));
    out.set("showClock", json::Value::boolean(true));
    out.set("textSize", text_value("medium"));
    out.set("background", text_value("clear"));
    out.set("textColor", text_value("#f3e6a0"));
    return out;
}

// Stands in for a camera lane of a document older than version 2. Its offset is 0 because
// normalize puts the whole legacy correction into the item's individualOffsetMs.
json::Value legacy_source(const std::string& lane) {
    json::Value out = json::Value::object();
    out.set("id", text_value(lane));
    out.set("name", text_value(lane == "camera-2" ? "Camera 2" : "Camera 1"));
    out.set("color", text_value("#57a9e5"));
    out.set("offsetMs", json::Value::floating(0.0));
    out.set("timestampReference", text_value("start"));
    return out;
}

// Repairs fields in place and leaves unknown ones alone. A source may keep "auto" as its
// timestampReference, which an item may not, and its colour keeps the letter case it came with.
json::Value clean_source(json::Value source) {
    const json::Value* name = source.find("name");
    if (name == nullptr || !name->is_string() || blank(name->as_string())) source.set("name", text_value("Source"));
    source.set("offsetMs", json::Value::floating(number(source.find("offsetMs")).value_or(0.0)));
    const json::Value* reference = source.find("timestampReference");
    if (!is_text(reference, "auto") && !is_text(reference, "end")) source.set("timestampReference", text_value("start"));
    if (!is_hex_colour(source.find("color"))) source.set("color", text_value("#57a9e5"));
    return source;
}

// The two older texts are match keys for migrate_note. Changing a single character in them would
// leave notes in stored documents untranslated.
constexpr std::string_view kExportedNote =
    "Editing/export software is recorded. The original camera's timestamp convention may no longer apply.";
constexpr std::string_view kExportedNoteNow =
    "Check recording time. This file may show when the video was exported, rather than when it was recorded.";
constexpr std::string_view kFallbackNote = "Timestamp basis is unverified. Start is a fallback; review Start/End.";
constexpr std::string_view kFallbackNoteNow =
    "Check recording time. We're using the file's time as the start, but it might be the end.";

// Swaps a stored note for its current wording only when the whole text matches, so any other
// reason stays as it is. The else matters too: reason points into decision and is not read again
// once set() has replaced it.
void migrate_note(json::Value& item) {
    json::Value* decision = item.find("timestampDecision");
    if (decision == nullptr || !decision->is_object()) return;
    const json::Value* reason = decision->find("reason");
    if (is_text(reason, kExportedNote)) decision->set("reason", text_value(kExportedNoteNow));
    else if (is_text(reason, kFallbackNote)) decision->set("reason", text_value(kFallbackNoteNow));
}

// Ids of the cleaned sources, for the item links.
struct SourceIds {
    // Filled from the cleaned groups and then from legacy lanes, so an item's link must be checked
    // only after its own lane has been added. std::less<> allows lookups by string view.
    std::set<std::string, std::less<>> ids;
    bool has(const json::Value* id) const { return id != nullptr && id->is_string() && ids.contains(id->as_string()); }
};

}  // namespace

// Lets callers loop over a value that is missing or not an array, as an empty list. The result
// refers into the value passed in, or to a static empty array, so that value must outlive the
// loop.
const json::Array& items(const json::Value& value) {
    static const json::Array empty;
    return value.is_array() ? value.as_array() : empty;
}

const json::Array& items(const json::Value* value) {
    static const json::Array empty;
    return value != nullptr ? items(*value) : empty;
}

// The single gate for numbers in this document: strings, booleans, null, NaN and infinities all
// become none, so the time sums that use it start from finite terms.
std::optional<double> number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double v = value->to_double();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> number(const json::Value& value) { return number(&value); }

json::Value default_metric_keys() { return json::Value::array({text_value("sog"), text_value("vmg"), text_value("heel")}); }

// The full document for input that is not an object, and the source of fallback values for
// normalize. metricDefaultsVersion 2 marks the three-key metric selection as already applied.
json::Value defaults() {
    json::Value out = json::Value::object();
    out.set("contractName", text_value(kContractName));
    out.set("contractVersion", json::Value::unsigned_integer(kContractVersion));
    out.set("catalogRevision", json::Value::unsigned_integer(0));
    out.set("groups", json::Value::array());
    out.set("associations", json::Value::array());
    out.set("selectedMetricKeys", default_metric_keys());
    out.set("metricDefaultsVersion", json::Value::unsigned_integer(2));
    out.set("boatChoices", json::Value::object());
    out.set("eventBoatChoices", json::Value::object());
    out.set("referenceLogId", text_value(""));
    out.set("timelineEvents", default_timeline_events());
    out.set("display", default_display());
    return out;
}

// Turns any JSON value into a document of the current contract. Input is read from value and
// results are written to out, so the old version stays readable while fields are being replaced.
// It repairs or drops what it cannot use; reporting problems is left to validate.
json::Value normalize(const json::Value& value) {
    if (!value.is_object()) return defaults();
    // Every field the rules do not name is carried through.
    json::Value out = value.kind() == json::Value::Kind::ordered_object ? json::Value(value).to_sorted_object() : value;
    const json::Value& in = value;
    const json::Value base = defaults();
    // An explicit null counts as missing, so both take the default.
    auto present = [&](std::string_view key) {
        const json::Value* v = in.find(key);
        return v != nullptr && !v->is_null() ? v : nullptr;
    };

    json::Value timeline = default_timeline_events();
    // Starts from all true and accepts only real booleans, so a flag stored as "false" or 0 leaves
    // that event switched on. Other keys under timelineEvents are dropped.
    if (const json::Value* events = member_of(value, "timelineEvents"); events != nullptr && events->is_object()) {
        for (std::string_view key : {"tacks", "gybes", "starts", "legs"}) {
            if (const json::Value* flag = events->find(key); flag != nullptr && flag->is_bool()) {
                timeline.set(std::string(key), *flag);
            }
        }
    }

    for (std::string_view key : {"catalogRevision", "groups", "associations", "selectedMetricKeys", "boatChoices",
                                 "referenceLogId", "display"}) {
        // Dereferencing base.find(key) relies on defaults() setting each key in this list. A key
        // added here without a default there would dereference null.
        if (present(key) == nullptr) out.set(std::string(key), *base.find(key));
    }
    if (present("bundledSampleVideoVersion") == nullptr) erase_member(out, "bundledSampleVideoVersion");

    json::Value event_choices = json::Value::object();
    if (const json::Value* choices = member_of(value, "eventBoatChoices"); choices != nullptr && choices->is_object()) {
        // Entries that are not booleans are dropped, since no default is known for an individual
        // event.
        for (const json::Member& m : choices->members()) {
            if (m.second.is_bool()) event_choices.set(m.first, m.second);
        }
    }

    json::Array groups;
    SourceIds source_ids;
    const json::Value* groups_in = present("groups");
    for (const json::Value& source : items(groups_in)) {
        const json::Value* id = member_of(source, "id");
        // The first source with an id wins and later duplicates are skipped. The unassigned id is
        // reserved for items without a source, so no real source may claim it. member_of also
        // makes non-object entries fail here.
        if (id == nullptr || !id->is_string() || id->as_string().empty() || id->as_string() == kUnassignedGroupId ||
            source_ids.ids.contains(id->as_string())) {
            continue;
        }
        source_ids.ids.insert(id->as_string());
        groups.push_back(clean_source(source));
    }

    const json::Value* version = member_of(value, "contractVersion");
    const std::optional<double> version_number = non_negative_integer(version);
    // A missing, negative, fractional or non-numeric version counts as legacy, as do 0 and 1. From
    // 2 upwards the stored groupId and offsets are taken as they are.
    const bool legacy = !version_number || *version_number < 2;

    json::Array media;
    const json::Value* associations_in = present("associations");
    for (const json::Value& element : items(associations_in)) {
        if (!element.is_object()) continue;
        json::Value item =
            element.kind() == json::Value::Kind::ordered_object ? json::Value(element).to_sorted_object() : element;
        migrate_note(item);
        if (legacy) {
            const json::Value* lane_value = item.find("laneId");
            // Copied into a string of its own, because the item is modified below while lane is
            // still in use.
            const std::string lane = lane_value != nullptr && lane_value->is_string() ? lane_value->as_string() : "camera-1";
            if (!source_ids.ids.contains(lane)) {
                source_ids.ids.insert(lane);
                // Several items may share a lane; the id check above creates its source once, and
                // a source already in groups is reused.
                groups.push_back(legacy_source(lane));
            }
            item.set("groupId", text_value(lane));
            const json::Value* anchor = item.find("syncAnchor");
            const std::optional<double> session_ts = anchor != nullptr ? number(member_of(*anchor, "sessionTsMs")) : std::nullopt;
            const std::optional<double> media_ts = anchor != nullptr ? number(member_of(*anchor, "mediaTimeMs")) : std::nullopt;
            const std::optional<double> start = media_start_time(item);
            double offset = 0.0;
            // The anchor says which session time a moment in the media belongs to. With session
            // 10000, start 7000 and media time 500 the offset is 2500; with a source offset of 0
            // the media then starts at 9500, and its moment 500 falls on 10000 again. When any of
            // the three is missing, a stored offset is used, effectiveOffsetMs before offsetMs.
            // This has to run before effectiveOffsetMs is erased below.
            if (session_ts && media_ts && start) offset = *session_ts - *start - *media_ts;
            else if (auto effective = number(item.find("effectiveOffsetMs"))) offset = *effective;
            else if (auto legacy_offset = number(item.find("offsetMs"))) offset = *legacy_offset;
            item.set("individualOffsetMs", json::Value::floating(offset));
            // Either timestamp is enough. When both are absent the flag becomes false, and
            // media_start_time then yields a start only from a manual entry.
            const bool known = number(item.find("recordedStartTsMs")).has_value() ||
                               number(item.find("captureTimestampMs")).has_value();
            item.set("timingKnown", json::Value::boolean(known));
        }
        // Runs for legacy and current items alike. A link to a source that was dropped or never
        // existed becomes unassigned, for which no source offset applies.
        if (!source_ids.has(item.find("groupId"))) item.set("groupId", text_value(kUnassignedGroupId));
        item.set("individualOffsetMs", json::Value::floating(number(item.find("individualOffsetMs")).value_or(0.0)));
        const double duration = number(item.find("durationMs")).value_or(0.0);
        // Negative durations become 0, so a mapped end cannot fall before its start.
        item.set("durationMs", json::Value::floating(duration > 0 ? duration : 0.0));
        // A photo is always stamped "start", because subtracting a duration makes no sense for a
        // single instant. Any other value, "auto" included, also becomes "start".
        const bool end = is_text(item.find("timestampReference"), "end") && !is_text(item.find("kind"), "photo");
        item.set("timestampReference", text_value(end ? "end" : "start"));
        // These values depend on the logs and offsets in force when they were computed. project()
        // derives the mapped times and the overlap afresh, so stored copies would only go stale.
        for (std::string_view key : {"mappedStartTsMs", "mappedEndTsMs", "firstOverlapTsMs", "overlapsLogs", "effectiveOffsetMs"}) {
            erase_member(item, key);
        }
        media.push_back(std::move(item));
    }
    out.set("groups", json::Value::array(std::move(groups)));
    out.set("associations", json::Value::array(std::move(media)));

    json::Array keys;
    const json::Value* keys_in = present("selectedMetricKeys");
    // A missing or null selection takes the defaults, but any other non-array value leaves the
    // list empty. An empty array stays empty as well, so a user can select no metrics.
    if (keys_in == nullptr || keys_in->is_array()) {
        const json::Value& walk = keys_in != nullptr ? *keys_in : *base.find("selectedMetricKeys");
        std::set<std::string, std::less<>> chosen;
        for (const json::Value& key : walk.as_array()) {
            // The cap counts accepted keys, so blanks and duplicates do not use up places. Order
            // is kept and the first occurrence wins.
            if (keys.size() >= kMaxMetricKeys) break;
            if (!key.is_string() || blank(key.as_string()) || chosen.contains(key.as_string())) continue;
            chosen.insert(key.as_string());
            keys.push_back(key);
        }
    }
    if (legacy) {
        const std::optional<double> defaults_version = non_negative_integer(member_of(value, "metricDefaultsVersion"));
        // A lone "sog" in a legacy document that has not reached defaults version 2 is taken for
        // the earlier default and widened to sog, vmg and heel. Any other selection is kept as
        // chosen.
        if ((!defaults_version || *defaults_version < 2) && keys.size() == 1 && keys[0].as_string() == "sog") {
            keys = default_metric_keys().as_array();
        }
    }
    out.set("selectedMetricKeys", json::Value::array(std::move(keys)));

    if (const json::Value* boats = out.find("boatChoices"); boats == nullptr || !boats->is_object()) {
        out.set("boatChoices", json::Value::object());
    }

    // Rebuilt from the defaults and not patched, so one bad setting falls back alone and unknown
    // display fields disappear.
    json::Value display = default_display();
    if (const json::Value* d = present("display"); d != nullptr && d->is_object()) {
        for (std::string_view key : {"showData", "showClock"}) {
            if (const json::Value* flag = d->find(key); flag != nullptr && flag->is_bool()) display.set(std::string(key), *flag);
        }
        const json::Value* size = d->find("textSize");
        if (is_text(size, "small") || is_text(size, "medium") || is_text(size, "large")) display.set("textSize", *size);
        const json::Value* background = d->find("background");
        if (is_text(background, "clear") || is_text(background, "subtle") || is_text(background, "strong")) {
            display.set("background", *background);
        }
        if (const json::Value* colour = d->find("textColor"); is_hex_colour(colour)) {
            std::string lower = colour->as_string();
            for (char& c : lower) {
                // Letters are brought to lower case so that equal colours have equal text:
                // "#F3E6A0" becomes "#f3e6a0", the same string as the default.
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            }
            display.set("textColor", json::Value::string(std::move(lower)));
        }
    }
    out.set("display", std::move(display));
    out.set("timelineEvents", std::move(timeline));
    out.set("eventBoatChoices", std::move(event_choices));
    out.set("contractName", text_value(kContractName));
    // The current version is stamped regardless of what came in, since the legacy steps above have
    // been applied by now.
    out.set("contractVersion", json::Value::unsigned_integer(kContractVersion));
    out.set("metricDefaultsVersion", json::Value::unsigned_integer(2));
    return out;
}

// Returns the first problem as text for the user, or none when the document is acceptable. It
// changes nothing and is stricter than normalize: a duplicate source id is an error here, where
// normalize would drop the later source.
std::optional<std::string> validate(const json::Value& value) {
    if (const json::Value* groups = member_of(value, "groups"); groups != nullptr && groups->is_array()) {
        std::set<std::string, std::less<>> ids;
        for (const json::Value& source : groups->as_array()) {
            const json::Value* id = member_of(source, "id");
            // The insert comes last in the condition, so only usable ids enter the set, and a
            // failed insert is what reveals a duplicate.
            if (id == nullptr || !id->is_string() || id->as_string().empty() || id->as_string() == kUnassignedGroupId ||
                !ids.insert(id->as_string()).second) {
                return "Source identities must be unique.";
            }
            if (!number(member_of(source, "offsetMs"))) return "Enter a valid source clock correction.";
        }
    }
    const json::Value* associations = member_of(value, "associations");
    if (associations == nullptr || !associations->is_array()) return std::nullopt;
    // Checked before the loop, so an oversized catalog is turned away without walking it.
    if (associations->as_array().size() > kMaxMediaItems) return "The media catalog is limited to 10,000 files.";
    std::set<std::string, std::less<>> ids;
    for (const json::Value& item : associations->as_array()) {
        const json::Value* id = member_of(item, "id");
        if (id == nullptr || !id->is_string() || id->as_string().empty() || !ids.insert(id->as_string()).second) {
            return "Media identities must be unique.";
        }
        const json::Value* kind = member_of(item, "kind");
        if (!is_text(kind, "video") && !is_text(kind, "photo") && !is_text(kind, "audio")) return "Unsupported media type.";
        const json::Value* reference = member_of(item, "timestampReference");
        // A missing or null reference is accepted; media_start_time treats anything but "end" as a
        // start.
        if (reference == nullptr || reference->is_null()) continue;
        if (!is_text(reference, "start") && !is_text(reference, "end")) return "Choose Start or End.";
        // media_start_time finds such a start by subtracting the duration, so without a positive
        // one the item could not be placed from its capture time.
        if (is_text(reference, "end")) {
            const std::optional<double> duration = number(member_of(item, "durationMs"));
            if (!duration || *duration <= 0) return "A recording duration is required for End timestamps.";
        }
    }
    return std::nullopt;
}

// ---- timeline projection ---------------------------------------------------------------------

std::optional<double> media_start_time(const json::Value& item) {
    // A manual start wins over everything, even when timingKnown is false. The flag blocks the
    // remaining sources only when it is an explicit false; if it is absent, the timing counts as
    // known.
    if (auto manual = number(member_of(item, "manualStartTsMs"))) return manual;
    if (const json::Value* known = member_of(item, "timingKnown"); known != nullptr && known->is_bool() && !known->as_bool()) {
        return std::nullopt;
    }
    if (auto capture = number(member_of(item, "captureTimestampMs"))) {
        if (!is_text(member_of(item, "timestampReference"), "end")) return capture;
        const std::optional<double> duration = number(member_of(item, "durationMs"));
        // An end timestamp without a positive duration gives no start at all, even if
        // recordedStartTsMs is present. With capture 60000 and duration 15000 the start is 45000.
        if (!duration || *duration <= 0) return std::nullopt;
        return *capture - *duration;
    }
    return number(member_of(item, "recordedStartTsMs"));
}

// Uses the first source whose id equals group_id. An unknown source, or one without a valid
// offset, contributes 0.
double group_offset(const json::Value& workspace, const json::Value& group_id) {
    for (const json::Value& source : items(member_of(workspace, "groups"))) {
        const json::Value* id = member_of(source, "id");
        if (id != nullptr && *id == group_id) return number(member_of(source, "offsetMs")).value_or(0.0);
    }
    return 0.0;
}

namespace {

// The sources of a workspace: offset and position of the first source of each id.
struct SourceTable {
    // Index of the sources, built once so that project() and active_item() need not scan the
    // groups for each item. The position is the source's rank in the workspace and breaks ties in
    // active_item.
    struct Entry {
        double offset = 0.0;
        std::size_t position = 0;
    };
    std::unordered_map<std::string, Entry> by_id;

    explicit SourceTable(const json::Value& workspace) {
        const json::Array& list = items(member_of(workspace, "groups"));
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json::Value* id = member_of(list[i], "id");
            if (id == nullptr || !id->is_string()) continue;
            // try_emplace keeps the first entry for a repeated id, in line with group_offset, so
            // both ways of mapping agree.
            by_id.try_emplace(id->as_string(), Entry{number(member_of(list[i], "offsetMs")).value_or(0.0), i});
        }
    }
    const Entry* find(const json::Value* id) const {
        if (id == nullptr || !id->is_string()) return nullptr;
        auto it = by_id.find(id->as_string());
        return it == by_id.end() ? nullptr : &it->second;
    }
};

// Same sum as mapped_start, but with the source looked up in a prepared table. The two have to
// change together, or a single item would map differently from a projected one.
std::optional<double> mapped_start_with(const SourceTable& sources, const json::Value& item) {
    const std::optional<double> start = media_start_time(item);
    if (!start) return std::nullopt;
    const SourceTable::Entry* source = sources.find(member_of(item, "groupId"));
    return *start + (source != nullptr ? source->offset : 0.0) + number(member_of(item, "individualOffsetMs")).value_or(0.0);
}

std::string_view text_or_empty(const json::Value* v) {
    return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

// For a single item, without building a table. Start 45000, source offset 2000 and individual
// offset -500 give 46500.
std::optional<double> mapped_start(const json::Value& workspace, const json::Value& item) {
    const std::optional<double> start = media_start_time(item);
    if (!start) return std::nullopt;
    const json::Value* group = member_of(item, "groupId");
    return *start + (group != nullptr ? group_offset(workspace, *group) : 0.0) +
           number(member_of(item, "individualOffsetMs")).value_or(0.0);
}

// Picks the id of the item of one kind that covers the cursor. It reads mappedStartTsMs and
// mappedEndTsMs, so media must be the projected list; normalized associations lack these fields
// and would yield nothing.
std::optional<std::string> active_item(const json::Value& workspace, const json::Array& media, std::string_view kind,
                                       double cursor, std::string_view selector, std::string_view preferred_id) {
    const SourceTable sources(workspace);
    const json::Value* preferred = nullptr;
    if (!preferred_id.empty()) {
        // The preferred item is searched among all media before any filter. Even when it no longer
        // covers the cursor, its group still steers the choice, so playback stays with the same
        // source from one clip to the next.
        for (const json::Value& item : media) {
            if (is_text(member_of(item, "id"), preferred_id)) {
                preferred = &item;
                break;
            }
        }
    }
    const json::Value* preferred_group = preferred != nullptr ? member_of(*preferred, "groupId") : nullptr;
    struct Candidate {
        const json::Value* item;
        bool preferred_source;
        std::size_t position;
        double start;
        std::string_view id;
    };
    std::vector<Candidate> candidates;
    for (const json::Value& item : media) {
        if (!is_text(member_of(item, "kind"), kind)) continue;
        const json::Value* group = member_of(item, "groupId");
        if (selector != "auto" && !is_text(group, selector)) continue;
        const std::optional<double> start = number(member_of(item, "mappedStartTsMs"));
        const std::optional<double> end = number(member_of(item, "mappedEndTsMs"));
        // The end is exclusive. With clips at 0-1000 and 1000-2000, a cursor at 1000 matches only
        // the second, and an item of zero length never matches.
        if (!start || !end || !(*start <= cursor && cursor < *end)) continue;
        const SourceTable::Entry* source = sources.find(group);
        // An item whose source is unknown gets SIZE_MAX and therefore ranks after those of listed
        // sources. The candidate holds pointers and views into media, which must stay unchanged
        // until the id has been copied out.
        candidates.push_back({&item, preferred_group != nullptr && group != nullptr && *group == *preferred_group,
                              source != nullptr ? source->position : SIZE_MAX, *start, text_or_empty(member_of(item, "id"))});
    }
    if (candidates.empty()) return std::nullopt;
    // The preferred item wins outright while it still qualifies, so an overlapping clip cannot
    // take over in the middle of playback.
    for (const Candidate& c : candidates) {
        if (c.item == preferred) return std::string(c.id);
    }
    // Order of choice: the preferred item's source, then the source listed first, then the earlier
    // start, then the smaller id. The last step makes the result independent of the order of media
    // when ids differ.
    const Candidate& first = *std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.preferred_source != b.preferred_source) return a.preferred_source;
        if (a.position != b.position) return a.position < b.position;
        if (a.start != b.start) return a.start < b.start;
        return a.id < b.id;
    });
    return std::string(first.id);
}

// Places each association on the session clock and returns the enriched list with the active video
// and audio. The workspace is not modified; the added fields go onto copies.
json::Value project(const json::Value& workspace, const std::vector<LogInterval>& intervals,
                    const PlaybackChoice& playback) {
    const SourceTable sources(workspace);
    json::Array media;
    const json::Array& list = items(member_of(workspace, "associations"));
    media.reserve(list.size());
    for (const json::Value& element : list) {
        json::Value item = element.is_object() && element.kind() == json::Value::Kind::ordered_object
                               ? json::Value(element).to_sorted_object()
                               : element;
        const std::optional<double> start = mapped_start_with(sources, element);
        // Items without a start stay in the list with null times, and non-objects pass through
        // untouched, so the output has one entry per association in the same order.
        if (!start || !item.is_object()) {
            if (item.is_object()) {
                item.set("mappedStartTsMs", json::Value());
                item.set("mappedEndTsMs", json::Value());
                item.set("firstOverlapTsMs", json::Value());
                item.set("overlapsLogs", json::Value::boolean(false));
            }
            media.push_back(std::move(item));
            continue;
        }
        const double end = *start + number(member_of(element, "durationMs")).value_or(0.0);
        const bool photo = is_text(member_of(element, "kind"), "photo");
        std::optional<double> first;
        for (const LogInterval& interval : intervals) {
            if (!std::isfinite(interval.from_ts_ms) || !std::isfinite(interval.to_ts_ms)) continue;
            std::optional<double> at;
            if (photo) {
                // A photo is an instant, so both ends of the log count. A recording overlaps if it
                // starts no later than the log's end and ends after the log's start: for a log at
                // 1000-5000, a clip at 500-2000 first overlaps at 1000, while one at 500-1000 does
                // not overlap.
                if (interval.from_ts_ms <= *start && *start <= interval.to_ts_ms) at = *start;
            } else if (*start <= interval.to_ts_ms && interval.from_ts_ms < end) {
                at = std::max(interval.from_ts_ms, *start);
            }
            // Keeps the earliest overlap, so the intervals may come in any order.
            if (at && (!first || *at < *first)) first = at;
        }
        item.set("mappedStartTsMs", json::Value::floating(*start));
        item.set("mappedEndTsMs", json::Value::floating(end));
        item.set("firstOverlapTsMs", first ? json::Value::floating(*first) : json::Value());
        item.set("overlapsLogs", json::Value::boolean(first.has_value()));
        media.push_back(std::move(item));
    }
    std::optional<std::string> video, audio;
    // Without a finite cursor both active ids stay null. The selection has to happen before media
    // is moved into the result below.
    if (playback.cursor_ts_ms && std::isfinite(*playback.cursor_ts_ms)) {
        video = active_item(workspace, media, "video", *playback.cursor_ts_ms, playback.video_group,
                            playback.preferred_video_id);
        audio = active_item(workspace, media, "audio", *playback.cursor_ts_ms, playback.audio_group,
                            playback.preferred_audio_id);
    }
    json::Value out = json::Value::object();
    out.set("media", json::Value::array(std::move(media)));
    out.set("activeVideoId", video ? json::Value::string(std::move(*video)) : json::Value());
    out.set("activeAudioId", audio ? json::Value::string(std::move(*audio)) : json::Value());
    return out;
}

json::Value timeline_event_choices() {
    json::Array out;
    // The first pair spells out its type so that the type of the list can be deduced; the braces
    // after it could not provide it.
    for (auto [key, label] : {std::pair<std::string_view, std::string_view>{"tacks", "Tacks"},
                              {"gybes", "Gybes"},
                              {"starts", "Start times"},
                              {"legs", "Leg changes"}}) {
        json::Value choice = json::Value::object();
        choice.set("key", text_value(key));
        choice.set("label", text_value(label));
        out.push_back(std::move(choice));
    }
    return json::Value::array(std::move(out));
}

// The subtype matters only for maneuvers. Unknown categories and other maneuvers are hidden,
// whereas a known event is shown unless its flag is an explicit false, so a workspace without
// timelineEvents shows all four kinds.
bool timeline_event_visible(const json::Value& workspace, std::string_view category, std::string_view subtype) {
    std::string_view key;
    if (category == "leg") key = "legs";
    else if (category == "start") key = "starts";
    else if (category == "maneuver" && subtype == "tack") key = "tacks";
    else if (category == "maneuver" && subtype == "gybe") key = "gybes";
    else return false;
    const json::Value* events = member_of(workspace, "timelineEvents");
    const json::Value* flag = events != nullptr ? member_of(*events, key) : nullptr;
    return !(flag != nullptr && flag->is_bool() && !flag->as_bool());
}

}  // namespace tillerwise::core::windows::media_workspace
