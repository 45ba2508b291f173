/*
 * Applies one pane action to a guided race workspace and returns the next workspace, holding no
 * state between calls. The request's workspace is first normalised into a copy, so the later steps
 * can count on its drafts list. A draft starts as "draft", becomes "reviewed" with the evidence of
 * a plan that can be saved, and ends as "saved" or, when some outputs failed, "partial". The
 * captured search supplies the source records that a new draft keeps, and these later tie the
 * draft's logs to whichever logs are open.
 */
#include "guided_race_workspace/guided_race_workspace.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::guided_race_workspace {

namespace json = core::json;

namespace {

// The first draft with an id wins and later ones with the same id are dropped, as are entries
// without a text id. The checks run left to right, so a rejected entry never reaches the set.
bool accept_draft_entry(const json::Value& draft, std::set<std::string>& seen) {
    const json::Value* id = draft.is_object() ? draft.find("id") : nullptr;
    return id != nullptr && id->is_string() && seen.insert(id->as_string()).second;
}

// A missing member and a value that is not an object both read as null, so lookups can be chained.
// The reference points into v or to the shared null, so v must outlive it.
const json::Value& member_of(const json::Value& v, std::string_view key) {
    static const json::Value null;
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m != nullptr ? *m : null;
}

std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value& m = member_of(v, key);
    return m.is_string() ? m.as_string() : std::string();
}

core::Err<std::string> workspace_error(std::string_view message) { return core::Err{std::string(message)}; }

// Members the pane may not patch: the draft's identity and what the workspace keeps for it.
constexpr std::string_view kReservedDraftKeys[] = {
    "id", "status", "reviewedPlanId", "receipts", "scope", "sources", "resolvedLogIds", "needsSourceReview", "savedAtMs", "evidence",
};

bool reserved_key(std::string_view key) {
    for (std::string_view k : kReservedDraftKeys) {
        if (k == key) return true;
    }
    return false;
}

// Returns a pointer into the workspace's own drafts, so the caller edits in place; it holds only
// until the list changes. The unchecked "drafts" lookup relies on a normalised workspace.
json::Value* find_draft(json::Value& workspace, const json::Value& action) {
    const json::Value& id = member_of(action, "draftId");
    if (!id.is_string()) return nullptr;
    for (json::Value& draft : workspace.find("drafts")->as_array()) {
        if (text_member(draft, "id") == id.as_string()) return &draft;
    }
    return nullptr;
}

std::vector<std::string> text_list(const json::Value& list) {
    std::vector<std::string> out;
    for (const json::Value& v : list.as_array()) {
        if (v.is_string()) out.push_back(v.as_string());
    }
    return out;
}

// The open log that stands for a draft's log: the same log id and fingerprint, else the one open
// source with that fingerprint; a log recorded without a source stands for itself when open.
std::string resolve_log(const std::string& log_id, const json::Value& recorded, const json::Value& sources) {
    const json::Value* original = nullptr;
    for (const json::Value& s : recorded.as_array()) {
        if (text_member(s, "logId") == log_id) {
            original = &s;
            break;
        }
    }
    const std::string fingerprint = original != nullptr ? text_member(*original, "sourceFingerprint") : std::string();
    // Also taken when the record exists but has no fingerprint text: the id is then the only thing
    // left to match.
    if (fingerprint.empty()) {
        for (const json::Value& s : sources.as_array()) {
            if (text_member(s, "logId") == log_id) return log_id;
        }
        return {};
    }
    std::string by_fingerprint;
    int matches = 0;
    for (const json::Value& s : sources.as_array()) {
        if (text_member(s, "sourceFingerprint") != fingerprint) continue;
        // The exact pair wins at once, even after other logs with this fingerprint were counted.
        // An open log with the same id but another fingerprint is not accepted.
        if (text_member(s, "logId") == log_id) return log_id;
        by_fingerprint = text_member(s, "logId");
        ++matches;
    }
    // Two open logs with one fingerprint are ambiguous, so neither is chosen. For a log "a"
    // recorded with F, one open log "x" with F gives "x"; "x" and "y" both with F give an empty
    // string, which stands for unresolved.
    return matches == 1 ? by_fingerprint : std::string();
}

