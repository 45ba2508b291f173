#pragma once
// The application context of this build: identity, the main window, the content-security
// policies, the development address, the bundle icons, the updater settings, the package
// information and the permission table, assembled from constants.

#include "platform/config.hpp"

#include <string_view>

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

// The release and development policies (sixteen directives each).
platform::ContentSecurityPolicy release_content_security_policy();
platform::ContentSecurityPolicy development_content_security_policy();

}  // namespace tillerwise::shell
