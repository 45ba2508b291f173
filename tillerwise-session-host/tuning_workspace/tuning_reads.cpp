/*
 * Answers requests about a tuning workspace, with JSON in and JSON out: whether a log is eligible,
 * what an action makes of the workspace, and which open logs its saved reviews stand for. No
 * workspace is kept between calls; it arrives with the request, is normalized, changed and
 * returned whole. The small readers turn missing or mistyped members into null or empty text, and
 * the checks above them decide what counts as an error. A failed action returns only its message,
 * without a partly changed workspace.
 */
#include "tuning_workspace/tuning_reads.hpp"

#include "log_integrity/log_integrity.hpp"
#include "text/unicode.hpp"
#include "tuning_workspace/tuning_workspace.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::host::tuning_workspace {

namespace json = core::json;
using json::Value;

namespace {

// Yields a shared null for a missing member or a non-object, so lookups can be nested without
// checks. Otherwise the reference points into v and must not outlive it.
const Value& member_of(const Value& v, std::string_view key) {
    static const Value null;
    const Value* m = v.is_object() ? v.find(key) : nullptr;
    return m != nullptr ? *m : null;
}

// Absent, null and non-text members all give empty text, so callers cannot tell them from a member
// that is really empty.
std::string text_member(const Value& v, std::string_view key) {
    const Value& m = member_of(v, key);
    return m.is_string() ? m.as_string() : std::string();
}

// The output is also written for a number that is not finite, so it may be used only when this
// returns true.
bool finite_member(const Value& v, std::string_view key, double& out) {
    const Value& m = member_of(v, key);
    if (!m.is_number()) return false;
    out = m.to_double();
    return std::isfinite(out);
}

core::Err<std::string> tuning_read_error(std::string_view message) { return core::Err{std::string(message)}; }

// Notes as text, at most 4,000 characters (code points).
core::Result<std::string> checked_notes(const Value& action, const std::string& fallback) {
    const Value& notes = member_of(action, "notes");
    // Absent notes keep the fallback, while empty text is a value of its own and clears them.
    if (notes.is_null()) return fallback;
    if (!notes.is_string()) return tuning_read_error("Review notes must be text");
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives code
    // points: "é" is C3 A9 and counts once.
    for (unsigned char c : notes.as_string()) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    if (chars > kMaxReviewNotesChars) return tuning_read_error("Review notes are limited to 4,000 characters");
    return notes.as_string();
}

core::Result<std::string> checked_status(const Value& action, const std::string& fallback) {
    const Value& status = member_of(action, "status");
    // No status in the action keeps the fallback, so a change of notes or boundaries alone does
    // not alter the decision.
    if (status.is_null()) return fallback;
    if (!status.is_string() || (status.as_string() != "kept" && status.as_string() != "rejected")) {
        return tuning_read_error("A review status is \"kept\" or \"rejected\"");
    }
    return status.as_string();
}

// Boundaries and the validation preview of a trim or an add, checked against the scope.
core::Status<std::string> apply_boundaries(Value& review, const Value& action) {
    double start = 0, end = 0;
    const bool has_start = finite_member(action, "startMs", start);
    const bool has_end = finite_member(action, "endMs", end);
    // With neither boundary usable the review keeps its own, and a preview sent with the action is
    // ignored too.
    if (!has_start && !has_end) return core::unit;
    // One boundary alone is refused, and so are equal ones, since the interval must have a length.
    if (!has_start || !has_end || !(start < end)) return tuning_read_error("Review boundaries must be finite and increasing");
    const Value& scope = member_of(review, "scope");
    double from = 0, to = 0;
    // The scope's ends are allowed: within 1000 to 5000, the interval 1000 to 5000 passes and 999
    // to 2000 is refused. A review without a usable scope cannot take boundaries at all.
    if (!finite_member(scope, "fromTsMs", from) || !finite_member(scope, "toTsMs", to) || start < from || end > to) {
        return tuning_read_error("Review boundaries must stay inside captured search scope");
    }
    review.set("startMs", Value::floating(start));
    review.set("endMs", Value::floating(end));
    const Value& preview = member_of(action, "validationPreview");
    if (preview.is_object()) {
        review.set("validationPreview", preview);
        const Value& inner = member_of(preview, "preview");
        // Wind and geometry follow the new boundaries. One that the inner preview lacks is stored
        // as null, replacing the value the review had before.
        if (inner.is_object()) {
            review.set("wind", member_of(inner, "wind"));
            review.set("geometry", member_of(inner, "geometry"));
        }
    }
    return core::unit;
}

// The top-level members are the ones later actions change, while "original" keeps the request, the
// candidate and its sources as captured. A trim therefore leaves the first boundaries readable in
// original.candidate, and source_resolution finds the saved sources there.
Value review_from_candidate(const Value& candidate, const Value& search) {
    Value r = Value::object();
    r.set("id", member_of(candidate, "id"));
    r.set("focusLogId", member_of(candidate, "focusLogId"));
    r.set("partnerLogId", member_of(candidate, "partnerLogId"));
    r.set("startMs", member_of(candidate, "startMs"));
    r.set("endMs", member_of(candidate, "endMs"));
    r.set("status", Value::string("kept"));
    r.set("notes", Value::string(""));
    r.set("overlapGroup", member_of(candidate, "overlapGroup"));
    r.set("wind", member_of(candidate, "wind"));
    r.set("geometry", member_of(candidate, "geometry"));
    const Value& evidence = member_of(candidate, "evidence");
    r.set("scope", member_of(evidence, "scope"));
    Value original = Value::object();
    original.set("request", member_of(search, "request"));
    original.set("candidate", candidate);
    original.set("sources", member_of(evidence, "sources"));
    r.set("original", std::move(original));
    return r;
}

// The pointer leads into the list, so it holds only until the list changes.
const Value* find_by_id(const Value& list, const std::string& id) {
    for (const Value& v : list.as_array()) {
        if (text_member(v, "id") == id) return &v;
    }
    return nullptr;
}

// The open source that stands for a saved one: the same log id and fingerprint, else the one
// source with that fingerprint.
std::string resolve_source(const Value& saved, const Value& sources) {
    const std::string id = text_member(saved, "logId");
    const std::string fp = text_member(saved, "sourceFingerprint");
    std::string by_fingerprint;
    int matches = 0;
    for (const Value& s : sources.as_array()) {
        // An empty fingerprint matches nothing, otherwise sources without one would all match each
        // other. An open log with the same id but another fingerprint is passed over here too.
        if (text_member(s, "sourceFingerprint") != fp || fp.empty()) continue;
        if (text_member(s, "logId") == id) return id;
        by_fingerprint = text_member(s, "logId");
        ++matches;
    }
    return matches == 1 ? by_fingerprint : std::string();
}

}  // namespace

