/*
 * Builds a resident log from a portable snapshot and answers lookups by metric key and by row.
 * from_snapshot decodes the packed buffers first, then lets columns and multiscale levels share
 * them by id, and records each column's position in metric_index under its source kind and key.
 * Code that reorders the columns must call rebuild_metric_index, or lookups return the wrong
 * column. Key lookups normalise the name and try the source kinds in a fixed order; value reads
 * report a missing value as NaN or none.
 */
#include "model/resident_log.hpp"

#include "json/record.hpp"
#include "model/metric_keys.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tillerwise::core::model {
namespace {

// Change rows are stored as int32_t, so none can lie at or beyond 2^31. Piecewise columns report
// no value from this row on, in both the single and the bulk read.
constexpr uint64_t kMaxChangeRow = uint64_t{1} << 31;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// Index of the last change at or before `row`, or none before the first change.
std::optional<std::size_t> change_at(std::span<const int32_t> changes, uint64_t row) {
    const auto target = static_cast<int64_t>(row);
    // Needs ascending changes. For changes 0, 10, 25 and row 12 the search stops at 25 and the
    // result is index 1; of equal change rows the last one wins. Comparing as int64_t avoids
    // mixing signed and unsigned values.
    auto it = std::upper_bound(changes.begin(), changes.end(), target,
                               [](int64_t r, int32_t change) { return r < static_cast<int64_t>(change); });
    if (it == changes.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - changes.begin() - 1);
}

}  // namespace

std::string_view source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::core: return "core";
        case SourceKind::value: return "value";
        case SourceKind::derived: return "derived";
        case SourceKind::subset: return "subset";
    }
    return "value";
}

std::string_view storage_mode_name(StorageMode mode) {
    return mode == StorageMode::dense ? "dense" : "piecewise_constant";
}

// Accepts exactly the names that source_kind_name writes, case included, so a new kind has to be
// added to both.
std::optional<SourceKind> parse_source_kind(std::string_view text) {
    if (text == "core") return SourceKind::core;
    if (text == "value") return SourceKind::value;
    if (text == "derived") return SourceKind::derived;
    if (text == "subset") return SourceKind::subset;
    return std::nullopt;
}

std::optional<StorageMode> parse_storage_mode(std::string_view text) {
    if (text == "dense") return StorageMode::dense;
    if (text == "piecewise_constant") return StorageMode::piecewise_constant;
    return std::nullopt;
}

// Lists both spellings of the coordinates, since core_metric maps the long ones to "lat" and
// "lon".
bool is_core_metric_key(std::string_view key) {
    return key == "ts" || key == "lat" || key == "lon" || key == "x" || key == "y" || key == "seq" ||
           key == "latitude" || key == "longitude";
}

// ---- columns ------------------------------------------------------------------------------------

void ResidentMetricColumn::install_buffers(SharedTypedBuffer new_values, SharedTypedBuffer new_indexes,
                                           SharedTypedBuffer new_timestamps) {
    values = std::move(new_values);
    indexes = std::move(new_indexes);
    timestamps = std::move(new_timestamps);
    deferred.reset();
    // The cached range belongs to the old values and would otherwise still be returned by
    // finite_range. Row count and storage mode are left alone, so the caller must keep them in
    // step with the new buffers.
    range_computed_ = false;
    range_.reset();
}

// Returns the value itself and not a flag. A stored 0 gives a filled optional, so test for
// presence and not the number.
std::optional<double> ResidentMetricColumn::has_finite_value_at(uint64_t row) const {
    if (row >= row_count || !values) return std::nullopt;
    if (storage_mode == StorageMode::piecewise_constant) {
        if (!indexes || indexes->type() != ScalarType::i32 || row >= kMaxChangeRow) return std::nullopt;
        const auto change = change_at(indexes->values<int32_t>(), row);
        // A change whose value is not finite starts a gap: the rows after it have no value until
        // the next change, and the earlier value is not carried over it.
        if (!change || !typed_buffer_is_finite_at(*values, *change)) return std::nullopt;
        return values->at(*change);
    }
    if (!typed_buffer_is_finite_at(*values, static_cast<std::size_t>(row))) return std::nullopt;
    return values->at(static_cast<std::size_t>(row));
}

