#include "platform/assets/media_route.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace tillerwise::shell::platform {
namespace {

const std::string* header(const MediaPlan& p, std::string_view name) {
    for (const auto& h : p.headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

TEST(MediaRouteTest, ParsesOneByteRange) {
    struct Case {
        const char* header;
        uint64_t size;
        std::optional<ByteRange> range;
    };
    const Case cases[] = {
        {"bytes=0-", 1000, ByteRange{0, 1000}},
        {"bytes=0-99", 1000, ByteRange{0, 100}},
        {"bytes=900-2000", 1000, ByteRange{900, 100}},
        {"bytes=-100", 1000, ByteRange{900, 100}},
        {"bytes=-5000", 1000, ByteRange{0, 1000}},
        {" bytes= 10 - 19 ", 1000, ByteRange{10, 10}},
        {"bytes=1000-", 1000, ByteRange{1000, 0}},  // unsatisfiable
        {"bytes=-0", 1000, ByteRange{1000, 0}},
        {"bytes=0-", 0, ByteRange{0, 0}},
        {"bytes=5-4", 1000, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"bytes=a-b", 1000, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = parse_byte_range(c.header, c.size);
        ASSERT_EQ(r.has_value(), c.range.has_value()) << c.header;
        if (r) {
            EXPECT_EQ(r->start, c.range->start) << c.header;
            EXPECT_EQ(r->length, c.range->length) << c.header;
        }
    }
}

TEST(MediaRouteTest, ServesOnlyAdmittedFilesWithRangeAnswers) {
    testing::TempFolder dir;
    const std::string clip = dir.file("clip.mp4", "0123456789");
    const std::string secret = dir.file("secret.txt", "no");
    PathScope scope;
    scope.allow(clip);

    EXPECT_EQ(plan_media_response(scope, secret, nullptr).status, 403);
    EXPECT_EQ(plan_media_response(scope, "%2Fetc%2Fpasswd", nullptr).status, 403);
    EXPECT_EQ(plan_media_response(scope, dir.path + "/../" + dir.path.substr(1) + "/secret.txt", nullptr).status, 403);

    const std::string encoded = "%2F" + dir.path.substr(1) + "%2Fclip.mp4";
    auto whole = plan_media_response(scope, encoded, nullptr);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.mime, "video/mp4");
    EXPECT_EQ(read_media_bytes(whole).value(), "0123456789");
    EXPECT_EQ(*header(whole, "Accept-Ranges"), "bytes");

    const std::string range = "bytes=2-5";
    auto part = plan_media_response(scope, clip, &range);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(*header(part, "Content-Range"), "bytes 2-5/10");
    EXPECT_EQ(read_media_bytes(part).value(), "2345");

    const std::string beyond = "bytes=10-";
    auto none = plan_media_response(scope, clip, &beyond);
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(*header(none, "Content-Range"), "bytes */10");

    ::unlink(clip.c_str());
    EXPECT_EQ(plan_media_response(scope, clip, nullptr).status, 404);
}

TEST(MediaRouteTest, LongRangesComeInPieces) {
    testing::TempFolder dir;
    const std::string clip = dir.file("big.mov", std::string(kMaxRangeBytes + 100, 'v'));
    PathScope scope;
    scope.allow(dir.path, true);
    const std::string open = "bytes=50-";
    auto plan = plan_media_response(scope, clip, &open);
    EXPECT_EQ(plan.status, 206);
    EXPECT_EQ(plan.length, kMaxRangeBytes);
    EXPECT_EQ(*header(plan, "Content-Range"),
              "bytes 50-" + std::to_string(50 + kMaxRangeBytes - 1) + "/" + std::to_string(kMaxRangeBytes + 100));
    EXPECT_EQ(plan.mime, "video/quicktime");
}

}  // namespace
}  // namespace tillerwise::shell::platform
