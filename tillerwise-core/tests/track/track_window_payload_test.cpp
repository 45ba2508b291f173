/*
 * Drives TrackWindowStore::prepare_window_payload with small synthetic logs and checks the
 * payload, refusal or superseded outcome that comes back. A typical test registers the logs
 * through Fixture, edits base_request, and opens the outcome with ready or codes. Point data
 * arrives as one run of packed bytes, which column_values and level_rows turn back into typed
 * columns so they can be compared with the source rows. The store keeps state between calls, such
 * as its sources, its cancel bound and its colour ranks, so some tests send several requests to
 * one store in a set order. The TrackWindowFrame tests call the camera, grid, level and map tile
 * functions directly and need no store.
 */
#include "json/record.hpp"
#include "track/packed_columns.hpp"
#include "track_source_fixture.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/payload_json.hpp"
#include "windows/track_window/window_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::track::window {
namespace {

using testing::track_source;
using testing::TrackLogRows;
using testing::zigzag_log;

// The smallest request the store accepts; tests change single fields of it, so a refusal can be
// traced to that change. The contract name and version must be filled in, and the generation must
// not lie below the store's cancel bound.
TrackWindowRequest base_request() {
    TrackWindowRequest r;
    r.contractName = std::string(kTrackWindowRequestContractName);
    r.contractVersion = kTrackWindowRequestContractVersion;
    r.viewport = {1000, 700, 1};
    r.generation = 1;
    return r;
}

// Row i gets the metric value value_step * i, so a packed value tells which source row it came
// from: with the default step, row 10 holds 5.0. Value and colour share one vector here, and a
// test that needs different colours replaces colorMetric afterwards.
TrackWindowSceneLog scene_log(const TrackLogRows& rows, float value_step = 0.5f) {
    TrackWindowSceneLog log;
    log.identity.logId = rows.id;
    log.identity.teamName = "Team " + rows.id;
    log.identity.title = rows.id;
    log.rowCount = rows.x.size();
    // Ranges are flat start, end pairs with the end excluded, so 300 rows give 0, 300. The
    // selection starts out equal to the filter.
    log.filterRanges = {0, static_cast<uint32_t>(rows.x.size())};
    log.selectedRanges = log.filterRanges;
    auto values = std::make_shared<std::vector<float>>();
    for (std::size_t i = 0; i < rows.x.size(); ++i) values->push_back(value_step * static_cast<float>(i));
    log.valueMetric = values;
    log.colorMetric = values;
    log.valuesAlongTrackMetric = std::make_shared<const std::vector<float>>();
    return log;
}

// Pairs a store with a scene context built from the same logs, in the same order. Tests may edit
// the context between requests, since it is passed to every prepare call instead of being held by
// the store.
struct Fixture {
    TrackWindowStore store;
    TrackWindowSceneContext context;
    explicit Fixture(const std::vector<TrackLogRows>& logs) {
        EXPECT_TRUE(store.replace_sources(track_source(logs)));
        for (const TrackLogRows& rows : logs) context.logs.push_back(scene_log(rows));
        // The revisions a request is compared with. base_request leaves its own at their defaults
        // and is accepted; sending 6 for the session is refused as stale.
        context.sessionRevision = 7;
        context.selectionRevision = 3;
    }
};

// Unwraps an outcome that must hold a payload. ADD_FAILURE records the first refusal code but does
// not stop, so it is the std::get that ends the test, by throwing when the variant holds a refusal
// or a superseded answer.
TrackWindowPayloadResult ready(TrackWindowPayloadOutcome outcome) {
    if (auto* refused = std::get_if<diagnostics::SessionDiagnostics>(&outcome.value)) {
        // The list may be empty, and front on an empty list is undefined, hence the plain word as
        // a fallback.
        ADD_FAILURE() << (refused->empty() ? "refused" : refused->front().code);
    }
    return std::get<TrackWindowPayloadResult>(std::move(outcome.value));
}

// Copies one packed column into a typed vector. length counts elements while offset and byteLength
// count bytes, so 300 floats must take 1200 bytes. T has to match the type the column was written
// with, because only the size is checked.
template <typename T>
std::vector<T> column_values(const std::vector<uint8_t>& bytes, const TrackPackedColumn& column) {
    std::vector<T> out(column.length);
    // Each column must start at a multiple of its element size, even when a column of single bytes
    // was packed before it.
    EXPECT_EQ(column.bytes.offset % sizeof(T), 0u);
    EXPECT_EQ(column.bytes.byteLength, column.length * sizeof(T));
    EXPECT_LE(column.bytes.offset + column.bytes.byteLength, bytes.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + column.bytes.offset, column.bytes.byteLength);
    return out;
}

// A level's source rows: its column, or counted on from the row it names (the column then empty).
std::vector<int32_t> level_rows(const std::vector<uint8_t>& bytes, const TrackPayloadLevel& level) {
    if (!level.sourceIndexFromRow) return column_values<int32_t>(bytes, level.columns.sourceIndex);
    EXPECT_EQ(level.columns.sourceIndex.length, 0u);
    EXPECT_EQ(level.columns.sourceIndex.bytes.byteLength, 0u);
    std::vector<int32_t> rows(level.pointCount);
    // A level of 8 points that names row 12 stands for rows 12 to 19.
    for (std::size_t p = 0; p < rows.size(); ++p) rows[p] = *level.sourceIndexFromRow + static_cast<int32_t>(p);
    return rows;
}

// Collects refusal codes in the order reported. Ready and superseded outcomes both give an empty
// list, so an empty expectation means no more than not refused.
std::vector<std::string> codes(const TrackWindowPayloadOutcome& outcome) {
    std::vector<std::string> out;
    if (const auto* refused = std::get_if<diagnostics::SessionDiagnostics>(&outcome.value)) {
        for (const auto& d : *refused) out.push_back(d.code);
    }
    return out;
}

// One request can fail several checks, and every failure is reported in a fixed order instead of
// stopping at the first. The cases also pin what is tolerated: blanks around a speed unit and a
// negative scale factor pass, while a unit in capitals does not.
TEST(TrackWindowPayload, RequestChecksRunTogetherInOrder) {
    Fixture f({zigzag_log("a", 50)});
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; an edit that
        // needs a local value would not convert.
        void (*edit)(TrackWindowRequest&);
        std::vector<std::string> expected;
    } cases[] = {
        {"contract and budget",
         [](TrackWindowRequest& r) {
             r.contractVersion = 3;
             r.pointBudget = 0;
         },
         {"track_window_request_contract", "track_window_point_budget_invalid"}},
        {"kmh with blanks", [](TrackWindowRequest& r) { r.speedUnit = " kmh "; }, {}},
        {"capital KN", [](TrackWindowRequest& r) { r.speedUnit = "KN"; }, {"track_window_speed_unit"}},
        {"zero width", [](TrackWindowRequest& r) { r.viewport.widthPx = 0; }, {"track_window_viewport_invalid"}},
        {"NaN height", [](TrackWindowRequest& r) { r.viewport.heightPx = std::nan(""); }, {"track_window_viewport_invalid"}},
        {"negative scale", [](TrackWindowRequest& r) { r.viewport.scaleFactor = -2; }, {}},
        {"bearing", [](TrackWindowRequest& r) { r.bearingReference = "grid"; }, {"track_window_bearing_reference"}},
        {"stale revisions",
         [](TrackWindowRequest& r) {
             // Only the session revision differs from the context's 7 and 3, so exactly one code
             // is expected.
             r.revisions.sessionRevision = 6;
             r.revisions.selectionRevision = 3;
         },
         {"track_window_session_revision_stale"}},
        {"fleet scope",
         [](TrackWindowRequest& r) { r.fleetRoleScope.assignments.push_back({"a", model::FleetRole::normal}); },
         {"track_window_fleet_role_scope"}},
    };
    for (const Case& c : cases) {
        TrackWindowRequest request = base_request();
        c.edit(request);
        EXPECT_EQ(codes(f.store.prepare_window_payload(request, f.context)), c.expected) << c.name;
    }
    // The codes do not show the text, so the message is checked apart; it must name both the
    // requested and the current revision.
    TrackWindowRequest stale = base_request();
    stale.revisions.sessionRevision = 6;
    const auto outcome = f.store.prepare_window_payload(stale, f.context);
    EXPECT_EQ(std::get<diagnostics::SessionDiagnostics>(outcome.value).at(0).message,
              "Track request session revision 6 does not match 7");
}

