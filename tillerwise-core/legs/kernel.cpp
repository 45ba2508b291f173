/*
 * Cuts the rows of one log into numbered legs and gives each leg a kind. leg_kernel picks one of
 * three paths: leg numbers supplied with the rows, a course-based cut when a race type is set, or
 * a plain cut at the change points. The first and last write into a copy of the hints and then
 * pass through run_kind_pass, which settles one kind per run of equal numbers; the course path
 * returns finished columns. The race type tests steer the course path, and the fleet-aligned
 * numbering works apart from all this, on kinds alone.
 */
#include "legs/kernel.hpp"

#include "legs/numbers.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::legs {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One hour in milliseconds, allowed on either side of the log's own time span.
constexpr double kRaceStartSlackMs = 3600000.0;
constexpr double kChangeEpsilon = 1e-9;

// Zero, tiny and non-finite entries are no change; the sign of a change plays no part.
bool is_change_point(double v) { return std::isfinite(v) && std::fabs(v) > kChangeEpsilon; }

// Tells whether the race start may be used at all. A log spanning 10000000 to 12000000 ms accepts
// starts from 6400000 to 15600000. The paths dereference race_start_ms only after this returned
// true.
bool race_start_counts(const LegKernelInput& in) {
    if (!in.race_start_ms || !std::isfinite(*in.race_start_ms)) return false;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (double t : in.ts) {
        if (!std::isfinite(t)) continue;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    // Without a single finite timestamp lo is still +infinity and hi -infinity, so there is no
    // span to test against.
    if (!(lo <= hi)) return false;
    const double start = *in.race_start_ms;
    return start >= lo - kRaceStartSlackMs && start <= hi + kRaceStartSlackMs;
}

// A stretch of rows, both ends inclusive, with the sign of its direction.
struct Segment {
    std::size_t s = 0;
    std::size_t e = 0;
    double kind = 0.0;
};

// out.upwindleg must already hold the copied hints, because it is written by index here. A row
// whose supplied number is not finite keeps its hint and stays NaN in the other two columns.
void source_leg_path(const LegKernelInput& in, bool start_counts, LegKernelOutput& out) {
    const std::size_t m = std::min({in.upwindleg.size(), in.ts.size(), in.sail_gp_legs.size()});
    out.leg.assign(m, kNaN);
    out.leg_kind.assign(m, kNaN);
    const double start = start_counts ? *in.race_start_ms : 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double v = in.sail_gp_legs[i];
        if (!std::isfinite(v)) continue;
        // Negative numbers count as 0. Adding 0.0 turns a negative zero left by the rounding into
        // a plain zero.
        const double L = std::max(round_half_away(v), 0.0) + 0.0;
        out.leg[i] = L;
        const double t = in.ts[i];
        // Rows before the start become prestart whatever their number says; a row without a finite
        // timestamp keeps its supplied leg.
        if (L == 0.0 || (start_counts && std::isfinite(t) && t < start)) {
            out.leg[i] = 0.0;
            out.leg_kind[i] = kKindPrestart;
            out.upwindleg[i] = 0.0;
        } else if (L == 1.0) {
            out.leg_kind[i] = kKindReach;
            out.upwindleg[i] = kKindReach;
        } else {
            // From 2 on the parity decides: leg 2 is downwind, leg 3 upwind, leg 4 downwind.
            const double k = std::fmod(L, 2.0) != 0.0 ? kKindUpwind : kKindDownwind;
            out.leg_kind[i] = k;
            out.upwindleg[i] = k;
        }
    }
}

// Segments [first, m-1] cut at the change points among first+1 .. m-1.
template <typename Fn>
void for_each_change_segment(const std::vector<double>& changes, std::size_t first, std::size_t m, Fn&& fn) {
    // Needs first < m, since m - 1 would wrap for an empty range. The ranges are inclusive and
    // leave no gap: with first 0, m 6 and changes at rows 2 and 4, fn sees 0..1, 2..3 and 4..5.
    // When changes is short, the last segment runs on to m - 1.
    std::size_t s = first;
    const std::size_t limit = std::min(m, changes.size());
    for (std::size_t i = first + 1; i < limit; ++i) {
        if (!is_change_point(changes[i])) continue;
        fn(s, i - 1);
        s = i;
    }
    fn(s, m - 1);
}

