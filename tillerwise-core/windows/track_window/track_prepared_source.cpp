/*
 * Derives a cached identity for the track geometry of a session and packs the track columns of its
 * open logs into one request. Building starts with the identity, which hydrates the course and
 * heading columns and refuses a log without x, y or ts. One pass over the logs then settles which
 * columns can be read where they lie and how much room the others need, and a second pass writes
 * descriptors and copies. Both passes walk the handles in the same order and skip the same ones,
 * which is what keeps their per-log results matched. The identity cache lives in the session and
 * is changed only when the identity text differs.
 */
#include "windows/track_window/track_prepared_source.hpp"

#include "base/bit_cast.hpp"
#include "base/saturating.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "text/text_buffer.hpp"
#include "track/packed_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <string>
#include <limits>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Cap for the revisions put into the request: an unsigned value above 9223372036854775807 is
// lowered to it, so it still fits a signed 64-bit integer.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

SessionDiagnostics missing_core_column(const ResidentLeanLog& log) {
    return {SessionDiagnostic::error_owned("track_prepared_source_missing_core_column",
                                           "Log " + log.log_id + " does not have canonical x/y/ts Track columns")};
}

const void* address_of(const SharedTypedBuffer& buffer) { return buffer.get(); }

// A null buffer is written as a word and not as 0, so the token states plainly that the column has
// no such buffer.
void write_address(text::TextBuffer& out, const void* address) {
    if (address == nullptr) {
        out.append("absent");
    } else {
        out.append_u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
    }
}

// Builds the text that stands for one column's storage: key, mode, counts and buffer addresses, or
// key and deferred address while the values are not loaded. Contents are not read, so the cost
// does not grow with the rows. An address identifies a buffer only while that buffer lives, so
// each buffer named here is also added to `retained`; without that, a freed address could be
// reused and two different columns could give the same token.
std::string column_token(const ResidentMetricColumn& column, std::vector<std::shared_ptr<const void>>& retained) {
    text::TextBuffer out;
    if (column.is_deferred()) {
        out.append("deferred:");
        out.append(column.key);
        out.push_back(':');
        write_address(out, column.deferred.get());
        retained.push_back(column.deferred);
        return out.take();
    }
    out.append(column.key);
    out.append(column.storage_mode == StorageMode::dense ? ":Dense:" : ":PiecewiseConstant:");
    out.append_u64(column.row_count);
    out.push_back(':');
    out.append_u64(column.sample_count);
    out.push_back(':');
    write_address(out, address_of(column.values));
    out.push_back(':');
    write_address(out, address_of(column.indexes));
    out.push_back(':');
    write_address(out, address_of(column.timestamps));
    for (const SharedTypedBuffer* buffer : {&column.values, &column.indexes, &column.timestamps}) {
        if (*buffer) retained.push_back(*buffer);
    }
    return out.take();
}

// Borrowed pointers into one log's columns, valid only as long as the log keeps them. The four
// single pointers are null when the log has no such column; callers must test x, y and ts before
// use, while a null seq is allowed. The two lists hold no nulls and follow the order of the name
// lists, which is also their priority.
struct TrackColumns {
    const ResidentMetricColumn* x = nullptr;
    const ResidentMetricColumn* y = nullptr;
    const ResidentMetricColumn* ts = nullptr;
    const ResidentMetricColumn* seq = nullptr;
    std::vector<const ResidentMetricColumn*> cog;
    std::vector<const ResidentMetricColumn*> heading;
};

TrackColumns track_columns(const ResidentLeanLog& log) {
    TrackColumns c;
    c.x = log.metric_entry(SourceKind::core, "x");
    c.y = log.metric_entry(SourceKind::core, "y");
    c.ts = log.metric_entry(SourceKind::core, "ts");
    c.seq = log.metric_entry(SourceKind::core, "seq");
    // Names that find nothing are skipped, and two names that lead to the same column put it in
    // the list twice.
    for (std::string_view name : kTrackCourseColumnNames) {
        if (const ResidentMetricColumn* column = log.metric_by_key(name)) c.cog.push_back(column);
    }
    for (std::string_view name : kTrackHeadingColumnNames) {
        if (const ResidentMetricColumn* column = log.metric_by_key(name)) c.heading.push_back(column);
    }
    return c;
}

