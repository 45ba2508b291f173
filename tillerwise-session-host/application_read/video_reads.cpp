// The video window's application reads on the media workspace document.

#include "application_read/video_reads.hpp"

#include "model/numeric_presentation.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "windows/video/media_workspace.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::application_read {

namespace json = core::json;
namespace mw = core::windows::media_workspace;

namespace {

using ReadValue = core::Result<json::Value>;
// Result of the plan steps that can refuse: unit on success, or the message for the page.
template <typename E>
using Status = core::Status<E>;

// Serves as both the item's id and its `persistentId`; `install_sample` searches for it so as not
// to add the sample twice.
constexpr std::string_view kSampleMediaId = "sample-race-track-video-v1";
constexpr std::string_view kSampleFileName = "sample-race-track-test.mp4";
constexpr std::size_t kMaxRangeHistory = 50;

// Gives null for a non-object, so nested reads of request data need no type check of their own.
const json::Value* field_of(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

bool text_is(const json::Value* v, std::string_view text) { return v != nullptr && v->is_string() && v->as_string() == text; }

// The fallback replaces a missing or non-text member; an empty text that is present is returned as
// empty.
std::string text_field(const json::Value& object, std::string_view key, std::string fallback = {}) {
    const json::Value* v = field_of(object, key);
    return v != nullptr && v->is_string() ? v->as_string() : std::move(fallback);
}

uint64_t catalog_revision(const json::Value& document) {
    const std::optional<double> n = mw::number(field_of(document, "catalogRevision"));
    // A revision must be a whole number from 0 to below 9.0e15, a range in which doubles are
    // exact. So 7 gives 7, while 2.5, -1 or a missing member gives 0.
    return n && *n >= 0 && std::floor(*n) == *n && *n < 9.0e15 ? static_cast<uint64_t>(*n) : 0;
}

// This and `groups_of` dereference without a check, so they need a document that has both members.
// `video_media` passes one that came from `mw::normalize` or `mw::defaults`.
json::Value& associations_of(json::Value& document) { return *document.find("associations"); }
json::Value& groups_of(json::Value& document) { return *document.find("groups"); }

// The ids a plan names; an absent or malformed list names none.
core::Result<std::set<std::string, std::less<>>> id_set(const json::Value& request) {
    const json::Value* ids = field_of(request, "ids");
    // An absent list or a single non-text entry refuses the whole request; an empty list is
    // accepted and selects nothing. Repeated ids collapse in the set, so an item is treated once.
    if (ids == nullptr || !ids->is_array()) return core::err(std::string("video-media needs a list of media `ids`"));
    std::set<std::string, std::less<>> out;
    for (const json::Value& id : ids->as_array()) {
        if (!id.is_string()) return core::err(std::string("video-media needs a list of media `ids`"));
        out.insert(id.as_string());
    }
    return out;
}

bool item_named(const json::Value& item, const std::set<std::string, std::less<>>& ids) {
    const json::Value* id = field_of(item, "id");
    return id != nullptr && id->is_string() && ids.contains(id->as_string());
}

// The pointer leads into the associations array and is invalid after items are added or erased;
// callers use it before doing either.
json::Value* find_item(json::Value& document, std::string_view id) {
    for (json::Value& item : associations_of(document).as_array()) {
        if (text_is(field_of(item, "id"), id)) return &item;
    }
    return nullptr;
}

const json::Value* find_source(const json::Value& document, std::string_view id) {
    for (const json::Value& source : mw::items(*document.find("groups"))) {
        if (text_is(field_of(source, "id"), id)) return &source;
    }
    return nullptr;
}

// A missing or non-numeric offset counts as no correction.
double offset_of(const json::Value& object, std::string_view key) { return mw::number(field_of(object, key)).value_or(0.0); }

void add_to_offset(json::Value& item, double delta) {
    item.set("individualOffsetMs", json::Value::floating(offset_of(item, "individualOffsetMs") + delta));
}

// The note an imported item shows in the review.
json::Value import_decision(const json::Value& item) {
    json::Value decision = json::Value::object();
    const bool known = mw::media_start_time(item).has_value();
    // A capture source that mentions "filename" marks a time taken from the file's name, which the
    // user is asked to check.
    const bool from_name = [&] {
        const json::Value* source = field_of(item, "captureMetadataSource");
        return source != nullptr && source->is_string() && source->as_string().find("filename") != std::string::npos;
    }();
    // An unknown start takes precedence in the text below, so a file with a name-based source but
    // no start time gets the "unknown" wording.
    decision.set("needsReview", json::Value::boolean(!known || from_name));
    decision.set("reason", json::Value::string(!known ? "Recording time unknown. Set the start time to place this file."
                                               : from_name ? "Recording time read from the file name. Check the start time."
                                                           : "Recording time read from the file."));
    return decision;
}

Status<std::string> import_media(json::Value& document, const json::Value& request) {
    for (const json::Value& group : mw::items(field_of(request, "groups"))) {
        const json::Value* id = field_of(group, "id");
        // Unlike media, a source whose id is already present is skipped without an error. The
        // search sees groups pushed earlier in this loop, so repeats within the request are
        // skipped too.
        if (id == nullptr || !id->is_string() || find_source(document, id->as_string()) != nullptr) continue;
        groups_of(document).as_array().push_back(group);
    }
    const json::Value* items = field_of(request, "items");
    if (items == nullptr || !items->is_array()) return core::err(std::string("video-media import needs its `items`"));
    for (const json::Value& item : items->as_array()) {
        // A refusal here may leave earlier items already added; that has no effect because
        // `video_media` passes a working copy and discards it on error.
        if (!item.is_object()) return core::err(std::string("video-media import needs its `items`"));
        const json::Value* id = item.find("id");
        // Items added earlier in this loop are searched as well, so two items with the same id in
        // one import are refused.
        if (id != nullptr && id->is_string() && find_item(document, id->as_string()) != nullptr) {
            return core::err(std::string("Media identities must be unique."));
        }
        json::Value added = item;
        // A decision object supplied by the caller is kept; otherwise one is derived from the
        // item's own times.
        if (const json::Value* decision = added.find("timestampDecision"); decision == nullptr || !decision->is_object()) {
            added.set("timestampDecision", import_decision(added));
        }
        associations_of(document).as_array().push_back(std::move(added));
    }
    return core::unit;
}

Status<std::string> replace_media(json::Value& document, const json::Value& request) {
    const json::Value* item = field_of(request, "item");
    if (item == nullptr || !item->is_object() || !item->find("id") || !item->find("id")->is_string()) {
        return core::err(std::string("video-media replace needs the relinked `item`"));
    }
    json::Value* stored = find_item(document, item->find("id")->as_string());
    if (stored == nullptr) return core::err(std::string("Media changed. Review the operation again."));
    // Built apart from `stored`, because the loop below still reads the old item before it is
    // overwritten.
    json::Value next = *item;
    // A relinked file keeps its place and its own correction; every other member comes from the
    // new item. If the stored item lacks one of the two, the new item's member stays.
    for (std::string_view key : {"groupId", "individualOffsetMs"}) {
        if (const json::Value* kept = stored->find(key)) next.set(std::string(key), *kept);
    }
    *stored = std::move(next);
    return core::unit;
}

Status<std::string> refresh_metadata(json::Value& document, const json::Value& request) {
    for (const json::Value& entry : mw::items(field_of(request, "items"))) {
        const json::Value* id = field_of(entry, "id");
        json::Value* item = id != nullptr && id->is_string() ? find_item(document, id->as_string()) : nullptr;
        const json::Value* metadata = field_of(entry, "sourceMetadata");
        // Entries for media no longer in the catalogue, or without metadata, are passed over and
        // the rest are still applied.
        if (item == nullptr || metadata == nullptr) continue;
        item->set("sourceMetadata", *metadata);
        // The capture time and its source change together: without a numeric time, the stored pair
        // is left alone and a new source name is ignored.
        if (auto capture = mw::number(field_of(*metadata, "captureTimestampMs"))) {
            item->set("captureTimestampMs", json::Value::floating(*capture));
            if (const json::Value* source = field_of(*metadata, "source"); source != nullptr && source->is_string()) {
                item->set("captureMetadataSource", *source);
            }
        }
        // A zero or negative duration does not overwrite the one already stored.
        if (auto duration = mw::number(field_of(*metadata, "durationMs")); duration && *duration > 0) {
            item->set("durationMs", json::Value::floating(*duration));
        }
    }
    return core::unit;
}

Status<std::string> repair_gopro(json::Value& document, const json::Value& request) {
    for (const json::Value& entry : mw::items(field_of(request, "items"))) {
        const json::Value* id = field_of(entry, "id");
        json::Value* item = id != nullptr && id->is_string() ? find_item(document, id->as_string()) : nullptr;
        const std::optional<double> capture = mw::number(field_of(entry, "captureTimestampMs"));
        // An entry needs both a known item and a numeric time; otherwise the item keeps its time,
        // reference and decision.
        if (item == nullptr || !capture) continue;
        item->set("captureTimestampMs", json::Value::floating(*capture));
        // The repaired time marks the beginning of the recording, so an earlier "end" reference
        // must not stay beside it.
        item->set("timestampReference", json::Value::string("start"));
        json::Value decision = json::Value::object();
        decision.set("needsReview", json::Value::boolean(false));
        decision.set("reason", json::Value::string(text_field(entry, "reason", "GoPro chapter time taken from its recording.")));
        item->set("timestampDecision", std::move(decision));
    }
    return core::unit;
}

Status<std::string> adjust_media(json::Value& document, const json::Value& request) {
    auto ids = id_set(request);
    if (!ids) return core::err(std::move(ids).error());
    // Checked before the loop, so a bad correction changes no item.
    const std::optional<double> delta = mw::number(field_of(request, "deltaMs"));
    if (!delta) return core::err(std::string("Enter a valid time correction."));
    for (json::Value& item : associations_of(document).as_array()) {
        // The correction is relative: an item at 200 ms with a delta of 50 ends at 250. Ids that
        // match no item have no effect.
        if (item_named(item, *ids)) add_to_offset(item, *delta);
    }
    return core::unit;
}

Status<std::string> set_reference(json::Value& document, const json::Value& request) {
    auto ids = id_set(request);
    if (!ids) return core::err(std::move(ids).error());
    const json::Value* reference = field_of(request, "timestampReference");
    // Any other value, including a missing one, is refused before an item is touched.
    if (!text_is(reference, "start") && !text_is(reference, "end")) return core::err(std::string("Choose Start or End."));
    for (json::Value& item : associations_of(document).as_array()) {
        if (item_named(item, *ids)) item.set("timestampReference", *reference);
    }
    return core::unit;
}

Status<std::string> move_media(json::Value& document, const json::Value& request) {
    auto ids = id_set(request);
    if (!ids) return core::err(std::move(ids).error());
    std::string group_id = text_field(request, "groupId");
    // A `group` object means the move also creates its target. Its id is used when `groupId` is
    // absent; when both are given they must agree, and the id must not exist yet.
    if (const json::Value* group = field_of(request, "group"); group != nullptr && group->is_object()) {
        if (group_id.empty()) group_id = text_field(*group, "id");
        if (text_field(*group, "id") != group_id) return core::err(std::string("Source identities must be unique."));
        if (find_source(document, group_id) != nullptr) return core::err(std::string("Source identities must be unique."));
        groups_of(document).as_array().push_back(*group);
    }
    // The unassigned group needs no entry in `groups`. A source pushed just above is found here,
    // which is why it is added first.
    if (group_id != mw::kUnassignedGroupId && find_source(document, group_id) == nullptr) {
        return core::err(std::string("Media changed. Review the operation again."));
    }
    for (json::Value& item : associations_of(document).as_array()) {
        // Just the membership changes; the item's individual correction stays as it was.
        if (item_named(item, *ids)) item.set("groupId", json::Value::string(group_id));
    }
    return core::unit;
}

Status<std::string> reset_media(json::Value& document, const json::Value& request) {
    auto ids = id_set(request);
    if (!ids) return core::err(std::move(ids).error());
    for (json::Value& item : associations_of(document).as_array()) {
        // Clears each item's own correction; the offset of its source still applies.
        if (item_named(item, *ids)) item.set("individualOffsetMs", json::Value::floating(0.0));
    }
    return core::unit;
}

Status<std::string> remove_media(json::Value& document, const json::Value& request) {
    auto ids = id_set(request);
    if (!ids) return core::err(std::move(ids).error());
    // Erases the named items and leaves their sources in place, even one that ends up without
    // media.
    std::erase_if(associations_of(document).as_array(), [&](const json::Value& item) { return item_named(item, *ids); });
    return core::unit;
}

Status<std::string> save_group(json::Value& document, const json::Value& request) {
    const json::Value* group = field_of(request, "group");
    const json::Value* id = group != nullptr ? field_of(*group, "id") : nullptr;
    if (group == nullptr || !group->is_object() || id == nullptr || !id->is_string()) {
        return core::err(std::string("Source identities must be unique."));
    }
    json::Array& groups = groups_of(document).as_array();
    // The old entry goes before the position is worked out, so the position counts among the
    // remaining groups. With A, B, C, saving A at position 2 gives B, C, A. The `id` points into
    // the request, so erasing from the document does not disturb it.
    std::erase_if(groups, [&](const json::Value& source) { return text_is(field_of(source, "id"), id->as_string()); });
    const std::optional<double> position = mw::number(field_of(request, "position"));
    // Without a usable position, or with a negative one, the group goes to the end, which also
    // holds for an existing group saved again. Fractions are cut off and positions past the end
    // are clamped.
    const std::size_t at = position && *position >= 0 ? std::min(static_cast<std::size_t>(*position), groups.size())
                                                      : groups.size();
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(at), *group);
    return core::unit;
}

Status<std::string> remove_group(json::Value& document, const json::Value& request) {
    const std::string group_id = text_field(request, "groupId");
    const json::Value* source = find_source(document, group_id);
    if (source == nullptr) return core::err(std::string("Media changed. Review the operation again."));
    // Read now because `source` points into the groups array, whose entry is erased at the end.
    const double offset = offset_of(*source, "offsetMs");
    const json::Value* remove = field_of(request, "removeMedia");
    // Deleting media takes an explicit boolean true; a missing flag or another type keeps the
    // files and unassigns them.
    const bool remove_media_too = remove != nullptr && remove->is_bool() && remove->as_bool();
    json::Array& media = associations_of(document).as_array();
    if (remove_media_too) {
        std::erase_if(media, [&](const json::Value& item) { return text_is(field_of(item, "groupId"), group_id); });
    } else {
        for (json::Value& item : media) {
            if (!text_is(field_of(item, "groupId"), group_id)) continue;
            // The source's correction moves into the item, so its session time stays.
            item.set("groupId", json::Value::string(std::string(mw::kUnassignedGroupId)));
            // With a source offset of 1000 ms and an item correction of 250 ms, the unassigned
            // item ends at 1250 ms.
            add_to_offset(item, offset);
        }
    }
    std::erase_if(groups_of(document).as_array(),
                  [&](const json::Value& s) { return text_is(field_of(s, "id"), group_id); });
    return core::unit;
}

void apply_data(json::Value& document, const json::Value& request) {
    for (std::string_view key :
         {"display", "boatChoices", "eventBoatChoices", "timelineEvents", "selectedMetricKeys", "referenceLogId"}) {
        // Just these six members can be changed this way. An absent one keeps its stored value,
        // while one that is present is copied as it is, a null included.
        if (const json::Value* v = field_of(request, key)) document.set(std::string(key), *v);
    }
}

void install_sample(json::Value& document, const json::Value& request) {
    const json::Value* open = field_of(request, "sampleRaceOpen");
    const std::optional<double> installed = mw::number(field_of(document, "bundledSampleVideoVersion"));
    // The sample is installed while its race is open and the document does not yet carry version
    // 1; a missing version compares unequal to 1.0 and lets it through.
    if (open == nullptr || !open->is_bool() || !open->as_bool() || installed == 1.0) return;
    if (find_item(document, kSampleMediaId) == nullptr) {
        json::Value file_ref = json::Value::object();
        file_ref.set("persistenceKind", json::Value::string("bundled-sample"));
        file_ref.set("persistentId", json::Value::string(std::string(kSampleMediaId)));
        file_ref.set("relativePath", json::Value::string(std::string(kSampleFileName)));
        file_ref.set("name", json::Value::string(std::string(kSampleFileName)));
        json::Value item = json::Value::object();
        item.set("id", json::Value::string(std::string(kSampleMediaId)));
        item.set("kind", json::Value::string("video"));
        item.set("groupId", json::Value::string(std::string(mw::kUnassignedGroupId)));
        item.set("fileRef", std::move(file_ref));
        item.set("durationMs", json::Value::floating(0.0));
        item.set("timingKnown", json::Value::boolean(false));
        // Set last because the decision is worked out from the item's other members.
        item.set("timestampDecision", import_decision(item));
        associations_of(document).as_array().push_back(std::move(item));
    }
    // Written even if the item was already there. As the marker outlives the item, a sample the
    // user removes is not installed again.
    document.set("bundledSampleVideoVersion", json::Value::unsigned_integer(1));
}

// A time correction typed as seconds, s.sss, mm:ss.sss or hh:mm:ss.sss, negative moving the
// file earlier; milliseconds.
std::optional<double> parse_correction(std::string_view text) {
    text = core::text::trim_unicode_whitespace(text);
    double sign = 1.0;
    // The sign is taken off before splitting, so it applies to the whole time: "-1:30" is -90
    // seconds, not -1 minute plus 30 seconds.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        sign = text.front() == '-' ? -1.0 : 1.0;
        text.remove_prefix(1);
    }
    std::vector<std::string_view> parts;
    // Splits at each colon and keeps empty pieces, so "1::2" and "5:" reach the check below and
    // are refused there.
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (parts.size() > 3) return std::nullopt;
    double seconds = 0.0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const bool last = i + 1 == parts.size();
        // Digits are allowed everywhere and a point just in the last part. This also shuts out
        // inner signs and exponents before the number parser sees them.
        if (part.empty() || !std::all_of(part.begin(), part.end(), [&](char c) { return (c >= '0' && c <= '9') || (last && c == '.'); })) {
            return std::nullopt;
        }
        const std::optional<double> value = core::text::parse_double(part);
        // The leading part has no upper limit, so "90" and "90:00" are accepted, but "1:75" is
        // refused because 75 follows a colon.
        if (!value || (i > 0 && *value >= 60.0)) return std::nullopt;
        // Each further part shifts the sum by a factor of 60: "1:02:03.5" runs 1, 62, 3723.5
        // seconds, which becomes 3723500 ms.
        seconds = seconds * 60.0 + *value;
    }
    const double ms = sign * seconds * 1000.0;
    // The comparison with zero turns the negative zero of "-0" into plain 0.
    return std::isfinite(ms) ? std::optional<double>(ms == 0 ? 0.0 : ms) : std::nullopt;
}