// The result has exactly n elements whatever the column holds: with n = 5 and 3 stored rows, two
// NaN follow. It agrees with has_finite_value_at on which rows have a value.
std::vector<double> ResidentMetricColumn::dense_f64_values(uint64_t n) const {
    if (values && storage_mode == StorageMode::dense) {
        // The smallest of the three bounds the raw copy below, so neither a large n nor a row
        // count above the buffer size reads past the stored data.
        const auto count = static_cast<std::size_t>(std::min({n, row_count, static_cast<uint64_t>(values->size())}));
        std::vector<double> out;
        // Reserving the full n lets the later padding extend the vector without moving it.
        out.reserve(static_cast<std::size_t>(n));
        const uint8_t* bytes = count == 0 ? nullptr : values->storage()->data();
        // One switch per column, not per element; the stored rows are converted straight into
        // the output (not written twice), then any value that is not finite becomes NaN.
        auto copy = [&](const auto* source) {
            out.assign(source, source + count);
            // Integer types cannot hold NaN or infinity, so they skip this second pass.
            if constexpr (std::is_floating_point_v<std::remove_cv_t<std::remove_pointer_t<decltype(source)>>>) {
                for (double& v : out) v = std::isfinite(v) ? v : nan();
            }
        };
        if (count > 0) {
            switch (values->type()) {
                case ScalarType::f32: copy(reinterpret_cast<const float*>(bytes)); break;
                case ScalarType::f64: copy(reinterpret_cast<const double*>(bytes)); break;
                case ScalarType::i32: copy(reinterpret_cast<const int32_t*>(bytes)); break;
                case ScalarType::u32: copy(reinterpret_cast<const uint32_t*>(bytes)); break;
                case ScalarType::u8: copy(bytes); break;
            }
        }
        out.resize(static_cast<std::size_t>(n), nan());
        return out;
    }
    // Rows before the first change, and rows under a missing value, keep this initial NaN.
    std::vector<double> out(static_cast<std::size_t>(n), nan());
    if (!values) return out;
    if (!indexes || indexes->type() != ScalarType::i32) return out;
    const std::span<const int32_t> changes = indexes->values<int32_t>();
    const uint64_t limit = std::min({row_count, n, kMaxChangeRow});
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A negative change row counts as row 0. With changes 0, 10, 25 and a limit of 30, the
        // runs are rows 0 to 9, 10 to 24 and 25 to 29.
        const uint64_t start = static_cast<uint64_t>(std::max<int32_t>(changes[i], 0));
        uint64_t end = limit;
        if (i + 1 < changes.size()) end = std::min(limit, static_cast<uint64_t>(std::max<int32_t>(changes[i + 1], 0)));
        // Equal change rows give the earlier one an empty run, so the last of them wins, as in
        // change_at.
        if (start >= end) continue;
        // With fewer values than changes, the surplus runs are NaN.
        const double v = i < values->size() ? values->at(i) : nan();
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(end),
                  std::isfinite(v) ? v : nan());
    }
    return out;
}

// Scans on the first call and keeps the result, although the method is const. The separate flag is
// needed because an empty range is a valid result: a column without finite values would otherwise
// be scanned on every call. It covers the stored values, which in a piecewise column are one per
// change, not one per row.
std::optional<std::pair<double, double>> ResidentMetricColumn::finite_range() const {
    if (!range_computed_) {
        range_computed_ = true;
        range_.reset();
        if (values) {
            for (std::size_t i = 0; i < values->size(); ++i) {
                const double v = values->at(i);
                if (!std::isfinite(v)) continue;
                if (!range_) {
                    range_ = std::make_pair(v, v);
                } else {
                    range_->first = std::min(range_->first, v);
                    range_->second = std::max(range_->second, v);
                }
            }
        }
    }
    return range_;
}

