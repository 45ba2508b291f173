/*
 * Turns a set of decoded logs into per-row output columns: distance left and covered on the
 * current leg, speed toward the leg's end, and the columns of a comparison between logs. Packed
 * bytes and ready-made columns enter by separate functions but meet in DecodedInputs, and from
 * there one kernel function runs the same steps for both. The order of those steps matters: change
 * series are spread over rows, leg counts are aligned between logs, leg numbers are fixed, and
 * then segments, targets, progress, vmc and the comparison read them. Source columns are released
 * as soon as the last step that needs them is done. The results leave either as one byte buffer
 * with offsets or as moved vectors.
 */
#include "crosslog/kernel.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "crosslog/kernel_internal.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

namespace tillerwise::core::crosslog {

using calculation_timing::OperationStopwatch;
using calculation_timing::report_operation_progress;
using namespace detail;

namespace {

std::string u64_text(uint64_t v) { return std::to_string(v); }

// Byte width of a scalar type name (ASCII case-insensitive), 0 when unsupported.
uint64_t crosslog_type_width(std::string_view type) {
    std::string lower(type);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "f64" || lower == "float64") return 8;
    if (lower == "f32" || lower == "float32") return 4;
    if (lower == "i32" || lower == "int32") return 4;
    return 0;
}

// Looks at the first letter alone. That is enough because the caller has already refused names
// without a known width, so a name starting with i can only be i32 or int32 here.
bool crosslog_type_is_int(std::string_view type) {
    return type.size() >= 1 && (type[0] == 'i' || type[0] == 'I');
}

// The messages of an input that does not fit its log, the same in the packed and the columns form.
std::string column_short_message(const std::string& label, uint64_t length, uint64_t n) {
    return "Current-leg column " + label + " length " + u64_text(length) + " is shorter than required length " +
           u64_text(n) + ".";
}
std::string series_values_short_message(const std::string& label, uint64_t values, uint64_t indexes) {
    return "Current-leg series " + label + " val length " + u64_text(values) + " is shorter than idx length " +
           u64_text(indexes) + ".";
}
std::string series_index_outside_message(const std::string& label, uint64_t row_count) {
    return "Current-leg series " + label + " has an index outside row count " + u64_text(row_count) + ".";
}
// A series index at or past this lies outside `row_count` rows.
int64_t series_index_limit(uint64_t row_count) {
    // Capped at the largest int32, the value that oversized indexes are clamped to, so those are
    // refused for any row count. With 100 rows the limit is 100: index 99 passes and index 100 is
    // refused.
    return static_cast<int64_t>(std::min<uint64_t>(row_count, 2147483647ull));
}

// The checks of one column for `label` and `n` required values; the values as f64 on success.
Result<std::vector<double>> read_crosslog_column(const CrossLogInputColumnRef& ref, const std::string& label,
                                                 uint64_t n, std::span<const uint8_t> buffer) {
    const uint64_t offset = ref.bytes.offset;
    const uint64_t byte_length = ref.bytes.byte_length;
    // Tested before the addition, because a wrapped sum would come out small and pass the payload
    // check below.
    if (offset > UINT64_MAX - byte_length) return err("Current-leg packed byte range overflows for " + label + ".");
    const uint64_t end = offset + byte_length;
    if (end > buffer.size()) {
        return err("Current-leg packed byte range " + u64_text(offset) + ".." + u64_text(end) + " for " + label +
                   " exceeds payload length " + u64_text(buffer.size()) + ".");
    }
    // The declared value count and the byte length are separate fields of the request, so each is
    // held against the required count on its own.
    if (ref.length < n) return err(column_short_message(label, ref.length, n));
    const uint64_t width = crosslog_type_width(ref.type);
    if (width == 0) return err("Current-leg column " + label + " has unsupported type '" + ref.type + "'.");
    // Dividing first keeps the product in the next check from wrapping around.
    if (n > UINT64_MAX / width) return err("Current-leg column " + label + " byte length overflows.");
    if (byte_length < n * width) {
        return err("Current-leg column " + label + " byte length " + u64_text(byte_length) + " is shorter than " +
                   u64_text(n) + " values of " + u64_text(width) + " bytes.");
    }
    // Takes exactly n values; a column that holds more is accepted and its tail ignored.
    std::vector<double> out(static_cast<std::size_t>(n));
    // The offset need not be a multiple of the value width, so values go through the little-endian
    // byte loaders and not through a cast pointer.
    const uint8_t* at = buffer.data() + offset;
    if (width == 8) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_f64_le(at + 8 * i);
    } else if (crosslog_type_is_int(ref.type)) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(load_i32_le(at + 4 * i));
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(load_f32_le(at + 4 * i));
    }
    return out;
}

Result<std::optional<DecodedSeries>> read_crosslog_series(const std::optional<CrossLogSeriesRef>& ref,
                                                          const std::string& label, uint64_t row_count,
                                                          std::span<const uint8_t> buffer) {
    // An absent series is a success with an empty optional. It differs from a present series with
    // no changes: the fleet alignment picks its logs by whether leg_kind is present.
    if (!ref) return std::optional<DecodedSeries>{};
    // The index column sets the count for both columns, so surplus values at the end are never
    // read.
    const uint64_t n = ref->idx.length;
    auto idx = read_crosslog_column(ref->idx, label + ".idx", n, buffer);
    if (!idx) return err(std::move(idx).error());
    auto val = read_crosslog_column(ref->val, label + ".val", n, buffer);
    if (!val) return err(std::move(val).error());
    if (ref->val.length < ref->idx.length) {
        return err(series_values_short_message(label, ref->val.length, ref->idx.length));
    }
    DecodedSeries out;
    out.indexes.reserve(idx->size());
    const int64_t limit = series_index_limit(row_count);
    for (double v : *idx) {
        // A NaN or infinite index keeps this lowest value. It passes the limit check and later
        // counts as lying before row 0.
        int32_t i = INT32_MIN;
        if (std::isfinite(v)) {
            // Rounds halves upward, so 2.5 becomes 3 and -2.5 becomes -2. The clamping on the next
            // line comes before the cast because converting a double outside the int32 range is
            // undefined.
            const double r = std::floor(v + 0.5);
            i = r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(r);
        }
        // Only the upper side is refused. A negative index is allowed and means that the value
        // already holds at row 0.
        if (static_cast<int64_t>(i) >= limit) return err(series_index_outside_message(label, row_count));
        out.indexes.push_back(i);
    }
    out.values = std::move(*val);
    return std::optional<DecodedSeries>(std::move(out));
}

}  // namespace