TEST(TrackWindowPayload, SupersededAndUnregistered) {
    Fixture f({zigzag_log("a", 50)});
    // Generations below 5 now count as superseded. Generation 3 gets that answer instead of a
    // payload or a refusal, and the answer carries the bound back.
    f.store.cancel_before(5);
    TrackWindowRequest request = base_request();
    request.generation = 3;
    const auto outcome = f.store.prepare_window_payload(request, f.context);
    ASSERT_TRUE(std::holds_alternative<TrackWindowSuperseded>(outcome.value));
    EXPECT_EQ(std::get<TrackWindowSuperseded>(outcome.value).cancelBefore, 5u);

    // This store never had sources registered, while the context still names log a, so the request
    // is refused for its geometry.
    TrackWindowStore empty;
    EXPECT_EQ(codes(empty.prepare_window_payload(base_request(), f.context)),
              std::vector<std::string>{"track_window_geometry_failed"});
}

// Every point column decoded: x and y are our own turn of the source rows, the added columns
// follow the scene series at each point's source row, and the bounds and runs fit.
TEST(TrackWindowPayload, PackedLevelsMatchTheSourceRows) {
    // At 0 degrees the columns must equal the source rows. At 225 degrees sine and cosine are both
    // about -0.707, so each output mixes x and y and a swapped sign or axis shows up.
    for (double angle : {0.0, 225.0}) {
        TrackLogRows a = zigzag_log("a", 300);
        TrackLogRows b = zigzag_log("b", 200, 1.7e12 + 5000);
        // Shifts b by 40 along x so that its coordinates differ from what the shared generator
        // gives.
        for (double& x : b.x) x += 40.0;
        Fixture f({a, b});
        TrackWindowRequest request = base_request();
        request.windAngleDeg = angle;
        request.settings.showMap = false;
        TrackWindowPayloadResult result = ready(f.store.prepare_window_payload(request, f.context));
        const TrackWindowPayload& p = result.payload;
        // Column offsets count from the start of the gathered bytes, so the pieces have to be
        // joined before any column is decoded.
        const std::vector<uint8_t> packed = result.packed.gathered();
        EXPECT_EQ(p.packedByteLength, packed.size());
        ASSERT_EQ(p.logs.size(), 2u);
        EXPECT_EQ(p.windAngleDeg, angle);
        for (std::size_t li = 0; li < 2; ++li) {
            const TrackLogRows& rows = li == 0 ? a : b;
            const TrackPayloadLog& log = p.logs[li];
            EXPECT_EQ(log.identity.logId, rows.id);
            EXPECT_EQ(log.sourcePointCount, rows.x.size());
            // Five levels of detail per log, with level 0 holding every source row and the others
            // skipping rows.
            ASSERT_EQ(log.lods.size(), 5u);
            EXPECT_EQ(log.lods[0].pointCount, rows.x.size());
            const double rad = angle * M_PI / 180.0;
            for (const TrackPayloadLevel& level : log.lods) {
                const auto x = column_values<float>(packed, level.columns.x);
                const auto y = column_values<float>(packed, level.columns.y);
                const auto src = level_rows(packed, level);
                EXPECT_EQ(level.sourceIndexFromRow.has_value(), level.lod == 0) << "level 0 is every row";
                const auto value = column_values<float>(packed, level.columns.value);
                const auto rank = column_values<uint8_t>(packed, level.columns.colorRank);
                ASSERT_EQ(x.size(), level.pointCount);
                ASSERT_EQ(src.size(), level.pointCount);
                ASSERT_EQ(rank.size(), level.pointCount);
                // Starting at -1 lets row 0 pass the strict comparison below.
                int32_t previous = -1;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    const int32_t r = src[i];
                    // Strictly rising, so a row may not appear twice within a level. It is an
                    // assertion that stops the test because r is used as an index right after.
                    ASSERT_GT(r, previous) << "points in source order";
                    previous = r;
                    const double sx = rows.x[r], sy = rows.y[r];
                    // The wanted position is worked out in doubles while the column holds floats,
                    // hence a tolerance of a thousandth instead of equality.
                    EXPECT_NEAR(x[i], sx * std::cos(rad) - sy * std::sin(rad), 1e-3);
                    EXPECT_NEAR(y[i], sy * std::cos(rad) + sx * std::sin(rad), 1e-3);
                    // Ties the added column to the source row and not to the point's place in the
                    // level: a point at row 40 must carry 20.0 whatever its index.
                    EXPECT_FLOAT_EQ(value[i], 0.5f * static_cast<float>(r));
                }
                // The bounds columns hold one entry per node, not one per point.
                EXPECT_EQ(column_values<uint32_t>(packed, level.bounds.finiteCount).size(), level.bounds.nodeCount);
                // Nothing breaks these logs, so each level is a single run covering all its
                // points.
                ASSERT_EQ(level.runs.size(), 1u);
                EXPECT_EQ(level.runs[0].pointCount, level.pointCount);
                EXPECT_EQ(level.selectedRuns.size(), 1u);
            }
            ASSERT_TRUE(log.boatAnchor);
            // With no time window the boat sits at the end of the track, row 299 for a and row 199
            // for b.
            EXPECT_EQ(log.boatAnchor->rightSourceIndex, static_cast<int32_t>(rows.x.size() - 1));
            EXPECT_EQ(log.selectedSourcePointCount, rows.x.size());
        }
        EXPECT_GT(p.camera.pixelsPerMeter, 0);
        EXPECT_EQ(p.framePlan.layers.size(), 9u);
        EXPECT_EQ(p.overlays.labels.size(), 2u);
        // Average VMG podium: the faster log ranks first.
        EXPECT_EQ(p.overlays.podiumBasis, "average_vmg");
    }
}