// Only the two end rows are compared. Equal ends count as upwind, and a non-finite end gives NaN.
double trend(const std::vector<double>& up, std::size_t s, std::size_t e) {
    const double a = up[s];
    const double b = up[e];
    if (!std::isfinite(a) || !std::isfinite(b)) return kNaN;
    return b < a ? -1.0 : 1.0;
}

// Each segment becomes a leg of its own, numbered from 1, with no minimum length and no prestart.
// A NaN trend is also written over the hints, so run_kind_pass finds neither votes nor a trend
// there and settles on upwind.
void change_point_path(const LegKernelInput& in, LegKernelOutput& out) {
    const std::size_t m =
        std::min({in.ts.size(), in.updistabs.size(), in.updistabs_changes.size(), in.upwindleg.size()});
    out.leg.assign(m, kNaN);
    out.leg_kind.assign(m, kNaN);
    if (m == 0) return;
    double number = 0.0;
    for_each_change_segment(in.updistabs_changes, 0, m, [&](std::size_t s, std::size_t e) {
        number += 1.0;
        const double d = trend(in.updistabs, s, e);
        for (std::size_t i = s; i <= e; ++i) {
            out.leg[i] = number;
            out.leg_kind[i] = d;
            out.upwindleg[i] = d;
        }
    });
}

// A tie, including a range with no finite hint, carries on the previous direction: one positive
// and one negative hint after a downwind segment give -1.
double hint_vote_kind(const std::vector<double>& hints, std::size_t s, std::size_t e, double previous) {
    std::size_t up = 0;
    std::size_t down = 0;
    for (std::size_t i = s; i <= e; ++i) {
        const double h = hints[i];
        if (!std::isfinite(h)) continue;
        if (h > 0.0) ++up;
        else if (h < 0.0) ++down;
    }
    if (up > down) return 1.0;
    if (down > up) return -1.0;
    return previous > 0.0 ? 1.0 : -1.0;
}