// Stores one byte per row, a code into a table of the distinct values, for as long as there are at
// most 256 of them. The 257th distinct value turns the whole sequence into plain doubles, and it
// stays that way.
void detail::RowValues::append(double v, std::size_t count) {
    if (count == 0) return;
    if (full_) {
        values_.insert(values_.end(), count, v);
        return;
    }
    // Values are matched by their bits, so a repeated NaN finds its table entry although NaN never
    // equals itself, while +0 and -0 get separate codes.
    const uint64_t bits = core::bit_cast<uint64_t>(v);
    // The table size stands for "not found", and it is also the code a new value gets when it is
    // pushed below.
    std::size_t code = table_.size();
    // The last row's value first: a value mostly repeats the row before's.
    if (!codes_.empty() && same_bits(table_[codes_.back()], v)) {
        code = codes_.back();
    } else {
        for (std::size_t i = 0; i < table_.size(); ++i) {
            if (core::bit_cast<uint64_t>(table_[i]) == bits) {
                code = i;
                break;
            }
        }
    }
    if (code == table_.size()) {
        // A code has to fit in one byte, so the table ends at code 255.
        if (table_.size() == 256) {
            std::vector<double> values;
            // Keeps the room reserved for the rows still to come, so the switch to doubles does
            // not lead to repeated growth afterwards.
            values.reserve(std::max(codes_.capacity(), codes_.size() + count));
            // The codes are expanded while the table still exists, for the reset below drops both.
            for (const uint8_t c : codes_) values.push_back(table_[c]);
            values.insert(values.end(), count, v);
            *this = RowValues();
            full_ = true;
            values_ = std::move(values);
            return;
        }
        table_.push_back(v);
    }
    codes_.insert(codes_.end(), count, static_cast<uint8_t>(code));
}

// Gives 1 where the rank is exactly 1, 0 for other ranks, and NaN where there is no rank: ranks
// NaN, 1, 2 become NaN, 1, 0.
std::vector<float> detail::leader_from_rank(const std::vector<float>& rank) {
    std::vector<float> out(rank.size());
    for (std::size_t i = 0; i < rank.size(); ++i) {
        out[i] = std::isnan(rank[i]) ? std::numeric_limits<float>::quiet_NaN() : rank[i] == 1.0f ? 1.0f : 0.0f;
    }
    return out;
}

std::vector<double> detail::RowValues::to_vector() const {
    std::vector<double> out;
    out.reserve(size());
    for (std::size_t r = 0; r < size(); ++r) out.push_back((*this)[r]);
    return out;
}

// The change series' value at every row: the largest position whose index is <= the row.
detail::RowValues detail::series_per_row(const std::optional<DecodedSeries>& series, uint64_t row_count) {
    RowValues out;
    const std::size_t n = static_cast<std::size_t>(row_count);
    out.reserve(n);
    // Without any change the series has no value at any row, so every row is NaN.
    if (!series || series->indexes.empty()) {
        out.append(kNaN, n);
        return out;
    }
    const std::vector<int32_t>& idx = series->indexes;
    if (std::is_sorted(idx.begin(), idx.end())) {
        // Rising indexes: position j holds the rows from its index to the next position's.
        std::size_t filled = 0;
        // With indexes 2, 2, 5, values 7, 8, 9 and 8 rows, the first position covers no row and is
        // skipped, rows 2 to 4 get 8, rows 5 to 7 get 9, and rows 0 and 1 are NaN. Of equal
        // indexes the last one wins.
        for (std::size_t j = 0; j < idx.size() && j < series->values.size(); ++j) {
            const double v = series->values[j];
            // A value that is not finite leaves its rows as a gap, which a later append fills with
            // NaN. The value before it is not stretched over them.
            if (!std::isfinite(v)) continue;
            const auto start = static_cast<std::size_t>(std::max<int32_t>(idx[j], 0));
            // The last position runs to the end of the log, and each end is capped at the row
            // count.
            const std::size_t end = std::min(
                j + 1 < idx.size() ? static_cast<std::size_t>(std::max<int32_t>(idx[j + 1], 0)) : n, n);
            if (start >= end) continue;
            // Fills the rows between the last written run and this one. The indexes rise, so start
            // is never below filled and the subtraction cannot wrap.
            out.append(kNaN, start - filled);
            out.append(v, end - start);
            filled = end;
        }
        out.append(kNaN, n - filled);
        return out;
    }
    for (std::size_t r = 0; r < n; ++r) {
        const int64_t key = static_cast<int64_t>(std::min<uint64_t>(r, 2147483647ull));
        auto it = std::upper_bound(idx.begin(), idx.end(), key,
                                   [](int64_t k, int32_t v) { return k < static_cast<int64_t>(v); });
        double v = kNaN;
        if (it != idx.begin()) {
            const std::size_t j = static_cast<std::size_t>(it - idx.begin()) - 1;
            if (j < series->values.size() && std::isfinite(series->values[j])) v = series->values[j];
        }
        out.append(v);
    }
    return out;
}

// Spreads both change series over the rows, so that later steps can compare neighbouring rows
// directly. DecodedInputs::insert calls it, which covers both input forms.
void detail::prepare_series_rows(DecodedLog& log) {
    log.leg_at = series_per_row(log.leg, log.row_count);
    log.kind_at = series_per_row(log.leg_kind, log.row_count);
}

// Out of line, as the other per-log passes below.
[[gnu::noinline]] void detail::prepare_leg_numbers(DecodedLog& log) {
    // Reads each row's leg through row_leg and keeps its rounded number, or NaN where rounding
    // gives none. It has to run before the caller releases leg_at and current_leg.
    const std::size_t n = static_cast<std::size_t>(log.row_count);
    RowValues numbers;
    numbers.reserve(n);
    double last = kNaN, number = kNaN;
    for (std::size_t r = 0; r < n; ++r) {
        const double leg = log.row_leg(r);
        // Rounds again only where the bits of the leg change. A run of NaN rows counts as
        // unchanged too, which a plain comparison would miss.
        if (r == 0 || !same_bits(leg, last)) {
            last = leg;
            const auto l = round_leg(leg);
            number = l ? static_cast<double>(*l) : kNaN;
        }
        numbers.append(number);
    }
    log.leg_number = std::move(numbers);
}