// Follows one request through its narrowing steps: selection ranges are merged, then cut by the
// time window, and the purpose decides whether the filter or the selection is drawn. The same
// request object is edited between calls, so earlier settings stay in force.
TEST(TrackWindowPayload, RangesTimeWindowPurposeAndRoles) {
    TrackLogRows a = zigzag_log("a", 100), b = zigzag_log("b", 100), c = zigzag_log("c", 100);
    Fixture f({a, b, c});
    TrackWindowRequest request = base_request();
    // Pairs out of order and overlapping: sorted and merged before use.
    request.selectionSourceRangesByLog["a"] = {40, 60, 10, 20, 15, 30};
    // Both ends are inclusive. The expected rows follow from one row per second: 12000 ms is row
    // 12 and 50000 ms is row 50, which makes the excluded end 51.
    request.timeWindow = TrackWindowTimeWindow{1.7e12 + 12000.0, 1.7e12 + 50000.0};
    request.fleetRoleScope.assignments.push_back({"c", model::FleetRole::hidden});
    TrackWindowPayloadResult settled = ready(f.store.prepare_window_payload(request, f.context));
    ASSERT_EQ(settled.payload.logs.size(), 2u) << "hidden logs are not drawn";
    const TrackPayloadLog& la = settled.payload.logs[0];
    // The time window narrows the selection but leaves the filter range at the full 0 to 100.
    ASSERT_EQ(la.filterSourceRanges.size(), 1u);
    EXPECT_EQ(la.filterSourceRanges[0].end, 100);
    // The pairs merge to 10-30 and 40-60, and the window cuts them to 12-30 and 40-51, which is 18
    // and 11 rows.
    ASSERT_EQ(la.selectedSourceRanges.size(), 2u);
    EXPECT_EQ(la.selectedSourceRanges[0].start, 12);
    EXPECT_EQ(la.selectedSourceRanges[0].end, 30);
    EXPECT_EQ(la.selectedSourceRanges[1].start, 40);
    EXPECT_EQ(la.selectedSourceRanges[1].end, 51);
    EXPECT_EQ(la.selectedSourcePointCount, 18u + 11u);
    EXPECT_EQ(la.lods[0].pointCount, 100u) << "settled draws the filter runs";
    EXPECT_EQ(la.lods[0].selectedRuns.size(), 2u);
    // Every row at the log's own times: the level names its first row and leaves its ts column out.
    EXPECT_EQ(la.lods[0].logTimeFromRow, std::optional<int32_t>(0));
    EXPECT_EQ(la.lods[0].columns.ts.length, 0u);
    EXPECT_EQ(la.lods[0].columns.ts.bytes.byteLength, 0u);
    EXPECT_FALSE(la.lods[1].logTimeFromRow) << "a coarser level skips rows";
    EXPECT_EQ(la.lods[1].columns.ts.length, la.lods[1].pointCount);
    // Its rows count on from the first: the sourceIndex column is left out too.
    EXPECT_EQ(la.lods[0].sourceIndexFromRow, std::optional<int32_t>(0));
    EXPECT_EQ(la.lods[0].columns.sourceIndex.length, 0u);
    EXPECT_FALSE(la.lods[1].sourceIndexFromRow);
    EXPECT_EQ(la.lods[1].columns.sourceIndex.length, la.lods[1].pointCount);
    ASSERT_TRUE(la.boatAnchor);
    // The boat stands at the end of the time window, not at the end of the log.
    EXPECT_DOUBLE_EQ(la.boatAnchor->timestampMs, 1.7e12 + 50000.0);

    // Purposes are trimmed and lowercased before use. A report draws just the selected runs, where
    // the settled request above drew all 100 filtered rows.
    request.purpose = " Report ";
    TrackWindowPayloadResult report = ready(f.store.prepare_window_payload(request, f.context));
    EXPECT_EQ(report.payload.purpose, "report");
    // 29 rows of the two windowed runs and the gap marker between them, which carry their times.
    EXPECT_EQ(report.payload.logs[0].lods[0].pointCount, 30u);
    // Counting on from a first row works only for unbroken rows. The jump from row 29 to row 40
    // breaks that, so both columns must be written out.
    EXPECT_FALSE(report.payload.logs[0].lods[0].logTimeFromRow);
    EXPECT_EQ(report.payload.logs[0].lods[0].columns.ts.length, 30u);
    EXPECT_FALSE(report.payload.logs[0].lods[0].sourceIndexFromRow);
    EXPECT_EQ(report.payload.logs[0].lods[0].columns.sourceIndex.length, 30u);
    // One windowed run: the log's rows from its first on.
    request.selectionSourceRangesByLog["a"] = {10, 20};
    TrackWindowPayloadResult one_run = ready(f.store.prepare_window_payload(request, f.context));
    // 10-20 cut by the window start leaves rows 12 to 19, unbroken again, so both columns can be
    // dropped in favour of the first row.
    EXPECT_EQ(one_run.payload.logs[0].lods[0].pointCount, 8u);
    EXPECT_EQ(one_run.payload.logs[0].lods[0].logTimeFromRow, std::optional<int32_t>(12));
    EXPECT_EQ(one_run.payload.logs[0].lods[0].columns.ts.length, 0u);
    EXPECT_EQ(one_run.payload.logs[0].lods[0].sourceIndexFromRow, std::optional<int32_t>(12));
    EXPECT_EQ(one_run.payload.logs[0].lods[0].columns.sourceIndex.length, 0u);
    request.selectionSourceRangesByLog["a"] = {40, 60, 10, 20, 15, 30};

    request.purpose = "settled";
    // Naming visible logs leaves out a, so b moves to index 0 of the payload. Payload indexes
    // therefore need not match those of the context.
    request.visibleLogIds = {"b"};
    TrackWindowPayloadResult visible = ready(f.store.prepare_window_payload(request, f.context));
    ASSERT_EQ(visible.payload.logs.size(), 1u);
    EXPECT_EQ(visible.payload.logs[0].identity.logId, "b");
}

