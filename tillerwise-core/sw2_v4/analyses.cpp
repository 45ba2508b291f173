/*
 * Derives results from an opened SW2 v4 file: a metadata summary, a log integrity analysis, and
 * parity checks of its content against columnar data or a second file. The summary and the
 * integrity analysis work on track sources, which a caller may collect beforehand so that they are
 * not read again, or leave to be read here. The parity checks compare metadata, row count and key
 * order first, then the sources byte by byte, and stop at the first difference. Sources stored as
 * changes are expanded to one value per row when their counterpart is dense.
 */
#include "sw2_v4/analyses.hpp"

#include "base/saturating.hpp"
#include "codec/hex.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2_v4/track_sources.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::sw2_v4 {

namespace {

constexpr std::string_view kIntegerMembers[] = {
    "raceNumber",
    "raceStartTime",
    "boatNumber",
    "metadataSchemaVersion",
    "thumbnailSchemaVersion",
    "thumbnailMaxPoints",
    "thumbnailPointCount",
    "sailGpWingConfigNumber",
    "sailGpBoardSelectionNumber",
    "sailGpRudderSelectionNumber",
    "vtkImportSchemaVersion",
    "vtkTimeOriginSeconds",
    "vtkCoordinateOriginLatE7",
    "vtkCoordinateOriginLonE7",
};

// Rounded half away from zero, saturating at the limits of i64.
json::Value rounded_integer(double v) {
    // std::round moves halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    const double r = std::round(v);
    if (std::isnan(r)) return json::Value::signed_integer(0);
    // As a double this limit is 2^63, the first value that no longer fits, so >= is needed. The
    // cast below would be undefined for it; infinities end in these two branches as well.
    if (r >= 9223372036854775807.0) return json::Value::signed_integer(std::numeric_limits<int64_t>::max());
    if (r <= -9223372036854775808.0) return json::Value::signed_integer(std::numeric_limits<int64_t>::min());
    return json::Value::signed_integer(static_cast<int64_t>(r));
}

// Needs at least 8 bytes, which the callers check. memcpy is used because the span need not be
// aligned for a double.
double first_f64(std::span<const uint8_t> bytes) {
    double v;
    std::memcpy(&v, bytes.data(), 8);
    return v;
}

double last_f64(std::span<const uint8_t> bytes) {
    double v;
    std::memcpy(&v, bytes.data() + bytes.size() - 8, 8);
    return v;
}

// Gives a default json::Value when the column is empty or the time is not finite, has a fraction
// or lies outside the i64 range: 1000.0 gives 1000, 1000.5 gives no time. Unlike rounded_integer,
// it does not round.
json::Value timestamp_value(std::span<const uint8_t> bytes, bool last) {
    if (bytes.size() < 8) return {};
    const double v = last ? last_f64(bytes) : first_f64(bytes);
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 9223372036854775808.0) return {};
    // Exactly 2^63 passes the range test above but does not fit an int64_t, so it becomes the
    // maximum.
    if (v >= 9223372036854775807.0) return json::Value::signed_integer(std::numeric_limits<int64_t>::max());
    return json::Value::signed_integer(static_cast<int64_t>(v));
}

json::Value position_value(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8) return {};
    const double v = first_f64(bytes);
    return std::isfinite(v) ? json::Value::floating(v) : json::Value();
}

// The form in which source keys are compared: " SOG " becomes "sog". Letters outside ASCII keep
// their case.
std::string lowered_trimmed(std::string_view key) {
    std::string out(text::trim_unicode_whitespace(key));
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// Keys that become equal after lowered_trimmed count once, and the byte order given here is the
// order the parity checks expect of the file's sources.
std::vector<std::string> sorted_unique(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Compares bits, not numbers: equal NaN patterns match, while 0.0 and -0.0 differ. The empty case
// skips memcmp, since data() may then be null.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string keyed(std::string_view head, std::string_view key) {
    std::string out(head);
    out.append(key);
    out.push_back('.');
    return out;
}

// Reads whichever of the three core sources `track` does not hold yet.
Status<std::string> read_track_core_sources(const Sw2V4File& file, Sw2V4TrackSources& track) {
    const std::pair<std::string_view, std::optional<Sw2V4SourceRead>*> core[3] = {
        {"timestamp", &track.timestamp}, {"latitude", &track.latitude}, {"longitude", &track.longitude}};
    for (const auto& [key, slot] : core) {
        // A source already held is not read a second time. If a later read fails, the slots filled
        // so far stay filled.
        if (*slot) continue;
        auto read = file.read_source(key);
        if (!read) return Err{std::move(read).error()};
        *slot = std::move(read).value();
    }
    return unit;
}

}  // namespace