namespace {

// The suffixes that name a log's dense input columns in messages, in the order ts, x, y, updistabs.
constexpr const char* kDenseInputNames[4] = {".ts", ".x", ".y", ".updistabs"};

// A log as its entry names it, without its columns.
DecodedLog decoded_log_of(const CurrentLegEntryRequest& entry) {
    DecodedLog log;
    log.log_id = entry.log_id;
    log.row_count = entry.length;
    log.is_race_log = entry.is_race_log;
    // A missing start time and one that is not finite both become NaN, so later code has one mark
    // for "no start".
    log.race_start = entry.race_start_time && std::isfinite(*entry.race_start_time) ? *entry.race_start_time : kNaN;
    return log;
}

Result<DecodedLog> decode_crosslog_entry(const CurrentLegEntryRequest& entry, std::span<const uint8_t> buffer) {
    DecodedLog log = decoded_log_of(entry);
    const std::pair<const CrossLogInputColumnRef*, DenseColumn*> dense[4] = {
        {&entry.ts, &log.ts}, {&entry.x, &log.x}, {&entry.y, &log.y}, {&entry.updistabs, &log.updistabs}};
    for (int i = 0; i < 4; ++i) {
        // The first column that fails ends the decoding, and the partly filled log is dropped with
        // it.
        auto values = read_crosslog_column(*dense[i].first, entry.log_id + kDenseInputNames[i], entry.length, buffer);
        if (!values) return err(std::move(values).error());
        *dense[i].second = std::move(*values);
    }
    auto leg = read_crosslog_series(entry.leg_series, entry.log_id + ".leg", entry.length, buffer);
    if (!leg) return err(std::move(leg).error());
    auto kind = read_crosslog_series(entry.leg_kind_series, entry.log_id + ".leg_kind", entry.length, buffer);
    if (!kind) return err(std::move(kind).error());
    log.leg = std::move(*leg);
    log.leg_kind = std::move(*kind);
    return log;
}

}  // namespace

// ---- fleet leg alignment ------------------------------------------------------------------

void detail::align_fleet_current_leg(const std::vector<DecodedLog*>& logs) {
    // Holds the ordinals, counted from 1, of the endings at which some log goes through kind 3
    // before kind -1. An ending is a run of kind 1 followed by kind 3 or -1. The second loop uses
    // them to keep leg counts equal between logs that have the extra run and logs that do not.
    std::set<uint64_t> shared;
    for (const DecodedLog* log : logs) {
        std::vector<int64_t> codes;
        for (std::size_t r = 0; r < log->row_count; ++r) {
            if (r > 0 && same_bits(log->kind_at[r], log->kind_at[r - 1])) continue;
            const auto k = round_leg(log->kind_at[r]);
            // Rows with no kind or kind 0 are passed over, so they do not split a run: kinds 1, 0,
            // 1 give the single code 1.
            if (!k || *k == 0) continue;
            if (codes.empty() || codes.back() != *k) codes.push_back(*k);
        }
        uint64_t endings = 0;
        for (std::size_t p = 0; p + 1 < codes.size(); ++p) {
            if (codes[p] != 1 || (codes[p + 1] != 3 && codes[p + 1] != -1)) continue;
            if (endings < 2147483647ull) ++endings;
            // Kinds 1, 3, -1 mark their ending as shared, whereas 1, -1 only count one.
            if (codes[p + 1] == 3 && p + 2 < codes.size() && codes[p + 2] == -1) shared.insert(endings);
        }
    }
    constexpr int64_t kMax = 2147483647;
    for (DecodedLog* log : logs) {
        RowValues current;
        current.reserve(static_cast<std::size_t>(log->row_count));
        // v is the leg count being built, and e is the number of endings this log has passed,
        // which is the key looked up in shared.
        int64_t v = 1, e = 0;
        // s is the kind of the last counted row and u is that row's own leg number. An empty s
        // means that the next row with a nonzero kind starts at leg 1.
        std::optional<int64_t> s, u;
        double row_value = kNaN;  // the last row's current leg
        for (std::size_t i = 0; i < log->row_count; ++i) {
            // A row with the last row's leg and kind leaves the state as it was.
            if (i > 0 && same_bits(log->leg_at[i], log->leg_at[i - 1]) &&
                same_bits(log->kind_at[i], log->kind_at[i - 1])) {
                current.append(row_value);
                continue;
            }
            const double w = log->leg_at[i];
            const auto u_next = round_leg(w);
            const auto k = round_leg(log->kind_at[i]);
            // A row without a kind falls back to the log's own leg number. v, s and u stay as they
            // are, so the count goes on afterwards as if the row were not there.
            if (!std::isfinite(log->kind_at[i]) || !k) {
                row_value = u_next ? static_cast<double>(*u_next) : kNaN;
                current.append(row_value);
                continue;
            }
            // Kind 0 gives leg 0 and clears s, which makes the count start again at 1 on the next
            // nonzero kind.
            if (*k == 0) {
                row_value = 0;
                current.append(row_value);
                s.reset();
                u = u_next;
                continue;
            }
            if (!s) {
                v = 1;
                s = *k;
            } else if (*k == *s) {
                // Within one kind a new leg is recognised only by a change in the log's own leg
                // number. If either number is missing, the count stays.
                if (u && u_next && *u != *u_next) v = std::min(v + 1, kMax);
            } else {
                if (*s == 1 && (*k == 3 || *k == -1)) {
                    e = std::min(e + 1, kMax);
                    // Suppose one log has kinds 1, 3, -1 and another has 1, -1. The first counts
                    // legs 1, 2, 3. The second meets the shared ending 1 on its way to -1 and
                    // steps by two, from 1 to 3, so both are on leg 3 during kind -1.
                    const int64_t step = *k == -1 && shared.contains(static_cast<uint64_t>(e)) ? 2 : 1;
                    v = std::min(v + step, kMax);
                } else {
                    v = std::min(v + 1, kMax);
                }
                s = *k;
            }
            u = u_next;
            row_value = static_cast<double>(v);
            current.append(row_value);
        }
        log->current_leg = std::move(current);
    }
}

// ---- leg segments, targets, progress --------------------------------------------------------

// The per-log passes (this one, the progress columns, vmc) stay out of line: called once a log, their
// later calls run the WebAssembly module's optimised code, which a running loop never switches to.
[[gnu::noinline]] LogSegments detail::crosslog_leg_segments(const DecodedLog& log) {
    // Holds one segment per leg number. If a log returns to a leg after another one, the later run
    // replaces the earlier.
    LogSegments out;
    auto record = [&](int64_t leg, std::size_t a, std::size_t b) {
        LegSegment seg;
        seg.start_up = log.updistabs[a];
        seg.end_up = log.updistabs[b];
        // The first row of the run decides the kind for the whole segment.
        seg.kind_class = direction_code(log.kind_at[a]);
        seg.start_x = log.x[a];
        seg.start_y = log.y[a];
        // Kind class 2 is measured as the distance between the first and last positions. Other
        // kinds, and class 2 with a missing position, use the difference in updistabs, and 0 is
        // left when that is missing as well.
        if (seg.kind_class == 2 && std::isfinite(log.x[a]) && std::isfinite(log.y[a]) && std::isfinite(log.x[b]) &&
            std::isfinite(log.y[b])) {
            seg.length = distance(log.x[a], log.y[a], log.x[b], log.y[b]);
        } else if (std::isfinite(seg.start_up) && std::isfinite(seg.end_up)) {
            seg.length = std::fabs(seg.end_up - seg.start_up);
        } else {
            seg.length = 0;
        }
        out[leg] = seg;
    };
    std::optional<int64_t> current;
    std::size_t start = 0;
    for (std::size_t i = 0; i < log.row_count; ++i) {
        const auto l = log.leg_number_at(i);
        // A row without a leg number does not end the run. Numbers 1, 1, none, 2, 2 give leg 1
        // rows 0 to 2 and leg 2 rows 3 to 4.
        if (!l) continue;
        if (!current) {
            current = *l;
            start = i;
        } else if (*l != *current) {
            if (i >= start + 1) record(*current, start, i - 1);
            current = *l;
            start = i;
        }
    }
    // No later leg closes the last run, so it is recorded here and reaches the last row even if
    // that row has no leg number.
    if (current && log.row_count > 0) record(*current, start, static_cast<std::size_t>(log.row_count - 1));
    return out;
}

