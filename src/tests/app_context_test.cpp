/*
 * Checks the values built into the application context, the rules for moving its services to a
 * local server, and the permissions of the main window. A test that moves a service builds its own
 * context first, so the change stays inside that test. `serve_map_tiles_from` and
 * `serve_service_from` have to change the host list and the content security policies together,
 * since a page could not reach an origin its policy leaves out; the tests look at both. The
 * permission tests build their own authority and need no context.
 */
#include "lib/app_context.hpp"
#include "platform/update/minisign.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tillerwise::shell {
namespace {

TEST(AppContextTest, HoldsTheIdentityTheMainWindowAndThePackage) {
    const auto context = build_application_context(&testing::test_assets());
    const auto& c = context.configuration;
    EXPECT_EQ(c.product_name, "Tillerwise");
    EXPECT_EQ(c.version, "1.0.39");
    EXPECT_EQ(c.identifier, "com.tillerwise.beta");
    // Stops the test here on any other count, because the next line takes the first window by
    // index.
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Tillerwise");
    EXPECT_EQ(w.width, 1440);
    EXPECT_EQ(w.height, 920);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_FALSE(w.max_width);
    EXPECT_TRUE(w.drag_drop && w.resizable && w.focus && w.visible && w.decorations);
    // One check over an `||` chain requires each of these flags to be off; a failure does not tell
    // which one was on.
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.incognito || w.zoom_hotkeys || w.https_scheme);
    EXPECT_TRUE(c.freeze_prototype);
    // Port 8011 also appears in the two origins that the policy test below expects in the
    // development `connect-src`, so a new port has to be changed in both tests.
    EXPECT_EQ(c.dev_url.text(), "http://127.0.0.1:8011/index.html");
    EXPECT_EQ(c.bundle_icons.size(), 5u);
    EXPECT_EQ(context.package.package_name, "tillerwise-beta");
    // The patch number is parsed apart from the text "1.0.39" checked above; a version change
    // touches both expectations.
    EXPECT_EQ(context.package.version.patch, 39u);
    // At four bytes a pixel, 4096 bytes are 1024 pixels, as in a 32 by 32 icon.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(AppContextTest, ThePoliciesDifferOnlyInTheDevelopmentServer) {
    const auto release = release_content_security_policy();
    const auto development = development_content_security_policy();
    ASSERT_EQ(release.directives.size(), 16u);
    ASSERT_EQ(development.directives.size(), 16u);
    // Directives are compared by position, so the two policies must list the same names in the
    // same order. The size checks above keep both indexes in range.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& [name, sources] = release.directives[i];
        EXPECT_EQ(name, development.directives[i].first);
        if (name != "connect-src") {
            EXPECT_EQ(sources, development.directives[i].second) << name;
            continue;
        }
        // Builds the expected list from the release sources with the two development origins at
        // the end. The vectors are compared whole, so the order of the two matters as well.
        auto extended = sources;
        extended.push_back("http://127.0.0.1:8011");
        extended.push_back("http://localhost:8011");
        EXPECT_EQ(development.directives[i].second, extended);
    }
    EXPECT_EQ(*release.find("script-src"), (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}));
    EXPECT_EQ(*release.find("object-src"), std::vector<std::string>{"'none'"});
    EXPECT_EQ(*release.find("script-src-attr"), std::vector<std::string>{"'none'"});
    // The tile origins are the build's map tile hosts, and no others.
    const std::vector<std::string> tiles = {"https://tile.openstreetmap.org", "https://a.tile.openstreetmap.fr",
                                            "https://basemaps.cartocdn.com", "https://server.arcgisonline.com",
                                            "https://tiles.openseamap.org"};
    const auto& images = *release.find("img-src");
    // The tile origins must be the last five of the twelve `img-src` sources, in this order; a
    // source added after them fails here even if it is valid.
    EXPECT_EQ(std::vector<std::string>(images.end() - 5, images.end()), tiles);
    EXPECT_EQ(images.size(), 12u);
    const auto& connect = *release.find("connect-src");
    // In `connect-src` the tile origins only have to be present, at any position.
    for (const std::string& t : tiles) EXPECT_NE(std::find(connect.begin(), connect.end(), t), connect.end()) << t;
    for (const std::string& s : connect) EXPECT_EQ(s.find("openfreemap"), std::string::npos) << s;
    EXPECT_NE(std::find(connect.begin(), connect.end(), "https://updates.tillerwise.app"), connect.end());
    // Searching for the port alone catches the development server under either of its host
    // spellings.
    for (const std::string& s : connect) EXPECT_EQ(s.find("8011"), std::string::npos) << s;
}