core::Result<Value> log_eligibility(const Value& request) {
    const Value& metadata = member_of(request, "metadata");
    Value out = Value::object();
    // Missing metadata makes the log ineligible rather than the request an error; the object test
    // comes first so that the role is read only from an object.
    const bool eligible =
        metadata.is_object() && core::log_integrity::metadata_participant_role(metadata) == "racing_boat";
    out.set("eligible", Value::boolean(eligible));
    return out;
}

// Each branch checks its input, changes the local workspace and normalizes it again before
// returning it, so results have the same form whatever the action.
core::Result<Value> workspace_action(const Value& request) {
    Value workspace = normalize(member_of(request, "workspace"));
    const Value& action = member_of(request, "action");
    const std::string type = text_member(action, "type");
    if (type == "normalize") return workspace;
    // Relies on normalize having left a "reviews" array. The reference leads into workspace, so
    // changes made through it are part of what is returned.
    Value& reviews = *workspace.find("reviews");
    if (type == "capture") {
        const Value& result = member_of(action, "result");
        if (!result.is_object()) return tuning_read_error("A captured tuning result must be an object");
        workspace.set("search", result);
        return normalize(workspace);
    }
    if (type == "review") {
        const std::string id = text_member(action, "id");
        if (id.empty()) return tuning_read_error("A review needs the id of its interval");
        Value review;
        // One past the end stands for "not saved yet"; the loop replaces it with the index of a
        // saved review, and the last step uses it to choose between replacing and appending.
        std::size_t position = reviews.as_array().size();
        for (std::size_t i = 0; i < reviews.as_array().size(); ++i) {
            if (text_member(reviews.as_array()[i], "id") == id) {
                position = i;
                review = reviews.as_array()[i];
            }
        }
        // A candidate becomes a review on its first action. Later actions find the saved review
        // and no longer need the captured search.
        if (review.is_null()) {
            const Value& search = member_of(workspace, "search");
            const Value* candidate = find_by_id(member_of(search, "candidates"), id);
            if (candidate == nullptr) return tuning_read_error("The interval is not among the captured candidates");
            review = review_from_candidate(*candidate, search);
        }
        // The review's present status and notes are the fallbacks, so an action need only carry
        // what it changes.
        auto status = checked_status(action, text_member(review, "status"));
        if (!status) return core::Err{std::move(status).error()};
        auto notes = checked_notes(action, text_member(review, "notes"));
        if (!notes) return core::Err{std::move(notes).error()};
        if (auto b = apply_boundaries(review, action); !b) return core::Err{std::move(b).error()};
        review.set("status", Value::string(*status));
        review.set("notes", Value::string(*notes));
        // An existing review goes back to its own index, which keeps the order of the list.
        if (position < reviews.as_array().size()) reviews.as_array()[position] = std::move(review);
        else reviews.as_array().push_back(std::move(review));
        return normalize(workspace);
    }
    if (type == "add") {
        const Value& manual = member_of(action, "review");
        const std::string id = text_member(manual, "id");
        // The prefix has 7 characters, so "manual:" alone is refused and "manual:1" passes.
        // Searching backwards from position 0 tests only the start of the text.
        if (id.rfind("manual:", 0) != 0 || id.size() <= 7) return tuning_read_error("A manual review id starts with \"manual:\"");
        if (find_by_id(reviews, id) != nullptr) return tuning_read_error("A review with this id already exists");
        Value review = Value::object();
        review.set("id", Value::string(id));
        review.set("manual", Value::boolean(true));
        review.set("focusLogId", Value::string(text_member(manual, "focusLogId")));
        review.set("partnerLogId", Value::string(text_member(manual, "partnerLogId")));
        // Must be set before apply_boundaries runs, which reads the scope from the review and not
        // from the action.
        review.set("scope", member_of(manual, "scope"));
        auto status = checked_status(manual, "kept");
        if (!status) return core::Err{std::move(status).error()};
        auto notes = checked_notes(manual, "");
        if (!notes) return core::Err{std::move(notes).error()};
        review.set("status", Value::string(*status));
        review.set("notes", Value::string(*notes));
        // apply_boundaries accepts an action without boundaries, as a change of status needs; a
        // new review has none to fall back on, so their absence is refused here.
        if (!member_of(manual, "startMs").is_number() || !member_of(manual, "endMs").is_number()) {
            return tuning_read_error("Review boundaries must be finite and increasing");
        }
        if (auto b = apply_boundaries(review, manual); !b) return core::Err{std::move(b).error()};
        Value original = Value::object();
        const Value& preview = member_of(manual, "validationPreview");
        original.set("request", member_of(preview, "request"));
        // A manual review comes from no captured candidate, hence the null.
        original.set("candidate", Value());
        Value sources = Value::array();
        for (const Value& s : member_of(preview, "sources").as_array()) {
            const std::string log_id = text_member(s, "logId");
            // Keeps only the preview's sources for the two logs of this review; source_resolution
            // later matches them with the open ones.
            if (log_id == text_member(manual, "focusLogId") || log_id == text_member(manual, "partnerLogId")) {
                sources.as_array().push_back(s);
            }
        }
        original.set("sources", std::move(sources));
        review.set("original", std::move(original));
        reviews.as_array().push_back(std::move(review));
        return normalize(workspace);
    }
    return tuning_read_error("Unknown tuning workspace action");
}

