/*
 * Computes a SHA-256 fingerprint over a log's recorded sources and avoids rereading numbers that
 * were already hashed. The sources are selected in index order and described by an identity text
 * built from buffer addresses and counts, which is compared under the receipt's lock with the text
 * stored there. A match returns the stored fingerprint; otherwise hashing resumes from the
 * checkpoint after the last unchanged source, and the new state replaces the old one only once the
 * scan has succeeded. Records, segments and checkpoints all follow the same source order, with
 * checkpoint i + 1 taken after source i, so they must be built from the same source list. The
 * address comparison holds only because the receipt retains the buffers it names.
 */
#include "model/source_fingerprint.hpp"

#include "base/saturating.hpp"
#include "imports/archive_incremental/archive_incremental.hpp"
#include "text/text_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace tillerwise::core::model {
namespace {

namespace archive_incremental = imports::archive_incremental;

// Hashed ahead of everything else, so changing this text changes every fingerprint.
constexpr std::string_view kHeaderMagic = "TillerwiseResidentSourceData/v1";
// Limits only the names listed in the timing details; the reported count still covers every
// changed source.
constexpr std::size_t kListedChangedSources = 8;

// The identity token of a shared buffer or stored source: its address, which the receipt's
// retained reference keeps from being reused.
void append_token(std::string& out, const void* address) {
    // Null adds nothing, which leaves an empty token between the separators the caller writes.
    if (address != nullptr) out += std::to_string(reinterpret_cast<uintptr_t>(address));
}

// ":"-separated storage tokens: values, indexes, timestamps (empty when absent), or
// "deferred" and the stored source.
void append_storage_tokens(std::string& out, const ResidentMetricColumn& column) {
    // A deferred column is named by its stored source alone. Hydrating it therefore changes the
    // identity text even when the digest input stays the same, the case
    // rekey_source_fingerprint_receipt handles.
    if (column.is_deferred()) {
        out += ":deferred:";
        append_token(out, column.deferred.get());
        return;
    }
    // The separators are written even for absent buffers, so each token keeps its position: values
    // at 4096, no indexes and timestamps at 8192 give ":4096::8192".
    out += ':';
    append_token(out, column.values.get());
    out += ':';
    append_token(out, column.indexes.get());
    out += ':';
    append_token(out, column.timestamps.get());
}

// ":mode:rows:samples" and the storage tokens.
void append_storage(std::string& out, const ResidentMetricColumn& column) {
    out += ':';
    out += storage_mode_name(column.storage_mode);
    out += ':';
    out += std::to_string(column.row_count);
    out += ':';
    out += std::to_string(column.sample_count);
    append_storage_tokens(out, column);
}

// "|kind:key:mode:rows:samples" and the storage tokens.
std::string identity_segment(const ResidentMetricColumn& column) {
    std::string out = "|";
    out += source_kind_name(column.source_kind);
    out += ':';
    out += column.key;
    append_storage(out, column);
    return out;
}

// Missing metadata, metadata that is not an object, or a "source" that is absent or not a string
// all give false, so such a column still counts as recorded.
bool derived_by_metadata(const ResidentMetricColumn& column) {
    if (!column.metadata || !column.metadata->is_object()) return false;
    const json::Value* source = column.metadata->find("source");
    if (source == nullptr || !source->is_string()) return false;
    const std::string& s = source->as_string();
    return s == "derived" || s == "fill_swd" || s == "lean_maneuver_data";
}

// Shifting the bytes out fixes their order whatever the host's own: 258 is fed as 02 01 followed
// by six zero bytes.
void append_u64_le(codec::Sha256& digest, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    digest.update(bytes, sizeof bytes);
}

// The closing zero byte keeps neighbouring texts apart; without it "ab" then "c" would feed the
// same bytes as "a" then "bc".
void append_terminated(codec::Sha256& digest, std::string_view text) {
    digest.update(text.data(), text.size());
    const uint8_t zero = 0;
    digest.update(&zero, 1);
}

void append_byte(codec::Sha256& digest, uint8_t byte) { digest.update(&byte, 1); }

// Hashes one source from its buffers and counts the numeric bytes read.
uint64_t hash_source(codec::Sha256& digest, const ResidentMetricColumn& column, const TypedBuffer* values,
                     const TypedBuffer* indexes, const TypedBuffer* timestamps) {
    // Kind, key, mode and counts go in before the numbers, so renaming a source or storing it in
    // another mode changes the fingerprint even if its values are equal.
    append_terminated(digest, source_kind_name(column.source_kind));
    append_terminated(digest, column.key);
    append_terminated(digest, storage_mode_name(column.storage_mode));
    append_u64_le(digest, column.row_count);
    append_u64_le(digest, column.sample_count);
    uint64_t scanned = 0;
    if (values != nullptr) scanned = saturating_add(scanned, hash_typed_column(digest, *values));
    // The presence byte separates a missing index buffer (0) from an empty one (1, then its type
    // word).
    append_byte(digest, indexes != nullptr ? 1 : 0);
    if (indexes != nullptr) scanned = saturating_add(scanned, hash_typed_column(digest, *indexes));
    // Timestamps reach the digest only for dense storage. In other modes their address is still
    // part of the identity text, so swapping that buffer causes a rescan that yields the same
    // fingerprint.
    const bool with_timestamps = column.storage_mode == StorageMode::dense && timestamps != nullptr;
    append_byte(digest, with_timestamps ? 1 : 0);
    if (with_timestamps) scanned = saturating_add(scanned, hash_typed_column(digest, *timestamps));
    return scanned;
}

// Absent buffers add no entry, so positions in the retained list do not correspond to columns. Its
// sole use is to hold the references.
void retain_column(std::vector<std::shared_ptr<const void>>& out, const ResidentMetricColumn& column) {
    if (column.deferred) out.push_back(column.deferred);
    if (column.values) out.push_back(column.values);
    if (column.indexes) out.push_back(column.indexes);
    if (column.timestamps) out.push_back(column.timestamps);
}

// Source keys in only one of the two record lists, or in both with other storage, ascending.
std::vector<std::string> changed_source_keys(const std::vector<SourceFingerprintRecord>& before,
                                             const std::vector<SourceFingerprintRecord>& after) {
    // The maps and sets hold views into the two record lists, which must stay unmodified until the
    // result is copied out.
    std::map<std::string_view, std::string_view> old_records;
    for (const SourceFingerprintRecord& r : before) old_records.emplace(r.source_key, r.storage_identity);
    std::set<std::string_view> changed;
    std::set<std::string_view> present;
    for (const SourceFingerprintRecord& r : after) {
        present.insert(r.source_key);
        auto it = old_records.find(r.source_key);
        // With a:1, b:2 before and b:3, c:4 after, this loop marks b (other storage) and c (new);
        // the loop below adds a (gone), giving a, b, c.
        if (it == old_records.end() || it->second != r.storage_identity) changed.insert(r.source_key);
    }
    for (const auto& [key, identity] : old_records) {
        if (present.find(key) == present.end()) changed.insert(key);
    }
    return {changed.begin(), changed.end()};
}

// An empty clock function yields 0 instead of being called, which would throw.
double elapsed_since(const MonotonicMs& clock, double start) { return clock ? clock() - start : 0.0; }

// Duration and details are left for the caller to fill in once the work is finished.
OperationTimingStage timing_stage(std::string_view name, std::string_view accounting, const ResidentLeanLog& log) {
    OperationTimingStage stage;
    stage.stage = std::string(name);
    stage.log_id = log.log_id;
    stage.rows = log.length;
    stage.accounting = std::string(accounting);
    return stage;
}

// Marks the receipt broken unless the computation reaches its end.
class BrokenUnlessDone {
public:
    explicit BrokenUnlessDone(SourceFingerprintReceipt& receipt) : receipt_(receipt) {}
    // Runs on early returns and exceptions alike. In compute_resident_source_fingerprint the guard
    // is declared after the lock and so destroyed before it, which means the flag is written while
    // the mutex is still held.
    ~BrokenUnlessDone() {
        if (!done_) receipt_.broken = true;
    }
    BrokenUnlessDone(const BrokenUnlessDone&) = delete;
    BrokenUnlessDone& operator=(const BrokenUnlessDone&) = delete;
    void done() { done_ = true; }

private:
    SourceFingerprintReceipt& receipt_;
    bool done_ = false;
};

// numeric_bytes counts what this scan read, without the sources covered by a reused prefix.
struct Scan {
    std::string fingerprint;
    SourceFingerprintReceiptState receipt;
    uint64_t numeric_bytes = 0;
};

// Hashes the sources from `prefix` on, resuming from the last of the `prefix + 1` checkpoints
// that `receipt` holds and appending one after each source.
Result<Scan> scan_sources(const std::vector<const ResidentMetricColumn*>& sources, std::size_t prefix,
                          SourceFingerprintReceiptState receipt) {
    Scan scan;
    // The checkpoint list must not be empty. Its last entry covers the header and the first
    // `prefix` sources, so hashing continues exactly where that prefix ended.
    codec::Sha256 digest = receipt.checkpoints.back();
    receipt.checkpoints.reserve(sources.size() + 1);
    for (std::size_t i = prefix; i < sources.size(); ++i) {
        const ResidentMetricColumn& column = *sources[i];
        if (column.is_deferred()) {
            // The stored source gives the bytes the column will hold once hydrated.
            auto stored = column.deferred->read_stored_buffers();
            // The receipt state here is a by-value copy, so returning midway drops the partial
            // checkpoints and leaves the caller's state untouched.
            if (!stored) return Err{std::move(stored).error()};
            scan.numeric_bytes = saturating_add(
                scan.numeric_bytes, hash_source(digest, column, stored->values.get(), stored->indexes.get(), nullptr));
        } else {
            // Both branches must feed the digest identically for equal content; otherwise
            // hydrating a column would change its log's fingerprint.
            scan.numeric_bytes = saturating_add(scan.numeric_bytes,
                                                hash_source(digest, column, column.values.get(), column.indexes.get(),
                                                            column.timestamps.get()));
        }
        // Saved after each source so that a later change to source i + 1 can restart here without
        // rereading sources 0 to i.
        receipt.checkpoints.push_back(digest);
    }
    // Finishing comes after the last checkpoint was copied, so every saved state can still take
    // more input. If no source remains to scan, this simply finishes the restored checkpoint.
    const codec::Sha256Digest bytes = digest.finish();
    text::TextBuffer text;
    text.append("sha256:");
    text.append_hex(bytes.data(), bytes.size());
    scan.fingerprint = text.take();
    scan.receipt = std::move(receipt);
    return scan;
}

// The row count is part of the first checkpoint, so a log of another length cannot reuse any saved
// state.
codec::Sha256 header_state(uint64_t row_count) {
    codec::Sha256 digest;
    append_terminated(digest, kHeaderMagic);
    append_u64_le(digest, row_count);
    return digest;
}

}  // namespace

