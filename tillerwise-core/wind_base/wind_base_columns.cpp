/*
 * Turns position, course and sensor columns into float columns aligned with one wind direction:
 * rotated positions, angle to the wind, VMG, tack and leg flags, and values re-signed or swapped
 * by tack. A request passes its column checks first, then each source gets a reader that hands out
 * doubles chunk by chunk, with NaN for every missing value. The row loop rotates a chunk, derives
 * tack and leg state row by row, and lets the column passes use the resulting signs. Tack and leg
 * state carries over from chunk to chunk, so rows must run in order. Leg-wise turning and the
 * turning-point search follow once all rows are done.
 */
#include "wind_base/wind_base_columns.hpp"

#include "auto_derived/derived_kernels.hpp"
#include "base/le_bytes.hpp"
#include "model/column_helpers.hpp"
#include "model/resident_log.hpp"
#include "text/ascii.hpp"
#include "wind/sailgp_mode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace tillerwise::core::wind_base {

using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::operation_timing_stage;
using model::ResidentMetricColumn;
using portable_state::FloatColumn;
using model::StorageMode;

constexpr double kWbNan = std::numeric_limits<double>::quiet_NaN();
constexpr float kWbNanF = std::numeric_limits<float>::quiet_NaN();
// The largest uint32_t. Row counts are held to it, so the narrowing of the row count into the
// result and profile loses nothing.
constexpr uint64_t kWbMaxRows = 4294967295ull;
// Rows per pass, and also the length of every scratch buffer, so no read may ask for more rows
// than this at once.
constexpr std::size_t kWbChunk = 2048;

enum class WbType : uint8_t { none, f64, f32, i32 };

// Matches without regard to ASCII case but does not trim, so " f64" gives none. Callers treat none
// as unsupported.
WbType wb_type_of(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) lower.push_back(text::to_lower_ascii(c));
    if (lower == "f64" || lower == "float64") return WbType::f64;
    if (lower == "f32" || lower == "float32") return WbType::f32;
    if (lower == "i32" || lower == "int32") return WbType::i32;
    return WbType::none;
}

// Gives 4 for none as well, so callers rule that type out before they rely on the width.
uint64_t wb_width(WbType t) { return t == WbType::f64 ? 8 : 4; }

// A missing key and a blank one both come out empty, which the plans below skip.
std::string wb_lower_key(const std::optional<std::string>& key) {
    return key ? text::trimmed_lower_ascii(*key) : std::string();
}

// Saturates instead of wrapping, so a count too large for 32 bits shows as the maximum and not as
// a small number.
uint32_t wb_cap32(uint64_t v) { return v > kWbMaxRows ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v); }

// Reads one source in increasing row order, a chunk at a time; an absent source has no value.
class WbReader {
public:
    WbReader() = default;
    // Returns an absent reader for an unsupported type, or for a byte range that wraps around or
    // runs past the payload. The reader keeps a pointer into the payload, so the payload must
    // outlive it.
    static WbReader packed(std::span<const uint8_t> payload, const WindInputColumnRef& ref, uint64_t rows) {
        WbReader r;
        r.type_ = wb_type_of(ref.type);
        if (r.type_ == WbType::none) return {};
        const uint64_t end = ref.bytes.offset + ref.bytes.byte_length;
        // An end below the offset means that the 64-bit sum wrapped, which the comparison with the
        // payload size alone could miss.
        if (end < ref.bytes.offset || end > payload.size()) return {};
        const uint64_t width = wb_width(r.type_);
        r.data_ = payload.data() + ref.bytes.offset;
        // The tightest of three limits wins: with 100 rows, 640 bytes of f64 and a stated length
        // of 90, 80 rows are readable and the rest read as NaN.
        r.readable_ = std::min({rows, ref.bytes.byte_length / width, ref.length});
        return r;
    }
    // The type text only has to be a supported one here. The values come from the column's own
    // storage, so the text does not choose how they are decoded.
    static WbReader resident(const ResidentMetricColumn* column, const WindInputColumnRef& ref) {
        WbReader r;
        if (!column || wb_type_of(ref.type) == WbType::none) return {};
        r.column_ = column;
        r.readable_ = column->row_count;
        return r;
    }
    // Exactly one of the two pointers is set in a reader that has a source: the column for
    // resident data, the byte pointer for packed data.
    bool present() const { return column_ != nullptr || data_ != nullptr; }

    // The first `rows` values in place when the source is a dense resident f64 column holding
    // them all; else empty.
    std::span<const double> stored_f64(uint64_t rows) const {
        if (!column_ || column_->storage_mode != StorageMode::dense || !column_->values) return {};
        const std::span<const double> values = column_->values->values<double>();
        if (column_->row_count < rows || values.size() < rows) return {};
        return values.first(static_cast<std::size_t>(rows));
    }