// The outputs are written in one pass, leg by leg; the run pass that follows the other paths
// would give every leg the kind it already has (its hints all carry that kind), so it is left out.
// With `spare` (the input itself, given up by the caller) the output is written into its
// updistabs, changes and hint buffers once they are read: no fresh memory for three row columns.
void course_path(const LegKernelInput& in, bool start_counts, LegKernelOutput& out, LegKernelInput* spare) {
    const std::size_t n = in.upwindleg.size();
    const std::size_t m = std::min({n, in.updistabs.size(), in.ts.size()});
    // f becomes the first row of the race. The scan also stops at a row without a finite
    // timestamp, which then counts as racing.
    std::size_t f = 0;
    if (start_counts) {
        const double start = *in.race_start_ms;
        while (f < m && std::isfinite(in.ts[f]) && in.ts[f] < start) ++f;
        if (f == m) f = 0;  // every row before the start: the whole log is race
    }
    // f was reset above, so this holds only when m is 0. The leg columns stay empty and the hints
    // pass through unchanged.
    if (f >= m) {
        out.upwindleg = spare != nullptr ? std::move(spare->upwindleg) : in.upwindleg;
        return;
    }

    std::vector<Segment> segments;
    const std::vector<double>& up = in.updistabs;
    // These courses are cut where updistabs_changes marks a turn; any other race type is cut where
    // the hint changes sign.
    if (is_windward_leeward_course(in.race_type) || is_reaching_start_course(in.race_type)) {
        for_each_change_segment(in.updistabs_changes, f, m, [&](std::size_t s, std::size_t e) {
            // The first segment after the start is taken as upwind without looking at its data.
            double kind = 1.0;
            if (!segments.empty()) {
                if (std::isfinite(up[s]) && std::isfinite(up[e]) && std::fabs(up[e] - up[s]) > kChangeEpsilon) {
                    kind = up[e] < up[s] ? -1.0 : 1.0;
                } else {
                    // With no measurable movement between the ends the hints vote, and the segment
                    // just before, not yet merged with others, breaks a tie.
                    kind = hint_vote_kind(in.upwindleg, s, e, segments.back().kind);
                }
            }
            segments.push_back({s, e, kind});
        });
    } else {
        // Zero and NaN hints fall on the downwind side, because only a value above 0 counts as
        // upwind.
        auto sign = [&](std::size_t i) { return in.upwindleg[i] > 0.0 ? 1.0 : -1.0; };
        std::size_t s = f;
        double current = sign(f);
        for (std::size_t i = f + 1; i < m; ++i) {
            const double k = sign(i);
            if (k == current) continue;
            segments.push_back({s, i - 1, current});
            s = i;
            current = k;
        }
        segments.push_back({s, m - 1, current});
    }

    // Unset limits, meaning zero or non-finite, fall back to 200 m and 12 s, and small ones are
    // raised: a distance of 5 becomes 20, a time of 5000 becomes 12000.
    const double D = std::isfinite(in.min_leg_dist_m) && in.min_leg_dist_m != 0.0
                         ? std::max(in.min_leg_dist_m, 20.0) : 200.0;
    const double T = std::isfinite(in.min_leg_change_ms) && in.min_leg_change_ms != 0.0
                         ? std::max(in.min_leg_change_ms, 12000.0) : 12000.0;

    // A segment opens a new leg only if it is long enough in distance and time and turns away from
    // the last kept leg. With D at 200, 600 m upwind, 50 m downwind and 300 m upwind end up as one
    // upwind leg: the short segment is absorbed, and the third has the kind of the leg it follows.
    std::vector<Segment> legs;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& seg = segments[k];
        const double t0 = in.ts[seg.s];
        const double t1 = in.ts[seg.e];
        // Missing or backward times give 0, which is below T, so such a segment cannot open a new
        // leg.
        const double duration = std::isfinite(t0) && std::isfinite(t1) ? std::max(t1 - t0, 0.0) : 0.0;
        double distance = 0.0;
        if (k > 0 && seg.s != seg.e && duration >= T) {
            // The sum stops once it reaches D, as it is only compared with D afterwards.
            for (std::size_t j = seg.s + 1; j <= seg.e && distance < D; ++j) {
                const double a = up[j - 1];
                const double b = up[j];
                // Progress in the segment's direction adds up and steps back count as 0, not as a
                // loss. Downwind over 100, 90, 95, 80 gives 10 + 0 + 15 = 25.
                if (std::isfinite(a) && std::isfinite(b)) distance += std::max(seg.kind * (b - a), 0.0);
            }
        }
        if (k == 0) {
            legs.push_back(seg);
        } else if (distance < D || duration < T || seg.kind == legs.back().kind) {
            // Stretching the last leg keeps the legs contiguous from f to m - 1, which the fills
            // below depend on.
            legs.back().e = seg.e;
        } else {
            legs.push_back(seg);
        }
    }

    // The caller passes the input itself as spare, so in and up name the very buffers moved here.
    // Nothing may read them from this point on; f, m and legs carry all that is still needed.
    if (spare != nullptr) {
        // The hints past row m stay as the output's tail.
        out.leg = std::move(spare->updistabs_changes);
        out.leg_kind = std::move(spare->updistabs);
        out.upwindleg = std::move(spare->upwindleg);
        // The changes buffer may be shorter or longer than m. Rows gained or kept here are all
        // overwritten, because the prestart rows and the legs together fill exactly m.
        out.leg.resize(m);
        out.leg_kind.resize(m);
        std::fill_n(out.leg.begin(), f, 0.0);
        std::fill_n(out.leg_kind.begin(), f, kKindPrestart);
        std::fill_n(out.upwindleg.begin(), f, 0.0);
        std::size_t at = f;
        double number = 0.0;
        for (const Segment& leg : legs) {
            number += 1.0;
            const std::size_t rows = leg.e - leg.s + 1;
            std::fill_n(out.leg.begin() + static_cast<std::ptrdiff_t>(at), rows, number);
            std::fill_n(out.leg_kind.begin() + static_cast<std::ptrdiff_t>(at), rows, leg.kind > 0.0 ? 1.0 : -1.0);
            std::fill_n(out.upwindleg.begin() + static_cast<std::ptrdiff_t>(at), rows, leg.kind);
            at += rows;
        }
        return;
    }
    out.leg.reserve(m);
    out.leg_kind.reserve(m);
    out.upwindleg.reserve(n);
    out.leg.assign(f, 0.0);
    out.leg_kind.assign(f, kKindPrestart);
    out.upwindleg.assign(f, 0.0);
    double number = 0.0;
    for (const Segment& leg : legs) {
        number += 1.0;
        const std::size_t rows = leg.e - leg.s + 1;
        out.leg.insert(out.leg.end(), rows, number);
        out.leg_kind.insert(out.leg_kind.end(), rows, leg.kind > 0.0 ? 1.0 : -1.0);
        out.upwindleg.insert(out.upwindleg.end(), rows, leg.kind);
    }
    // The hint column keeps its full n rows, while the two leg columns end at m.
    out.upwindleg.insert(out.upwindleg.end(), in.upwindleg.begin() + static_cast<std::ptrdiff_t>(m), in.upwindleg.end());
}

}  // namespace

