/*
 * Combines the start events that each parsed source carries in its metadata into one document on
 * the merged log. Both merges follow the same path: gather from the sources in order, sort by an
 * integer member, drop repeats, then write the result only if the merged metadata is an object. A
 * ChosenSet runs alongside the gathering and picks the default start set, which then drives the
 * race start time. Source order matters, because on equal times the earlier source wins.
 */
#include "imports/road/start_events.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tillerwise::core::imports {

namespace {

// The pointer refers into `object`, so it lasts only as long as that value is alive and unchanged.
const json::Value* object_member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// Serves as a sort key: an item without a usable integer counts as 0, so it lands after negative
// times and before positive ones.
int64_t integer_or_zero(const json::Value& object, std::string_view key) {
    return integer_member(object, key).value_or(0);
}

// Copies the items, leaving the source as it was; a missing or non-array member adds nothing.
void append_array_items(json::Array& out, const json::Value& document, std::string_view key) {
    const json::Value* items = object_member(document, key);
    if (items == nullptr || !items->is_array()) return;
    out.insert(out.end(), items->as_array().begin(), items->as_array().end());
}

// The sort is stable so that items with equal keys stay in source order, which lets the later
// de-duplication keep the one from the earlier source.
void sort_by_integer(json::Array& items, std::string_view key) {
    std::stable_sort(items.begin(), items.end(), [key](const json::Value& a, const json::Value& b) {
        return integer_or_zero(a, key) < integer_or_zero(b, key);
    });
}

// std::unique compares neighbours only, so the array has to be sorted first; items go only when
// the whole value is equal.
void drop_repeats(json::Array& items) { items.erase(std::unique(items.begin(), items.end()), items.end()); }

// Keeps the first element of each run whose `key` is the same integer as the last kept one.
void dedup_by_integer(json::Array& items, std::string_view key) {
    // Each item is compared with the last kept one, so integers 5, 5, 7, 5 become 5, 7, 5. An item
    // without the integer is kept and also ends the run before it.
    json::Array kept;
    kept.reserve(items.size());
    for (json::Value& item : items) {
        const auto value = integer_member(item, key);
        if (value && !kept.empty()) {
            const auto last = integer_member(kept.back(), key);
            if (last && *last == *value) continue;
        }
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
}

// The set with the smallest integer "startTime"; the earlier one stays on a tie.
struct ChosenSet {
    std::optional<json::Value> set;
    // Meaningful only while `set` holds a value.
    int64_t start = 0;
    void consider(const json::Value* candidate) {
        if (candidate == nullptr) return;
        const auto start_time = integer_member(*candidate, "startTime");
        if (!start_time) return;
        // The `!set` test is needed because `start` begins at 0, which would otherwise shut out a
        // first candidate with a positive time.
        if (!set || *start_time < start) {
            set = *candidate;
            start = *start_time;
        }
    }
    json::Value value() const { return set ? *set : json::Value(); }
};

// Reads set[end][key], for example port.lat, and gives null as soon as one step of the path is
// absent.
json::Value nested_or_null(const std::optional<json::Value>& set, std::string_view end, std::string_view key) {
    if (!set) return json::Value();
    const json::Value* point = object_member(*set, end);
    const json::Value* v = point != nullptr ? object_member(*point, key) : nullptr;
    return v != nullptr ? *v : json::Value();
}

}  // namespace

std::optional<int64_t> integer_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object_member(object, key);
    if (v == nullptr) return std::nullopt;
    if (v->kind() == json::Value::Kind::signed_integer) return v->as_signed();
    // The bound is checked before the cast, since a larger unsigned value would not fit a signed
    // one. Floating values give none, even when whole.
    if (v->kind() == json::Value::Kind::unsigned_integer &&
        v->as_unsigned() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v->as_unsigned());
    }
    return std::nullopt;
}

void dedup_events_by_ts(json::Array& events) { dedup_by_integer(events, "ts"); }

