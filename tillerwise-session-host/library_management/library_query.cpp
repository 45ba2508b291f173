/*
 * Reduces the request's records to trimmed, folded and keyed rows, then narrows them in two
 * stages: archive, type, date and search tests first, facets second. The rows between the stages
 * are kept because the facet counts are taken from them, while the displayed ids and day sections
 * come from the rows after both. Search words and record text pass through the same folding, so
 * accents and case do not matter on either side. A separate entry point matches selected ids
 * against a list of ids. Nothing is kept between calls.
 */
#include "library_management/library_query.hpp"

#include "text/datetime_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::library_management {

namespace json = core::json;

namespace {

// Base letters of U+0100..U+017F (Latin Extended-A), lower-cased.
constexpr std::string_view kLatinExtendedABase =
    "aaaaaaccccccccdd"
    "ddeeeeeeeeeegggg"
    "gggghhhhiiiiiiii"
    "iiiijjkkklllllll"
    "lllnnnnnnnnnoooo"
    "oooorrrrrrssssss"
    "ssttttttuuuuuuuu"
    "uuuuwwyyyzzzzzzs";

// ASCII base of a Latin-1 letter in either case, or an empty view when there is none. Within
// U+00C0..U+00FF that leaves the signs U+00D7 and U+00F7, which the caller copies unchanged. An
// answer can be two letters: U+00DF gives "ss".
std::string_view latin1_fold(char32_t c) {
    if (c >= 0xE0 && c <= 0xE5) return "a";
    if (c >= 0xC0 && c <= 0xC5) return "a";
    if (c == 0xE6 || c == 0xC6) return "ae";
    if (c == 0xE7 || c == 0xC7) return "c";
    if ((c >= 0xE8 && c <= 0xEB) || (c >= 0xC8 && c <= 0xCB)) return "e";
    if ((c >= 0xEC && c <= 0xEF) || (c >= 0xCC && c <= 0xCF)) return "i";
    if (c == 0xF0 || c == 0xD0) return "d";
    if (c == 0xF1 || c == 0xD1) return "n";
    if ((c >= 0xF2 && c <= 0xF6) || c == 0xF8 || (c >= 0xD2 && c <= 0xD6) || c == 0xD8) return "o";
    if ((c >= 0xF9 && c <= 0xFC) || (c >= 0xD9 && c <= 0xDC)) return "u";
    if (c == 0xFD || c == 0xFF || c == 0xDD) return "y";
    if (c == 0xFE || c == 0xDE) return "th";
    if (c == 0xDF) return "ss";
    return {};
}

// Pairs the facet name used in requests and answers with the record member it reads. The position
// in kFacets ties QueryRecord::facet_values to QueryFilters::selected, so both have to be filled
// in table order.
struct FacetSpec {
    std::string_view kind;
    std::string_view field;
};

// General facets, then the SailGP ones.
constexpr FacetSpec kFacets[] = {
    {"class", "sailingClass"}, {"team", "teamName"},   {"event", "eventName"},          {"venue", "venueName"},
    {"race", "raceNumber"},    {"sailGpVenue", "sailGpVenue"}, {"polar", "sailGpPolarNumber"}, {"wing", "sailGpWingType"},
    {"board", "sailGpBoardType"}, {"rudder", "sailGpRudderType"}, {"frequency", "sailGpFrequency"},
    {"wind", "sailGpTwsKmhBucketSummary"},
};

// Fields the search tokens are matched against (the day key is added to them).
constexpr std::string_view kSearchFields[] = {
    "title",          "logName",          "fileName",           "originalFileName", "eventName",
    "venueName",      "raceNumber",       "sailingClass",       "teamName",         "boatNumber",
    "sourceType",     "fileSource",       "timeZone",           "raceType",         "comments",
    "sailGpVenue",    "sailGpSessionType", "sailGpSessionId",   "sailGpConfigId",   "sailGpFrequency",
    "sailGpPolarNumber", "sailGpPerformancePolarId", "sailGpWingType", "sailGpBoardType", "sailGpRudderType",
    "windBucket",
};

// A member as display text: strings trimmed, finite numbers written without a fraction when
// whole; anything else is empty.
std::string field_text(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    if (v == nullptr) return {};
    if (v->is_string()) return std::string(core::text::trim_unicode_whitespace(v->as_string()));
    if (v->is_number()) {
        double d = v->to_double();
        if (!std::isfinite(d)) return {};
        // Below 1e15 a whole double is exact and fits int64_t, so 7.0 becomes "7" and matches a
        // record that holds the text "7".
        if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
        // std::to_string writes six decimals, so 2.5 arrives as "2.500000" and is cut back to
        // "2.5". The stripping stops at the point, which keeps the zeros of the whole part.
        std::string s = std::to_string(d);
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    return {};
}

bool field_true(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    return v != nullptr && v->as_bool();
}

// Absent, non-numeric and non-finite members all give nullopt, so a real 0 stays distinct from "no
// value".
std::optional<double> field_number(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    double d = v->to_double();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// "yyyy-MM-dd" of a UTC time in milliseconds.
std::string library_day_key(double ms) {
    // floor, not truncation, puts times before 1970 on the right day: -1 ms gives day -1, which is
    // 1969-12-31.
    const core::text::CivilDate date = core::text::civil_from_days(static_cast<int64_t>(std::floor(ms / 86400000.0)));
    const int64_t y = date.year;
    const unsigned m = date.month, d = date.day;
    // Day keys are compared as text, which follows the calendar only while the year has exactly
    // four digits. Years outside that range share the key of records without a start.
    if (y < 0 || y > 9999) return "Unknown";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    return buffer;
}

// Splits the folded query at Unicode whitespace. Bytes that are not valid UTF-8 stay in their
// word, and a blank query gives no tokens, which passes_search treats as a match.
std::vector<std::string> search_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    const std::string folded = fold_library_search_text(query);
    std::string current;
    std::size_t pos = 0;
    while (pos < folded.size()) {
        std::size_t start = pos;
        char32_t c = core::text::decode_utf8(folded, pos);
        if (c != core::text::kInvalidCodePoint && core::text::is_unicode_whitespace(c)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            // The string was just moved from, so its content is unspecified until it is cleared.
            current.clear();
        } else {
            current.append(folded, start, pos - start);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// One record prepared for filtering and sorting. `value` points into the request, so a row must
// not outlive it.
struct QueryRecord {
    const json::Value* value = nullptr;
    std::string id;
    std::size_t index = 0;
    std::string day_key;
    double start_ts = 0;
    bool has_start = false;
    double import_order = 0;
    bool is_open = false;
    std::string haystack;
    std::vector<std::string> facet_values;  // per kFacets entry
};

// The defaults show unarchived logs, open or closed, without marks. An empty set in `selected`
// means that facet does not restrict anything.
struct QueryFilters {
    bool show_marks = false;
    bool archived_view = false;
    std::string open_state = "all";
    std::string log_type = "all";
    std::string date_from;
    std::string date_to;
    std::vector<std::set<std::string>> selected;  // per kFacets entry
};

// Missing or null filters give the defaults. An unknown open state is an error, whereas an unknown
// log type is accepted and later compared with the record's own "logType".
core::Result<QueryFilters> read_filters(const json::Value* given) {
    QueryFilters f;
    f.selected.resize(std::size(kFacets));
    if (given == nullptr || given->is_null()) return f;
    if (!given->is_object()) return core::err(std::string("library-query `filters` must be an object"));
    f.show_marks = field_true(*given, "showMarks");
    f.archived_view = field_true(*given, "archivedView");
    if (auto s = field_text(*given, "openState"); !s.empty()) f.open_state = s;
    if (f.open_state != "all" && f.open_state != "open" && f.open_state != "closed") {
        return core::err("library-query open state " + f.open_state + " is unknown");
    }
    if (auto s = field_text(*given, "logType"); !s.empty()) f.log_type = s;
    // The bounds are kept as text and compared with day keys byte by byte, so they need the same
    // yyyy-MM-dd form.
    f.date_from = field_text(*given, "dateFrom");
    f.date_to = field_text(*given, "dateTo");
    if (const json::Value* facets = given->find("facets"); facets != nullptr && !facets->is_null()) {
        if (!facets->is_object()) return core::err(std::string("library-query `filters.facets` must be an object"));
        for (std::size_t i = 0; i < std::size(kFacets); ++i) {
            const json::Value* list = facets->find(kFacets[i].kind);
            if (list == nullptr || list->is_null()) continue;
            if (!list->is_array()) return core::err("library-query facet " + std::string(kFacets[i].kind) + " must be a list");
            for (const json::Value& item : list->as_array()) {
                // Wrapping the item in an object lets field_text normalise it exactly like the
                // record's member, so a filter value of 7 finds both 7 and " 7 ". Blank items are
                // dropped.
                json::Value holder = json::Value::object();
                holder.set("v", item);
                std::string text = field_text(holder, "v");
                if (!text.empty()) f.selected[i].insert(std::move(text));
            }
        }
    }
    return f;
}

// The tests that do not depend on search words or facets. The archived view swaps the two groups
// and does not merge them: a record shows in one view or the other.
bool passes_base(const QueryRecord& r, const QueryFilters& f) {
    const bool archived = field_true(*r.value, "archived");
    if (archived != f.archived_view) return false;
    if (!f.show_marks && field_text(*r.value, "logKind") == "mark") return false;
    if (f.log_type != "all") {
        const bool sailgp = field_true(*r.value, "isSailGpCsv");
        // "sailgp" and "standard" split the records by the "isSailGpCsv" flag; another type has to
        // equal the "logType" text.
        if (f.log_type == "sailgp" ? !sailgp : f.log_type == "standard" ? sailgp : field_text(*r.value, "logType") != f.log_type) {
            return false;
        }
    }
    if (f.open_state == "open" && !r.is_open) return false;
    if (f.open_state == "closed" && r.is_open) return false;
    if (!f.date_from.empty() || !f.date_to.empty()) {
        // Needs its own test, because "Unknown" sorts after any digit and would pass a lower
        // bound. Both bounds are inclusive.
        if (r.day_key == "Unknown") return false;
        if (!f.date_from.empty() && r.day_key < f.date_from) return false;
        if (!f.date_to.empty() && r.day_key > f.date_to) return false;
    }
    return true;
}

// All words must occur, in any order and in any field, as parts of words too: "syd" finds
// "Sydney".
bool passes_search(const QueryRecord& r, const std::vector<std::string>& tokens) {
    return std::all_of(tokens.begin(), tokens.end(),
                       [&](const std::string& t) { return r.haystack.find(t) != std::string::npos; });
}

// Values within one facet are alternatives, while different facets must all agree. `skip` leaves
// one facet out of the test; passing the table size leaves out none.
bool passes_facets(const QueryRecord& r, const QueryFilters& f, std::size_t skip) {
    for (std::size_t i = 0; i < std::size(kFacets); ++i) {
        if (i == skip || f.selected[i].empty()) continue;
        // A record with an empty value fails here, since blank values are never put in the set.
        if (f.selected[i].count(r.facet_values[i]) == 0) return false;
    }
    return true;
}

}  // namespace

// Lower-cases first, then rewrites one code point at a time, so "Málaga" becomes "malaga" and
// "Straße" becomes "strasse". Queries and haystacks must both go through it, or accented words
// stop matching.
std::string fold_library_search_text(std::string_view text) {
    const std::string lower = core::text::to_lower_unicode(text);
    std::string out;
    out.reserve(lower.size());
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        const char32_t c = core::text::decode_utf8(lower, pos);
        if (c == core::text::kInvalidCodePoint) {
            out.append(lower, start, pos - start);
        } else if (c >= 0x0300 && c <= 0x036F) {
            // Dropping the mark makes a letter followed by a combining accent fold to the same
            // text as its precomposed form.
            continue;
        } else if (c >= 0xC0 && c <= 0xFF && !latin1_fold(c).empty()) {
            out += latin1_fold(c);
        } else if (c >= 0x100 && c <= 0x17F) {
            // The table holds one letter per code point from U+0100 on: U+0142 is index 66, an
            // "l". The range test above keeps the index within its 128 entries.
            out += kLatinExtendedABase[c - 0x100];
        } else {
            out.append(lower, start, pos - start);
        }
    }
    return out;
}

core::Result<json::Value> library_query(const json::Value& request) {
    const json::Value* records = request.find("records");
    if (records == nullptr || !records->is_array()) return core::err(std::string("library-query needs a `records` list"));
    const json::Value* query = request.find("query");
    if (query != nullptr && !query->is_null() && !query->is_string()) {
        return core::err(std::string("library-query `query` must be text"));
    }
    auto filters = read_filters(request.find("filters"));
    if (!filters) return core::err(std::move(filters).error());
    const QueryFilters& f = *filters;
    const std::vector<std::string> tokens = search_tokens(query != nullptr ? query->as_string() : std::string_view());

    std::vector<QueryRecord> all;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < records->as_array().size(); ++i) {
        const json::Value& value = records->as_array()[i];
        if (!value.is_object()) return core::err("library-query record " + std::to_string(i) + " must be an object");
        QueryRecord r;
        r.value = &value;
        r.index = i;
        r.id = field_text(value, "id");
        if (r.id.empty()) return core::err("library-query record " + std::to_string(i) + " has no `id`");
        // The first record with an id wins; later ones are ignored and do not count in the total.
        if (!seen.insert(r.id).second) continue;
        if (auto ts = field_number(value, "startTs")) {
            r.start_ts = *ts;
            r.has_start = true;
            r.day_key = library_day_key(*ts);
        } else {
            r.day_key = "Unknown";
        }
        // Without an import order the position in the request stands in, so later records count as
        // newer.
        r.import_order = field_number(value, "importOrder").value_or(static_cast<double>(i));
        r.is_open = field_true(value, "isOpen");
        std::string combined;
        for (std::string_view key : kSearchFields) {
            std::string text = field_text(value, key);
            // The line break keeps fields apart: a token holds no whitespace, so it cannot match
            // across the end of one field and the start of the next.
            if (!text.empty()) combined += text + "\n";
        }
        // Lets a search for "2024-05" find that month's logs, and "unknown" those without a usable
        // day.
        combined += r.day_key;
        r.haystack = fold_library_search_text(combined);
        for (const FacetSpec& facet : kFacets) r.facet_values.push_back(field_text(value, facet.field));
        all.push_back(std::move(r));
    }

    // Rows before the facet test, needed again for the counts below. The pointers stay valid
    // because `all` no longer grows.
    std::vector<const QueryRecord*> candidates;
    for (const QueryRecord& r : all) {
        if (passes_base(r, f) && passes_search(r, tokens)) candidates.push_back(&r);
    }
    std::vector<const QueryRecord*> visible;
    for (const QueryRecord* r : candidates) {
        if (passes_facets(*r, f, std::size(kFacets))) visible.push_back(r);
    }
    // Newest day first ("Unknown" last), then the newest start, then the newest import.
    std::stable_sort(visible.begin(), visible.end(), [](const QueryRecord* a, const QueryRecord* b) {
        const bool ua = a->day_key == "Unknown";
        const bool ub = b->day_key == "Unknown";
        if (ua != ub) return ub;
        // Zero-padded keys make descending text order the same as newest day first.
        if (a->day_key != b->day_key) return a->day_key > b->day_key;
        if (a->has_start && b->has_start && a->start_ts != b->start_ts) return a->start_ts > b->start_ts;
        return a->import_order > b->import_order;
    });

    json::Array ids;
    json::Array sections;
    for (const QueryRecord* r : visible) {
        ids.push_back(json::Value::string(r->id));
        // The rows are sorted by day, so a changed key starts a new section and no day gets two.
        if (sections.empty() || sections.back().find("dateKey")->as_string() != r->day_key) {
            sections.push_back(json::Value::ordered_object(
                {{"dateKey", json::Value::string(r->day_key)}, {"ids", json::Value::array()}}));
        }
        sections.back().find("ids")->as_array().push_back(json::Value::string(r->id));
    }

    json::Value facet_options = json::Value::ordered_object();
    for (std::size_t i = 0; i < std::size(kFacets); ++i) {
        std::map<std::string, std::pair<uint64_t, double>> counts;  // value -> (count, latest start)
        for (const QueryRecord* r : candidates) {
            // Counts apply the other facets' choices but not this facet's own. With one venue
            // chosen, the other venues keep their counts and can still be added, while the team
            // counts shrink to that venue.
            if (r->facet_values[i].empty() || !passes_facets(*r, f, i)) continue;
            auto& entry = counts[r->facet_values[i]];
            entry.first += 1;
            if (r->has_start) entry.second = std::max(entry.second, r->start_ts);
        }
        // A chosen value that no longer matches anything stays listed with count 0, so it can
        // still be deselected. Existing counts are left alone.
        for (const std::string& selected : f.selected[i]) counts.try_emplace(selected, 0, 0.0);
        std::vector<std::pair<std::string, std::pair<uint64_t, double>>> rows(counts.begin(), counts.end());
        const bool by_date = kFacets[i].kind == "event";
        std::stable_sort(rows.begin(), rows.end(), [by_date](const auto& a, const auto& b) {
            // Events are ordered by their latest start, other facets by count; the label breaks
            // ties and makes the order repeatable.
            if (by_date && a.second.second != b.second.second) return a.second.second > b.second.second;
            if (a.second.first != b.second.first) return a.second.first > b.second.first;
            return a.first < b.first;
        });
        json::Array options;
        for (const auto& [label, count] : rows) {
            options.push_back(json::Value::ordered_object({
                {"value", json::Value::string(label)},
                {"label", json::Value::string(label)},
                {"count", json::Value::unsigned_integer(count.first)},
                {"selected", json::Value::boolean(f.selected[i].count(label) != 0)},
            }));
        }
        facet_options.set(std::string(kFacets[i].kind), json::Value::array(std::move(options)));
    }

    // totalCount covers the distinct records before filtering, archived ones included; matchCount
    // covers those left after the facets. lifecycleAffectsMembership tells the caller that opening
    // or closing a log can change this answer.
    return json::Value::ordered_object({
        {"visibleIds", json::Value::array(std::move(ids))},
        {"sections", json::Value::array(std::move(sections))},
        {"facetOptions", std::move(facet_options)},
        {"lifecycleAffectsMembership", json::Value::boolean(f.open_state != "all")},
        {"totalCount", json::Value::unsigned_integer(all.size())},
        {"matchCount", json::Value::unsigned_integer(visible.size())},
    });
}

// Compares trimmed ids on both sides. For ids a, b, a and selected b, c the answer is count 1,
// selected b, and not all selected: the repeated a counts once and c is ignored.
core::Result<json::Value> library_selection(const json::Value& request) {
    const json::Value* ids = request.find("ids");
    const json::Value* selected = request.find("selectedIds");
    if (ids == nullptr || !ids->is_array()) return core::err(std::string("library-selection needs an `ids` list"));
    if (selected != nullptr && !selected->is_null() && !selected->is_array()) {
        return core::err(std::string("library-selection `selectedIds` must be a list"));
    }
    std::set<std::string> chosen;
    if (selected != nullptr) {
        for (const json::Value& id : selected->as_array()) {
            // Entries that are not text are skipped here, whereas in `ids` they are an error.
            if (id.is_string()) chosen.insert(std::string(core::text::trim_unicode_whitespace(id.as_string())));
        }
    }
    json::Array out;
    std::set<std::string> counted;
    std::size_t distinct = 0;
    for (const json::Value& id : ids->as_array()) {
        if (!id.is_string()) return core::err(std::string("library-selection `ids` must be a list of texts"));
        std::string key(core::text::trim_unicode_whitespace(id.as_string()));
        if (key.empty() || !counted.insert(key).second) continue;
        distinct += 1;
        if (chosen.count(key) != 0) out.push_back(json::Value::string(key));
    }
    // Read before `out` is moved into the answer. An empty list is reported as not all selected,
    // hence the distinct > 0 test below.
    const std::size_t count = out.size();
    return json::Value::ordered_object({
        {"selectedCount", json::Value::unsigned_integer(count)},
        {"selectedIds", json::Value::array(std::move(out))},
        {"allSelected", json::Value::boolean(distinct > 0 && count == distinct)},
    });
}

}  // namespace tillerwise::host::library_management
