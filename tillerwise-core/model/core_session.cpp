/*
 * Builds a session from a snapshot and keeps its logs reachable by handle and by id while logs are
 * added or replaced. A lookup by id goes from the id to a handle, then to a position in logs_, and
 * the answer is checked against the log found there. Handles identify a log's slot in the session,
 * while handle texts come from the identity cursor and change with every replacement. The span
 * helpers at the end turn a selection into ordered, disjoint row ranges.
 */
#include "model/core_session.hpp"

#include "model/metric_keys.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

// Marks a used-up counter: code that meets this value refuses to advance instead of wrapping round
// to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t>& instance_counter() {
    // A function-local static is initialised on first call, in a thread-safe way, so it is ready
    // even during another file's static initialisation.
    static std::atomic<uint64_t> counter{1};
    return counter;
}

// The counter's value before the advance, or none when it cannot advance.
std::optional<uint64_t> take_instance_number() {
    std::atomic<uint64_t>& counter = instance_counter();
    uint64_t current = counter.load();
    for (;;) {
        if (current == kMax) return std::nullopt;
        // A failed exchange loads the counter's present value into `current`, and the loop tests
        // the limit again. If two threads both read 7, one stores 8 and returns 7; the other
        // fails, sees 8 and returns 8 after storing 9. A plain fetch_add could not refuse at the
        // limit.
        if (counter.compare_exchange_weak(current, current + 1)) return current;
    }
}

Err<SessionDiagnostics> fail_with(SessionDiagnostic diagnostic) {
    SessionDiagnostics out;
    out.push_back(std::move(diagnostic));
    return Err<SessionDiagnostics>{std::move(out)};
}

}  // namespace

lines::LinesProjection initial_lines_projection() {
    auto p = lines::build_lines_projection({}, lines::LinesQuery::all(),
                                           lines::resolve_effective_selection(std::nullopt, {}, std::nullopt), false);
    // A refused build gives a default projection, so callers need no error path.
    return p ? std::move(*p) : lines::LinesProjection{};
}

uint64_t session_instance_counter() { return instance_counter().load(); }
// Setting a value below numbers already handed out makes later sessions repeat them, and with them
// their handle texts.
void set_session_instance_counter_for_testing(uint64_t value) { instance_counter().store(value); }

std::string CoreSession::resident_handle_text(uint64_t instance, uint64_t identity) {
    return "session-" + std::to_string(instance) + ":resident-" + std::to_string(identity);
}

Result<CoreSession, SessionDiagnostics> CoreSession::from_snapshot(portable_state::CoreStateSnapshot snapshot) {
    const auto instance = take_instance_number();
    if (!instance) {
        return fail_with(
            SessionDiagnostic::error("session_instance_identity_overflow", "Resident session identity cursor overflowed"));
    }

    auto valid = snapshot.validate();
    if (!valid) {
        SessionDiagnostics diagnostics;
        // Every validation message becomes its own diagnostic, whereas the log loop further down
        // stops at the first log that fails.
        for (std::string& message : std::move(valid).error()) {
            // The diagnostic code depends on the message text, so rewording a validation message
            // that contains "circularlocked" changes the code callers receive.
            const bool circular = message.find("circularlocked") != std::string::npos;
            diagnostics.push_back(SessionDiagnostic::error_owned(
                circular ? "value_registry_circular_lock_invalid" : "portable_state_invalid", std::move(message)));
        }
        return Err<SessionDiagnostics>{std::move(diagnostics)};
    }

    CoreSession session;
    session.instance_number_ = *instance;
    session.value_registry_ = std::move(snapshot.value_registry);
    for (std::size_t i = 0; i < session.value_registry_.rows.size(); ++i) {
        // emplace keeps the first row when a key occurs twice. Keys are indexed as stored, but
        // value_definition searches with a normalised key, so a row whose key is not in normalised
        // form is not found.
        session.registry_key_index_.emplace(session.value_registry_.rows[i].key, i);
    }

    session.logs_.reserve(snapshot.logs.size());
    uint64_t handle = 0;
    for (portable_state::LeanLogSnapshot& log_snapshot : snapshot.logs) {
        // Handles start at 1. Three logs get 1, 2 and 3, the same numbers go into their handle
        // texts, and both cursors end at 4.
        ++handle;
        auto built = ResidentLeanLog::from_snapshot(std::move(log_snapshot), handle,
                                                    resident_handle_text(*instance, handle));
        if (!built) return fail_with(SessionDiagnostic::error_owned("session_decode_failed", std::move(built).error()));
        // A later log with the same id takes over the id entry, while both stay reachable by
        // handle.
        session.log_id_index_.insert_or_assign(built->log_id, handle);
        // The size before push_back is the position the new log will have, so this line must stay
        // ahead of it.
        session.handle_index_.emplace(handle, session.logs_.size());
        session.handle_order_.push_back(handle);
        session.logs_.push_back(std::move(*built));
    }

    session.revisions_ = snapshot.revisions;
    session.common_origin_ = snapshot.common_origin;
    session.identity_cursor_ = handle + 1;
    session.handle_cursor_ = handle + 1;
    return session;
}

Result<std::string> CoreSession::next_resident_handle_text() const {
    // The same limit as in insert_resident_log, so the text returned here is the one the next
    // insertion uses, provided no other insertion comes between.
    if (identity_cursor_ == kMax) return err("Resident identity cursor overflow.");
    return resident_handle_text(instance_number_, identity_cursor_);
}