    // Rows start .. start + out.size() - 1; calls come in increasing row order.
    void fill(uint64_t start, std::span<double> out) {
        if (!present()) {
            std::fill(out.begin(), out.end(), kWbNan);
            return;
        }
        if (column_) {
            if (column_->storage_mode == StorageMode::piecewise_constant) {
                fill_piecewise(start, out);
            } else {
                model::read_column_values_or_nan(*column_, start, out);
            }
            return;
        }
        // Rows that are really stored in this window: with 80 readable rows, a start of 64 and 32
        // rows asked for, 16 are decoded and 16 become NaN.
        const std::size_t stored =
            start >= readable_ ? 0 : static_cast<std::size_t>(std::min<uint64_t>(readable_ - start, out.size()));
        // The pointer advances only when there is something to read, so a start beyond the stored
        // rows never forms an address outside the payload.
        const uint8_t* p = stored > 0 ? data_ + start * wb_width(type_) : data_;
        switch (type_) {
            case WbType::f64:
                for (std::size_t i = 0; i < stored; ++i) out[i] = load_f64_le(p + 8 * i);
                break;
            case WbType::f32:
                for (std::size_t i = 0; i < stored; ++i) out[i] = load_f32_le(p + 4 * i);
                break;
            case WbType::i32:
                for (std::size_t i = 0; i < stored; ++i) out[i] = load_i32_le(p + 4 * i);
                break;
            case WbType::none: break;
        }
        // Infinities become NaN as well, so the later passes can test a value that was read with
        // isnan alone.
        for (std::size_t i = 0; i < stored; ++i) {
            if (!std::isfinite(out[i])) out[i] = kWbNan;
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(stored), out.end(), kWbNan);
    }

private:
    // The value of the last change at or before each row, with a cursor over the changes.
    void fill_piecewise(uint64_t start, std::span<double> out) {
        const ResidentMetricColumn& c = *column_;
        // Without values, or without i32 row indexes, no change can be placed on a row, so the
        // whole window is empty.
        if (!c.values || !c.indexes || c.indexes->type() != tillerwise::core::model::ScalarType::i32) {
            std::fill(out.begin(), out.end(), kWbNan);
            return;
        }
        const std::span<const int32_t> changes = c.indexes->values<int32_t>();
        // Going back to an earlier row restarts the scan from the first change. Reading forward
        // keeps the cursor, so a full pass walks the list of changes once.
        if (start < last_row_) cursor_ = 0;
        // The cursor moves only at the row of the change it stands on, so the rows before that
        // one share the value: each run is filled at once.
        const uint64_t end = start + out.size();
        // Taking the larger of start and row count keeps this from falling below start, which
        // would make the offsets into the output negative. A window wholly past the column then
        // skips the loop and is filled with NaN.
        const uint64_t stored_end = std::min(end, std::max(start, c.row_count));
        for (uint64_t row = start; row < stored_end;) {
            // After this loop the cursor counts the changes at or before the row. If several
            // changes name the same row, the last one wins. The comparison is signed, so a
            // negative change row counts as lying before row 0.
            while (cursor_ < changes.size() && static_cast<int64_t>(changes[cursor_]) <= static_cast<int64_t>(row)) {
                ++cursor_;
            }
            // With changes at rows 0 and 5 holding 1 and 2, a window of rows 3 to 6 is filled in
            // two runs: rows 3 and 4 with 1, then rows 5 and 6 with 2.
            uint64_t run_end = stored_end;
            if (cursor_ < changes.size()) {
                run_end = std::min(run_end, static_cast<uint64_t>(std::max<int64_t>(changes[cursor_], 0)));
            }
            // Each run covers at least one row, so the loop always moves forward.
            run_end = std::max(run_end, row + 1);
            double v = kWbNan;
            // A row before the first change has no value yet, and a change without a matching
            // entry in the values has none either. Both read as NaN.
            if (cursor_ > 0 && cursor_ - 1 < c.values->size()) {
                v = c.values->at(cursor_ - 1);
                if (!std::isfinite(v)) v = kWbNan;
            }
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(row - start),
                      out.begin() + static_cast<std::ptrdiff_t>(run_end - start), v);
            row = run_end;
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(stored_end - start), out.end(), kWbNan);
        last_row_ = end;
    }

    WbType type_ = WbType::none;
    const uint8_t* data_ = nullptr;
    const ResidentMetricColumn* column_ = nullptr;
    // Rows that the source can supply. Packed reads stop here, and rows beyond it read as NaN.
    uint64_t readable_ = 0;
    // Number of changes already passed in a piecewise column. It is kept between calls and belongs
    // with last_row_, the row after the last window filled.
    std::size_t cursor_ = 0;
    uint64_t last_row_ = 0;
};

// A column to check and the name its error message uses. The reference points into the request, so
// the request's columns must stay in place while the checks are in use.
struct WbCheck {
    const WindInputColumnRef* ref;
    std::string name;
};

// Shows the key as the caller wrote it, neither trimmed nor lowered, and uses the fallback only
// when there is no key.
std::string wb_display(const WindInputColumnRef& ref, std::string_view fallback) {
    return ref.key ? *ref.key : std::string(fallback);
}

// Returns the message of the first failed test, or nothing when the column holds all rows. The
// range tests come before the length and type tests, so a column with several problems reports its
// byte range first.
std::optional<std::string> wb_check_packed(const WbCheck& c, uint64_t rows, uint64_t payload) {
    const WindInputColumnRef& r = *c.ref;
    const uint64_t end = r.bytes.offset + r.bytes.byte_length;
    if (end < r.bytes.offset) return std::string("Wind packed byte range overflows.");
    if (end > payload) {
        return "Wind packed byte range " + std::to_string(r.bytes.offset) + ".." + std::to_string(end) +
               " exceeds payload length " + std::to_string(payload) + ".";
    }
    if (r.length < rows) {
        return "Wind column " + c.name + " length " + std::to_string(r.length) + " is shorter than row count " +
               std::to_string(rows) + ".";
    }
    const WbType type = wb_type_of(r.type);
    if (type == WbType::none) return "Wind column " + c.name + " has unsupported type '" + r.type + "'.";
    const uint64_t width = wb_width(type);
    // Guards the product in the next test, which could otherwise wrap to a small number and let a
    // short column through.
    if (rows > std::numeric_limits<uint64_t>::max() / width) return "Wind column " + c.name + " byte length overflows.";
    if (r.bytes.byte_length < rows * width) {
        return "Wind column " + c.name + " byte length " + std::to_string(r.bytes.byte_length) + " is shorter than " +
               std::to_string(rows) + " rows of " + std::to_string(width) + " bytes.";
    }
    return std::nullopt;
}

