/*
 * Exercises the kernel at three depths: the packed form with its error messages and output layout,
 * the columns form with owned or in-place data, and internal steps such as leg alignment and the
 * union timeline. Small builders give both forms the same boats, so their outputs can be compared
 * value by value, or by bits where NaN and the sign of zero matter. Spans read in place own
 * nothing, so their storage has to travel with the entry through stored_owners. Error texts are
 * compared whole, which fixes both their wording and the order of the checks.
 */
#include "crosslog/kernel.hpp"
#include "crosslog/kernel_internal.hpp"
#include "crosslog_fixture.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>

namespace tillerwise::core::crosslog {
namespace {

using testing::FixtureLog;
using testing::fixture_column;
using testing::fixture_request;
using testing::fixture_windward_leeward;
using testing::kNaN;

// A minimal valid log that packs into 56 bytes: ts, x, y and updistabs at 0, 8, 16 and 24, then
// leg with its index at 32 and value at 36, then leg_kind at 44 and 48.
FixtureLog one_row_log() {
    FixtureLog log;
    log.id = "a";
    log.ts = {1000};
    log.x = {0};
    log.y = {0};
    log.up = {0};
    log.leg = {{0, 1}};
    log.kind = {{0, 1}};
    return log;
}

TEST(CrossLogDecode, MessagesAreExactAndInCheckOrder) {
    struct Case {
        const char* name;
        std::function<void(CrossLogDerivedPackedRequest&)> edit;
        std::string message;
    };
    const uint64_t len = fixture_request({one_row_log()}).packed_bytes.size();
    const std::string L = std::to_string(len);
    // The first case needs a check of the addition itself: UINT64_MAX plus 8 wraps to 7, which
    // would look like a range inside the payload. In the second the payload is 56 bytes, so an
    // offset of len - 4 gives the range 52..60, whose start is inside and whose end isn't.
    const std::vector<Case> cases = {
        {"overflow", [](auto& r) { r.entries[0].ts.bytes = {UINT64_MAX, 8}; },
         "Current-leg packed byte range overflows for a.ts."},
        {"beyond payload", [&](auto& r) { r.entries[0].x.bytes = {len - 4, 8}; },
         "Current-leg packed byte range " + std::to_string(len - 4) + ".." + std::to_string(len + 4) +
             " for a.x exceeds payload length " + L + "."},
        {"short length", [](auto& r) { r.entries[0].y.length = 0; },
         "Current-leg column a.y length 0 is shorter than required length 1."},
        {"unsupported type", [](auto& r) { r.entries[0].updistabs.type = "float16"; },
         "Current-leg column a.updistabs has unsupported type 'float16'."},
        {"count overflow",
         [](auto& r) {
             // 2^62 values of 8 bytes make 2^65 bytes, which wraps to 0 in 64 bits and would pass
             // a plain size comparison. Both lengths are raised together, since a column shorter
             // than its entry would be refused with the length message instead.
             r.entries[0].length = uint64_t{1} << 62;
             r.entries[0].ts.length = uint64_t{1} << 62;
         },
         "Current-leg column a.ts byte length overflows."},
        {"byte length short", [](auto& r) { r.entries[0].ts.bytes.byte_length = 7; },
         "Current-leg column a.ts byte length 7 is shorter than 1 values of 8 bytes."},
        {"series index outside",
         [](auto& r) {
             // idx value 1 on a one-row log.
             const uint64_t at = r.entries[0].leg_series->idx.bytes.offset;
             // On a little-endian host this is the low byte of the int32 index, so the index goes
             // from 0 to 1. With one row, 0 is the last valid index.
             r.packed_bytes[at] = 1;
         },
         "Current-leg series a.leg has an index outside row count 1."},
        {"leg kind label", [](auto& r) { r.entries[0].leg_kind_series->val.type = "u8"; },
         "Current-leg column a.leg_kind.val has unsupported type 'u8'."},
        {"x checked before a valid ts is used",
         [](auto& r) { r.entries[0].x.bytes.byte_length = 3; },
         "Current-leg column a.x byte length 3 is shorter than 1 values of 8 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = fixture_request({one_row_log()});
        c.edit(request);
        auto response = compute_crosslog_derived_packed(std::move(request));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.message);
    }
}

TEST(CrossLogDecode, AcceptedForms) {
    // Type names in any case, a column that ends at the end of the buffer, a longer column,
    // a NaN index and a half index.
    auto request = fixture_request({one_row_log()});
    request.entries[0].ts.type = "Float64";
    request.entries[0].x.type = "F64";
    // Declares five values while the range still holds one. It passes because the byte length is
    // measured against the one row needed, not against the declared length.
    request.entries[0].y.length = 5;
    // The column starts at 24 in a payload of 56 bytes, so 32 bytes reach exactly to the end and
    // are accepted. The extra byte added below passes the end and is refused.
    request.entries[0].updistabs.bytes.byte_length = request.packed_bytes.size() - request.entries[0].updistabs.bytes.offset;
    EXPECT_TRUE(compute_crosslog_derived_packed(request).ok());
    request.entries[0].updistabs.bytes.byte_length += 1;
    EXPECT_FALSE(compute_crosslog_derived_packed(request).ok());

    FixtureLog log = fixture_windward_leeward("a", 0, 3);
    log.leg.clear();
    log.kind.clear();
    auto series = fixture_request({log});
    // idx as float32 values NaN and 2.5: NaN passes (as the smallest index), 2.5 becomes 3.
    std::vector<uint8_t>& bytes = series.packed_bytes;
    auto put_f32 = [&](float f) {
        uint8_t b[4];
        std::memcpy(b, &f, 4);
        bytes.insert(bytes.end(), b, b + 4);
    };
    CrossLogSeriesRef s;
    s.idx = {std::nullopt, "float32", {bytes.size(), 8}, 2};
    put_f32(std::nanf(""));
    put_f32(2.5f);
    s.val = {std::nullopt, "float32", {bytes.size(), 8}, 2};
    put_f32(std::nanf(""));
    put_f32(1);
    // One reference serves as both leg and leg_kind, so the rows from the second change on are leg
    // 1 of kind 1. The 2.5 has to become 3: rounding to even would give 2 and start the leg a row
    // early.
    series.entries[0].leg_series = s;
    series.entries[0].leg_kind_series = s;
    auto ok = compute_crosslog_derived_packed(series);
    ASSERT_TRUE(ok.ok()) << ok.error();
    const auto toturn = fixture_column(*ok, "a", "toturn");
    EXPECT_TRUE(std::isnan(toturn[2]));  // the series starts at row 3
    EXPECT_FALSE(std::isnan(toturn[3]));
}

TEST(CrossLogDecode, EarlierEntryFailsFirst) {
    auto request = fixture_request({one_row_log(), one_row_log()});
    request.entries[1].log_id = "b";
    request.entries[0].y.type = "x";
    // ts comes before y within one log, yet the fault in the first log's y is the one reported.
    // Entries are checked one after the other, not column by column across the logs.
    request.entries[1].ts.type = "y";
    auto response = compute_crosslog_derived_packed(std::move(request));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Current-leg column a.y has unsupported type 'x'.");
}

TEST(CrossLogKernel, OutputLayoutOfTwoLogs) {
    FixtureLog a = fixture_windward_leeward("a", 0, 2);
    // Cutting to three rows leaves the leg change at row 2 valid for a but past the end for b,
    // which is a copy cut to two rows. The series are therefore replaced by a single change at row
    // 0.
    a.ts.resize(3), a.x.resize(3), a.y.resize(3), a.up.resize(3);
    a.leg = {{0, 1}};
    a.kind = {{0, 1}};
    FixtureLog b = a;
    b.id = "b";
    b.ts.resize(2), b.x.resize(2), b.y.resize(2), b.up.resize(2);
    auto response = compute_crosslog_derived_packed(fixture_request({a, b}));
    ASSERT_TRUE(response.ok());
    // Seven float32 columns over 3 + 2 rows make 7 * 4 * 5 = 140 bytes. The columns of a take 12
    // bytes each, so the third, vmc, starts at 24 and the seventh, rank, at 72. b follows at 84
    // with 8 bytes a column.
    EXPECT_EQ(response->packed_bytes.size(), 140u);
    ASSERT_EQ(response->outputs.size(), 2u);
    const CrossLogDerivedOutput& first = response->outputs[0];
    EXPECT_EQ(first.vmc.bytes.offset, 24u);
    EXPECT_EQ(first.rank.bytes.offset, 72u);
    EXPECT_EQ(response->outputs[1].toturn.bytes.offset, 84u);
    EXPECT_EQ(response->outputs[1].rank.bytes.byte_length, 8u);
    EXPECT_EQ(first.toturn.type, "float32");
    EXPECT_EQ(response->profile.returned_bytes, 140u);
    EXPECT_EQ(response->profile.kernel_revision, "crosslog_interpolated_progress_v3");
    EXPECT_EQ(response->profile.profile_schema_version, 3u);

    const std::string text = json::encode_text(*response);
    EXPECT_NE(text.find("\"transportMode\":\"packed\""), std::string::npos);
    EXPECT_NE(text.find("\"parseMode\":\"crosslog-derived\""), std::string::npos);
    // Detailed profiling wasn't asked for, so this timing is unset, and an unset value has to
    // appear as null, not be left out.
    EXPECT_NE(text.find("\"driverResolveMs\":null"), std::string::npos);
}

CrossLogEntryColumns fixture_columns(const FixtureLog& log) {
    CrossLogEntryColumns c;
    c.entry.log_id = log.id;
    c.entry.length = log.ts.size();
    c.entry.is_race_log = log.race;
    c.entry.race_start_time = log.race_start;
    c.ts = log.ts, c.x = log.x, c.y = log.y, c.updistabs = log.up;
    for (const auto& [from, to] : {std::pair{&log.leg, &c.leg}, std::pair{&log.kind, &c.leg_kind}}) {
        if (from->empty()) continue;
        *to = CrossLogEntryColumns::Series{};
        for (const auto& [row, value] : *from) {
            (*to)->rows.push_back(row);
            (*to)->values.push_back(value);
        }
    }
    return c;
}

// The same columns with the dense ones read in place from storage the entry keeps.
CrossLogEntryColumns viewed(CrossLogEntryColumns c) {
    // Moves the four dense columns into shared storage and points the spans at it. The spans don't
    // keep that storage alive: without the owner pushed below, it would be freed when this
    // function returns and they would dangle.
    auto stored = std::make_shared<std::array<std::vector<double>, 4>>(
        std::array<std::vector<double>, 4>{std::move(c.ts), std::move(c.x), std::move(c.y), std::move(c.updistabs)});
    c.ts.clear(), c.x.clear(), c.y.clear(), c.updistabs.clear();
    c.stored_ts = (*stored)[0], c.stored_x = (*stored)[1], c.stored_y = (*stored)[2], c.stored_updistabs = (*stored)[3];
    c.stored_owners.push_back(stored);
    return c;
}

Result<CrossLogColumnsResponse> run_columns(std::vector<CrossLogEntryColumns> logs) {
    CrossLogDerivedPackedRequest request;
    // The ids are copied here because the reader below moves the entries out of logs. An index can
    // therefore be read once; a second read would find a moved-from entry.
    for (const CrossLogEntryColumns& c : logs) request.open_log_ids.push_back(c.entry.log_id);
    const std::size_t count = logs.size();
    return run_crosslog_kernel_columns(
        std::move(request), count, [&](std::size_t k) -> Result<CrossLogEntryColumns> { return std::move(logs[k]); },
        nullptr, {});
}

// The columns form gives every value the packed form gives, read back: a zero as +0, NaN where
// the packed value is not finite; its dense columns read in place give the same bits.
TEST(CrossLogKernel, ColumnsFormMatchesThePackedForm) {
    FixtureLog a = fixture_windward_leeward("a", 0, 30), b = fixture_windward_leeward("b", 10000, 30);
    b.x[3] = kNaN;
    b.up[40] = std::numeric_limits<double>::infinity();
    auto packed = compute_crosslog_derived_packed(fixture_request({a, b}));
    ASSERT_TRUE(packed.ok());
    auto columns = run_columns({fixture_columns(a), fixture_columns(b)});
    ASSERT_TRUE(columns.ok()) << columns.error();
    ASSERT_EQ(columns->outputs.size(), 2u);
    auto in_place = run_columns({viewed(fixture_columns(a)), fixture_columns(b)});
    ASSERT_TRUE(in_place.ok()) << in_place.error();
    EXPECT_EQ(in_place->profile.input_bytes, columns->profile.input_bytes);
    ASSERT_EQ(in_place->outputs.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const CrossLogOutputColumns &x = columns->outputs[k], &y = in_place->outputs[k];
        for (const auto member : {&CrossLogOutputColumns::toturn, &CrossLogOutputColumns::currentlegsailed,
                                  &CrossLogOutputColumns::vmc, &CrossLogOutputColumns::dtl, &CrossLogOutputColumns::ttl,
                                  &CrossLogOutputColumns::leader, &CrossLogOutputColumns::rank}) {
            ASSERT_EQ((x.*member).size(), (y.*member).size());
            // memcmp compares the bits, so two NaNs with the same bits count as equal, where ==
            // would fail, and a zero of the other sign counts as different. The sizes are checked
            // first because it reads that many bytes from both sides.
            EXPECT_EQ(std::memcmp((x.*member).data(), (y.*member).data(), 4 * (x.*member).size()), 0) << x.log_id;
        }
    }
    EXPECT_EQ(columns->profile.returned_bytes, packed->profile.returned_bytes);
    EXPECT_EQ(columns->profile.input_bytes, packed->profile.input_bytes);
    EXPECT_TRUE(columns->profile.has_temporal_overlap);
    for (const CrossLogOutputColumns& out : columns->outputs) {
        const std::vector<float>* got[7] = {&out.toturn, &out.currentlegsailed, &out.vmc, &out.dtl,
                                            &out.ttl,    &out.leader,           &out.rank};
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(out.log_id + "." + std::string(kOutputKeys[i]));
            const std::vector<double> want = fixture_column(*packed, out.log_id, std::string(kOutputKeys[i]));
            ASSERT_EQ(got[i]->size(), want.size());
            for (std::size_t r = 0; r < want.size(); ++r) {
                const float g = (*got[i])[r];
                if (!std::isfinite(want[r])) {
                    EXPECT_TRUE(std::isnan(g)) << r;
                } else {
                    EXPECT_EQ(g, static_cast<float>(want[r])) << r;
                    // -0 equals +0 under ==, so the sign of a zero needs its own check.
                    EXPECT_FALSE(std::signbit(g) && g == 0.0f) << r;
                }
            }
        }
    }
}

// x, y and updistabs read in place as f32 give the outputs of the copies a reader makes of them
// (f32 widened, NaN where not finite), bit for bit; a short one is refused as a short copy is.
TEST(CrossLogKernel, F32ColumnsReadInPlaceGiveTheCopiesOutputs) {
    FixtureLog logs[2] = {fixture_windward_leeward("a", 0, 30), fixture_windward_leeward("b", 10000, 30)};
    auto stored = std::make_shared<std::array<std::vector<float>, 6>>();
    std::vector<CrossLogEntryColumns> copies, in_place;
    for (int k = 0; k < 2; ++k) {
        // Log k keeps its x, y and levels at 3k, 3k + 1 and 3k + 2. The short views below use this
        // too, picking 1 and 2 for a's y and levels.
        std::vector<float>& x = (*stored)[3 * k];
        std::vector<float>& y = (*stored)[3 * k + 1];
        std::vector<float>& up = (*stored)[3 * k + 2];
        x.assign(logs[k].x.begin(), logs[k].x.end());
        y.assign(logs[k].y.begin(), logs[k].y.end());
        up.assign(logs[k].up.begin(), logs[k].up.end());
        // The bad values sit in different rows and columns, so one can't mask another. Rows 3, 7
        // and 12 fall on the first leg and row 31 on the second, whose first row is 30.
        x[3] = std::numeric_limits<float>::quiet_NaN();
        y[7] = -std::numeric_limits<float>::infinity();
        up[12] = std::numeric_limits<float>::infinity();
        up[31] = std::numeric_limits<float>::quiet_NaN();
        CrossLogEntryColumns copy = fixture_columns(logs[k]);
        copy.x.clear(), copy.y.clear(), copy.updistabs.clear();
        for (const auto& [from, to] : {std::pair{&x, &copy.x}, std::pair{&y, &copy.y}, std::pair{&up, &copy.updistabs}}) {
            for (const float v : *from) to->push_back(std::isfinite(v) ? static_cast<double>(v) : kNaN);
        }
        copies.push_back(std::move(copy));
        CrossLogEntryColumns view = fixture_columns(logs[k]);
        view.x.clear(), view.y.clear(), view.updistabs.clear();
        view.stored_x_f32 = x, view.stored_y_f32 = y, view.stored_updistabs_f32 = up;
        view.stored_owners.push_back(stored);
        in_place.push_back(std::move(view));
    }
    CrossLogEntryColumns short_view = fixture_columns(logs[0]);
    short_view.y.clear();
    short_view.stored_y_f32 = std::span<const float>((*stored)[1]).first(59);
    CrossLogEntryColumns short_levels = fixture_columns(logs[0]);
    short_levels.updistabs.clear();
    short_levels.stored_updistabs_f32 = std::span<const float>((*stored)[2]).first(58);
    // The refused views run after stored is reset, so they need their own share of the storage.
    short_levels.stored_owners.push_back(stored);
    short_view.stored_owners.push_back(stored);

    auto want = run_columns(std::move(copies));
    auto got = run_columns(std::move(in_place));
    stored.reset();  // the entries keep their storage alive
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->outputs.size(), want->outputs.size());
    EXPECT_EQ(got->profile.input_bytes, want->profile.input_bytes);
    for (std::size_t k = 0; k < want->outputs.size(); ++k) {
        const CrossLogOutputColumns &w = want->outputs[k], &g = got->outputs[k];
        const std::pair<const std::vector<float>*, const std::vector<float>*> columns[7] = {
            {&w.toturn, &g.toturn}, {&w.currentlegsailed, &g.currentlegsailed}, {&w.vmc, &g.vmc}, {&w.dtl, &g.dtl},
            {&w.ttl, &g.ttl},       {&w.leader, &g.leader},                     {&w.rank, &g.rank}};
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(w.log_id + "." + std::string(kOutputKeys[i]));
            ASSERT_EQ(columns[i].second->size(), columns[i].first->size());
            EXPECT_EQ(std::memcmp(columns[i].second->data(), columns[i].first->data(), 4 * columns[i].first->size()), 0);
        }
    }
    auto refused = run_columns({std::move(short_view)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Current-leg column a.y length 59 is shorter than required length 60.");
    auto refused_levels = run_columns({std::move(short_levels)});
    ASSERT_FALSE(refused_levels.ok());
    EXPECT_EQ(refused_levels.error(), "Current-leg column a.updistabs length 58 is shorter than required length 60.");
}

TEST(CrossLogKernel, ColumnsFormChecks) {
    struct Case {
        const char* name;
        std::function<void(CrossLogEntryColumns&)> edit;
        std::string message;
    };
    // The log has 60 rows, so 59 is the last valid series row and 60 is refused. Popping a value
    // from leg leaves two rows with one value. A ts longer than the length isn't an error: the
    // extra 1e9 is dropped and the outputs keep 60 rows.
    const std::vector<Case> cases = {
        {"short dense column", [](CrossLogEntryColumns& c) { c.y.pop_back(); },
         "Current-leg column a.y length 59 is shorter than required length 60."},
        {"series row past the rows", [](CrossLogEntryColumns& c) { c.leg_kind->rows.back() = 60; },
         "Current-leg series a.leg_kind has an index outside row count 60."},
        {"series values short", [](CrossLogEntryColumns& c) { c.leg->values.pop_back(); },
         "Current-leg series a.leg val length 1 is shorter than idx length 2."},
        {"longer columns are cut to the length", [](CrossLogEntryColumns& c) { c.ts.push_back(1e9); }, ""},
        {"short column read in place",
         [](CrossLogEntryColumns& c) {
             c = viewed(std::move(c));
             c.stored_y = c.stored_y.first(59);
         },
         "Current-leg column a.y length 59 is shorter than required length 60."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrossLogEntryColumns columns = fixture_columns(fixture_windward_leeward("a", 0, 30));
        c.edit(columns);
        auto out = run_columns({std::move(columns)});
        if (c.message.empty()) {
            ASSERT_TRUE(out.ok()) << out.error();
            EXPECT_EQ(out->outputs[0].vmc.size(), 60u);
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.message);
        }
    }
    CrossLogDerivedPackedRequest request;
    request.open_log_ids = {"a"};
    // An error from the reader has to reach the caller word for word, with nothing added by the
    // kernel.
    auto failed = run_crosslog_kernel_columns(
        std::move(request), 1, [](std::size_t) -> Result<CrossLogEntryColumns> { return err("not read"); }, nullptr,
        {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "not read");
}

TEST(CrossLogKernel, ListsAndMissingEntries) {
    auto empty = compute_crosslog_derived_packed(CrossLogDerivedPackedRequest{});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->outputs.empty());
    EXPECT_EQ(empty->profile.skip_reason, "single-open-log");

    FixtureLog a = fixture_windward_leeward("a", 0, 5);
    FixtureLog b = fixture_windward_leeward("b", 0, 5);
    auto request = fixture_request({a, b});
    // ghost is open but has no entry, so it gives no output and no error. The comparison list
    // names b and an id without an entry, so one boat is left and the comparison is skipped even
    // though two logs with data are open.
    request.open_log_ids = {"a", "ghost", "b"};
    request.cross_log_open_log_ids = std::vector<std::string>{"b", "nobody"};
    auto response = compute_crosslog_derived_packed(std::move(request));
    ASSERT_TRUE(response.ok());
    ASSERT_EQ(response->outputs.size(), 2u);
    EXPECT_EQ(response->profile.skip_reason, "single-open-log");
    // Outside the comparison: progress yes, fleet values no.
    EXPECT_FALSE(std::isnan(fixture_column(*response, "a", "toturn")[1]));
    EXPECT_TRUE(std::isnan(fixture_column(*response, "a", "rank")[1]));

    FixtureLog bare = a;
    // Without leg series no row belongs to a leg, so the progress columns are NaN throughout, and
    // the request still succeeds.
    bare.no_series = true;
    auto plain = compute_crosslog_derived_packed(fixture_request({bare}));
    ASSERT_TRUE(plain.ok());
    for (const char* key : {"toturn", "currentlegsailed", "vmc"}) {
        for (double v : fixture_column(*plain, "a", key)) EXPECT_TRUE(std::isnan(v)) << key;
    }
}

// Two rows of one leg with a fleet target ahead: vmc at the earlier row only when the step
// fits the gap.
TEST(CrossLogKernel, VmcFollowsTheGap) {
    struct Case {
        double step_ms;
        std::optional<double> max_gap;
        bool value;
    };
    // The limit is 60000 ms when none is given, and a step of exactly that length still counts. A
    // limit of -1 lets the same step through, and a NaN limit doesn't let 60001 pass. Zero is
    // taken as a real limit: a 1000 ms step exceeds it, as it exceeds 500.
    const std::vector<Case> cases = {{60000, std::nullopt, true}, {60001, std::nullopt, false},
                                     {60000, -1.0, true},         {60001, kNaN, false},
                                     {1000, 0.0, false},          {1000, 500.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ms);
        FixtureLog log;
        log.id = "a";
        // Rows 0 and 1 are leg 1 and row 2 starts leg 2, so the step under test is the one from
        // row 0 to row 1.
        log.ts = {0, c.step_ms, c.step_ms + 1000};
        log.x = {0, 0, 0};
        log.y = {0, 10, 20};
        log.up = {0, 10, 20};
        log.leg = {{0, 1}, {2, 2}};
        log.kind = {{0, 1}};
        auto request = fixture_request({log});
        request.max_gap_ms = c.max_gap;
        auto response = compute_crosslog_derived_packed(std::move(request));
        ASSERT_TRUE(response.ok());
        const auto vmc = fixture_column(*response, "a", "vmc");
        // The target of leg 1 is row 1's position: closing 10 m over the step.
        EXPECT_EQ(std::isfinite(vmc[0]), c.value);
        if (c.value) {
            // With a 60 s step this is 10 / 60 * 1.943844492, about 0.324. The step is in
            // milliseconds, hence the division by 1000.
            EXPECT_NEAR(vmc[0], 1.943844492 * 10 / (c.step_ms / 1000), 1e-6);
        }
        EXPECT_TRUE(std::isnan(vmc[2]));
    }
}

// Fills just the per-row kinds and legs, with no times or positions. The row count is taken from
// kinds, so legs must have the same length.
detail::DecodedLog aligned_log(std::vector<double> kinds, std::vector<double> legs) {
    detail::DecodedLog log;
    log.row_count = kinds.size();
    log.kind_at = std::move(kinds);
    log.leg_at = std::move(legs);
    log.is_race_log = true;
    return log;
}

TEST(CrossLogKernel, FleetLegAlignment) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::vector<double>, std::vector<double>>> logs;  // (kinds, legs)
        std::vector<double> expected_last;                                      // current legs of the last log
    };
    // Legs are counted from the changes between rows, not taken from the log's own numbers: 4 and
    // 7 around a kind of 0 both come out as 1. A change of the own leg within one kind counts too.
    // In the second case the first boat sails kinds 1, 3, -1 and the last one 1, -1, so its
    // downwind leg moves from 2 to 3 and both boats' downwind legs share a number. A row without a
    // kind keeps its own leg, here 5, and doesn't disturb the count after it.
    const std::vector<Case> cases = {
        {"a direct upwind-downwind alone", {{{1, 1, -1, -1}, {1, 1, 2, 2}}}, {1, 1, 2, 2}},
        {"aligned with a fleet that sailed a reach between",
         {{{1, 1, 3, 3, -1, -1}, {1, 1, 2, 2, 3, 3}}, {{1, 1, -1, -1}, {1, 1, 2, 2}}},
         {1, 1, 3, 3}},
        {"own leg change within one kind", {{{1, 1, 1}, {1, 1, 2}}}, {1, 1, 2}},
        {"a kind of 0 restarts the count", {{{1, 1, 0, 1, 1}, {4, 4, 0, 7, 7}}}, {1, 1, 0, 1, 1}},
        {"missing kind keeps the own leg", {{{1, kNaN, 1}, {1, 5, 1}}}, {1, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<detail::DecodedLog> logs;
        for (const auto& [kinds, legs] : c.logs) logs.push_back(aligned_log(kinds, legs));
        std::vector<detail::DecodedLog*> pointers;
        // Pointers are taken in a second loop, once logs has stopped growing; taken while it
        // grows, they would dangle after a reallocation.
        for (auto& l : logs) pointers.push_back(&l);
        detail::align_fleet_current_leg(pointers);
        EXPECT_EQ(logs.back().current_leg.to_vector(), c.expected_last);
    }
}

// A change series at every row: the value of the last change at or before the row, rising
// indexes or not.
TEST(CrossLogKernel, ChangeSeriesAtEveryRow) {
    struct Case {
        const char* name;
        std::vector<int32_t> indexes;
        std::vector<double> values;
        std::vector<double> expected;  // 6 rows
    };
    // A missing value isn't filled from the change before: with rows 0, 2, 4 and values 6, NaN,
    // rows 2 to 5 are all NaN. A change before row 0 holds from row 0. In the last case row 3 gets
    // 6 and not 5, because the entry for row 1 stands later in the list and the search settles on
    // it.
    const Case cases[] = {
        {"none", {}, {}, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"from a later row", {2, 4}, {7, 8}, {kNaN, kNaN, 7, 7, 8, 8}},
        {"repeated rows: the last change of a row", {0, 3, 3}, {1, 2, 5}, {1, 1, 1, 5, 5, 5}},
        {"before the first row", {-4, 1}, {3, 9}, {3, 9, 9, 9, 9, 9}},
        {"a change past the last row", {2, 9}, {7, 8}, {kNaN, kNaN, 7, 7, 7, 7}},
        {"not finite and missing values", {0, 2, 4}, {6, kNaN}, {6, 6, kNaN, kNaN, kNaN, kNaN}},
        {"out of order: searched as before", {3, 1, 4}, {5, 6, 7}, {kNaN, 6, 6, 6, 7, 7}},
    };
    for (const Case& c : cases) {
        const std::optional<detail::DecodedSeries> series = detail::DecodedSeries{c.indexes, c.values};
        const detail::RowValues rows = detail::series_per_row(series, 6);
        ASSERT_EQ(rows.size(), c.expected.size()) << c.name;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (std::isnan(c.expected[r])) {
                EXPECT_TRUE(std::isnan(rows[r])) << c.name << " row " << r;
            } else {
                EXPECT_EQ(rows[r], c.expected[r]) << c.name << " row " << r;
            }
        }
    }
}