// The correction as the editor shows it: seconds with three decimals.
std::string correction_text(double ms) { return core::model::format_numeric_text(3, true, ms / 1000.0); }

// The alignment editor's plan of one file: its source, Start/End, individual correction (typed,
// nudged, matched to a session time or kept across a change of source) and typed recording
// start; `alignment` says what the editor shows for it.
Status<std::string> align_media(json::Value& document, const json::Value& request, json::Value& alignment) {
    const std::string id = text_field(request, "mediaId");
    json::Value* item = find_item(document, id);
    if (item == nullptr) return core::err(std::string("Media changed. Cancel and reopen the editor."));
    // Taken before `groupId` changes below; `preserveGroupTime` needs the offset of the source the
    // item is leaving.
    const double old_group_offset = mw::group_offset(document, item->find("groupId") ? *item->find("groupId") : json::Value());
    if (const json::Value* group = field_of(request, "groupId"); group != nullptr && group->is_string()) {
        if (group->as_string() != mw::kUnassignedGroupId && find_source(document, group->as_string()) == nullptr) {
            return core::err(std::string("Media changed. Cancel and reopen the editor."));
        }
        item->set("groupId", *group);
    }
    // A null reference means no change, whereas another value must be "start" or "end".
    if (const json::Value* reference = field_of(request, "timestampReference"); reference != nullptr && !reference->is_null()) {
        if (!text_is(reference, "start") && !text_is(reference, "end")) return core::err(std::string("Choose Start or End."));
        item->set("timestampReference", *reference);
    }
    double offset = offset_of(*item, "individualOffsetMs");
    // A typed correction replaces the stored one, an unreadable one refuses the plan, and an
    // absent one keeps the stored value as the starting point.
    if (const json::Value* typed = field_of(request, "offsetText"); typed != nullptr && typed->is_string()) {
        const std::optional<double> parsed = parse_correction(typed->as_string());
        if (!parsed) return core::err(std::string("Enter a valid time correction before applying."));
        offset = *parsed;
    }
    const double duration = std::max(0.0, offset_of(*item, "durationMs"));
    // The position stays within the file, and an unknown duration counts as 0 and forces it to 0.
    // The `max` above also keeps the clamp's bounds in order.
    double local = std::clamp(mw::number(field_of(request, "localTimeMs")).value_or(0.0), 0.0, duration);
    if (const json::Value* start = field_of(request, "recordingStartTsMs"); start != nullptr) {
        const std::optional<double> at = mw::number(start);
        if (!at) return core::err(std::string("Enter a complete recording date and time."));
        // Written before `media_start_time` is asked below, so that call sees the item with the
        // typed start.
        item->set("manualStartTsMs", json::Value::floating(*at));
    }
    // The nudge adds to the typed or stored correction, so one request can carry both.
    if (auto nudge = mw::number(field_of(request, "nudgeMs"))) offset += *nudge;
    const double group_offset = mw::group_offset(document, *item->find("groupId"));
    if (const json::Value* keep = field_of(request, "preserveGroupTime"); keep != nullptr && keep->is_bool() && keep->as_bool()) {
        // Moves the difference between the sources into the item. Going from an offset of 1000 to
        // one of 400 with a correction of 50 gives 650, and both sums are 1050.
        offset += old_group_offset - group_offset;
    }
    const std::optional<double> start = mw::media_start_time(*item);
    if (auto match = mw::number(field_of(request, "matchTimestampMs"))) {
        if (!start) return core::err(std::string("Set a recording start to match sailing data"));
        // Matching replaces the typed, nudged and preserved correction, so it has to come last.
        // With a match at 10000, start 7000, source offset 500 and local time 2000, the correction
        // is 500.
        offset = *match - *start - group_offset - local;
    }
    item->set("individualOffsetMs", json::Value::floating(offset));
    // Filled just on success; `video_media` tells from a non-null value that there is an alignment
    // to return.
    alignment = json::Value::object();
    alignment.set("offsetText", json::Value::string(correction_text(offset)));
    alignment.set("localTimeMs", json::Value::floating(local));
    alignment.set("recordingStartTsMs", start ? json::Value::floating(*start) : json::Value());
    // Applies the same sum as the match in reverse: 7000 + 500 + 500 + 2000 is 10000. Without a
    // recording start there is no session time to show, so the member is null.
    alignment.set("cursorTsMs", start ? json::Value::floating(*start + group_offset + offset + local) : json::Value());
    alignment.set("individualOffsetMs", json::Value::floating(offset));
    return core::unit;
}

}  // namespace

