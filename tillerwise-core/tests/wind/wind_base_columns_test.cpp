// The wind base kernel: its checks and messages, the per-row rules, the output order and
// profile, and the packed and resident modes giving the same columns.

#include "base/le_bytes.hpp"
#include "json/record.hpp"
#include "model/resident_log.hpp"
#include "wind_base/wind_base_columns.hpp"
#include "wind_base/wind_base_packed.hpp"
#include "wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::wind {
namespace {

// Runs the wind base kernel on small hand-made tracks and compares its float columns, refusal
// messages, debug counts and profile with worked values. Inputs are appended to a shared byte
// payload, and each append yields the descriptor that a request carries; the payload is attached
// to the request just before the kernel call, so columns added late are still covered. Two helpers
// wrap that call, one returning columns by key and one returning the error text. The last test
// feeds the same data as packed bytes, as resident columns and through the JSON entry point, and
// compares the results byte for byte.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Columns appended back to back as f64, each with its descriptor.
struct Payload {
    std::vector<uint8_t> bytes;
    // The offset is taken before the values are appended, so each descriptor points at its own
    // block. With four rows per column, ts lands at 0..32, x at 32..64 and y at 64..96. The order
    // of calls therefore fixes the layout that the range messages quote.
    wind_base::WindInputColumnRef add(const std::string& key, const std::vector<double>& values) {
        wind_base::WindInputColumnRef ref;
        ref.key = key;
        ref.type = "float64";
        ref.bytes = {bytes.size(), 8 * values.size()};
        ref.length = values.size();
        for (double v : values) append_f64_le(bytes, v);
        return ref;
    }
};

// One value per row in each vector. The three must have equal length, because the row count of a
// request is taken from ts alone.
struct Track {
    std::vector<double> ts, x, y;
};

// Builds a track with x fixed at 0, timestamps 1000 apart and y rising by dy per row. With a wind
// of 0 the rotated y is then simply the row number when dy is 1.
Track straight(std::size_t n, double dy = 1.0) {
    Track t;
    for (std::size_t i = 0; i < n; ++i) {
        t.ts.push_back(1000.0 * static_cast<double>(i));
        t.x.push_back(0);
        t.y.push_back(dy * static_cast<double>(i));
    }
    return t;
}

// Appends ts, x and y to the payload in that order (a braced list is evaluated left to right) but
// does not attach the bytes. The payload must be attached after the last add, which run and fail
// do.
wind_base::WindBasePackedRequest request_for(Payload& p, const Track& t, double wind) {
    wind_base::WindBasePackedRequest r;
    r.row_count = t.ts.size();
    r.core_columns = {p.add("ts", t.ts), p.add("x", t.x), p.add("y", t.y)};
    r.wind_deg = wind;
    return r;
}

// Takes the request by value, so a test can run one request several times with different edits. A
// refused request is reported without stopping the test and gives an empty map. Columns sharing a
// key collapse to the last one, so a test of order or duplicates has to read the kernel's output
// directly.
std::map<std::string, std::vector<float>> run(wind_base::WindBasePackedRequest r, const Payload& p) {
    r.packed_bytes = p.bytes;
    auto out = compute_wind_base_columns(std::move(r));
    EXPECT_TRUE(out) << (out ? "" : out.error());
    std::map<std::string, std::vector<float>> columns;
    if (out) {
        for (auto& c : out->columns) columns[c.key] = c.values.to_vector();
    }
    return columns;
}

std::string fail(wind_base::WindBasePackedRequest r, const Payload& p) {
    r.packed_bytes = p.bytes;
    auto out = compute_wind_base_columns(std::move(r));
    return out ? std::string("ok") : out.error();
}

// Uses at() on purpose: looking up a missing key in the map creates an empty vector, and at() then
// throws instead of reading past its end.
bool nan_at(const std::vector<float>& v, std::size_t i) { return std::isnan(v.at(i)); }

TEST(WindBaseColumns, ChecksInOrderWithTheirMessages) {
    Payload p;
    const Track t = straight(4);
    wind_base::WindBasePackedRequest base = request_for(p, t, 0);
    EXPECT_EQ(fail(base, p), "ok");

    // Each edit works on a fresh copy of the valid base request, so a message comes from that edit
    // alone and nothing carries over between cases.
    auto with = [&](auto edit) {
        wind_base::WindBasePackedRequest r = base;
        edit(r);
        return fail(r, p);
    };
    // The row count is judged before the columns: their descriptors still fit four rows, and the
    // message is about the count.
    EXPECT_EQ(with([](auto& r) { r.row_count = 0; }), "Wind row count must be greater than zero.");
    // 4294967296 is 2^32, one more than a 32-bit unsigned count can hold. The columns are also far
    // too short for it, so this message shows that the limit is tested before the column lengths.
    EXPECT_EQ(with([](auto& r) { r.row_count = 4294967296ull; }),
              "Wind row count exceeds supported packed response length.");
    // The start plus the 32 bytes of x would wrap past the 64-bit maximum to a small number that
    // looks in range, so the overflow has to be caught before the end is compared with the
    // payload.
    EXPECT_EQ(with([](auto& r) { r.core_columns.x.bytes.offset = std::numeric_limits<uint64_t>::max() - 3; }),
              "Wind packed byte range overflows.");
    // y starts at 64, so 40 bytes end at 104, while three columns of four doubles make 96.
    EXPECT_EQ(with([](auto& r) { r.core_columns.y.bytes.byte_length = 40; }),
              "Wind packed byte range 64..104 exceeds payload length 96.");
    EXPECT_EQ(with([](auto& r) { r.core_columns.ts.length = 3; }), "Wind column ts length 3 is shorter than row count 4.");
    EXPECT_EQ(with([](auto& r) { r.core_columns.ts.type = "uint8"; }), "Wind column ts has unsupported type 'uint8'.");
    // Type names match without regard to case. The 32 bytes of ts are more than the 16 that four
    // f32 rows need, so the length check passes too.
    EXPECT_EQ(with([](auto& r) { r.core_columns.ts.type = "FLOAT32"; }), "ok");
    // The range 32..56 lies inside the payload, so the range check passes and the request fails on
    // needing 4 * 8 = 32 bytes.
    EXPECT_EQ(with([](auto& r) { r.core_columns.x.bytes.byte_length = 24; }),
              "Wind column x byte length 24 is shorter than 4 rows of 8 bytes.");
    // The first failing descriptor wins: ts before x.
    EXPECT_EQ(with([](auto& r) {
                  r.core_columns.x.length = 1;
                  r.core_columns.ts.type = "i8";
              }),
              "Wind column ts has unsupported type 'i8'.");
    // Optional, windward ("atw" is not checked), leg-wise and pair descriptors, by display name.
    wind_base::WindInputColumnRef bad = base.core_columns.x;
    bad.type = "uint8";
    EXPECT_EQ(with([&](auto& r) {
                  r.optional_columns = wind_base::WindOptionalColumnsRequest{};
                  r.optional_columns->heel_deg = bad;
              }),
              "Wind column heelDeg has unsupported type 'uint8'.");
    // The key is trimmed and lowercased before it is compared with atw, so the first entry is
    // passed over despite its bad type. The second has no key and is reported under the name of
    // its list.
    EXPECT_EQ(with([&](auto& r) {
                  wind_base::WindInputColumnRef atw = bad;
                  atw.key = " ATW ";
                  wind_base::WindInputColumnRef unnamed = bad;
                  unnamed.key.reset();
                  r.windward_columns = std::vector<wind_base::WindInputColumnRef>{atw, unnamed};
              }),
              "Wind column windward has unsupported type 'uint8'.");
    // A pair's port descriptor is named by its port key, with case and spaces kept as given.
    EXPECT_EQ(with([&](auto& r) {
                  wind_base::WindPortStarboardPairRequest pair;
                  pair.port_key = "Rake Port";
                  pair.port = bad;
                  r.portstarboard_pairs = std::vector<wind_base::WindPortStarboardPairRequest>{pair};
              }),
              "Wind column Rake Port has unsupported type 'uint8'.");
    // Resident mode: index, descriptor length and column rows.
    model::ResidentMetricColumn short_column;
    short_column.row_count = 3;
    const std::vector<const model::ResidentMetricColumn*> table = {&short_column};
    wind_base::WindBasePackedRequest resident = base;
    // In resident mode the offset is an index into the column table, not a byte position. Index 0
    // exists but has three rows for a request of four. x and y point outside the table, yet ts is
    // looked at first and decides the message.
    resident.core_columns.ts.bytes.offset = 0;
    auto refused = wind_base::compute_wind_base_columns(resident, std::span<const model::ResidentMetricColumn* const>(table));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Wind resident column ts is unavailable or too short");
}

TEST(WindBaseColumns, AngleTackAndRotation) {
    Payload p;
    Track t = straight(4);
    wind_base::WindBasePackedRequest r = request_for(p, t, 0);
    r.optional_columns = wind_base::WindOptionalColumnsRequest{};
    // The angle is wind minus course, wrapped to the half circle on either side: 0 - 315 = -315
    // becomes 45, and 0 - 45 stays -45. A positive angle is starboard tack, so the rows alternate.
    r.optional_columns->cog = p.add("cog", {315, 45, 315, 45});
    r.optional_columns->sog = p.add("sog", {10, 10, kNan, 10});
    auto c = run(r, p);
    EXPECT_EQ(c["atw"], (std::vector<float>{45, -45, 45, -45}));
    EXPECT_EQ(c["starboard"], (std::vector<float>{1, 0, 1, 0}));
    // The first row has no row before it and holds 0. The missing speed in row 2 does not hide a
    // tack change, as the tack comes from the angle.
    EXPECT_EQ(c["istackchange"], (std::vector<float>{0, 1, 1, 1}));
    EXPECT_NEAR(c["vmg"][0], 10 * std::cos(M_PI / 4), 1e-5);
    EXPECT_TRUE(nan_at(c["vmg"], 2));
    EXPECT_EQ(c["rotated_y"], (std::vector<float>{0, 1, 2, 3}));  // wind from north: y grows upwind
    // No upRefY: updistabs empty, its changes empty too.
    EXPECT_TRUE(nan_at(c["updistabs"], 0) && nan_at(c["updistabschanges"], 3));

    // 370 rotates like 10, and atw is the same.
    wind_base::WindBasePackedRequest r10 = r, r370 = r;
    // For a course of 315, 10 - 315 = -305 and 370 - 315 = 55 both wrap to 55. The comparison is
    // exact, so the wind must be reduced to one turn before the rotation is computed; sines of 10
    // and 370 degrees could differ in the last bits.
    r10.wind_deg = 10;
    r370.wind_deg = 370;
    auto a = run(r10, p), b = run(r370, p);
    EXPECT_EQ(a["rotated_x"], b["rotated_x"]);
    EXPECT_EQ(a["atw"], b["atw"]);

    // The SailGP side overrides the angle; zero counts as port.
    r.optional_columns->sail_gp_side = p.add("side", {-1, 1, 0, kNan});
    auto s = run(r, p);
    EXPECT_EQ(s["starboard"], (std::vector<float>{0, 1, 0, 0}));
}

TEST(WindBaseColumns, WithoutCourseOnlyPositionColumnsCarryValues) {
    Payload p;
    Track t = straight(3);
    // Without a wind direction there is no angle, and so no tack or leg. The upwind distance still
    // comes out as y minus the reference: 0 - 1, 1 - 1, 2 - 1.
    wind_base::WindBasePackedRequest r = request_for(p, t, kNan);
    r.up_ref_y = 1.0;
    wind_base::WindInputColumnRef boat_speed = p.add("bsp", {5, 6, 7});
    r.legwise_columns = std::vector<wind_base::WindInputColumnRef>{boat_speed};
    auto c = run(r, p);
    EXPECT_EQ(c["updistabs"], (std::vector<float>{-1, 0, 1}));
    EXPECT_EQ(c["bsp_legwise"], (std::vector<float>{5, 6, 7}));  // never sign-flipped
    // A tack that is unknown on both rows counts as no change, so this column holds 0 where its
    // neighbours hold NaN.
    EXPECT_EQ(c["istackchange"], (std::vector<float>{0, 0, 0}));
    for (const char* key : {"atw", "vmg", "starboard", "upwindleg", "heel_windward"}) {
        EXPECT_TRUE(nan_at(c[key], 0) && nan_at(c[key], 2)) << key;
    }
    // One row: its changes hold 0 or NaN only.
    Payload q;
    Track one = straight(1);
    wind_base::WindBasePackedRequest single = request_for(q, one, 0);
    single.up_ref_y = 0.0;
    EXPECT_EQ(run(single, q)["updistabschanges"], (std::vector<float>{0}));
}

TEST(WindBaseColumns, UpwindLegHysteresis) {
    Payload p;
    Track t;
    // Rotated y: 0, 0.05, 0.1 (still within 0.08 of 0.05), 0.2 (up), 0.15, 0.05 (down), none, 9.
    const std::vector<double> ys = {0, 0.05, 0.1, 0.2, 0.15, 0.05, kNan, 9};
    for (std::size_t i = 0; i < ys.size(); ++i) {
        t.ts.push_back(1000.0 * static_cast<double>(i));
        t.x.push_back(0);
        t.y.push_back(ys[i]);
    }
    wind_base::WindBasePackedRequest r = request_for(p, t, 0);
    r.optional_columns = wind_base::WindOptionalColumnsRequest{};
    // Reaching off the wind: |atw| >= 90 starts the leg downwind.
    r.optional_columns->cog = p.add("cog", std::vector<double>(ys.size(), 120));
    r.optional_columns->sog = p.add("sog", std::vector<double>(ys.size(), 2));
    // This descriptor has no bytes. The key, matched without regard to case, selects the VMG the
    // kernel has just computed, and the output key is the lowercase form with its suffix.
    r.legwise_columns = std::vector<wind_base::WindInputColumnRef>{wind_base::WindInputColumnRef{std::string("VMG"), "float32", {}, ys.size()}};
    auto c = run(r, p);
    EXPECT_EQ(c["upwindleg"], (std::vector<float>{-1, -1, -1, 1, 1, -1, -1, 1}));
    // Leg-wise VMG: VMG on upwind legs, its negative downwind.
    EXPECT_FLOAT_EQ(c["vmg_legwise"][3], c["vmg"][3]);
    EXPECT_FLOAT_EQ(c["vmg_legwise"][0], -c["vmg"][0]);
}

TEST(WindBaseColumns, HeelWindwardAndPairs) {
    Payload p;
    Track t = straight(2);
    wind_base::WindBasePackedRequest r = request_for(p, t, 0);
    r.optional_columns = wind_base::WindOptionalColumnsRequest{};
    r.optional_columns->cog = p.add("cog", {315, 45});  // starboard, port
    r.optional_columns->heel_deg = p.add("heel_deg", {10, 12});
    // No payload stands behind this entry: the values are the computed angles, so its type text is
    // not checked.
    wind_base::WindInputColumnRef atw{std::string("Atw"), "computed", {}, 2};
    wind_base::WindInputColumnRef heel{std::string("heel"), "f64", {}, 2};
    heel = p.add("heel", {1, 1});
    // The heel entry adds no column of its own, since heel_windward is already among the fixed
    // columns and takes its values from heel_deg here. The repeated rudder is kept and appears
    // twice in the output.
    r.windward_columns = std::vector<wind_base::WindInputColumnRef>{atw, heel, p.add("rudder", {3, 4}), p.add("rudder", {3, 4})};
    wind_base::WindPortStarboardPairRequest pair;
    pair.port_key = "rake_p";
    pair.stbd_key = "rake_s";
    pair.ww_key = "Rake_WW";
    pair.lw_key = "rake_lw";
    pair.port = p.add("rake_p", {100, 200});
    pair.stbd = p.add("rake_s", {kNan, 400});
    // A pair with an output key but no sources still yields a column, filled with NaN. The pair
    // after it names no output and yields none.
    wind_base::WindPortStarboardPairRequest only_ww;
    only_ww.ww_key = "lonely_ww";
    wind_base::WindPortStarboardPairRequest empty;
    r.portstarboard_pairs = std::vector<wind_base::WindPortStarboardPairRequest>{pair, only_ww, empty};
    // Attached here by hand, after the last add, because this test calls the kernel without the
    // run helper in order to see column order and duplicate keys.
    r.packed_bytes = p.bytes;
    auto out = wind_base::compute_wind_base_columns(r);
    ASSERT_TRUE(out) << out.error();
    std::vector<std::string> keys;
    std::map<std::string, std::vector<float>> c;
    for (auto& col : out->columns) {
        keys.push_back(col.key);
        c[col.key] = col.values.to_vector();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"updistabs", "updistabschanges", "rotated_x", "rotated_y", "atw", "vmg",
                                              "starboard", "istackchange", "upwindleg", "heel_windward",
                                              "heel_deg_windward", "atw_windward", "rudder_windward",
                                              "rudder_windward", "rake_ww", "rake_lw", "lonely_ww"}));
    // Starboard: minus; only heel_deg present for heel_windward too.
    EXPECT_EQ(c["heel_windward"], (std::vector<float>{-10, 12}));
    EXPECT_EQ(c["heel_deg_windward"], (std::vector<float>{-10, 12}));
    // The angles are 45 and -45. The starboard row is negated and the port row kept, so both end
    // at -45.
    EXPECT_EQ(c["atw_windward"], (std::vector<float>{-45, -45}));
    EXPECT_EQ(c["rudder_windward"], (std::vector<float>{-3, 4}));
    // Starboard: port is leeward; port: port is windward.
    EXPECT_EQ(c["rake_lw"][0], 100);
    EXPECT_TRUE(nan_at(c["rake_ww"], 0));
    EXPECT_EQ(c["rake_ww"][1], 200);
    EXPECT_EQ(c["rake_lw"][1], 400);
    const wind_base::WindBaseDebug& d = out->debug;
    EXPECT_EQ(d.tack_starboard_count, 1u);
    EXPECT_EQ(d.tack_port_count, 1u);
    // The pair without output keys has no statistics entry, although the profile's pair count
    // below includes it.
    ASSERT_EQ(d.pair_stats.size(), 2u);
    EXPECT_EQ(d.pair_stats[0].ww_key, "rake_ww");
    EXPECT_EQ(d.pair_stats[0].source_port_finite, 2u);
    EXPECT_EQ(d.pair_stats[0].source_stbd_finite, 1u);
    // Leeward takes 100 from port in row 0 and 400 from starboard in row 1, both finite. The
    // missing starboard value falls on the windward side.
    EXPECT_EQ(d.pair_stats[0].lw_finite, 2u);
    EXPECT_EQ(d.pair_stats[1].ww_finite, 0u);
    const wind_base::WindBaseProfile& profile = out->profile;
    EXPECT_EQ(profile.pair_count, 3u);
    EXPECT_EQ(profile.windward_key_count, 3u);
    EXPECT_EQ(profile.legwise_key_count, 0u);
    EXPECT_EQ(profile.point_count, 2u);
    // Four bytes per float, two rows and 17 columns make 136.
    EXPECT_EQ(profile.returned_bytes, 4u * 2u * keys.size());
    // Input is counted by payload size: ten columns of two doubles, 160 bytes, with both rudder
    // blocks included.
    EXPECT_EQ(profile.input_bytes, p.bytes.size());
    std::vector<std::string> stages;
    for (const auto& s : profile.calculation_steps) stages.push_back(s.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"updistabs_changes", "fused_base_values", "column_setup",
                                                "array_alloc_fill", "pair_compile", "output_bind"}));
}

