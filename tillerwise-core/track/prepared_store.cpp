/*
 * Installs a track source and prepares rotated geometry from it, repeating as little work as it
 * can. replace_sources checks a request, returns early if the same data is installed, and
 * otherwise selects level rows or moves them over from the source being replaced. prepare_geometry
 * needs an installed source; it passes those rows, the column buffers and spare byte buffers to
 * append_track_log_rotated_lods, then caches the result under a key of revisions and angle. A new
 * install drops the cache and unmarks the spares, because both describe the replaced source. A
 * request whose generation is below cancel_before_ ends as superseded.
 */
#include "track/prepared_store.hpp"

#include "base/bit_cast.hpp"
#include "base/saturating.hpp"
#include "geo/rotation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <limits>

namespace tillerwise::core::track {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

uint64_t column_end(const TrackPackedColumn& column) {
    // The sum saturates, so a descriptor whose offset and length would wrap gets a huge end and
    // fails the size comparisons, where a wrapped sum could look small enough to pass.
    return saturating_add(column.bytes.offset, column.bytes.byteLength);
}

// The order must match the indexes of TrackLogBuffers, the in-place arrays and the suffixes in
// replace_sources, since one index k is used across them.
std::array<const TrackPackedColumn*, kTrackSourceColumnCount> source_columns(const TrackPreparedLogSource& log) {
    const TrackPreparedSourceColumns& c = log.columns;
    return {&c.x, &c.y, &c.ts, &c.seq, &c.cog, &c.heading};
}

bool in_place_at(const std::vector<TrackInPlaceLogColumns>& in_place, std::size_t log, std::size_t column) {
    return log < in_place.size() && in_place[log][column].has_value();
}

// The end of the bytes the descriptors address in the shared buffer (not those read in place).
uint64_t referenced_prefix(const std::vector<TrackPreparedLogSource>& logs,
                           const std::vector<TrackInPlaceLogColumns>& in_place) {
    // Columns at offsets 0 and 80, each 80 bytes long, give 160; if the second is read in place,
    // the result is 80. Zero means that no byte of the shared buffer is addressed.
    uint64_t end = 0;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const auto columns = source_columns(logs[i]);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (!in_place_at(in_place, i, k)) end = std::max(end, column_end(*columns[k]));
        }
    }
    return end;
}

// Whether two sets of in-place columns read the same bytes: the same places, which their owners
// keep unchanged.
bool same_in_place(const std::vector<TrackInPlaceLogColumns>& a, const std::vector<TrackInPlaceLogColumns>& b,
                   std::size_t log_count) {
    // An empty list equals one whose entries hold no columns. Addresses are compared, not
    // contents, so equal bytes at another place count as different and only cost a new install.
    for (std::size_t i = 0; i < log_count; ++i) {
        for (std::size_t k = 0; k < kTrackSourceColumnCount; ++k) {
            const bool in_a = in_place_at(a, i, k);
            if (in_a != in_place_at(b, i, k)) return false;
            if (!in_a) continue;
            const std::span<const uint8_t> x = a[i][k]->bytes;
            const std::span<const uint8_t> y = b[i][k]->bytes;
            if (x.data() != y.data() || x.size() != y.size()) return false;
        }
    }
    return true;
}

// Offsets may differ, so a column that merely moved within its buffer still matches. The
// comparison is bitwise: NaNs with the same bits are equal, while 0.0 and -0.0 are not.
bool same_column_bytes(std::span<const uint8_t> a_bytes, const TrackPackedColumn& a, std::span<const uint8_t> b_bytes,
                       const TrackPackedColumn& b) {
    if (a.type != b.type || a.length != b.length || a.bytes.byteLength != b.bytes.byteLength) return false;
    const uint64_t n = a.bytes.byteLength;
    if (column_end(a) > a_bytes.size() || column_end(b) > b_bytes.size()) return false;
    // The zero test keeps memcmp from being given the pointer of an empty span, which may be null.
    return n == 0 || std::memcmp(a_bytes.data() + a.bytes.offset, b_bytes.data() + b.bytes.offset,
                                 static_cast<std::size_t>(n)) == 0;
}