ReadValue video_media(const json::Value& request) {
    const json::Value* action_value = request.find("action");
    if (action_value == nullptr || !action_value->is_string()) return core::err(std::string("video-media needs a text `action`"));
    const std::string& action = action_value->as_string();
    const json::Value* current_value = request.find("current");
    const json::Value current = current_value != nullptr ? mw::normalize(*current_value) : mw::defaults();
    // This action returns the document itself, not a plan with `changed` and `value`.
    if (action == "normalize") return current;

    // The steps change a copy; `current` stays intact for the comparison and for the expected
    // revision below.
    json::Value next = current;
    Status<std::string> applied = core::unit;
    // Stays true for the steps that edit the catalogue; the "data" action clears it so that its
    // changes do not raise the catalogue revision.
    bool catalogue = true;
    json::Value alignment;
    if (action == "install-sample-video") install_sample(next, request);
    else if (action == "import") applied = import_media(next, request);
    else if (action == "replace") applied = replace_media(next, request);
    else if (action == "metadata-refresh") applied = refresh_metadata(next, request);
    else if (action == "repair-gopro") applied = repair_gopro(next, request);
    else if (action == "adjust") applied = adjust_media(next, request);
    else if (action == "reference") applied = set_reference(next, request);
    else if (action == "move") applied = move_media(next, request);
    else if (action == "reset") applied = reset_media(next, request);
    else if (action == "remove") applied = remove_media(next, request);
    else if (action == "group-save") applied = save_group(next, request);
    else if (action == "group-remove") applied = remove_group(next, request);
    else if (action == "alignment") applied = align_media(next, request, alignment);
    else if (action == "data") apply_data(next, request), catalogue = false;
    else return core::err("video-media action " + action + " is not available");
    if (!applied) return core::err(std::move(applied).error());

    // Taken from the document before the edit, so it names the revision the plan was based on.
    const uint64_t expected = catalog_revision(current);
    // Checked once as the step left the document and again after normalizing, so a problem in
    // either form refuses the plan with its message.
    if (auto refused = mw::validate(next)) return core::err(std::move(*refused));
    next = mw::normalize(next);
    if (auto refused = mw::validate(next)) return core::err(std::move(*refused));
    // `expectedRevision` is removed from both sides, so it neither counts as a change nor ends up
    // in the returned value.
    std::erase_if(next.members(), [](const json::Member& m) { return m.first == "expectedRevision"; });
    json::Value unchanged = current;
    std::erase_if(unchanged.members(), [](const json::Member& m) { return m.first == "expectedRevision"; });
    const bool changed = next != unchanged;
    // Set after the comparison, since the new revision must not itself count as a change. A
    // changed catalogue at revision 4 returns revision 5 in its value and 4 as `expectedRevision`.
    if (changed && catalogue) next.set("catalogRevision", json::Value::unsigned_integer(expected + 1));
    json::Value plan = json::Value::object();
    plan.set("changed", json::Value::boolean(changed));
    plan.set("value", changed ? std::move(next) : std::move(unchanged));
    plan.set("expectedRevision", json::Value::unsigned_integer(expected));
    // Present whenever the alignment step ran, even if it left the document unchanged, so the
    // editor can still show the figures.
    if (!alignment.is_null()) plan.set("alignment", std::move(alignment));
    return plan;
}

