/*
 * Checks whether logs about to be opened overlap in time with the logs already open, and carries
 * the user's choice through to a settled outcome. begin_with_verification stores a pending record,
 * resolve applies a choice or asks again if the open logs changed, and finish_with_evidence
 * consumes a confirmed record and leaves a settlement. abort may amend that settlement and settle
 * closes it. One operation is held at a time, and a successful begin replaces the one before. The
 * plans only name the logs to detach; the two functions on ApplicationSessionState bring the
 * session state in line.
 */
#include "open_preflight/open_preflight.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::host::open_preflight {

namespace {

namespace json = core::json;
using application_session::ApplicationSessionState;

// The text is compiled in but parsed on first use, so a JSON mistake in it appears as a contract
// error at run time and not as a build error.
constexpr std::string_view kDocumentText =
#include "open_preflight/open_preflight_document.inc"
    ;

std::string trimmed(std::string_view text) { return std::string(core::text::trim_unicode_whitespace(text)); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<std::string> ids_of(const std::vector<OpenLogEvidence>& evidence) {
    std::vector<std::string> ids;
    ids.reserve(evidence.size());
    for (const auto& e : evidence) ids.push_back(e.log_id);
    return ids;
}

bool same_coverage(const std::optional<LogCoverage>& a, const std::optional<LogCoverage>& b) {
    // Two missing coverages count as equal, one missing does not. The exact comparison works
    // because the callers pass normalized evidence: a NaN, which would not equal even itself, has
    // been cleared by then.
    if (!a || !b) return !a && !b;
    return a->start_ts == b->start_ts && a->end_ts == b->end_ts;
}

// Every entry of `reference` has an entry in `other` with the same id and coverage.
bool covers_all(const std::vector<OpenLogEvidence>& reference, const std::vector<OpenLogEvidence>& other) {
    // The test goes one way: extra entries in `other` do not matter. A caller that needs equal
    // sets must compare the sizes too, as resolve does.
    return std::all_of(reference.begin(), reference.end(), [&](const OpenLogEvidence& r) {
        return std::any_of(other.begin(), other.end(), [&](const OpenLogEvidence& o) {
            return o.log_id == r.log_id && same_coverage(o.coverage, r.coverage);
        });
    });
}

// Leaves the incoming and existing ids disjoint. The count in finish_with_evidence relies on this,
// since it adds the two sizes.
void drop_incoming_already_open(PendingOpenPreflight& pending) {
    const std::vector<std::string> open = ids_of(pending.existing);
    std::erase_if(pending.incoming, [&](const OpenLogEvidence& e) { return contains(open, e.log_id); });
}

// Compares each incoming log with each existing one and lists a pair when their times do not meet.
// A log without coverage gives no pair, so it never causes a question by itself.
std::vector<OpenMismatch> find_mismatches(const PendingOpenPreflight& pending) {
    std::vector<OpenMismatch> out;
    for (const auto& in : pending.incoming) {
        if (!in.coverage) continue;
        for (const auto& ex : pending.existing) {
            if (!ex.coverage) continue;
            // The ends belong to the spans. Incoming 10 to 20 and existing 20 to 30 overlap, as 10
            // <= 30 and 20 <= 20; with an existing 21 to 30 the second test fails and the pair is
            // a mismatch.
            const bool overlap = in.coverage->start_ts <= ex.coverage->end_ts && ex.coverage->start_ts <= in.coverage->end_ts;
            if (!overlap) out.push_back({in, ex});
        }
    }
    return out;
}

// What the presentation takes from the embedded document.
struct PresentationTemplate {
    std::vector<OpenPreflightChoice> choices;
    std::string cancel_choice_id;
    std::string title_code;
    std::string title;
    std::string message_code;
    std::string message_template;
    std::string command_type;
    bool requires_fresh_existing_evidence = false;
    bool verify_incoming_before_detach = false;
    bool rollback_incoming_on_failure = false;
};

Result<std::string> text_member(const json::Value& object, std::string_view key, std::string_view message) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_string()) return core::err(std::string(message));
    return v->as_string();
}