// One store answers a run of requests that change the colour inputs one at a time; each answer
// must equal a fresh store's, so the kept ranks are reused only for the same inputs, and stay the
// same bytes while later requests run (an answer reads the kept values and ranks where they lie).
TEST(TrackWindowPayload, KeptColorRanksFollowEveryInput) {
    const std::vector<TrackLogRows> logs = {zigzag_log("a", 240), zigzag_log("b", 180, 1.7e12 + 3000)};
    Fixture kept(logs);
    // The default metric rises with the row, so its ranks simply follow row order. A sine wave
    // gives log a a different order, and ranks wrongly kept from the ramp would show.
    auto wave = std::make_shared<std::vector<float>>();
    for (std::size_t i = 0; i < 240; ++i) wave->push_back(static_cast<float>(std::sin(static_cast<double>(i) / 9.0)));
    struct Step {
        const char* name;
        void (*edit)(TrackWindowRequest&);
        // Selects the wave as log a's colour metric for this step; log b keeps its ramp
        // throughout.
        bool wave_colors;
    } steps[] = {
        {"first", [](TrackWindowRequest&) {}, false},
        {"repeat", [](TrackWindowRequest&) {}, false},
        {"other colour values", [](TrackWindowRequest&) {}, true},
        {"lower is better", [](TrackWindowRequest& r) { r.settings.percentileRankDirection = "lower_better"; }, true},
        {"fleet pool", [](TrackWindowRequest& r) { r.settings.percentileScope = "fleet"; }, true},
        {"fleet pool repeat", [](TrackWindowRequest& r) { r.settings.percentileScope = "fleet"; }, true},
        // A new angle: the colour ranks come before its geometry, from level 0 written on its own.
        {"fleet pool turned",
         [](TrackWindowRequest& r) {
             r.settings.percentileScope = "fleet";
             r.windAngleDeg = 90;
         },
         true},
        {"fleet pool without b",
         [](TrackWindowRequest& r) {
             r.settings.percentileScope = "fleet";
             r.fleetRoleScope.assignments.push_back({"b", model::FleetRole::hidden});
         },
         true},
        {"narrower own pool", [](TrackWindowRequest& r) { r.timeWindow = TrackWindowTimeWindow{1.7e12 + 20000.0, 1.7e12 + 90000.0}; }, true},
        {"own pool turned", [](TrackWindowRequest& r) { r.windAngleDeg = 135; }, true},
        {"first again", [](TrackWindowRequest&) {}, false},
    };
    std::vector<uint8_t> previous;
    // Each answer is kept beside a copy of its bytes taken at once, so the final loop can tell
    // whether a later request wrote over memory the answer still reads.
    std::vector<std::pair<TrackWindowPayloadResult, std::vector<uint8_t>>> held;
    for (const Step& step : steps) {
        TrackWindowRequest request = base_request();
        request.settings.showMap = false;
        request.settings.percentileColoringEnabled = true;
        // A report draws only the selected rows, so the step with a time window changes the points
        // as well as the rank pool.
        request.purpose = "report";
        step.edit(request);
        kept.context.logs[0].colorMetric = step.wave_colors ? wave : kept.context.logs[0].valueMetric;
        // Built anew in each step so that it holds no ranks from earlier ones and can serve as the
        // reference.
        Fixture fresh(logs);
        // Both contexts must colour by the same values, or the comparison would test the inputs
        // and not the reuse.
        fresh.context.logs[0].colorMetric = kept.context.logs[0].colorMetric;
        TrackWindowPayloadResult got = ready(kept.store.prepare_window_payload(request, kept.context));
        const TrackWindowPayloadResult want = ready(fresh.store.prepare_window_payload(request, fresh.context));
        EXPECT_EQ(got.packed.gathered(), want.packed.gathered()) << step.name;
        EXPECT_EQ(got.payload.colorFormatting.paletteEdges, want.payload.colorFormatting.paletteEdges) << step.name;
        // Guards against a step that changes nothing and so proves nothing. The exemption goes by
        // name: a new step meant to give the same bytes as the one before needs the word repeat in
        // it. The first step passes because previous is still empty.
        if (std::string_view(step.name).find("repeat") == std::string_view::npos && std::string_view(step.name) != "first again") {
            EXPECT_NE(got.packed.gathered(), previous) << step.name << " changes the payload";
        }
        // Has to come before the move below, which takes the result's contents.
        previous = got.packed.gathered();
        held.emplace_back(std::move(got), previous);
    }
    for (const auto& [answer, bytes] : held) EXPECT_EQ(answer.packed.gathered(), bytes);
}