std::optional<uint64_t> CoreSession::handle_for_log_id(std::string_view log_id) const {
    auto it = log_id_index_.find(log_id);
    if (it == log_id_index_.end()) return std::nullopt;
    const ResidentLeanLog* resident = log(it->second);
    // Compares with the id the log carries now, so an index entry that no longer matches gives no
    // handle.
    if (!resident || resident->log_id != log_id) return std::nullopt;
    return it->second;
}

// The pointer refers into logs_, and appending a log may move the vector's storage, so do not hold
// it across an insertion.
const ResidentLeanLog* CoreSession::log(uint64_t handle) const {
    auto it = handle_index_.find(handle);
    if (it == handle_index_.end() || it->second >= logs_.size()) return nullptr;
    return &logs_[it->second];
}

ResidentLeanLog* CoreSession::log_mut(uint64_t handle) {
    // The cast is sound because this object is not const here. Changing log_id or log_handle
    // through the pointer does not update the indexes.
    return const_cast<ResidentLeanLog*>(static_cast<const CoreSession*>(this)->log(handle));
}

const portable_state::ValueDefinition* CoreSession::value_definition(std::string_view key) const {
    const std::string normalised = normalize_metric_key(key);
    if (normalised.empty()) return nullptr;
    auto it = registry_key_index_.find(normalised);
    if (it == registry_key_index_.end() || it->second >= value_registry_.rows.size()) return nullptr;
    return &value_registry_.rows[it->second];
}

Status<std::string> CoreSession::insert_resident_log(ResidentLeanLog log,
                                                     std::optional<uint64_t> advanced_handle_cursor) {
    // Both refusals stand before the first change, which is what leaves the session untouched on
    // failure.
    if (identity_cursor_ == kMax) return err("resident identity was validated before commit");
    const uint64_t handle = log.log_handle;
    auto existing = handle_index_.find(handle);
    const bool replacing = existing != handle_index_.end() && existing->second < logs_.size();
    if (!replacing && !advanced_handle_cursor) return err("new log advances the session handle cursor");

    // A replaced log gets a new text too, so a text saved before the replacement no longer matches
    // the log under that handle.
    log.handle_text = resident_handle_text(instance_number_, identity_cursor_);
    // Copied now because `log` is moved away before the id index is updated.
    const std::string new_id = log.log_id;
    if (replacing) {
        ResidentLeanLog& slot = logs_[existing->second];
        if (slot.log_id != new_id) {
            auto old = log_id_index_.find(slot.log_id);
            // Erases the old id only while it still points to this handle. If a log with handle 5
            // has since taken that id, its entry must survive the replacement of handle 2.
            if (old != log_id_index_.end() && old->second == handle) log_id_index_.erase(old);
        }
        slot = std::move(log);
    } else {
        logs_.push_back(std::move(log));
        handle_order_.push_back(handle);
        handle_cursor_ = *advanced_handle_cursor;
    }
    log_id_index_.insert_or_assign(new_id, handle);
    ++identity_cursor_;
    rebuild_handle_index();
    // The lines context depends on the resident logs, so it is invalidated for a replacement as
    // well as for a new log.
    lines_context_.invalidate_for_resident_logs();
    return unit;
}

void CoreSession::rebuild_handle_index() {
    handle_index_.clear();
    for (std::size_t i = 0; i < logs_.size(); ++i) handle_index_.insert_or_assign(logs_[i].log_handle, i);
}

std::vector<RowRange> normalize_row_spans(std::vector<RowRange> spans, uint64_t row_count) {
    std::vector<RowRange> kept;
    kept.reserve(spans.size());
    for (RowRange span : spans) {
        // Clamping comes before the empty test, so a span that lies wholly past the last row is
        // dropped as well.
        span.end = std::min(span.end, row_count);
        if (span.start < span.end) kept.push_back(span);
    }
    std::sort(kept.begin(), kept.end(),
              [](const RowRange& a, const RowRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<RowRange> merged;
    merged.reserve(kept.size());
    for (const RowRange& span : kept) {
        // Sorted order makes a comparison with the last merged span enough. With 100 rows, {50,
        // 120}, {10, 20}, {20, 30} and {40, 40} become {10, 30} and {50, 100}; `<=` joins the two
        // that only touch at 20.
        if (!merged.empty() && span.start <= merged.back().end) {
            // The maximum is needed for a span inside the previous one: {20, 30} after {10, 90}
            // must not shorten the end to 30.
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::vector<RowRange> CoreSession::selected_row_ranges(uint64_t handle, uint64_t row_count) const {
    if (row_count == 0) return {};
    if (!selection_.evaluated) return {RowRange{0, row_count}};
    std::vector<RowRange> ranges;
    // Once a selection is evaluated, a log without an entry has no selected rows and gets an empty
    // list, not all of its rows.
    auto it = selection_.intervals_by_log.find(handle);
    if (it != selection_.intervals_by_log.end()) {
        ranges.reserve(it->second.size());
        for (const SelectionIntervalRun& run : it->second) ranges.push_back({run.start_index, run.end_index_exclusive});
    }
    return model::normalize_row_spans(std::move(ranges), row_count);
}

std::vector<std::string> CoreSession::log_ids_for_handles(const std::vector<uint64_t>& handles) const {
    std::vector<std::string> ids;
    ids.reserve(handles.size());
    for (const uint64_t handle : handles) {
        // Unknown handles are skipped, so the result can be shorter than `handles` and the
        // positions need not correspond.
        if (const ResidentLeanLog* resident = log(handle)) ids.push_back(resident->log_id);
    }
    return ids;
}

}  // namespace tillerwise::core::model