// ---- building ---------------------------------------------------------------------------------

Result<SharedTypedBuffer> decode_packed_metric_buffer(const portable_state::PackedBuffer& buffer) {
    const auto type = portable_state::parse_scalar_type(buffer.scalar_type);
    if (!type) return err("buffer " + buffer.id + " uses unsupported scalar type " + buffer.scalar_type);
    // The lambda lets each branch return early while the error is handled once below. u32 and u8
    // take the default branch, which wraps the raw bytes with their scalar type.
    Result<TypedBuffer> typed = [&]() -> Result<TypedBuffer> {
        switch (*type) {
            case ScalarType::f32: return buffer.decode_f32();
            case ScalarType::f64: return buffer.decode_f64();
            case ScalarType::i32: return buffer.decode_i32();
            default: break;
        }
        auto bytes = buffer.decode_bytes();
        if (!bytes) return Err{std::move(bytes).error()};
        // Whole elements only: 10 bytes of u32 count as 2. from_snapshot then compares this count
        // with the declared length.
        const std::size_t count = (*bytes)->size() / portable_state::scalar_width(*type);
        return TypedBuffer(*type, std::move(*bytes), count);
    }();
    if (!typed) return Err{std::move(typed).error()};
    return std::make_shared<const TypedBuffer>(std::move(*typed));
}

