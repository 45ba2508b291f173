/*
 * Prepares a request's raw column bytes for the SW2 v4 writer: core columns become exactly one f64
 * per row, and value columns become one f32 per row or a series of changes. Both public entries go
 * through encode_native_columnar_with, which fills the core columns, runs the integrity analysis
 * over them and then walks the schema keys in order. The moving entry passes the same request
 * twice, as a const reference and as `owned`, so a column's bytes must not be read again once they
 * have been taken over.
 */
#include "sw2_v4/encode_request.hpp"

#include "base/saturating.hpp"
#include "sw2/keys.hpp"
#include "text/ascii.hpp"
#include "wind/automatic_wind.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::sw2_v4 {

namespace {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// `rows` scalars of `width` bytes: those the bytes hold, then NaN.
std::vector<uint8_t> padded(const std::vector<uint8_t>& bytes, uint64_t rows, std::size_t width) {
    // Bytes after the last whole scalar are dropped, and so are scalars past `rows`. With 10
    // bytes, width 4 and 4 rows, min(2, 4) * 4 = 8 bytes are kept and NaN goes to offsets 8 and
    // 12. The fill knows the widths 4 and 8 and no others.
    std::vector<uint8_t> out(static_cast<std::size_t>(rows) * width);
    const std::size_t kept = std::min<std::size_t>(bytes.size() / width, static_cast<std::size_t>(rows)) * width;
    if (kept) std::memcpy(out.data(), bytes.data(), kept);
    for (std::size_t at = kept; at < out.size(); at += width) {
        if (width == 8) {
            std::memcpy(out.data() + at, &kNan, 8);
        } else {
            std::memcpy(out.data() + at, &kNanF, 4);
        }
    }
    return out;
}

// The same, taking the bytes over when they already hold exactly `rows` scalars and `owned`
// (the request's own bytes, which the caller gives up) is set.
std::vector<uint8_t> padded_or_taken(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* owned, uint64_t rows,
                                     std::size_t width) {
    // Callers pass one vector under both names, so its size has to be tested before the move
    // empties it.
    if (owned != nullptr && bytes.size() == rows * width) return std::move(*owned);
    return padded(bytes, rows, width);
}

// A speed or course column as one f32 per row ("float64" columns narrowed): the column's own
// bytes when they hold exactly that, else a copy made in `made`.
std::optional<std::string_view> series_f32(const Sw2EncodeColumnarRequest& request, std::string_view key,
                                           std::vector<uint8_t>& made) {
    const auto text = [](const std::vector<uint8_t>& v) {
        return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    };
    // The first column whose canonical key matches wins. The result is nullopt when no column
    // matches, which is not the same as a column full of NaN.
    for (const auto& column : request.value_columns) {
        if (sw2::canonical_sw2_value_key(column.key) != key) continue;
        if (column.type != "float64") {
            if (column.bytes.size() == uint64_t{request.row_count} * 4) return text(column.bytes);
            made = padded(column.bytes, request.row_count, 4);
            return text(made);
        }
        std::vector<uint8_t>& out = made;
        out.assign(static_cast<std::size_t>(request.row_count) * 4, 0);
        for (uint64_t r = 0; r < request.row_count; ++r) {
            float v = kNanF;
            // A row counts as present when all 8 of its bytes are. With 20 bytes and 3 rows, rows
            // 0 and 1 are read, while row 2 would need 24 bytes and stays NaN.
            if ((r + 1) * 8 <= column.bytes.size()) {
                double d;
                std::memcpy(&d, column.bytes.data() + r * 8, 8);
                v = static_cast<float>(d);
            }
            std::memcpy(out.data() + r * 4, &v, 4);
        }
        return text(out);
    }
    return std::nullopt;
}

// A dense column as one f32 per row: "float64" and "int64" values narrowed, other types taken
// as f32 bytes; missing rows NaN.
std::vector<uint8_t> dense_f32(const sw2::Sw2ValueColumnBytes& column, uint64_t rows) {
    if (column.type != "float64" && column.type != "int64") return padded(column.bytes, rows, 4);
    std::vector<uint8_t> out(static_cast<std::size_t>(rows) * 4);
    for (uint64_t r = 0; r < rows; ++r) {
        float v = kNanF;
        if ((r + 1) * 8 <= column.bytes.size()) {
            if (column.type == "int64") {
                int64_t i;
                std::memcpy(&i, column.bytes.data() + r * 8, 8);
                // An f32 holds whole numbers exactly up to 2^24, so larger ones may be rounded:
                // 16777217 becomes 16777216.
                v = static_cast<float>(i);
            } else {
                double d;
                std::memcpy(&d, column.bytes.data() + r * 8, 8);
                v = static_cast<float>(d);
            }
        }
        std::memcpy(out.data() + r * 4, &v, 4);
    }
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = text::to_lower_ascii(c);
    return text;
}

}  // namespace

