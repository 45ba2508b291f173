/*
 * Turns build constants and fixed origins into one ApplicationContext, where the content-security
 * policies need the most care. The map tile and service host lists are the source, and policy()
 * derives both policies from them, so a change to a list has to be followed by building both
 * again. build_application_context does this once; serve_map_tiles_from and serve_service_from
 * repeat it on an existing context after pointing hosts at a loopback origin. A bad built-in value
 * ends the process, whereas a bad origin given to the serve functions comes back as an error and
 * leaves the context as it was.
 */
#include "lib/app_context.hpp"

#include "lib/build_settings.hpp"
#include "platform/update/semver.hpp"
#include "platform/web/url.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tillerwise::shell {

namespace {

namespace json = core::json;

// Deployment settings: the outside origins that the page connects to.
constexpr std::string_view kWebSite = "https://tillerwise.app";
constexpr std::string_view kLegalSite = "https://legal.tillerwise.app";
constexpr std::string_view kHelpRequestService = "https://help.tillerwise.workers.dev";
constexpr std::string_view kReportPublishingService = "https://reports.tillerwise.workers.dev";
constexpr std::string_view kRegattaTelemetryApi = "https://telemetry.vakaros.com";
constexpr std::string_view kGeocodingService = "https://nominatim.openstreetmap.org";
// A wildcard source as the policy syntax allows it: a pattern that covers subdomains but not the
// bare domain, so not an origin to connect to.
constexpr std::string_view kCrashReporting = "https://*.ingest.sentry.io";
constexpr std::string_view kSailGpDataFeed = "https://data.sailgp.tech";
constexpr std::string_view kSailGpRaceXmlFeed = "https://racexml.sailgp.tech";
// The regatta providers' own web hosts: their event pages and recording addresses.
constexpr std::string_view kVakarosWebHost = "https://vakaros.com";
constexpr std::string_view kTracTracWebHost = "https://tractrac.com";
constexpr std::string_view kMessagingApi = "https://api.telegram.org";
// The asset protocol's and the IPC channel's origins of the shell.
constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";
constexpr std::string_view kAssetHttpsOrigin = "https://asset.localhost";
constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
// The port has to agree with the two literal development origins that policy() adds to
// connect-src.
constexpr std::string_view kDevelopmentAddress = "http://127.0.0.1:8011/index.html";

// A fixed value that does not parse: the program was built wrongly.
[[noreturn]] void built_wrongly(const std::string& what) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", what.c_str());
    // std::_Exit runs no exit handlers and need not flush streams, so the message is flushed by
    // hand first.
    std::fflush(stderr);
    std::_Exit(101);
}

std::vector<std::string> list(std::initializer_list<std::string_view> items) {
    std::vector<std::string> out;
    for (std::string_view s : items) out.emplace_back(s);
    return out;
}

// Returns the whole origin, scheme included, as a connect-src entry needs it; the endpoint's path
// is dropped. The has_authority test catches text that parses as a URL but names no host.
std::string update_host() {
    const auto url = platform::parse_url(build::kUpdateEndpoint);
    if (!url || !url->has_authority) built_wrongly("the update endpoint is not a URL");
    return url->origin();
}