std::shared_ptr<SourceFingerprintReceipt> make_empty_source_fingerprint_receipt() {
    return std::make_shared<SourceFingerprintReceipt>();
}

// ---- sources and identities --------------------------------------------------------------------

std::vector<const ResidentMetricColumn*> fingerprint_sources(const ResidentLeanLog& log) {
    // The result points into log.columns and is valid only while that vector is neither resized
    // nor replaced. The order of metric_index becomes the hashing order and so affects the
    // fingerprint.
    std::vector<const ResidentMetricColumn*> out;
    out.reserve(log.metric_index.size());
    for (const auto& [kind_key, position] : log.metric_index) {
        // An index entry pointing past the columns is skipped, not read out of range.
        if (position >= log.columns.size()) continue;
        const ResidentMetricColumn& column = log.columns[position];
        if (column.source_kind == SourceKind::derived || column.key == "x" || column.key == "y") continue;
        if (derived_by_metadata(column)) continue;
        out.push_back(&column);
    }
    return out;
}

// The column's key is not part of this text, so two columns of one kind sharing the same buffers
// and counts get equal texts; collect_resident_source_keys puts the key beside it.
std::string resident_source_identity_key(const ResidentMetricColumn& column) {
    std::string out;
    if (column.is_deferred()) {
        out = "deferred:";
        out += source_kind_name(column.source_kind);
        out += ':';
        append_token(out, column.deferred.get());
        return out;
    }
    out = source_kind_name(column.source_kind);
    append_storage(out, column);
    return out;
}

