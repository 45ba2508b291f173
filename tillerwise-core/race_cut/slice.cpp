/*
 * Cuts one SW2 file to a time range and encodes the kept rows as a new v4 file.
 * cut_sw2_source_bytes takes v4 bytes directly and transcodes other versions first, so the cutting
 * itself is written once, in cut_sw2_v4_bytes. The time column gives a half-open row range that is
 * applied to the core columns, the dense value columns and the sparse change series alike. An
 * interpolated finish may then add one row, which must happen before the metadata is rewritten
 * from the final columns. The first failing step ends the cut, and no partial file is returned.
 */
#include "race_cut/slice.hpp"

#include "race_cut/metadata_rewrite.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/encode_request.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/prepared_import.hpp"
#include "sw2_v4/reader.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::race_cut {

namespace {

// Row counts are held in uint32_t, so a cut must stay below 2^32 rows.
constexpr uint64_t kRowLimit = uint64_t{1} << 32;
// Up to 2^53 a double holds every integer exactly; 2^53 + 1 would already round to 2^53.
constexpr int64_t kMaxExactInteger = int64_t{1} << 53;
// Largest absolute difference, in latitude or longitude, between a stored estimated point and the
// recomputed one.
constexpr double kEstimatedPointTolerance = 1e-10;

// Copied with memcpy because a byte buffer need not be aligned for double. There is no bounds
// check, so the caller must make sure that the row exists.
double f64_at(std::span<const uint8_t> bytes, std::size_t row) {
    double v;
    std::memcpy(&v, bytes.data() + row * 8, 8);
    return v;
}

// The argument's type sets how many bytes are written, so it must match the column: uint32_t or
// float for 4-byte entries, double for 8-byte ones.
template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

std::string keyed(std::string_view prefix, std::string_view key, std::string_view suffix) {
    std::string s(prefix);
    s.append(key);
    s.append(suffix);
    return s;
}

// No value means that the type has no known row width, and the slicing functions refuse such a
// column.
std::optional<uint64_t> scalar_width(std::string_view type) {
    if (type == "int64" || type == "float64") return 8;
    if (type == "float32") return 4;
    return std::nullopt;
}

// Ascending times: the first row whose time is finite and at least `lo`.
std::size_t lower_row(std::span<const double> ts, double lo) {
    // A binary search, which is why the times must ascend. Times 10, 20, 30 with lo 15 give row 1;
    // when no time qualifies, the result is the row count.
    return static_cast<std::size_t>(
        std::partition_point(ts.begin(), ts.end(), [&](double t) { return !(std::isfinite(t) && t >= lo); }) -
        ts.begin());
}

// The first row whose time is non-finite or above `hi`.
std::size_t upper_row(std::span<const double> ts, double hi) {
    // The result is one past the last kept row, so a sample exactly at `hi` is kept. Times 10, 20,
    // 30 with hi 20 give 2.
    return static_cast<std::size_t>(
        std::partition_point(ts.begin(), ts.end(), [&](double t) { return std::isfinite(t) && t <= hi; }) - ts.begin());
}

// Checks only that the value is an object with the expected contract name; its other keys are not
// looked at.
Result<Unit> check_experimental_provenance(const json::Value& value) {
    const json::Value* name = value.is_object() ? value.find("contractName") : nullptr;
    if (!name || !name->is_string() || name->as_string() != kExperimentalProvenanceName) {
        return err("Invalid experimental race-cut provenance.");
    }
    return Unit{};
}

}  // namespace

Result<Unit> validate_race_cut_slice_request(const RaceCutSliceRequest& request) {
    if (request.contract_name != kRaceCutSliceRequestName || request.contract_version != 1) {
        return err("Unsupported Race Cut slice request contract.");
    }
    // Equal times are allowed and can still select a sample at exactly that time. The finite tests
    // come first because a NaN would slip through the order comparison.
    if (!std::isfinite(request.from_ts_ms) || !std::isfinite(request.to_ts_ms) ||
        request.to_ts_ms < request.from_ts_ms) {
        return err("Race Cut requires a finite ordered time range.");
    }
    return Unit{};
}