// Reach wins a tie with either side, and up wins a tie with down: 2 reach, 2 up and 1 down give
// reach, 1 up and 1 down give upwind.
double classify_leg_run(const std::vector<double>& hints, const std::vector<double>& up, std::size_t s, std::size_t e,
                        double L) {
    if (L <= 0.0) return kKindPrestart;
    std::size_t reach = 0, ups = 0, downs = 0;
    for (std::size_t i = s; i <= e; ++i) {
        // Either series may end before row e; rows past its end count as missing.
        const double h = i < hints.size() ? hints[i] : std::nan("");
        if (!std::isfinite(h)) continue;
        // A hint that rounds to 0 casts no vote, and a positive one other than 2 counts as up.
        const double r = round_half_away(h);
        if (r == 2.0) ++reach;
        else if (r > 0.0) ++ups;
        else if (r < 0.0) ++downs;
    }
    if (reach > 0 && reach >= ups && reach >= downs) return kKindReach;
    if (ups > 0 || downs > 0) return ups < downs ? kKindDownwind : kKindUpwind;
    const double a = s < up.size() ? up[s] : std::nan("");
    const double b = e < up.size() ? up[e] : std::nan("");
    if (std::isfinite(a) && std::isfinite(b)) return b < a ? kKindDownwind : kKindUpwind;
    return kKindUpwind;
}

namespace {

// Replaces the kinds set by the path with one kind per run. It votes on out.upwindleg, so it sees
// the hints the path has written, not the input's.
void run_kind_pass(const LegKernelInput& in, LegKernelOutput& out) {
    const std::size_t p = std::min({out.leg.size(), out.leg_kind.size(), in.upwindleg.size(), in.updistabs.size()});
    std::size_t i = 0;
    while (i < p) {
        // Rows without a leg number keep their NaN kind and end a run.
        if (!std::isfinite(out.leg[i])) {
            ++i;
            continue;
        }
        const double L = round_half_away(out.leg[i]);
        std::size_t e = i;
        while (e + 1 < p && std::isfinite(out.leg[e + 1]) && round_half_away(out.leg[e + 1]) == L) ++e;
        const double kind = classify_leg_run(out.upwindleg, in.updistabs, i, e, L);
        std::fill(out.leg_kind.begin() + static_cast<std::ptrdiff_t>(i),
                  out.leg_kind.begin() + static_cast<std::ptrdiff_t>(e + 1), kind);
        i = e + 1;
    }
}

// Splits at Unicode white space, drops empty pieces and joins with single spaces.
std::string collapse_unicode_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        // Bytes that do not decode are copied as they are. Leading white space sets no pending
        // space, and trailing white space never gets one written.
        if (cp != text::kInvalidCodePoint && text::is_unicode_whitespace(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(begin, pos - begin));
    }
    return out;
}

}  // namespace

