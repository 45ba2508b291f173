/*
 * Checks how a start of the app notices a new build of its packaged pages and drops what the web
 * view cached from the old one. The first tests call the stamp comparison and the redirect rule
 * directly, with tables of input and expected result. The later ones run the whole refresh on a
 * TestApp, whose fake main window holds back the end of the cache removal until the test calls
 * finish_clear. The stamp file in the cache folder carries the state from one start to the next,
 * so calling the refresh twice on one app stands for two starts.
 */
#include "lib/asset_refresh.hpp"
#include "platform/files/files.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>


namespace tillerwise::shell {
namespace {

using testing::TestApp;

constexpr std::string_view kStamp = "4e82107e2-2026-11-16T09-07-20.461Z";

TEST(StampTest, ComparesTheTrimmedTextExactly) {
    const std::string stamp(kStamp);
    struct Case {
        std::optional<std::string> content;
        bool matches;
    };
    // White space around the stamp is ignored, Unicode spaces included, but the rest must match
    // byte for byte: the row that differs just in upper-case E fails, as does one character more
    // or less. A missing file (nullopt) counts as no match.
    const Case cases[] = {
        {stamp + "\n", true},
        {stamp + "\r\n", true},
        {"  " + stamp + " \t", true},
        {"\xE2\x80\x83" + stamp + "\xC2\x85", true},  // Unicode white space
        {stamp, true},
        {"4E82107E2-2026-11-16T09-07-20.461Z", false},
        {stamp + "x", false},
        {stamp.substr(1), false},
        {"\xFF" + stamp, false},  // not UTF-8
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_stamp_matches(c.content, kStamp), c.matches) << c.content.value_or("<none>");
}

TEST(EntryGuardTest, KeepsTheMainWindowInsideTheCurrentBuild) {
    const std::string origin = "tillerwise://localhost";
    const std::string prefix = "/build/" + std::string(kStamp) + "/";
    const std::string entry = origin + prefix + "index.html";
    struct Case {
        std::string url;
        std::optional<std::string> redirect;
    };
    // An empty redirect means that the load may go on; otherwise the window is sent to the entry
    // page. The prefix ends in a slash, so the bare build folder without it is redirected too.
    // Query and fragment of a refused URL are dropped: an old build's index.html?a=b#c leads to
    // the plain entry URL.
    const Case cases[] = {
        {origin + "/index.html", entry},
        {origin + "/", entry},
        {origin + prefix + "index.html", std::nullopt},
        {origin + prefix + "live.html?x=1#y", std::nullopt},
        {origin + "/build/0123456789-2020-01-01T00-00-00.000Z/index.html?a=b#c", entry},
        {origin + "/build/" + std::string(kStamp), entry},
        {origin + prefix + "../other/index.html", entry},  // dot segments resolve outside the folder
        {"https://example.com" + prefix + "index.html", entry},
        {"http://127.0.0.1:8011/index.html", entry},
        {"tillerwise://elsewhere" + prefix + "index.html", entry},
        {"file:///etc/passwd", entry},
        {"data:text/html,<p>x</p>", entry},
        {"about:blank", std::nullopt},
        {"blob:tillerwise://localhost/4b2c-11", std::nullopt},
        {"::not a url", entry},
    };
    for (const Case& c : cases) EXPECT_EQ(packaged_entry_redirect(origin, prefix, c.url), c.redirect) << c.url;
}

// The same foreign URL is reported twice to one window, first as finished, then as started, so the
// single navigation at the end can come from the started phase alone.
TEST(EntryGuardTest, IgnoresFinishedLoads) {
    testing::FakeWindow window("main");
    guard_packaged_entry_page("tillerwise://localhost", "/build/x/", window, {platform::PageLoad::Phase::finished, "https://x/"});
    EXPECT_TRUE(window.navigations.empty());
    guard_packaged_entry_page("tillerwise://localhost", "/build/x/", window, {platform::PageLoad::Phase::started, "https://x/"});
    EXPECT_EQ(window.navigations, std::vector<std::string>{"tillerwise://localhost/build/x/index.html"});
}

TEST(AssetRefreshTest, ANewBuildEmptiesTheCachesThenStoresTheStampAndReloads) {
    TestApp t;
    auto& main = t.backend->main();
    ASSERT_TRUE(refresh_packaged_assets(*t.app));
    ASSERT_TRUE(main.pending_clear);
    const std::string stamp_file = t.cache_folder() + "/packaged-asset-version.txt";
    // The order matters: with the stamp on disk first, a removal that then failed would look
    // complete to the next start, which would skip the refresh and keep stale pages.
    EXPECT_FALSE(platform::read_file(stamp_file, 100));  // nothing written before the caches are empty
    // Runs the stored callback within this call, so the file and the reload can be checked
    // straight away without waiting.
    main.finish_clear();
    auto stored = platform::read_file(stamp_file, 100);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::string(testing::test_assets().stamp()) + "\n");
    EXPECT_EQ(main.count("reload"), 1);