bool is_leg_column_key(std::string_view key) {
    const std::string lower = text::trimmed_lower_ascii(key);
    // A shorter result means that the key had whitespace around it, and such a key does not count
    // as a leg column. "LegType" matches, " LegType" does not.
    if (lower.size() != key.size()) return false;
    return lower == "leg" || lower == "legtype" || lower == "legmode" || lower == "leg_type" || lower == "legnumber" ||
           lower == "leg_number";
}

// Rows `start` up to but not including `end`, each `width` bytes wide. Rows 2 to 5 at width 8 copy
// bytes 16 to 40; equal bounds give an empty vector.
Result<std::vector<uint8_t>> slice_column_bytes(std::span<const uint8_t> buffer, uint64_t start, uint64_t end,
                                                uint64_t width) {
    uint64_t from = 0;
    uint64_t to = 0;
    // Without the overflow test a product could wrap to a small number and pass the bounds check
    // below.
    if (__builtin_mul_overflow(start, width, &from) || __builtin_mul_overflow(end, width, &to)) {
        return err("Race Cut byte range overflow.");
    }
    if (to < from || to > buffer.size()) return err("Race Cut byte range exceeds the source column.");
    return std::vector<uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                                buffer.begin() + static_cast<std::ptrdiff_t>(to));
}

namespace {

// The same checks as slice_column_bytes; the kept bytes move to the front of `buffer`.
Result<Unit> slice_column_bytes_in_place(std::vector<uint8_t>& buffer, uint64_t start, uint64_t end, uint64_t width) {
    uint64_t from = 0;
    uint64_t to = 0;
    if (__builtin_mul_overflow(start, width, &from) || __builtin_mul_overflow(end, width, &to)) {
        return err("Race Cut byte range overflow.");
    }
    if (to < from || to > buffer.size()) return err("Race Cut byte range exceeds the source column.");
    // memmove is required because the kept bytes can overlap their new place. Nothing moves when
    // the range starts at byte 0; the resize then just drops the tail. The checks above come
    // first, so a refused range leaves the buffer as it was.
    if (from > 0 && to > from) std::memmove(buffer.data(), buffer.data() + from, static_cast<std::size_t>(to - from));
    buffer.resize(static_cast<std::size_t>(to - from));
    return Unit{};
}

Result<Unit> slice_value_column_in_place(sw2::Sw2ValueColumnBytes& column, uint64_t start, uint64_t end,
                                         uint32_t rows) {
    const auto width = scalar_width(column.type);
    if (!width) return err(keyed("Race Cut cannot slice unsupported dense scalar type ", column.type, "."));
    if (auto sliced = slice_column_bytes_in_place(column.bytes, start, end, *width); !sliced) {
        return Err{std::move(sliced).error()};
    }
    // `rows` is taken as given and must equal `end` - `start`, or the length would disagree with
    // the bytes.
    column.length = rows;
    return Unit{};
}

}  // namespace

// The copying form of slice_value_column_in_place, for callers that still need the source column
// afterwards.
Result<sw2::Sw2ValueColumnBytes> slice_value_column(const sw2::Sw2ValueColumnBytes& column, uint64_t start,
                                                    uint64_t end, uint32_t rows) {
    const auto width = scalar_width(column.type);
    if (!width) return err(keyed("Race Cut cannot slice unsupported dense scalar type ", column.type, "."));
    auto bytes = slice_column_bytes(column.bytes, start, end, *width);
    if (!bytes) return Err{std::move(bytes).error()};
    return sw2::Sw2ValueColumnBytes{column.key, column.type, std::move(bytes).value(), rows};
}

