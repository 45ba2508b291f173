#pragma once
// The application context: the build-time configuration that the shell is built from. It is
// made once, before the shell exists, and is read-only afterwards.

#include "json/value.hpp"
#include "platform/assets/asset_store.hpp"
#include "platform/web/content_security.hpp"
#include "platform/config/permissions.hpp"
#include "platform/web/url.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::shell::platform {

namespace json = core::json;

struct WindowConfig {
    std::string label;
    std::string page;  // application-relative path of the start page
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool create = true, drag_drop = true, resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, focusable = true, visible = true, decorations = true, shadow = true, link_previews = true;
    bool center = false, fullscreen = false, maximized = false, transparent = false, always_on_top = false;
    bool always_on_bottom = false, all_workspaces = false, content_protected = false, skip_taskbar = false;
    bool hidden_title = false, accept_first_mouse = false, incognito = false, zoom_hotkeys = false;
    bool browser_extensions = false, https_scheme = false, javascript_disabled = false, input_accessory_view_disabled = false;
};

struct SemanticVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string version_text;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Configuration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    ContentSecurityPolicy release_policy;
    ContentSecurityPolicy development_policy;
    bool freeze_prototype = true;
    std::string frontend_dist;
    Url dev_url;
    std::vector<std::string> bundle_icons;
    // The page's web-map tile origins by service ("openStreetMap", "carto", ..., "landSea"; an
    // empty origin leaves the service out), written into each served page.
    std::vector<std::pair<std::string, std::string>> map_tile_hosts;
    // The origins of the outside services that the page reads from by name ("sailGpRaceXml"),
    // written into each served page.
    std::vector<std::pair<std::string, std::string>> service_hosts;
    // Service settings by service name; only "updater" is set.
    json::Value plugins = json::Value::object();
};

struct WindowIcon {
    uint32_t width = 32, height = 32;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct ApplicationContext {
    Configuration configuration;
    const AssetStore* assets = nullptr;
    WindowIcon default_window_icon;
    PackageInfo package;
    PermissionAuthority permissions;
    // Development builds load the page from the development address and send the
    // development policy.
    bool development = false;

    const WindowConfig* window(std::string_view label) const;
    const ContentSecurityPolicy& policy() const {
        return development ? configuration.development_policy : configuration.release_policy;
    }
};

}  // namespace tillerwise::shell::platform
