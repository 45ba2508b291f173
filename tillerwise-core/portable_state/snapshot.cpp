/*
 * Checks a snapshot against the rules of its format and turns packed hex buffers into typed ones.
 * One Validator walks from the state down to logs, metadata, buffers, sources and levels,
 * extending a path string as it goes and appending messages instead of stopping at the first
 * violation. Within a log the buffers are indexed by id before the sources and levels are checked,
 * because those name their buffers only by id. The typed decoders share one helper that compares
 * the scalar type before it asks for the bytes. The source ordering functions serve the validator
 * and are also declared in the header for other callers.
 */
#include "portable_state/snapshot.hpp"

#include "bearing_reference/source_metadata.hpp"
#include "json/record.hpp"
#include "lines/race_lines.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace tillerwise::core::portable_state {
namespace {

// Fills each "{}" of `pattern` with the next argument.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
    // The pattern is scanned once and inserted text is not scanned again, so an id that itself
    // contains "{}" comes out unchanged. With too few arguments the remaining "{}" are copied as
    // they stand, and surplus arguments are ignored.
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
            out.append(*next++);
            // Steps over the closing brace; the loop's own increment steps over the opening one.
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

// Returns an owning string that callers hand to format as a view. The temporary lives until the
// end of the full call expression, so the view must not be stored beyond it.
std::string number(uint64_t v) { return std::to_string(v); }

// Tests order and uniqueness in one pass: a neighbour that is equal fails just like one that is
// smaller. The keys a, b, b fail at i = 2, while an empty or single-item list passes. The callers
// return string views, so the order is that of the bytes and case matters.
template <typename T, typename Key>
bool strictly_ascending(const std::vector<T>& items, Key key) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (!(key(items[i - 1]) < key(items[i]))) return false;
    }
    return true;
}

