/*
 * Checks the packaged asset store and the protocol that answers requests from it. The store keeps
 * its files under a prefix that holds the build stamp, with the root page and the stamp file
 * outside that prefix. `serve_packaged_asset` turns a request path into one of those keys and adds
 * headers; for a page it also fills in a nonce, the hash sources and the map tile hosts. Expected
 * hashes are computed here from the stored text. The environment variable `TW_FIXTURES` must be
 * set before the tests run.
 */
#include "codec/sha256.hpp"
#include "lib/app_context.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/web/base64.hpp"
#include "platform/web/mime.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tillerwise::shell {
namespace {

using platform::serve_packaged_asset;
using testing::test_assets;

// A file that cannot be opened gives an empty string, so a missing fixture shows up as a mismatch
// in the calling test.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(std::getenv("TW_FIXTURES")) + "/window-page/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives a hash in the form a policy lists it: the single quotes belong to the source, and the
// base64 text is made from the 32 raw digest bytes, not from their hex form.
std::string hash_source(std::string_view text) {
    const auto d = core::codec::sha256(text.data(), text.size());
    return "'sha256-" + platform::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

// The pointer leads into the response and is valid only while that response lives; null means the
// header is absent. Names are compared by exact case.
const std::string* header(const platform::AssetResponse& r, std::string_view name) {
    for (const auto& h : r.headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

TEST(AssetStoreTest, KeysTheFolderUnderTheStampWithTheRootPagesBeside) {
    const auto& store = test_assets();
    const std::string stamp(store.stamp());
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9a-f]{9}-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.\\d{3}Z")));
    // Nine hex digits, a hyphen and a time of 24 characters make 34. The time has hyphens where
    // the usual ISO form has colons.
    EXPECT_EQ(stamp.size(), 34u);
    EXPECT_EQ(store.lookup("/asset-version.txt"), stamp + "\n");
    const auto root = store.lookup("/index.html");
    ASSERT_TRUE(root);
    // The root page names the stamped folder in its refresh target, so a cached copy could lead to
    // the folder of another build.
    EXPECT_NE(root->find("no-cache, no-store, must-revalidate"), std::string::npos);
    EXPECT_NE(root->find("content=\"0; url=./build/" + stamp + "/index.html\""), std::string::npos);
    EXPECT_NE(root->find("<title>Tillerwise</title>"), std::string::npos);
    EXPECT_NE(root->find(">Open Tillerwise</a>"), std::string::npos);

    // Files keep their bytes, with the build stamp in place of the token of pages and scripts.
    EXPECT_EQ(store.lookup(store.entry_prefix() + "add.wasm"), fixture("add.wasm"));
    const auto probe = store.lookup(store.entry_prefix() + "probe.mjs");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->find("__TW_ASSET_VERSION__"), std::string::npos);
    EXPECT_NE(probe->find("?twbuild=" + stamp), std::string::npos);
    const auto info = store.lookup(store.entry_prefix() + "js/runtime/app-release-info.js");
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("\"assetVersion\": \"" + stamp + "\""), std::string::npos);
    EXPECT_NE(info->find("attachTillerwiseReleaseInfo"), std::string::npos);
    const auto observability = store.lookup(store.entry_prefix() + "js/runtime/observability-config.js");
    ASSERT_TRUE(observability);
    EXPECT_NE(observability->find("\"contract\": \"TillerwiseObservabilityBuildConfig/v1\""), std::string::npos);
    EXPECT_NE(observability->find("\"osFamily\": \"linux\""), std::string::npos);
    EXPECT_NE(observability->find("\"enabledDefault\": false"), std::string::npos);

    // The store matches keys exactly: a missing leading slash, other capitals, a trailing slash or
    // a wrong stamp find nothing. The fallbacks, such as "/" giving the root page, belong to
    // `serve_packaged_asset`.
    for (const char* missing : {"", "/", "/build", "index.html", "/INDEX.HTML", "/index.html/", "/build/x/add.wasm"}) {
        EXPECT_FALSE(store.lookup(missing)) << missing;
    }
    EXPECT_EQ(store.keys().size(), store.size());
}

TEST(AssetStoreTest, HashSourcesCoverEveryScriptAndThePagesInlineScripts) {
    const auto& store = test_assets();
    std::vector<std::string> scripts;
    for (std::string_view key : store.keys()) {
        // The length check comes first because `key.size() - 4` would wrap around for a shorter
        // key and make `substr` throw.
        if (key.size() > 3 && (key.substr(key.size() - 3) == ".js" || key.substr(key.size() - 4) == ".mjs")) {
            scripts.push_back(hash_source(*store.lookup(key)));
        }
    }
    ASSERT_EQ(scripts.size(), 5u);  // probe, helper, worker, release information, diagnostics settings
    const auto page = store.hash_sources("index.html");
    ASSERT_EQ(page.size(), scripts.size() + 1);
    // The script hashes may come in any order; only the inline script's hash has a fixed place, at
    // the end.
    for (const std::string& h : scripts) EXPECT_NE(std::find(page.begin(), page.end(), h), page.end()) << h;
    // The hash covers the exact text between the script tags, so even a changed space in the
    // fixture page has to be repeated here.
    const std::string inline_text = "window.__TW_BOOT_T0__ = typeof performance !== 'undefined' ? performance.now() : Date.now();";
    EXPECT_EQ(page.back(), hash_source(inline_text));
    // The leading slash tells the root page from the entry page, which is asked for above as
    // "index.html".
    EXPECT_EQ(store.hash_sources("/index.html").size(), scripts.size());  // the root page has no inline script
    // An unknown page name is no error: it still gets the hashes of the script files.
    EXPECT_EQ(store.hash_sources("nothing.html").size(), scripts.size());
}

TEST(AssetProtocolTest, RequestPathsFindTheirAssetOrFallBack) {
    const auto& store = test_assets();
    const auto policy = release_content_security_policy();
    const std::string prefix = store.entry_prefix();
    std::vector<std::string> logged;
    const platform::LogSink log = [&](platform::LogLevel, const std::string& m) { logged.push_back(m); };
    struct Case {
        std::string path;
        std::string key;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {prefix + "index.html", prefix + "index.html"},
        {prefix, prefix + "index.html"},                              // "/build/<stamp>/" -> path + "/index.html"
        {prefix + "index", prefix + "index.html"},                    // path + ".html"
        {prefix + "help", "/index.html"},                             // nothing: the root page
        {prefix + "ad%64.wasm", prefix + "add.wasm"},                 // percent-decoded
        {prefix + "helper.mjs/", prefix + "helper.mjs"},              // one trailing slash dropped
    };
    for (const Case& c : cases) {
        logged.clear();
        const auto r = serve_packaged_asset(store, policy, c.path, log);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
    }
    // The path has no asset as it stands, with ".html" or with "/index.html" added, so the root
    // page answers after three fallbacks.
    logged.clear();
    ASSERT_TRUE(serve_packaged_asset(store, policy, prefix + "help", log));
    EXPECT_EQ(logged.size(), 3u);  // one line per fallback
}

TEST(AssetProtocolTest, PagesGetFreshNoncesAndTheirHashSources) {
    const auto& store = test_assets();
    const auto policy = release_content_security_policy();
    const auto first = serve_packaged_asset(store, policy, store.entry_prefix() + "index.html", {});
    const auto second = serve_packaged_asset(store, policy, store.entry_prefix() + "index.html", {});
    ASSERT_TRUE(first && second);
    std::smatch m1, m2;
    const std::regex nonce("<style nonce=\"([0-9a-f]{32})\">");
    ASSERT_TRUE(std::regex_search(first->body, m1, nonce));
    ASSERT_TRUE(std::regex_search(second->body, m2, nonce));
    // The same page is served twice from one store, so a nonce made once per store or per page
    // would fail here.
    EXPECT_NE(m1[1].str(), m2[1].str());
    EXPECT_EQ(first->body.find("__TW_STYLE_NONCE__"), std::string::npos);

    const std::string* csp = header(*first, "Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    // The header must carry the same nonce as the style tag. Browsers ignore 'unsafe-inline' once
    // a nonce is listed, so a differing nonce would block the page's own style.
    EXPECT_NE(csp->find("style-src 'self' 'unsafe-inline' 'nonce-" + m1[1].str() + "';"), std::string::npos);
    for (std::string_view h : store.hash_sources("index.html")) EXPECT_NE(csp->find(h), std::string::npos);
    EXPECT_NE(csp->find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos);
    EXPECT_NE(csp->find("object-src 'none'"), std::string::npos);
    EXPECT_EQ(*header(*first, "Content-Type"), "text/html");

    const auto wasm = serve_packaged_asset(store, policy, store.entry_prefix() + "add.wasm", {});
    ASSERT_TRUE(wasm);
    EXPECT_EQ(*header(*wasm, "Content-Type"), "application/wasm");
    // Only the page carries the policy here; the WebAssembly response goes without one.
    EXPECT_EQ(header(*wasm, "Content-Security-Policy"), nullptr);
}

TEST(AssetProtocolTest, PagesCarryTheMapTileHostsAsAnEscapedAttribute) {
    const auto& store = test_assets();
    const auto policy = release_content_security_policy();
    // The hosts are given out of alphabetical order, and the second value holds characters that
    // would end the attribute and open a script element if written as they are.
    const std::vector<std::pair<std::string, std::string>> hosts = {{"openStreetMap", "http://127.0.0.1:9"},
                                                                    {"landSea", "x\"><script>"}};
    const auto page = serve_packaged_asset(store, policy, store.entry_prefix() + "index.html", {}, hosts);
    ASSERT_TRUE(page);
    // The value is escaped twice, first as JSON and then as HTML: a quote becomes `\"` and then
    // `\&quot;`. The keys come out sorted, with `landSea` ahead of `openStreetMap`.
    EXPECT_NE(page->body.find(R"(<meta name="tillerwise-map-tile-hosts" content="{&quot;landSea&quot;:&quot;x\&quot;&gt;&lt;script&gt;&quot;,&quot;openStreetMap&quot;:&quot;http://127.0.0.1:9&quot;}">)"),
              std::string::npos)
        << page->body;
    EXPECT_EQ(page->body.find("__TW_MAP_TILE_HOSTS__"), std::string::npos);
}

TEST(MimeTest, ByExtensionThenByContent) {
    EXPECT_EQ(platform::mime_type_for("/a/b.mjs", ""), "text/javascript");
    // The extension is compared without regard to case, and it decides even with no content to
    // look at.
    EXPECT_EQ(platform::mime_type_for("x.WASM", ""), "application/wasm");
    EXPECT_EQ(platform::mime_type_for("x.webmanifest", ""), "application/manifest+json");
    EXPECT_EQ(platform::mime_type_for("noext", "<!DOCTYPE html><p>"), "text/html");
    // The length is passed because the text begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(platform::mime_type_for("noext", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
    EXPECT_EQ(platform::mime_type_for("noext", "plain words"), "text/plain");
    // Control bytes keep this from counting as text, unlike the words above, so it falls to the
    // general binary type.
    EXPECT_EQ(platform::mime_type_for("noext", std::string("\x01\x02\0", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace tillerwise::shell