Result<bool> flag_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_bool()) return core::err("opening continuation field");
    return v->as_bool();
}

// All or nothing: one absent or wrongly typed member fails the whole template, so
// build_presentation never works with a half-filled one.
Result<PresentationTemplate> read_template() {
    const json::Value& doc = presentation_document();
    if (!doc.is_object()) return core::err("opening presentation contract");
    PresentationTemplate t;
    auto choices = presentation_choices();
    if (!choices) return core::err(std::move(choices).error());
    t.choices = std::move(choices).value();
    // Found by role and not by id or position; the first such choice wins.
    auto cancel = std::find_if(t.choices.begin(), t.choices.end(),
                               [](const OpenPreflightChoice& c) { return c.role == "cancel"; });
    if (cancel == t.choices.end()) return core::err("opening cancellation choice");
    t.cancel_choice_id = cancel->id;

    const json::Value* presentation = doc.find("presentation");
    if (presentation == nullptr || !presentation->is_object()) return core::err("opening message field");
    constexpr std::string_view kMessageField = "opening message field";
    auto title_code = text_member(*presentation, "titleCode", kMessageField);
    auto title = text_member(*presentation, "title", kMessageField);
    auto message_code = text_member(*presentation, "messageCode", kMessageField);
    auto message_template = text_member(*presentation, "messageTemplate", kMessageField);
    if (!title_code || !title || !message_code || !message_template) return core::err(std::string(kMessageField));
    t.title_code = *title_code;
    t.title = *title;
    t.message_code = *message_code;
    t.message_template = *message_template;

    const json::Value* continuation = presentation->find("continuation");
    if (continuation == nullptr || !continuation->is_object()) return core::err("opening continuation field");
    auto command_type = text_member(*continuation, "commandType", "opening continuation field");
    auto fresh = flag_member(*continuation, "requiresFreshExistingEvidence");
    auto verify = flag_member(*continuation, "verifyIncomingBeforeDetach");
    auto rollback = flag_member(*continuation, "rollbackIncomingOnFailure");
    if (!command_type || !fresh || !verify || !rollback) return core::err("opening continuation field");
    t.command_type = *command_type;
    t.requires_fresh_existing_evidence = *fresh;
    t.verify_incoming_before_detach = *verify;
    t.rollback_incoming_on_failure = *rollback;
    return t;
}

const Result<PresentationTemplate>& presentation_template() {
    // Read once per process. A failure is kept as well, so later calls return the same error
    // without trying again.
    static const Result<PresentationTemplate> parsed = read_template();
    return parsed;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, because an empty text is found at every position
    // and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string shown_title(const OpenLogEvidence& e) {
    // Trimming only decides whether the title is blank; a title that is not blank is shown with
    // its own whitespace.
    return core::text::trim_unicode_whitespace(e.title).empty() ? e.log_id : e.title;
}

Result<OpenPreflightPresentation> build_presentation(const PendingOpenPreflight& pending,
                                                     const std::vector<OpenMismatch>& mismatches) {
    const auto& parsed = presentation_template();
    if (!parsed) return core::err(parsed.error());
    const PresentationTemplate& t = parsed.value();
    OpenPreflightPresentation p;
    p.title_code = t.title_code;
    p.title = t.title;
    p.message_code = t.message_code;
    // A set, because one existing log can stand in several pairs. If incoming X and Y both miss A
    // but overlap B, there are two mismatches, while the message counts 1 of 2 existing logs.
    std::set<std::string> mismatched_existing;
    for (const auto& m : mismatches) mismatched_existing.insert(m.existing.log_id);
    p.mismatched_existing_count = mismatched_existing.size();
    p.existing_count = pending.existing.size();
    p.message = t.message_template;
    replace_all(p.message, "{mismatchedExistingCount}", std::to_string(p.mismatched_existing_count));
    replace_all(p.message, "{existingCount}", std::to_string(p.existing_count));
    p.choices = t.choices;
    p.cancel_choice_id = t.cancel_choice_id;
    for (const auto& m : mismatches) {
        // The coverages are read without a test: find_mismatches only lists pairs in which both
        // logs have one.
        p.details.push_back({m.incoming.log_id, shown_title(m.incoming), m.incoming.coverage->start_ts,
                             m.incoming.coverage->end_ts, m.existing.log_id, shown_title(m.existing),
                             m.existing.coverage->start_ts, m.existing.coverage->end_ts});
    }
    // The operation id and revision travel with the question because resolve answers only when
    // both match the pending record.
    p.continuation = {t.command_type,
                      pending.operation_id,
                      pending.revision,
                      t.requires_fresh_existing_evidence,
                      t.verify_incoming_before_detach,
                      t.rollback_incoming_on_failure};
    return p;
}