void resolve_draft(json::Value& draft, const json::Value& sources) {
    // A saved race keeps the resolution it had, whatever is open now.
    if (text_member(draft, "status") == "saved") return;
    json::Value resolved = json::Value::object();
    bool missing = false;
    for (const std::string& log_id : text_list(member_of(draft, "logIds"))) {
        const std::string current = resolve_log(log_id, member_of(draft, "sources"), sources);
        // An unresolved log gets no entry in the map; the review flag is what tells the pane about
        // it. The map is rebuilt from nothing, so no earlier match survives.
        if (current.empty()) missing = true;
        else resolved.set(log_id, json::Value::string(current));
    }
    draft.set("resolvedLogIds", std::move(resolved));
    draft.set("needsSourceReview", json::Value::boolean(missing));
}

// The search's source records of the given logs, kept with a draft so that it can be matched to
// the logs open later.
json::Value sources_of(const json::Value& search, const json::Value& log_ids) {
    json::Array out;
    for (const json::Value& s : member_of(search, "sources").as_array()) {
        for (const std::string& id : text_list(log_ids)) {
            if (text_member(s, "logId") == id) {
                out.push_back(s);
                // One match is enough: without the break, an id listed twice would store its
                // source record twice.
                break;
            }
        }
    }
    return json::Value::array(std::move(out));
}

// Receipts of a save merged into the earlier ones by output id (a receipt without one is kept).
json::Value merged_receipts(const json::Value& before, const json::Value& after) {
    json::Array out;
    for (const json::Value& r : before.as_array()) {
        const std::string id = text_member(r, "outputId");
        bool replaced = false;
        // A newer receipt replaces the earlier one with its output id: earlier A, B and new B, C
        // give A, then the new B and C. The empty id is excluded so that receipts without an id do
        // not replace each other.
        for (const json::Value& n : after.as_array()) replaced = replaced || (!id.empty() && text_member(n, "outputId") == id);
        if (!replaced && r.is_object()) out.push_back(r);
    }
    for (const json::Value& n : after.as_array()) {
        if (n.is_object()) out.push_back(n);
    }
    return json::Value::array(std::move(out));
}

}  // namespace

json::Value default_workspace() {
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseGuidedRaceWorkspace"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("search", json::Value());
    out.set("drafts", json::Value::array());
    return out;
}

// Builds on the default, so members of the workspace other than the search and the drafts are
// dropped and the version is written as 1.
json::Value normalize(const json::Value& value) {
    json::Value out = default_workspace();
    if (!value.is_object()) return out;
    const json::Value* version = value.find("contractVersion");
    // Just an unsigned integer of 2 or more counts as newer; a missing version, or one of another
    // kind, is read like version 1.
    if (version != nullptr && version->kind() == json::Value::Kind::unsigned_integer && version->as_unsigned() >= 2) {
        return out;
    }
    if (const json::Value* search = value.find("search")) out.set("search", *search);
    json::Array drafts;
    std::set<std::string> seen;
    if (const json::Value* list = value.find("drafts")) {
        for (const json::Value& draft : list->as_array()) {
            if (accept_draft_entry(draft, seen)) drafts.push_back(draft);
        }
    }
    out.set("drafts", json::Value::array(std::move(drafts)));
    return out;
}