// The request asks for manoeuvre numbers and percentile colours, yet the payload reports the
// settings as applied, with both off and the gate bias hidden. Capitals and blanks in the purpose
// do not matter.
TEST(TrackWindowPayload, OpeningBasicSwitchesOffTheHeavySettings) {
    Fixture f({zigzag_log("a", 50)});
    TrackWindowRequest request = base_request();
    request.purpose = "  OPENING-Basic ";
    request.settings.showManeuverNumbers = true;
    request.settings.percentileColoringEnabled = true;
    const TrackWindowPayload p = ready(f.store.prepare_window_payload(request, f.context)).payload;
    EXPECT_FALSE(p.settings.showManeuverNumbers);
    EXPECT_FALSE(p.settings.percentileColoringEnabled);
    EXPECT_EQ(p.settings.gateBiasMode, "hide");
}

TEST(TrackWindowPayload, BoardMarksAndManeuverLabels) {
    const double t0 = 1.7e12;
    struct Case {
        const char* name;
        std::vector<TrackWindowBoardMovement> moves;
        // One inner list per expected mark, holding the directions joined in it. A down and an up
        // on the same side join when less than 60000 ms apart: 10000 and 69999 differ by 59999 and
        // share a mark, while 10000 and 70000 get two.
        std::vector<std::vector<std::string>> directions;
    } cases[] = {
        {"down then up within a minute", {{t0 + 10000, "P", true}, {t0 + 69999, "P", false}}, {{"down", "up"}}},
        {"a minute apart", {{t0 + 10000, "P", true}, {t0 + 70000, "P", false}}, {{"down"}, {"up"}}},
        {"sides never pair", {{t0 + 10000, "P", true}, {t0 + 20000, "S", false}}, {{"down"}, {"up"}}},
        {"two downs never pair", {{t0 + 10000, "S", true}, {t0 + 20000, "S", true}}, {{"down"}, {"down"}}},
        {"outside the track", {{t0 + 500000, "P", true}}, {}},
    };
    for (const Case& c : cases) {
        Fixture f({zigzag_log("a", 120)});
        f.context.logs[0].boardMovements = c.moves;
        // The tack falls between two rows and is kept at its own time. The last two numbers are
        // the metrics a label can show, and loss mode picks the second, giving -3.
        f.context.logs[0].maneuvers = {{t0 + 30500, "tack", 12, -3}, {t0 + 900000, "gybe", 1, 1}};
        TrackWindowRequest request = base_request();
        request.developerOverlay.boardMovementsEnabled = true;
        request.settings.showManeuverNumbers = true;
        request.settings.maneuverNumberMetricMode = "loss";
        const TrackWindowPayload p = ready(f.store.prepare_window_payload(request, f.context)).payload;
        EXPECT_TRUE(p.developerOverlay.enabled) << c.name;
        std::vector<std::vector<std::string>> got;
        // Comparing the whole nested list checks the number of marks and their order along with
        // the directions.
        for (const TrackPayloadBoardMark& mark : p.developerOverlay.boardMovements) got.push_back(mark.directions);
        EXPECT_EQ(got, c.directions) << c.name;
        ASSERT_EQ(p.overlays.maneuvers.size(), 1u) << "the gybe lies beyond the track";
        EXPECT_EQ(p.overlays.maneuvers[0].label, "-3");
        EXPECT_DOUBLE_EQ(*p.overlays.maneuvers[0].timestampMs, t0 + 30500);
    }
    // Board movements only under the settled purposes.
    Fixture f({zigzag_log("a", 120)});
    f.context.logs[0].boardMovements = {{t0 + 10000, "P", true}};
    TrackWindowRequest report = base_request();
    report.developerOverlay.boardMovementsEnabled = true;
    report.purpose = "report";
    const TrackWindowPayload p = ready(f.store.prepare_window_payload(report, f.context)).payload;
    // The overlay stays off although the request enables it and the log has a movement inside the
    // track.
    EXPECT_FALSE(p.developerOverlay.enabled);
    EXPECT_TRUE(p.developerOverlay.boardMovements.empty());
}

