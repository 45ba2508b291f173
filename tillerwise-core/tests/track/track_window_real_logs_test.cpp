// Real recorder logs opened as the session does it, then drawn by the track window payload for
// the whole day and for a time window: every level holds the prepared level's points inside the
// drawn ranges, in order, plus the exact points at the range ends. Needs TW_REAL_LOGS.

#include "edits/mutation_projection.hpp"
#include "json/record.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/track_prepared_source.hpp"
#include "windows/track_window/window_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

namespace tillerwise::core::track::window {
namespace {

// Imports recorder logs, attaches them to a session and compares the drawn payloads with reference
// data worked out in the tests. The parameterised test installs one log in a store with packed
// columns and in another that reads the session's columns in place, then checks that both draw the
// same bytes. The colour test sends a chain of changing requests to one long-used store and
// compares its answers with those of a fresh store. In both, open_real_log has to succeed first,
// and the session must outlive the stores, because in-place columns are read from it.
struct RealTrackLog {
    const char* provider;
    const char* path;
};

// A path that cannot be opened gives an empty vector and no error, so the caller has to check for
// emptiness before parsing.
std::vector<uint8_t> real_track_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The real log at `path` under TW_REAL_LOGS imported and attached alone to a fresh session with its
// open projection made, as the session opens it.
void open_real_log(const char* provider, const std::string& path, std::optional<model::CoreSession>& out) {
    // An unset variable gives a null pointer, so the check must come before `root` is turned into
    // a std::string, which may not be built from null. A failed ASSERT returns from this helper
    // alone and leaves `out` without a session.
    const char* root = std::getenv("TW_REAL_LOGS");
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    imports::NativeImportSourceRequest import;
    import.provider_id = provider;
    import.file_name = path;
    import.bytes = real_track_bytes(std::string(root) + "/" + path);
    // Stops on a path missing under the root before the parser sees it as an empty log. The check
    // has to come here, as the request is moved into the parser next.
    ASSERT_FALSE(import.bytes.empty());
    auto imported = imports::parse_native_import_source(std::move(import), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file) << file.error();
    testing::LogShape none;
    none.rows = 0;
    // The session is built inside the caller's optional, so `s` refers to the very object that the
    // caller goes on to use.
    model::CoreSession& s = out.emplace(testing::restore(testing::generated_snapshot({}, none)));
    ASSERT_TRUE(model::attach_sw2_v4(s, *file, std::string("real")));
    // Failure shows as the diagnostics alternative of the returned variant, so the alternative
    // itself is tested.
    ASSERT_FALSE(std::holds_alternative<diagnostics::SessionDiagnostics>(edits::ensure_open_projection(s)));
}

// Copies a packed column out as typed values. The offset counts bytes and the length counts
// elements: three doubles at offset 16 take bytes 16 to 39. Copying avoids reading a T at an
// address that may not be aligned for it. T has to be the column's stored type, since nothing here
// checks it.
template <typename T>
std::vector<T> real_column(const std::vector<uint8_t>& bytes, const TrackPackedColumn& c) {
    std::vector<T> out(c.length);
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + c.bytes.offset, c.length * sizeof(T));
    return out;
}

class TrackWindowRealLogs : public ::testing::TestWithParam<RealTrackLog> {};

TEST_P(TrackWindowRealLogs, LevelsAreThePreparedPointsInsideTheDrawnRanges) {
    std::optional<model::CoreSession> opened;
    // An ASSERT that fails inside the helper does not stop this test by itself. Without the macro,
    // a failed import would go on to dereference an empty optional.
    ASSERT_NO_FATAL_FAILURE(open_real_log(GetParam().provider, GetParam().path, opened));
    model::CoreSession& s = *opened;

    auto built = windows::build_track_prepared_source(s);
    ASSERT_TRUE(built) << built.error().front().message;
    TrackWindowStore store;
    // The request is passed without a move because its packed size is still compared below.
    ASSERT_TRUE(store.replace_sources(built->request));
    // The session's columns read in place draw the same payload.
    auto in_place = windows::build_track_prepared_source(s, windows::TrackSourceColumns::in_place);
    ASSERT_TRUE(in_place) << in_place.error().front().message;
    // Columns left in the session are not packed again, so the request must be smaller. Equal
    // sizes would mean that nothing was read in place and that the two stores do not differ.
    EXPECT_LT(in_place->request.packedBytes.size(), built->request.packedBytes.size());
    TrackWindowStore viewed;
    ASSERT_TRUE(viewed.replace_sources(in_place->request));

    TrackMapTileHosts hosts;
    hosts.openStreetMap = "http://127.0.0.1:1/tiles";
    // The hosts are set through a free function and not through a store, so both stores use them,
    // and the test puts back empty hosts at its end.
    set_track_map_tile_hosts(hosts);

    TrackWindowRequest request;
    request.contractName = std::string(kTrackWindowRequestContractName);
    request.contractVersion = kTrackWindowRequestContractVersion;
    request.viewport = {1000, 700, 1};
    // The same angle is passed as the rotation of the reference geometry below; the two must agree
    // for the levels to be comparable.
    request.windAngleDeg = 200;
    request.settings.showMap = true;
    request.settings.mapProvider = "osm";
    request.settings.mapStyle = "raster";
    auto context = windows::build_track_window_scene_context(s, request);
    ASSERT_TRUE(context) << context.error().front().message;
    ASSERT_EQ(context->logs.size(), 1u);
    const uint64_t rows = context->logs[0].rowCount;

    TrackPrepareGeometryRequest g;
    g.rotationDeg = request.windAngleDeg;
    // Reference levels come straight from the prepared geometry, without the payload step.
    // `geometry` refers into `geometry_outcome`, which therefore has to stay alive through both
    // passes.
    const auto geometry_outcome = store.prepare_geometry(g);
    const TrackPreparedGeometry& geometry = std::get<TrackPreparedGeometry>(geometry_outcome);

    // Level 0 of the store reading the session's columns reads its time, sequence and source rows
    // in place, and its course and heading where the source reads them in place.
    {
        TrackPreparedStore viewed_geometry;
        ASSERT_TRUE(viewed_geometry.replace_sources(in_place->request).ok());
        const auto viewed_outcome = viewed_geometry.prepare_geometry(g);
        const TrackPreparedLevel& zero = std::get<TrackPreparedGeometry>(viewed_outcome).logs[0].lods[0];
        for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(zero.in_place[k]) << k;
        // The level's column numbers run one ahead of the source's here: level columns 5 and 6
        // answer to source columns 4 and 5.
        EXPECT_EQ(zero.in_place[5].has_value(), in_place->request.inPlace[0][4].has_value());
        EXPECT_EQ(zero.in_place[6].has_value(), in_place->request.inPlace[0][5].has_value());
        EXPECT_FALSE(zero.in_place[0] || zero.in_place[1]);
    }

    // The ts column of level 0, for the time window in the middle third of the log.
    const TrackPreparedLevel& level0 = geometry.logs[0].lods[0];
    const std::vector<double> ts = real_column<double>(*geometry.logs[0].packed_bytes, level0.columns.ts);
    // Level 0 must hold one point per row, because the time window below uses row numbers as
    // indexes into `ts`.
    ASSERT_EQ(ts.size(), rows);
    // Pass 0 draws the whole log and pass 1 the middle third. With 900 rows the window runs from
    // the time of row 300 to that of row 600. The context is built once and serves both passes, so
    // it is passed on without a move.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            request.timeWindow = TrackWindowTimeWindow{ts[rows / 3], ts[2 * rows / 3]};
            request.purpose = "report";
        }
        auto outcome = store.prepare_window_payload(request, *context);
        ASSERT_TRUE(std::holds_alternative<TrackWindowPayloadResult>(outcome.value));
        const TrackWindowPayloadResult& result = std::get<TrackWindowPayloadResult>(outcome.value);
        auto viewed_outcome = viewed.prepare_window_payload(request, *context);
        ASSERT_TRUE(std::holds_alternative<TrackWindowPayloadResult>(viewed_outcome.value));
        const std::vector<uint8_t> packed = result.packed.gathered();
        EXPECT_EQ(std::get<TrackWindowPayloadResult>(viewed_outcome.value).packed.gathered(), packed) << "pass " << pass;
        ASSERT_EQ(result.payload.logs.size(), 1u);
        const TrackPayloadLog& log = result.payload.logs[0];
        // The whole-log pass is checked against the filter's ranges, the time window against the
        // selected ones.
        const std::vector<TrackPayloadRange>& drawn = pass == 0 ? log.filterSourceRanges : log.selectedSourceRanges;
        // With no ranges the expected rows would be empty too, and the comparison below would
        // prove nothing.
        ASSERT_FALSE(drawn.empty());
        if (pass == 1) {
            // A middle third holds about 300 of 900 rows, well under the limit of 450, so a window
            // that was ignored would show here.
            EXPECT_LT(log.selectedSourcePointCount, rows / 2);
        }
        ASSERT_EQ(log.lods.size(), geometry.logs[0].lods.size());
        for (std::size_t l = 0; l < log.lods.size(); ++l) {
            const TrackPreparedLevel& prepared = geometry.logs[0].lods[l];
            const std::vector<int32_t> prepared_rows = real_column<int32_t>(*geometry.logs[0].packed_bytes, prepared.columns.sourceIndex);
            std::vector<int32_t> expected;
            for (const TrackPayloadRange& r : drawn) {
                // Ranges are half-open, so the last drawn row is `end - 1`. The set sorts and
                // removes duplicates: range 100 to 200 with prepared rows 90, 100, 150 and 210
                // gives 100, 150 and 199. A one-row range gives a single entry.
                std::set<int32_t> rows_in{r.start, r.end - 1};
                for (int32_t row : prepared_rows) {
                    if (row >= r.start && row < r.end) rows_in.insert(row);
                }
                expected.insert(expected.end(), rows_in.begin(), rows_in.end());
            }
            std::vector<int32_t> got;
            std::vector<int32_t> level_rows = real_column<int32_t>(packed, log.lods[l].columns.sourceIndex);
            // A level may give its first row in place of a row column. A start of 300 with four
            // points stands for rows 300, 301, 302 and 303, and the packed column must then be
            // empty.
            if (const std::optional<int32_t> from = log.lods[l].sourceIndexFromRow) {
                ASSERT_TRUE(level_rows.empty());
                for (uint32_t p = 0; p < log.lods[l].pointCount; ++p) level_rows.push_back(*from + static_cast<int32_t>(p));
            }
            for (int32_t row : level_rows) {
                // Points with a negative row stand for no source row and are left out of this
                // comparison. They stay in `level_rows`, which must keep one entry per point to
                // line up with the values.
                if (row >= 0) got.push_back(row);
            }
            EXPECT_EQ(got, expected) << "level " << l << " pass " << pass;
            // Each point's value is its row's, read in place or gathered.
            const std::vector<float> values = real_column<float>(packed, log.lods[l].columns.value);
            const std::vector<float>& series = *context->logs[0].valueMetric;
            ASSERT_EQ(values.size(), level_rows.size());
            for (std::size_t p = 0; p < values.size(); ++p) {
                const int32_t row = level_rows[p];
                // A point without a source row, or with a row past the end of the series, must
                // carry NaN: row 600 of a 500-value series does.
                const float want = row >= 0 && static_cast<std::size_t>(row) < series.size() ? series[static_cast<std::size_t>(row)]
                                                                                                : std::numeric_limits<float>::quiet_NaN();
                // Bits are compared, so 0.0 and -0.0 count as different, while NaNs match whatever
                // their bits. ASSERT stops at the first wrong point and so avoids a failure line
                // for each point of a long log.
                ASSERT_TRUE(std::memcmp(&values[p], &want, sizeof want) == 0 || (std::isnan(values[p]) && std::isnan(want)))
                    << "level " << l << " pass " << pass << " point " << p;
            }
        }
        const TrackPayloadMapUnderlay& map = result.payload.mapUnderlay;
        ASSERT_TRUE(map.enabled);
        // The loop below would pass without checking a single address if the tile list were empty.
        ASSERT_FALSE(map.tiles.empty());
        for (const TrackPayloadTile& tile : map.tiles) {
            EXPECT_EQ(tile.url, "http://127.0.0.1:1/tiles/" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                                    std::to_string(tile.y) + ".png");
        }
    }
    set_track_map_tile_hosts({});
}