// An origin ("scheme://host[:port]", http or https) as the text names it, or nothing.
std::optional<std::string> exact_origin(std::string_view text) {
    const auto url = platform::parse_url(text);
    if (!url || !url->has_authority || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
    // Rejects anything beyond scheme, host and port: a trailing slash or a path makes the text
    // differ from the parsed origin.
    if (url->origin() != text) return std::nullopt;
    return url->origin();
}

// An empty constant is accepted, and policy() then adds no source for that service. Any other
// value has to be an exact origin, since policy() copies it into img-src and connect-src without a
// further test.
MapTileHosts built_map_tile_hosts() {
    MapTileHosts hosts = {{"openStreetMap", std::string(build::kMapTilesOpenStreetMap)},
                          {"openStreetMapHot", std::string(build::kMapTilesOpenStreetMapHot)},
                          {"carto", std::string(build::kMapTilesCarto)},
                          {"esri", std::string(build::kMapTilesEsri)},
                          {"openSeaMap", std::string(build::kMapTilesOpenSeaMap)},
                          {"landSea", std::string(build::kMapTilesLandSea)}};
    for (const auto& [service, origin] : hosts) {
        if (!origin.empty() && !exact_origin(origin)) built_wrongly("the " + service + " map tile host is not an origin");
    }
    return hosts;
}

// The names are the keys that serve_service_from looks up. Each can be redirected alone even where
// two share an origin, as sailGpInfluxQuery and sailGpTelemetryGateway do; policy() lists a
// repeated origin once.
ServiceHosts built_service_hosts() {
    return {
        {"sailGpRaceXml", std::string(kSailGpRaceXmlFeed)},
        {"crashReporting", std::string(kCrashReporting)},
        {"diagnostics", std::string(kWebSite)},
        {"sailGpInfluxQuery", std::string(kSailGpDataFeed)},
        {"sailGpTelemetryGateway", std::string(kSailGpDataFeed)},
        {"regattaTelemetry", std::string(kRegattaTelemetryApi)},
        {"onlineEvents", std::string(kWebSite)},
        {"vakarosWeb", std::string(kVakarosWebHost)},
        {"tractracWeb", std::string(kTracTracWebHost)},
        {"messaging", std::string(kMessagingApi)},
    };
}

// "http://127.0.0.1:PORT", "http://localhost:PORT" or "http://[::1]:PORT" exactly, or nothing.
std::optional<std::string> loopback_http_origin(std::string_view text) {
    const auto exact = exact_origin(text);
    const auto url = platform::parse_url(text);
    // Both spellings of the IPv6 loopback are compared, so the test holds whether or not the
    // parsed host keeps its brackets.
    const bool loopback = url && (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]" || url->host == "::1");
    if (!exact || !loopback || url->scheme != "http") return std::nullopt;
    return exact;
}

// default-src stands in only for fetch directives that are not set below, so an origin missing
// from connect-src is blocked for fetches even if img-src lists it.
platform::ContentSecurityPolicy policy(bool development, const MapTileHosts& tiles, const ServiceHosts& services) {
    platform::ContentSecurityPolicy p;
    p.set("default-src", list({"'self'"}));
    p.set("script-src", list({"'self'", "'wasm-unsafe-eval'"}));
    p.set("script-src-attr", list({"'none'"}));
    p.set("style-src", list({"'self'", "'unsafe-inline'"}));
    p.set("style-src-attr", list({"'unsafe-inline'"}));
    p.set("font-src", list({"'self'", "data:"}));
    std::vector<std::string> tile_origins;
    for (const auto& [service, origin] : tiles) {
        // Skips services without a host and merges shared origins: once serve_map_tiles_from has
        // put all six services on one origin, tile_origins holds a single entry.
        if (!origin.empty() && std::find(tile_origins.begin(), tile_origins.end(), origin) == tile_origins.end()) {
            tile_origins.push_back(origin);
        }
    }
    std::vector<std::string> images = list({"'self'", "data:", "blob:", "asset:", kAssetHttpOrigin, kAssetHttpsOrigin, kWebSite});
    // The tile origins are copied, not moved, since connect-src below needs them too.
    images.insert(images.end(), tile_origins.begin(), tile_origins.end());
    p.set("img-src", std::move(images));
    p.set("media-src", list({"'self'", "blob:", "data:", "asset:", kAssetHttpOrigin, kAssetHttpsOrigin}));
    std::vector<std::string> connect =
        list({"'self'", "blob:", "ipc:", kIpcHttpOrigin, kHelpRequestService, kReportPublishingService});
    connect.push_back(update_host());
    for (std::string_view s : {kLegalSite, kWebSite, kGeocodingService}) connect.emplace_back(s);
    connect.insert(connect.end(), tile_origins.begin(), tile_origins.end());
    for (std::string_view s : {kCrashReporting, kSailGpDataFeed}) connect.emplace_back(s);
    // Runs after the fixed origins so that the search can drop repeats. With the built-in hosts,
    // the website, data feed and crash reporting origins are already present and five others are
    // new here.
    for (const auto& [service, origin] : services) {
        if (std::find(connect.begin(), connect.end(), origin) == connect.end()) connect.push_back(origin);
    }
    // The endpoint adds nothing to the policy: it has to lie on an origin already collected, or
    // the policy would block the page's requests to it. The test comes before the development
    // origins are added, so both variants apply the same rule. An empty endpoint skips it.
    if (!build::kGeocodingEndpoint.empty()) {
        const auto geocoding = platform::parse_url(build::kGeocodingEndpoint);
        if (!geocoding || !geocoding->has_authority ||
            std::find(connect.begin(), connect.end(), geocoding->origin()) == connect.end()) {
            built_wrongly("the geocoding endpoint is not on an origin the policy lists");
        }
    }
    // A policy matches host names as text, so each spelling of the local machine needs its own
    // entry.
    if (development) {
        connect.emplace_back("http://127.0.0.1:8011");
        connect.emplace_back("http://localhost:8011");
    }
    p.set("connect-src", std::move(connect));
    p.set("worker-src", list({"'self'", "blob:"}));
    p.set("child-src", list({"'self'", "blob:", kWebSite}));
    p.set("frame-src", list({"'self'", "blob:", kWebSite}));
    p.set("form-action", list({"'self'", kWebSite}));
    p.set("manifest-src", list({"'self'"}));
    p.set("base-uri", list({"'self'"}));
    p.set("object-src", list({"'none'"}));
    return p;
}

platform::WindowConfig main_window() {
    platform::WindowConfig w;
    w.label = "main";
    w.page = "index.html";
    w.title = "Tillerwise";
    w.width = 1440;
    w.height = 920;
    w.min_width = 900;
    w.min_height = 640;
    return w;
}

// A compass-rose mark on the dark panel colour.
platform::WindowIcon default_icon() {
    platform::WindowIcon icon;
    icon.rgba.resize(32 * 32 * 4);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            // Doubling the coordinates puts the centre between pixels 15 and 16 without fractions:
            // x = 0 gives -31, x = 15 gives -1 and x = 31 gives 31.
            const int dx = static_cast<int>(x) * 2 - 31, dy = static_cast<int>(y) * 2 - 31;
            const int r2 = dx * dx + dy * dy;
            uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
            // The radius is 31 in doubled units. A corner has r2 = 961 + 961 = 1922, above the
            // limit of 961, so its alpha becomes 0.
            const bool disc = r2 <= 31 * 31;
            // Two crossed bars: |dx| <= 3 holds for x = 14 to 17 and |dy| <= 24 for y = 4 to 27,
            // so each is 4 pixels wide and 24 long.
            const bool needle = (std::abs(dx) <= 3 && std::abs(dy) <= 24) || (std::abs(dy) <= 3 && std::abs(dx) <= 24);
            px[0] = needle ? 0xe7 : 0x12;
            px[1] = needle ? 0xed : 0x1a;
            px[2] = needle ? 0xf2 : 0x21;
            px[3] = disc ? 0xff : 0x00;
        }
    }
    return icon;
}

}  // namespace