core::Result<Value> source_resolution(const Value& request) {
    Value workspace = normalize(member_of(request, "workspace"));
    const Value& sources = member_of(request, "sources");
    // Compares the log id alone, without the fingerprint that resolve_source also asks for.
    auto is_open = [&](const std::string& id) {
        for (const Value& s : sources.as_array()) {
            if (text_member(s, "logId") == id) return true;
        }
        return false;
    };
    for (Value& review : workspace.find("reviews")->as_array()) {
        const Value& saved = member_of(member_of(review, "original"), "sources");
        // Both start empty, so a review whose saved sources lack one of its logs ends up
        // unresolved.
        std::string focus, partner;
        for (const Value& s : saved.as_array()) {
            const std::string id = text_member(s, "logId");
            if (id == text_member(review, "focusLogId")) focus = resolve_source(s, sources);
            if (id == text_member(review, "partnerLogId")) partner = resolve_source(s, sources);
        }
        // Two saved logs can lead to the same open one: A and B, both with fingerprint f1, resolve
        // to C if only C has it. Such a pair is not accepted.
        const bool resolved = !focus.empty() && !partner.empty() && focus != partner;
        // Set in both cases along with the two ids, so marks saved by an earlier call are
        // overwritten and not left stale.
        review.set("needsSourceReview", Value::boolean(!resolved));
        review.set("resolvedFocusLogId", resolved ? Value::string(focus) : Value());
        review.set("resolvedPartnerLogId", resolved ? Value::string(partner) : Value());
    }
    // Text made only of whitespace counts as no request; other text is used as it came, without
    // trimming.
    std::string focus = core::text::trim_unicode_whitespace(text_member(request, "requestedFocusLogId")).empty()
                            ? std::string()
                            : text_member(request, "requestedFocusLogId");
    bool unavailable = false;
    const Value& restore = member_of(request, "restorePreviousFocus");
    const Value& search = member_of(workspace, "search");
    // Restoring takes precedence over the requested focus, but only with a captured search;
    // without one the requested focus still applies.
    if (restore.is_bool() && restore.as_bool() && search.is_object()) {
        const std::string previous = text_member(member_of(search, "request"), "focusLogId");
        Value saved;
        for (const Value& s : member_of(search, "sources").as_array()) {
            if (text_member(s, "logId") == previous) saved = s;
        }
        // With a saved source the log can be found by fingerprint even under a new id. Without
        // one, only the exact id will do.
        focus = saved.is_object() ? resolve_source(saved, sources) : (is_open(previous) ? previous : std::string());
        unavailable = focus.empty();
    } else if (!focus.empty() && !is_open(focus)) {
        unavailable = true;
    }
    Value out = Value::object();
    out.set("workspace", std::move(workspace));
    // Null with focusUnavailable false means that no focus was asked for; null with true means
    // that the one wanted is not open.
    out.set("focusLogId", unavailable || focus.empty() ? Value() : Value::string(focus));
    out.set("focusUnavailable", Value::boolean(unavailable));
    return out;
}

}  // namespace tillerwise::host::tuning_workspace