std::string normalize_race_type(std::string_view text) {
    std::string lowered = text::to_lower_unicode(text::trim_unicode_whitespace(text));
    if (lowered == "fleet race") return "ww/lw";
    return lowered;
}

// "WW/LW_Offset" becomes "ww/lw offset" and passes; a longer name that merely contains one of the
// three does not.
bool is_windward_leeward_course(std::string_view text) {
    std::string t = normalize_race_type(text);
    std::replace(t.begin(), t.end(), '-', ' ');
    std::replace(t.begin(), t.end(), '_', ' ');
    const std::string c = collapse_unicode_whitespace(t);
    return c == "outer/inner loop" || c == "ww/lw offset" || c == "ww/lw";
}

bool is_reaching_start_course(std::string_view text) {
    return text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(text), "ww/lw reaching start");
}

std::string_view default_offset_leg_mode() { return "auto"; }

namespace {

LegKernelOutput leg_kernel(const LegKernelInput& input, LegKernelInput* spare) {
    LegKernelOutput out;
    // Supplied leg numbers take precedence over the race type, but need both flags set and at
    // least one row.
    const bool use_source = input.sail_gp_source && input.use_sail_gp_source_legs && !input.sail_gp_legs.empty();
    if (!use_source && !input.race_type.empty()) {
        course_path(input, race_start_counts(input), out, spare);
        return out;
    }
    // The remaining paths overwrite hints row by row, so the copy has to come first. Rows they
    // skip keep the input's hint.
    out.upwindleg = input.upwindleg;
    if (use_source) {
        source_leg_path(input, race_start_counts(input), out);
    } else {
        change_point_path(input, out);
    }
    run_kind_pass(input, out);
    return out;
}

}  // namespace

LegKernelOutput calculate_legs(const LegKernelInput& input) { return leg_kernel(input, nullptr); }

// Only the course path makes use of the spare buffers; on the other paths the input is left
// intact.
LegKernelOutput calculate_legs(LegKernelInput&& input) { return leg_kernel(input, &input); }

// Kinds 1, -1, 1, -1 with visit 1 named give 1, 3, 4, 5; with no visit named they give 1, 2, 3, 4.
std::vector<double> build_fleet_aligned_leg_numbers(const std::vector<double>& kinds,
                                                    const std::vector<uint64_t>& windward_visit_ordinals) {
    std::vector<uint64_t> set = windward_visit_ordinals;
    // binary_search below needs the ordinals in ascending order.
    std::sort(set.begin(), set.end());
    std::vector<double> out(kinds.size(), kNaN);
    double p = kNaN;
    double L = 0.0;
    uint64_t u = 0;
    double last_raw = kNaN;  // the last finite value and the number it was given
    double last_out = 0.0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const double v = kinds[i];
        // NaN equals nothing, so the initial last_raw never matches. Missing rows stay NaN without
        // ending the run around them.
        if (v == last_raw) {  // a run of one code keeps its number
            out[i] = last_out;
            continue;
        }
        if (!std::isfinite(v)) continue;
        last_raw = v;
        const double k = round_half_away(v) + 0.0;
        // Prestart clears the previous kind, so the next leg starts again at 1, but the count of
        // windward visits in u goes on.
        if (k == 0.0) {
            out[i] = last_out = 0.0;
            p = 0.0;
            continue;
        }
        if (k != p) {
            if (p == 1.0) {
                // u counts the upwind legs that turn into another leg, from 1, and is matched
                // against the named ordinals.
                ++u;
                L += (k == -1.0 && std::binary_search(set.begin(), set.end(), u)) ? 2.0 : 1.0;
            } else if (std::isnan(p) || p == 0.0) {
                L = 1.0;
            } else {
                L += 1.0;
            }
            p = k;
        }
        out[i] = last_out = L;
    }
    return out;
}

}  // namespace tillerwise::core::legs