// sog and cog qualify only when dense, because the integrity analysis gets their values without
// row indexes and a change source holds just the rows where the value changed.
bool is_track_source(std::string_view key, Sw2V4StorageMode mode) {
    if (key == "timestamp" || key == "latitude" || key == "longitude") return true;
    return (key == "sog" || key == "cog") && mode == Sw2V4StorageMode::dense;
}

// Applies the rule of is_track_source while storing. A read that does not qualify is left
// untouched and is not moved from; one that does replaces what the slot held.
void keep_track_source(Sw2V4TrackSources& track, Sw2V4SourceRead&& read) {
    // Taken before the moves below, which hand over the whole read.
    const bool dense = read.storage_mode == Sw2V4StorageMode::dense;
    if (read.key == "timestamp") {
        track.timestamp = std::move(read);
    } else if (read.key == "latitude") {
        track.latitude = std::move(read);
    } else if (read.key == "longitude") {
        track.longitude = std::move(read);
    } else if (read.key == "sog" && dense) {
        track.sog = std::move(read);
    } else if (read.key == "cog" && dense) {
        track.cog = std::move(read);
    }
}

// A core source that cannot be read is an error. sog and cog may be missing or stored as changes,
// and their slots then stay empty; a dense one that fails to read is still an error.
Status<std::string> read_track_sources(const Sw2V4File& file, Sw2V4TrackSources& track) {
    if (auto core = read_track_core_sources(file, track); !core) return core;
    const std::pair<std::string_view, std::optional<Sw2V4SourceRead>*> inputs[2] = {{"sog", &track.sog},
                                                                                  {"cog", &track.cog}};
    for (const auto& [key, slot] : inputs) {
        if (*slot) continue;
        const Sw2V4SourceEntry* s = file.find_source(key);
        if (!s || s->storage_mode != Sw2V4StorageMode::dense) continue;
        auto read = file.read_source(key);
        if (!read) return Err{std::move(read).error()};
        *slot = std::move(read).value();
    }
    return unit;
}