// An absent value passes; NaN and both infinities fail.
bool finite_or_absent(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// Gathers the messages of one validation run in the order of the walk. A failed check does not end
// the walk, so later checks must cope with data that earlier ones have already reported, such as
// ids that resolve to no buffer.
class Validator {
public:
    std::vector<std::string> messages;

    void add(std::string message) { messages.push_back(std::move(message)); }

    // Name and version are tested separately, so a record with both wrong yields two messages.
    // Only version 1 is accepted: version 2 at path "state" gives "state.contractVersion expected
    // 1, got 2".
    void contract(const std::string& path, std::string_view expected, std::string_view name, uint32_t version) {
        if (name != expected) add(format("{}.contractName expected {}, got {}", {path, expected, name}));
        if (version != 1) add(format("{}.contractVersion expected {}, got {}", {path, "1", number(version)}));
    }

    void snapshot(const CoreStateSnapshot& s) {
        const std::string state = "state";
        contract(state, kCoreStateSnapshotContract, s.contract_name, s.contract_version);
        // The origin may be missing altogether. When it is present, a JSON null in either
        // coordinate has been read as NaN by the record contract, and this is where it is refused.
        if (s.common_origin && (!std::isfinite(s.common_origin->lat) || !std::isfinite(s.common_origin->lon))) {
            add("state.commonOrigin must contain finite coordinates");
        }
        // Holds views into the log ids of the snapshot, which stays unchanged during the walk.
        std::set<std::string_view> ids;
        for (std::size_t i = 0; i < s.logs.size(); ++i) {
            const LeanLogSnapshot& log = s.logs[i];
            if (!ids.insert(log.log_id).second) {
                add(format("state.logs[{}] duplicates log id {}", {number(i), log.log_id}));
            }
            // A log with a repeated id is still checked in full; its index in the path tells it
            // apart from the earlier one.
            lean_log("state.logs[" + number(i) + "]", log);
        }
        registry("state.valueRegistry", s.value_registry);
    }

    void registry(const std::string& path, const ValueRegistrySnapshot& r) {
        contract(path, kValueRegistrySnapshotContract, r.contract_name, r.contract_version);
        if (r.key_normalization != kKeyNormalization) add(format("{}.keyNormalization is unsupported", {path}));
        if (r.default_definition.key != kDefaultDefinitionKey) {
            add(format("{}.defaultDefinition.key must be defaultvalues", {path}));
        }
        // The default definition obeys the same rules as a row, but it stands outside the ordering
        // and uniqueness check of the rows.
        definition(path + ".defaultDefinition", r.default_definition);
        if (!strictly_ascending(r.rows, [](const ValueDefinition& d) -> std::string_view { return d.key; })) {
            add(format("{}.rows must be sorted and unique by key", {path}));
        }
        for (std::size_t i = 0; i < r.rows.size(); ++i) definition(path + ".rows[" + number(i) + "]", r.rows[i]);
    }

    void definition(const std::string& path, const ValueDefinition& d) {
        if (d.key.empty()) add(format("{}.key must be non-empty", {path}));
        // The field is unsigned, so this upper bound is the whole check: 0 to 8 pass.
        if (d.digits_show > 8) add(format("{}.digitsShow exceeds 8", {path}));
        if (!std::isfinite(d.add_gain) || !std::isfinite(d.change_min_peak) || !std::isfinite(d.change_min_time_ms)) {
            add(format("{} numeric behavior fields must be finite", {path}));
        }
        // Names are compared with case here, while is_circular_locked ignores ASCII case.
        // "CircularLocked" followed by "circularlocked" is therefore sorted and unique, and either
        // of the two can lock the value.
        if (!strictly_ascending(d.extension_fields,
                                [](const ValueExtensionField& f) -> std::string_view { return f.name; })) {
            add(format("{}.extensionFields must be sorted and unique", {path}));
        }
        // The rule runs one way only: a 360 degree value need not be circular locked.
        if (d.is_circular_locked() && !d.is_360_degrees) {
            add(format("{}.is360Degrees must be true when circularlocked is true", {path}));
        }
    }

    void metadata(const std::string& path, const log_metadata::LogMetadata& m) {
        contract(path, log_metadata::kLogMetadataContractName, m.contract_name, m.contract_version);
        if (m.log_id.empty()) add(format("{}.logId must be non-empty", {path}));
        // Pairs the JSON name used in the message with a pointer to the member. A new optional
        // number in the metadata is checked for finiteness only once it has a row here.
        const std::pair<std::string_view, const std::optional<double>*> numbers[] = {
            {"headerTwd", &m.header_twd},
            {"raceStartTime", &m.race_start_time},
            {"portStartLat", &m.port_start_lat},
            {"portStartLon", &m.port_start_lon},
            {"stbdStartLat", &m.stbd_start_lat},
            {"stbdStartLon", &m.stbd_start_lon},
            {"sailGpTwsKmhMedian", &m.sail_gp_tws_kmh_median},
            {"sailGpTwsKmhP125", &m.sail_gp_tws_kmh_p125},
            {"sailGpTwsKmhP875", &m.sail_gp_tws_kmh_p875},
            {"createdAt", &m.created_at},
            {"startTs", &m.start_ts},
            {"endTs", &m.end_ts},
        };
        for (const auto& [name, value] : numbers) {
            if (!finite_or_absent(*value)) add(format("{}.{} must be finite or null", {path, name}));
        }
        if (m.bearing_source_metadata && !bearing_source_is_canonical(*m.bearing_source_metadata)) {
            add(format("{}.bearingSourceMetadata must be canonical TillerwiseBearingSourceMetadata/v1", {path}));
        }
        // The record is encoded back to a JSON value and given to the race line parser, so the
        // parser's own rules decide what counts as canonical. Absent race lines pass.
        if (m.race_lines && !lines::parse_race_lines(json::encode_value(*m.race_lines))) {
            add(format("{}.raceLines must be canonical TillerwiseRaceLines/v1", {path}));
        }
    }

    // A stored record is canonical when normalising it changes nothing that is compared here.
    // Normalisation has three outcomes: an error, which means not canonical; success without a
    // record; and success with a record to compare.
    static bool bearing_source_is_canonical(const bearing_reference::BearingSourceMetadata& stored) {
        auto normalised = bearing_reference::normalize_source_metadata(stored);
        if (!normalised) return false;
        // A record that normalises to nothing is canonical only when it lists nothing.
        if (!normalised->has_value()) return stored.values.empty();
        // The first dereference opens the result and the second the optional inside it; both have
        // been tested above.
        const bearing_reference::BearingSourceMetadata& canonical = **normalised;
        // The sizes must be known to be equal before the loop below, which uses one index for both
        // lists. Entries are compared by position, so a different order also makes the record
        // non-canonical.
        if (canonical.contract_name != stored.contract_name || canonical.contract_version != stored.contract_version ||
            canonical.values.size() != stored.values.size()) {
            return false;
        }
        for (std::size_t i = 0; i < stored.values.size(); ++i) {
            const auto& a = stored.values[i];
            const auto& b = canonical.values[i];
            if (a.key != b.key || a.reference != b.reference || a.declination_key != b.declination_key) return false;
        }
        return true;
    }

    // What sources and levels need to know about a buffer. The type is empty when the scalar type
    // text was not recognised, the length is the declared element count rather than one derived
    // from the hex text, and the pointer refers into the log being checked.
    struct BufferInfo {
        std::optional<ScalarType> type;
        uint64_t length = 0;
        const PackedBuffer* buffer = nullptr;
    };

    // The order of the sections matters: the buffer map is filled first, then read by the metric
    // sources, the core columns and the multiscale levels.
    void lean_log(const std::string& path, const LeanLogSnapshot& log) {
        contract(path, kLeanLogSnapshotContract, log.contract_name, log.contract_version);
        if (log.log_id.empty() || log.log_id != log.metadata.log_id) {
            add(format("{}.logId must be non-empty and match metadata.logId", {path}));
        }
        if (!finite_or_absent(log.created_at_ms)) add(format("{}.createdAtMs must be finite or null", {path}));
        metadata(path + ".metadata", log.metadata);
        if (!strictly_ascending(log.value_keys, [](const std::string& k) -> std::string_view { return k; })) {
            add(format("{}.valueKeys must be sorted and unique", {path}));
        }
        if (!strictly_ascending(log.buffers, [](const PackedBuffer& b) -> std::string_view { return b.id; })) {
            add(format("{}.buffers must be sorted and unique by id", {path}));
        }

        // The first buffer of each id is the one that sources and levels resolve to.
        std::map<std::string_view, BufferInfo> buffers;
        // Buffers with faults are entered in the map as well, so a source that names one gets a
        // length or type message where that applies, not a misleading "missing buffer".
        for (std::size_t j = 0; j < log.buffers.size(); ++j) {
            const PackedBuffer& b = log.buffers[j];
            const std::string bpath = path + ".buffers[" + number(j) + "]";
            contract(bpath, kPackedBufferContract, b.contract_name, b.contract_version);
            const auto type = parse_scalar_type(b.scalar_type);
            // Without a known type there is no element width, so the layout and length checks are
            // skipped for such a buffer.
            if (!type) {
                add(format("{}.scalarType is unsupported", {bpath}));
            } else {
                if (b.byte_order != "little" || b.ownership != "owned_copy" || b.encoding != "hex") {
                    add(format("{} must be little-endian owned_copy hex", {bpath}));
                }
                // Dividing first keeps the product from wrapping. An f64 buffer with a declared
                // length of 2^61 would otherwise multiply to 0 bytes and agree with a byte length
                // of 0.
                const uint64_t width = scalar_width(*type);
                const bool overflow = b.length > std::numeric_limits<uint64_t>::max() / width;
                // Three f64 elements need a byte length of 24 and 48 hex characters. The bound of
                // half the maximum comes before the doubling, which would wrap from 2^63 to 0.
                // Text size is known for invalid text too, so wrong length and wrong characters
                // are reported independently.
                const bool lengths_match = !overflow && b.length * width == b.byte_length &&
                                           b.byte_length <= std::numeric_limits<uint64_t>::max() / 2 &&
                                           b.data_hex.text_size() == b.byte_length * 2;
                if (!lengths_match) add(format("{} byte length does not match scalar length", {bpath}));
                if (!b.data_hex.is_lowercase_hex()) add(format("{}.dataHex is invalid", {bpath}));
            }
            // emplace leaves an existing entry alone, which is what makes the first buffer of an
            // id win. A repeated id also breaks the strict ordering above and so produces two
            // messages.
            if (!buffers.emplace(b.id, BufferInfo{type, b.length, &b}).second) {
                add(format("{}.buffers[{}] duplicates id {}", {path, number(j), b.id}));
            }
        }

        // Sources are identified by kind and key together; the same key may occur once under each
        // kind.
        std::set<std::pair<std::string_view, std::string_view>> seen_sources;
        const MetricSourceDescriptor* previous = nullptr;
        for (std::size_t k = 0; k < log.metric_sources.size(); ++k) {
            const MetricSourceDescriptor& s = log.metric_sources[k];
            metric_source(path + ".metricSources[" + number(k) + "]", log, s, buffers, seen_sources, previous);
            previous = &s;
        }

        static constexpr std::pair<std::string_view, ScalarType> kCoreColumns[] = {
            {"ts", ScalarType::f64}, {"lat", ScalarType::f64}, {"lon", ScalarType::f64},
            {"x", ScalarType::f32},  {"y", ScalarType::f32},   {"seq", ScalarType::i32},
        };
        for (const auto& [key, type] : kCoreColumns) {
            const BufferInfo* found = nullptr;
            // Takes the first core source of this key whose values buffer exists. A source that
            // names an unknown buffer is passed over, so the column is reported as missing here in
            // addition to the message from metric_source.
            for (const MetricSourceDescriptor& s : log.metric_sources) {
                if (s.source_kind != "core" || s.key != key) continue;
                auto it = buffers.find(s.buffers.values);
                if (it != buffers.end()) {
                    found = &it->second;
                    break;
                }
            }
            if (!found) {
                // An unrecognised scalar type is an empty optional and never equals the required
                // one, so it is reported as a wrong type.
                add(format("{} is missing core column {}", {path, key}));
            } else if (found->type != type) {
                add(format("{} core column {} must use {}", {path, key, scalar_type_name(type)}));
            }
        }

        if (!strictly_ascending(log.multiscale, [](const MultiscaleValue& v) -> std::string_view { return v.key; })) {
            add(format("{}.multiscale must be sorted and unique by key", {path}));
        }
        for (const MultiscaleValue& value : log.multiscale) {
            if (!strictly_ascending(value.levels,
                                    [](const MultiscaleLevel& l) -> std::string_view { return l.level_id; })) {
                add(format("{}.multiscale {} levels must be sorted and unique", {path, value.key}));
            }
            for (const MultiscaleLevel& level : value.levels) {
                const std::pair<std::string_view, const std::string*> roles[] = {
                    {"timestamps", &level.buffers.timestamps},
                    {"values", &level.buffers.values},
                    {"rowIndexes", &level.buffers.row_indexes},
                };
                for (const auto& [role, id] : roles) {
                    // All three buffers must declare the element count of the level: a level of
                    // length 100 needs 100 timestamps, 100 values and 100 row indexes.
                    auto it = buffers.find(*id);
                    if (it == buffers.end()) {
                        add(format("{}.multiscale {}:{} {} buffer missing", {path, value.key, level.level_id, role}));
                    } else if (it->second.length != level.length) {
                        add(format("{}.multiscale {}:{} {} length mismatch", {path, value.key, level.level_id, role}));
                    }
                }
                // Only timestamps and row indexes have a fixed type; the values may use any
                // supported one. A missing buffer was reported in the loop above and is passed
                // over here.
                auto ts = buffers.find(level.buffers.timestamps);
                if (ts != buffers.end() && ts->second.type != ScalarType::f64) {
                    add(format("{}.multiscale {}:{} timestamps must use f64", {path, value.key, level.level_id}));
                }
                auto rows = buffers.find(level.buffers.row_indexes);
                if (rows != buffers.end() && rows->second.type != ScalarType::i32) {
                    add(format("{}.multiscale {}:{} rowIndexes must use i32", {path, value.key, level.level_id}));
                }
            }
        }

        if (!strictly_ascending(log.derived_groups, [](const DerivedGroup& g) -> std::string_view { return g.group; })) {
            add(format("{}.derivedGroups must be sorted and unique by group", {path}));
        }
        for (const DerivedGroup& group : log.derived_groups) {
            if (!strictly_ascending(group.keys, [](const std::string& k) -> std::string_view { return k; })) {
                add(format("{}.derivedGroups {} keys must be sorted and unique", {path, group.group}));
            }
        }
    }

    // Checks one descriptor. The caller keeps the state that spans descriptors: seen gathers the
    // kind and key pairs of the whole log, while previous is the descriptor just before this one,
    // or null for the first.
    void metric_source(const std::string& path, const LeanLogSnapshot& log, const MetricSourceDescriptor& s,
                       const std::map<std::string_view, BufferInfo>& buffers,
                       std::set<std::pair<std::string_view, std::string_view>>& seen,
                       const MetricSourceDescriptor* previous) {
        contract(path, kMetricSourceDescriptorContract, s.contract_name, s.contract_version);
        const int rank = source_kind_rank(s.source_kind);
        if (rank > 3) add(format("{}.sourceKind is unsupported", {path}));
        const bool core = s.source_kind == "core";
        if (core && !(s.key == "ts" || s.key == "lat" || s.key == "lon" || s.key == "x" || s.key == "y" || s.key == "seq")) {
            add(format("{}.key uses core source kind for a non-core column", {path}));
        }
        const bool dense = s.storage_mode == "dense";
        const bool piecewise = s.storage_mode == "piecewise_constant";
        // Subset and piecewise_constant must occur together, and either one without the other is
        // refused. A subset source with an unknown storage mode gets this message and the
        // unsupported one below.
        if ((s.source_kind == "subset") != piecewise) add(format("{} subset source kind/storage mode mismatch", {path}));
        if (s.row_count != log.length) add(format("{}.rowCount must match log length", {path}));
        if (!seen.emplace(s.source_kind, s.key).second) {
            add(format("{} duplicates source {}:{}", {path, s.source_kind, s.key}));
        }
        // Fires only when this source sorts before its predecessor. Equal neighbours are not less
        // than each other and are left to the duplicate check above.
        if (previous && canonical_source_less(s, *previous)) add(format("{} is not in canonical source order", {path}));
        if (!dense && !piecewise) add(format("{}.storageMode is unsupported", {path}));
        // A dense source stores one sample per row of the log. For a piecewise source the sample
        // count may differ from the log length, but its buffers must still match it.
        if (dense && s.sample_count != log.length) add(format("{}.sampleCount must match dense log length", {path}));

        const std::string* no_id = nullptr;
        // A null pointer marks a role without an id. An empty values id counts as absent, whereas
        // an empty but present indexes or timestamps id is looked up like any other.
        const std::pair<std::string_view, const std::string*> all_roles[] = {
            {"values", s.buffers.values.empty() ? no_id : &s.buffers.values},
            {"indexes", s.buffers.indexes ? &*s.buffers.indexes : no_id},
            {"timestamps", s.buffers.timestamps ? &*s.buffers.timestamps : no_id},
        };
        // Sources that are not piecewise need only the first entry of the table, so values has to
        // stay first.
        const std::size_t role_count = piecewise ? 3 : 1;
        for (std::size_t r = 0; r < role_count; ++r) {
            const auto& [role, id] = all_roles[r];
            if (!id) {
                add(format("{}.buffers.{} is required", {path, role}));
                continue;
            }
            auto it = buffers.find(*id);
            if (it == buffers.end()) {
                add(format("{}.buffers.{} references missing buffer {}", {path, role, *id}));
            } else if (it->second.length != s.sample_count) {
                add(format("{}.buffers.{} length mismatch", {path, role}));
            }
        }
        if (!piecewise) return;
        const BufferInfo* indexes = nullptr;
        if (s.buffers.indexes) {
            auto it = buffers.find(*s.buffers.indexes);
            if (it != buffers.end()) indexes = &it->second;
        }
        if (indexes && indexes->type != ScalarType::i32) add(format("{}.buffers.indexes must use i32", {path}));
        // The contents are read only for an i32 buffer, because the decoder refuses other types. A
        // wrong type already has its own message.
        if (indexes && indexes->type == ScalarType::i32 && !change_indexes_valid(*indexes->buffer, log.length)) {
            add(format("{}.buffers.indexes must be strictly increasing and in bounds", {path}));
        }
        if (s.buffers.timestamps) {
            auto it = buffers.find(*s.buffers.timestamps);
            if (it != buffers.end() && it->second.type != ScalarType::f64) {
                add(format("{}.buffers.timestamps must use f64", {path}));
            }
        }
    }

    // Undecodable bytes are reported with the buffer; here they count as no indexes.
    static bool change_indexes_valid(const PackedBuffer& buffer, uint64_t log_length) {
        // Decoding shares no state with the earlier checks and reads the stored bytes, not the
        // declared length.
        auto decoded = buffer.decode_i32();
        if (!decoded) return true;
        // Starting at -1 lets row 0 be the first index. For a log of 10 rows, 0, 4, 9 pass; 0, 4,
        // 4 fail as not increasing, and 10 fails as out of bounds. An empty list passes.
        int64_t previous = -1;
        for (int32_t index : decoded->values<int32_t>()) {
            if (index < 0 || static_cast<uint64_t>(index) >= log_length || index <= previous) return false;
            previous = index;
        }
        return true;
    }
};

// Unknown keys share rank 6, so the caller has to separate them by other means.
int core_key_rank(std::string_view key) {
    static constexpr std::string_view kOrder[] = {"ts", "lat", "lon", "x", "y", "seq"};
    for (int i = 0; i < 6; ++i) {
        if (key == kOrder[i]) return i;
    }
    return 6;
}

// Shared by the typed decoders. The scalar type text must match exactly; no conversion between
// types takes place.
Result<TypedBuffer> typed(const PackedBuffer& buffer, ScalarType type) {
    if (buffer.scalar_type != scalar_type_name(type)) {
        return err("buffer " + buffer.id + " is not " + std::string(scalar_type_name(type)));
    }
    auto bytes = buffer.decode_bytes();
    if (!bytes) return Err{std::move(bytes).error()};
    // The count comes from the decoded bytes, not from the declared length, and integer division
    // drops a remainder: 10 bytes of f32 give 2 elements. It has to be computed before the bytes
    // are moved away in the next statement.
    const std::size_t count = (*bytes)->size() / scalar_width(type);
    return TypedBuffer(type, std::move(*bytes), count);
}

}  // namespace