Result<OpenPreflightPlan> build_plan(const PendingOpenPreflight& pending, std::string phase,
                                     std::vector<std::string> detach_log_ids) {
    OpenPreflightPlan plan;
    plan.operation_id = pending.operation_id;
    plan.revision = pending.revision;
    plan.incoming_log_ids = ids_of(pending.incoming);
    plan.mismatches = find_mismatches(pending);
    plan.detach_log_ids = std::move(detach_log_ids);
    // Only this phase needs the embedded document. Plans for the other phases can be built even
    // when the document is unusable.
    if (phase == "confirmation") {
        auto presentation = build_presentation(pending, plan.mismatches);
        if (!presentation) return core::err(std::move(presentation).error());
        plan.presentation = std::move(presentation).value();
    }
    // Moved last, as the phase is still compared above.
    plan.phase = std::move(phase);
    return plan;
}

// "ready" when nothing mismatches (the pending record is then confirmed), else "confirmation".
Result<OpenPreflightPlan> ready_or_confirmation(PendingOpenPreflight& pending) {
    // With no incoming or no existing logs there are no pairs, so the plan is "ready" at once. The
    // flag set here lets finish_with_evidence run without a resolve in between.
    pending.confirmed = find_mismatches(pending).empty();
    return build_plan(pending, pending.confirmed ? "ready" : "confirmation", {});
}

// The active log stays when open, else becomes the first open log (or none).
void keep_active_within_open(ApplicationSessionState& state) {
    // A state without an active log keeps none, even when logs are open.
    if (state.active_log_id && !contains(state.open_log_ids, *state.active_log_id)) {
        if (state.open_log_ids.empty()) {
            state.active_log_id.reset();
        } else {
            state.active_log_id = state.open_log_ids.front();
        }
    }
}

bool is_running(const application_session::ApplicationOperationState& op) {
    using Phase = application_session::ApplicationOperationPhase;
    // Every phase other than these three end phases counts as running, so a phase added later does
    // too unless it is listed here.
    return op.phase != Phase::completed && op.phase != Phase::cancelled && op.phase != Phase::failed;
}

}  // namespace

// Gives the form that the comparisons here rely on: trimmed, non-empty, unique ids in their first
// order. The first entry of an id wins, even when a later one has coverage and it has none.
std::vector<OpenLogEvidence> normalize_evidence(const std::vector<OpenLogEvidence>& evidence) {
    std::vector<OpenLogEvidence> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : evidence) {
        std::string id = trimmed(entry.log_id);
        // The empty test comes first, so a blank id does not enter `seen`; the insert fails for a
        // duplicate.
        if (id.empty() || !seen.insert(id).second) continue;
        OpenLogEvidence kept{std::move(id), entry.title, entry.coverage};
        // Bad coverage, such as 20 to 10 or an infinite end, is cleared but the log stays. A
        // single instant, 10 to 10, is valid.
        if (kept.coverage && !(std::isfinite(kept.coverage->start_ts) && std::isfinite(kept.coverage->end_ts) &&
                               kept.coverage->start_ts <= kept.coverage->end_ts)) {
            kept.coverage.reset();
        }
        out.push_back(std::move(kept));
    }
    return out;
}

