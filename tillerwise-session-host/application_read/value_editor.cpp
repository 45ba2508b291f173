/*
 * Answers the value editor's requests by `action` and keeps no state: the page sends the
 * definition and its overrides each time and gets new documents back. Drafts pass through
 * `clean_draft` and saved overrides through `migrate_overrides`, so the later steps see one form
 * of each. A commit derives three things from one cleaned patch: the new overrides, the mutation
 * for the session and the edited definition. Read, commit and reset all finish in
 * `add_read_fields`, which gives their answers the same editor fields.
 */
#include "application_read/value_editor.hpp"

#include "edits/value_edit.hpp"
#include "json/record.hpp"
#include "portable_state/snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

namespace tillerwise::host::application_read {

namespace json = core::json;
namespace value_edit = core::edits::value_edit;
using core::portable_state::ValueDefinition;

namespace {

using ReadResult = core::Result<json::Value>;

// The three key lists together are the keys `draft_of` writes; a new draft key must be added to
// both places, or `clean_draft` drops it. They are lower case because keys are lowered before the
// lookup.
constexpr std::string_view kSwitchKeys[] = {"calctravel", "calcchanges", "calcrate", "windrecalc", "is360degrees"};
constexpr std::string_view kTextKeys[] = {"showname", "abbreviation", "units", "pointmode", "comparemode"};
constexpr std::string_view kNumberKeys[] = {"chgminpeak", "chgmintime"};
// Values the built-in defaults treat as angles.
constexpr std::string_view kAngleKeys[] = {"cog", "hdg", "heading", "twd", "awd", "swd", "mwd", "gwd", "cmg"};

bool is_switch(std::string_view key) {
    return std::find(std::begin(kSwitchKeys), std::end(kSwitchKeys), key) != std::end(kSwitchKeys);
}
bool is_text(std::string_view key) {
    return std::find(std::begin(kTextKeys), std::end(kTextKeys), key) != std::end(kTextKeys);
}
bool is_number(std::string_view key) {
    return std::find(std::begin(kNumberKeys), std::end(kNumberKeys), key) != std::end(kNumberKeys);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast is needed because `std::tolower` is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// On when true or its text is "true" in any case.
bool switch_on(const json::Value& value) {
    if (value.is_bool()) return value.as_bool();
    if (!value.is_string()) return false;
    std::string text = value.as_string();
    // For a text of blanks alone this erases everything; the next search then finds nothing, and
    // npos + 1 wraps to 0, so that erase is harmless and the result is off.
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return lower(text) == "true";
}

json::Value number(double v) {
    // Whole numbers are written as integers, so 5.0 becomes 5 while 2.5 stays floating. The bound
    // lies below 2^53, where doubles hold each integer exactly, and it keeps the cast within
    // int64_t. NaN and infinities fail the first test.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
        return json::Value::signed_integer(static_cast<int64_t>(v));
    }
    return json::Value::floating(v);
}

json::Value draft_of(const ValueDefinition& d) {
    json::Value out = json::Value::object();
    out.set("showname", json::Value::string(d.show_name));
    out.set("abbreviation", json::Value::string(d.abbreviation));
    out.set("units", json::Value::string(d.units));
    out.set("pointmode", json::Value::string(d.point_mode));
    out.set("comparemode", json::Value::string(d.compare_mode));
    out.set("calctravel", json::Value::boolean(d.calc_travel));
    out.set("calcchanges", json::Value::boolean(d.calc_changes));
    out.set("calcrate", json::Value::boolean(d.calc_rate));
    out.set("windrecalc", json::Value::boolean(d.wind_recalc));
    out.set("is360degrees", json::Value::boolean(d.is_360_degrees));
    out.set("chgminpeak", number(d.change_min_peak));
    out.set("chgmintime", number(d.change_min_time_ms));
    return out;
}

// The draft keys of a stored or typed draft, each in the form the definition edit reads:
// switches as booleans, texts as text, numbers as given (text or number); unknown keys and
// values of another kind are dropped.
json::Value clean_draft(const json::Value& raw) {
    json::Value out = json::Value::object();
    // Something other than an object gives an empty draft, not an error.
    if (!raw.is_object()) return out;
    for (const json::Member& m : raw.members()) {
        const std::string key = lower(m.first);
        if (is_switch(key)) {
            // A text other than "true" is kept as false, while a number is dropped and leaves the
            // key out of the draft.
            if (m.second.is_bool() || m.second.is_string()) out.set(key, json::Value::boolean(switch_on(m.second)));
        } else if (is_text(key)) {
            if (m.second.is_string()) out.set(key, m.second);
        } else if (is_number(key)) {
            // Typed numbers stay text here; nothing in this step checks that they parse.
            if (m.second.is_number() || m.second.is_string()) out.set(key, m.second);
        }
    }
    return out;
}

bool derived_key(std::string_view key) {
    for (std::string_view suffix : {std::string_view("travel"), std::string_view("changes"), std::string_view("chrate")}) {
        // The key must be longer than the suffix, so "cogtravel" counts as derived and a value
        // named just "travel" does not.
        if (key.size() > suffix.size() && key.ends_with(suffix)) return true;
    }
    return false;
}

core::Result<ValueDefinition> definition_of(const json::Value& request) {
    const json::Value* given = request.find("definition");
    if (given == nullptr || !given->is_object()) return core::err(std::string("value-editor needs a `definition`"));
    // Decoding works on a copy, so the request keeps its own `definition`.
    auto decoded = json::decode_value<ValueDefinition>(json::Value(*given));
    if (!decoded) return core::err("value-editor `definition`: " + decoded.error().text());
    // The key names the override entry and the mutation's target, so nothing useful can follow
    // without it.
    if (decoded->key.empty()) return core::err(std::string("value-editor `definition` has no key"));
    return *decoded;
}

// {entries: {key: draft}}: a document of entries, or an older plain map of key -> draft.
json::Value migrate_overrides(const json::Value* raw) {
    json::Value entries = json::Value::object();
    if (raw != nullptr && raw->is_object()) {
        const json::Value* nested = raw->find("entries");
        // The presence of `entries` selects the document form. If it is there but is not an
        // object, the result has no entries; the outer map is not tried instead.
        const json::Value& source = nested != nullptr ? *nested : *raw;
        if (source.is_object()) {
            for (const json::Member& m : source.members()) {
                const std::string key = lower(m.first);
                // Entries with an empty key or a non-object draft are dropped one by one and the
                // rest survive.
                if (key.empty() || !m.second.is_object()) continue;
                entries.set(key, clean_draft(m.second));
            }
        }
    }
    json::Value out = json::Value::object();
    // Set even when nothing was read; `commit_action` dereferences this member without a check.
    out.set("entries", std::move(entries));
    return out;
}

// The definition and the draft come in separately because they can differ: a reset shows the
// default draft but still takes the permissions and the lock from the current definition.
void add_read_fields(json::Value& out, const ValueDefinition& d, json::Value draft, std::string source) {
    const bool base = value_edit::is_editable_base(d.key);
    out.set("draft", std::move(draft));
    out.set("source", json::Value::string(std::move(source)));
    // A value whose key ends in a derived suffix cannot be the base of another derived value,
    // though it may still be transformed.
    out.set("canCreate", json::Value::boolean(base && !derived_key(d.key)));
    out.set("canTransform", json::Value::boolean(base));
    out.set("circularLocked", json::Value::boolean(d.is_circular_locked()));
}

bool has_entry(const json::Value& request, std::string_view key) {
    // Migrating first lets the lookup work for both forms of saved overrides.
    const json::Value overrides = migrate_overrides(request.find("overrides"));
    const json::Value* entries = overrides.find("entries");
    return entries != nullptr && entries->find(key) != nullptr;
}

ReadResult read_action(const json::Value& request) {
    auto d = definition_of(request);
    if (!d) return core::err(std::move(d).error());
    json::Value out = json::Value::object();
    // The draft comes from the definition sent, not from the overrides; a saved entry changes just
    // the `source` label.
    add_read_fields(out, *d, draft_of(*d), has_entry(request, d->key) ? "Saved default" : "Session definition");
    return out;
}

ReadResult commit_action(const json::Value& request) {
    auto d = definition_of(request);
    if (!d) return core::err(std::move(d).error());
    const json::Value* given = request.find("draft");
    if (given == nullptr || !given->is_object()) return core::err(std::string("value-editor commit needs a `draft`"));
    const json::Value patch = clean_draft(*given);
    // The edit is tried before any document is built, so a refused draft returns its message and
    // no partial answer.
    auto edited = value_edit::edited_value_definition(*d, patch);
    if (!edited) return core::err(std::move(edited).error());
    json::Value overrides = migrate_overrides(request.find("overrides"));
    // The cleaned patch is what gets stored, so the saved entry holds the keys given in the draft,
    // not the whole edited definition.
    overrides.find("entries")->set(d->key, patch);
    json::Value metadata = json::Value::object();
    // This is the definition from before the edit; the edited one goes out separately as
    // `definition`.
    metadata.set("expectedDefinition", json::encode_value(*d));
    metadata.set("patch", patch);
    json::Value mutation = json::Value::object();
    mutation.set("command", json::Value::string("editValueDefinition"));
    mutation.set("key", json::Value::string(d->key));
    mutation.set("metadataPatch", std::move(metadata));
    json::Value out = json::Value::object();
    out.set("overrides", std::move(overrides));
    out.set("mutation", std::move(mutation));
    out.set("definition", json::encode_value(*edited));
    add_read_fields(out, *edited, draft_of(*edited), "Saved default");
    return out;
}

// The built-in defaults of a value: its key as name, no units, the change thresholds and
// switches off; angles are 360-degree values.
ReadResult reset_action(const json::Value& request) {
    auto d = definition_of(request);
    if (!d) return core::err(std::move(d).error());
    // Fields not assigned below keep the defaults of a newly constructed `ValueDefinition`.
    ValueDefinition base;
    base.key = d->key;
    base.show_name = d->key;
    base.is_360_degrees = std::find(std::begin(kAngleKeys), std::end(kAngleKeys), d->key) != std::end(kAngleKeys);
    json::Value out = json::Value::object();
    // The answer carries neither overrides nor a mutation: a reset fills the editor's draft and
    // saves nothing by itself.
    add_read_fields(out, *d, draft_of(base), "Bundled defaults");
    return out;
}

std::string count_text(uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

ReadResult outcome_action(const json::Value& request) {
    const json::Value* kind_value = request.find("kind");
    const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->as_string() : "";
    const json::Value* result = request.find("result");
    json::Value out = json::Value::object();
    if (kind == "travel" || kind == "changes" || kind == "rate") {
        // Counts for the same key are added up across outputs, and the map's key order fixes the
        // order of names in the message.
        std::map<std::string, uint64_t> counts;
        const json::Value* outputs = result != nullptr && result->is_object() ? result->find("outputs") : nullptr;
        if (outputs != nullptr && outputs->is_array()) {
            for (const json::Value& output : outputs->as_array()) {
                const json::Value* by_key = output.is_object() ? output.find("pointCountsByKey") : nullptr;
                if (by_key == nullptr || !by_key->is_object()) continue;
                for (const json::Member& m : by_key->members()) {
                    // A count that is not a number is read as 0 and skipped; the finite test has
                    // to come before `llround`, which has no defined result for NaN or infinity.
                    const double n = m.second.is_number() ? m.second.to_double() : 0;
                    if (std::isfinite(n) && n > 0) counts[m.first] += static_cast<uint64_t>(std::llround(n));
                }
            }
        }
        const std::string what = kind == "rate" ? "change rate" : kind;
        if (counts.empty()) {
            out.set("message", json::Value::string("No " + what + " values were created."));
        } else {
            std::string list;
            uint64_t total = 0;
            // Outputs of {cogtravel: 2} and {cogtravel: 3, sogtravel: 1} give "Created travel
            // values cogtravel, sogtravel (6 points)."
            for (const auto& [key, n] : counts) {
                list += (list.empty() ? "" : ", ") + key;
                total += n;
            }
            out.set("message", json::Value::string("Created " + what + " values " + list + " (" +
                                                   count_text(total, "point", "points") + ")."));
        }
        return out;
    }
    if (kind == "zero" || kind == "gain") {
        const json::Value* changed = result != nullptr && result->is_object() ? result->find("changed") : nullptr;
        const json::Value* ids = result != nullptr && result->is_object() ? result->find("changedLogIds") : nullptr;
        const uint64_t logs = ids != nullptr && ids->is_array() ? ids->as_array().size() : 0;
        // The `changed` flag decides the wording; the number of log ids just fills in the count,
        // as in "Zeroed 1 log." or "Gain applied to 3 logs."
        if (changed == nullptr || !changed->as_bool()) {
            out.set("message", json::Value::string(kind == "zero" ? "Zero changed no values." : "Gain changed no values."));
        } else {
            out.set("message", json::Value::string(std::string(kind == "zero" ? "Zeroed" : "Gain applied to") + " " +
                                                   count_text(logs, "log", "logs") + "."));
        }
        return out;
    }
    return core::err("value-editor outcome kind must be travel, changes, rate, zero or gain");
}

}  // namespace

ReadResult value_editor(const json::Value& request) {
    const json::Value* action = request.find("action");
    if (action == nullptr || !action->is_string()) return core::err(std::string("value-editor needs a text `action`"));
    const std::string& a = action->as_string();
    // Migration is answered first and needs no `definition`, as it rewrites saved overrides on
    // their own.
    if (a == "migrate") {
        json::Value out = json::Value::object();
        out.set("overrides", migrate_overrides(request.find("overrides")));
        return out;
    }
    if (a == "read") return read_action(request);
    if (a == "commit") return commit_action(request);
    if (a == "reset") return reset_action(request);
    if (a == "outcome") return outcome_action(request);
    return core::err("value-editor action " + a + " is unknown");
}

}  // namespace tillerwise::host::application_read