// For resident columns the byte offset of the reference is an index into the table, not a position
// in bytes. Both the stated length and the column's real row count must cover all rows. The type
// is not tested here.
std::optional<std::string> wb_check_resident(const WbCheck& c, uint64_t rows,
                                             std::span<const ResidentMetricColumn* const> table) {
    const WindInputColumnRef& r = *c.ref;
    if (r.bytes.offset >= table.size() || table[static_cast<std::size_t>(r.bytes.offset)] == nullptr ||
        r.length < rows || table[static_cast<std::size_t>(r.bytes.offset)]->row_count < rows) {
        return "Wind resident column " + c.name + " is unavailable or too short";
    }
    return std::nullopt;
}

// One requested output of the windward or leg-wise group. A computed entry has no source and takes
// its values from the angle to the wind or the VMG of the same chunk.
struct WbPlanEntry {
    std::string key;  // the output key
    bool computed = false;
    WbReader source;
    FloatColumn out;
    std::vector<double> chunk;
};

// One port/starboard request with its two sources, its two outputs and the finite counts that
// build up over the chunks.
struct WbPair {
    WindPairStats stats;
    WbReader port;
    WbReader stbd;
    FloatColumn ww;
    FloatColumn lw;
    std::vector<double> port_chunk;
    std::vector<double> stbd_chunk;
    // Counted in 64 bits while the rows run, then capped to 32 bits into the stats after the row
    // loop.
    uint64_t port_finite = 0, stbd_finite = 0, ww_finite = 0, lw_finite = 0;
    // Only active pairs are read and computed. An inactive one may still be returned as an all-NaN
    // column.
    bool active = false;
};

// The column passes below run branch-free over one chunk of rows, so that the compiler
// vectorises them; GCC does so with selects only when it may assume no floating-point trap
// (which changes no value). A row's tack sign is -1 (starboard), 1 (port) or NaN (no angle to
// the wind), so a product with it is empty exactly on the rows without a tack.
#if defined(__GNUC__) && !defined(__clang__)
#define TW_WIND_BASE_PASS __attribute__((optimize("no-trapping-math")))
#else
#define TW_WIND_BASE_PASS
#endif

// Comparing a magnitude with this tests for finiteness in one step: infinity is larger, and any
// comparison with NaN is false.
constexpr double kWbMax = std::numeric_limits<double>::max();

TW_WIND_BASE_PASS inline float wb_float_or_nan(double v) {
    return std::fabs(v) <= kWbMax ? static_cast<float>(v) : kWbNanF;
}

// VMG on rows with an angle to the wind and a speed.
TW_WIND_BASE_PASS void wb_vmg_pass(std::size_t m, const double* atw, const double* sog, float* out) {
    for (std::size_t k = 0; k < m; ++k) {
        const bool empty = std::isnan(atw[k]) || std::isnan(sog[k]);
        // Positive towards the wind and negative away from it: at a speed of 10, an angle of 60
        // degrees gives 5 and an angle of 120 gives -5.
        out[k] = empty ? kWbNanF : wb_float_or_nan(std::cos(atw[k] * std::numbers::pi / 180.0) * sog[k]);
    }
}

// The SailGP platform mode on rows with an angle to the wind.
TW_WIND_BASE_PASS void wb_sailgp_pass(std::size_t m, const double* sign, const float* heel, const float* ride,
                                      float* out) {
    // The heel used here is already re-signed by tack. Without a ride height column every row
    // passes NaN for it.
    for (std::size_t k = 0; k < m; ++k) {
        if (std::isnan(sign[k])) {
            out[k] = kWbNanF;
            continue;
        }
        const double mode = wind::sail_gp_platform_mode_value(static_cast<double>(heel[k]),
                                                        ride ? static_cast<double>(ride[k]) : kWbNan);
        out[k] = wb_float_or_nan(mode);
    }
}

// Wind-aligned positions and the upwind distance; `ry` keeps the aligned y (NaN without a position).
TW_WIND_BASE_PASS void wb_rotate_pass(std::size_t m, const double* x, const double* y, double cos_t, double sin_t,
                                      bool has_ref, double ref_y, float* rx_out, float* ry_out, float* up_out,
                                      double* ry) {
    // The matrix turns the positions so that y grows towards the wind direction: for a wind of 90
    // degrees the point x = 10, y = 0 lands at about x = 0, y = 10. Both results need both inputs,
    // so a NaN in x or y empties the whole row.
    for (std::size_t k = 0; k < m; ++k) {
        const double rx = cos_t * x[k] - sin_t * y[k];
        const double r = sin_t * x[k] + cos_t * y[k];
        const bool finite_y = std::fabs(r) <= kWbMax;
        rx_out[k] = wb_float_or_nan(rx);
        ry_out[k] = finite_y ? static_cast<float>(r) : kWbNanF;
        // Without a reference y the upwind distance is NaN on every row. The subtraction is done
        // in double before narrowing, so a large y does not cost the difference its precision.
        up_out[k] = (has_ref & finite_y) ? static_cast<float>(r - ref_y) : kWbNanF;
        ry[k] = r;
    }
}

// Values re-signed by tack.
TW_WIND_BASE_PASS void wb_signed_pass(std::size_t m, const double* sign, const double* v, float* out) {
    // With a sign of -1 on starboard and 1 on port, an angle of 40 on starboard and one of -40 on
    // port both become -40, which makes the two tacks comparable.
    for (std::size_t k = 0; k < m; ++k) out[k] = wb_float_or_nan(sign[k] * v[k]);
}