const json::Value& presentation_document() {
    static const json::Value doc = [] {
        auto parsed = json::parse(kDocumentText);
        // A failed parse becomes a default Value, which the callers turn into an error through
        // their is_object test.
        return parsed ? std::move(parsed).value() : json::Value();
    }();
    return doc;
}

Result<OpenPreflightChoice, json::Error> deserialize_open_preflight_choice_value(json::Value value) {
    return json::decode_value<OpenPreflightChoice>(std::move(value));
}

Result<std::vector<OpenPreflightChoice>, std::string> presentation_choices() {
    const json::Value& doc = presentation_document();
    if (!doc.is_object()) return core::err("opening presentation contract");
    const json::Value* choices = doc.find("choices");
    if (choices == nullptr || !choices->is_array()) return core::err("opening choice contract");
    std::vector<OpenPreflightChoice> out;
    for (const auto& item : choices->as_array()) {
        auto choice = deserialize_open_preflight_choice_value(item);
        // One bad entry fails the whole list, so a question is not shown with a choice missing.
        if (!choice) return core::err("opening choice contract");
        out.push_back(std::move(choice).value());
    }
    return out;
}

Result<OpenPreflightPlan> OpenPreflight::begin_with_verification(std::string_view operation_id,
                                                                 const std::vector<OpenLogEvidence>& incoming,
                                                                 const std::vector<OpenLogEvidence>& existing,
                                                                 bool verify_incoming_evidence) {
    // Only the test trims. The id is stored as given, so later calls must pass exactly the same
    // text, whitespace included.
    if (core::text::trim_unicode_whitespace(operation_id).empty()) return core::err("opening operation ID is required");
    PendingOpenPreflight pending;
    pending.operation_id = std::string(operation_id);
    pending.incoming = normalize_evidence(incoming);
    pending.existing = normalize_evidence(existing);
    // Has to precede the comparison, or a log that is already open would be checked against the
    // other open logs and could raise a question.
    drop_incoming_already_open(pending);
    // Stays at the maximum instead of wrapping to 0, where old revision numbers would come round
    // again.
    pending.revision = revision_counter_ == UINT64_MAX ? revision_counter_ : revision_counter_ + 1;
    pending.verify_incoming_evidence = verify_incoming_evidence;
    auto plan = ready_or_confirmation(pending);
    // Nothing is stored up to here, so a failed begin leaves the earlier operation, its settlement
    // and the counter as they were.
    if (!plan) return plan;
    revision_counter_ = pending.revision;
    // After this, abort and settle find nothing for the earlier operation.
    settlement_.reset();
    pending_ = std::move(pending);
    return plan;
}

