/*
 * Turns the lat and lon columns of logs into local x and y columns around one origin shared by the
 * session. Data runs from compute_common_origin through build_local_projection, which only
 * calculates, to write_projected_columns, which fills the columns and stamps the logs. A log is
 * current when its stamp equals the session's projection_revision, so the stamp and the session's
 * revisions have to be kept in step. The handlers dereference log_handles unchecked and rely on a
 * validated request. ensure_open_projection decides whether work is needed and then sends
 * finalizeOpenProjection through the dispatcher.
 */
#include "edits/mutation_projection.hpp"

#include "base/saturating.hpp"
#include "edits/mutation_dispatch.hpp"
#include "edits/mutation_handlers.hpp"
#include "model/core_session.hpp"
#include "model/mutations/log_columns.hpp"
#include "model/mutations/session_editor.hpp"

#include <cmath>
#include <set>

namespace tillerwise::core::edits {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::CommonOrigin;
using portable_state::RevisionSnapshot;

// Both pointers are set or both are null. They point into the log's own columns, so they must not
// be kept across a change to that vector.
struct PositionColumns {
    const ResidentMetricColumn* lat = nullptr;
    const ResidentMetricColumn* lon = nullptr;
};

PositionColumns positions(const ResidentLeanLog& log) {
    auto lat = core_column_position(log, "lat");
    auto lon = core_column_position(log, "lon");
    if (!lat || !lon) return {};
    return {&log.columns[*lat], &log.columns[*lon]};
}

// Requires x and y as well because the writer fills existing columns and never adds them. The
// origin needs only lat and lon, so a log can count there and still be left out of the projection.
bool takes_part(const ResidentLeanLog& log) {
    return core_column_position(log, "lat") && core_column_position(log, "lon") && core_column_position(log, "x") &&
           core_column_position(log, "y");
}

// The value of a dense column at a row as f64, NaN where there is none.
double at_row(const ResidentMetricColumn& c, uint64_t row) {
    // A column shorter than its log reads as NaN past its end, so callers need just one isfinite
    // test for missing and invalid values alike.
    if (!c.values || row >= c.values->size()) return std::nan("");
    return c.values->at(row);
}

portable_state::SharedTypedBuffer f32_buffer(const std::vector<float>& v) {
    return std::make_shared<const TypedBuffer>(TypedBuffer::of(v));
}

}  // namespace

// Averages one position per log, so a long log weighs no more than a short one. First positions
// (50, 10) and (52, 14) give (51, 12). Unknown handles and logs without a finite pair are skipped,
// a repeated handle counts again, and no position at all gives nullopt.
std::optional<CommonOrigin> compute_common_origin(const CoreSession& session, const std::vector<uint64_t>& handles) {
    double lat_sum = 0;
    double lon_sum = 0;
    std::size_t n = 0;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log) continue;
        const PositionColumns p = positions(*log);
        if (!p.lat || !p.lon) continue;
        for (uint64_t row = 0; row < log->length; ++row) {
            const double lat = at_row(*p.lat, row);
            const double lon = at_row(*p.lon, row);
            if (std::isfinite(lat) && std::isfinite(lon)) {
                lat_sum += lat;
                lon_sum += lon;
                ++n;
                // Stops at the first row where both values are finite.
                break;
            }
        }
    }
    if (n == 0) return std::nullopt;
    return CommonOrigin{lat_sum / static_cast<double>(n), lon_sum / static_cast<double>(n)};
}

// Leaves the session untouched, so a caller can give up on an error with nothing to undo. The
// result can be shorter than the handle list, because logs that don't qualify are skipped.
Result<std::vector<LocalProjection>> build_local_projection(const CoreSession& session,
                                                            const std::vector<uint64_t>& handles,
                                                            const std::optional<CommonOrigin>& origin) {
    double east = 0;
    double north = 0;
    if (origin) {
        const double h = origin->lat;
        if (!std::isfinite(origin->lat) || !std::isfinite(origin->lon)) return err("projection origin is not finite");
        // Scales per degree at the origin's latitude, as polynomials in degrees. At latitude 0
        // only the constants remain, about 111301.97 for longitude and 110579.26 for latitude.
        east = 111301.967182595 + 5.5485277537 * h - 17.2385140059 * h * h + 0.0101182384 * h * h * h +
               0.0003121092 * h * h * h * h;
        north = 110579.25662316 - 1.4558127346 * h + 0.4601181791 * h * h - 0.0033668574 * h * h * h -
                4.87305676e-7 * h * h * h * h;
        // NaN would pass the comparisons with 1e-12, hence the separate finite tests. A scale near
        // zero would collapse the whole axis onto one value.
        if (!std::isfinite(east) || !std::isfinite(north) || std::fabs(east) <= 1e-12 || std::fabs(north) <= 1e-12) {
            return err("projection scale is not usable");
        }
    }
    std::vector<LocalProjection> out;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log || !takes_part(*log)) continue;
        const PositionColumns p = positions(*log);
        LocalProjection projection;
        // Keeps an index instead of a pointer, since the writer gets the logs as a mutable vector.
        // No log may be added, removed or moved in between.
        projection.log_position = static_cast<std::size_t>(log - session.logs().data());
        // Rows without a finite position keep this NaN, so row numbers still line up with the
        // source columns.
        projection.x.assign(log->length, std::nanf(""));
        projection.y.assign(log->length, std::nanf(""));
        for (uint64_t row = 0; row < log->length; ++row) {
            const double lat = at_row(*p.lat, row);
            const double lon = at_row(*p.lon, row);
            if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
            // The origin is missed only once a finite position turns up; a log with none projects
            // to all NaN without one.
            if (!origin) return err("projection needs an origin");
            // Subtracts in double and narrows last, which keeps small offsets that float degrees
            // would lose. With the origin at latitude 0, 0.001 degrees east gives about 111.30.
            projection.x[row] = static_cast<float>(east * (lon - origin->lon));
            projection.y[row] = static_cast<float>(north * (lat - origin->lat));
        }
        out.push_back(std::move(projection));
    }
    return out;
}