// Output order matches input order, which lets callers pair entry i with source i and its
// checkpoint.
std::vector<ResidentSourceKey> collect_resident_source_keys(const std::vector<const ResidentMetricColumn*>& columns) {
    std::vector<ResidentSourceKey> out;
    out.reserve(columns.size());
    for (const ResidentMetricColumn* column : columns) {
        std::string key(source_kind_name(column->source_kind));
        key += '/';
        key += column->key;
        out.push_back({std::move(key), resident_source_identity_key(*column), column});
    }
    return out;
}

ResidentSourceIdentity resident_source_identity(const ResidentLeanLog& log) {
    ResidentSourceIdentity out;
    out.full = std::to_string(log.length);
    out.base = out.full;
    for (const ResidentMetricColumn* column : fingerprint_sources(log)) {
        out.full += identity_segment(*column);
        // The base text is the full text up to and including the last source that is not a subset.
        // For core, value, subset it ends after value; with subset sources only it is just the row
        // count. It leaves out every subset source only as long as those come last.
        if (column->source_kind != SourceKind::subset) out.base = out.full;
    }
    return out;
}

// ---- the receipt -----------------------------------------------------------------------------

std::optional<SourceFingerprintReceiptState> receipt_for_current_sources(const ResidentLeanLog& log) {
    if (!log.fingerprint_receipt) return std::nullopt;
    // Built before the lock is taken, so other users of the shared receipt do not wait for the
    // string work.
    const std::string full = resident_source_identity(log).full;
    std::lock_guard<std::mutex> lock(log.fingerprint_receipt->lock);
    if (log.fingerprint_receipt->broken) return std::nullopt;
    const SourceFingerprintReceiptState& state = log.fingerprint_receipt->state;
    // An empty receipt and one made for other storage both end here. On a match the state is
    // copied out while the lock is still held.
    if (!state.full_identity || *state.full_identity != full) return std::nullopt;
    return state;
}