// Values as f64, NaN where a row has no finite value.
std::vector<double> finite_values(const ResidentMetricColumn& column, uint64_t n) { return column.dense_f64_values(n); }

// Per row the first candidate with a finite value, as f32.
std::vector<float> coalesced_f32(const std::vector<const ResidentMetricColumn*>& candidates, uint64_t n) {
    // Starts as all NaN, so an empty candidate list still gives a full column of n rows. With
    // candidates [NaN, 10] and [5, 20] the result is [5, 10]: row 0 falls through to the second
    // candidate, row 1 keeps the first.
    std::vector<float> out(static_cast<std::size_t>(n), std::numeric_limits<float>::quiet_NaN());
    // Kept apart from the values so that a row is settled by the first finite candidate and later
    // ones cannot overwrite it.
    std::vector<uint8_t> filled(static_cast<std::size_t>(n), 0);
    for (const ResidentMetricColumn* column : candidates) {
        const std::vector<double> values = column->dense_f64_values(n);
        for (std::size_t r = 0; r < values.size() && r < out.size(); ++r) {
            if (!filled[r] && std::isfinite(values[r])) {
                out[r] = static_cast<float>(values[r]);
                filled[r] = 1;
            }
        }
    }
    return out;
}

// Replaces the type word and the length of a descriptor returned by an append call; its byte range
// is left as the append set it.
track::TrackPackedColumn short_word(track::TrackPackedColumn column, const char* word, uint64_t n) {
    column.type = word;
    column.length = n;
    return column;
}

// Whether every value that is not finite is the quiet NaN, which the copies write for it.
template <typename T>
bool only_quiet_nans(const uint8_t* bytes, std::size_t n) {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    // Compared as bits because a NaN is unequal to itself. An infinity also fails the test, since
    // the copy would hold NaN in that row and the two forms must agree.
    const Bits quiet = bit_cast<Bits>(std::numeric_limits<T>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        // Copying the bytes out reads the value without assuming that the byte pointer is aligned
        // or typed for T.
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        if (!std::isfinite(v) && bit_cast<Bits>(v) != quiet) return false;
    }
    return true;
}