core::Result<json::Value> workspace_action(const json::Value& request) {
    json::Value workspace = normalize(member_of(request, "workspace"));
    const json::Value& action = member_of(request, "action");
    const std::string type = text_member(action, "type");
    if (type == "normalize") return workspace;
    json::Value& drafts = *workspace.find("drafts");
    if (type == "capture") {
        const json::Value& evidence = member_of(action, "evidence");
        if (!evidence.is_object()) return workspace_error("Captured guided evidence must be an object");
        workspace.set("search", evidence);
        return workspace;
    }
    if (type == "resolve") {
        const json::Value& sources = member_of(action, "sources");
        if (!sources.is_array()) return workspace_error("Guided sources must be a list");
        for (json::Value& draft : drafts.as_array()) resolve_draft(draft, sources);
        return workspace;
    }
    if (type == "add") {
        // A copy, because the request is const and the draft is completed below.
        json::Value draft = member_of(action, "draft");
        if (!draft.is_object() || !member_of(draft, "id").is_string()) return workspace_error("A race draft needs a text id");
        for (const json::Value& d : drafts.as_array()) {
            if (text_member(d, "id") == text_member(draft, "id")) return workspace_error("A race draft with this id already exists");
        }
        const json::Value& search = member_of(workspace, "search");
        // Status, reviewed plan and receipts are overwritten whatever the caller sent, so a draft
        // cannot be added as already reviewed or saved.
        draft.set("status", json::Value::string("draft"));
        draft.set("reviewedPlanId", json::Value());
        draft.set("receipts", json::Value::array());
        if (!member_of(draft, "scope").is_object()) draft.set("scope", member_of(search, "scope"));
        // Copied from the search at this moment: a later capture replaces the search but leaves
        // this draft's sources as they were.
        draft.set("sources", sources_of(search, member_of(draft, "logIds")));
        draft.set("resolvedLogIds", json::Value::object());
        draft.set("needsSourceReview", json::Value::boolean(false));
        if (!member_of(draft, "savedAtMs").is_number()) draft.set("savedAtMs", json::Value::floating(0));
        drafts.as_array().push_back(std::move(draft));
        return workspace;
    }
    // The lookup comes first but its failure is reported second, so an unknown action type is
    // named even when no draft matches.
    json::Value* draft = find_draft(workspace, action);
    if (type != "edit" && type != "review" && type != "saved") return workspace_error("Unknown guided workspace action " + type);
    if (draft == nullptr) return workspace_error("Unknown race draft");
    if (type == "edit") {
        if (text_member(*draft, "status") == "saved") return workspace_error("A saved race cannot be changed");
        const json::Value& patch = member_of(action, "patch");
        if (!patch.is_object()) return workspace_error("A race draft patch must be an object");
        for (const json::Member& m : patch.members()) {
            // Reserved members are skipped without an error: a patch of "id" and "title" changes
            // just "title".
            if (!reserved_key(m.first)) draft->set(m.first, m.second);
        }
        // Other logs make the earlier resolution meaningless, so it is cleared here; it is
        // computed again below if the action brings sources.
        if (patch.find("logIds") != nullptr) {
            draft->set("resolvedLogIds", json::Value::object());
            draft->set("needsSourceReview", json::Value::boolean(false));
        }
        // Each accepted edit, even an empty patch, withdraws the review, because the reviewed plan
        // described the draft before it. Receipts of a partial save stay.
        draft->set("status", json::Value::string("draft"));
        draft->set("reviewedPlanId", json::Value());
        draft->set("evidence", json::Value());
        const json::Value& sources = member_of(action, "sources");
        if (sources.is_array()) resolve_draft(*draft, sources);
        return workspace;
    }
    if (type == "review") {
        if (text_member(*draft, "status") == "saved") return workspace_error("A saved race cannot be changed");
        const json::Value& evidence = member_of(action, "evidence");
        const json::Value& plan_id = member_of(evidence, "planId");
        // The plan id and the permission to save must come from the same evidence, which is then
        // stored whole beside the id.
        if (!plan_id.is_string() || plan_id.as_string().empty() || !member_of(evidence, "canSave").as_bool()) {
            return workspace_error("Only a race that can be saved is reviewed");
        }
        draft->set("reviewedPlanId", plan_id);
        draft->set("evidence", evidence);
        draft->set("status", json::Value::string("reviewed"));
        draft->set("selected", json::Value::boolean(true));
        return workspace;
    }
    const json::Value& receipts = member_of(action, "receipts");
    const json::Value& failures = member_of(action, "failureCount");
    // Written as a negated >= so that NaN is refused along with negative counts.
    if (!receipts.is_array() || !failures.is_number() || !(failures.to_double() >= 0)) {
        return workspace_error("A save needs its receipts and failure count");
    }
    // Merged rather than replaced, so a second attempt after a partial save keeps the receipts of
    // outputs that succeeded earlier.
    draft->set("receipts", merged_receipts(member_of(*draft, "receipts"), receipts));
    const bool complete = failures.to_double() == 0;
    // A count of 0 gives "saved", which edit and review then refuse and resolve passes over; a
    // count of 2 gives "partial", which can still be edited and reviewed.
    draft->set("status", json::Value::string(complete ? "saved" : "partial"));
    if (complete) draft->set("selected", json::Value::boolean(false));
    return workspace;
}

}  // namespace tillerwise::host::guided_race_workspace