// The validator treats a rank above 3 as unsupported, so a new kind needs both a rank here and a
// change to that limit.
int source_kind_rank(std::string_view kind) {
    if (kind == "core") return 0;
    if (kind == "value") return 1;
    if (kind == "derived") return 2;
    if (kind == "subset") return 3;
    return 4;
}

// Kind decides first, then the fixed rank of core keys, then the key bytes. Core "ts" comes before
// core "lat" although its bytes sort later. Two unknown kinds both have rank 4 and are ordered by
// key alone.
bool canonical_source_less(const MetricSourceDescriptor& a, const MetricSourceDescriptor& b) {
    const int ka = source_kind_rank(a.source_kind);
    const int kb = source_kind_rank(b.source_kind);
    if (ka != kb) return ka < kb;
    if (ka == 0) {
        const int ca = core_key_rank(a.key);
        const int cb = core_key_rank(b.key);
        if (ca != cb) return ca < cb;
    }
    return a.key < b.key;
}

Result<SharedBytes> PackedBuffer::decode_bytes() const {
    SharedBytes bytes = data_hex.bytes();
    // Null means invalid text only. Empty text gives an empty, non-null result and is a valid
    // buffer of no bytes.
    if (!bytes) return err("buffer " + id + " has invalid lowercase hex");
    return bytes;
}