// The caller vouches that the digest input is unchanged, since no number is read here to check it.
// Row count, fingerprint and checkpoints are taken over as given, so the log must have the same
// length and the same sources in the same order.
void rekey_source_fingerprint_receipt(const ResidentLeanLog& log, SourceFingerprintReceiptState kept) {
    if (!log.fingerprint_receipt) return;
    const std::vector<const ResidentMetricColumn*> sources = fingerprint_sources(log);
    ResidentSourceIdentity identity = resident_source_identity(log);
    kept.full_identity = std::move(identity.full);
    kept.base_identity = std::move(identity.base);
    // All three lists are refilled for the current storage; leaving old entries would shift
    // records and segments against the checkpoints and keep replaced buffers alive.
    kept.records.clear();
    kept.segments.clear();
    kept.retained.clear();
    for (ResidentSourceKey& key : collect_resident_source_keys(sources)) {
        kept.records.push_back({std::move(key.source_key), std::move(key.storage_identity)});
        kept.segments.push_back(identity_segment(*key.column));
        retain_column(kept.retained, *key.column);
    }
    std::lock_guard<std::mutex> lock(log.fingerprint_receipt->lock);
    if (log.fingerprint_receipt->broken) return;
    log.fingerprint_receipt->state = std::move(kept);
}

// ---- digest feeds ------------------------------------------------------------------------------