TEST(TrackWindowFrame, CameraGridAndLevel) {
    TrackWindowRequest request = base_request();
    request.viewport = {800, 600, 1};
    const TrackPayloadCamera camera = frame_camera(request, {0, 400, 0, 300}, 1.0, false);
    // Both axes allow 2 pixels per metre, 800 / 400 and 600 / 300. The expected 1.88 is 0.94 of
    // that, which leaves a margin around the track.
    EXPECT_NEAR(camera.pixelsPerMeter, 1.88, 1e-9);
    // At 1.88 pixels per metre a 50 m step is 94 pixels wide.
    EXPECT_EQ(frame_grid(camera).stepMeters, 50.0);
    EXPECT_EQ(frame_grid(camera).stepLabel, "50 m");

    request.viewState.zoom = 100;
    // A zoom of 100 is held to the upper limit of 64.
    EXPECT_EQ(frame_camera(request, {0, 400, 0, 300}, 1.0, false).zoom, 64.0);
    request.viewState.zoom = 1;
    request.viewState.mode = "Manual";
    // Only the x centre is given, so y falls back to the middle of the bounds, (0 + 300) / 2 =
    // 150.
    request.viewState.centerXM = 10.0;
    const TrackPayloadCamera manual = frame_camera(request, {0, 400, 0, 300}, 1.0, false);
    EXPECT_EQ(manual.mode, "manual");
    EXPECT_EQ(manual.centerXM, 10.0);
    EXPECT_EQ(manual.centerYM, 150.0);

    // A single point has no extent to divide by, so the 20 m argument stands in as the span. Width
    // would allow 1000 / 20 = 50 and height 700 / 20 = 35, and the smaller wins.
    const TrackPayloadCamera single = frame_camera(base_request(), {5, 5, 5, 5}, 20.0, false);
    EXPECT_NEAR(single.fitPixelsPerMeter, 700.0 / 20.0, 1e-9);

    // The unit is chosen before rounding, so 999.99 stays in metres and reads 1000.0 m. Whole
    // numbers drop their decimals, and the sign is ignored.
    struct Step {
        double meters;
        const char* text;
    } steps[] = {{1000, "1 km"}, {999.99, "1000.0 m"}, {0.5, "50 cm"}, {0.001, "1 mm"}, {-20, "20 m"}, {2500, "2.50 km"}};
    for (const Step& s : steps) EXPECT_EQ(grid_step_label(s.meters), s.text) << s.meters;

    // Level 0 is the finest. Lowering only the first argument from 1.0 to 0.05 moves the answer
    // from level 1 to 4, the last of the five; lowering only the second from 80000 to 300 gives
    // level 0. An empty list of counts is allowed.
    EXPECT_EQ(recommended_level(1.0, 80000, {1000, 500, 200, 100, 50}, true), 1u);
    EXPECT_EQ(recommended_level(1.0, 80000, {}, false), 1u);
    EXPECT_EQ(recommended_level(1.0, 300, {1000, 500, 200, 100, 50}, true), 0u);
    EXPECT_EQ(recommended_level(0.05, 80000, {1000, 500, 200, 100, 50}, true), 4u);
}

