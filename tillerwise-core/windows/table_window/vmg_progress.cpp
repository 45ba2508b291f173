#include "windows/table_window/vmg_progress.hpp"

#include "base/whole_numbers.hpp"
#include "model/column_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// One span's columns, NaN where a row has no finite value (every row of a missing column).
struct VmgSpanColumns {
    std::vector<double> ts, x, y, seq, leg, kind, starboard;
};

void read_vmg_column(const ResidentMetricColumn* column, uint64_t start, uint64_t end, std::vector<double>& out) {
    out.assign(static_cast<std::size_t>(end - start), std::numeric_limits<double>::quiet_NaN());
    if (column != nullptr) read_column_values_or_nan(*column, start, out);
}

struct VmgColumns {
    const ResidentMetricColumn* ts;
    const ResidentMetricColumn* x;
    const ResidentMetricColumn* y;
    const ResidentMetricColumn* seq;
    const ResidentMetricColumn* leg;
    const ResidentMetricColumn* kind;
    const ResidentMetricColumn* starboard;
};

struct VmgAccumulator {
    VmgProgressStats stats;
    double progress_sum = 0;
    double seconds_sum = 0;
    double port_sum = 0;
    double starboard_sum = 0;
};

// Integer columns read as the value rounded half away from zero; invalid when not finite.
struct IntegerAt {
    bool valid = false;
    int64_t value = 0;
};

IntegerAt integer_at(const std::vector<double>& values, std::size_t i) {
    const double v = values[i];
    if (!std::isfinite(v)) return {};
    return {true, static_cast<int64_t>(std::clamp(std::round(v), -9.2e18, 9.2e18))};
}

bool same_integer(IntegerAt a, IntegerAt b) { return a.valid == b.valid && (!a.valid || a.value == b.value); }

// Rows i and j read as the same integer; equal values always do, so only others are rounded.
bool same_integer_at(const std::vector<double>& values, std::size_t i, std::size_t j) {
    return values[i] == values[j] || same_integer(integer_at(values, i), integer_at(values, j));
}

// The sequence continues from row i to row j: j's integer is i's plus one, or neither has one.
bool sequence_continues(const std::vector<double>& seq, std::size_t i, std::size_t j) {
    if (is_next_whole_number(seq[i], seq[j])) return true;
    const IntegerAt ps = integer_at(seq, i), ss = integer_at(seq, j);
    return ps.valid ? (ss.valid && ss.value == ps.value + 1) : !ss.valid;
}

const VmgMarkTarget* target_for(std::span<const VmgMarkTarget> targets, int64_t leg) {
    for (const VmgMarkTarget& t : targets) {
        if (t.leg == leg) return &t;  // the first target of the leg decides
    }
    return nullptr;
}

// Progress from row a to row b of the span: toward the mark for leg kinds 2 and 3 with a
// finite target, else along the wind axis (negated downwind). `exact` says which was used.
double run_progress(const VmgSpanColumns& c, std::size_t a, std::size_t b, IntegerAt leg, IntegerAt kind,
                    std::span<const VmgMarkTarget> targets, double sin_t, double cos_t, bool& exact) {
    double p = sin_t * (c.x[b] - c.x[a]) + cos_t * (c.y[b] - c.y[a]);
    exact = false;
    if (kind.valid && (kind.value == 2 || kind.value == 3) && leg.valid) {
        const VmgMarkTarget* target = target_for(targets, leg.value);
        if (target != nullptr && std::isfinite(target->x) && std::isfinite(target->y)) {
            exact = true;
            return std::hypot(c.x[a] - target->x, c.y[a] - target->y) - std::hypot(c.x[b] - target->x, c.y[b] - target->y);
        }
    }
    if (kind.valid && kind.value == -1) p = -p;
    return p;
}