namespace {

// The body of both entries; `meta` is the request's metadata, copied or moved in. With `owned`
// (the same request, given up by the caller), columns already in their final form are moved
// over instead of copied.
Result<Sw2NativeColumnar> encode_native_columnar_with(const Sw2EncodeColumnarRequest& request,
                                                      Sw2EncodeColumnarRequest* owned, json::Value meta,
                                                      double now_ms) {
    const uint64_t rows = request.row_count;
    Sw2NativeColumnar out;
    sw2::Sw2ParsedColumnar& c = out.columnar;
    c.core_columns.ts = padded_or_taken(request.core_columns.ts, owned ? &owned->core_columns.ts : nullptr, rows, 8);
    c.core_columns.lat = padded_or_taken(request.core_columns.lat, owned ? &owned->core_columns.lat : nullptr, rows, 8);
    c.core_columns.lon = padded_or_taken(request.core_columns.lon, owned ? &owned->core_columns.lon : nullptr, rows, 8);
    // The two views below point either into these buffers or straight into the request's value
    // columns. They must be used before the buffers are freed and before the schema loop moves any
    // column out.
    std::vector<uint8_t> sog_made, cog_made;
    const auto sog = series_f32(request, "sog", sog_made);
    const auto cog = series_f32(request, "cog", cog_made);
    log_integrity::LogIntegrityContext context = request.integrity_context.value_or(log_integrity::LogIntegrityContext{});
    if (!context.now_ms) context.now_ms = now_ms;
    // The metadata can switch this flag on but does not switch off one that the request's context
    // already set.
    if (log_integrity::metadata_ignores_large_time_gaps(meta)) context.ignore_large_time_gaps = true;
    const auto text = [](const std::vector<uint8_t>& v) {
        return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    };
    // The analysis reads the padded core columns, not the request's, so each holds exactly `rows`
    // * 8 bytes even when the request's were short or have just been moved out.
    out.integrity = log_integrity::analyze_log_integrity_le_bytes(rows, text(c.core_columns.ts), text(c.core_columns.lat),
                                                                   text(c.core_columns.lon), sog, cog, context);
    // Swapping with an empty vector frees the memory, which clear() would not, before the value
    // columns are built. From here on `sog` and `cog` may dangle.
    std::vector<uint8_t>().swap(sog_made);
    std::vector<uint8_t>().swap(cog_made);
    if (rows == 0) return err("SW2 native columnar encode requires at least one row.");

    // The three lookups are keyed by canonical key so that they match whatever spelling the schema
    // uses. emplace keeps the first entry when two spellings fall together.
    std::map<std::string, std::string> modes;
    for (const auto& [key, mode] : request.storage_mode_by_key) modes.emplace(sw2::canonical_sw2_value_key(key), mode);
    std::map<std::string, const sw2::Sw2ChangeSeriesBytes*> series;
    for (const auto& s : request.change_series) series.emplace(sw2::canonical_sw2_value_key(s.key), &s);
    std::map<std::string, std::size_t> columns;
    for (std::size_t i = 0; i < request.value_columns.size(); ++i) {
        columns.emplace(sw2::canonical_sw2_value_key(request.value_columns[i].key), i);
    }

    c.label = std::string(sw2::kSw2LabelEncodeRequest);
    c.row_count = request.row_count;
    // The schema decides what is produced and in which order; a column it does not name is left
    // out. A key already produced is skipped, so no column is moved from twice.
    for (const auto& raw_key : request.schema_columns) {
        const std::string key = sw2::canonical_sw2_value_key(raw_key);
        if (key.empty() || sw2::is_sw2_core_key(key) || c.storage_mode_by_key.count(key)) continue;
        const bool candidate = sw2::is_sw2_candidate_key(key);
        if (candidate) c.candidate_keys.push_back(key);
        const auto mode = modes.find(key);
        const auto s = series.find(key);
        // A change series needs both the mode and the series itself. A key that asks for changes
        // but has no series falls through to its dense column, and with neither it yields no
        // source.
        if (mode != modes.end() && lower_ascii(mode->second) == sw2::kSw2StorageChange && s != series.end()) {
            const sw2::Sw2ChangeSeriesBytes& from = *s->second;
            // Only whole index and value pairs are kept. With 12 value bytes and 8 index bytes, n
            // = min(3, 2) = 2, so each is cut to 8 bytes and the times to at most 16.
            const std::size_t n = std::min(from.val_bytes.size() / 4, from.idx_bytes.size() / 4);
            sw2::Sw2ChangeSeriesBytes change;
            change.key = key;
            // Moving is possible only when nothing has to be cut. `from` lies in the same request
            // as `owned`, so its distance from the start of the vector is also the index of the
            // series to take.
            if (owned != nullptr && from.idx_bytes.size() == n * 4 && from.val_bytes.size() == n * 4 &&
                from.ts_bytes.size() <= n * 8) {
                // The request's own series, given up by the caller, already in their final form.
                sw2::Sw2ChangeSeriesBytes& taken = owned->change_series[static_cast<std::size_t>(&from - request.change_series.data())];
                change.idx_bytes = std::move(taken.idx_bytes);
                change.val_bytes = std::move(taken.val_bytes);
                change.ts_bytes = std::move(taken.ts_bytes);
            } else {
                change.idx_bytes.assign(from.idx_bytes.begin(), from.idx_bytes.begin() + n * 4);
                change.val_bytes.assign(from.val_bytes.begin(), from.val_bytes.begin() + n * 4);
                change.ts_bytes.assign(from.ts_bytes.begin(), from.ts_bytes.begin() + std::min(from.ts_bytes.size(), n * 8));
            }
            // The length is the number of rows the series spans, not the number of changes in it.
            change.length = request.row_count;
            c.change_series.push_back(std::move(change));
            c.storage_mode_by_key[key] = std::string(sw2::kSw2StorageChange);
            c.schema_columns.push_back(key);
            c.change_based_keys.push_back(key);
            out.sources.push_back({key, std::string(sw2::kSw2StorageChange), candidate});
        } else if (const auto v = columns.find(key); v != columns.end()) {
            const sw2::Sw2ValueColumnBytes& from = request.value_columns[v->second];
            // Every type other than these two is treated as f32 bytes already, so its buffer can
            // be taken over whole. A "float64" or "int64" column has to be rewritten at half the
            // width.
            const bool f32 = from.type != "float64" && from.type != "int64";
            std::vector<uint8_t> bytes =
                f32 && owned != nullptr ? padded_or_taken(from.bytes, &owned->value_columns[v->second].bytes, rows, 4)
                                        : dense_f32(from, rows);
            c.value_columns.push_back({key, std::string(sw2::kSw2ScalarFloat32), std::move(bytes), request.row_count});
            c.storage_mode_by_key[key] = std::string(sw2::kSw2StorageDense);
            c.schema_columns.push_back(key);
            out.sources.push_back({key, std::string(sw2::kSw2StorageDense), candidate});
        }
    }
    c.meta = std::move(meta);
    // The size is counted once all schema columns and the metadata are in place, and before the
    // automatic-wind stage runs.
    c.payload_bytes = sw2::sw2_columnar_data_bytes(c);
    c.tracked_bytes = c.payload_bytes;
    (void)wind::prepare_automatic_wind(c);
    return out;
}

}  // namespace

Result<Sw2NativeColumnar> encode_native_columnar(const Sw2EncodeColumnarRequest& request, double now_ms) {
    return encode_native_columnar_with(request, nullptr, request.meta, now_ms);
}

Result<Sw2NativeColumnar> encode_native_columnar(Sw2EncodeColumnarRequest&& request, double now_ms) {
    // The metadata is moved out first and handed over separately, so the shared body reads it from
    // its own parameter and not from the emptied request.
    json::Value meta = std::move(request.meta);
    return encode_native_columnar_with(request, &request, std::move(meta), now_ms);
}

}  // namespace tillerwise::core::sw2_v4

// The compiled codecs of the records of encode_request.hpp.
TW_JSON_CODECS(tillerwise::core::sw2_v4::Sw2EncodeColumnarRequest, read_text, read_value);