TEST(TrackWindowFrame, MapTilesFollowTheConfiguredHost) {
    // The hosts are shared by the whole process, so the current ones are saved here and put back
    // at the end for the tests that follow.
    const TrackMapTileHosts saved = track_map_tile_hosts();
    TrackMapTileHosts hosts;
    hosts.openStreetMap = "http://127.0.0.1:9/osm";
    set_track_map_tile_hosts(hosts);
    TrackWindowFeatureSettings settings;
    settings.showMap = true;
    settings.mapProvider = "osm";
    settings.mapStyle = "raster";
    const TrackWindowMapProjection projection{52.0, 4.0, 111250.0, 68600.0, 0.0};
    TrackWindowRequest request = base_request();
    const TrackPayloadCamera camera = frame_camera(request, {-500, 500, -400, 400}, 1.0, false);
    const TrackPayloadMapUnderlay map = frame_map_underlay(settings, projection, camera, request.viewport);
    ASSERT_TRUE(map.enabled);
    ASSERT_FALSE(map.tiles.empty());
    EXPECT_LE(map.tiles.size(), 36u);
    const TrackPayloadTile& tile = map.tiles.front();
    // The path is zoom, then x, then y under the configured host, with no extra slash.
    EXPECT_EQ(tile.url, "http://127.0.0.1:9/osm/" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                            std::to_string(tile.y) + ".png");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(tile.cacheKey.rfind("OpenStreetMap|raster-v1|", 0), 0u);
    EXPECT_EQ(tile.patches.size(), 8u);

    settings.mapStyle = "LAND_SEA";
    EXPECT_EQ(frame_map_underlay(settings, projection, camera, request.viewport).source.label, "OpenStreetMap")
        << "without a vector service the land and sea style takes the raster tiles";
    // The setter has to be called again, since changing the local hosts object alone does not
    // alter the configured ones.
    hosts.landSea = "http://127.0.0.1:9";
    set_track_map_tile_hosts(hosts);
    const TrackPayloadMapUnderlay land_sea = frame_map_underlay(settings, projection, camera, request.viewport);
    EXPECT_EQ(land_sea.source.label, "Land & Sea");
    EXPECT_EQ(land_sea.tiles.front().url.rfind("http://127.0.0.1:9/planet/latest/", 0), 0u);
    // A tiny scale lowers the zoom until at most 36 tiles remain.
    TrackPayloadCamera far = camera;
    far.pixelsPerMeter = 1e-6;
    // The visible bounds are set along with the scale, to an area of 10000 by 8000 km, because the
    // tiny scale alone would leave the camera's old small area in place.
    far.visibleBounds = {-5e6, 5e6, -4e6, 4e6};
    EXPECT_LE(frame_map_underlay(settings, projection, far, request.viewport).tiles.size(), 36u);
    settings.showMap = false;
    EXPECT_FALSE(frame_map_underlay(settings, projection, camera, request.viewport).enabled);
    set_track_map_tile_hosts(saved);
}