// The column's first `n` values where they lie, when they are exactly what the copy would hold:
// dense values of `type` (f64 or f32 for a copy widened to f64 or kept as f32; i32 for the
// sequence) with no other non-finite value than the quiet NaN. The buffer is immutable and the
// view keeps it alive, so a later change of the session's column leaves the view intact.
std::optional<track::TrackInPlaceColumn> in_place_values(const ResidentMetricColumn* column, uint64_t n,
                                                         ScalarType type) {
    // With no rows there is nothing to view, so an empty log takes the copy path. This also means
    // a view has at least one row, which lets callers tell f32 from f64 by its byte size.
    if (column == nullptr || column->is_deferred() || column->storage_mode != StorageMode::dense || n == 0) {
        return std::nullopt;
    }
    const SharedTypedBuffer& values = column->values;
    // The buffer may be longer than n, but a shorter one is refused, because the scan and the span
    // below read n elements without further checks.
    if (!values || values->type() != type || column->row_count < n || values->size() < n || !values->storage()) {
        return std::nullopt;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    const uint8_t* bytes = values->storage()->data();
    // Only the two float types are scanned; i32 has no NaN and passes on type and size alone.
    if (type == ScalarType::f64 && !only_quiet_nans<double>(bytes, count)) return std::nullopt;
    if (type == ScalarType::f32 && !only_quiet_nans<float>(bytes, count)) return std::nullopt;
    return track::TrackInPlaceColumn{values, std::span<const uint8_t>(bytes, count * portable_state::scalar_width(type))};
}

// The course or heading candidates' coalesced values in place: the first candidate's own f32
// values when no other candidate can fill a row (it is the only one, or has no NaN).
std::optional<track::TrackInPlaceColumn> in_place_coalesced(const std::vector<const ResidentMetricColumn*>& candidates,
                                                            uint64_t n) {
    // No candidates means no view; the caller then writes a column of NaN.
    if (candidates.empty()) return std::nullopt;
    std::optional<track::TrackInPlaceColumn> first = in_place_values(candidates.front(), n, ScalarType::f32);
    if (!first) return std::nullopt;
    // Compares pointers, so one column found under several names still counts as a single
    // candidate, and its NaN rows may stay because no other column could fill them.
    const bool alone = std::all_of(candidates.begin(), candidates.end(),
                                   [&](const ResidentMetricColumn* c) { return c == candidates.front(); });
    if (alone) return first;
    // The typed read relies on the view obtained above, which has already established f32 elements
    // and at least n of them.
    const std::span<const float> values = candidates.front()->values->values<float>().first(static_cast<std::size_t>(n));
    const bool full = std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    return full ? first : std::nullopt;
}

// Describes `n` elements of an in-place column: its own bytes from offset 0.
track::TrackPackedColumn in_place_descriptor(const track::TrackInPlaceColumn& column, const char* word, uint64_t n) {
    track::TrackPackedColumn out;
    out.type = word;
    // The range is relative to the column's own bytes and not to the request's shared buffer, so
    // it has meaning only together with the matching slot of `inPlace`.
    out.bytes = {0, column.bytes.size()};
    out.length = n;
    return out;
}

}  // namespace

Result<std::string, SessionDiagnostics> track_prepared_source_identity(CoreSession& session) {
    std::vector<MetricHydrationRef> refs;
    for (uint64_t handle : session.handle_order()) {
        for (std::string_view name : kTrackCourseColumnNames) refs.push_back({handle, std::string(name), std::nullopt});
        for (std::string_view name : kTrackHeadingColumnNames) refs.push_back({handle, std::string(name), std::nullopt});
    }
    // Hydration comes before any token is written: loading a column turns its deferred token into
    // one with buffer addresses, so loading it later would change the text after the fact.
    if (Status<std::string> hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }

    std::vector<std::shared_ptr<const void>> retained;
    text::TextBuffer text;
    // The text has one section for the session and one for each log. With session projection
    // revision 7, a log "A" with handle 3, 1000 rows and its own projection revision 5 starts as
    // "projection:7|A:3:1000:5:[" and its column tokens follow as JSON strings.
    text.append("projection:");
    text.append_u64(session.revisions().projection_revision);
    text.push_back('|');
    bool first_log = true;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* entry = session.log(handle);
        if (entry == nullptr) continue;
        const TrackColumns c = track_columns(*entry);
        if (c.x == nullptr || c.y == nullptr || c.ts == nullptr) return Err{missing_core_column(*entry)};
        if (!first_log) text.push_back('|');
        first_log = false;
        text.append(entry->log_id);
        for (uint64_t number : {handle, entry->length, entry->revisions.projection_revision}) {
            text.push_back(':');
            text.append_u64(number);
        }
        text.push_back(':');
        text.push_back('[');
        bool first_token = true;
        // A missing column adds nothing, not even a comma. Each token starts with the column's
        // key, so leaving one out does not make the next look like it.
        auto add = [&](const ResidentMetricColumn* column) {
            if (column == nullptr) return;
            if (!first_token) text.push_back(',');
            first_token = false;
            json::write_string(text, column_token(*column, retained));
        };
        add(c.x);
        add(c.y);
        add(c.ts);
        add(c.seq);
        // Each name of the lists in order, as found (a column found under two names counts twice).
        for (std::string_view name : kTrackCourseColumnNames) add(entry->metric_by_key(name));
        for (std::string_view name : kTrackHeadingColumnNames) add(entry->metric_by_key(name));
        text.push_back(']');
    }

    TrackGeometryIdentityCache& cache = session.track_geometry_identity_cache_mut();
    // Equal text means the same buffers, since the cache still holds those it names. The buffers
    // gathered in this call are then dropped and the counter stays put, so repeated calls return
    // the same string.
    if (!cache.identity.empty() && cache.identity_text == text.view()) return cache.identity;
    // Refuses rather than wraps: after a wrap the counter would repeat numbers, and an old
    // identity could stand for new geometry.
    if (cache.geometry_counter == std::numeric_limits<uint64_t>::max()) {
        return Err{SessionDiagnostics{
            SessionDiagnostic::error("track_geometry_identity_overflow", "Track geometry identity cursor exhausted")}};
    }
    cache.geometry_counter += 1;
    cache.identity =
        "session:" + std::to_string(session.instance_number()) + "|geometry:" + std::to_string(cache.geometry_counter);
    cache.identity_text = text.take();
    // Replaced together with the text, so the cache holds exactly the buffers whose addresses the
    // stored text contains. Letting them go earlier would allow an address to be reused while it
    // is still compared.
    cache.retained_buffers = std::move(retained);
    return cache.identity;
}