// Whether an installed log's level rows hold for a requested one: the rows depend only on the
// row count, whether the columns resolve, and the x, y and ts values (the gap threshold is
// taken from ts).
bool same_level_inputs(const TrackLogBuffers& old_bytes, const TrackPreparedLogSource& old_log, bool old_views,
                       const TrackLogBuffers& new_bytes, const TrackPreparedLogSource& new_log, bool new_views) {
    if (old_log.logId != new_log.logId || old_log.rowCount != new_log.rowCount ||
        old_log.projectionRevision != new_log.projectionRevision || old_views != new_views) {
        return false;
    }
    // Both logs fail to resolve here, so their lists above level 0 are empty and there are no
    // values to compare.
    if (!new_views) return true;
    const TrackPreparedSourceColumns& a = old_log.columns;
    const TrackPreparedSourceColumns& b = new_log.columns;
    return same_column_bytes(old_bytes.columns[0], a.x, new_bytes.columns[0], b.x) &&
           same_column_bytes(old_bytes.columns[1], a.y, new_bytes.columns[1], b.y) &&
           same_column_bytes(old_bytes.columns[2], a.ts, new_bytes.columns[2], b.ts);
}

}  // namespace

std::string track_geometry_key(uint64_t source_revision, uint64_t projection_revision, uint64_t wind_revision,
                               double normalized_rotation_deg) {
    static constexpr char kHex[] = "0123456789abcdef";
    const uint64_t bits = bit_cast<uint64_t>(normalized_rotation_deg);
    std::string hex(16, '0');
    // The lowest four bits go to the last digit, so the text reads from the highest digit down:
    // 90.0 becomes 4056800000000000. Using the bits keeps angles apart that decimal rounding would
    // merge.
    for (int i = 0; i < 16; ++i) hex[15 - i] = kHex[(bits >> (4 * i)) & 0xF];
    return "src:" + std::to_string(source_revision) + "|projection:" + std::to_string(projection_revision) +
           "|wind:" + std::to_string(wind_revision) + "|angle:" + hex;
}

// The source revision is not compared: a request that differs only in it counts as installed, and
// the store keeps the revision it already has. The cheap checks come before the byte comparison.
bool TrackPreparedStore::is_installed(const TrackPreparedSourceRequest& request) const {
    if (!source_) return false;
    if (source_->projection_revision != request.projectionRevision) return false;
    if (source_->logs != request.logs) return false;
    if (!same_in_place(source_->in_place, request.inPlace, request.logs.size())) return false;
    const uint64_t prefix = referenced_prefix(request.logs, request.inPlace);
    if (prefix == 0) return true;
    // The logs and in-place columns are equal by now, so one prefix holds for both buffers. Bytes
    // after it are addressed by no column and may differ.
    if (source_->packed_bytes.size() < prefix || request.packedBytes.size() < prefix) return false;
    return std::memcmp(source_->packed_bytes.data(), request.packedBytes.data(), static_cast<std::size_t>(prefix)) == 0;
}