void close_fragment(const VmgSpanColumns& c, std::size_t a, std::size_t b, std::span<const VmgMarkTarget> targets,
                    bool side_split, double sin_t, double cos_t, VmgAccumulator& acc) {
    const double duration = (c.ts[b] - c.ts[a]) / 1000.0;
    if (a == b || !std::isfinite(duration) || !(duration > 0)) {
        ++acc.stats.rejected_fragment_count;
        return;
    }
    const IntegerAt leg = integer_at(c.leg, a);
    const IntegerAt kind = integer_at(c.kind, a);
    if (kind.valid && kind.value == 0) return;
    bool exact = false;
    const double p = run_progress(c, a, b, leg, kind, targets, sin_t, cos_t, exact);
    if (exact) {
        ++acc.stats.exact_target_fragment_count;
    } else {
        ++acc.stats.wind_axis_fragment_count;
    }
    if (!std::isfinite(p)) {
        ++acc.stats.rejected_fragment_count;
        return;
    }
    ++acc.stats.eligible_fragment_count;
    acc.progress_sum += p;
    acc.seconds_sum += duration;
    if (!side_split) return;
    // Steps grouped into runs by the side of their later row; runs share boundary samples.
    std::size_t run_start = a;
    for (std::size_t i = a + 1; i <= b; ++i) {
        const bool starboard = c.starboard[i] == 1.0;
        const bool last = i == b || (c.starboard[i + 1] == 1.0) != starboard;
        if (!last) continue;
        bool ignored = false;
        const double rp = run_progress(c, run_start, i, leg, kind, targets, sin_t, cos_t, ignored);
        const double seconds = (c.ts[i] - c.ts[run_start]) / 1000.0;
        if (starboard) {
            acc.starboard_sum += rp;
            acc.stats.starboard_seconds += seconds;
        } else {
            acc.port_sum += rp;
            acc.stats.port_seconds += seconds;
        }
        run_start = i;
    }
}

// Every leg kind other than 0 read as 2, so that a fragment is measured against its leg's mark.
void read_kinds_as_mark_legs(std::vector<double>& kinds) {
    for (double& v : kinds) {
        if (std::isfinite(v)) v = std::round(v) == 0.0 ? 0.0 : 2.0;
    }
}

VmgProgressStats measure_progress_over(const ResidentLeanLog& log, const VmgColumns& columns,
                                       std::span<const RowRange> spans, std::span<const VmgMarkTarget> targets,
                                       bool side_split, double wind_degrees, bool kinds_as_mark_legs) {
    std::vector<RowRange> ordered;
    ordered.reserve(spans.size());
    for (RowRange span : spans) {
        span.end = std::min(span.end, log.length);
        if (span.start < span.end) ordered.push_back(span);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const RowRange& a, const RowRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    double theta = std::fmod(wind_degrees, 360.0);
    if (theta < 0) theta += 360.0;
    theta *= std::numbers::pi / 180.0;
    const double sin_t = std::sin(theta);
    const double cos_t = std::cos(theta);

    VmgAccumulator acc;
    VmgSpanColumns c;
    for (const RowRange& span : ordered) {
        read_vmg_column(columns.ts, span.start, span.end, c.ts);
        read_vmg_column(columns.x, span.start, span.end, c.x);
        read_vmg_column(columns.y, span.start, span.end, c.y);
        read_vmg_column(columns.seq, span.start, span.end, c.seq);
        read_vmg_column(columns.leg, span.start, span.end, c.leg);
        read_vmg_column(columns.kind, span.start, span.end, c.kind);
        if (kinds_as_mark_legs) read_kinds_as_mark_legs(c.kind);
        read_vmg_column(columns.starboard, span.start, span.end, c.starboard);
        c.starboard.push_back(std::numeric_limits<double>::quiet_NaN());  // a guard after the last row
        const std::size_t n = static_cast<std::size_t>(span.end - span.start);
        bool open = false;
        std::size_t first = 0, last = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool sample = std::isfinite(c.ts[i]) && std::isfinite(c.x[i]) && std::isfinite(c.y[i]);
            if (!sample) {
                if (open) close_fragment(c, first, last, targets, side_split, sin_t, cos_t, acc);
                open = false;
                continue;
            }
            if (open) {
                const bool continues = i == last + 1 && same_integer_at(c.leg, last, i) &&
                                       same_integer_at(c.kind, last, i) && sequence_continues(c.seq, last, i);
                if (continues) {
                    last = i;
                    continue;
                }
                close_fragment(c, first, last, targets, side_split, sin_t, cos_t, acc);
            }
            open = true;
            first = last = i;
        }
        if (open) close_fragment(c, first, last, targets, side_split, sin_t, cos_t, acc);
    }

    VmgProgressStats stats = acc.stats;
    stats.eligible_seconds = acc.seconds_sum;
    if (stats.eligible_fragment_count > 0 && acc.seconds_sum > 0) {
        stats.progress = acc.progress_sum;
        stats.vmg_knots = acc.progress_sum / acc.seconds_sum * kVmgKnotsPerMetrePerSecond;
    }
    if (stats.port_seconds > 0) {
        stats.port_progress = acc.port_sum;
        stats.port_vmg_knots = acc.port_sum / stats.port_seconds * kVmgKnotsPerMetrePerSecond;
    }
    if (stats.starboard_seconds > 0) {
        stats.starboard_progress = acc.starboard_sum;
        stats.starboard_vmg_knots = acc.starboard_sum / stats.starboard_seconds * kVmgKnotsPerMetrePerSecond;
    }
    return stats;
}

}  // namespace