// The angle to the wind (already float) re-signed by tack.
TW_WIND_BASE_PASS void wb_signed_atw_pass(std::size_t m, const double* sign, const float* atw, float* out) {
    for (std::size_t k = 0; k < m; ++k) out[k] = wb_float_or_nan(sign[k] * static_cast<double>(atw[k]));
}

// Heel re-signed by tack, each of the two heel sources standing in for the other.
TW_WIND_BASE_PASS void wb_heel_pass(std::size_t m, const double* sign, const double* heel, const double* heel_deg,
                                    float* heel_out, float* heel_deg_out) {
    // Each output prefers its own source. With heel empty and heel_deg at 12 on starboard, both
    // outputs are -12; with both present, each keeps its own value.
    for (std::size_t k = 0; k < m; ++k) {
        const double g1 = std::isnan(heel[k]) ? heel_deg[k] : heel[k];
        const double g2 = std::isnan(heel_deg[k]) ? heel[k] : heel_deg[k];
        heel_out[k] = wb_float_or_nan(sign[k] * g1);
        heel_deg_out[k] = wb_float_or_nan(sign[k] * g2);
    }
}

// Values as read (finite or NaN).
TW_WIND_BASE_PASS void wb_store_pass(std::size_t m, const double* v, float* out) {
    for (std::size_t k = 0; k < m; ++k) out[k] = wb_float_or_nan(v[k]);
}

// A port/starboard pair as windward and leeward, with its finite counts.
TW_WIND_BASE_PASS void wb_pair_pass(std::size_t m, const double* sign, const double* port, const double* stbd,
                                    float* ww, float* lw, WbPair& counts) {
    uint64_t port_finite = 0, stbd_finite = 0, ww_finite = 0, lw_finite = 0;
    for (std::size_t k = 0; k < m; ++k) {
        // A NaN sign compares false with 0 and would look like port, so this flag empties both
        // sides and keeps the row out of all four counts.
        const bool valid = !std::isnan(sign[k]);
        const bool on_starboard = sign[k] < 0;
        const bool pf = valid & (std::fabs(port[k]) <= kWbMax);
        const bool qf = valid & (std::fabs(stbd[k]) <= kWbMax);
        const float p = pf ? static_cast<float>(port[k]) : kWbNanF;
        const float q = qf ? static_cast<float>(stbd[k]) : kWbNanF;
        // The windward side is the starboard one on starboard tack: port 100 and starboard 200
        // give windward 200 and leeward 100, and the reverse on port tack.
        ww[k] = on_starboard ? q : p;
        lw[k] = on_starboard ? p : q;
        port_finite += pf ? 1u : 0u;
        stbd_finite += qf ? 1u : 0u;
        ww_finite += (on_starboard ? qf : pf) ? 1u : 0u;
        lw_finite += (on_starboard ? pf : qf) ? 1u : 0u;
    }
    // Added to the running totals, not assigned, because the pass runs once per chunk.
    counts.port_finite += port_finite;
    counts.stbd_finite += stbd_finite;
    counts.ww_finite += ww_finite;
    counts.lw_finite += lw_finite;
}

// Leg-wise values turned where the leg runs downwind.
TW_WIND_BASE_PASS void wb_legwise_pass(std::size_t rows, const float* leg, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float v = out[r];
        // Works in place, so a second run over the same column would undo the first. A VMG of -5
        // on a downwind leg becomes 5. Where the leg is NaN the comparison is false and the value
        // stays as it is.
        out[r] = ((leg[r] < 0) & !std::isnan(v)) ? -v : v;
    }
}

// (wind - course + 540) mod 360 - 180, as std::fmod gives it: the two ranges a course in [0, 360)
// lands in are taken exactly without the division.
inline double wb_angle_to_wind(double wind_deg, double course) {
    // The result lies between -180 and 180 and is positive when the wind comes from starboard.
    // Wind 10 and course 350 give 200 and so 20; wind 350 and course 10 give 880, which takes the
    // remainder path to 160 and so -20.
    const double a = wind_deg - course + 540.0;
    double atw;
    if (a >= 0.0 && a < 360.0) {
        atw = a;
    } else if (a >= 360.0 && a < 720.0) {
        atw = a - 360.0;
    } else {
        atw = std::fmod(a, 360.0);
        // fmod keeps the sign of its first argument, so a negative remainder is lifted by one turn
        // before the shift.
        if (atw < 0) atw += 360.0;
    }
    return atw - 180.0;
}

}  // namespace

