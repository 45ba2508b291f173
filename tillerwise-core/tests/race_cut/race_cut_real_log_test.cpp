// A real NMEA race log imported to SW2 v4 and cut: the cut holds exactly the source rows in
// range with their values. Needs the real logs (TW_REAL_LOGS).

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "geo/distance.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "race_cut/plan.hpp"
#include "race_cut/slice.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

namespace tillerwise::core::race_cut {
namespace {

namespace fs = std::filesystem;

// Imports a recorded NMEA race to SW2 v4 bytes and checks cuts and plans against facts worked out
// separately from its columns. One test cuts the bytes directly and compares them row by row; the
// others attach them to a session through attached_session and plan there, and the last one feeds
// the saved plan back into the cut. The tests fail, rather than skip, when TW_REAL_LOGS is not
// set. A file that cannot be opened reads as an empty byte vector.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes instead of casting the pointer, so the buffer needs no alignment for T. A
// remainder shorter than one T is dropped.
template <typename T>
std::vector<T> values_of(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Every value column and change series as one f32 per row, by key.
std::map<std::string, std::vector<float>> rows_by_key(const sw2::Sw2ParsedColumnar& log) {
    std::map<std::string, std::vector<float>> out;
    // The bytes are read as f32 without a look at the column's type, so the caller needs a log
    // whose dense columns are f32.
    for (const auto& c : log.value_columns) out[c.key] = values_of<float>(c.bytes);
    for (const auto& s : log.change_series) {
        // Rows before the first change have no value and stay NaN.
        std::vector<float> v(log.row_count, std::numeric_limits<float>::quiet_NaN());
        const auto idx = values_of<int32_t>(s.idx_bytes);
        const auto val = values_of<float>(s.val_bytes);
        for (std::size_t k = 0; k < idx.size(); ++k) {
            // Fills from the change to the end of the log, and the next change overwrites the
            // tail. This gives the right result only when the changes come in ascending row order.
            for (std::size_t r = static_cast<std::size_t>(idx[k]); r < v.size(); ++r) v[r] = val[k];
        }
        out[s.key] = std::move(v);
    }
    return out;
}

// NaN never equals itself, so two missing values need a case of their own.
bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Cuts from minute 5 to minute 15 and demands that the rows in between come back unchanged, in the
// columns as well as in the metadata.
TEST(RaceCutRealLog, TenMinutesFromFiveMinutesInKeepExactlyTheSourceRows) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(dir, nullptr) << "TW_REAL_LOGS is not set";
    const fs::path path = fs::path(dir) / "sailing-nmea" / "irene-2008-06-18-race.nmea";
    imports::NativeImportSourceRequest import;
    import.provider_id = "nmea";
    import.file_name = path.filename().string();
    import.bytes = read_file(path);
    // Has to come before the import is moved from below; after that the bytes can no longer be
    // relied on.
    ASSERT_FALSE(import.bytes.empty()) << path;
    auto imported = imports::parse_native_import_source(std::move(import), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto source = sw2_v4::parse_sw2_columnar_bytes(imported->bytes, std::nullopt);
    ASSERT_TRUE(source) << source.error();
    const auto ts = values_of<double>(source->core_columns.ts);
    ASSERT_GT(ts.size(), 100u);

    RaceCutSliceRequest request;
    request.contract_name = std::string(kRaceCutSliceRequestName);
    request.contract_version = 1;
    // Times are in milliseconds, so 60000 is one minute.
    request.from_ts_ms = ts.front() + 5 * 60000.0;
    request.to_ts_ms = request.from_ts_ms + 10 * 60000.0;
    auto cut = cut_sw2_source_bytes(imported->bytes, request);
    ASSERT_TRUE(cut) << cut.error();
    auto out = sw2_v4::parse_sw2_columnar_bytes(cut->bytes, std::nullopt);
    ASSERT_TRUE(out) << out.error();

    // Finds the expected rows by a plain scan, independent of the cut. The range is closed: a row
    // exactly at the start or at the end belongs to it, while `end` is one past the last kept row.
    std::size_t first = 0;
    while (first < ts.size() && ts[first] < request.from_ts_ms) ++first;
    std::size_t end = first;
    while (end < ts.size() && ts[end] <= request.to_ts_ms) ++end;
    const std::size_t m = end - first;
    ASSERT_GT(m, 0u);
    ASSERT_EQ(cut->rows_count, m);
    ASSERT_EQ(out->row_count, m);
    EXPECT_EQ(cut->first_ts, ts[first]);
    EXPECT_EQ(cut->last_ts, ts[end - 1]);
    const auto out_ts = values_of<double>(out->core_columns.ts);
    const auto lat = values_of<double>(source->core_columns.lat);
    const auto out_lat = values_of<double>(out->core_columns.lat);
    for (std::size_t r = 0; r < m; ++r) {
        ASSERT_EQ(out_ts[r], ts[first + r]) << r;
        // A row may lack a position. NaN must then stay NaN, and == alone would reject that.
        ASSERT_TRUE(out_lat[r] == lat[first + r] || (std::isnan(out_lat[r]) && std::isnan(lat[first + r]))) << r;
    }
    // Both logs are spread out to one value per row before the comparison, so it does not matter
    // that the cut's change series have new indexes or whether a key is stored dense or as
    // changes.
    const auto source_values = rows_by_key(*source);
    const auto cut_values = rows_by_key(*out);
    for (const auto& [key, values] : source_values) {
        const auto found = cut_values.find(key);
        // A source key that is missing from the cut is a failure. Keys that exist only in the cut
        // are not looked at.
        ASSERT_NE(found, cut_values.end()) << key;
        ASSERT_EQ(found->second.size(), m) << key;
        for (std::size_t r = 0; r < m; ++r) ASSERT_TRUE(same(found->second[r], values[first + r])) << key << " row " << r;
    }
    const json::Value& meta = out->meta;
    // The header holds whole milliseconds, so the row times are rounded before the comparison.
    EXPECT_EQ(*meta.find("firstTs"), json::Value::signed_integer(static_cast<int64_t>(std::round(ts[first]))));
    EXPECT_EQ(*meta.find("lastTs"), json::Value::signed_integer(static_cast<int64_t>(std::round(ts[end - 1]))));
    EXPECT_EQ(*meta.find("rowsCount"), json::Value::unsigned_integer(m));
    EXPECT_EQ(*meta.find("raceCutSliceVersion"), json::Value::unsigned_integer(1));

    // 10,000 s beyond both ends: a range wider than the log is accepted and keeps all rows.
    request.from_ts_ms = ts.front() - 1e7;
    request.to_ts_ms = ts.back() + 1e7;
    auto whole = cut_sw2_source_bytes(imported->bytes, request);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->rows_count, ts.size());
}

// Empty when the variable is not set; the tests check for that before they use the path.
fs::path race_log_path() {
    const char* dir = std::getenv("TW_REAL_LOGS");
    return dir ? fs::path(dir) / "sailing-nmea" / "irene-2008-06-18-race.nmea" : fs::path();
}

// The race log imported to SW2 v4 bytes.
std::vector<uint8_t> imported_race_log() {
    imports::NativeImportSourceRequest import;
    import.provider_id = "nmea";
    import.file_name = race_log_path().filename().string();
    import.bytes = read_file(race_log_path());
    auto imported = imports::parse_native_import_source(std::move(import), 1.8e12);
    // Not fatal, because a function that returns a value cannot use ASSERT. On failure the caller
    // gets empty bytes.
    EXPECT_TRUE(imported) << imported.error();
    return imported ? imported->bytes : std::vector<uint8_t>{};
}

// A session holding the imported log as its one resident log.
model::CoreSession attached_session(const std::vector<uint8_t>& bytes) {
    // The session starts from a snapshot generated from two empty lists; the test below confirms
    // that the attached log is then the only handle.
    auto session = core::testing::restore(core::testing::generated_snapshot({}, {}));
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file) << file.error();
    auto attached = model::attach_sw2_v4(session, *file, std::nullopt);
    EXPECT_TRUE(attached) << attached.error().front().message;
    return session;
}

RaceCutPlanRequest real_request(const model::CoreSession& s, double start, double end) {
    RaceCutPlanRequest r;
    r.contract_name = "TillerwiseRaceCutPlanRequest";
    r.contract_version = 1;
    r.slider_start_ts = start;
    r.slider_end_ts = end;
    // Selects the resident logs by handle; the finish method and its inputs are left to the
    // caller.
    r.log_handles = s.handle_order();
    return r;
}

// Builds a finish line through the boat's own position 15 minutes in, square to its course, and
// expects the plan to end there.
TEST(RaceCutRealLog, AFinishLineLaidAcrossTheTrackEndsThePlanThere) {
    ASSERT_FALSE(race_log_path().empty()) << "TW_REAL_LOGS is not set";
    auto s = attached_session(imported_race_log());
    ASSERT_EQ(s.handle_order().size(), 1u);
    const auto& log = *s.log(s.handle_order()[0]);
    const auto ts = *column_values_f64(log, "ts");
    const auto lat = *column_values_f64(log, "lat");
    const auto lon = *column_values_f64(log, "lon");

    // The row 15 minutes in, and the course over ground through it.
    const double target = ts.front() + 15 * 60000.0;
    std::size_t i = 0;
    while (i < ts.size() && ts[i] < target) ++i;
    // The code below reads three rows to either side of i; these two checks keep that inside the
    // columns.
    ASSERT_GT(i, 5u);
    ASSERT_LT(i + 5, ts.size());
    const double m_lon = geo::metres_per_degree_longitude(lat[i]);
    const double m_lat = geo::metres_per_degree_latitude(lat[i]);
    // Movement over six row intervals centred on i, in metres, which is steadier than the step
    // between two neighbouring rows.
    const double east = (lon[i + 3] - lon[i - 3]) * m_lon;
    const double north = (lat[i + 3] - lat[i - 3]) * m_lat;
    const double len = std::hypot(east, north);
    // A boat that hardly moves has no usable course, and the division by len below would blow up.
    ASSERT_GT(len, 1.0) << "the boat stands still 15 minutes in";
    // 100 m to each side, square to the course.
    const double px = -north / len * 100.0, py = east / len * 100.0;
    // Metres go back to degrees with the scale at this latitude, which differs between the two
    // axes.
    log_metadata::RaceCutLine line{{lat[i] + py / m_lat, lon[i] + px / m_lon}, {lat[i] - py / m_lat, lon[i] - px / m_lon}};

    auto r = real_request(s, ts.front() + 5 * 60000.0, target);
    r.finish_method = "finish_line";
    r.finish_line = line;
    r.line_geometry_mode = "segment_only";
    auto p = plan_race_cut(s, r);
    ASSERT_TRUE(p) << p.error().front().message;
    ASSERT_EQ(p->per_log.size(), 1u);
    EXPECT_EQ(p->per_log[0].end_source, "finish_line");
    // The line passes through row i, and the rows on either side may be unevenly spaced, so the
    // larger of the two steps is the tolerance.
    const double interval = std::max(ts[i] - ts[i - 1], ts[i + 1] - ts[i]);
    EXPECT_LE(std::fabs(p->per_log[0].end_ts - target), interval) << "interval " << interval;
}

// Circular mean of heading + true wind angle over the file's MWV (true) and HDG sentences.
double instrument_true_wind(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    // Holds the latest true wind angle until a heading arrives to go with it.
    std::optional<double> twa;
    // Directions are summed as unit vectors. A plain mean of 359 and 1 degrees would give 180,
    // while the vectors give 0.
    double sx = 0, sy = 0;
    auto field = [](const std::string& l, int n) {
        std::stringstream ss(l);
        std::string f;
        // Reads n + 1 comma-separated parts and keeps the last one, so field 0 is the sentence
        // name.
        for (int k = 0; k <= n && std::getline(ss, f, ','); ++k) {
        }
        return f;
    };
    while (std::getline(in, line)) {
        // MWV also carries the apparent wind, marked "R" in field 2; only "T" may be added to the
        // heading. Empty angles are passed over, as stod would throw on them.
        if (line.rfind("$IIMWV", 0) == 0 && field(line, 2) == "T" && !field(line, 1).empty()) {
            twa = std::stod(field(line, 1));
        } else if (line.rfind("$IIHDG", 0) == 0 && twa && !field(line, 1).empty()) {
            // The sum may exceed 360, which sine and cosine take care of: 350 + 40 counts the same
            // as 30.
            const double twd = (std::stod(field(line, 1)) + *twa) * std::numbers::pi / 180.0;
            sx += std::sin(twd);
            sy += std::cos(twd);
            // Uses up the angle, so one wind sentence is not paired with several headings.
            twa.reset();
        }
    }
    double deg = std::atan2(sx, sy) * 180.0 / std::numbers::pi;
    // atan2 returns -180 to 180, so -30 becomes 330. Without any pair the sums are zero and the
    // result is 0.
    return deg < 0 ? deg + 360.0 : deg;
}

// Runs the plan twice: the first run reviews and yields a plan id, the second must present that id
// to save. The saved range and its evidence then go into the cut and have to be readable from the
// new file.
TEST(RaceCutRealLog, AGuidedReviewAndSaveCutsTheRaceWithItsEvidence) {
    ASSERT_FALSE(race_log_path().empty()) << "TW_REAL_LOGS is not set";
    const auto bytes = imported_race_log();
    auto s = attached_session(bytes);
    const auto ts = *column_values_f64(*s.log(s.handle_order()[0]), "ts");
    auto r = real_request(s, ts.front() + 5 * 60000.0, ts.front() + 15 * 60000.0);
    r.reference_log_handle = s.handle_order()[0];
    GuidedRaceCutRequest g;
    g.contract_version = 1;
    g.from_ts_ms = ts.front();
    g.to_ts_ms = ts.back();
    g.wind_mode = "set";
    g.wind_angle_deg = instrument_true_wind(race_log_path());
    g.wind_confirmed = true;
    g.start_confirmed = true;
    // Ties the request to the state of the session at this moment.
    g.expected_revisions = s.revisions();
    r.guided = g;
    auto review = plan_race_cut(s, r);
    ASSERT_TRUE(review) << review.error().front().message;
    ASSERT_TRUE(review->guided);
    EXPECT_TRUE(review->guided->find("canSave")->as_bool());
    ASSERT_NE(review->guided->find("referenceBoundary"), nullptr);

    // This is the only change between the two runs; the session and the rest of the request stay
    // the same, so the id still fits.
    r.guided->reviewed_plan_id = review->guided->find("planId")->as_string();
    auto save = plan_race_cut(s, r);
    ASSERT_TRUE(save) << save.error().front().message;
    ASSERT_EQ(save->per_log.size(), 1u);

    RaceCutSliceRequest cut;
    cut.contract_name = std::string(kRaceCutSliceRequestName);
    cut.contract_version = 1;
    // The cut takes its range from the saved plan, not from the sliders, since the finish may
    // differ from the end slider.
    cut.from_ts_ms = save->per_log[0].start_ts;
    cut.to_ts_ms = save->per_log[0].end_ts;
    cut.metadata.guided_provenance = save->guided;
    cut.metadata.race_lines = save->race_lines;
    auto out = cut_sw2_source_bytes(bytes, cut);
    ASSERT_TRUE(out) << out.error();
    auto parsed = sw2_v4::parse_sw2_columnar_bytes(out->bytes, std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error();
    const json::Value* guided = parsed->meta.find("guidedRaceCut");
    ASSERT_NE(guided, nullptr);
    // Read back from the encoded bytes, so this shows that the evidence is stored in the file
    // itself.
    EXPECT_EQ(guided->find("planId")->as_string(), *r.guided->reviewed_plan_id);
}

}  // namespace
}  // namespace tillerwise::core::race_cut