// Per-row values read back with the bits they were given, through the byte codes of a few
// values and past them (more than 256 distinct values), a zero's sign and a NaN's payload kept.
TEST(CrossLogKernel, RowValuesKeepEveryRowsBits) {
    const double payload_nan = core::bit_cast<double>(uint64_t{0x7ff8000000000123ull});
    // Holds both zeros and two NaNs with different payloads: == can't tell the zeros apart and
    // finds a NaN unequal to itself, so storage that matched values by == would lose their bits.
    std::vector<double> few = {1, 1, -0.0, 0.0, kNaN, payload_nan, 3, 1};
    std::vector<double> many;
    for (int i = 0; i < 300; ++i) many.push_back(i % 2 == 0 ? i * 0.5 : -0.0);
    many.insert(many.end(), few.begin(), few.end());
    for (const std::vector<double>* values : {&few, &many}) {
        detail::RowValues rows;
        rows.reserve(values->size());
        for (std::size_t r = 0; r < values->size(); r += 2) {
            rows.append((*values)[r]);
            if (r + 1 < values->size()) rows.append((*values)[r + 1]);
        }
        rows.append(7.25, 3);
        ASSERT_EQ(rows.size(), values->size() + 3);
        for (std::size_t r = 0; r < values->size(); ++r) {
            // Compared as integers, since == on doubles would miss a changed zero sign and fail on
            // an intact NaN.
            EXPECT_EQ(core::bit_cast<uint64_t>(rows[r]), core::bit_cast<uint64_t>((*values)[r])) << r;
        }
        EXPECT_EQ(rows[values->size() + 2], 7.25);
        rows.release();
        EXPECT_TRUE(rows.empty());
    }
}