TEST(AppContextTest, ServeModePutsEveryTileServiceOnOneLoopbackOrigin) {
    auto context = build_application_context(&testing::test_assets());
    // A reference into the context, not a copy, so the loop after the successful call reads the
    // rewritten origins.
    const auto& hosts = context.configuration.map_tile_hosts;
    ASSERT_EQ(hosts.size(), 6u);
    EXPECT_EQ(hosts.back(), (std::pair<std::string, std::string>{"landSea", ""}));
    // An origin is accepted only as plain http on a loopback host with nothing after the port. The
    // cases break this one at a time: the https scheme, a public host, a path, and no scheme.
    for (const char* refused : {"https://127.0.0.1:9", "http://example.com:9", "http://127.0.0.1:9/tiles", "127.0.0.1:9", ""}) {
        EXPECT_FALSE(serve_map_tiles_from(context, refused)) << refused;
    }
    ASSERT_TRUE(serve_map_tiles_from(context, "http://127.0.0.1:4321"));
    for (const auto& [service, origin] : hosts) EXPECT_EQ(origin, "http://127.0.0.1:4321") << service;
    for (const auto* p : {&context.configuration.release_policy, &context.configuration.development_policy}) {
        const auto& images = *p->find("img-src");
        EXPECT_EQ(images.back(), "http://127.0.0.1:4321");
        // Six services now share one origin, yet the policy must list it once: the rewrite has to
        // drop duplicates, not replace each old source in place.
        EXPECT_EQ(std::count(images.begin(), images.end(), "http://127.0.0.1:4321"), 1);
        for (const std::string& s : images) EXPECT_EQ(s.find("openstreetmap"), std::string::npos) << s;
        const auto& connect = *p->find("connect-src");
        EXPECT_NE(std::find(connect.begin(), connect.end(), "http://127.0.0.1:4321"), connect.end());
    }
}

TEST(AppContextTest, ServeModePutsANamedServiceOnALoopbackOrigin) {
    auto context = build_application_context(&testing::test_assets());
    const auto& services = context.configuration.service_hosts;
    // The whole list is compared, order included, so a new service needs its line at the matching
    // place. The check on `services[0]` below relies on the race feed coming first.
    ASSERT_EQ(services, (ServiceHosts{{"sailGpRaceXml", "https://racexml.sailgp.tech"},
                                      {"crashReporting", "https://*.ingest.sentry.io"},
                                      {"diagnostics", "https://tillerwise.app"},
                                      {"sailGpInfluxQuery", "https://data.sailgp.tech"},
                                      {"sailGpTelemetryGateway", "https://data.sailgp.tech"},
                                      {"regattaTelemetry", "https://telemetry.vakaros.com"},
                                      {"onlineEvents", "https://tillerwise.app"},
                                      {"vakarosWeb", "https://vakaros.com"},
                                      {"tractracWeb", "https://tractrac.com"},
                                      {"messaging", "https://api.telegram.org"}}));
    // The origin is acceptable here; the call is refused because no service has this name.
    EXPECT_FALSE(serve_service_from(context, "elsewhere", "http://127.0.0.1:4321"));
    for (const char* refused : {"https://127.0.0.1:9", "http://example.com:9", "http://127.0.0.1:9/xml", ""}) {
        EXPECT_FALSE(serve_service_from(context, "sailGpRaceXml", refused)) << refused;
    }
    ASSERT_TRUE(serve_service_from(context, "sailGpRaceXml", "http://127.0.0.1:4321"));
    // Moving a service changes its origin in place: the entry keeps its position in the list.
    EXPECT_EQ(services[0].second, "http://127.0.0.1:4321");
    for (const auto* p : {&context.configuration.release_policy, &context.configuration.development_policy}) {
        const auto& connect = *p->find("connect-src");
        EXPECT_NE(std::find(connect.begin(), connect.end(), "http://127.0.0.1:4321"), connect.end());
        // The old origin has to leave `connect-src` in both policies, not just be joined by the
        // new one.
        EXPECT_EQ(std::find(connect.begin(), connect.end(), "https://racexml.sailgp.tech"), connect.end());
    }
}

TEST(AppContextTest, ServeModePutsTheSailGpTelemetryStoreOnALoopbackOrigin) {
    auto context = build_application_context(&testing::test_assets());
    // `sailGpInfluxQuery` and `sailGpTelemetryGateway` start from the same origin. Only the first
    // is moved, and the test asks only that the new origin is admitted, saying nothing of the
    // shared one.
    ASSERT_TRUE(serve_service_from(context, "sailGpInfluxQuery", "http://127.0.0.1:4322"));
    const auto& connect = *context.configuration.release_policy.find("connect-src");
    EXPECT_NE(std::find(connect.begin(), connect.end(), "http://127.0.0.1:4322"), connect.end());
}