Result<std::optional<OpenPreflightPlan>> OpenPreflight::resolve(std::string_view operation_id, uint64_t revision,
                                                                std::string_view choice,
                                                                const std::vector<OpenLogEvidence>& existing) {
    // An answer for another operation or an older revision is no error: the result is empty and
    // the pending record stays.
    if (!pending_ || pending_->operation_id != operation_id || pending_->revision != revision)
        return std::optional<OpenPreflightPlan>{};
    if (choice == "cancel") {
        // Cancelling ignores `existing` and detaches nothing. The plan is built before the record
        // is dropped, since it is made from it.
        auto plan = build_plan(*pending_, "cancelled", {});
        if (!plan) return core::err(std::move(plan).error());
        pending_.reset();
        return std::optional<OpenPreflightPlan>{std::move(plan).value()};
    }
    // The accepted texts are fixed here and not taken from the document, so a further choice added
    // there is refused until it has a case here.
    if (choice != "replace" && choice != "keep") return core::err("invalid opening choice");

    // Works on a copy, so that an error below leaves the pending record and its revision usable
    // for another answer.
    PendingOpenPreflight next = *pending_;
    std::vector<OpenLogEvidence> fresh = normalize_evidence(existing);
    // Ids are unique on both sides, so equal size plus coverage of all means the same set. Against
    // A, B a fresh A, C has the right size but lacks B, and a fresh A, B, C covers both but has
    // the wrong size.
    const bool unchanged = fresh.size() == next.existing.size() && covers_all(next.existing, fresh);
    next.existing = std::move(fresh);
    Result<OpenPreflightPlan> plan = core::err(std::string());
    uint64_t counter = revision_counter_;
    if (unchanged) {
        next.replace_existing = choice == "replace";
        // The user has accepted the mismatches, so the record is confirmed although they remain.
        // The revision is kept.
        next.confirmed = true;
        plan = build_plan(next, "ready", {});
    } else {
        // The answer was about a different set of open logs, so it is discarded. The record gets
        // the next revision and is compared anew, which may end in "ready" or in another question.
        if (counter < UINT64_MAX) ++counter;
        next.revision = counter;
        drop_incoming_already_open(next);
        next.replace_existing = false;
        plan = ready_or_confirmation(next);
    }
    if (!plan) return core::err(std::move(plan).error());
    revision_counter_ = counter;
    pending_ = std::move(next);
    return std::optional<OpenPreflightPlan>{std::move(plan).value()};
}

std::optional<OpenPreflightPlan> OpenPreflight::finish_with_evidence(
    std::string_view operation_id, const std::vector<std::string>& successful_log_ids,
    const std::vector<std::string>& current_log_ids, bool failed,
    const std::optional<std::vector<OpenLogEvidence>>& current_evidence) {
    // An unconfirmed record is left pending, so calling too early does not lose it.
    if (!pending_ || pending_->operation_id != operation_id || !pending_->confirmed) return std::nullopt;
    PendingOpenPreflight pending = std::move(*pending_);
    // Moving out of an optional leaves it engaged, hence the reset. The record is used up whatever
    // the outcome, and a second finish returns nothing.
    pending_.reset();

    const std::vector<std::string> successful = application_session::normalize_id_list(successful_log_ids);
    const std::vector<std::string> current = application_session::normalize_id_list(current_log_ids);
    const std::vector<std::string> incoming = ids_of(pending.incoming);
    const std::vector<std::string> existing = ids_of(pending.existing);

    // True for an empty incoming list, as when all requested logs were already open.
    const bool all_attached = std::all_of(incoming.begin(), incoming.end(), [&](const std::string& id) {
        return contains(successful, id) && contains(current, id);
    });
    // The open logs must be exactly the existing plus the incoming ones. For existing A, B and
    // incoming C, the list A, B, C passes with 3 == 2 + 1; A, C fails on the count. A replacement
    // must therefore not detach the old logs before this call.
    const bool set_matches = current.size() == existing.size() + incoming.size() &&
                             std::all_of(current.begin(), current.end(), [&](const std::string& id) {
                                 return contains(existing, id) || contains(incoming, id);
                             });
    // When verification was asked for, absent evidence counts as failed, and so does an incoming
    // log whose coverage differs from the one first reported.
    const bool verified = !pending.verify_incoming_evidence ||
                          (current_evidence && covers_all(pending.incoming, normalize_evidence(*current_evidence)));

    std::optional<OpenPreflightPlan> plan;
    if (all_attached && !failed && set_matches && verified) {
        // The old logs are listed for detaching only after "replace"; with "keep" the list is
        // empty.
        auto built = build_plan(pending, "completed", pending.replace_existing ? existing : std::vector<std::string>{});
        if (built) plan = std::move(built).value();
    } else {
        std::vector<std::string> detach;
        for (const auto& id : incoming) {
            // Only incoming logs that are really open need detaching. Existing ones are not
            // touched by a rollback.
            if (contains(current, id)) detach.push_back(id);
        }
        auto built = build_plan(pending, "rollback", std::move(detach));
        if (built) plan = std::move(built).value();
    }
    // Kept so that abort can amend the plan and settle can check the detached ids against it.
    settlement_ = plan;
    return plan;
}