// Works from the build's own hosts, so redirections that the serve functions made in a context do
// not appear here.
platform::ContentSecurityPolicy release_content_security_policy() {
    return policy(false, built_map_tile_hosts(), built_service_hosts());
}
platform::ContentSecurityPolicy development_content_security_policy() {
    return policy(true, built_map_tile_hosts(), built_service_hosts());
}

core::Status<std::string> serve_map_tiles_from(platform::ApplicationContext& context, std::string_view origin) {
    const auto exact = loopback_http_origin(origin);
    if (!exact) return core::err("the map tile origin must be http://127.0.0.1:PORT, http://localhost:PORT or http://[::1]:PORT");
    platform::Configuration& c = context.configuration;
    // Entries that were empty are filled too, which brings those services into the policies.
    for (auto& [service, host] : c.map_tile_hosts) host = *exact;
    // Passing the current service_hosts keeps redirections made earlier by serve_service_from, so
    // the two functions can be called in either order.
    c.release_policy = policy(false, c.map_tile_hosts, c.service_hosts);
    c.development_policy = policy(true, c.map_tile_hosts, c.service_hosts);
    return core::unit;
}

core::Status<std::string> serve_service_from(platform::ApplicationContext& context, std::string_view name,
                                             std::string_view origin) {
    platform::Configuration& c = context.configuration;
    auto found = std::find_if(c.service_hosts.begin(), c.service_hosts.end(), [&](const auto& s) { return s.first == name; });
    if (found == c.service_hosts.end()) return core::err("unknown service: " + std::string(name));
    const auto exact = loopback_http_origin(origin);
    if (!exact) return core::err("the service origin must be http://127.0.0.1:PORT, http://localhost:PORT or http://[::1]:PORT");
    found->second = *exact;
    c.release_policy = policy(false, c.map_tile_hosts, c.service_hosts);
    c.development_policy = policy(true, c.map_tile_hosts, c.service_hosts);
    return core::unit;
}

platform::ApplicationContext build_application_context(const platform::AssetStore* assets) {
    platform::ApplicationContext context;
    platform::Configuration& c = context.configuration;
    c.product_name = std::string(kProductName);
    c.version = std::string(kAppVersion);
    c.identifier = std::string(kAppIdentifier);
    c.windows.push_back(main_window());
    c.map_tile_hosts = built_map_tile_hosts();
    c.service_hosts = built_service_hosts();
    c.release_policy = policy(false, c.map_tile_hosts, c.service_hosts);
    c.development_policy = policy(true, c.map_tile_hosts, c.service_hosts);
    c.freeze_prototype = true;
    auto dev = platform::parse_url(kDevelopmentAddress);
    if (!dev) built_wrongly("the development address is not a URL");
    c.frontend_dist = "../assets";
    c.dev_url = *dev;
    c.bundle_icons = list({"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"});

    json::Value updater = json::Value::object();
    updater.set("endpoints", json::Value::array({json::Value::string(std::string(build::kUpdateEndpoint))}));
    updater.set("pubkey", json::Value::string(std::string(build::kUpdatePublicKey)));
    c.plugins.set("updater", std::move(updater));

    context.assets = assets;
    // kAppVersion has to stay a semantic version, because text that does not parse ends the
    // process here.
    auto version = platform::parse_semantic_version(kAppVersion);
    if (!version) built_wrongly("the package version is not a semantic version");
    context.package = {"Tillerwise", *version, std::string(kAppVersion), "Tillerwise",
                       "Tillerwise private beta desktop shell", "tillerwise-beta"};
    context.permissions = build_permission_authority();
    context.default_window_icon = default_icon();
    context.development = build::kDevelopmentBuild;
    return context;
}

}  // namespace tillerwise::shell