TEST(AppContextTest, TheOnlineImportServicesAreNamedAndMoveToALoopbackOriginOneByOne) {
    auto context = build_application_context(&testing::test_assets());
    const auto& services = context.configuration.service_hosts;
    // Looks the service up anew on each call, so it gives the origin as it is at that moment. An
    // unknown name gives "(missing)", which shows up as an ordinary mismatch in the failing check.
    const auto origin_of = [&](std::string_view name) {
        const auto found = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.first == name; });
        return found == services.end() ? std::string("(missing)") : found->second;
    };
    EXPECT_EQ(origin_of("regattaTelemetry"), "https://telemetry.vakaros.com");
    EXPECT_EQ(origin_of("onlineEvents"), "https://tillerwise.app");
    EXPECT_EQ(origin_of("vakarosWeb"), "https://vakaros.com");
    EXPECT_EQ(origin_of("tractracWeb"), "https://tractrac.com");
    // Two different ports are used so that an origin given to the wrong service would show.
    ASSERT_TRUE(serve_service_from(context, "regattaTelemetry", "http://127.0.0.1:4322"));
    ASSERT_TRUE(serve_service_from(context, "onlineEvents", "http://127.0.0.1:4323"));
    EXPECT_EQ(origin_of("regattaTelemetry"), "http://127.0.0.1:4322");
    EXPECT_EQ(origin_of("tractracWeb"), "https://tractrac.com");
    const auto& connect = *context.configuration.release_policy.find("connect-src");
    const auto has = [&](std::string_view origin) { return std::find(connect.begin(), connect.end(), origin) != connect.end(); };
    EXPECT_TRUE(has("http://127.0.0.1:4322"));
    EXPECT_TRUE(has("http://127.0.0.1:4323"));
    // Checked for the telemetry origin, which no other service in the list uses; `onlineEvents`
    // shares its first origin with `diagnostics`, so that one is not checked for absence.
    EXPECT_FALSE(has("https://telemetry.vakaros.com"));
    EXPECT_TRUE(has("https://tractrac.com"));
}

TEST(AppContextTest, TheUpdaterSettingsAreTheEndpointAndTheKeyAlone) {
    const auto context = build_application_context(&testing::test_assets());
    const auto* updater = context.configuration.plugins.find("updater");
    ASSERT_NE(updater, nullptr);
    ASSERT_EQ(context.configuration.plugins.members().size(), 1u);
    ASSERT_EQ(updater->members().size(), 2u);
    const auto* endpoints = updater->find("endpoints");
    ASSERT_EQ(endpoints->as_array().size(), 1u);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(endpoints->as_array()[0].as_string().rfind("https://", 0), 0u);
    const std::string& pubkey = updater->find("pubkey")->as_string();
    EXPECT_EQ(pubkey.size(), 152u);
    // The length alone would also fit a damaged key, so the key must be accepted by the parser
    // too.
    EXPECT_TRUE(platform::parse_minisign_public_key_base64(pubkey));
}

TEST(PermissionTableTest, GrantsTwelveOperationsToTheMainWindowOnly) {
    const auto authority = build_permission_authority();
    std::vector<std::string> services;
    for (const auto& m : authority.manifests()) services.push_back(m.service);
    EXPECT_EQ(services, (std::vector<std::string>{"core", "app", "event", "image", "menu", "path", "resources", "tray",
                                                  "webview", "window", "dialog", "fs", "process", "updater"}));
    EXPECT_EQ(authority.resolved().allowed.size(), 12u);
    EXPECT_TRUE(authority.resolved().denied.empty());
    EXPECT_TRUE(authority.resolved().global_scopes.empty());
    // Each grant is tried three ways: it holds for the main window, and fails as soon as either
    // the window label or the last argument changes.
    for (const auto& [command, grants] : authority.resolved().allowed) {
        EXPECT_TRUE(authority.knows(command)) << command;
        EXPECT_TRUE(authority.allows(command, "main", true)) << command;
        EXPECT_FALSE(authority.allows(command, "other", true)) << command;
        EXPECT_FALSE(authority.allows(command, "main", false)) << command;
    }
    for (const char* refused : {"shell:event.emit", "shell:fs.read_file", "shell:updater.download", "shell:updater.install",
                                "shell:process.exit", "shell:dialog.message", "shell:window.set_title", "shell:app.name"}) {
        // Being known shows that the refusal below comes from a missing grant and not from a
        // misspelt command.
        EXPECT_TRUE(authority.knows(refused)) << refused;
        EXPECT_FALSE(authority.allows(refused, "main", true)) << refused;
    }
    EXPECT_FALSE(authority.knows("shell:fs.format_disk"));
}

TEST(PermissionTableTest, WindowPatternsAreGlobs) {
    EXPECT_TRUE(platform::glob_match("main", "main"));
    // The pattern has to cover the whole label; matching its beginning is not enough.
    EXPECT_FALSE(platform::glob_match("main", "main2"));
    EXPECT_TRUE(platform::glob_match("report-*", "report-1"));
    EXPECT_TRUE(platform::glob_match("*", ""));
    EXPECT_TRUE(platform::glob_match("m?in", "main"));
    // `?` takes exactly one character, so `m?in` needs four characters and "min" has three.
    EXPECT_FALSE(platform::glob_match("m?in", "min"));
}

}  // namespace
}  // namespace tillerwise::shell
