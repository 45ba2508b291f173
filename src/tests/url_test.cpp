/*
 * Checks URL parsing, the path scope, base64 and semantic versions, mostly with tables of inputs
 * and expected results. Each test stands alone, and the path scope test is the one that touches
 * the disk, in a temporary folder.
 */
#include "platform/web/base64.hpp"
#include "platform/files/path_scope.hpp"
#include "platform/update/semver.hpp"
#include "platform/web/url.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tillerwise::shell::platform {
namespace {

TEST(UrlTest, ParsesTheAddressesTheShellMeets) {
    struct Case {
        const char* text;
        const char* origin;
        const char* path;
        // An optional tells an absent part from an empty one.
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    // In the third row the scheme and host turn to lower case, the default port 80 goes, and
    // /a/./b/../c becomes /a/c. An HTTPS address without a path gets "/", while the application's
    // own scheme keeps it empty.
    const Case cases[] = {
        {"tillerwise://localhost/build/x/index.html?a=1#f", "tillerwise://localhost", "/build/x/index.html", "a=1", "f"},
        {"tillerwise://localhost", "tillerwise://localhost", "", std::nullopt, std::nullopt},
        {"HTTP://Example.COM:80/a/./b/../c", "http://example.com", "/a/c", std::nullopt, std::nullopt},
        {"https://example.com:8443", "https://example.com:8443", "/", std::nullopt, std::nullopt},
        {"http://127.0.0.1:47811/#token=abc", "http://127.0.0.1:47811", "/", std::nullopt, "token=abc"},
        {"about:blank", "", "blank", std::nullopt, std::nullopt},
        {"blob:tillerwise://localhost/uuid", "", "tillerwise://localhost/uuid", std::nullopt, std::nullopt},
        {"file:///tmp/a%20b", "file://", "/tmp/a%20b", std::nullopt, std::nullopt},
        {"\t https://a.b/x\n", "https://a.b", "/x", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->origin(), c.origin) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->fragment, c.fragment) << c.text;
    }
    // Among these, 99999 exceeds the highest port, 65535, and "8a" is not a number.
    for (const char* bad : {"", "no-scheme", "1http://x", "http://", "http:relative", "http://x:99999/", "http://x:8a/"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
    }
    // Broken escapes stay as written: %zz has no hex digits and %4 is cut short.
    EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
}

TEST(PathScopeTest, AdmitsCanonicalPathsOnly) {
    testing::TempFolder dir;
    const std::string file = dir.file("a/b.sw2", "x");
    // Lies outside the folder "a"; the link made next sits inside it and points here.
    const std::string other = dir.file("c.sw2", "x");
    ::symlink(other.c_str(), (dir.path + "/a/link").c_str());
    PathScope scope;
    scope.allow(file);
    scope.allow(dir.path + "/a/new.csv");  // a save target that does not exist yet
    // Allowing a relative path has no effect, as the check below shows.
    scope.allow("relative/path");
    EXPECT_TRUE(scope.allows(file));
    EXPECT_TRUE(scope.allows(dir.path + "/a/./b.sw2"));
    EXPECT_TRUE(scope.allows(dir.path + "/a/new.csv"));
    EXPECT_FALSE(scope.allows(other));
    EXPECT_FALSE(scope.allows(dir.path + "/a/link"));  // leads outside
    EXPECT_FALSE(scope.allows("relative/path"));
    // Allowing a file does not open the folder that holds it.
    EXPECT_FALSE(scope.allows(dir.path + "/a"));
    PathScope folder;
    folder.allow(dir.path + "/a", true);
    EXPECT_TRUE(folder.allows(file));
    // Begins with the same letters as the allowed folder but is not in it, so a plain prefix test
    // would be wrong.
    EXPECT_FALSE(folder.allows(dir.path + "/ab"));
    EXPECT_FALSE(folder.allows(dir.path + "/a/link"));
}

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
    // The lengths cover each kind of padding; the last text has a null byte and needs its length
    // given.
    for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xFF\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    // In "Zm9vYh==" the unused low bits are not zero; the proper form ends in "Yg==".
    for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Zm9vYh==", "Z===", "****"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(SemverTest, OrdersByPrecedence) {
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.39", "1.0.40", "1.1.0", "2.0.0"};
    // Compares neighbours in both directions. "beta.2" before "beta.11" shows that numeric parts
    // compare as numbers, since text order would put 11 first.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = parse_semantic_version(ascending[i]), b = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_versions(*b, *a), 0);
    }
    // A leading "v" is accepted, and build data does not affect the order.
    EXPECT_EQ(compare_versions(*parse_semantic_version("v1.2.3+build.7"), *parse_semantic_version("1.2.3")), 0);
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "", "1.2.3+"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

}  // namespace
}  // namespace tillerwise::shell::platform