Status<std::string> TrackPreparedStore::replace_sources(TrackPreparedSourceRequest request) {
    if (request.contractName != kTrackPreparedSourceContractName ||
        request.contractVersion != kTrackPreparedSourceContractVersion) {
        return err("Unsupported Track prepared source contract.");
    }
    // A short list has to be refused here because buffers() would silently use the shared buffer
    // for the logs it lacks.
    if (!request.inPlace.empty() && request.inPlace.size() != request.logs.size()) {
        return err("Track prepared source in-place columns do not match its logs.");
    }
    for (std::size_t i = 0; i < request.logs.size(); ++i) {
        const TrackPreparedLogSource& log = request.logs[i];
        // Row numbers are stored as uint32_t, and every_row counts with a 32-bit index that would
        // never reach a larger size. A count of 4294967295 still passes.
        if (log.rowCount > std::numeric_limits<uint32_t>::max()) {
            return err("Track log " + log.logId + " exceeds supported packed response length.");
        }
        static constexpr const char* kSuffixes[] = {"x", "y", "ts", "seq", "cog", "heading"};
        const TrackLogBuffers buffers = request.buffers(i);
        const auto columns = source_columns(log);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            // The size passed is that of the bytes this column really addresses, which for an
            // in-place column is not the shared buffer's.
            Status<std::string> checked = check_column(log.logId + "." + kSuffixes[k], *columns[k],
                                                       buffers.columns[k].size(), log.rowCount);
            if (!checked) return checked;
        }
    }
    // No error is returned after this point, which matters because the loop below moves rows out
    // of the installed source.
    if (is_installed(request)) return unit;

    const Clock::time_point started = Clock::now();
    TrackInstalledSource installed;
    installed.level_rows.reserve(request.logs.size());
    // The installed logs whose rows a requested log may take over, each at most once.
    std::vector<bool> taken(source_ ? source_->logs.size() : 0, false);
    std::vector<bool> old_views(taken.size(), false);
    for (std::size_t i = 0; i < old_views.size(); ++i) {
        old_views[i] = column_views(source_->buffers(i), source_->logs[i]).has_value();
    }
    // One selector for every level of every log: its working arrays are reused.
    TrackLevelRowSelector selector;
    for (std::size_t index = 0; index < request.logs.size(); ++index) {
        const TrackPreparedLogSource& log = request.logs[index];
        const TrackLogBuffers buffers = request.buffers(index);
        const std::optional<TrackLogColumnViews> views = column_views(buffers, log);
        TrackLevelRows levels;
        bool reused = false;
        // Logs are matched by content, not by position, so reordered logs keep their rows. If two
        // requested logs match a single installed one, the first takes its rows and the second is
        // selected afresh, as the moved lists cannot be used twice.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (taken[i]) continue;
            if (!same_level_inputs(source_->buffers(i), source_->logs[i], old_views[i], buffers, log,
                                   views.has_value())) {
                continue;
            }
            taken[i] = true;
            reused = true;
            levels = std::move(source_->level_rows[i]);
            break;
        }
        if (reused) {
            // The totals start at zero for this install, so reused logs must be counted again. A
            // log of 1000 rows with 200 at level 1 adds 1000 and 200, though its level 0 list is
            // empty. No timing is added, since nothing was selected.
            for (const auto& [level, rows] : levels) {
                if (level < static_cast<uint32_t>(kTrackLevelCount)) {
                    saturating_increment(installed.level_point_counts[level],
                                         level == 0 ? log.rowCount : static_cast<uint64_t>(rows.size()));
                }
            }
            installed.level_rows.push_back(std::move(levels));
            ++installed.reused_log_count;
            continue;
        }
        double gap_ms = 0.0;
        // start has to run before the selector is asked for rows of this log. A log whose columns
        // do not resolve skips it and gets empty lists, but still counts its rows at level 0.
        if (views) {
            gap_ms = gap_threshold_ms(typical_sample_interval_ms(views->ts, log.rowCount));
            selector.start(*views, log.rowCount, gap_ms);
        }
        for (uint32_t level = 0; level < kTrackLevelCount; ++level) {
            const Clock::time_point level_started = Clock::now();
            // Level 0 keeps every row: its list is left empty.
            std::vector<uint32_t> rows;
            if (views && level != 0) rows = selector.rows(static_cast<int32_t>(level));
            installed.level_timings_ms[level] += elapsed_ms(level_started);
            saturating_increment(installed.level_point_counts[level],
                                 level == 0 ? log.rowCount : static_cast<uint64_t>(rows.size()));
            levels.emplace_back(level, std::move(rows));
        }
        installed.level_rows.push_back(std::move(levels));
        ++installed.selected_log_count;
    }
    // The buffers and views used in the loop point into the request's bytes, so these moves must
    // wait until the last log is done.
    installed.packed_bytes = std::move(request.packedBytes);
    installed.logs = std::move(request.logs);
    installed.in_place = std::move(request.inPlace);
    installed.source_revision = request.sourceRevision;
    installed.projection_revision = request.projectionRevision;
    installed.install_ms = elapsed_ms(started);
    source_ = std::move(installed);
    // The key alone could not expose a stale geometry, because changed data may arrive with the
    // same revisions.
    cache_.reset();
    // The spare memory is still worth reusing, but its contents belong to the replaced source, so
    // the next preparation must write all arrays.
    for (SpareLogBytes& spare : spare_) spare.fits_source = false;
    return unit;
}

