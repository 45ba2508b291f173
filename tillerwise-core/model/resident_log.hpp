#pragma once
// One log held by the session: metadata, identity, metric columns over shared immutable
// typed buffers, the ordered (source kind, key) index and the lookups every reader uses.

#include "base/result.hpp"
#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"
#include "portable_state/snapshot.hpp"
#include "portable_state/typed_buffer.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::model {

using portable_state::ScalarType;
using portable_state::SharedTypedBuffer;
using portable_state::TypedBuffer;
using portable_state::typed_buffer_is_finite_at;

// The number is the sort order.
enum class SourceKind : uint8_t { core = 0, value = 1, derived = 2, subset = 3 };
enum class StorageMode : uint8_t { dense = 0, piecewise_constant = 1 };

// "core", "value", "derived", "subset"; "dense", "piecewise_constant".
std::string_view source_kind_name(SourceKind kind);
std::string_view storage_mode_name(StorageMode mode);
std::optional<SourceKind> parse_source_kind(std::string_view text);
std::optional<StorageMode> parse_storage_mode(std::string_view text);

// ts, lat, lon, x, y, seq, and the spellings latitude and longitude.
bool is_core_metric_key(std::string_view key);

// The buffers a deferred column will hold once decoded: values of the stored element type and,
// when stored, i32 change indexes.
struct StoredColumnBuffers {
    SharedTypedBuffer values;
    SharedTypedBuffer indexes;
};

// Where a deferred column is decoded from on first use; the attach of stored logs fills it.
struct DeferredColumnSource {
    virtual ~DeferredColumnSource() = default;
    // Reads the stored source without installing it (source fingerprints hash it), or the
    // reader's message.
    virtual Result<StoredColumnBuffers> read_stored_buffers() const {
        return err("deferred column source cannot be read");
    }
};

struct ResidentMetricColumn {
    std::string key;  // normalised
    SourceKind source_kind = SourceKind::value;
    StorageMode storage_mode = StorageMode::dense;
    uint64_t row_count = 0;
    uint64_t sample_count = 0;
    SharedTypedBuffer values;
    SharedTypedBuffer indexes;     // piecewise constant: i32 change rows, strictly increasing
    SharedTypedBuffer timestamps;  // piecewise constant: f64 change times (ms)
    std::optional<json::Value> metadata;
    // Set for a deferred column, which has no buffers until hydration installs them.
    std::shared_ptr<const DeferredColumnSource> deferred;

    bool is_deferred() const { return deferred != nullptr; }
    // A derived column whose values change at few rows is held as its changes (put_dense_column);
    // outside the session it is still a dense column of one value a row.
    bool held_as_changes() const {
        return source_kind == SourceKind::derived && storage_mode == StorageMode::piecewise_constant;
    }
    StorageMode described_storage_mode() const { return held_as_changes() ? StorageMode::dense : storage_mode; }
    uint64_t described_sample_count() const { return held_as_changes() ? row_count : sample_count; }

    // Makes the column resident with these buffers; the lazily computed values start over.
    void install_buffers(SharedTypedBuffer new_values, SharedTypedBuffer new_indexes, SharedTypedBuffer new_timestamps);

    // The value that holds at `row`, as f64, when it is finite.
    std::optional<double> has_finite_value_at(uint64_t row) const;
    // `n` values, NaN where there is no finite value.
    std::vector<double> dense_f64_values(uint64_t n) const;
    // Smallest and largest finite value, computed once.
    std::optional<std::pair<double, double>> finite_range() const;

private:
    mutable bool range_computed_ = false;
    mutable std::optional<std::pair<double, double>> range_;
};

struct ResidentMultiscaleLevel {
    std::string level_id;
    uint64_t stride = 0;
    uint64_t length = 0;
    std::string source;
    std::optional<double> created_at_ms;
    SharedTypedBuffer timestamps;   // f64 ms
    SharedTypedBuffer values;       // any scalar type
    SharedTypedBuffer row_indexes;  // i32 rows of the full-resolution log
};

struct ResidentMultiscaleValue {
    std::optional<double> updated_at_ms;
    std::vector<ResidentMultiscaleLevel> levels;
};

// The last source fingerprint of a log, shared by the log and every copy of it, behind a lock
// of its own (model/source_fingerprint.hpp).
struct SourceFingerprintReceipt;
std::shared_ptr<SourceFingerprintReceipt> make_empty_source_fingerprint_receipt();

// Orders the metric index by source kind, then key bytes; looks up without building a key.
struct MetricIndexLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};
using MetricIndex = std::map<std::pair<SourceKind, std::string>, std::size_t, MetricIndexLess>;

// What a derived value column was computed from: the fingerprint of its sources, the identity
// of the column as written and the buffers both name (kept alive so their identities hold).
struct DerivedSourceRecord {
    std::string fingerprint;
    std::string identity;
    std::vector<std::shared_ptr<const void>> sources;  // value, time, written column
    uint64_t point_count = 0;
};

struct ResidentLeanLog {
    log_metadata::LogMetadata metadata;
    std::string log_id;
    uint64_t log_handle = 0;
    std::string handle_text;
    uint64_t length = 0;
    portable_state::LeanLogRevisions revisions;
    std::optional<double> created_at_ms;
    std::vector<std::string> value_keys;
    // Readers find columns through the index, never by position.
    std::vector<ResidentMetricColumn> columns;
    MetricIndex metric_index;
    std::map<std::string, ResidentMultiscaleValue> multiscale;
    std::map<std::string, std::vector<std::string>> derived_groups;
    std::optional<json::Value> maneuver_data;
    std::map<std::string, json::Value> annotations;
    uint64_t maneuver_revision = 0;
    uint64_t annotation_revision = 0;
    std::shared_ptr<SourceFingerprintReceipt> fingerprint_receipt = make_empty_source_fingerprint_receipt();
    // Output key -> the sources of the automatically derived column written under it.
    std::map<std::string, DerivedSourceRecord> derived_sources;

    // The snapshot must have passed CoreStateSnapshot::validate; only what a safe build needs
    // is checked again. The decoded buffers are used as they are, without a copy.
    static Result<ResidentLeanLog> from_snapshot(portable_state::LeanLogSnapshot snapshot, uint64_t handle,
                                                 std::string handle_text);

    const ResidentMetricColumn* metric_entry(SourceKind kind, std::string_view key) const;
    // latitude and longitude (exact spellings) are looked up as lat and lon.
    const ResidentMetricColumn* core_metric(std::string_view key) const;
    const ResidentMetricColumn* metric_by_candidate_keys(std::string_view primary, std::string_view requested) const;
    // The lookup of every reader: subsets first (except for atw), preferred key, aliases, then
    // core, derived and value columns.
    const ResidentMetricColumn* metric_by_key(std::string_view key,
                                              std::optional<std::string_view> preferred = std::nullopt) const;

    // Sorts the columns by (kind, key) and rebuilds the index; for writers that add or remove.
    void rebuild_metric_index();

    portable_state::AuxiliaryState auxiliary_snapshot() const;
};

// Typed buffer of a packed buffer, sharing its decoded bytes.
Result<SharedTypedBuffer> decode_packed_metric_buffer(const portable_state::PackedBuffer& buffer);

}  // namespace tillerwise::core::model