// A context that leaves the colour series to the payload answers as one that builds it, on a store
// that drew before (whose rank cache names the smoothed values it ranked instead of keeping them)
// and on a fresh one, whatever changed since. A context with neither the series nor its builder
// is refused.
TEST(TrackWindowRealLogColors, ColoursLeftToThePayloadAnswerAsBuiltOnes) {
    std::optional<model::CoreSession> opened;
    ASSERT_NO_FATAL_FAILURE(open_real_log("nmea", "sailing-nmea/irene-2014-06-11.nmea", opened));
    model::CoreSession& s = *opened;
    // Builds a new source from the session for the given store, so the request can be moved. The
    // lambda returns nothing, as ASSERT requires, and a failure inside it leaves only the lambda.
    auto installed = [&](TrackWindowStore& store) {
        auto built = windows::build_track_prepared_source(s, windows::TrackSourceColumns::in_place);
        ASSERT_TRUE(built) << built.error().front().message;
        ASSERT_TRUE(store.replace_sources(std::move(built->request)));
    };
    using Answer = std::pair<std::vector<uint8_t>, std::string>;
    // Returns the packed bytes with the payload as JSON text, so a difference in either shows.
    // Failure gives an empty pair. Two failures would compare equal, which is why callers first
    // assert that the bytes are not empty.
    auto answer = [&](TrackWindowStore& store, const TrackWindowRequest& request, windows::TrackSceneColors colors) -> Answer {
        auto context = windows::build_track_window_scene_context(s, request, colors);
        if (!context) return {};
        // The series may be missing only when it was left for later and the log has inputs to
        // build it from. This is read before the context is moved into the store.
        EXPECT_EQ(context->logs.at(0).colorMetric == nullptr,
                  colors == windows::TrackSceneColors::later && !context->logs.at(0).colorInputs.empty());
        auto outcome = store.prepare_window_payload(request, std::move(*context));
        const auto* result = std::get_if<TrackWindowPayloadResult>(&outcome.value);
        if (result == nullptr) return {};
        return {result->packed.gathered(), json::encode_text(result->payload)};
    };
    TrackWindowStore store;
    installed(store);

    TrackWindowRequest request;
    request.contractName = std::string(kTrackWindowRequestContractName);
    request.contractVersion = kTrackWindowRequestContractVersion;
    request.viewport = {1000, 700, 1};
    request.windAngleDeg = 200;
    request.valueMetricKey = "cog";
    request.colorMetricKey = "sog";
    request.settings.percentileScope = "fleet";
    const Answer first = answer(store, request, windows::TrackSceneColors::later);
    ASSERT_FALSE(first.first.empty());
    ASSERT_EQ(store.color_ranks().logs.size(), 1u);
    EXPECT_FALSE(store.color_ranks().logs[0].values) << "named smoothed values are not kept";
    EXPECT_TRUE(store.color_ranks().logs[0].ranks);
    {
        TrackWindowStore fresh;
        installed(fresh);
        EXPECT_EQ(answer(fresh, request, windows::TrackSceneColors::built), first);
    }

    // This separate store serves only to read the log's times for the time-window step, so the
    // store under test draws nothing extra.
    TrackPrepareGeometryRequest g;
    g.rotationDeg = request.windAngleDeg;
    TrackPreparedStore geometry_store;
    {
        auto built = windows::build_track_prepared_source(s, windows::TrackSourceColumns::in_place);
        ASSERT_TRUE(built);
        ASSERT_TRUE(geometry_store.replace_sources(std::move(built->request)).ok());
    }
    const auto geometry_outcome = geometry_store.prepare_geometry(g);
    const TrackPreparedGeometry& geometry = std::get<TrackPreparedGeometry>(geometry_outcome);
    const std::vector<double> ts = real_column<double>(*geometry.logs[0].packed_bytes, geometry.logs[0].lods[0].columns.ts);
    // Keeps the two window ends apart: even 31 times give indexes 10 and 20.
    ASSERT_GT(ts.size(), 30u);

    // Each request in turn on the store that drew the one before, and alone on a fresh store.
    struct Step {
        const char* what;
        void (*apply)(TrackWindowRequest&, const std::vector<double>&);
    };
    // The edits add up, as they are applied to one request in turn. The time window is still set
    // when the rotation changes, and the last step brings back the first keys but keeps the own
    // pool and the reversed ranking. Reordering the steps changes what each one tests.
    const Step steps[] = {
        {"the same again, resized", [](TrackWindowRequest& r, const std::vector<double>&) { r.viewport = {800, 600, 1}; }},
        {"a time window", [](TrackWindowRequest& r, const std::vector<double>& t) {
             r.timeWindow = TrackWindowTimeWindow{t[t.size() / 3], t[2 * t.size() / 3]};
             r.purpose = "interactive-time";
         }},
        {"smoothing", [](TrackWindowRequest& r, const std::vector<double>&) { r.settings.percentileSmoothing += 10; }},
        {"rotation", [](TrackWindowRequest& r, const std::vector<double>&) { r.windAngleDeg = 10; }},
        {"whole log", [](TrackWindowRequest& r, const std::vector<double>&) { r.sourceRangeScope = "full-log"; }},
        {"own pool, lower better", [](TrackWindowRequest& r, const std::vector<double>&) {
             r.settings.percentileScope = "log";
             r.settings.percentileRankDirection = "lower_better";
         }},
        {"other keys", [](TrackWindowRequest& r, const std::vector<double>&) {
             r.colorMetricKey = "cog";
             r.valueMetricKey = "sog";
         }},
        {"back to speed", [](TrackWindowRequest& r, const std::vector<double>&) {
             r.colorMetricKey = "sog";
             r.valueMetricKey = "cog";
         }},
    };
    // The chain works on a copy, so `request` is still the first request when the refusal is
    // checked at the end.
    TrackWindowRequest current = request;
    for (const Step& step : steps) {
        step.apply(current, ts);
        const Answer got = answer(store, current, windows::TrackSceneColors::later);
        ASSERT_FALSE(got.first.empty()) << step.what;
        TrackWindowStore fresh;
        installed(fresh);
        EXPECT_EQ(got, answer(fresh, current, windows::TrackSceneColors::built)) << step.what;
    }

    // Neither the series nor its builder.
    auto lacking = windows::build_track_window_scene_context(s, request);
    ASSERT_TRUE(lacking);
    // Removing the series from a context built the default way must lead to a refusal, even on a
    // store that has already drawn and ranked colours.
    lacking->logs[0].colorMetric = nullptr;
    auto refused = store.prepare_window_payload(request, std::move(*lacking));
    const auto* diagnostics = std::get_if<diagnostics::SessionDiagnostics>(&refused.value);
    ASSERT_TRUE(diagnostics);
    ASSERT_FALSE(diagnostics->empty());
    EXPECT_EQ(diagnostics->front().code, "track_window_color_series_missing");
}

// The same checks run on logs from two import providers. Each entry becomes a test of its own, and
// its path is taken relative to TW_REAL_LOGS.
INSTANTIATE_TEST_SUITE_P(Recorders, TrackWindowRealLogs,
                         ::testing::Values(RealTrackLog{"nmea", "sailing-nmea/irene-2008-06-18-race.nmea"},
                                           RealTrackLog{"nmea", "sailing-nmea/irene-2013-training.nmea"},
                                           RealTrackLog{"nmea", "sailing-nmea/irene-2014-06-11.nmea"},
                                           RealTrackLog{"gpx", "gpx/24173415.gpx"}));

}  // namespace
}  // namespace tillerwise::core::track::window