Result<TypedBuffer> PackedBuffer::decode_f32() const { return typed(*this, ScalarType::f32); }
Result<TypedBuffer> PackedBuffer::decode_f64() const { return typed(*this, ScalarType::f64); }
Result<TypedBuffer> PackedBuffer::decode_i32() const { return typed(*this, ScalarType::i32); }

// Looks through the whole list, so a matching name with another value does not hide a later match.
// The value is trimmed but the name is not: a value of " True " counts, a name with a space around
// it does not.
bool ValueDefinition::is_circular_locked() const {
    for (const ValueExtensionField& f : extension_fields) {
        if (text::equals_ascii_ignoring_case(f.name, "circularlocked") &&
            text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(f.value), "true")) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> validate_lean_log_snapshot(const LeanLogSnapshot& log, std::string_view path) {
    Validator v;
    v.lean_log(std::string(path), log);
    // The messages are a member of the local validator, which a plain return would copy; hence the
    // explicit move.
    return std::move(v.messages);
}

Status<std::vector<std::string>> CoreStateSnapshot::validate() const {
    Validator v;
    v.snapshot(*this);
    // A failed status therefore carries at least one message.
    if (v.messages.empty()) return unit;
    return Err{std::move(v.messages)};
}

}  // namespace tillerwise::core::portable_state