VmgProgressStats measure_vmg_progress(const ResidentLeanLog& log, std::span<const RowRange> spans,
                                      std::span<const VmgMarkTarget> targets, bool side_split, double wind_degrees) {
    const VmgColumns columns{log.metric_by_key("ts"),  log.metric_by_key("x"),   log.metric_by_key("y"),
                             log.metric_by_key("seq"), log.metric_by_key("leg"), log.metric_by_key("leg_kind"),
                             side_split ? log.metric_by_key("starboard") : nullptr};
    return measure_progress_over(log, columns, spans, targets, side_split, wind_degrees, false);
}

VmgProgressStats measure_mark_progress(const ResidentLeanLog& log, std::span<const RowRange> spans,
                                       std::span<const VmgMarkTarget> targets, std::string_view leg_key,
                                       std::string_view leg_kind_key) {
    const VmgColumns columns{log.metric_by_key("ts"),  log.metric_by_key("x"),    log.metric_by_key("y"),
                             log.metric_by_key("seq"), log.metric_by_key(leg_key), log.metric_by_key(leg_kind_key),
                             nullptr};
    return measure_progress_over(log, columns, spans, targets, false, 0.0, true);
}

TableProgressDiagnostic progress_diagnostic_for_log(std::string_view log_id, const VmgProgressStats& stats) {
    TableProgressDiagnostic d;
    d.log_id = std::string(log_id);
    if (stats.exact_target_fragment_count > 0 && stats.wind_axis_fragment_count > 0) {
        d.source = "mixed_exact_target_and_wind_axis";
    } else if (stats.exact_target_fragment_count > 0) {
        d.source = "exact_target";
    } else if (stats.wind_axis_fragment_count > 0) {
        d.source = "wind_axis_fallback";
    } else if (stats.eligible_fragment_count > 0) {
        d.source = "endpoint_geometry";
    } else {
        d.source = "insufficient_geometry";
    }
    d.eligible_fragment_count = stats.eligible_fragment_count;
    d.eligible_seconds = stats.eligible_seconds;
    d.exact_target_fragment_count = stats.exact_target_fragment_count;
    d.wind_axis_fragment_count = stats.wind_axis_fragment_count;
    d.rejected_fragment_count = stats.rejected_fragment_count;
    return d;
}

}  // namespace tillerwise::core::windows