// A change series stores a row index and a value only where the value changes, and that value
// holds until the next entry. A cut therefore has to carry over the value in force at its first
// row. With changes at rows 2, 5 and 9 and the range 4 to 8, row 5 becomes row 1, the value from
// row 2 is placed at row 0, and row 9 is dropped.
Result<sw2::Sw2ChangeSeriesBytes> slice_change_series(const sw2::Sw2ChangeSeriesBytes& series,
                                                      std::span<const double> source_ts, uint64_t start,
                                                      uint64_t end, uint32_t rows) {
    // Indexes and values are both 4 bytes wide, so equal byte sizes also mean equal entry counts.
    if (series.idx_bytes.size() % 4 != 0 || series.val_bytes.size() % 4 != 0) {
        return err(keyed("Race Cut change series ", series.key, " is misaligned."));
    }
    if (series.idx_bytes.size() != series.val_bytes.size()) {
        return err(keyed("Race Cut change series ", series.key, " has unequal indexes and values."));
    }
    const std::size_t n = series.idx_bytes.size() / 4;
    std::vector<std::pair<uint32_t, uint32_t>> kept;  // new index, f32 bits
    std::optional<uint32_t> prior;
    for (std::size_t k = 0; k < n; ++k) {
        // Read as signed so that a negative index is seen instead of turning into a huge row. The
        // value is kept as raw bits, which leaves NaN values unaltered.
        int32_t index;
        uint32_t value;
        std::memcpy(&index, series.idx_bytes.data() + k * 4, 4);
        std::memcpy(&value, series.val_bytes.data() + k * 4, 4);
        if (index < 0) return err(keyed("Race Cut change series ", series.key, " has a negative index."));
        const auto row = static_cast<uint64_t>(index);
        if (row < start) {
            // Each earlier change overwrites the one before it, so the last one left is the value
            // in force, provided the entries are in row order.
            prior = value;
        } else if (row < end) {
            kept.emplace_back(static_cast<uint32_t>(row - start), value);
        }
    }
    // Skipped when a change already falls on the first kept row, which would otherwise get two
    // entries.
    if (prior && (kept.empty() || kept.front().first != 0)) kept.insert(kept.begin(), {0u, *prior});
    sw2::Sw2ChangeSeriesBytes out;
    out.key = series.key;
    // The length counts the rows that the series spans, not its entries.
    out.length = rows;
    out.idx_bytes.reserve(kept.size() * 4);
    out.ts_bytes.reserve(kept.size() * 8);
    out.val_bytes.reserve(kept.size() * 4);
    for (const auto& [index, value] : kept) {
        append_le(out.idx_bytes, index);
        // Indexes are shifted back to find the source time. A carried-over value thus gets the
        // time of the first kept row, not the time at which it was originally set.
        const uint64_t source_row = index + start;
        append_le(out.ts_bytes, source_row < source_ts.size() ? source_ts[source_row]
                                                              : std::numeric_limits<double>::quiet_NaN());
        append_le(out.val_bytes, value);
    }
    return out;
}