// Stamps the logs but leaves the session's own revisions to the caller, who must bump them to
// match. Ids come back in the order of the projections.
std::vector<std::string> write_projected_columns(std::vector<ResidentLeanLog>& logs,
                                                 std::vector<LocalProjection> projections, uint64_t stamp) {
    std::vector<std::string> ids;
    for (LocalProjection& p : projections) {
        ResidentLeanLog& log = logs[p.log_position];
        for (auto [name, values] : {std::pair<const char*, std::vector<float>*>{"x", &p.x}, {"y", &p.y}}) {
            auto position = core_column_position(log, name);
            if (!position) continue;
            ResidentMetricColumn& column = log.columns[*position];
            column.storage_mode = StorageMode::dense;
            // The new buffer holds one value per row, NaN rows included, so the count is the full
            // log length.
            column.sample_count = log.length;
            column.install_buffers(f32_buffer(*values), nullptr, nullptr);
        }
        log.revisions.projection_revision = stamp;
        ids.push_back(log.log_id);
    }
    return ids;
}

MutationResult recompute_common_origin(CoreSession& session, const CoreSessionMutationRequest& request) {
    const RevisionSnapshot before = session.revisions();
    const auto origin = compute_common_origin(session, *request.log_handles);
    auto& stored = SessionEditor::common_origin(session);
    // Must be evaluated before the assignment below, which overwrites the stored origin through
    // the reference. Two missing origins count as equal, and so do coordinates that differ by at
    // most 1e-12.
    const bool same = (!stored && !origin) || (stored && origin && std::fabs(stored->lat - origin->lat) <= 1e-12 &&
                                               std::fabs(stored->lon - origin->lon) <= 1e-12);
    stored = origin;
    if (same) return MutationResult::unchanged("recomputeCommonOrigin", before);
    // Moves only modelRevision, because no column has been rewritten yet; reconcile_projection
    // makes up for that where needed.
    bump_revisions(session.revisions_mut(), {"modelRevision"});
    return MutationResult::applied("recomputeCommonOrigin", before, session.revisions(), {}, {});
}

MutationResult reproject_logs(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "reprojectLogs";
    const RevisionSnapshot before = session.revisions();
    const auto not_available = [&] {
        return MutationResult::not_applied(std::string(command), before, "", "", "projection_not_available");
    };
    if (request.log_handles->empty()) return not_available();
    auto projection = build_local_projection(session, *request.log_handles, session.common_origin());
    // An empty projection means that none of the named logs qualified, and is reported like a
    // failed one.
    if (!projection || projection->empty()) return not_available();
    // The logs receive the revision that the session is about to reach: with 4 before, they are
    // stamped 5 and the bump below has to arrive at the same number.
    uint64_t stamp = before.projection_revision;
    saturating_increment(stamp);
    std::vector<std::string> ids = write_projected_columns(SessionEditor::logs(session), std::move(*projection), stamp);
    bump_revisions(session.revisions_mut(), {"modelRevision", "projectionRevision"});
    ChangedKeys keys;
    keys.columns = {"x", "y"};
    return MutationResult::applied(std::string(command), before, session.revisions(), std::move(ids), std::move(keys));
}

MutationResult reconcile_projection(CoreSession& session, const CoreSessionMutationRequest& request) {
    const RevisionSnapshot before = session.revisions();
    const MutationResult a = recompute_common_origin(session, request);
    // Has to follow the recomputation, since it reads the origin stored there.
    MutationResult b = reproject_logs(session, request);
    if (!a.changed && !b.changed) return MutationResult::unchanged("reconcileProjection", before);
    // The origin moved but no columns followed, so the revision moves on alone and logs stamped
    // with the old one stop counting as current. When b changed, reproject_logs has already bumped
    // it.
    if (a.changed && !b.changed) bump_revisions(session.revisions_mut(), {"projectionRevision"});
    return MutationResult::applied("reconcileProjection", before, session.revisions(),
                                   b.changed ? std::move(b.changed_log_ids) : std::vector<std::string>{},
                                   b.changed ? std::move(b.changed_keys) : ChangedKeys{});
}