namespace {

// The metadata summary over the core sources in `held`, or read here when `held` is null.
Result<sw2::Sw2MetaOnly> meta_only_of(const Sw2V4File& file, const Sw2V4TrackSources* held) {
    // Checked up front because the optionals are dereferenced further down without another test.
    if (held && (!held->timestamp || !held->latitude || !held->longitude)) {
        return err("SW2 v4 core sources were not read.");
    }
    // A default record written out as JSON serves as the template: its keys decide which metadata
    // members are asked for, and its values remain where the file has none.
    json::Value summary = sw2::serialize_sw2_meta_only_value(sw2::Sw2MetaOnly{});
    if (!summary.is_object()) return err("SW2 v4 metadata summary template is not an object.");
    // These views point into the summary's own keys, so they are used before the summary is
    // changed.
    std::vector<std::string_view> keys;
    for (const json::Member& m : summary.members()) keys.push_back(m.first);
    // Large members (a log's start events) stay as copies of their stored bytes.
    auto meta = file.metadata_members(keys, true);
    if (!meta) return Err{std::move(meta).error()};
    if (meta->is_object()) {
        for (auto& [key, value] : meta->members()) {
            // Members unknown to the template are dropped.
            if (summary.find(key)) summary.set(key, std::move(value));
        }
    }
    for (std::string_view key : kIntegerMembers) {
        const json::Value* v = summary.find(key);
        if (v && v->is_number()) summary.set(std::string(key), rounded_integer(v->to_double()));
    }
    uint64_t stored = 0;
    uint64_t logical = 0;
    for (const auto& b : file.blocks()) {
        // The builtin returns true on overflow, which becomes an error instead of a wrapped total.
        if (__builtin_add_overflow(stored, b.stored_length, &stored)) return err("SW2 v4 stored-byte summary overflow.");
        if (__builtin_add_overflow(logical, b.logical_length, &logical)) return err("SW2 v4 decoded-byte summary overflow.");
    }
    // Declared outside the branch because held may point to it until the summary is complete.
    Sw2V4TrackSources read;
    if (!held) {
        if (auto core = read_track_core_sources(file, read); !core) return Err{std::move(core).error()};
        held = &read;
    }
    const Sw2V4SourceRead* ts = &*held->timestamp;
    const Sw2V4SourceRead* lat = &*held->latitude;
    const Sw2V4SourceRead* lon = &*held->longitude;
    json::Array schema;
    uint64_t change_count = 0;
    // The first three sources are taken to be timestamp, latitude and longitude, the layout the
    // parity checks also use, so the value sources start at index 3.
    for (std::size_t i = 3; i < file.sources().size(); ++i) {
        schema.push_back(json::Value::string(file.sources()[i].key));
        if (file.sources()[i].storage_mode == Sw2V4StorageMode::change) ++change_count;
    }
    // Set after the stored members, so figures taken from the file's structure replace metadata
    // members of the same name.
    summary.set("tiwVersion", json::Value::unsigned_integer(4));
    summary.set("rowsCount", json::Value::unsigned_integer(file.row_count()));
    summary.set("headerSize", json::Value::unsigned_integer(kHeaderLength));
    summary.set("valueCount", json::Value::unsigned_integer(file.sources().size() - 3));
    summary.set("candidateCount", json::Value());
    summary.set("candidateKeys", json::Value::array());
    summary.set("schemaColumns", json::Value::array(std::move(schema)));
    summary.set("timestampColumn", json::Value::string("timestamp"));
    summary.set("timestampIdx", json::Value::unsigned_integer(0));
    summary.set("changeBasedCount", json::Value::unsigned_integer(change_count));
    summary.set("payloadMode", json::Value::string("blocks"));
    summary.set("payloadStoredLength", json::Value::unsigned_integer(stored));
    summary.set("payloadRawLength", json::Value::unsigned_integer(logical));
    summary.set("firstTs", timestamp_value(ts->values.as_bytes(), false));
    summary.set("lastTs", timestamp_value(ts->values.as_bytes(), true));
    summary.set("firstLat", position_value(lat->values.as_bytes()));
    summary.set("firstLon", position_value(lon->values.as_bytes()));
    // A zone that is missing, blank or not a string becomes UTC; other text stays as stored,
    // including blanks around it.
    const json::Value* zone = summary.find("timeZone");
    if (!zone || !zone->is_string() || text::trim_unicode_whitespace(zone->as_string()).empty()) {
        summary.set("timeZone", json::Value::string("UTC"));
    }
    auto decoded = sw2::deserialize_sw2_meta_only_value(std::move(summary));
    if (!decoded) return err("SW2 v4 metadata summary decode failed: " + decoded.error().text());
    return std::move(decoded).value();
}

}  // namespace

Result<sw2::Sw2MetaOnly> meta_only(const Sw2V4File& file) { return meta_only_of(file, nullptr); }

// Uses the caller's reads instead of decoding the core sources again. They must come from the same
// file, which is not checked, and all three must be present.
Result<sw2::Sw2MetaOnly> meta_only(const Sw2V4File& file, const Sw2V4TrackSources& track) {
    return meta_only_of(file, &track);
}

// Reads the track sources, keeps them for the length of the call and passes them to the overload
// below.
Result<log_integrity::LogIntegrityResult> analyze_log_integrity(const Sw2V4File& file,
                                                                log_integrity::LogIntegrityContext context) {
    Sw2V4TrackSources track;
    if (auto read = read_track_sources(file, track); !read) return Err{std::move(read).error()};
    return analyze_log_integrity(file, track, std::move(context));
}