    // The next start finds the stamp and does nothing.
    main.requests.clear();
    ASSERT_TRUE(refresh_packaged_assets(*t.app));
    EXPECT_TRUE(main.requests.empty());
}

TEST(AssetRefreshTest, ADifferentOrDamagedStampRefreshesAgain) {
    TestApp t;
    ASSERT_TRUE(platform::create_folders(t.cache_folder()));
    // One stamp is readable but different, the other is not valid UTF-8. The removal is left
    // unfinished in both rounds, so the request list holds the cache request and no reload.
    for (const std::string& content : {std::string("old-stamp\n"), std::string("\xFF\xFE")}) {
        ASSERT_TRUE(platform::write_file_atomic(t.cache_folder() + "/packaged-asset-version.txt", content));
        t.backend->main().requests.clear();
        ASSERT_TRUE(refresh_packaged_assets(*t.app));
        EXPECT_EQ(t.backend->main().requests, std::vector<std::string>{"clear-caches"});
    }
}

TEST(AssetRefreshTest, AFailedRemovalLeavesTheStampForTheNextStart) {
    TestApp t;
    ASSERT_TRUE(refresh_packaged_assets(*t.app));
    t.backend->main().finish_clear(core::err("removal failed"));
    EXPECT_FALSE(platform::read_file(t.cache_folder() + "/packaged-asset-version.txt", 100));
    EXPECT_EQ(t.backend->main().count("reload"), 0);
}

TEST(AssetRefreshTest, StartUpFailuresAreErrors) {
    {
        TestApp t;
        // Makes the backend's window lookup return null, although main() still reaches the fake
        // window.
        t.backend->closed = true;
        auto result = refresh_packaged_assets(*t.app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "main webview is unavailable for packaged asset refresh");
    }
    {
        TestApp t;
        // The fake refuses before it keeps the callback, and its error text must come back
        // unchanged.
        t.backend->main().refuse_cache_task = true;
        auto result = refresh_packaged_assets(*t.app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the web view is busy");
    }
    {
        TestApp t;
        // A file where the cache folder belongs.
        t.home_folder.file(".cache", "not a folder");
        auto result = refresh_packaged_assets(*t.app);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(".cache"), std::string::npos) << result.error();
        // The folder problem has to surface before the web view is asked for anything.
        EXPECT_TRUE(t.backend->main().requests.empty());
    }
    {
        TestApp t;
        testing::ScopedHome no_home("");
        auto result = refresh_packaged_assets(*t.app);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("HOME"), std::string::npos);
    }
}

TEST(AssetRefreshTest, AStampThatCannotBeWrittenIsRetriedAtTheNextStart) {
    TestApp t;
    // A folder where the stamp file belongs: unreadable as a stamp, and not replaceable.
    const std::string stamp_path = t.cache_folder() + "/packaged-asset-version.txt";
    // Creating a file below the stamp's path turns the path itself into a folder.
    t.home_folder.file(".cache/com.tillerwise.beta/packaged-asset-version.txt/keep", "x");
    ASSERT_TRUE(refresh_packaged_assets(*t.app));
    t.backend->main().finish_clear();
    // The reload depends on the stamp being stored, not just on the caches being emptied.
    EXPECT_EQ(t.backend->main().count("reload"), 0);
    EXPECT_FALSE(platform::read_file(stamp_path, 100));
    t.backend->main().requests.clear();
    ASSERT_TRUE(refresh_packaged_assets(*t.app));
    EXPECT_EQ(t.backend->main().requests, std::vector<std::string>{"clear-caches"});
}

}  // namespace
}  // namespace tillerwise::shell