namespace {

// Finds where each leg ends for the whole list. Among the logs that step from leg n to n + 1
// between neighbouring rows, the one with the earliest time supplies the target, which is its
// position on the last row of leg n.
FleetTargets crosslog_fleet_targets(const std::vector<const DecodedLog*>& logs) {
    struct Transition {
        double time;
        uint64_t ordinal;
        FleetTarget at;
    };
    std::unordered_map<int64_t, Transition> best;
    uint64_t ordinal = 0;
    for (const DecodedLog* log : logs) {
        std::optional<int64_t> b = log->row_count > 0 ? log->leg_number_at(0) : std::nullopt;
        for (std::size_t i = 1; i < log->row_count; ++i) {
            const std::optional<int64_t> a = b;
            b = log->leg_number_at(i);
            // Both rows need a number and the step must be exactly one. A log that the alignment
            // moved from leg 1 straight to 3 therefore gives no target for either leg at that
            // point.
            if (!a || !b || *b != *a + 1 || !std::isfinite(log->ts[i])) continue;
            const uint64_t n = ordinal++;
            // Only the position is required. The updistabs value may be missing from a target, and
            // readers of its up field have to allow for that.
            if (!std::isfinite(log->x[i - 1]) || !std::isfinite(log->y[i - 1])) continue;
            Transition t{log->ts[i], n, {log->x[i - 1], log->y[i - 1], log->updistabs[i - 1]}};
            auto it = best.find(*a);
            if (it == best.end()) {
                // At equal times the transition met first stays, so the order of the logs settles
                // ties.
                best.emplace(*a, t);
            } else if (t.time < it->second.time || (t.time == it->second.time && t.ordinal < it->second.ordinal)) {
                it->second = t;
            }
        }
    }
    FleetTargets out;
    for (const auto& [leg, t] : best) out.emplace(leg, t.at);
    return out;
}

// Returns null for a leg that no log in the list was seen to leave, such as the last leg sailed.
// The pointer leads into the map and is good only while the map lives unchanged.
const FleetTarget* find_target(const FleetTargets& targets, int64_t leg) {
    auto it = targets.find(leg);
    return it == targets.end() ? nullptr : &it->second;
}

// Writes toturn and currentlegsailed for rows that have a leg number. Both columns must already
// have one NaN per row, since a row without a finite result is simply not written.
[[gnu::noinline]] void crosslog_progress_columns(const DecodedLog& log, const LogSegments& segments,
                                                 const FleetTargets& targets, OutputColumns& out) {
    // The lookups of the last leg seen, kept while the rows stay on it.
    std::optional<int64_t> looked_up;
    const LegSegment* segment = nullptr;
    const FleetTarget* target = nullptr;
    const FleetTarget* previous = nullptr;
    for (std::size_t i = 0; i < log.row_count; ++i) {
        const auto leg = log.leg_number_at(i);
        if (!leg) continue;
        if (looked_up != leg) {
            looked_up = leg;
            auto sit = segments.find(*leg);
            segment = sit == segments.end() ? nullptr : &sit->second;
            target = find_target(targets, *leg);
            // The target of the leg before is where this leg begins.
            previous = find_target(targets, *leg - 1);
        }
        if (segment == nullptr) continue;
        const LegSegment& seg = *segment;
        const double x = log.x[i], y = log.y[i], u = log.updistabs[i];
        double toturn = kNaN, sailed = kNaN;
        if (seg.kind_class == 2) {
            if (target && std::isfinite(x) && std::isfinite(y) && std::isfinite(target->x) &&
                std::isfinite(target->y)) {
                toturn = distance(x, y, target->x, target->y);
            }
            // With both ends known, the distance covered is the leg's length minus what is left.
            // On a leg of 1000 with 300 to go it is 700, and with 1100 to go it is held at 0.
            if (std::isfinite(toturn) && target && previous) {
                const double between = distance(previous->x, previous->y, target->x, target->y);
                const double d = between - toturn;
                sailed = d > 0 ? d : 0;
            } else {
                // Without both ends, it is measured from the log's own first row on the leg.
                sailed = distance(seg.start_x, seg.start_y, x, y);
            }
        } else {
            // The sign lets one pair of formulas serve both directions. For kind -1 with a start
            // level of 900, an end level of 100 and u at 400, 300 is left and 500 is covered.
            const double s = seg.kind_class == -1 ? -1.0 : 1.0;
            // Levels come from the fleet's targets where there are any, and otherwise from the
            // first and last rows of the log's own segment.
            const double end_level = target ? target->up : seg.end_up;
            const double start_level = previous ? previous->up : seg.start_up;
            // A row past the end level, or still short of the start level, gives 0 and not a
            // negative distance.
            if (std::isfinite(end_level) && std::isfinite(u)) toturn = std::max(s * (end_level - u), 0.0);
            if (std::isfinite(start_level) && std::isfinite(u)) sailed = std::max(s * (u - start_level), 0.0);
        }
        if (std::isfinite(toturn)) out.toturn[i] = static_cast<float>(toturn);
        if (std::isfinite(sailed)) out.currentlegsailed[i] = static_cast<float>(sailed);
    }
}

// Gives each leg from 1 upward the median of its lengths over the logs. logs and segments run in
// parallel: position k in both belongs to the same log.
std::unordered_map<int64_t, double> crosslog_fleet_leg_lengths(const std::vector<const DecodedLog*>& logs,
                                                               const std::vector<const LogSegments*>& segments,
                                                               const FleetTargets& targets) {
    std::unordered_map<int64_t, std::vector<double>> lists;
    for (std::size_t k = 0; k < logs.size(); ++k) {
        for (const auto& [leg, seg] : *segments[k]) {
            if (leg < 1 || !std::isfinite(seg.length)) continue;
            const FleetTarget* a = find_target(targets, leg);
            const FleetTarget* b = find_target(targets, leg - 1);
            double value = seg.length;
            // Where both ends of the leg have targets, the length between them replaces the log's
            // own, so each log that has the leg adds the same value for it.
            if (a && b) {
                value = seg.kind_class == 2 ? distance(b->x, b->y, a->x, a->y) : std::fabs(a->up - b->up);
            }
            lists[leg].push_back(value);
        }
    }
    std::unordered_map<int64_t, double> out;
    for (auto& [leg, values] : lists) {
        // NaN is ordered last explicitly. A plain less-than is no valid ordering once NaN is
        // present, and std::sort needs one.
        std::sort(values.begin(), values.end(), [](double a, double b) {
            if (std::isnan(a)) return false;
            if (std::isnan(b)) return true;
            return a < b;
        });
        const std::size_t n = values.size();
        // For an even count the two middle values are averaged: 900, 1000, 1300, 1400 give 1150.
        const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        // A leg whose median is not finite is left out of the result, so readers must expect
        // missing legs.
        if (std::isfinite(median)) out[leg] = median < 0 ? 0 : median;
    }
    return out;
}

// Gives row i the rate at which the distance to the leg's target shrinks between rows i and i + 1.
// The last row has no successor and keeps its NaN, as do pairs that fail one of the checks.
[[gnu::noinline]] void crosslog_vmc(const DecodedLog& log, const FleetTargets& targets, double max_gap_ms,
                                    OutputColumns& out) {
    std::optional<int64_t> looked_up;  // the leg of `t`
    const FleetTarget* t = nullptr;
    // The last row's distance of its next row to its target, which this row's own distance
    // repeats when the target is the same.
    std::size_t carried_row = SIZE_MAX;
    const FleetTarget* carried_target = nullptr;
    double carried = kNaN;
    for (std::size_t i = 0; i + 1 < log.row_count; ++i) {
        const double k0 = log.kind_at[i], k1 = log.kind_at[i + 1];
        // Both rows must share one finite, nonzero kind. Written as a negated equality, the test
        // also drops a pair whose second kind is NaN.
        if (!std::isfinite(k0) || k0 == 0 || !(k0 == k1)) continue;
        const auto l0 = log.leg_number_at(i);
        const auto l1 = log.leg_number_at(i + 1);
        if (!l0 || !l1 || *l0 != *l1) continue;
        const double dt = (log.ts[i + 1] - log.ts[i]) / 1000.0;
        // Repeated or backward times are skipped, as are gaps above the limit; a gap exactly at
        // the limit is still used.
        if (!std::isfinite(dt) || !(dt > 0) || !(dt * 1000.0 <= max_gap_ms)) continue;
        if (looked_up != l0) {
            looked_up = l0;
            t = find_target(targets, *l0);
        }
        if (!t) continue;
        // The carried distance is valid only if the pair just before this one was computed for the
        // same target. After a skipped pair carried_row no longer matches, and the distance is
        // calculated afresh.
        const double d0 =
            carried_row == i && carried_target == t ? carried : distance(log.x[i], log.y[i], t->x, t->y);
        const double d1 = distance(log.x[i + 1], log.y[i + 1], t->x, t->y);
        carried_row = i + 1;
        carried_target = t;
        carried = d1;
        // Positive while closing in on the target: going from 105 to 100 in 2 seconds gives 2.5 a
        // second before the scale factor, and moving away gives a negative value.
        const double v = 1.943844492 * (d0 - d1) / dt;
        if (std::isfinite(v)) out.vmc[i] = static_cast<float>(v);
    }
}

// Appends one column to the shared buffer and records in ref where it lies, so the reference must
// be filled in before the buffer grows.
void append_output_column(std::vector<uint8_t>& bytes, const std::vector<float>& values,
                          CrossLogOutputColumnRef& ref) {
    ref.type = "float32";
    ref.bytes.offset = bytes.size();
    ref.bytes.byte_length = 4 * static_cast<uint64_t>(values.size());
    ref.length = values.size();
    const std::size_t at = bytes.size();
    bytes.resize(at + 4 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A zero is written as +0 whatever its sign (min and max differ on it between builds).
        const float v = values[i] == 0.0f ? 0.0f : values[i];
        // The bits are written lowest byte first by shifting, which gives the same bytes whatever
        // the machine's byte order: 1.0f becomes 00 00 80 3F.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        uint8_t* p = bytes.data() + at + 4 * i;
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
    }
}

}  // namespace