namespace {

core::Result<std::vector<mw::LogInterval>> read_intervals(const json::Value& request) {
    std::vector<mw::LogInterval> out;
    const json::Value* intervals = request.find("intervals");
    // Absent and null both mean no open logs, and just a value of another type is an error.
    if (intervals == nullptr || intervals->is_null()) return out;
    if (!intervals->is_array()) return core::err(std::string("video-playback `intervals` must be a list of log intervals"));
    for (const json::Value& interval : intervals->as_array()) {
        const std::optional<double> from = mw::number(field_of(interval, "fromTsMs"));
        const std::optional<double> to = mw::number(field_of(interval, "toTsMs"));
        // An interval missing either end is skipped and the others are kept.
        if (!from || !to) continue;
        out.push_back({text_field(interval, "logId"), *from, *to});
    }
    return out;
}

// Holds a pointer and a view into the media array, so an entry must not be used after that array
// changes.
struct VideoOrderEntry {
    const json::Value* item;
    std::optional<double> start;
    std::string_view id;
};

// Every video, timed ones by mapped start (then id), untimed ones last in catalogue order.
std::vector<VideoOrderEntry> video_order(const json::Array& media) {
    std::vector<VideoOrderEntry> out;
    for (const json::Value& item : media) {
        if (!text_is(field_of(item, "kind"), "video")) continue;
        const json::Value* id = field_of(item, "id");
        out.push_back({&item, mw::number(field_of(item, "mappedStartTsMs")),
                       id != nullptr && id->is_string() ? std::string_view(id->as_string()) : std::string_view()});
    }
    // The stable sort keeps catalogue order wherever the comparison finds two entries equal, which
    // covers all pairs of untimed videos.
    std::stable_sort(out.begin(), out.end(), [](const VideoOrderEntry& a, const VideoOrderEntry& b) {
        // When just one of the two has a start, that one comes first.
        if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
        if (!a.start) return false;
        if (*a.start != *b.start) return *a.start < *b.start;
        return a.id < b.id;
    });
    return out;
}

json::Value id_or_null(const std::optional<std::string_view>& id) {
    return id ? json::Value::string(std::string(*id)) : json::Value();
}

bool inside_logs(const std::vector<mw::LogInterval>& intervals, double t) {
    // Both ends belong to the interval. With no intervals the answer is false, so `open_target`
    // previews videos when no log is open.
    return std::any_of(intervals.begin(), intervals.end(),
                       [&](const mw::LogInterval& i) { return i.from_ts_ms <= t && t <= i.to_ts_ms; });
}

json::Value open_target(const json::Array& media, std::string_view id, std::optional<double> at,
                        const std::vector<mw::LogInterval>& intervals) {
    const json::Value* item = nullptr;
    for (const json::Value& m : media) {
        if (text_is(field_of(m, "id"), id)) item = &m;
    }
    // An id that is not in the media gives a null target, not an error.
    if (item == nullptr) return json::Value();
    const std::optional<double> start = mw::number(field_of(*item, "mappedStartTsMs"));
    const double duration = std::max(0.0, mw::number(field_of(*item, "durationMs")).value_or(0.0));
    const std::optional<double> first = mw::number(field_of(*item, "firstOverlapTsMs"));
    json::Value out = json::Value::object();
    out.set("mediaId", json::Value::string(std::string(id)));
    const json::Value* group = field_of(*item, "groupId");
    out.set("groupId", group != nullptr ? *group : json::Value());
    std::string mode = "synchronized";
    double local = 0.0;
    std::optional<double> cursor;
    // Without a mapped start the file has no place in session time: it opens as a preview at its
    // beginning, with no cursor.
    if (!start) {
        mode = "preview";
    } else {
        const double t = at.value_or(*start);
        // For a start of 1000 and a duration of 5000, a time of 9000 gives 8000, clamped to the
        // file's end at 5000.
        local = std::clamp(t - *start, 0.0, duration);
        cursor = t;
        const bool photo = text_is(field_of(*item, "kind"), "photo");
        if (photo) {
            // A photo has no position to seek to. It is synchronized when it has an overlap time,
            // and unlike a video it is not checked against the log intervals.
            local = 0.0;
            if (!first) mode = "preview";
        } else if (!first || !inside_logs(intervals, t)) {
            mode = "preview";
        } else if (t == *start && *first != *start) {
            // The first open of a recording that starts before the logs shows it from its beginning.
            mode = "preview";
            local = 0.0;
        }
    }
    out.set("mode", json::Value::string(mode));
    out.set("localTimeMs", json::Value::floating(local));
    // A preview reports no cursor even when a session time was worked out for it.
    out.set("cursorTsMs", cursor && mode != "preview" ? json::Value::floating(*cursor) : json::Value());
    return out;
}

std::optional<std::array<double, 2>> range_of(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    const std::optional<double> from = mw::number(field_of(*v, "fromTsMs"));
    const std::optional<double> to = mw::number(field_of(*v, "toTsMs"));
    // A range with equal ends is valid; a reversed or incomplete one counts as absent.
    if (!from || !to || *from > *to) return std::nullopt;
    return std::array<double, 2>{*from, *to};
}

json::Value range_value(const std::array<double, 2>& r) {
    json::Value out = json::Value::object();
    out.set("fromTsMs", json::Value::floating(r[0]));
    out.set("toTsMs", json::Value::floating(r[1]));
    return out;
}

}  // namespace

