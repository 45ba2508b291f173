// The hydration call of every read: deferred columns of attached SW2 v4 logs are decoded on
// the first read that touches them. Hydration changes memory only: a deferred column already
// reports the key, kind, storage mode and counts it has once decoded, so no revision moves.

#include "model/hydration.hpp"

#include "base/saturating.hpp"
#include "model/core_session.hpp"
#include "model/metric_keys.hpp"
#include "model/source_fingerprint.hpp"

#include <map>
#include <set>
#include <tuple>

namespace tillerwise::core::model {
namespace {

using portable_state::AlignedBytes;
using sw2_v4::Sw2V4File;
using sw2_v4::Sw2V4ScalarType;
using sw2_v4::Sw2V4StorageMode;

// Moves the buffer into shared, read-only ownership, so holders share the elements without copying
// them.
SharedTypedBuffer share(TypedBuffer buffer) { return std::make_shared<const TypedBuffer>(std::move(buffer)); }

using RefKey = std::tuple<uint64_t, SourceKind, std::string>;

// Names the column by handle and position, to be looked up again for each phase. Holding the
// source keeps its file alive until the final cache release, whatever happens to the column
// meanwhile.
struct PendingColumn {
    uint64_t handle = 0;
    std::size_t position = 0;  // in the log's columns
    std::shared_ptr<const Sw2V4DeferredSource> source;
};

// Empties the decoded-block cache of each distinct file once; the released bytes.
uint64_t release_hydrated_sw2_v4_files(const std::vector<PendingColumn>& pending) {
    // Several pending columns can come from one file; identity is the file's address, so its cache
    // is released and counted once.
    std::set<const sw2_v4::Sw2V4File*> seen;
    uint64_t released = 0;
    for (const PendingColumn& p : pending) {
        const sw2_v4::Sw2V4File* file = p.source->file().get();
        if (!seen.insert(file).second) continue;
        released = saturating_add(released, file->release_cache().released_bytes);
    }
    return released;
}

}  // namespace

// The head must bring its own trailing space: "... mismatch for " with key "twd" ends in "for
// twd.".
std::string sw2_v4_key_message(std::string_view head, std::string_view key) {
    std::string out(head);
    out += key;
    out += '.';
    return out;
}

SharedTypedBuffer copy_shared_elements(ScalarType type, std::span<const uint8_t> bytes, std::size_t count) {
    const std::size_t size = count * portable_state::scalar_width(type);
    return share(TypedBuffer(type, AlignedBytes::copy_of(bytes.data(), size), count));
}

sw2_v4::Sw2V4BlockAllocator Sw2V4SourceStorage::allocator() {
    // The function captures `this`, so the storage must stay alive and in place until the read is
    // over. A second request for the same kind of block replaces the first one.
    return [this](bool is_indexes, std::size_t length) {
        std::shared_ptr<AlignedBytes>& bytes = is_indexes ? indexes : values;
        bytes = AlignedBytes::allocate(length);
        return bytes->data();
    };
}

// Keeps the element type of the file, unlike hydrate_sw2_v4_source_column, which builds the f32
// column. It leaves the deferred column as it is and installs nothing.
Result<StoredColumnBuffers> Sw2V4DeferredSource::read_stored_buffers() const {
    Sw2V4SourceStorage storage;
    auto read = file_->read_source_into(key_, storage.allocator());
    if (!read) return Err{std::move(read).error()};
    StoredColumnBuffers out;
    const ScalarType type = read->scalar_type == Sw2V4ScalarType::f64_le   ? ScalarType::f64
                            : read->scalar_type == Sw2V4ScalarType::i32_le ? ScalarType::i32
                                                                           : ScalarType::f32;
    const std::size_t width = portable_state::scalar_width(type);
    // Lengths from the reader are in bytes, so 80 bytes of f64 make 10 elements.
    out.values = share(TypedBuffer(type, std::move(storage.values), static_cast<std::size_t>(read->values_length) / width));
    if (read->indexes_length) {
        out.indexes = share(
            TypedBuffer(ScalarType::i32, std::move(storage.indexes), static_cast<std::size_t>(*read->indexes_length) / 4));
    }
    return out;
}

Result<HydratedSw2V4Column> hydrate_sw2_v4_source_column(const Sw2V4File& file, std::string_view key,
                                                         uint64_t row_count, std::span<const double> timestamps) {
    // Each block is decoded straight into the column's own storage.
    Sw2V4SourceStorage storage;
    auto read = file.read_source_into(key, storage.allocator());
    if (!read) return Err{std::move(read).error()};
    // The column counts 4-byte elements, so a length that leaves a remainder cannot be mapped to
    // samples.
    if (read->values_length % 4 != 0) return err(sw2_v4_key_message("SW2 v4 f32 Core attach length mismatch for ", key));
    const uint64_t n = read->values_length / 4;

    HydratedSw2V4Column out;
    // Remembered for the session, which carries a log's fingerprint receipt over only if every
    // column decoded for it was stored as f32.
    out.values_stored_f32 = read->scalar_type == Sw2V4ScalarType::f32_le;
    out.sample_count = n;
    out.values = share(TypedBuffer(ScalarType::f32, std::move(storage.values), static_cast<std::size_t>(n)));
    if (read->storage_mode == Sw2V4StorageMode::change) {
        if (!read->indexes_length) return err(sw2_v4_key_message("SW2 v4 change hydration indexes missing for ", key));
        // Values and indexes are both 4 bytes wide here, so equal byte lengths mean one row index
        // for each value.
        if (*read->indexes_length != read->values_length) {
            return err(sw2_v4_key_message("SW2 v4 i32 Core attach length mismatch for ", key));
        }
        auto times = AlignedBytes::allocate(static_cast<std::size_t>(n) * 8);
        const auto* rows = reinterpret_cast<const int32_t*>(storage.indexes->data());
        auto* time_out = reinterpret_cast<double*>(times->data());
        // Turns row numbers into change times: with timestamps {10, 20, 30} the indexes {0, 2}
        // give the times {10, 30}.
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t index = rows[i];
            // Tested before the unsigned cast, since -1 would turn into a huge number and be
            // reported as exceeding the row count.
            if (index < 0) return err(sw2_v4_key_message("SW2 v4 change index is negative for ", key));
            if (static_cast<uint64_t>(index) >= timestamps.size()) {
                return err(sw2_v4_key_message("SW2 v4 change index exceeds row count for ", key));
            }
            time_out[i] = timestamps[static_cast<std::size_t>(index)];
        }
        out.storage_mode = StorageMode::piecewise_constant;
        // The index storage is moved only after the loop, which reads it through `rows`.
        out.indexes = share(TypedBuffer(ScalarType::i32, std::move(storage.indexes), static_cast<std::size_t>(n)));
        out.timestamps = share(TypedBuffer(ScalarType::f64, std::move(times), static_cast<std::size_t>(n)));
        // Each change sample takes 16 bytes: 4 for the value, 4 for the index and 8 for the time.
        out.decoded_bytes = saturating_mul<uint64_t>(n, 16);
        return out;
    }
    // A dense column has no indexes to place its values, so it needs exactly one value per row.
    if (n != row_count) return err(sw2_v4_key_message("SW2 v4 dense Core hydration length mismatch for ", key));
    out.storage_mode = StorageMode::dense;
    out.decoded_bytes = saturating_mul<uint64_t>(n, 4);
    return out;
}