// Works on views into the buffers held by track, without copying, so track must stay alive and
// unchanged during the call. The context is a copy, so the flags set here do not reach the
// caller's own.
Result<log_integrity::LogIntegrityResult> analyze_log_integrity(const Sw2V4File& file, const Sw2V4TrackSources& track,
                                                                log_integrity::LogIntegrityContext context) {
    if (!track.timestamp || !track.latitude || !track.longitude) return err("SW2 v4 core sources were not read.");
    auto meta = file.metadata_members(log_integrity::large_time_gap_metadata_keys());
    if (!meta) return Err{std::move(meta).error()};
    // Metadata can switch these two flags on but not off: a flag the caller has set stays set.
    if (log_integrity::metadata_ignores_large_time_gaps(*meta)) context.ignore_large_time_gaps = true;
    if (log_integrity::metadata_marks_truncated_last_row(*meta)) context.truncated_last_row = true;
    const auto text = [](std::span<const uint8_t> b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    // An absent sog or cog is passed as nullopt, which differs from a column that is present but
    // empty.
    const auto optional_text = [&](const std::optional<Sw2V4SourceRead>& r) -> std::optional<std::string_view> {
        if (!r) return std::nullopt;
        return text(r->values.as_bytes());
    };
    return log_integrity::analyze_log_integrity_le_bytes(
        file.row_count(), text(track.timestamp->values.as_bytes()), text(track.latitude->values.as_bytes()),
        text(track.longitude->values.as_bytes()), optional_text(track.sog), optional_text(track.cog), context);
}

std::string logical_content_blake3(const Sw2V4File& file) { return codec::to_hex(file.logical_content_identity()); }

namespace {

// Whether the file's metadata equals `expected`: member by member, by their bytes where the
// expected member is its canonical encoding; a member whose bytes differ is compared as a value.
Result<bool> same_metadata(const Sw2V4File& file, const json::Value& expected) {
    auto spans = json::portable_binary::object_member_spans(file.metadata_bytes());
    if (!spans) return err("SW2 v4 metadata binary decode failed: " + spans.error());
    // The comparison by members needs member spans and an expected object that is already decoded.
    // In the other cases the whole metadata is decoded and compared as one value.
    if (!*spans || expected.kind() != json::Value::Kind::object || expected.deferred_content() != nullptr) {
        auto meta = file.metadata_value();
        if (!meta) return Err{std::move(meta).error()};
        return *meta == expected;
    }
    const json::Members& members = expected.members();
    if (members.size() != (*spans)->size()) return false;
    json::portable_binary::Bytes encoded;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const json::portable_binary::MemberSpan& stored = (**spans)[i];
        // Members are compared by position, so on this path the same members in another order do
        // not match.
        if (members[i].first != stored.key) return false;
        // The answer has three forms. True settles the member, false sends it on to the comparison
        // by value, and no answer means that its canonical bytes have to be built first.
        if (auto same = json::portable_binary::same_encoded_bytes(members[i].second, stored.value)) {
            if (*same) continue;
        } else {
            // The buffer is reused for each member and must be emptied, as the encoder appends.
            encoded.clear();
            auto written = json::portable_binary::append_canonical_value(members[i].second, encoded);
            if (written && same_bytes(encoded, stored.value)) continue;
        }
        // Different bytes can still hold an equal value, so this decides. A stored member that
        // cannot be decoded counts as a mismatch, not as an error.
        auto value = json::portable_binary::decode_value(stored.value);
        if (!value || !(*value == members[i].second)) return false;
    }
    return true;
}

}  // namespace