void merge_vkx_start_events(json::Value& merged_meta, std::span<const ParsedImportSource> sources) {
    // Keyed by start time, so the sets come out in rising order without a sort, and try_emplace
    // keeps the first set seen for a time. Sets without an integer "startTime" are left out.
    std::map<int64_t, json::Value> race_sense;
    json::Array manual;
    json::Array events;
    ChosenSet chosen;
    for (const ParsedImportSource& source : sources) {
        const json::Value* document = object_member(source.parsed.meta, "vkxStartEvents");
        if (document == nullptr) continue;
        if (const json::Value* sets = object_member(*document, "raceSense"); sets != nullptr) {
            for (const json::Value& set : sets->as_array()) {
                if (const auto start = integer_member(set, "startTime")) race_sense.try_emplace(*start, set);
            }
        }
        append_array_items(manual, *document, "manual");
        append_array_items(events, *document, "events");
        chosen.consider(object_member(*document, "defaultStartSet"));
    }
    sort_by_integer(manual, "ts");
    // Two manual items that share a "ts" but differ elsewhere both stay, while events collapse on
    // "ts" alone.
    drop_repeats(manual);
    sort_by_integer(events, "ts");
    dedup_events_by_ts(events);
    if (!merged_meta.is_object()) return;

    json::Array sets;
    sets.reserve(race_sense.size());
    for (auto& [start, set] : race_sense) sets.push_back(std::move(set));
    json::Value merged = json::Value::object();
    merged.set("raceSense", json::Value::array(std::move(sets)));
    merged.set("manual", json::Value::array(std::move(manual)));
    merged.set("events", json::Value::array(std::move(events)));
    merged.set("defaultStartSet", chosen.value());
    merged_meta.set("vkxStartEvents", std::move(merged));
    // Written even when no source had a start set, in which case null replaces an earlier value.
    // Run after merge_imported_start_events, this would overwrite the race start time set there.
    merged_meta.set("raceStartTime", chosen.set ? json::Value::signed_integer(chosen.start) : json::Value());
    merged_meta.set("portStartLat", nested_or_null(chosen.set, "port", "lat"));
    merged_meta.set("portStartLon", nested_or_null(chosen.set, "port", "lon"));
    merged_meta.set("stbdStartLat", nested_or_null(chosen.set, "stbd", "lat"));
    merged_meta.set("stbdStartLon", nested_or_null(chosen.set, "stbd", "lon"));
}

void merge_imported_start_events(json::Value& merged_meta, std::span<const ParsedImportSource> sources) {
    json::Array manual;
    json::Array events;
    json::Array race_sense;
    json::Array line_sets;
    ChosenSet chosen;
    bool any = false;
    for (const ParsedImportSource& source : sources) {
        const json::Value* document = object_member(source.parsed.meta, "importedStartEvents");
        if (document == nullptr || !document->is_object()) continue;
        any = true;
        append_array_items(manual, *document, "manual");
        append_array_items(events, *document, "events");
        append_array_items(race_sense, *document, "raceSense");
        append_array_items(line_sets, *document, "lineSets");
        chosen.consider(object_member(*document, "defaultStartSet"));
    }
    // Without a document in at least one source the merged metadata stays untouched, whereas
    // merge_vkx_start_events writes its members regardless. An empty document object still counts.
    if (!any) return;
    sort_by_integer(manual, "ts");
    sort_by_integer(events, "ts");
    sort_by_integer(race_sense, "startTime");
    sort_by_integer(line_sets, "startTime");
    drop_repeats(manual);
    // Line sets must be wholly equal to be dropped, so different ones may share a start time;
    // raceSense sets are reduced to one per integer start time.
    drop_repeats(line_sets);
    dedup_events_by_ts(events);
    dedup_by_integer(race_sense, "startTime");
    if (!merged_meta.is_object()) return;

    json::Value merged = json::Value::object();
    merged.set("manual", json::Value::array(std::move(manual)));
    merged.set("events", json::Value::array(std::move(events)));
    merged.set("raceSense", json::Value::array(std::move(race_sense)));
    merged.set("lineSets", json::Value::array(std::move(line_sets)));
    merged.set("defaultStartSet", chosen.value());
    merged_meta.set("importedStartEvents", std::move(merged));
    if (chosen.set) {
        const auto race_start = integer_member(merged_meta, "raceStartTime");
        // With 1000 already there, a chosen start of 900 replaces it and 1200 does not. A null or
        // non-integer value counts as absent.
        if (!race_start || *race_start > chosen.start) {
            merged_meta.set("raceStartTime", json::Value::signed_integer(chosen.start));
        }
    }
}

}  // namespace tillerwise::core::imports