// Lenient front end of hydrate_deferred_sw2_v4_sources: unknown handles and metrics are skipped,
// since a reader may name columns that a log lacks. Errors come only from the decoding of columns
// that were found.
Status<std::string> CoreSession::ensure_logs_hydrated(const std::vector<MetricHydrationRef>& refs) {
    std::vector<ResolvedMetricRef> resolved;
    resolved.reserve(refs.size());
    for (const MetricHydrationRef& ref : refs) {
        const ResidentLeanLog* found = log(ref.log_handle);
        if (found == nullptr) continue;
        std::optional<std::string_view> preferred;
        if (ref.preferred_key) preferred = *ref.preferred_key;
        const ResidentMetricColumn* column = found->metric_by_key(ref.requested_key, preferred);
        if (column == nullptr) continue;
        // Passes on the stored kind and key, not the requested name, because the next step looks
        // columns up exactly. Columns already decoded are passed too and drop out there.
        resolved.push_back({ref.log_handle, column->source_kind, column->key});
    }
    auto hydrated = hydrate_deferred_sw2_v4_sources(resolved);
    if (!hydrated) return Err{std::move(hydrated).error()};
    return unit;
}

Status<std::string> CoreSession::ensure_metric_keys_hydrated(const std::vector<std::string>& keys) {
    // A set, so names reached from several keys are requested once per log.
    std::set<std::string> wanted;
    for (const std::string& key : keys) {
        const std::string k = normalize_metric_key(key);
        if (k.empty()) continue;
        wanted.insert(k);
        wanted.insert(k + "_windward");
        wanted.insert(k + "_legwise");
        // "sog" grows to five names and "vmg" to four. Names a log does not have cost only a
        // failed lookup.
        if (k == "sog") {
            wanted.insert("boat_speed_km_h_1");
            wanted.insert("gps_sog_km_h_1");
        } else if (k == "vmg") {
            wanted.insert("vmg_km_h_1");
        }
    }
    std::vector<MetricHydrationRef> refs;
    for (uint64_t handle : handle_order()) {
        for (const std::string& key : wanted) refs.push_back({handle, key, std::nullopt});
    }
    return ensure_logs_hydrated(refs);
}