// Projects newly opened logs either into the frame the other logs already use or, when there are
// no others, into a new one. Every refusal comes before the first write.
MutationResult finalize_open_projection(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "finalizeOpenProjection";
    const RevisionSnapshot before = session.revisions();
    const auto refuse = [&](const char* code) {
        return MutationResult::not_applied(std::string(command), before, "", "", code);
    };
    const std::vector<uint64_t>& handles = *request.log_handles;
    if (handles.empty()) return refuse("projection_not_available");
    for (uint64_t h : handles) {
        if (!session.log(h)) return refuse("projection_not_available");
    }
    const std::set<uint64_t> named(handles.begin(), handles.end());
    const uint64_t p = before.projection_revision;
    bool others = false;
    bool others_current = true;
    // Looks at the logs outside the request. The separate flag is needed because others_current
    // also stays true when there are none.
    for (const ResidentLeanLog& log : session.logs()) {
        if (named.count(log.log_handle)) continue;
        others = true;
        if (log.revisions.projection_revision != p) others_current = false;
    }
    std::optional<portable_state::CommonOrigin> origin;
    uint64_t stamp = p;
    bool new_origin = false;
    if (p != 0 && others && session.common_origin() && others_current) {
        // Joins the existing frame with its origin and stamp. If p is 3 and the others are stamped
        // 3, the new logs get 3 too and projectionRevision stays put, so the others remain
        // current.
        origin = session.common_origin();
    } else if (others) {
        // A new origin here would leave the unnamed logs with coordinates from another frame, as
        // this command rewrites only the named ones.
        return refuse("projection_baseline_stale");
    } else {
        origin = compute_common_origin(session, handles);
        saturating_increment(stamp);
        new_origin = true;
    }
    auto projection = build_local_projection(session, handles, origin);
    // Fewer projections than handles means that some log lacks a required column.
    if (!projection || projection->size() < handles.size()) return refuse("projection_not_available");
    // Stored only now, so that a failed projection leaves the old origin in place.
    if (new_origin) SessionEditor::common_origin(session) = origin;
    std::vector<std::string> ids = write_projected_columns(SessionEditor::logs(session), std::move(*projection), stamp);
    std::vector<std::string_view> names = {"modelRevision"};
    if (new_origin) names.push_back("projectionRevision");
    bump_revisions(session.revisions_mut(), names);
    ChangedKeys keys;
    keys.columns = {"x", "y"};
    return MutationResult::applied(std::string(command), before, session.revisions(), std::move(ids), std::move(keys));
}

// Returns OpenProjectionCurrent when nothing needs doing, the mutation result after a projection,
// or diagnostics when it failed or reported something.
std::variant<OpenProjectionCurrent, MutationResult, SessionDiagnostics> ensure_open_projection(CoreSession& session) {
    const std::vector<uint64_t>& open = session.handle_order();
    if (open.empty()) return OpenProjectionCurrent{};
    bool all_projected = true;
    // At revision 0 a log stamped 0 would match without ever having been projected, so 0 doesn't
    // count.
    bool all_stamped = session.revisions().projection_revision != 0;
    for (uint64_t handle : open) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log) {
            all_projected = false;
            all_stamped = false;
            break;
        }
        if (log->revisions.projection_revision != session.revisions().projection_revision) all_stamped = false;
        auto x = core_column_position(*log, "x");
        auto y = core_column_position(*log, "y");
        bool finite = false;
        if (x && y) {
            // One row with finite x and y is enough to regard the log as projected.
            for (uint64_t row = 0; row < log->length && !finite; ++row) {
                finite = std::isfinite(at_row(log->columns[*x], row)) && std::isfinite(at_row(log->columns[*y], row));
            }
        }
        if (!finite) all_projected = false;
    }
    // Either sign suffices. Logs without any finite position never show finite x and y, but their
    // matching stamps keep them from being projected again on each call.
    if (all_projected || all_stamped) return OpenProjectionCurrent{};
    CoreSessionMutationRequest request;
    request.command = "finalizeOpenProjection";
    request.log_handles = open;
    auto outcome = dispatch_mutation(session, request, nullptr);
    if (!outcome) return std::move(outcome).error();
    // Diagnostics inside a successful outcome are passed on as warnings, and the mutation result
    // itself is then dropped.
    if (!outcome->diagnostics.empty()) {
        SessionDiagnostics out;
        for (const MutationDiagnostic& d : outcome->diagnostics) out.push_back(SessionDiagnostic::warning(d.code, d.message));
        return out;
    }
    return std::move(*outcome);
}

}  // namespace tillerwise::core::edits