TEST(WindBaseColumns, SailGpMode) {
    Payload p;
    Track t = straight(2);
    wind_base::WindBasePackedRequest r = request_for(p, t, 0);
    r.is_sail_gp_identity = true;
    r.optional_columns = wind_base::WindOptionalColumnsRequest{};
    r.optional_columns->cog = p.add("cog", {45, 45});  // port: heel_windward = heel
    r.optional_columns->heel = p.add("heel", {2, 12});
    auto no_pair = run(r, p);
    // The mode needs the length_rh pair; heel alone leaves it NaN in each row, even with the
    // SailGP flag set.
    EXPECT_TRUE(nan_at(no_pair["sailgpmode"], 0) && nan_at(no_pair["sailgpmode"], 1));
    wind_base::WindPortStarboardPairRequest rh;
    rh.port_key = "length_rh_p_mm";
    rh.stbd_key = "length_rh_s_mm";
    rh.ww_key = "length_rh_ww_mm";
    // Written in capitals to show that the pair is recognised whatever the case of its keys.
    rh.lw_key = "LENGTH_RH_LW_MM";
    rh.stbd = p.add("length_rh_s_mm", {300, 750});  // port tack: starboard side is leeward
    r.portstarboard_pairs = std::vector<wind_base::WindPortStarboardPairRequest>{rh};
    auto c = run(r, p);
    // Row 0 has heel 2 with leeward length 300 and gives mode 1; row 1 has heel 12 with 750 and
    // gives mode 3. The port source is absent, so the windward length is not needed for either.
    EXPECT_EQ(c["sailgpmode"], (std::vector<float>{1, 3}));
}