Result<ResidentLeanLog> ResidentLeanLog::from_snapshot(portable_state::LeanLogSnapshot snapshot, uint64_t handle,
                                                       std::string handle_text) {
    // The snapshot is taken by value and its parts are moved out step by step, so each part must
    // be read before its move. The first error returns at once and the partly filled log is
    // dropped.
    ResidentLeanLog log;

    // Only the boat number is taken from the normalised metadata.
    const json::Value metadata_value = json::encode_value(snapshot.metadata);
    const log_metadata::LogMetadata normalised = log_metadata::normalize_log_metadata(metadata_value);
    // Has to follow the encoding above, which still reads the snapshot's metadata.
    log.metadata = std::move(snapshot.metadata);
    log.metadata.boat_number = normalised.boat_number;

    std::map<std::string, SharedTypedBuffer, std::less<>> buffers;
    for (const portable_state::PackedBuffer& packed : snapshot.buffers) {
        auto decoded = decode_packed_metric_buffer(packed);
        if (!decoded) return Err{std::move(decoded).error()};
        if ((*decoded)->size() != packed.length) return err("decoded buffer " + packed.id + " length mismatch");
        // emplace keeps the first buffer when an id repeats. Columns that name the same id share
        // one decoded buffer.
        buffers.emplace(packed.id, std::move(*decoded));
    }
    // Returns null for an unknown id, which each caller below turns into an error that names the
    // id.
    auto resolve = [&](const std::string& id) -> SharedTypedBuffer {
        auto it = buffers.find(id);
        return it == buffers.end() ? nullptr : it->second;
    };

    log.columns.reserve(snapshot.metric_sources.size());
    for (portable_state::MetricSourceDescriptor& source : snapshot.metric_sources) {
        const auto kind = parse_source_kind(source.source_kind);
        if (!kind) return err("unsupported metric source kind " + source.source_kind);
        const auto mode = parse_storage_mode(source.storage_mode);
        if (!mode) return err("unsupported metric storage mode " + source.storage_mode);
        ResidentMetricColumn column;
        column.values = resolve(source.buffers.values);
        if (!column.values) return err("missing values buffer " + source.buffers.values);
        // An absent index id is accepted and leaves the pointer null; a piecewise column without
        // indexes then reads as having no values. Only an id that cannot be resolved is an error.
        if (source.buffers.indexes) {
            column.indexes = resolve(*source.buffers.indexes);
            if (!column.indexes) return err("missing indexes buffer " + *source.buffers.indexes);
        }
        if (source.buffers.timestamps) {
            column.timestamps = resolve(*source.buffers.timestamps);
            if (!column.timestamps) return err("missing timestamps buffer " + *source.buffers.timestamps);
        }
        column.key = std::move(source.key);
        column.source_kind = *kind;
        column.storage_mode = *mode;
        column.row_count = source.row_count;
        column.sample_count = source.sample_count;
        column.metadata = std::move(source.metadata);
        // Must come before the push, while the current size is still the position the column will
        // get and its key has not been moved away. If a kind and key repeat, the later column wins
        // lookups, though both stay in the list.
        log.metric_index.insert_or_assign(std::make_pair(column.source_kind, column.key), log.columns.size());
        log.columns.push_back(std::move(column));
    }

    for (portable_state::MultiscaleValue& value : snapshot.multiscale) {
        ResidentMultiscaleValue resident;
        resident.updated_at_ms = value.updated_at_ms;
        for (portable_state::MultiscaleLevel& level : value.levels) {
            ResidentMultiscaleLevel out;
            // Unlike a column's optional indexes and timestamps, all three buffers of a level are
            // required.
            out.timestamps = resolve(level.buffers.timestamps);
            if (!out.timestamps) return err("missing multiscale timestamps " + level.buffers.timestamps);
            out.values = resolve(level.buffers.values);
            if (!out.values) return err("missing multiscale values " + level.buffers.values);
            out.row_indexes = resolve(level.buffers.row_indexes);
            if (!out.row_indexes) return err("missing multiscale row indexes " + level.buffers.row_indexes);
            out.level_id = std::move(level.level_id);
            out.stride = level.stride;
            out.length = level.length;
            out.source = std::move(level.source);
            out.created_at_ms = level.created_at_ms;
            resident.levels.push_back(std::move(out));
        }
        log.multiscale.insert_or_assign(std::move(value.key), std::move(resident));
    }

    log.log_id = std::move(snapshot.log_id);
    log.length = snapshot.length;
    log.revisions = snapshot.revisions;
    log.created_at_ms = snapshot.created_at_ms;
    log.value_keys = std::move(snapshot.value_keys);
    for (portable_state::DerivedGroup& group : snapshot.derived_groups) {
        log.derived_groups.insert_or_assign(std::move(group.group), std::move(group.keys));
    }
    // Held shared, so that a copy of the log (each session copy makes one) does not copy the
    // dataset nor the annotations.
    if (snapshot.auxiliary_state.maneuver_data) {
        log.maneuver_data = json::Value::share(std::move(*snapshot.auxiliary_state.maneuver_data));
    }
    for (portable_state::PortableAnnotation& annotation : snapshot.auxiliary_state.annotations) {
        log.annotations.insert_or_assign(std::move(annotation.key), json::Value::share(std::move(annotation.value)));
    }
    log.log_handle = handle;
    log.handle_text = std::move(handle_text);
    return log;
}

// ---- lookups ----------------------------------------------------------------------------------

const ResidentMetricColumn* ResidentLeanLog::metric_entry(SourceKind kind, std::string_view key) const {
    auto it = metric_index.find(std::make_pair(kind, key));
    // The position test turns an index entry beyond the current columns into a miss. The returned
    // pointer refers into the column list, so it must not be kept across adding or reordering
    // columns.
    if (it == metric_index.end() || it->second >= columns.size()) return nullptr;
    return &columns[it->second];
}

const ResidentMetricColumn* ResidentLeanLog::core_metric(std::string_view key) const {
    if (key == "latitude") key = "lat";
    if (key == "longitude") key = "lon";
    return metric_entry(SourceKind::core, key);
}