// Returns an error before any output is allocated, or a result whose columns all have one value
// per row. With a resident table the references index that table; without one they are byte ranges
// of the request's packed bytes.
Result<WindBaseColumnsResult> compute_wind_base_columns(
    WindBasePackedRequest request, std::optional<std::span<const ResidentMetricColumn* const>> resident) {
    const OperationStopwatch total;
    const uint64_t n = request.row_count;
    const bool packed = !resident.has_value();

    // Step 1: column setup.
    if (n > kWbMaxRows) return err("Wind row count exceeds supported packed response length.");
    if (n == 0) return err("Wind row count must be greater than zero.");
    // The order of this list decides which message a request with several bad columns gets,
    // because the first failure ends the call.
    std::vector<WbCheck> checks;
    checks.push_back({&request.core_columns.ts, "ts"});
    checks.push_back({&request.core_columns.x, "x"});
    checks.push_back({&request.core_columns.y, "y"});
    if (request.optional_columns) {
        const WindOptionalColumnsRequest& o = *request.optional_columns;
        if (o.sog) checks.push_back({&*o.sog, "sog"});
        if (o.cog) checks.push_back({&*o.cog, "cog"});
        if (o.sail_gp_side) checks.push_back({&*o.sail_gp_side, "sailGpSide"});
        if (o.heel) checks.push_back({&*o.heel, "heel"});
        if (o.heel_deg) checks.push_back({&*o.heel_deg, "heelDeg"});
    }
    if (request.windward_columns) {
        for (const WindInputColumnRef& r : *request.windward_columns) {
            // The atw entry is computed from wind and course and never read, so its reference may
            // be invalid. The vmg entry of the leg-wise list is treated the same way.
            if (wb_lower_key(r.key) != "atw") checks.push_back({&r, wb_display(r, "windward")});
        }
    }
    if (request.legwise_columns) {
        for (const WindInputColumnRef& r : *request.legwise_columns) {
            if (wb_lower_key(r.key) != "vmg") checks.push_back({&r, wb_display(r, "legwise")});
        }
    }
    if (request.portstarboard_pairs) {
        for (const WindPortStarboardPairRequest& p : *request.portstarboard_pairs) {
            if (p.port) checks.push_back({&*p.port, p.port_key});
            if (p.stbd) checks.push_back({&*p.stbd, p.stbd_key});
        }
    }
    for (const WbCheck& c : checks) {
        auto failure = packed ? wb_check_packed(c, n, request.packed_bytes.size()) : wb_check_resident(c, n, *resident);
        if (failure) return err(std::move(*failure));
    }
    // Wraps the packed and resident cases, so the code below need not know where a column lives.
    auto reader_of = [&](const WindInputColumnRef& ref) {
        if (packed) return WbReader::packed(request.packed_bytes, ref, n);
        const auto& table = *resident;
        const ResidentMetricColumn* column =
            ref.bytes.offset < table.size() ? table[static_cast<std::size_t>(ref.bytes.offset)] : nullptr;
        return WbReader::resident(column, ref);
    };
    auto optional_reader = [&](const std::optional<WindInputColumnRef>& ref) {
        return ref ? reader_of(*ref) : WbReader();
    };
    WbReader ts = reader_of(request.core_columns.ts);
    // Reached by a resident core column of an unsupported type, which the checks let through. An
    // optional resident column of such a type becomes an absent reader and yields NaN, whereas the
    // packed checks refuse it.
    if (!ts.present()) return err("Wind ts column could not be compiled.");
    WbReader xs = reader_of(request.core_columns.x);
    if (!xs.present()) return err("Wind x column could not be compiled.");
    WbReader ys = reader_of(request.core_columns.y);
    if (!ys.present()) return err("Wind y column could not be compiled.");
    const double column_setup_ms = total.elapsed_ms();

    // Step 2: allocation and plans. Every output is written once per row below, so none is
    // filled first.
    const OperationStopwatch alloc_watch;
    const auto rows = static_cast<std::size_t>(n);
    // The storage starts without set values, so a column made here must be written on every row,
    // including those without a tack.
    auto fresh = [rows] { return FloatColumn::for_overwrite(rows); };
    FloatColumn updistabs = fresh(), rotated_x = fresh(), rotated_y = fresh(), atw_out = fresh(), vmg_out = fresh(),
                starboard = fresh(), tack_change = fresh(), upwind_leg = fresh(), heel_ww = fresh(),
                heel_deg_ww = fresh();
    FloatColumn sailgp_mode = request.is_sail_gp_identity ? fresh() : FloatColumn();
    std::vector<WbPlanEntry> windward;
    std::vector<WbPlanEntry> legwise;
    if (request.windward_columns) {
        for (const WindInputColumnRef& r : *request.windward_columns) {
            std::string key = wb_lower_key(r.key);
            // The two heel keys would produce heel_windward and heel_deg_windward, names that the
            // fixed outputs already use.
            if (key.empty() || key == "heel" || key == "heel_deg") continue;
            WbPlanEntry e;
            // Must be settled before the key is moved into the output name below.
            e.computed = key == "atw";
            if (!e.computed) e.source = reader_of(r);
            e.key = std::move(key) + "_windward";
            e.out = fresh();
            windward.push_back(std::move(e));
        }
    }
    if (request.legwise_columns) {
        for (const WindInputColumnRef& r : *request.legwise_columns) {
            std::string key = wb_lower_key(r.key);
            if (key.empty()) continue;
            WbPlanEntry e;
            e.computed = key == "vmg";
            if (!e.computed) e.source = reader_of(r);
            e.key = std::move(key) + "_legwise";
            e.out = fresh();
            legwise.push_back(std::move(e));
        }
    }
    const double array_alloc_fill_ms = alloc_watch.elapsed_ms();

    // Step 3: pair compile.
    const OperationStopwatch pair_watch;
    std::vector<WbPair> pairs;
    // Counts every requested pair, including those skipped for having no keys, and is what the
    // profile reports as the pair count.
    const std::size_t pair_requests = request.portstarboard_pairs ? request.portstarboard_pairs->size() : 0;
    if (request.portstarboard_pairs) {
        for (const WindPortStarboardPairRequest& p : *request.portstarboard_pairs) {
            WbPair c;
            c.stats.port_key = text::trimmed_lower_ascii(p.port_key);
            c.stats.stbd_key = text::trimmed_lower_ascii(p.stbd_key);
            c.stats.ww_key = text::trimmed_lower_ascii(p.ww_key);
            c.stats.lw_key = text::trimmed_lower_ascii(p.lw_key);
            if (c.stats.port_key.empty() && c.stats.stbd_key.empty() && c.stats.ww_key.empty() &&
                c.stats.lw_key.empty()) {
                continue;
            }
            c.port = optional_reader(p.port);
            c.stbd = optional_reader(p.stbd);
            // Needs both output names and at least one source name. A pair with only one output
            // name is kept and returns a column of NaN under it.
            c.active = !c.stats.ww_key.empty() && !c.stats.lw_key.empty() &&
                       (!c.stats.port_key.empty() || !c.stats.stbd_key.empty());
            // An inactive pair's columns stay empty.
            c.ww = c.active ? fresh() : FloatColumn(rows, kWbNanF);
            c.lw = c.active ? fresh() : FloatColumn(rows, kWbNanF);
            pairs.push_back(std::move(c));
        }
    }
    // The first pair whose leeward output has this key supplies the ride height for the platform
    // mode. If that pair is inactive, its column is all NaN and is passed on as such.
    std::optional<std::size_t> ride_height_pair;
    if (request.is_sail_gp_identity) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].stats.lw_key == "length_rh_lw_mm") {
                ride_height_pair = i;
                break;
            }
        }
    }
    const double pair_compile_ms = pair_watch.elapsed_ms();

    // Step 4: the row loop, a chunk of rows at a time: the sources read once, then the aligned
    // positions, the tack and leg state row by row, and the re-signed columns pass by pass.
    const OperationStopwatch loop_watch;
    const WindOptionalColumnsRequest none_optional;
    const WindOptionalColumnsRequest& o = request.optional_columns ? *request.optional_columns : none_optional;
    WbReader sog = optional_reader(o.sog), cog = optional_reader(o.cog), side_src = optional_reader(o.sail_gp_side),
             heel = optional_reader(o.heel), heel_deg = optional_reader(o.heel_deg);
    // Brings the direction into one turn for the rotation, so -30 becomes 330. A direction that is
    // not finite rotates by 0, while the angle to the wind uses the raw value and so comes out
    // empty on every row.
    double w = std::isfinite(request.wind_deg) ? std::fmod(request.wind_deg, 360.0) : 0.0;
    if (w < 0) w += 360.0;
    const double theta = w * std::numbers::pi / 180.0;
    const double cos_t = std::cos(theta), sin_t = std::sin(theta);
    const bool has_ref = request.up_ref_y && std::isfinite(*request.up_ref_y);
    const double ref_y = has_ref ? *request.up_ref_y : 0.0;
    // Kept across rows without a tack: starboard, empty, port marks the change on the port row.
    // The first row with a tack has nothing to compare with and marks none.
    std::optional<double> remembered_tack;
    // The leg and the previous y live outside the chunk loop, so a chunk border does not affect
    // the result.
    double leg = kWbNan;
    double previous_y = kWbNan;
    uint64_t starboard_count = 0, port_count = 0;
    WindBaseDebug debug;
    // Sources that are absent stay NaN and are never read.
    auto chunk = [] { return std::vector<double>(kWbChunk, kWbNan); };
    std::vector<double> cx = chunk(), cy = chunk(), csog = chunk(), ccog = chunk(), cside = chunk(), cheel = chunk(),
                        cheeld = chunk(), cry = chunk(), catw = chunk(), csign = chunk();
    auto read = [](WbReader& reader, uint64_t base, std::vector<double>& into, std::size_t m) {
        if (reader.present()) reader.fill(base, std::span<double>(into.data(), m));
    };
    for (auto& e : windward) e.chunk = chunk();
    for (auto& e : legwise) e.chunk = chunk();
    for (auto& p : pairs) {
        p.port_chunk = chunk();
        p.stbd_chunk = chunk();
    }
    const double wind_deg = request.wind_deg;
    for (uint64_t base = 0; base < n; base += kWbChunk) {
        // The last chunk may be shorter: 5000 rows run as 2048, 2048 and 904. The passes get this
        // count because the buffers keep older values beyond it.
        const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kWbChunk, n - base));
        const auto at = static_cast<std::size_t>(base);
        read(xs, base, cx, m);
        read(ys, base, cy, m);
        read(sog, base, csog, m);
        read(cog, base, ccog, m);
        read(side_src, base, cside, m);
        read(heel, base, cheel, m);
        read(heel_deg, base, cheeld, m);
        for (auto& e : windward) {
            if (!e.computed) read(e.source, base, e.chunk, m);
        }
        for (auto& e : legwise) {
            if (!e.computed) read(e.source, base, e.chunk, m);
        }
        for (auto& p : pairs) {
            if (!p.active) continue;
            read(p.port, base, p.port_chunk, m);
            read(p.stbd, base, p.stbd_chunk, m);
        }
        // 1: rotation.
        wb_rotate_pass(m, cx.data(), cy.data(), cos_t, sin_t, has_ref, ref_y, rotated_x.data() + at,
                       rotated_y.data() + at, updistabs.data() + at, cry.data());
        // 2-5, 8: angle to the wind, tack, tack changes and leg state, row by row.
        float* atw_row = atw_out.data() + at;
        float* starboard_row = starboard.data() + at;
        float* change_row = tack_change.data() + at;
        float* leg_row = upwind_leg.data() + at;
        for (std::size_t k = 0; k < m; ++k) {
            const double course = ccog[k];
            const double atw = std::isnan(course) ? kWbNan : wb_angle_to_wind(wind_deg, course);
            // A row without an angle has no tack, so most of its outputs are NaN, but its change
            // flag is 0. Skipping the rest leaves the remembered tack, the leg and the previous y
            // as they were.
            if (!std::isfinite(atw)) {
                atw_row[k] = starboard_row[k] = leg_row[k] = kWbNanF;
                change_row[k] = 0.0f;
                catw[k] = csign[k] = kWbNan;
                continue;
            }
            atw_row[k] = static_cast<float>(atw);
            // A side reading overrides the angle only in choosing the tack; the angle itself is
            // stored unchanged. Zero counts as port from either source.
            const double side = std::isnan(cside[k]) ? atw : cside[k];
            const bool on_starboard = side > 0;
            const double t = on_starboard ? 1.0 : 0.0;
            starboard_row[k] = static_cast<float>(t);
            starboard_count += on_starboard ? 1u : 0u;
            port_count += on_starboard ? 0u : 1u;
            change_row[k] = remembered_tack && *remembered_tack != t ? 1.0f : 0.0f;
            remembered_tack = t;
            catw[k] = atw;
            // The sign that all later passes of this chunk multiply by. Empty rows got NaN above,
            // which carries through the products.
            csign[k] = on_starboard ? -1.0 : 1.0;
            const double ry = cry[k];
            // Drops the leg but keeps the previous y, so the first position after a gap is
            // compared with the last one before it. The angle decides the leg on the gap row
            // itself.
            if (std::isnan(ry)) {
                leg = kWbNan;
            } else if (std::isnan(previous_y)) {
                // The first position has nothing to compare with, so an angle of less than 90
                // degrees to the wind counts as upwind.
                leg = std::fabs(atw) < 90 ? 1.0 : -1.0;
                previous_y = ry;
            } else {
                const double d = ry - previous_y;
                // A step within 0.08 either way keeps the current leg. Each step is measured from
                // the row before, not from the last turn: 10.00, 10.05, 10.10 leaves the leg
                // alone, while 10.00 to 10.10 in one step sets it to upwind.
                if (d > 0.08) {
                    leg = 1.0;
                } else if (d < -0.08) {
                    leg = -1.0;
                }
                previous_y = ry;
            }
            if (!std::isfinite(leg)) leg = std::fabs(atw) < 90 ? 1.0 : -1.0;
            leg_row[k] = static_cast<float>(leg);
        }
        // 6: heel.
        wb_heel_pass(m, csign.data(), cheel.data(), cheeld.data(), heel_ww.data() + at, heel_deg_ww.data() + at);
        // 7: windward entries.
        for (auto& e : windward) {
            if (e.computed) {
                // Uses the angle already narrowed to float, so this column has exactly the
                // magnitude of the atw output.
                wb_signed_atw_pass(m, csign.data(), atw_row, e.out.data() + at);
            } else {
                wb_signed_pass(m, csign.data(), e.chunk.data(), e.out.data() + at);
            }
        }
        // 9: VMG, on rows with an angle to the wind.
        float* vmg_row = vmg_out.data() + at;
        // Must run before the leg-wise entries, whose computed one copies these values.
        wb_vmg_pass(m, catw.data(), csog.data(), vmg_row);
        // Leg-wise sources are stored as read (the computed one takes the VMG); the leg pass signs them.
        for (auto& e : legwise) {
            if (e.computed) {
                std::copy(vmg_row, vmg_row + m, e.out.data() + at);
            } else {
                wb_store_pass(m, e.chunk.data(), e.out.data() + at);
            }
        }
        // 10: pairs.
        for (auto& p : pairs) {
            if (!p.active) continue;
            wb_pair_pass(m, csign.data(), p.port_chunk.data(), p.stbd_chunk.data(), p.ww.data() + at,
                         p.lw.data() + at, p);
        }
        // 11: SailGP mode.
        if (request.is_sail_gp_identity) {
            // Reads the leeward column that the pair pass has just written for this chunk, so the
            // pairs must come first.
            const float* ride = ride_height_pair ? pairs[*ride_height_pair].lw.data() + at : nullptr;
            wb_sailgp_pass(m, csign.data(), heel_ww.data() + at, ride, sailgp_mode.data() + at);
        }
    }
    debug.tack_starboard_count = wb_cap32(starboard_count);
    debug.tack_port_count = wb_cap32(port_count);
    for (auto& p : pairs) {
        p.stats.source_port_finite = wb_cap32(p.port_finite);
        p.stats.source_stbd_finite = wb_cap32(p.stbd_finite);
        p.stats.ww_finite = wb_cap32(p.ww_finite);
        p.stats.lw_finite = wb_cap32(p.lw_finite);
    }
    const double row_loop_ms = loop_watch.elapsed_ms();

    // Step 5: leg-wise pass.
    std::vector<calculation_timing::OperationTimingStage> stages;
    double legwise_total_ms = 0;
    for (auto& e : legwise) {
        const OperationStopwatch watch;
        // Needs the leg flags of all rows, so it runs after the row loop. Each column is timed on
        // its own and gets its own stage record.
        wb_legwise_pass(rows, upwind_leg.data(), e.out.data());
        const double ms = watch.elapsed_ms();
        legwise_total_ms += ms;
        stages.push_back(operation_timing_stage("legwise_value", {e.key}, std::nullopt, "exclusive", n, ms));
    }

    // Step 6: turning points of the upwind distance.
    const OperationStopwatch changes_watch;
    FloatColumn changes = fresh();
    {
        // The times are read in place when they are stored as f64 (the turn search treats any
        // value that is not finite as empty, as the reader would); else they are read out.
        std::vector<double> read_times;
        std::span<const double> times = ts.stored_f64(n);
        // An empty span means that the times are not usable in place, since the row count is never
        // zero here. They are then copied in rising chunks.
        if (times.empty()) {
            read_times.resize(rows);
            for (uint64_t base = 0; base < n; base += kWbChunk) {
                const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kWbChunk, n - base));
                ts.fill(base, std::span<double>(read_times.data() + base, m));
            }
            times = read_times;
        }
        // Reads the upwind distance, so it must run before that column is moved into the result.
        // Limits missing from the request default to a peak of 1, a time of 0 and a frequency of
        // 1.
        auto_derived::compute_changes_series_into(
            n, times, std::span<const float>(updistabs), false, request.updistabs_changes_min_peak.value_or(1.0),
            request.updistabs_changes_min_time_ms.value_or(0.0), request.updistabs_changes_frequency.value_or(1.0),
            std::span<float>(changes.data(), changes.size()));
    }
    const double changes_ms = changes_watch.elapsed_ms();
    stages.push_back(
        operation_timing_stage("updistabs_changes", {"updistabschanges"}, std::nullopt, "exclusive", n, changes_ms));

    // Step 8: output binding.
    const OperationStopwatch bind_watch;
    WindBaseColumnsResult result;
    // Names the outputs that share the row loop's time. Leg-wise keys and the turning points are
    // left out because they have stages of their own. The list is built while the plans and pairs
    // still hold their keys.
    std::vector<std::string> fused_keys = {"rotated_x", "rotated_y",  "updistabs",      "atw",
                                           "vmg",       "starboard",  "istackchange",   "upwindleg",
                                           "heel_windward", "heel_deg_windward"};
    if (request.is_sail_gp_identity) fused_keys.emplace_back("sailgpmode");
    for (const auto& e : windward) fused_keys.push_back(e.key);
    for (const auto& p : pairs) {
        if (!p.stats.ww_key.empty()) fused_keys.push_back(p.stats.ww_key);
        if (!p.stats.lw_key.empty()) fused_keys.push_back(p.stats.lw_key);
    }
    auto& cols = result.columns;
    // Room for the eleven fixed columns, the optional platform mode and the requested ones.
    cols.reserve(12 + windward.size() + legwise.size() + 2 * pairs.size());
    cols.push_back({"updistabs", std::move(updistabs)});
    cols.push_back({"updistabschanges", std::move(changes)});
    cols.push_back({"rotated_x", std::move(rotated_x)});
    cols.push_back({"rotated_y", std::move(rotated_y)});
    cols.push_back({"atw", std::move(atw_out)});
    cols.push_back({"vmg", std::move(vmg_out)});
    cols.push_back({"starboard", std::move(starboard)});
    cols.push_back({"istackchange", std::move(tack_change)});
    cols.push_back({"upwindleg", std::move(upwind_leg)});
    cols.push_back({"heel_windward", std::move(heel_ww)});
    cols.push_back({"heel_deg_windward", std::move(heel_deg_ww)});
    if (request.is_sail_gp_identity) cols.push_back({"sailgpmode", std::move(sailgp_mode)});
    // Keys are not made unique, so a key requested twice gives two columns of the same name.
    for (auto& e : windward) cols.push_back({e.key, std::move(e.out)});
    for (auto& e : legwise) cols.push_back({e.key, std::move(e.out)});
    for (auto& p : pairs) {
        // The keys are copied into the columns because the stats that own them are moved into the
        // debug record just after.
        if (!p.stats.ww_key.empty()) cols.push_back({p.stats.ww_key, std::move(p.ww)});
        if (!p.stats.lw_key.empty()) cols.push_back({p.stats.lw_key, std::move(p.lw)});
        debug.pair_stats.push_back(std::move(p.stats));
    }
    const double bind_ms = bind_watch.elapsed_ms();

    // Step 7: stage records.
    stages.push_back(operation_timing_stage("fused_base_values", std::move(fused_keys), std::nullopt, "shared", n,
                                            row_loop_ms));
    stages.push_back(operation_timing_stage("column_setup", {}, std::nullopt, "exclusive", n, column_setup_ms));
    stages.push_back(operation_timing_stage("array_alloc_fill", {}, std::nullopt, "exclusive", n, array_alloc_fill_ms));
    stages.push_back(operation_timing_stage("pair_compile", {}, std::nullopt, "exclusive", n, pair_compile_ms));
    stages.push_back(operation_timing_stage("output_bind", {}, std::nullopt, "exclusive", n, bind_ms));

    // Step 9: profile.
    WindBaseProfile& profile = result.profile;
    profile.calculation_steps = std::move(stages);
    // Taken after the outputs are bound, so the total covers every step timed above.
    profile.core_ms = profile.total_ms = total.elapsed_ms();
    profile.row_pair_mapping_ms = profile.pair_compile_ms = pair_compile_ms;
    profile.column_setup_ms = column_setup_ms;
    profile.array_alloc_fill_ms = array_alloc_fill_ms;
    profile.row_loop_wall_ms = profile.row_loop_unattributed_ms = row_loop_ms;
    profile.post_legwise_pass_ms = legwise_total_ms;
    profile.final_map_build_ms = bind_ms;
    profile.point_count = static_cast<uint32_t>(n);
    profile.pair_count = wb_cap32(pair_requests);
    profile.legwise_key_count = wb_cap32(legwise.size());
    profile.windward_key_count = wb_cap32(windward.size());
    profile.input_bytes = request.packed_bytes.size();
    uint64_t values = 0;
    // Summed from the bound columns at 4 bytes per float: 12 columns of 1000 rows give 48000
    // bytes.
    for (const auto& c : cols) values += c.values.size();
    profile.returned_bytes = 4 * values;
    result.debug = std::move(debug);
    result.row_count = static_cast<uint32_t>(n);
    return result;
}

}  // namespace tillerwise::core::wind_base

#undef TW_WIND_BASE_PASS

// The compiled codecs of the records of wind_base_columns.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(wind_base::WindBasePackedRequest, write_text);
}  // namespace tillerwise::core::json
