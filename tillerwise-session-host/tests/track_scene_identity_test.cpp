// The track scene identity text.

#include "track_scene_identity.hpp"

#include "codec/fnv1a.hpp"
#include "host_base/host_numbers.hpp"

#include <gtest/gtest.h>

namespace tillerwise::host {
namespace {

// A complete set of parts with distinct values, so a swapped pair shows in the text. Tests change
// single fields of their own copy.
TrackSceneIdentityParts parts() {
    TrackSceneIdentityParts p;
    p.prepared_source_identity = "src-1";
    p.session_revision = 12;
    p.selection_revision = 3;
    p.value_metric_key = "sog";
    p.show_values_along_track = true;
    p.values_along_track_metric_key = "twd";
    p.values_along_track_density_percent = 12.5;
    p.color_metric_key = "heel";
    p.speed_unit = "kn";
    p.bearing_reference = "true";
    p.wind_angle_deg = 45.5;
    p.workspace_overlays_json = "{}";
    return p;
}

TEST(TrackSceneIdentityTest, PiecesInOrder) {
    // Sixteen hex digits and the terminating zero. The expected hash comes from the same fnv1a64,
    // so this checks its place and zero padding in the text, not the hash function itself.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(core::codec::fnv1a64("{}")));
    EXPECT_EQ(track_scene_identity(parts()),
              std::string("src-1|session:12|selection:3|value:sog|along:true:twd:12.5|color:heel|speed:kn|"
                          "bearing:true|wind:45.500000|workspace:") + hash);
}

TEST(TrackSceneIdentityTest, WindIsReducedAndOverlaysMayBeMissing) {
    // The angle is reduced first and then printed with six decimals. So -90 becomes 270, while
    // 359.9999999 stays below 360 and only the printing rounds it up to 360.000000.
    const struct {
        double wind;
        const char* piece;
    } cases[] = {{-90, "|wind:270.000000|"}, {720, "|wind:0.000000|"}, {-360, "|wind:0.000000|"},
                 {359.9999999, "|wind:360.000000|"}, {0.1, "|wind:0.100000|"}};
    for (const auto& c : cases) {
        TrackSceneIdentityParts p = parts();
        p.wind_angle_deg = c.wind;
        EXPECT_NE(track_scene_identity(p).find(c.piece), std::string::npos) << c.wind << " " << track_scene_identity(p);
    }
    TrackSceneIdentityParts p = parts();
    p.workspace_overlays_json.reset();
    p.show_values_along_track = false;
    // A whole density prints as "100", without the fixed decimals that the wind has.
    p.values_along_track_density_percent = 100;
    const std::string text = track_scene_identity(p);
    EXPECT_NE(text.find("|along:false:twd:100|"), std::string::npos) << text;
    // "|workspace:" is 11 characters and the hash 16, which gives 27. Missing overlays are written
    // as sixteen zeros, so the piece keeps its width.
    EXPECT_EQ(text.substr(text.size() - 27), "|workspace:0000000000000000");
}

// The text never uses an exponent, neither for 1e16 nor for 1.5e-7, and a whole number has no
// decimal point.
TEST(TrackSceneIdentityTest, PlainDecimals) {
    EXPECT_EQ(plain_decimal_text(187), "187");
    EXPECT_EQ(plain_decimal_text(187.5), "187.5");
    EXPECT_EQ(plain_decimal_text(1e16), "10000000000000000");
    EXPECT_EQ(plain_decimal_text(1.5e-7), "0.00000015");
}

}  // namespace
}  // namespace tillerwise::host