// The same columns from a payload and from resident columns, dense and piecewise constant
// (over several chunks of rows, with changes at and next to a chunk's first row, a change
// without a finite value and one without any).
TEST(WindBaseColumns, PackedAndResidentGiveIdenticalBytes) {
    core::testing::LogSpec spec{"a", {}, ""};
    const std::size_t n = 5000;
    std::vector<double> ts(n), x(n), y(n), cog(n), sog(n), heel(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i);
        // Near 1.7e12 neighbouring f32 values are 131072 apart, so steps of 1000 survive only in
        // f64, which is what the payload carries.
        ts[i] = 1.7e12 + 1000 * s;
        // Stored as f32 in the session: the payload gets the same values.
        x[i] = static_cast<float>(20 * std::sin(s / 15));
        // Up and down the course, so the upwind distance has turning points.
        y[i] = static_cast<float>(60 * std::sin(s / 25) + 10 * std::cos(s / 9));
        // The course jumps by 90 every 37 rows, which moves the angle through all quarters, and
        // the small sine keeps neighbouring rows from being equal.
        cog[i] = std::fmod(40 + 90 * std::floor(s / 37) + 3 * std::sin(s), 360);
        sog[i] = i % 50 == 7 ? kNan : 6 + std::sin(s / 5);
        heel[i] = 10 * std::sin(s / 11);
    }
    spec.columns = {{"core", "ts", ts}, {"core", "x", x}, {"core", "y", y}, {"value", "cog", cog},
                    {"value", "sog", sog}, {"value", "heel", heel}};
    model::CoreSession s = core::testing::spec_session({spec});
    // A reference into the session. The table below keeps pointers to its columns and to stepped,
    // so these must outlive the resident call.
    const model::ResidentLeanLog& log = s.logs().front();
    // A piecewise-constant resident column: six changes, five values.
    model::ResidentMetricColumn stepped;
    stepped.key = "side";
    stepped.source_kind = model::SourceKind::subset;
    stepped.storage_mode = model::StorageMode::piecewise_constant;
    stepped.row_count = n;
    stepped.values = std::make_shared<portable_state::TypedBuffer>(
        portable_state::TypedBuffer::of(std::vector<float>{1, -1, std::nanf(""), 2, -2}));
    // Each index is the first row of a run, and the value at the same position holds until the
    // next index. Row 3000 falls in the run from 2050 and reads 2. The run from 4500 has no value
    // and reads as NaN.
    stepped.indexes = std::make_shared<portable_state::TypedBuffer>(
        portable_state::TypedBuffer::of(std::vector<int32_t>{0, 100, 2048, 2050, 4000, 4500}));
    std::vector<double> stepped_dense(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The same runs written out row by row for the payload. The limits must stay in step with
        // the index list above, or the two modes would differ through their input.
        stepped_dense[i] = i < 100 ? 1 : i < 2048 ? -1 : i < 2050 ? kNan : i < 4000 ? 2 : i < 4500 ? -2 : kNan;
    }

    std::vector<const model::ResidentMetricColumn*> table;
    auto resident_ref = [&](const model::ResidentMetricColumn* c, const std::string& key) {
        // The offset is the table position, so it must be read before the push. ts, x and y get 0,
        // 1 and 2; sog and side are entered again for the windward and leg-wise lists and get 7
        // and 8.
        wind_base::WindInputColumnRef ref{key, "f64", {table.size(), 8 * n}, n};
        table.push_back(c);
        return ref;
    };
    wind_base::WindBasePackedRequest resident;
    resident.row_count = n;
    resident.wind_deg = 33;
    resident.up_ref_y = 5;
    resident.core_columns = {resident_ref(log.metric_by_key("ts"), "ts"), resident_ref(log.metric_by_key("x"), "x"),
                             resident_ref(log.metric_by_key("y"), "y")};
    resident.optional_columns = wind_base::WindOptionalColumnsRequest{};
    resident.optional_columns->cog = resident_ref(log.metric_by_key("cog"), "cog");
    resident.optional_columns->sog = resident_ref(log.metric_by_key("sog"), "sog");
    resident.optional_columns->heel = resident_ref(log.metric_by_key("heel"), "heel");
    resident.optional_columns->sail_gp_side = resident_ref(&stepped, "side");
    resident.windward_columns = std::vector<wind_base::WindInputColumnRef>{resident_ref(log.metric_by_key("sog"), "sog")};
    resident.legwise_columns = std::vector<wind_base::WindInputColumnRef>{resident_ref(&stepped, "side")};

    Payload p;
    // Copied to share the row count, wind and reference. Each descriptor must then be replaced,
    // because the copied offsets are table positions and would be read as byte positions in the
    // payload.
    wind_base::WindBasePackedRequest packed = resident;
    packed.core_columns = {p.add("ts", ts), p.add("x", x), p.add("y", y)};
    packed.optional_columns->cog = p.add("cog", cog);
    packed.optional_columns->sog = p.add("sog", sog);
    packed.optional_columns->heel = p.add("heel", heel);
    packed.optional_columns->sail_gp_side = p.add("side", stepped_dense);
    packed.windward_columns = std::vector<wind_base::WindInputColumnRef>{p.add("sog", sog)};
    packed.legwise_columns = std::vector<wind_base::WindInputColumnRef>{p.add("side", stepped_dense)};
    packed.packed_bytes = p.bytes;

    auto a = wind_base::compute_wind_base_columns(packed);
    // The span is made after the last push, since a push may move the table's storage.
    auto b = compute_wind_base_columns(resident, std::span<const model::ResidentMetricColumn* const>(table));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(a->columns.size(), b->columns.size());
    // The turning points (resident times read in place, packed ones read out) have marks to compare.
    ASSERT_EQ(b->columns[1].key, "updistabschanges");
    // Guards against an empty comparison: two columns without a single mark would also match.
    EXPECT_GT(std::count_if(b->columns[1].values.begin(), b->columns[1].values.end(), [](float v) { return v > 0; }), 0);
    for (std::size_t i = 0; i < a->columns.size(); ++i) {
        EXPECT_EQ(a->columns[i].key, b->columns[i].key);
        ASSERT_EQ(a->columns[i].values.size(), n);
        // Compared as bytes because NaN is unequal to itself, and these columns contain NaN rows.
        // It also catches differences in the last bit.
        EXPECT_EQ(std::memcmp(a->columns[i].values.data(), b->columns[i].values.data(), 4 * n), 0) << a->columns[i].key;
    }
    // The JSON binding answers the same bytes.
    std::string json = json::encode_text(packed);
    auto direct = wind_base::compute_wind_base_columns_packed(json, p.bytes);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->row_count, n);
    // The columns lie back to back, each 4 * 5000 = 20000 bytes, in the order of the typed result.
    // The second column therefore starts at byte 20000, as the JSON text below states.
    EXPECT_EQ(direct->packed_bytes.size(), 4 * n * a->columns.size());
    EXPECT_EQ(std::memcmp(direct->packed_bytes.data(), a->columns[0].values.data(), 4 * n), 0);
    const std::string bytes = std::to_string(4 * n);
    EXPECT_NE(direct->columns_json.find(R"({"key":"updistabschanges","bytes":{"offset":)" + bytes +
                                        R"(,"byteLength":)" + bytes + "}}"),
              std::string::npos);
    // The payload is the same as before, so the refusal comes from the empty request.
    EXPECT_FALSE(wind_base::compute_wind_base_columns_packed("{}", p.bytes));
}

}  // namespace
}  // namespace tillerwise::core::wind