namespace {

// The decoded logs, in the order of their first entry; a later entry of a log replaces it.
struct DecodedInputs {
    std::vector<DecodedLog> logs;
    // Maps a log id to its position in logs. Logs are never removed or reordered, so the positions
    // stay right.
    std::unordered_map<std::string, std::size_t> by_id;
    uint64_t input_bytes = 0;

    Status<std::string> add(const CurrentLegEntryRequest& entry, std::span<const uint8_t> bytes) {
        auto decoded = decode_crosslog_entry(entry, bytes);
        if (!decoded) return err(std::move(decoded).error());
        insert(std::move(*decoded));
        return unit;
    }

    void insert(DecodedLog decoded) {
        // Runs before the log is moved into place, so every log in the list already has its
        // per-row kinds and legs.
        prepare_series_rows(decoded);
        auto it = by_id.find(decoded.log_id);
        if (it != by_id.end()) {
            logs[it->second] = std::move(decoded);
        } else {
            // The id is copied into the map before the log is moved from, and the current size is
            // the position that the push below fills.
            by_id.emplace(decoded.log_id, logs.size());
            logs.push_back(std::move(decoded));
        }
    }
};

// The checks the packed form makes of one log's columns, on the columns themselves.
Result<DecodedLog> take_crosslog_entry_columns(CrossLogEntryColumns columns) {
    // This refers into the parameter itself. It stays usable to the end because only other members
    // of columns are moved out.
    const CurrentLegEntryRequest& entry = columns.entry;
    DecodedLog log = decoded_log_of(entry);
    // The possible sources of one dense column: a vector to take over, or stored f64 or f32 values
    // to view in place.
    struct Dense {
        std::vector<double>* values;
        std::span<const double> stored;
        std::span<const float> stored_f32;
        DenseColumn* into;
    };
    const Dense dense[4] = {{&columns.ts, columns.stored_ts, {}, &log.ts},
                            {&columns.x, columns.stored_x, columns.stored_x_f32, &log.x},
                            {&columns.y, columns.stored_y, columns.stored_y_f32, &log.y},
                            {&columns.updistabs, columns.stored_updistabs, columns.stored_updistabs_f32,
                             &log.updistabs}};
    const auto length = static_cast<std::size_t>(entry.length);
    for (int i = 0; i < 4; ++i) {
        std::vector<double>& values = *dense[i].values;
        const std::span<const double> stored = dense[i].stored;
        const std::span<const float> stored_f32 = dense[i].stored_f32;
        // The first source that is not empty counts, with stored f64 before stored f32 before the
        // vector. The branches below must choose in the same order, or the checked size would
        // belong to another source.
        const std::size_t size = !stored.empty() ? stored.size() : !stored_f32.empty() ? stored_f32.size() : values.size();
        if (size < entry.length) {
            return err(column_short_message(entry.log_id + kDenseInputNames[i], size, entry.length));
        }
        if (!stored.empty()) {
            *dense[i].into = DenseColumn::viewing(stored.first(length));
            continue;
        }
        if (!stored_f32.empty()) {
            *dense[i].into = DenseColumn::viewing(stored_f32.first(length));
            continue;
        }
        // The size was checked above, so this can only cut surplus values and never pads with
        // zeros.
        values.resize(static_cast<std::size_t>(entry.length));
        *dense[i].into = std::move(values);
    }
    // The views made above do not own their values. The owners move into the log so that the
    // memory lives as long as the columns that look into it.
    log.stored_owners = std::move(columns.stored_owners);
    const int64_t limit = series_index_limit(entry.length);
    const std::pair<std::optional<CrossLogEntryColumns::Series>*, std::optional<DecodedSeries>*> series[2] = {
        {&columns.leg, &log.leg}, {&columns.leg_kind, &log.leg_kind}};
    const char* series_names[2] = {".leg", ".leg_kind"};
    for (int i = 0; i < 2; ++i) {
        std::optional<CrossLogEntryColumns::Series>& in = *series[i].first;
        if (!in) continue;
        const std::string label = entry.log_id + series_names[i];
        if (in->values.size() < in->rows.size()) {
            return err(series_values_short_message(label, in->values.size(), in->rows.size()));
        }
        // The rows are integers already, so unlike the packed form nothing is rounded. Negative
        // rows are let through in the same way.
        for (const int32_t row : in->rows) {
            if (static_cast<int64_t>(row) >= limit) return err(series_index_outside_message(label, entry.length));
        }
        // Drops values beyond the last index, leaving both vectors equally long as in the packed
        // form.
        in->values.resize(in->rows.size());
        *series[i].second = DecodedSeries{std::move(in->rows), std::move(in->values)};
    }
    return log;
}

// The kernel's outputs before packing: each open log's columns, the open list's logs in order
// (a repeated id repeats its log) and the profile up to the packing.
struct KernelColumns {
    CrossLogDerivedProfile profile;
    std::vector<const DecodedLog*> open_order;
    // Keyed by the address of a log in logs, as are the entries of open_order. They hold only
    // while that vector keeps its storage, so it may be moved but not grown or copied.
    std::unordered_map<const DecodedLog*, OutputColumns> columns;
    std::vector<DecodedLog> logs;  // their inputs already freed
};

KernelColumns run_decoded_crosslog_kernel(DecodedInputs decoded, const CrossLogDerivedPackedRequest& request,
                                          double decode_ms, TimelineCacheSlot* cache_slot,
                                          std::string_view cache_key);

// Must be called last, once output_pack_ms is set, since it adds up the steps. A whole of 12.0 ms
// with 11.5 ms in the steps leaves 0.5 ms unattributed; a small negative rest is raised to 0.
void finish_profile(CrossLogDerivedProfile& profile, const OperationStopwatch& whole) {
    profile.core_ms = whole.elapsed_ms();
    profile.core_accounted_ms = profile.decode_entries_ms + profile.request_setup_ms + profile.align_fleet_ms +
                                profile.current_leg_ms + profile.fleet_leg_lengths_ms + profile.output_init_ms +
                                profile.overlap_check_ms + profile.sample_cache_ms + profile.driver_select_ms +
                                profile.driver_loop_ms + profile.ttl_sort_ms + profile.ttl_fill_ms +
                                profile.output_pack_ms;
    profile.core_unattributed_ms = std::max(profile.core_ms - profile.core_accounted_ms, 0.0);
}

// 8. Pack.
CrossLogDerivedPackedResponse pack_kernel_columns(KernelColumns run, const OperationStopwatch& whole) {
    const OperationStopwatch watch;
    CrossLogDerivedPackedResponse response;
    response.profile = std::move(run.profile);
    std::size_t total_values = 0;
    // Seven float columns per listed log, with repeats counted again: a log of 100 rows needs 700
    // values or 2800 bytes. Reserving it at once avoids copying the buffer as it grows.
    for (const DecodedLog* log : run.open_order) total_values += 7 * static_cast<std::size_t>(log->row_count);
    response.packed_bytes.reserve(4 * total_values);
    for (const DecodedLog* log : run.open_order) {
        const OutputColumns& c = run.columns[log];
        CrossLogDerivedOutput out;
        out.log_id = log->log_id;
        out.row_count = saturate_u32(log->row_count);
        append_output_column(response.packed_bytes, c.toturn, out.toturn);
        append_output_column(response.packed_bytes, c.currentlegsailed, out.currentlegsailed);
        append_output_column(response.packed_bytes, c.vmc, out.vmc);
        append_output_column(response.packed_bytes, c.dtl, out.dtl);
        append_output_column(response.packed_bytes, c.ttl, out.ttl);
        // The leader column is not stored in the kernel's outputs. It is derived from the rank
        // here, just before it is written.
        append_output_column(response.packed_bytes, leader_from_rank(c.rank), out.leader);
        append_output_column(response.packed_bytes, c.rank, out.rank);
        response.outputs.push_back(std::move(out));
    }
    CrossLogDerivedProfile& profile = response.profile;
    profile.output_pack_ms = watch.elapsed_ms();
    profile.returned_bytes = response.packed_bytes.size();
    finish_profile(profile, whole);
    return response;
}

// A column as its packed bytes read back: +0 for a zero, NaN where the value is not finite. Out of
// line: called column by column, the later columns run the module's optimised code.
[[gnu::noinline]] void settle_output_values(std::vector<float>& values) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // x + 0 is +0 for either zero and x otherwise.
    for (float& v : values) v = std::isfinite(v) ? v + 0.0f : nan;
}