// Succeeds when the file holds exactly the given columns and metadata. Reading errors are passed
// on as they are; a difference gives a message naming the failed check and, for column data, the
// key.
Status<std::string> check_sw2_v4_columnar_parity(const Sw2V4File& file, const sw2::Sw2ParsedColumnar& columnar,
                                                 const json::Value& expected_metadata) {
    auto same = same_metadata(file, expected_metadata);
    if (!same) return Err{std::move(same).error()};
    if (file.row_count() != columnar.row_count || !*same) {
        return err("SW2 v4 columnar row-count or metadata parity failed.");
    }
    std::vector<std::string> a;
    for (const auto& c : columnar.value_columns) a.push_back(lowered_trimmed(c.key));
    for (const auto& s : columnar.change_series) a.push_back(lowered_trimmed(s.key));
    a = sorted_unique(std::move(a));
    std::vector<std::string> b;
    for (const auto& k : columnar.schema_columns) b.push_back(lowered_trimmed(k));
    b = sorted_unique(std::move(b));
    // Keys such as "SOG" and "Heel" are expected as "heel" at source 3 and "sog" at source 4. The
    // size comparison comes first because it keeps the index 3 + i within the sources.
    bool keys_ok = a == b && file.sources().size() == 3 + a.size();
    for (std::size_t i = 0; keys_ok && i < a.size(); ++i) keys_ok = file.sources()[3 + i].key == a[i];
    if (!keys_ok) return err("SW2 v4 schema key/order parity failed.");
    const std::pair<std::string_view, const std::vector<uint8_t>*> core[3] = {
        {"timestamp", &columnar.core_columns.ts},
        {"latitude", &columnar.core_columns.lat},
        {"longitude", &columnar.core_columns.lon},
    };
    for (const auto& [key, bytes] : core) {
        auto read = file.read_source(key);
        if (!read) return Err{std::move(read).error()};
        if (!same_bytes(read->values.as_bytes(), *bytes)) return err(keyed("SW2 v4 core parity failed for ", key));
    }
    for (const auto& column : columnar.value_columns) {
        auto read = file.read_source(lowered_trimmed(column.key));
        if (!read) return Err{std::move(read).error()};
        // A dense column may have been stored as changes, so it is expanded to one value per row
        // before its bytes are compared.
        if (read->storage_mode == Sw2V4StorageMode::change) {
            if (!read->indexes) return err("SW2 v4 adaptive source indexes are missing.");
            auto dense = expand_sw2_v4_adaptive_source(read->indexes->as_bytes(), read->values.as_bytes(), file.row_count());
            if (!dense) return Err{std::move(dense).error()};
            if (!same_bytes(*dense, column.bytes)) return err(keyed("SW2 v4 exact dense-bit parity failed for ", column.key));
        } else if (!same_bytes(read->values.as_bytes(), column.bytes)) {
            return err(keyed("SW2 v4 exact dense-bit parity failed for ", column.key));
        }
    }
    for (const auto& series : columnar.change_series) {
        auto read = file.read_source(lowered_trimmed(series.key));
        if (!read) return Err{std::move(read).error()};
        // The reverse is not accepted: a change series must still be stored as changes, with the
        // same values at the same rows.
        if (read->storage_mode != Sw2V4StorageMode::change || !read->indexes ||
            !same_bytes(read->values.as_bytes(), series.val_bytes) ||
            !same_bytes(read->indexes->as_bytes(), series.idx_bytes)) {
            return err(keyed("SW2 v4 exact change parity failed for ", series.key));
        }
    }
    return unit;
}

// The same checks as against columnar data, with a second file as the reference. Its keys may
// differ in case and outer blanks, so the reference is read under its own key and the checked file
// under the lowered one.
Status<std::string> check_sw2_v4_source_parity(const Sw2V4File& file, const Sw2V4File& source,
                                                const json::Value& expected_metadata) {
    auto same = same_metadata(file, expected_metadata);
    if (!same) return Err{std::move(same).error()};
    if (file.row_count() != source.row_count() || !*same) {
        return err("SW2 v4 columnar row-count or metadata parity failed.");
    }
    const auto& from = source.sources();
    std::vector<std::string> keys;
    for (std::size_t i = 3; i < from.size(); ++i) keys.push_back(lowered_trimmed(from[i].key));
    keys = sorted_unique(std::move(keys));
    // With fewer than three sources in the reference the loop above collects no keys, so the size
    // test is what reports the missing core sources.
    bool keys_ok = from.size() >= 3 && file.sources().size() == 3 + keys.size();
    for (std::size_t i = 0; keys_ok && i < keys.size(); ++i) keys_ok = file.sources()[3 + i].key == keys[i];
    if (!keys_ok) return err("SW2 v4 schema key/order parity failed.");
    for (std::string_view key : {std::string_view("timestamp"), std::string_view("latitude"), std::string_view("longitude")}) {
        auto want = source.read_source(key);
        if (!want) return Err{std::move(want).error()};
        auto read = file.read_source(key);
        if (!read) return Err{std::move(read).error()};
        if (!same_bytes(read->values.as_bytes(), want->values.as_bytes())) {
            return err(keyed("SW2 v4 core parity failed for ", key));
        }
    }
    // Each source read from both files in turn, so that one column at a time is decoded.
    for (std::size_t i = 3; i < from.size(); ++i) {
        const std::string& key = from[i].key;
        auto want = source.read_source(key);
        if (!want) return Err{std::move(want).error()};
        auto read = file.read_source(lowered_trimmed(key));
        if (!read) return Err{std::move(read).error()};
        // The mode in the reference decides. A dense source may be stored either way in the
        // checked file, while a change source must remain a change source.
        if (from[i].storage_mode != Sw2V4StorageMode::change) {
            const std::span<const uint8_t> values = want->values.as_bytes();
            if (read->storage_mode == Sw2V4StorageMode::change) {
                if (!read->indexes) return err("SW2 v4 adaptive source indexes are missing.");
                auto dense = expand_sw2_v4_adaptive_source(read->indexes->as_bytes(), read->values.as_bytes(), file.row_count());
                if (!dense) return Err{std::move(dense).error()};
                if (!same_bytes(*dense, values)) return err(keyed("SW2 v4 exact dense-bit parity failed for ", key));
            } else if (!same_bytes(read->values.as_bytes(), values)) {
                return err(keyed("SW2 v4 exact dense-bit parity failed for ", key));
            }
            continue;
        }
        // Both index columns are dereferenced in the comparison below, so the reference is tested
        // here and the checked file in the condition itself.
        if (!want->indexes) return err("SW2 v4 change source indexes are missing.");
        if (read->storage_mode != Sw2V4StorageMode::change || !read->indexes ||
            !same_bytes(read->values.as_bytes(), want->values.as_bytes()) ||
            !same_bytes(read->indexes->as_bytes(), want->indexes->as_bytes())) {
            return err(keyed("SW2 v4 exact change parity failed for ", key));
        }
    }
    return unit;
}