std::vector<uint32_t> TrackInstalledSource::every_row(std::size_t index) const {
    std::vector<uint32_t> rows(static_cast<std::size_t>(logs[index].rowCount));
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    return rows;
}

TrackLevelRows TrackInstalledSource::whole_level_rows(std::size_t index) const {
    // This is a copy, so the installed lists keep their empty level 0 and the full row list lives
    // only as long as the caller needs it.
    TrackLevelRows rows = level_rows[index];
    for (auto& [level, list] : rows) {
        if (level == 0) list = every_row(index);
    }
    return rows;
}

TrackPrepareGeometryOutcome TrackPreparedStore::prepare_geometry(const TrackPrepareGeometryRequest& request) {
    if (request.contractName != kTrackPrepareGeometryContractName ||
        request.contractVersion != kTrackPrepareGeometryContractVersion) {
        return TrackGeometryFailed{"Unsupported Track prepare geometry contract."};
    }
    // A generation equal to the watermark still runs: with a watermark of 5, generation 4 is
    // superseded and 5 is not.
    if (request.generation < cancel_before_) return TrackGeometrySuperseded{request.generation, cancel_before_};
    if (!source_) return TrackGeometryFailed{"Track prepared source is not registered."};

    const double rotation = geo::normalize_rotation_deg(request.rotationDeg);
    std::string key =
        track_geometry_key(source_->source_revision, source_->projection_revision, request.windRevision, rotation);
    if (cache_ && cache_->geometry_key == key) {
        // Only the generation is taken from the new request. Timings remain those of the original
        // preparation, and the byte buffers are shared, not copied.
        TrackPreparedGeometry copy = *cache_;
        copy.generation = request.generation;
        return copy;
    }

    const Clock::time_point started = Clock::now();
    // Each log's arrays go into a buffer of its own (reusing the log's spare one), so that no
    // block of the whole fleet's size is needed.
    const std::size_t log_count = source_->logs.size();
    // Spares are held by log index; growing adds empty ones and shrinking frees those past the
    // end.
    spare_.resize(log_count);
    std::vector<std::vector<uint8_t>> buffers(log_count);
    // Gives the logs before `reached` their written buffers back as spares (a log with nothing
    // to prepare writes nothing).
    auto keep_written = [&](std::size_t reached) {
        for (std::size_t i = 0; i < reached; ++i) {
            // A non-empty buffer belongs to a finished log, so it fits the source even if its
            // angle was abandoned. Stopping at log 3 returns the buffers of logs 0 to 2.
            const bool whole = !buffers[i].empty();
            spare_[i] = {std::move(buffers[i]), whole};
        }
    };
    std::vector<PreparedTrackLogResult> results;
    results.reserve(log_count);
    for (std::size_t i = 0; i < log_count; ++i) {
        if (request.generation < cancel_before_) {
            // Logs not reached keep what they held.
            keep_written(i);
            return TrackGeometrySuperseded{request.generation, cancel_before_};
        }
        std::vector<uint8_t>& bytes = buffers[i];
        bytes = std::move(spare_[i].bytes);
        // The flag is read before the slot is cleared. It tells the call below that the buffer
        // already holds this log's arrays and only the parts that depend on the angle need work.
        const bool angle_only = spare_[i].fits_source;
        spare_[i] = {};
        std::size_t end = 0;
        std::optional<PreparedTrackLogResult> result =
            append_track_log_rotated_lods(bytes, end, source_->buffers(i), source_->logs[i], source_->whole_level_rows(i),
                                          rotation, request.windRevision, source_->projection_revision, angle_only,
                                          i < source_->in_place.size() ? &source_->in_place[i] : nullptr);
        // A reused buffer can be longer than what was written, so it is cut to the end that was
        // reached.
        bytes.resize(end);
        if (!result) continue;
        // The index is the log's place in the source, not in the results. If log 1 of 3 yields
        // nothing, the geometry holds indexes 0 and 2 while log_count stays 3.
        result->log_index = saturating_cast<uint32_t>(static_cast<uint64_t>(i));
        results.push_back(std::move(*result));
    }
    // This comes before the cache is touched, so a superseded request leaves the previous geometry
    // cached.
    if (request.generation < cancel_before_) {
        keep_written(log_count);
        return TrackGeometrySuperseded{request.generation, cancel_before_};
    }

    TrackPreparedGeometry geometry;
    const Clock::time_point finalize_started = Clock::now();
    for (PreparedTrackLogResult& result : results) {
        geometry.lod_ms += result.lod_ms;
        geometry.copy_ms += result.copy_ms;
        geometry.window_ms += result.window_ms;
        geometry.row_count = saturating_add(geometry.row_count, result.row_count);
        geometry.point_count = saturating_add(geometry.point_count, result.point_count);
        TrackPreparedLog log;
        log.log_index = result.log_index;
        log.logId = std::move(result.logId);
        log.rotation_deg = result.rotation_deg;
        log.wind_revision = result.wind_revision;
        log.lods = std::move(result.lods);
        // The buffer is looked up by log_index because results may have skipped logs.
        log.packed_bytes = std::make_shared<std::vector<uint8_t>>(std::move(buffers[result.log_index]));
        geometry.packed_byte_length += log.packed_bytes->size();
        geometry.logs.push_back(std::move(log));
    }
    geometry.finalize_ms = elapsed_ms(finalize_started);

    geometry.geometry_key = std::move(key);
    geometry.level_timings_ms = source_->level_timings_ms;
    geometry.level_point_counts = source_->level_point_counts;
    geometry.source_byte_length = source_->packed_bytes.size();
    geometry.install_ms = source_->install_ms;
    geometry.log_count = saturating_cast<uint32_t>(static_cast<uint64_t>(source_->logs.size()));
    geometry.generation = request.generation;
    geometry.source_revision = source_->source_revision;
    geometry.projection_revision = source_->projection_revision;
    geometry.wind_revision = request.windRevision;
    geometry.prepare_ms = elapsed_ms(started);
    // A log's buffer of the replaced geometry is reused by the next preparation when nobody else
    // holds it. The cache only ever holds a whole preparation of the installed source.
    if (cache_) {
        for (const TrackPreparedLog& log : cache_->logs) {
            // A count of one means that only the cache holds the buffer. A caller still keeping
            // the old geometry raises it, and its bytes must then stay as they are.
            if (!log.packed_bytes || log.packed_bytes.use_count() != 1 || log.log_index >= spare_.size()) continue;
            // Casting away const is valid because make_shared created a non-const vector. If
            // callers let go of their copies, a first geometry's buffers become spare once the
            // second is built and are filled again for the third.
            spare_[log.log_index] = {std::move(const_cast<std::vector<uint8_t>&>(*log.packed_bytes)), true};
        }
    }
    // The copy shares its byte buffers with the returned geometry, so they cannot become spares
    // until the caller drops it.
    cache_ = geometry;
    return geometry;
}

}  // namespace tillerwise::core::track