Result<TrackPreparedSourceBuild, SessionDiagnostics> build_track_prepared_source(CoreSession& session,
                                                                                   TrackSourceColumns columns) {
    // Must come first, because the storage checks below look at the columns as hydration leaves
    // them. The identity is also where a failed load ends the build.
    Result<std::string, SessionDiagnostics> identity = track_prepared_source_identity(session);
    if (!identity) return Err{std::move(identity).error()};

    // The columns read in place, then every other column in one buffer, reserved at once (an
    // f64 or a 4-byte column a row, and at most 7 bytes of alignment before each) rather than
    // grown log by log.
    const bool in_place = columns == TrackSourceColumns::in_place;
    // One entry for each handle that resolves, with the slots in the order x, y, ts, seq, course,
    // heading. An empty slot means the column is copied; in copied mode all six stay empty.
    std::vector<track::TrackInPlaceLogColumns> kept;
    std::size_t room = 0;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* entry = session.log(handle);
        if (entry == nullptr) continue;
        const TrackColumns c = track_columns(*entry);
        const uint64_t n = entry->length;
        track::TrackInPlaceLogColumns log_columns;
        if (in_place) {
            log_columns[0] = in_place_values(c.x, n, ScalarType::f64);
            if (!log_columns[0]) log_columns[0] = in_place_values(c.x, n, ScalarType::f32);
            // x and y are read as one type.
            const ScalarType xy = log_columns[0] && log_columns[0]->bytes.size() == 4 * n ? ScalarType::f32 : ScalarType::f64;
            log_columns[1] = in_place_values(c.y, n, xy);
            // The pair is kept or dropped as a whole: if x is f32 in place but y is f64, both are
            // copied as f64.
            if (!log_columns[0] || !log_columns[1]) log_columns[0] = log_columns[1] = std::nullopt;
            log_columns[2] = in_place_values(c.ts, n, ScalarType::f64);
            log_columns[3] = in_place_values(c.seq, n, ScalarType::i32);
            log_columns[4] = in_place_coalesced(c.cog, n);
            log_columns[5] = in_place_coalesced(c.heading, n);
        }
        for (std::size_t k = 0; k < log_columns.size(); ++k) {
            // The first three slots are copied as f64 and the rest as 4-byte values. A log of 1000
            // rows with nothing in place adds 3 * 8007 + 3 * 4007 = 36042 bytes.
            if (!log_columns[k]) room += (k < 3 ? 8 : 4) * static_cast<std::size_t>(n) + 7;
        }
        kept.push_back(std::move(log_columns));
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(room);
    std::vector<track::TrackPreparedLogSource> sources;
    const std::size_t total = session.handle_order().size();
    std::size_t next = 0;
    for (std::size_t index = 0; index < total; ++index) {
        const ResidentLeanLog* entry = session.log(session.handle_order()[index]);
        if (entry == nullptr) continue;
        calculation_timing::report_operation_progress("preparing-track-source", entry->log_id, index, total);
        const TrackColumns c = track_columns(*entry);
        if (c.x == nullptr || c.y == nullptr || c.ts == nullptr) return Err{missing_core_column(*entry)};
        // `next` moves only for logs that resolve, unlike `index`, which counts handles for the
        // progress report. Using `index` here would pick another log's slots after a skipped
        // handle.
        const track::TrackInPlaceLogColumns& here = kept[next++];
        const uint64_t n = entry->length;
        track::TrackPreparedLogSource source;
        source.logId = entry->log_id;
        source.rowCount = n;
        source.projectionRevision = std::min(entry->revisions.projection_revision, kI64Max);
        if (here[0]) {
            // The byte size tells the type: for 1000 rows, 4000 bytes are f32 and 8000 are f64. y
            // has the same type as x, so one word serves both.
            const char* word = here[0]->bytes.size() == 4 * n ? "f32" : "f64";
            source.columns.x = in_place_descriptor(*here[0], word, n);
            source.columns.y = in_place_descriptor(*here[1], word, n);
        } else {
            source.columns.x = short_word(track::append_f64_array(buffer, finite_values(*c.x, n)), "f64", n);
            source.columns.y = short_word(track::append_f64_array(buffer, finite_values(*c.y, n)), "f64", n);
        }
        source.columns.ts = here[2] ? in_place_descriptor(*here[2], "f64", n)
                                    : short_word(track::append_f64_array(buffer, finite_values(*c.ts, n)), "f64", n);
        if (here[3]) {
            source.columns.seq = in_place_descriptor(*here[3], "i32", n);
        } else {
            std::vector<int32_t> seq(static_cast<std::size_t>(n));
            const std::vector<double> seq_values = c.seq ? c.seq->dense_f64_values(n) : std::vector<double>{};
            for (std::size_t r = 0; r < seq.size(); ++r) {
                // A row past the end of the values is treated like a non-finite one and gets its
                // row number below.
                const double v = r < seq_values.size() ? seq_values[r] : std::numeric_limits<double>::quiet_NaN();
                if (c.seq != nullptr && std::isfinite(v)) {
                    const double rounded = std::round(v);
                    // The limits are tested before the cast because converting a double outside
                    // the int32 range is undefined. 41.6 becomes 42, and 3000000000 becomes
                    // 2147483647.
                    seq[r] = rounded >= 2147483647.0    ? std::numeric_limits<int32_t>::max()
                             : rounded <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                                        : static_cast<int32_t>(rounded);
                } else {
                    // Without a usable sequence value the row number stands in, so row 7 gets 7;
                    // row numbers beyond the int32 range are held at its maximum.
                    seq[r] = saturating_cast<int32_t>(static_cast<uint64_t>(r));
                }
            }
            source.columns.seq = short_word(track::append_i32_array(buffer, seq), "i32", n);
        }
        source.columns.cog = here[4] ? in_place_descriptor(*here[4], "f32", n)
                                     : short_word(track::append_f32_array(buffer, coalesced_f32(c.cog, n)), "f32", n);
        source.columns.heading =
            here[5] ? in_place_descriptor(*here[5], "f32", n)
                    : short_word(track::append_f32_array(buffer, coalesced_f32(c.heading, n)), "f32", n);
        sources.push_back(std::move(source));
    }
    TrackPreparedSourceBuild build;
    build.geometry_identity = std::move(*identity);
    build.request = track::TrackPreparedSourceRequest::make(std::min(session.revisions().model_revision, kI64Max),
                                                            std::min(session.revisions().projection_revision, kI64Max),
                                                            std::move(buffer), std::move(sources));
    // Passed on only for in-place reading, where these views own a share of each buffer that the
    // descriptors point into. In copied mode the descriptors refer to the request's buffer alone.
    if (in_place) build.request.inPlace = std::move(kept);
    return build;
}

}  // namespace tillerwise::core::windows