const ResidentMetricColumn* ResidentLeanLog::metric_by_candidate_keys(std::string_view primary,
                                                                      std::string_view requested) const {
    // Core names go straight to the core columns, so a derived or value column of the same name is
    // used only if no core column exists.
    if (is_core_metric_key(requested)) {
        if (auto* c = core_metric(requested)) return c;
    }
    if (primary != requested && is_core_metric_key(primary)) {
        if (auto* c = core_metric(primary)) return c;
    }
    // Derived beats value, and the requested name beats the primary one. For requested "speed_avg"
    // and primary "speed" the order is derived then value "speed_avg", derived then value "speed",
    // core "speed", and last core "speed_avg".
    if (auto* c = metric_entry(SourceKind::derived, requested)) return c;
    if (auto* c = metric_entry(SourceKind::value, requested)) return c;
    if (primary != requested) {
        if (auto* c = metric_entry(SourceKind::derived, primary)) return c;
        if (auto* c = metric_entry(SourceKind::value, primary)) return c;
        if (auto* c = core_metric(primary)) return c;
    }
    return core_metric(requested);
}

const ResidentMetricColumn* ResidentLeanLog::metric_by_key(std::string_view key,
                                                           std::optional<std::string_view> preferred) const {
    const std::string primary = normalize_metric_key(key);
    std::string requested = primary;
    if (preferred) {
        std::string normalised = normalize_metric_key(*preferred);
        // A preferred name that normalises to nothing is ignored, and the lookup goes on with the
        // primary key alone.
        if (!normalised.empty()) requested = std::move(normalised);
    }
    // For this key derived, value and core columns come before a subset column; for other keys the
    // subset column is tried first.
    if (requested == "atw") {
        if (auto* c = metric_by_candidate_keys("atw", "atw")) return c;
    }
    if (auto* c = metric_entry(SourceKind::subset, requested)) return c;
    // The preferred name is tried in every source kind before the primary key gets its first
    // chance.
    if (requested != primary) {
        if (auto* c = metric_by_candidate_keys(requested, requested)) return c;
        if (auto* c = metric_entry(SourceKind::subset, primary)) return c;
    }
    // Maps two keys to subset columns stored under other names. It runs after the direct subset
    // lookups, so a subset column that really has the requested key wins over the alias.
    auto unknown_number_alias = [this](const std::string& k) -> const ResidentMetricColumn* {
        if (k == "trk_race_num_unk") return metric_entry(SourceKind::subset, "sailgp_race");
        if (k == "trk_leg_num_unk") return metric_entry(SourceKind::subset, "sailgp_leg");
        return nullptr;
    };
    if (auto* c = unknown_number_alias(primary)) return c;
    if (requested != primary) {
        if (auto* c = unknown_number_alias(requested)) return c;
    }
    return metric_by_candidate_keys(primary, requested);
}

void ResidentLeanLog::rebuild_metric_index() {
    // Orders by kind, then key. The stable sort keeps columns with equal kind and key in their old
    // order, so the later one still wins in the index. Column pointers obtained earlier may refer
    // to a different column afterwards.
    std::stable_sort(columns.begin(), columns.end(), [](const ResidentMetricColumn& a, const ResidentMetricColumn& b) {
        if (a.source_kind != b.source_kind) return a.source_kind < b.source_kind;
        return a.key < b.key;
    });
    // Clearing first removes entries for columns that are gone, which overwriting alone would
    // leave behind.
    metric_index.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        metric_index.insert_or_assign(std::make_pair(columns[i].source_kind, columns[i].key), i);
    }
}

// Reverses the auxiliary part of from_snapshot and leaves the log unchanged. Annotations come out
// in the order of the log's own container, one per key, so the list can be shorter than the
// snapshot's if keys were repeated there.
portable_state::AuxiliaryState ResidentLeanLog::auxiliary_snapshot() const {
    portable_state::AuxiliaryState out;
    out.maneuver_data = maneuver_data;
    out.annotations.reserve(annotations.size());
    for (const auto& [key, value] : annotations) out.annotations.push_back({key, value});
    return out;
}

}  // namespace tillerwise::core::model