uint64_t hash_typed_column(codec::Sha256& digest, const TypedBuffer& buffer) {
    // The type word is hashed before the empty check, so an empty f32 buffer and an empty f64
    // buffer feed different bytes although both return 0.
    const std::string_view word = portable_state::scalar_type_name(buffer.type());
    digest.update(word.data(), word.size());
    const uint64_t width = portable_state::scalar_width(buffer.type());
    const uint64_t bytes = width * buffer.size();
    if (buffer.empty()) return 0;
    const uint8_t* data = buffer.storage()->data();
    const auto size = static_cast<std::size_t>(bytes);
    switch (buffer.type()) {
        // Floats go through canonicalisation so that equal numbers hash alike whatever their NaN
        // payload or zero sign.
        case ScalarType::f32: archive_incremental::hash_canonical_f32_bytes(digest, {data, size}); break;
        case ScalarType::f64: archive_incremental::hash_canonical_f64_bytes(digest, {data, size}); break;
        default: digest.update(data, size); break;  // integers as they are (little-endian storage)
    }
    return bytes;
}

// ---- fingerprints --------------------------------------------------------------------------------

Result<SourceFingerprint> compute_resident_source_fingerprint(const ResidentLeanLog& log, const MonotonicMs& clock) {
    // Read before the lock is requested, so the reported duration includes any wait for another
    // computation on the same receipt.
    const double start = clock ? clock() : 0.0;
    const std::vector<const ResidentMetricColumn*> sources = fingerprint_sources(log);
    const ResidentSourceIdentity identity = resident_source_identity(log);

    // A log without a receipt (none was made for it) is scanned each time.
    std::shared_ptr<SourceFingerprintReceipt> receipt = log.fingerprint_receipt;
    // Stands in when the log has no receipt, so the code below needs one path only; whatever is
    // stored in it is lost on return.
    SourceFingerprintReceipt scratch;
    SourceFingerprintReceipt& held = receipt ? *receipt : scratch;
    std::unique_lock<std::mutex> lock(held.lock);
    // Checked before the guard exists, because a state left by an interrupted computation must not
    // be used.
    if (held.broken) return err("source fingerprint cache poisoned");
    BrokenUnlessDone guard(held);
    SourceFingerprintReceiptState& state = held.state;

    // Compares only addresses, names and counts, so a hit costs no numeric reads. It relies on
    // buffers not being modified in place: a changed number at the same address would go
    // unnoticed.
    if (state.full_identity && *state.full_identity == identity.full) {
        SourceFingerprint hit{state.fingerprint, timing_stage("source_fingerprint_hit", "cached", log)};
        json::Value details = json::Value::object();
        details.set("cacheReason", json::Value::string("identical_immutable_sources"));
        details.set("numericBytesScanned", json::Value::unsigned_integer(0));
        hit.stage.details = std::move(details);
        hit.stage.duration_ms = elapsed_since(clock, start);
        guard.done();
        return hit;
    }

    std::vector<SourceFingerprintRecord> records;
    std::vector<std::string> segments;
    records.reserve(sources.size());
    segments.reserve(sources.size());
    for (ResidentSourceKey& key : collect_resident_source_keys(sources)) {
        records.push_back({std::move(key.source_key), std::move(key.storage_identity)});
        segments.push_back(identity_segment(*key.column));
    }

    const bool has_receipt = state.full_identity.has_value();
    std::string reason;
    std::size_t prefix = 0;
    if (!has_receipt) {
        reason = "no_receipt_for_resident_identity";
    } else if (state.row_count != log.length) {
        reason = "first_source_or_row_count_changed";
    } else {
        // There is one checkpoint more than there are sources, hence the minus one. With 5 sources
        // now and 4 stored, the sizes are 5, 4, 4 and 5 - 1, so at most 4 can be reused.
        const std::size_t limit = std::min({records.size(), state.records.size(), state.segments.size(),
                                            state.checkpoints.empty() ? 0 : state.checkpoints.size() - 1});
        // Stops at the first difference, since each checkpoint depends on everything hashed before
        // it; equal sources after a changed one must be hashed again.
        while (prefix < limit && records[prefix] == state.records[prefix] && segments[prefix] == state.segments[prefix]) {
            ++prefix;
        }
        reason = prefix > 0 ? "ordered_sources_changed_prefix_reused" : "first_source_or_row_count_changed";
    }
    const bool core_value_unchanged = has_receipt && state.base_identity == identity.base;
    // Must be worked out before the old state is replaced and `records` is moved from further
    // down.
    const std::vector<std::string> changed =
        has_receipt ? changed_source_keys(state.records, records) : std::vector<std::string>{};

    SourceFingerprintReceiptState next;
    if (prefix > 0) {
        // Copies prefix + 1 states: for prefix 2 these are the header state and those after the
        // first and second source.
        next.checkpoints.assign(state.checkpoints.begin(),
                                state.checkpoints.begin() + static_cast<std::ptrdiff_t>(prefix + 1));
    } else {
        next.checkpoints.push_back(header_state(log.length));
    }
    auto scan = scan_sources(sources, prefix, std::move(next));
    if (!scan) {
        guard.done();  // an unreadable stored source leaves the receipt as it was
        return Err{std::move(scan).error()};
    }

    SourceFingerprintReceiptState& made = scan->receipt;
    made.full_identity = identity.full;
    made.fingerprint = scan->fingerprint;
    // Retains every source, including those in the reused prefix, because the new state started
    // with checkpoints only.
    for (const ResidentMetricColumn* column : sources) retain_column(made.retained, *column);
    made.base_identity = identity.base;
    made.records = std::move(records);
    made.segments = std::move(segments);
    made.row_count = log.length;
    // Replaces the state in one step, after all its parts are filled in, so no mixture of old and
    // new lists is stored.
    state = std::move(made);

    SourceFingerprint out{scan->fingerprint, timing_stage("source_fingerprint_scan", "exclusive", log)};
    json::Value details = json::Value::object();
    details.set("cacheReason", json::Value::string(std::move(reason)));
    details.set("numericBytesScanned", json::Value::unsigned_integer(scan->numeric_bytes));
    details.set("unchangedPrefixSources", json::Value::unsigned_integer(prefix));
    details.set("coreValuePrefixUnchanged", json::Value::boolean(core_value_unchanged));
    details.set("changedSourceCount", json::Value::unsigned_integer(changed.size()));
    json::Array listed;
    // With 11 changed sources the count above says 11 and the first 8 in ascending order are
    // listed.
    for (std::size_t i = 0; i < changed.size() && i < kListedChangedSources; ++i) {
        listed.push_back(json::Value::string(changed[i]));
    }
    details.set("changedSources", json::Value::array(std::move(listed)));
    out.stage.details = std::move(details);
    out.stage.duration_ms = elapsed_since(clock, start);
    // Comes last, so an exception anywhere after the guard was set up marks the receipt broken.
    guard.done();
    return out;
}

Result<std::string> resident_source_fingerprint(const ResidentLeanLog& log) {
    auto computed = compute_resident_source_fingerprint(log);
    if (!computed) return Err{std::move(computed).error()};
    return std::move(computed->fingerprint);
}

Result<HandleSourceFingerprints> source_fingerprints_for_handles(const CoreSession& session,
                                                                 const std::vector<uint64_t>& handles,
                                                                 const MonotonicMs& clock) {
    HandleSourceFingerprints out;
    for (const uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        // Unknown handles are skipped, so the result can be shorter than the list; match entries
        // by log id, not by position. A handle given twice yields two entries.
        if (log == nullptr) continue;
        auto computed = compute_resident_source_fingerprint(*log, clock);
        // Results gathered so far are dropped, but the receipts already filled keep their state,
        // so a repeated call can answer those logs from them.
        if (!computed) return Err{std::move(computed).error()};
        out.fingerprints.emplace_back(log->log_id, std::move(computed->fingerprint));
        out.stages.push_back(std::move(computed->stage));
    }
    return out;
}

}  // namespace tillerwise::core::model