// The compiled codecs of the records of snapshot.hpp.
namespace tillerwise::core::json {
// The forms listed for a type here repeat those of its TW_JSON_CODECS_EXTERN line in the header;
// change both together.
TW_JSON_CODECS(portable_state::CommonOrigin, write_text, to_value);
TW_JSON_CODECS(portable_state::RevisionSnapshot, read_text, read_value, write_text, to_value);
TW_JSON_CODECS(portable_state::LeanLogRevisions, read_text, read_value, to_value);
TW_JSON_CODECS(portable_state::MetricBufferReferences, read_text, read_value);
TW_JSON_CODECS(portable_state::MetricSourceDescriptor, read_text, read_value);
TW_JSON_CODECS(portable_state::MultiscaleLevel, read_text, read_value);
TW_JSON_CODECS(portable_state::MultiscaleValue, read_text, read_value);
TW_JSON_CODECS(portable_state::DerivedGroup, read_text, read_value);
TW_JSON_CODECS(portable_state::PortableAnnotation, read_text);
TW_JSON_CODECS(portable_state::AuxiliaryState, read_text, read_value);
TW_JSON_CODECS(portable_state::PackedBuffer, read_text, read_value, write_text);
TW_JSON_CODECS(portable_state::LeanLogSnapshot, read_text, read_value, write_text, to_value);
TW_JSON_CODECS(portable_state::ValueDefinition, read_text, read_value, write_text, to_value);
TW_JSON_CODECS(portable_state::ValueRegistrySnapshot, write_text);
TW_JSON_CODECS(portable_state::CoreStateSnapshot, read_text, read_value, write_text, to_value);
}  // namespace tillerwise::core::json