ReadValue video_playback(const json::Value& request) {
    const json::Value* current_value = request.find("current");
    const json::Value settings = current_value != nullptr ? mw::normalize(*current_value) : mw::defaults();
    auto intervals = read_intervals(request);
    if (!intervals) return core::err(std::move(intervals).error());
    mw::PlaybackChoice choice;
    choice.cursor_ts_ms = mw::number(request.find("cursorTsMs"));
    choice.video_group = text_field(request, "videoGroup", "auto");
    choice.audio_group = text_field(request, "audioGroup", "camera");
    choice.preferred_video_id = text_field(request, "preferredVideoId");
    choice.preferred_audio_id = text_field(request, "preferredAudioId");
    json::Value out = mw::project(settings, *intervals, choice);
    // A reference into `out`, as are the ids gathered below, so `out` must not be changed until
    // they have been copied.
    const json::Array& media = out.find("media")->as_array();

    // Previous and next run from the video shown (the preview, else the active one), else from
    // the cursor.
    const std::vector<VideoOrderEntry> order = video_order(media);
    std::string anchor = text_field(request, "previewId");
    if (anchor.empty()) anchor = text_field(out, "activeVideoId");
    std::optional<std::string_view> previous, next;
    // Entries without a text id carry an empty one, so the empty anchor is ruled out explicitly or
    // it would match them.
    const auto at = std::find_if(order.begin(), order.end(), [&](const VideoOrderEntry& e) { return !anchor.empty() && e.id == anchor; });
    // The first video has no previous and the last has no next; the unset one is returned as null.
    // An anchor that is not among the videos falls through to the cursor.
    if (at != order.end()) {
        if (at != order.begin()) previous = std::prev(at)->id;
        if (std::next(at) != order.end()) next = std::next(at)->id;
    } else if (choice.cursor_ts_ms) {
        const double cursor = *choice.cursor_ts_ms;
        for (const VideoOrderEntry& e : order) {
            // Entries are in start order, so the last one assigned is the closest before the
            // cursor. With starts 100, 200 and 300 and a cursor at 200, previous is the video at
            // 100 and next the one at 300; the one starting exactly there is neither.
            if (e.start && *e.start < cursor) previous = e.id;
            // Untimed videos sort last, so the first of them becomes next once no timed video
            // starts after the cursor.
            if (!next && (!e.start || *e.start > cursor)) next = e.id;
        }
    } else if (!order.empty()) {
        // With neither an anchor nor a cursor, next leads to the first video and previous stays
        // null.
        next = order.front().id;
    }
    const std::string open = text_field(request, "openMediaId");
    json::Value target = open.empty() ? json::Value() : open_target(media, open, choice.cursor_ts_ms, *intervals);
    // The media and the order point into `out`: every member is set only now.
    json::Value previous_id = id_or_null(previous), next_id = id_or_null(next);
    out.set("previousVideoId", std::move(previous_id));
    out.set("nextVideoId", std::move(next_id));
    out.set("openTarget", std::move(target));
    return out;
}