// 8. The columns handed over in the open list's order; a log listed again is copied.
CrossLogColumnsResponse hand_over_kernel_columns(KernelColumns run, const OperationStopwatch& whole) {
    const OperationStopwatch watch;
    CrossLogColumnsResponse response;
    response.profile = std::move(run.profile);
    std::unordered_map<const DecodedLog*, std::size_t> remaining;
    // Counts how often each log is still to be handed over, which tells the loop below when its
    // columns may be moved away.
    for (const DecodedLog* log : run.open_order) ++remaining[log];
    uint64_t values = 0;
    for (const DecodedLog* log : run.open_order) {
        OutputColumns& c = run.columns[log];
        CrossLogOutputColumns out;
        out.log_id = log->log_id;
        std::vector<float>* from[6] = {&c.toturn, &c.currentlegsailed, &c.vmc, &c.dtl, &c.ttl, &c.rank};
        std::vector<float>* to[6] = {&out.toturn, &out.currentlegsailed, &out.vmc, &out.dtl, &out.ttl, &out.rank};
        // A log listed twice starts at 2. Its first turn copies the columns and its second moves
        // them, so no turn reads a vector that was already emptied.
        const bool last = --remaining[log] == 0;
        for (int i = 0; i < 6; ++i) {
            *to[i] = last ? std::move(*from[i]) : *from[i];
            // Settled before the leader column is made from the rank, so both see the same cleaned
            // values.
            settle_output_values(*to[i]);
            values += to[i]->size();
        }
        // Made once the comparison's own memory is freed, not held through it.
        out.leader = leader_from_rank(out.rank);
        values += out.leader.size();
        response.outputs.push_back(std::move(out));
    }
    CrossLogDerivedProfile& profile = response.profile;
    profile.output_pack_ms = watch.elapsed_ms();
    profile.returned_bytes = 4 * values;
    finish_profile(profile, whole);
    return response;
}

}  // namespace