// Confirms that a finish decision still fits the source, then adds the estimated endpoint if that
// was the choice. The source spans must be the uncut columns, since rows are looked up by source
// position, while `cut` must already be sliced.
Result<Unit> apply_finish_boundary(const log_metadata::RaceCutFinishGap& gap, std::span<const double> source_ts,
                                   std::span<const uint8_t> source_lat, std::span<const uint8_t> source_lon,
                                   double hi, RaceCutColumns& cut) {
    if (gap.requires_decision || !gap.choice || !log_metadata::is_finish_gap_choice(*gap.choice)) {
        return err("Choose a finish boundary for every recording gap before saving.");
    }
    // Exact comparison is intended: the gap's times must be the source's own values. The row found
    // is the first one after the gap.
    const auto found = std::find(source_ts.begin(), source_ts.end(), gap.after_ts);
    if (found == source_ts.end()) return err("Finish gap no longer matches source timestamps.");
    const auto i = static_cast<std::size_t>(found - source_ts.begin());
    // Gives nothing when either coordinate column is too short to hold the row.
    const auto position = [&](std::size_t row) -> std::optional<log_metadata::RaceCutLinePoint> {
        if ((row + 1) * 8 > source_lat.size() || (row + 1) * 8 > source_lon.size()) return std::nullopt;
        return log_metadata::RaceCutLinePoint{f64_at(source_lat, row), f64_at(source_lon, row)};
    };
    const auto before = i > 0 ? position(i - 1) : std::nullopt;
    const auto after = position(i);
    // The order of the tests matters: i > 0 guards the read of row i - 1, and `before` and `after`
    // are tested before they are dereferenced. The estimate must lie strictly inside the gap,
    // which also keeps the divisor below positive. Requiring `hi` to equal the chosen boundary
    // ties the decision to this very cut. A NaN coordinate never compares equal, so it counts as
    // stale.
    const bool fresh = i > 0 && source_ts[i - 1] == gap.before_ts && gap.after_ts - gap.before_ts > log_metadata::kFinishGapMinimumMs &&
                       gap.before_ts < gap.estimated_ts && gap.estimated_ts < gap.after_ts &&
                       log_metadata::finish_boundary_ts(gap) == hi && before && after && before->lat == gap.before_point.lat &&
                       before->lon == gap.before_point.lon && after->lat == gap.after_point.lat &&
                       after->lon == gap.after_point.lon;
    if (!fresh) return err("Finish gap decision is stale; review the current source again.");
    // Linear interpolation by time. An estimate a quarter of the way through the gap gives f =
    // 0.25, and latitudes 10.0 and 10.4 then give 10.1.
    const double f = (gap.estimated_ts - gap.before_ts) / (gap.after_ts - gap.before_ts);
    const double lat = gap.before_point.lat + f * (gap.after_point.lat - gap.before_point.lat);
    const double lon = gap.before_point.lon + f * (gap.after_point.lon - gap.before_point.lon);
    // Written as a negated <= so that a NaN difference is refused as well.
    if (!(std::fabs(gap.estimated_point.lat - lat) <= kEstimatedPointTolerance) ||
        !(std::fabs(gap.estimated_point.lon - lon) <= kEstimatedPointTolerance)) {
        return err("Invalid estimated finish point.");
    }
    // Any other choice needs no extra row: `hi` already equals the boundary, so the slicing has
    // ended the cut there.
    if (*gap.choice != "interpolated") return Unit{};

    // The added row has no measurements, and int64 cannot express NaN, so these columns must
    // become float64. All of them are checked before anything is changed, so a refusal leaves
    // `cut` untouched.
    for (auto& column : cut.value_columns) {
        if (column.type != "int64") continue;
        const std::size_t n = column.bytes.size() / 8;
        for (std::size_t r = 0; r < n; ++r) {
            int64_t v;
            std::memcpy(&v, column.bytes.data() + r * 8, 8);
            if (v > kMaxExactInteger || v < -kMaxExactInteger) {
                return err("This log cannot represent an estimated endpoint without changing integer measurements; "
                           "choose a recorded point.");
            }
        }
    }
    // The old row count is the index of the new last row, so it is taken before cut.rows grows.
    const uint32_t appended = cut.rows;
    append_le(cut.core.ts, hi);
    append_le(cut.core.lat, gap.estimated_point.lat);
    append_le(cut.core.lon, gap.estimated_point.lon);
    for (auto& column : cut.value_columns) {
        if (column.type == "int64") {
            // Converted in place, which works because int64 and float64 are both 8 bytes wide.
            for (std::size_t at = 0; at + 8 <= column.bytes.size(); at += 8) {
                int64_t v;
                std::memcpy(&v, column.bytes.data() + at, 8);
                const double d = static_cast<double>(v);
                std::memcpy(column.bytes.data() + at, &d, 8);
            }
            // Changed before the width test below, so the column gets an 8-byte NaN like any other
            // float64 column.
            column.type = "float64";
        }
        if (column.type == "float32") {
            append_le(column.bytes, std::numeric_limits<float>::quiet_NaN());
        } else {
            append_le(column.bytes, std::numeric_limits<double>::quiet_NaN());
        }
        column.length += 1;
    }
    // Without this NaN entry the last value would hold on into the estimated row as if it had been
    // measured there.
    for (auto& series : cut.change_series) {
        append_le(series.idx_bytes, appended);
        append_le(series.ts_bytes, hi);
        append_le(series.val_bytes, std::numeric_limits<float>::quiet_NaN());
        series.length += 1;
    }
    cut.rows += 1;
    // The metadata and the returned result take the end time from here.
    cut.last_ts = hi;
    return Unit{};
}