TEST(TrackWindowPayload, WritesTheMetadataKeysInOrder) {
    Fixture f({zigzag_log("a", 30)});
    TrackWindowRequest request = base_request();
    // Angles are brought into the range from 0 up to 360, so -30 is written as 330.0.
    request.windAngleDeg = -30;
    const TrackWindowPayloadResult result = ready(f.store.prepare_window_payload(request, f.context));
    text::TextBuffer out;
    json::encode_text(out, result.payload);
    const std::string text = out.take();
    // Compares the exact start of the text, so a reordered or renamed leading key fails here even
    // if the JSON means the same.
    EXPECT_EQ(text.rfind("{\"contractName\":\"TillerwiseTrackWindowPayload\",\"contractVersion\":4,"
                         "\"sceneSourceContract\":\"TillerwiseTrackSceneSource/v4\",\"generation\":1,",
                         0),
              0u);
    EXPECT_NE(text.find("\"windAngleDeg\":330.0,"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("\"windPresentation\""), std::string::npos) << "omitted when absent";
    EXPECT_NE(text.find("\"layerOrder\":[\"map\",\"grid\",\"xml-boundaries\""), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::track::window

namespace tillerwise::core::track::window {
namespace {

// Three boats sail the same straight leg at different steady speeds, so the winner and its time in
// every segment can be worked out by hand.
TEST(TrackWindowPayload, SegmentWinnersOfTheSharedLeg) {
    std::vector<testing::TrackLogRows> logs;
    for (const auto& [id, speed] : std::vector<std::pair<std::string, double>>{{"a", 1.0}, {"b", 2.0}, {"c", 1.5}}) {
        testing::TrackLogRows rows;
        rows.id = id;
        for (std::size_t i = 0; i < 100; ++i) {
            rows.x.push_back(0.0);
            // Speed is in metres per row and rows are one second apart, so after 99 s the boats
            // are at 99, 198 and 148.5 m.
            rows.y.push_back(speed * static_cast<double>(i));
            rows.ts.push_back(1.7e12 + 1000.0 * static_cast<double>(i));
        }
        logs.push_back(rows);
    }
    Fixture f(logs);
    for (TrackWindowSceneLog& log : f.context.logs) {
        TrackPhaseSpan leg;
        leg.raceId = "1";
        // All three logs carry the same race and leg ids, which makes their spans one shared leg
        // to compare.
        leg.legId = "1|1";
        leg.legKind = "upwind";
        leg.direction = 1.0;
        leg.sourceStart = 0;
        // The end row is excluded while endTsMs is the time of the last row inside, row 99.
        leg.sourceEnd = 100;
        leg.startTsMs = 1.7e12;
        leg.endTsMs = 1.7e12 + 99000.0;
        log.segmentWinnerContext.phaseSpans = {leg};
    }
    TrackWindowRequest request = base_request();
    request.settings.showSegmentWinners = true;
    request.settings.segmentWinnersSegmentCount = 3;
    request.segmentWinnerMode = "leg";
    const TrackWindowPayloadResult result = ready(f.store.prepare_window_payload(request, f.context));
    const std::vector<TrackSegmentWinner>& winners = result.payload.overlays.segmentWinners;
    ASSERT_EQ(winners.size(), 3u) << "band 0-99 m (the slowest boat's end) in three";
    for (const TrackSegmentWinner& w : winners) {
        // b is the fastest everywhere, so it takes all three segments. The winner counts among its
        // own competitors, and logIndex points into the payload's logs.
        EXPECT_EQ(w.logId, "b");
        EXPECT_EQ(w.logIndex, 1u);
        EXPECT_EQ(w.competitors.size(), 3u);
        EXPECT_EQ(result.payload.logs[w.logIndex].identity.logId, "b");
    }
    // The 99 m band gives segments of 33 m, and at 2 m/s b needs 16.5 s for the first.
    EXPECT_NEAR(winners[0].elapsedMs, 33000.0 / 2.0, 1e-3);
    EXPECT_EQ(winners[0].elapsedLabel, "16.5 s");
    // The JSON record carries the winners.
    const std::string json = json::encode_text(result.payload.overlays);
    EXPECT_NE(json.find(R"("segmentWinners":[{"segmentIndex":0,"label":)"), std::string::npos) << json.substr(0, 400);

    // The mode overrides the setting: showSegmentWinners is still on, yet no winners are returned.
    request.segmentWinnerMode = "none";
    EXPECT_TRUE(ready(f.store.prepare_window_payload(request, f.context)).payload.overlays.segmentWinners.empty());
}

}  // namespace
}  // namespace tillerwise::core::track::window
