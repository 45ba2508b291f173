/*
 * Packs test logs, given as plain vectors, into the byte buffer and column descriptions of a
 * prepared source request. The rows of each log are appended to one shared buffer, and a column is
 * found again by its byte offset, so a description is only meaningful together with the buffer it
 * was written to. The in-place variant starts from that packed request and deals its columns out
 * again, some to buffers of their own and the rest to a new shared one. A generator supplies rows
 * for logs of any length.
 */
#pragma once
// Prepared track sources made from plain vectors.

#include "track/packed_columns.hpp"
#include "track/prepared_source.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tillerwise::core::testing {

// `x`, `y` and `ts` must have the same length, because nothing here pads or checks them.
struct TrackLogRows {
    std::string id;
    std::vector<double> x, y, ts;
    std::vector<int32_t> seq;  // empty: the row index
    std::vector<float> cog, heading;  // empty: NaN
};

// Appends one log's six columns with the short type words the session writes.
inline track::TrackPreparedLogSource append_track_log(std::vector<uint8_t>& buffer, const TrackLogRows& rows) {
    // `x` alone sets the row count; a shorter `y` or `ts` would yield a column whose length
    // disagrees with `rowCount`.
    const std::size_t n = rows.x.size();
    auto short_word = [](track::TrackPackedColumn c, const char* word) {
        c.type = word;
        // The length counts elements, not bytes: 24 bytes are 3 values as "f64" but 6 as "f32" or
        // "i32". The type is set first because the divisor depends on it.
        c.length = c.bytes.byteLength / (c.type == "f64" ? 8 : 4);
        return c;
    };
    std::vector<int32_t> seq = rows.seq;
    // Only a wholly empty `seq` is filled in; a partly filled one is written at its own length.
    if (seq.empty()) for (std::size_t i = 0; i < n; ++i) seq.push_back(static_cast<int32_t>(i));
    std::vector<float> cog = rows.cog, heading = rows.heading;
    // Resizing also covers partial input: with three rows and two courses the third becomes NaN,
    // and surplus values are cut off.
    cog.resize(n, std::numeric_limits<float>::quiet_NaN());
    heading.resize(n, std::numeric_limits<float>::quiet_NaN());
    track::TrackPreparedLogSource log;
    log.logId = rows.id;
    log.rowCount = n;
    log.columns.x = short_word(track::append_f64_array(buffer, rows.x), "f64");
    log.columns.y = short_word(track::append_f64_array(buffer, rows.y), "f64");
    log.columns.ts = short_word(track::append_f64_array(buffer, rows.ts), "f64");
    log.columns.seq = short_word(track::append_i32_array(buffer, seq), "i32");
    log.columns.cog = short_word(track::append_f32_array(buffer, cog), "f32");
    log.columns.heading = short_word(track::append_f32_array(buffer, heading), "f32");
    return log;
}

inline track::TrackPreparedSourceRequest track_source(const std::vector<TrackLogRows>& logs, uint64_t source_revision = 1,
                                                      uint64_t projection_revision = 1) {
    std::vector<uint8_t> buffer;
    std::vector<track::TrackPreparedLogSource> sources;
    for (const TrackLogRows& rows : logs) sources.push_back(append_track_log(buffer, rows));
    return track::TrackPreparedSourceRequest::make(source_revision, projection_revision, std::move(buffer),
                                                   std::move(sources));
}

// The same logs with the columns `kept` (x, y, ts, seq, cog, heading) read in place, each in a
// buffer of its own as a session's column is, and the others in the request's buffer.
inline track::TrackPreparedSourceRequest in_place_track_source(const std::vector<TrackLogRows>& logs,
                                                               std::array<bool, 6> kept = {true, true, true, true, true, true}) {
    // The packed copy serves as the source of bytes for every column below.
    track::TrackPreparedSourceRequest copied = track_source(logs);
    std::vector<uint8_t> buffer;
    for (std::size_t i = 0; i < copied.logs.size(); ++i) {
        track::TrackPreparedLogSource& log = copied.logs[i];
        track::TrackInPlaceLogColumns in_place;
        // This order must match `kept` and the slots of `in_place`, with the three 8-byte columns
        // first, since the width below is chosen by index.
        track::TrackPackedColumn* columns[] = {&log.columns.x, &log.columns.y, &log.columns.ts,
                                               &log.columns.seq, &log.columns.cog, &log.columns.heading};
        for (std::size_t k = 0; k < 6; ++k) {
            track::TrackPackedColumn& c = *columns[k];
            const uint8_t* at = copied.packedBytes.data() + c.bytes.offset;
            if (kept[k]) {
                // The span views the vector held by `own`, so the shared pointer is handed over
                // beside it to keep those bytes alive.
                auto own = std::make_shared<const std::vector<uint8_t>>(at, at + c.bytes.byteLength);
                in_place[k] = track::TrackInPlaceColumn{own, std::span<const uint8_t>(*own)};
                // The column now starts its own buffer, so its old offset no longer applies.
                c.bytes.offset = 0;
            } else {
                const std::size_t width = k < 3 ? 8 : 4;
                // Rounds the end up to a multiple of the element width: at 20 bytes an 8-byte
                // column starts at 24. Without this, doubles could start misaligned after an odd
                // number of 4-byte values.
                buffer.resize((buffer.size() + width - 1) / width * width);
                c.bytes.offset = buffer.size();
                buffer.insert(buffer.end(), at, at + c.bytes.byteLength);
            }
        }
        // Pushed for every log, even when no column is kept, so entries follow the order of
        // `logs`.
        copied.inPlace.push_back(std::move(in_place));
    }
    // Replaced only after the loop, because `at` points into the old bytes until then.
    copied.packedBytes = std::move(buffer);
    return copied;
}

// A boat sailing a zig-zag at 1 Hz: n rows, a few metres per step.
inline TrackLogRows zigzag_log(std::string id, std::size_t n, double t0 = 1.7e12) {
    TrackLogRows rows;
    rows.id = std::move(id);
    for (std::size_t i = 0; i < n; ++i) {
        const double leg = static_cast<double>(i % 40);
        rows.x.push_back(static_cast<double>(i) * 3.0);
        // The two branches meet without a jump: row 39 gives 97.5, row 40 gives 100, row 41 gives
        // 97.5, and row 80 is back at 0.
        rows.y.push_back((i / 40) % 2 == 0 ? leg * 2.5 : (40 - leg) * 2.5);
        rows.ts.push_back(t0 + static_cast<double>(i) * 1000.0);
        rows.cog.push_back(static_cast<float>(i % 360));
        // Runs 5 degrees ahead of the course and wraps on its own: at row 355 the course is 355
        // and the heading 0.
        rows.heading.push_back(static_cast<float>((i + 5) % 360));
    }
    return rows;
}

}  // namespace tillerwise::core::testing
