#pragma once
// The application context of this build: identity, the main window, the content-security
// policies, the development address, the bundle icons, the updater settings, the package
// information and the permission table, assembled from constants.

#include "base/result.hpp"
#include "platform/config/config.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::shell {

inline constexpr std::string_view kProductName = "Tillerwise";
inline constexpr std::string_view kAppVersion = "1.0.39";
inline constexpr std::string_view kAppIdentifier = "com.tillerwise.beta";
// The origin under which the desktop shell serves the packaged front end.
inline constexpr std::string_view kAppScheme = "tillerwise";
inline constexpr std::string_view kAppOrigin = "tillerwise://localhost";

// The packaged assets of the program (the table generated from assets/ at build time).
const platform::PackedAssetTable& packaged_asset_table();

// Builds the context around an asset store that the caller owns for the life of the process.
platform::ApplicationContext build_application_context(const platform::AssetStore* assets);

// The permission table: the shell's manifests and the twelve grants of the main window.
platform::PermissionAuthority build_permission_authority();

using MapTileHosts = std::vector<std::pair<std::string, std::string>>;
// The outside services that the page reads from, by name: "sailGpRaceXml" (the race course XML),
// "sailGpInfluxQuery" (the telemetry store's query origin), "sailGpTelemetryGateway".
using ServiceHosts = std::vector<std::pair<std::string, std::string>>;

// The release and development policies (sixteen directives each); the tile origins they list
// are the build's map tile hosts.
platform::ContentSecurityPolicy release_content_security_policy();
platform::ContentSecurityPolicy development_content_security_policy();

// Serve mode: every map tile service on one loopback origin ("http://127.0.0.1:PORT",
// "http://localhost:PORT" or "http://[::1]:PORT"), in the page's settings and both policies.
core::Status<std::string> serve_map_tiles_from(platform::ApplicationContext& context, std::string_view origin);

// Serve mode: the service `name` on one loopback origin (the forms of serve_map_tiles_from), in
// the page's settings and both policies; an error for a service the build does not know.
core::Status<std::string> serve_service_from(platform::ApplicationContext& context, std::string_view name,
                                             std::string_view origin);

}  // namespace tillerwise::shell
