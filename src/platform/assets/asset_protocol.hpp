#pragma once
// Serving the packaged front end: request path -> asset, with the content-security policy,
// fresh nonces and the page's hash sources added to every HTML page.

#include "platform/assets/asset_store.hpp"
#include "platform/web/content_security.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::shell::platform {

// Placeholders that a page carries where the shell puts a fresh nonce of the served response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TW_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TW_STYLE_NONCE__";
// Where a page carries the map tile hosts of the configuration (as a JSON object in an attribute).
inline constexpr std::string_view kMapTileHostsPlaceholder = "__TW_MAP_TILE_HOSTS__";
// Where a page carries the origins of the outside services by name (a JSON object in an attribute).
inline constexpr std::string_view kServiceHostsPlaceholder = "__TW_SERVICE_HOSTS__";

enum class LogLevel { debug, info, warn, error };
using LogSink = std::function<void(LogLevel, const std::string&)>;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct AssetResponse {
    std::string key;  // the asset that answered
    std::string mime;
    std::string body;
    // Content-Type, and Content-Security-Policy for pages.
    std::vector<HttpHeader> headers;
};

// The asset for a request path: one trailing "/" dropped, percent-decoded (invalid UTF-8
// replaced), "" meaning "index.html", one leading "/" dropped; then the path, path + ".html",
// path + "/index.html" and "index.html" are tried in turn (each fallback logged at debug).
// Nothing when all are missing (logged as an error). Pages get `map_tile_hosts` in place of
// kMapTileHostsPlaceholder and `service_hosts` in place of kServiceHostsPlaceholder.
std::optional<AssetResponse> serve_packaged_asset(
    const AssetStore& store, const ContentSecurityPolicy& policy, std::string_view request_path, const LogSink& log,
    const std::vector<std::pair<std::string, std::string>>& map_tile_hosts = {},
    const std::vector<std::pair<std::string, std::string>>& service_hosts = {});

// Named origins (the map tile hosts, the service hosts) as the text of an HTML attribute: a JSON
// object, markup characters escaped.
std::string map_tile_hosts_attribute(const std::vector<std::pair<std::string, std::string>>& map_tile_hosts);

// The policy for one served page: each placeholder occurrence in `page` replaced by a fresh
// nonce, and "script-src" / "style-src" extended with 'self', the nonces and (script-src) the
// page's hash sources. Returns the rewritten page.
std::string apply_page_security(std::string page, std::string_view page_key, const AssetStore& store,
                                ContentSecurityPolicy& policy);

}  // namespace tillerwise::shell::platform