// Runs the packed form. The request is taken by value because its bytes are freed midway, and the
// first entry that fails to decode ends the run without any output.
Result<CrossLogDerivedPackedResponse> run_crosslog_kernel(CrossLogDerivedPackedRequest request,
                                                          TimelineCacheSlot* cache_slot, std::string_view cache_key) {
    const OperationStopwatch whole;
    // 1. Decode.
    report_operation_progress("preparing-fleet-inputs");
    const OperationStopwatch watch;
    DecodedInputs decoded;
    decoded.logs.reserve(request.entries.size());
    decoded.input_bytes = request.packed_bytes.size();
    for (const CurrentLegEntryRequest& entry : request.entries) {
        if (auto added = decoded.add(entry, request.packed_bytes); !added) return err(std::move(added).error());
    }
    // The decoded logs hold their own copies: the request's columns are freed before the walk.
    std::vector<uint8_t>().swap(request.packed_bytes);
    const double decode_ms = watch.elapsed_ms();
    return pack_kernel_columns(run_decoded_crosslog_kernel(std::move(decoded), request, decode_ms, cache_slot, cache_key),
                               whole);
}

namespace {

Result<DecodedInputs> read_entry_columns(std::size_t count, const CrossLogEntryReader& read) {
    report_operation_progress("preparing-fleet-inputs");
    DecodedInputs decoded;
    decoded.logs.reserve(count);
    // Each entry is read, checked and moved into place before the next one is requested, so
    // unfinished inputs do not pile up.
    for (std::size_t k = 0; k < count; ++k) {
        Result<CrossLogEntryColumns> columns = read(k);
        if (!columns) return err(columns.error());
        for (const auto& [values, stored] : {std::pair{&columns->ts, columns->stored_ts}, std::pair{&columns->x, columns->stored_x},
                                             std::pair{&columns->y, columns->stored_y},
                                             std::pair{&columns->updistabs, columns->stored_updistabs}}) {
            // Counted before the columns are moved away below, at 8 bytes for each value of
            // whichever source is present.
            decoded.input_bytes += 8 * static_cast<uint64_t>(stored.empty() ? values->size() : stored.size());
        }
        // Values stored as f32 are also counted at 8 bytes each, so the figure tells how many
        // values came in and not how much memory they took.
        decoded.input_bytes += 8 * static_cast<uint64_t>(columns->stored_x_f32.size() + columns->stored_y_f32.size() +
                                                         columns->stored_updistabs_f32.size());
        for (const auto* series : {&columns->leg, &columns->leg_kind}) {
            if (*series) decoded.input_bytes += 4 * (*series)->rows.size() + 8 * (*series)->values.size();
        }
        auto log = take_crosslog_entry_columns(std::move(*columns));
        if (!log) return err(std::move(log).error());
        decoded.insert(std::move(*log));
    }
    return decoded;
}

}  // namespace

// Runs the columns form. The logs come from read, while the request supplies the id lists and
// settings; its own entries are not looked at.
Result<CrossLogColumnsResponse> run_crosslog_kernel_columns(CrossLogDerivedPackedRequest request, std::size_t count,
                                                            const CrossLogEntryReader& read,
                                                            TimelineCacheSlot* cache_slot,
                                                            std::string_view cache_key) {
    const OperationStopwatch whole;
    auto decoded = read_entry_columns(count, read);
    if (!decoded) return err(std::move(decoded).error());
    const double decode_ms = whole.elapsed_ms();
    return hand_over_kernel_columns(
        run_decoded_crosslog_kernel(std::move(*decoded), request, decode_ms, cache_slot, cache_key), whole);
}

