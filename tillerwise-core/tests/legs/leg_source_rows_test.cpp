/*
 * Checks the row access that lets leg code read a stored column without copying it.
 * stored_leg_source_rows returns rows only where reading in place matches the copy from
 * metric_column_values, and adds the buffer's owner to a list that the caller must keep. A
 * DenseColumn either owns its rows or views such a buffer, and the last test follows both kinds
 * through copy, move and release.
 */
#include "base/bit_cast.hpp"
#include "legs/leg_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace tillerwise::core::legs {
namespace {

using model::ResidentLeanLog;
using model::ResidentMetricColumn;
using model::StorageMode;
using portable_state::TypedBuffer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
ResidentMetricColumn dense(std::string key, std::vector<T> values, uint64_t row_count) {
    ResidentMetricColumn c;
    // The kind is worked out before the key is moved on the next line; in the other order it would
    // test a moved-from string.
    c.source_kind = model::is_core_metric_key(key) ? model::SourceKind::core : model::SourceKind::value;
    c.key = std::move(key);
    c.storage_mode = StorageMode::dense;
    c.row_count = row_count;
    c.sample_count = values.size();
    c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
    return c;
}

// Each column read in place gives what its copy gives, bit for bit; a column whose copy would
// differ (an infinity or a NaN of other bits turned into the plain NaN, rows missing) is not
// read in place.
TEST(LegSourceRows, InPlaceRowsReadAsTheirCopy) {
    // A NaN with extra payload bits: isnan can't tell it from the plain one, but a bitwise
    // comparison can.
    const double odd_nan = bit_cast<double>(uint64_t{0x7ff8000000000123});
    ResidentLeanLog log;
    log.log_id = "boat";
    log.length = 4;
    log.columns.push_back(dense<double>("ts", {1.0, kNaN, 3.0, -0.0}, 4));
    log.columns.push_back(dense<double>("x", {1.0, kInf, 3.0, 4.0}, 4));
    log.columns.push_back(dense<double>("y", {1.0, odd_nan, 3.0, 4.0}, 4));
    // Infinity and a negative NaN are no obstacle in a float column, since each cell is widened on
    // reading and can be turned into the plain NaN there. Doubles are exposed as they lie in
    // memory, so there one such value rules out the whole column.
    log.columns.push_back(dense<float>("updistabs", {1.5f, std::numeric_limits<float>::infinity(), -kNaN, 4.0f}, 4));
    log.columns.push_back(dense<float>("sog", {1.0f, 2.0f, 3.0f}, 3));
    log.columns.push_back(dense<int32_t>("seq", {1, 2, 3, 4}, 4));
    log.rebuild_metric_index();

    const struct {
        const char* key;
        bool f64_only;
        bool in_place;
    } cases[] = {{"ts", true, true},         {"x", false, false},   {"y", false, false},      {"updistabs", false, true},
                 {"updistabs", true, false}, {"sog", false, false}, {"seq", false, false},     {"missing", false, false}};
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<const void>> owners;
        const DenseColumn rows = stored_leg_source_rows(log, c.key, c.f64_only, owners);
        EXPECT_EQ(!rows.empty(), c.in_place) << c.key << " " << c.f64_only;
        EXPECT_EQ(owners.size(), c.in_place ? 1u : 0u) << c.key;
        if (rows.empty()) continue;
        const std::vector<double> copy = metric_column_values(log, c.key).value();
        ASSERT_EQ(rows.size(), copy.size()) << c.key;
        for (std::size_t i = 0; i < copy.size(); ++i) {
            // Bits are compared because == would fail on NaN and would accept 0.0 for the -0.0 in
            // row 3.
            EXPECT_EQ(bit_cast<uint64_t>(rows[i]), bit_cast<uint64_t>(copy[i])) << c.key << " row " << i;
        }
        EXPECT_EQ(rows.to_vector().size(), copy.size());
    }
    std::vector<std::shared_ptr<const void>> owners;
    // The same address proves that the rows are the log's own buffer.
    EXPECT_EQ(stored_leg_source_rows(log, "ts", true, owners).begin(),
              log.metric_by_key("ts")->values->values<double>().data());
}

// Owned rows follow their buffer through copies and moves and are handed back on release; viewed
// rows stay readable while their owner is kept.
TEST(LegSourceRows, CopiesMovesAndRelease) {
    DenseColumn owned(std::vector<double>{1.0, 2.0, 3.0});
    DenseColumn copied = owned;
    DenseColumn moved = std::move(owned);
    // A copy of owned rows has its own buffer, so releasing one leaves the other intact.
    EXPECT_NE(copied.begin(), moved.begin());
    for (const DenseColumn* r : {&copied, &moved}) {
        ASSERT_EQ(r->size(), 3u);
        EXPECT_EQ((*r)[2], 3.0);
        EXPECT_EQ(r->end() - r->begin(), 3);
    }
    EXPECT_EQ(moved.release(), (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_TRUE(moved.empty());

    DenseColumn kept;
    std::vector<std::shared_ptr<const void>> owners;
    {
        ResidentLeanLog log;
        log.length = 2;
        log.columns.push_back(dense<float>("x", {0.5f, 1.5f}, 2));
        log.rebuild_metric_index();
        // The log is destroyed at the end of this block; from then on the entry in owners keeps
        // the buffer alive.
        kept = stored_leg_source_rows(log, "x", false, owners);
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], 1.5);
    // begin() and end() span doubles only. Float rows give an empty range despite size() being 2,
    // so read them by index or through to_vector().
    EXPECT_EQ(kept.begin(), kept.end());  // no f64 rows
    EXPECT_EQ(kept.to_vector(), (std::vector<double>{0.5, 1.5}));
    // Viewed rows have no vector to hand over, so release returns an empty one, and the view is
    // cleared all the same.
    EXPECT_TRUE(kept.release().empty());
    EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace tillerwise::core::legs