// Works in phases: resolve and check all references, decode into local buffers, save receipts,
// install, then release the file caches. Errors can arise only before the install phase, so a
// returned error leaves every column as it was.
Result<DeferredHydrationResult> CoreSession::hydrate_deferred_sw2_v4_sources(const std::vector<ResolvedMetricRef>& refs) {
    // Removes duplicates, so no source is decoded twice, and fixes the order by handle, kind and
    // key, so the first error reported does not depend on the caller's order.
    std::set<RefKey> ordered;
    for (const ResolvedMetricRef& ref : refs) ordered.emplace(ref.log_handle, ref.source_kind, ref.key);

    std::vector<PendingColumn> pending;
    for (const auto& [handle, kind, key] : ordered) {
        const ResidentLeanLog* found = log(handle);
        if (found == nullptr) {
            return err("Deferred SW2 v4 hydration references unavailable log handle " + std::to_string(handle) + ".");
        }
        auto it = found->metric_index.find(std::pair<SourceKind, std::string_view>(kind, key));
        // The position is checked against the columns as well, because it is used as a subscript
        // here and in the later phases.
        if (it == found->metric_index.end() || it->second >= found->columns.size()) {
            return err("Deferred SW2 v4 hydration source " + std::string(source_kind_name(kind)) + "/" + key +
                       " is unavailable for log handle " + std::to_string(handle) + ".");
        }
        const ResidentMetricColumn& column = found->columns[it->second];
        // Makes repeated calls cheap. It comes before the timestamp checks, so a log without
        // usable timestamps fails only if it still has a column to decode.
        if (!column.is_deferred()) continue;
        const ResidentMetricColumn* ts = found->metric_entry(SourceKind::core, "ts");
        // The decode phase reads this column as doubles without further tests, so both its
        // presence and its type must be settled here.
        if (ts == nullptr || !ts->values || ts->values->type() != ScalarType::f64) {
            return err("Deferred SW2 v4 hydration requires a resident timestamp column for log handle " +
                       std::to_string(handle) + ".");
        }
        // Change indexes are bounded by the number of timestamps, so this equality also keeps them
        // within the column's rows.
        if (ts->values->size() != column.row_count) {
            return err("Deferred SW2 v4 hydration timestamp length mismatch for log handle " + std::to_string(handle) +
                       ".");
        }
        // A deferred column may have another kind of source behind it; only the SW2 v4 one gives
        // access to a file to decode.
        auto source = std::dynamic_pointer_cast<const Sw2V4DeferredSource>(column.deferred);
        if (!source) {
            return err("Deferred SW2 v4 hydration source " + std::string(source_kind_name(kind)) + "/" + key +
                       " is unavailable for log handle " + std::to_string(handle) + ".");
        }
        pending.push_back({handle, it->second, std::move(source)});
    }

    std::vector<HydratedSw2V4Column> decoded;
    decoded.reserve(pending.size());
    uint64_t decoded_bytes = 0;
    std::set<uint64_t> not_f32;
    for (const PendingColumn& p : pending) {
        // Dereferenced without a test: the handle was found in the first phase and no log is
        // changed in between.
        const ResidentLeanLog& owner = *log(p.handle);
        const ResidentMetricColumn& column = owner.columns[p.position];
        const std::span<const double> times = owner.metric_entry(SourceKind::core, "ts")->values->values<double>();
        auto column_data = hydrate_sw2_v4_source_column(*p.source->file(), p.source->key(), column.row_count, times);
        if (!column_data) {
            // Decoding may have filled the caches of several files, so all of them are emptied
            // before the error is returned. The columns decoded so far are dropped with `decoded`.
            release_hydrated_sw2_v4_files(pending);
            return Err{std::move(column_data).error()};
        }
        // The column has been reporting its storage mode since before decoding, so a result of
        // another mode must not be installed.
        if (column_data->storage_mode != column.storage_mode) {
            const uint64_t released = release_hydrated_sw2_v4_files(pending);
            return err("Deferred SW2 v4 hydration storage mode changed for " + column.key + " (released " +
                       std::to_string(released) + " decoded bytes).");
        }
        if (!column_data->values_stored_f32) not_f32.insert(p.handle);
        decoded_bytes = saturating_add(decoded_bytes, column_data->decoded_bytes);
        decoded.push_back(std::move(*column_data));
    }

    // Receipts whose digest input stays the same once the f32 values are installed.
    std::map<uint64_t, SourceFingerprintReceiptState> kept;
    // Must run before the install loop, while the receipts still match the current buffers. One
    // column not stored as f32 excludes its whole log, and a log with several columns is asked
    // only until a receipt is found.
    for (const PendingColumn& p : pending) {
        if (not_f32.count(p.handle) != 0 || kept.count(p.handle) != 0) continue;
        if (auto receipt = receipt_for_current_sources(*log(p.handle))) kept.emplace(p.handle, std::move(*receipt));
    }

    // `decoded` runs parallel to `pending`: entry i belongs to column i, since each was appended
    // in the same order.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        ResidentMetricColumn& column = log_mut(pending[i].handle)->columns[pending[i].position];
        column.sample_count = decoded[i].sample_count;
        column.install_buffers(std::move(decoded[i].values), std::move(decoded[i].indexes),
                               std::move(decoded[i].timestamps));
    }
    // Runs after the whole install loop, so each receipt is tied to a log whose columns are all in
    // place.
    for (auto& [handle, receipt] : kept) rekey_source_fingerprint_receipt(*log(handle), std::move(receipt));

    DeferredHydrationResult out;
    out.decoded_sources = pending.size();
    out.decoded_bytes = decoded_bytes;
    // The installed columns own the storage they were decoded into, so emptying the caches does
    // not touch them.
    out.released_bytes = release_hydrated_sw2_v4_files(pending);
    return out;
}

// Walks the resident logs rather than the handles, so unknown or repeated handles have no effect
// and an empty list decodes nothing.
Result<DeferredHydrationResult> CoreSession::hydrate_all_deferred_sw2_v4_sources(const std::vector<uint64_t>& handles) {
    const std::set<uint64_t> wanted(handles.begin(), handles.end());
    std::vector<ResolvedMetricRef> refs;
    for (const ResidentLeanLog& resident : logs()) {
        if (wanted.count(resident.log_handle) == 0) continue;
        for (const ResidentMetricColumn& column : resident.columns) {
            // References are collected first and decoded afterwards, so the columns do not change
            // while they are being walked.
            if (column.is_deferred()) refs.push_back({resident.log_handle, column.source_kind, column.key});
        }
    }
    return hydrate_deferred_sw2_v4_sources(refs);
}

}  // namespace tillerwise::core::model