namespace {

// Has no failure path: lengths and indexes were checked while decoding, and ids without a log are
// dropped. Pointers into decoded.logs are held from the second step to the end, so the vector must
// not grow or be reordered in here.
KernelColumns run_decoded_crosslog_kernel(DecodedInputs decoded, const CrossLogDerivedPackedRequest& request,
                                          double decode_ms, TimelineCacheSlot* cache_slot,
                                          std::string_view cache_key) {
    KernelColumns run;
    CrossLogDerivedProfile& profile = run.profile;
    profile.profiling_mode = request.detailed_profiling ? "detailed" : "summary";
    profile.input_bytes = decoded.input_bytes;
    profile.decode_entries_ms = decode_ms;
    // A missing, negative or non-finite limit falls back to the default. Zero is accepted and
    // leaves vmc empty, because no positive time step is within it.
    const double max_gap_ms = request.max_gap_ms && std::isfinite(*request.max_gap_ms) && *request.max_gap_ms >= 0
                                  ? *request.max_gap_ms
                                  : kDefaultMaxGapMs;
    std::vector<DecodedLog>& logs = decoded.logs;
    const std::unordered_map<std::string, std::size_t>& by_id = decoded.by_id;

    // 2. Log lists.
    OperationStopwatch watch;
    auto find_log = [&](const std::string& id) -> DecodedLog* {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : &logs[it->second];
    };
    const std::vector<std::string>& open_ids = request.open_log_ids;
    std::vector<std::string> comparison_ids;
    // Without a comparison list of its own, the request compares the open logs. Repeated ids stay
    // in this list and are removed only for the log pointers below.
    for (const std::string& id : request.cross_log_open_log_ids ? *request.cross_log_open_log_ids : open_ids) {
        if (find_log(id)) comparison_ids.push_back(id);
    }
    std::unordered_set<std::string> open_set(open_ids.begin(), open_ids.end());
    std::vector<const DecodedLog*> open_logs;  // distinct, in open-list order
    {
        std::unordered_set<std::string> seen;
        for (const std::string& id : open_ids) {
            if (const DecodedLog* log = find_log(id); log && seen.insert(id).second) open_logs.push_back(log);
        }
    }
    // boats are the compared logs that are also open, the only ones with segments and output
    // columns. With A and B open and B, C, B compared, comparison_logs holds B and C, and boats
    // holds B.
    std::vector<const DecodedLog*> comparison_logs, boats;
    {
        std::unordered_set<std::string> seen;
        for (const std::string& id : comparison_ids) {
            if (!seen.insert(id).second) continue;
            const DecodedLog* log = find_log(id);
            comparison_logs.push_back(log);
            if (open_set.contains(id)) boats.push_back(log);
        }
    }
    profile.request_setup_ms = watch.elapsed_ms();

    // 3. Fleet leg alignment.
    watch = OperationStopwatch();
    {
        std::vector<DecodedLog*> aligned;
        for (const DecodedLog* log : comparison_logs) {
            // Other logs keep the leg numbers they came with. The cast is allowed because the
            // pointers lead to elements of logs, which is not const.
            if (log->is_race_log && log->leg_kind) aligned.push_back(const_cast<DecodedLog*>(log));
        }
        // Has to come before the loop below, which releases the leg_at rows that the alignment
        // reads. kind_at is kept, since the segments and vmc still need it.
        align_fleet_current_leg(aligned);
        // The leg numbers stand for the rows' legs from here on: their sources are freed before
        // the outputs are allocated.
        for (DecodedLog& log : logs) {
            prepare_leg_numbers(log);
            log.leg_at.release();
            log.current_leg.release();
        }
    }
    profile.align_fleet_ms = watch.elapsed_ms();

    // 4. Segments and leg progress.
    report_operation_progress("calculating-fleet-legs");
    watch = OperationStopwatch();
    // Progress and vmc take their targets from the open logs alone. The comparison gets a separate
    // set, from the logs it compares.
    const FleetTargets open_targets_for_progress = crosslog_fleet_targets(open_logs);
    std::unordered_map<const DecodedLog*, LogSegments> segments;
    std::unordered_map<const DecodedLog*, OutputColumns>& columns = run.columns;
    for (const DecodedLog* log : open_logs) {
        segments.emplace(log, crosslog_leg_segments(*log));
        OutputColumns& c = columns[log];
        const std::size_t n = static_cast<std::size_t>(log->row_count);
        // NaN means "no value" in the outputs. The passes write only the rows they can calculate,
        // so the columns have to start out this way and at full length.
        for (std::vector<float>* v : {&c.toturn, &c.currentlegsailed, &c.vmc, &c.dtl, &c.ttl, &c.rank}) {
            v->assign(n, std::numeric_limits<float>::quiet_NaN());
        }
        crosslog_progress_columns(*log, segments[log], open_targets_for_progress, c);
    }
    profile.current_leg_ms = watch.elapsed_ms();

    // 5. Fleet targets of the comparison list and the fleet leg lengths.
    watch = OperationStopwatch();
    // The same logs in the same order give the same targets.
    const FleetTargets comparison_targets =
        comparison_logs == open_logs ? open_targets_for_progress : crosslog_fleet_targets(comparison_logs);
    std::vector<const LogSegments*> boat_segments;
    // Every boat is an open log, so its segments exist and this lookup adds nothing. Pointers to
    // unordered_map elements also survive later insertions.
    for (const DecodedLog* log : boats) boat_segments.push_back(&segments[log]);
    const auto leg_lengths = crosslog_fleet_leg_lengths(boats, boat_segments, comparison_targets);
    profile.fleet_leg_lengths_ms = watch.elapsed_ms();
    const FleetTargets& open_targets = open_targets_for_progress;

    // 6. Output records and vmc.
    report_operation_progress("calculating-fleet-comparisons");
    watch = OperationStopwatch();
    for (const DecodedLog* log : open_logs) crosslog_vmc(*log, open_targets, max_gap_ms, columns[log]);
    profile.output_init_ms = watch.elapsed_ms();

    // 7. Fleet comparison.
    std::vector<OutputColumns*> boat_outputs;
    // In the same order as boats, so position k in both means the same log. These pointers let the
    // comparison write into the output columns.
    for (const DecodedLog* log : boats) boat_outputs.push_back(&columns[log]);
    uint64_t total = 0;
    for (const DecodedLog* log : comparison_logs) total += log->row_count;
    // Counts the comparison list with its repeats, unlike the sample total, which takes each log
    // once.
    profile.open_logs = saturate_u32(comparison_ids.size());
    profile.total_samples = saturate_u32(total);
    const ComparisonInputs inputs{comparison_logs, boats,      boat_outputs,       comparison_ids,  comparison_targets,
                                  leg_lengths,     max_gap_ms, request.detailed_profiling, cache_slot, cache_key};
    // Up to this call dtl, ttl and rank hold nothing but NaN.
    run_fleet_comparison(inputs, profile);

    // The decoded columns are not read again: they are freed before the outputs are handed on.
    for (DecodedLog& log : logs) {
        // The columns are released before the owners are cleared, so no view is left pointing at
        // freed memory. log_id and row_count stay, because packing still reads them.
        for (DenseColumn* v : {&log.ts, &log.x, &log.y, &log.updistabs}) v->release();
        for (RowValues* v : {&log.leg_at, &log.kind_at, &log.current_leg, &log.leg_number}) v->release();
        log.stored_owners.clear();
        log.leg.reset();
        log.leg_kind.reset();
    }
    // Unlike open_logs this keeps repeated ids, so the response has one output for each listed id
    // that has a log.
    for (const std::string& id : open_ids) {
        if (const DecodedLog* log = find_log(id)) run.open_order.push_back(log);
    }
    // Moving a vector hands over its storage, so the log pointers in open_order and columns still
    // lead to the same elements.
    run.logs = std::move(logs);
    return run;
}

}  // namespace

// The packed form for callers without a timeline cache: the slot is null.
Result<CrossLogDerivedPackedResponse> compute_crosslog_derived_packed(CrossLogDerivedPackedRequest request) {
    return run_crosslog_kernel(std::move(request), nullptr, {});
}

// Writes the response without its packed bytes. The offsets in outputs refer to that buffer, so
// the caller has to pass both on together.
std::string crosslog_response_json_without_bytes(const CrossLogDerivedPackedResponse& response) {
    text::TextBuffer out;
    json::ObjectWriter object(out);
    json::write_member(object, "profile", response.profile);
    json::write_member(object, "transportMode", response.transport_mode);
    json::write_member(object, "parseMode", response.parse_mode);
    json::write_member(object, "outputs", response.outputs);
    object.close();
    return out.take();
}

// Takes the request as JSON text with its bytes alongside, and returns the response split in the
// same way. The bytes are copied in because the kernel frees its input midway, which it could not
// do with a borrowed span.
Result<CrossLogDirectResponse> compute_crosslog_derived_packed_direct(std::string_view request_json,
                                                                      std::span<const uint8_t> packed_bytes) {
    auto request = json::decode_text<CrossLogDerivedPackedRequest>(request_json);
    if (!request) return err(request.error().text());
    auto response = compute_crosslog_derived_packed(
        std::move(*request).with_packed_bytes(std::vector<uint8_t>(packed_bytes.begin(), packed_bytes.end())));
    if (!response) return err(std::move(response).error());
    CrossLogDirectResponse out;
    out.response_json = crosslog_response_json_without_bytes(*response);
    out.packed_bytes = std::move(response->packed_bytes);
    return out;
}

}  // namespace tillerwise::core::crosslog