TEST(CrossLogKernel, LaterRunOfALegMakesItsSegment) {
    // Leg 1 is sailed twice, on rows 0 to 1 and again on rows 4 to 5. The later run replaces the
    // earlier one: start 40, end 50 and length 10, rather than 0 and 1 from the first run or a
    // span over both. Leg 2 has one run and keeps it, with kind -1.
    detail::DecodedLog log = aligned_log({1, 1, -1, -1, 1, 1}, {1, 1, 2, 2, 1, 1});
    log.ts = {0, 1, 2, 3, 4, 5};
    log.x = {0, 0, 0, 0, 0, 0};
    log.y = log.updistabs = {0, 1, 2, 3, 40, 50};
    const detail::LogSegments segments = detail::crosslog_leg_segments(log);
    ASSERT_TRUE(segments.contains(1));
    EXPECT_EQ(segments.at(1).start_up, 40);
    EXPECT_EQ(segments.at(1).end_up, 50);
    EXPECT_EQ(segments.at(1).length, 10);
    EXPECT_EQ(segments.at(2).kind_class, -1);
}

// The timeline is every boat's distinct finite times, rising, whatever the boats' order, step,
// gaps or repeats.
TEST(CrossLogKernel, UnionTimelineOfBoats) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<std::vector<double>> times;
    };
    // In the unsorted case the finite times are 300, 100, 100, 200, 150 and 100, which give 100,
    // 150, 200, 300. A boat without times and a boat with NaN alone add nothing, and no boats give
    // an empty timeline.
    const Case cases[] = {
        {"no boats", {}},
        {"in step", {{0, 100, 200}, {0, 100, 200}, {0, 100, 200}}},
        {"out of step", {{0, 100, 200}, {37, 137}, {74, 174, 274}, {111}, {-5, 300}}},
        {"unsorted, repeated and not finite", {{300, kNaN, 100, 100, inf, 200}, {-inf, 150, 100}, {kNaN}}},
        {"an empty boat among five", {{5, 1, 3}, {}, {2, 4}, {4, 6}, {0, 6, 7}}},
        {"boats with gaps", {{0, 1, 2, 60000, 60001}, {2, 3, 90000}, {1, 60001, 90000, 90001}}},
    };
    for (const Case& c : cases) {
        // Sized once up front, so the addresses pushed in the loop stay valid.
        std::vector<detail::DecodedLog> logs(c.times.size());
        std::vector<const detail::DecodedLog*> boats;
        std::vector<double> expected;
        for (std::size_t b = 0; b < logs.size(); ++b) {
            logs[b].ts = c.times[b];
            boats.push_back(&logs[b]);
            for (double t : c.times[b]) {
                if (std::isfinite(t)) expected.push_back(t);
            }
        }
        // NaN has been left out before this, since it would break the ordering that sort relies
        // on. unique removes equal neighbours only, so it has to come after the sort.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(detail::crosslog_union_timeline(boats), expected) << c.name;
    }
}

}  // namespace
}  // namespace tillerwise::core::crosslog