std::optional<OpenPreflightPlan> OpenPreflight::abort(std::string_view operation_id,
                                                      const std::vector<std::string>& current_log_ids) {
    if (!settlement_ || settlement_->operation_id != operation_id) return std::nullopt;
    const std::vector<std::string> current = application_session::normalize_id_list(current_log_ids);
    // A reference, so the changes below also bind the later settle.
    OpenPreflightPlan& plan = *settlement_;
    const bool all_still_open = std::all_of(plan.detach_log_ids.begin(), plan.detach_log_ids.end(),
                                            [&](const std::string& id) { return contains(current, id); });
    // A completed plan can turn back only while none of its logs is detached. Replacing A, B by C
    // with A, B, C open becomes a rollback of C; with only B, C open it stays completed and B
    // remains to detach. An empty list, as after "keep", counts as all still open.
    if (plan.phase == "completed" && all_still_open) {
        plan.phase = "rollback";
        plan.detach_log_ids.clear();
        for (const auto& id : plan.incoming_log_ids) {
            if (contains(current, id)) plan.detach_log_ids.push_back(id);
        }
    } else {
        std::erase_if(plan.detach_log_ids, [&](const std::string& id) { return !contains(current, id); });
    }
    return plan;
}

Result<std::vector<std::string>> OpenPreflight::settle(std::string_view operation_id,
                                                       const std::vector<std::string>& detached_log_ids) {
    if (!settlement_ || settlement_->operation_id != operation_id) return std::vector<std::string>{};
    std::vector<std::string> detached = application_session::normalize_id_list(detached_log_ids);
    for (const auto& id : detached) {
        // One unplanned id refuses the whole call and keeps the settlement, so it can be repeated.
        // A part of the planned ids is accepted and closes the settlement too.
        if (!contains(settlement_->detach_log_ids, id)) return core::err("unplanned opening detach");
    }
    settlement_.reset();
    return detached;
}

// Makes the evidence the authority on which logs are open, in its order, then limits selection and
// active log to them. The result tells whether anything changed.
bool take_open_logs_from_evidence(ApplicationSessionState& state, const std::vector<OpenLogEvidence>& existing) {
    const ApplicationSessionState before = state;
    state.open_log_ids = application_session::normalize_id_list(ids_of(existing));
    std::erase_if(state.selected_log_ids, [&](const std::string& id) { return !contains(state.open_log_ids, id); });
    keep_active_within_open(state);
    return state != before;
}

bool remove_settled_logs(ApplicationSessionState& state, const std::vector<std::string>& detached_log_ids) {
    const ApplicationSessionState before = state;
    auto settled = [&](const std::string& id) { return contains(detached_log_ids, id); };
    // The active log moves only when it was itself detached. Unlike keep_active_within_open, this
    // leaves an active id alone that is missing from the open list for another reason.
    const bool active_settled = state.active_log_id && settled(*state.active_log_id);
    std::erase_if(state.open_log_ids, settled);
    std::erase_if(state.selected_log_ids, settled);
    if (active_settled) {
        if (state.open_log_ids.empty()) {
            state.active_log_id.reset();
        } else {
            state.active_log_id = state.open_log_ids.front();
        }
    }
    // An operation that has ended keeps its list of successes as it was; only a running one loses
    // the detached logs.
    if (state.operation && is_running(*state.operation)) {
        auto& op = *state.operation;
        std::erase_if(op.successful_items,
                      [&](const application_session::ApplicationItemSuccess& s) { return settled(s.log_id); });
        // Without any successful log left, the operation no longer counts as ready for display.
        if (op.successful_items.empty()) op.basic_display_ready = false;
    }
    return state != before;
}

std::string open_preflight_plan_json(const OpenPreflightPlan& plan) { return json::encode_text(plan); }

}  // namespace tillerwise::host::open_preflight