// Repeats each stored value from its own row up to the row of the next one, or to the end. Indexes
// 0 and 3 with values a and b over 5 rows give a a a b b. Values are copied as four raw bytes, so
// NaN patterns and signed zeros survive for the byte comparison of the parity checks.
Result<std::vector<uint8_t>> expand_sw2_v4_adaptive_source(std::span<const uint8_t> index_bytes,
                                                           std::span<const uint8_t> value_bytes, uint64_t row_count) {
    // Indexes and values are both four bytes wide, so equal lengths mean one value per index.
    if (index_bytes.size() % 4 != 0 || index_bytes.size() != value_bytes.size()) {
        return err("SW2 v4 change expansion length mismatch.");
    }
    const std::size_t n = index_bytes.size() / 4;
    const auto index_at = [&](std::size_t k) {
        int32_t v;
        std::memcpy(&v, index_bytes.data() + k * 4, 4);
        return v;
    };
    // A later start would leave the first rows without a value. No indexes at all is an error too,
    // even for a file with no rows.
    if (n == 0 || index_at(0) != 0) return err("SW2 v4 dense-adaptive source must begin at row zero.");
    // The sign is tested first, since a negative index cast to uint64_t would look like a very
    // large row.
    const auto checked = [&](int32_t index) -> Result<uint64_t> {
        if (index < 0) return err("SW2 v4 change expansion index is negative.");
        if (static_cast<uint64_t>(index) >= row_count) return err("SW2 v4 change expansion index is out of range.");
        return static_cast<uint64_t>(index);
    };
    // Keeps the multiplication by 4 below from overflowing size_t.
    if (row_count > SIZE_MAX / 4) return err("SW2 v4 change expansion index is out of range.");
    std::vector<uint8_t> out(static_cast<std::size_t>(row_count) * 4, 0);
    for (std::size_t k = 0; k < n; ++k) {
        auto start = checked(index_at(k));
        if (!start) return Err{std::move(start).error()};
        uint64_t end = row_count;
        if (k + 1 < n) {
            auto next = checked(index_at(k + 1));
            if (!next) return Err{std::move(next).error()};
            end = *next;
        }
        // Rows must rise strictly; an equal or smaller next index would give an empty or reversed
        // run. Together with the range check this means that each output row is written exactly
        // once.
        if (end <= *start) return err("SW2 v4 change expansion indexes are not increasing.");
        for (uint64_t r = *start; r < end; ++r) std::memcpy(out.data() + r * 4, value_bytes.data() + k * 4, 4);
    }
    return out;
}

}  // namespace tillerwise::core::sw2_v4