ReadValue video_range_history(const json::Value& request) {
    const std::string action = text_field(request, "action");
    if (action != "fit" && action != "back" && action != "push") {
        return core::err(std::string("video-range-history `action` must be fit, back or push"));
    }
    std::vector<std::array<double, 2>> history;
    if (const json::Value* list = request.find("history"); list != nullptr && list->is_array()) {
        for (const json::Value& entry : list->as_array()) {
            // Unusable entries are dropped from the history and the remaining ones keep their
            // order.
            if (auto r = range_of(&entry)) history.push_back(*r);
        }
    }
    const std::optional<std::array<double, 2>> range = range_of(request.find("range"));
    std::optional<std::array<double, 2>> result = range;
    auto remember = [&](const std::optional<std::array<double, 2>>& r) {
        // A missing range, or one equal to the newest entry, is not stored, so going back does not
        // stop twice at the same range.
        if (!r || (!history.empty() && history.back() == *r)) return;
        history.push_back(*r);
        // The end of the list is the newest entry, so the oldest is dropped from the front once a
        // new one takes the length past 50.
        if (history.size() > kMaxRangeHistory) history.erase(history.begin());
    };
    if (action == "push") {
        const std::optional<std::array<double, 2>> target = range_of(request.find("target"));
        if (!target) return core::err(std::string("video-range-history push needs a finite ordered `target` range"));
        // Pushing the range already shown adds nothing to the history.
        if (!range || *range != *target) remember(range);
        result = target;
    } else if (action == "back") {
        // With an empty history the current range stays. The range being left is not stored, so
        // there is no way forward again.
        if (!history.empty()) {
            result = history.back();
            history.pop_back();
        }
    } else {
        auto intervals = read_intervals(request);
        if (!intervals) return core::err(std::move(intervals).error());
        if (intervals->empty()) return core::err(std::string("Video time range needs open logs"));
        // Takes the span from the earliest start to the latest end, gaps included: 100 to 200 and
        // 300 to 400 give 100 to 400.
        std::array<double, 2> fitted{intervals->front().from_ts_ms, intervals->front().to_ts_ms};
        for (const mw::LogInterval& i : *intervals) {
            fitted[0] = std::min(fitted[0], i.from_ts_ms);
            fitted[1] = std::max(fitted[1], i.to_ts_ms);
        }
        // Fitting stores the range it replaces, so "back" can undo it; fitting twice stores
        // nothing the second time.
        if (!range || *range != fitted) remember(range);
        result = fitted;
    }
    json::Array list;
    for (const auto& r : history) list.push_back(range_value(r));
    json::Value out = json::Value::object();
    // Null is possible just for "back", when neither the history nor the request holds a usable
    // range.
    out.set("range", result ? range_value(*result) : json::Value());
    out.set("history", json::Value::array(std::move(list)));
    return out;
}

}  // namespace tillerwise::host::application_read