Result<RaceCutSliceResult> cut_sw2_v4_bytes(std::span<const uint8_t> bytes, const RaceCutSliceRequest& request) {
    if (auto valid = validate_race_cut_slice_request(request); !valid) return Err{std::move(valid).error()};
    static constexpr uint8_t kMagic[8] = {'T', 'W', 'L', 'V', '2', 'L', 'E', '!'};
    uint32_t version = 0;
    // The version is read only when its four bytes exist; shorter input is refused by the next
    // test.
    if (bytes.size() >= 12) std::memcpy(&version, bytes.data() + 8, 4);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 8) != 0 || version != 4) {
        return err("Race Cut accepts canonical SW2 v4 source files only.");
    }
    auto parsed = sw2_v4::parse_sw2_columnar_bytes(bytes, std::nullopt);
    if (!parsed) return Err{std::move(parsed).error()};
    sw2::Sw2ParsedColumnar& source = *parsed;

    // Without this check, leftover bytes would be dropped silently by the division below.
    if (source.core_columns.ts.size() % 8 != 0) return err("Race Cut f64 column is misaligned.");
    const std::size_t n = source.core_columns.ts.size() / 8;
    std::vector<double> ts(n);
    if (n) std::memcpy(ts.data(), source.core_columns.ts.data(), n * 8);

    const double lo = request.from_ts_ms;
    const double hi = request.to_ts_ms;
    const std::size_t start = lower_row(ts, lo);
    const std::size_t end = upper_row(ts, hi);
    // Happens when the range falls between two samples: times 10 and 20 with a range of 12 to 18
    // give start 1 and end 1. Passing this test is also what makes ts[start] and ts[end - 1] valid
    // below.
    if (end <= start || end > n) return err("Race Cut range contains no source samples.");
    const uint64_t m = end - start;
    if (m >= kRowLimit) return err("Race Cut output row count exceeds SW2 limits.");
    const auto rows = static_cast<uint32_t>(m);

    RaceCutColumns cut;
    cut.rows = rows;
    cut.first_ts = ts[start];
    cut.last_ts = ts[end - 1];
    // These three are copied rather than cut in place because apply_finish_boundary still reads
    // the full source latitudes and longitudes.
    for (auto [from, to] : {std::pair{&source.core_columns.ts, &cut.core.ts}, std::pair{&source.core_columns.lat, &cut.core.lat},
                            std::pair{&source.core_columns.lon, &cut.core.lon}}) {
        auto sliced = slice_column_bytes(*from, start, end, 8);
        if (!sliced) return Err{std::move(sliced).error()};
        *to = std::move(sliced).value();
    }
    // The source's value columns are not read again: they are cut where they lie.
    for (auto& column : source.value_columns) {
        if (auto sliced = slice_value_column_in_place(column, start, end, rows); !sliced) {
            return Err{std::move(sliced).error()};
        }
    }
    cut.value_columns = std::move(source.value_columns);
    cut.change_series.reserve(source.change_series.size());
    for (const auto& series : source.change_series) {
        // Takes the times of the whole source, because the series' indexes count source rows.
        auto sliced = slice_change_series(series, ts, start, end, rows);
        if (!sliced) return Err{std::move(sliced).error()};
        cut.change_series.push_back(std::move(sliced).value());
    }
    const RaceCutMetadataPatch& patch = request.metadata;
    if (patch.experimental_provenance) {
        if (auto valid = check_experimental_provenance(*patch.experimental_provenance); !valid) {
            return Err{std::move(valid).error()};
        }
        // Leg columns are dropped from both stores when experimental provenance is given. Doing so
        // before the finish boundary keeps an integer leg column from blocking an interpolated
        // endpoint.
        std::erase_if(cut.value_columns, [](const auto& c) { return is_leg_column_key(c.key); });
        std::erase_if(cut.change_series, [](const auto& s) { return is_leg_column_key(s.key); });
    }
    // Must follow the slicing, which it extends, and precede the metadata, which is built from the
    // final columns and last time.
    if (patch.finish_boundary) {
        if (auto applied = apply_finish_boundary(*patch.finish_boundary, ts, source.core_columns.lat,
                                                 source.core_columns.lon, hi, cut);
            !applied) {
            return Err{std::move(applied).error()};
        }
    }
    json::Value metadata = std::move(source.meta);
    if (auto rewritten = rewrite_cut_metadata(metadata, request, cut.core, cut.first_ts, cut.last_ts); !rewritten) {
        return Err{std::move(rewritten).error()};
    }
    if (auto added = add_cut_provenance(metadata, request, cut.last_ts); !added) return Err{std::move(added).error()};
    // A slice that ends before the source's last row holds none cut short.
    if (end < n && metadata.find("sourceLastRowTruncated") != nullptr) {
        metadata.set("sourceLastRowTruncated", json::Value::boolean(false));
    }

    sw2_v4::Sw2EncodeColumnarRequest encode;
    // Includes the interpolated row if one was added. The moves below empty the columns of `cut`,
    // but its row count and times are plain numbers and can still be read for the result.
    encode.row_count = cut.rows;
    encode.schema_columns = std::move(source.schema_columns);
    encode.storage_mode_by_key = std::move(source.storage_mode_by_key);
    encode.meta = std::move(metadata);
    encode.core_columns = std::move(cut.core);
    encode.value_columns = std::move(cut.value_columns);
    encode.change_series = std::move(cut.change_series);
    encode.payload_mode = "compressed";
    auto encoded = sw2_v4::encode_sw2_v4_request(encode, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4), 0.0);
    if (!encoded) return Err{std::move(encoded).error()};

    RaceCutSliceResult result;
    result.bytes = std::move(encoded->bytes);
    result.first_ts = cut.first_ts;
    result.last_ts = cut.last_ts;
    result.rows_count = cut.rows;
    return result;
}

Result<RaceCutSliceResult> cut_sw2_source_bytes(std::span<const uint8_t> bytes, const RaceCutSliceRequest& request) {
    // Checked before any parsing so that a bad request costs no transcoding. cut_sw2_v4_bytes
    // repeats the check because it can also be called directly.
    if (auto valid = validate_race_cut_slice_request(request); !valid) return Err{std::move(valid).error()};
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (*version == 4) return cut_sw2_v4_bytes(bytes, request);
    auto parsed = sw2_v4::parse_sw2_columnar_bytes(bytes, std::nullopt);
    if (!parsed) return Err{std::move(parsed).error()};
    // The whole file is converted before it is cut, and the v4 path then parses the new bytes
    // again. Those bytes stay alive until the cut returns, and the result owns its own copy.
    auto transcoded =
        sw2_v4::transcode_legacy_sw2_to_v4(bytes, *parsed, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4));
    if (!transcoded) return Err{std::move(transcoded).error()};
    return cut_sw2_v4_bytes(transcoded->output.bytes, request);
}

}  // namespace tillerwise::core::race_cut

// The compiled codecs of the records of slice.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(race_cut::RaceCutSliceRequest, read_text);
}  // namespace tillerwise::core::json
