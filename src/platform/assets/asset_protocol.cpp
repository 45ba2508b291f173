/*
 * Turns a request path into a response by trying a short list of keys in the asset store. An HTML
 * body is rewritten in two passes: the host maps replace their placeholders first, then the nonce
 * placeholders get random values that are also added to a copy of the policy. The header is built
 * from that copy, so a page and its policy carry the same nonces. Other assets keep their bytes as
 * stored.
 */
#include "platform/assets/asset_protocol.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include "platform/web/mime.hpp"
#include "platform/web/random.hpp"
#include "platform/web/url.hpp"
#include "text/utf8.hpp"

#include <algorithm>

namespace tillerwise::shell::platform {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces every occurrence of `placeholder` by its own fresh nonce; returns the nonces.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        nonces.push_back(random_hex(16));
        page.replace(pos, placeholder.size(), nonces.back());
        // Moves past the inserted nonce, so the search goes on behind it and the new text is not
        // scanned again.
        pos += nonces.back().size();
    }
    return nonces;
}

void extend(std::vector<std::string>& sources, const std::vector<std::string>& nonces,
            const std::vector<std::string_view>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    // A script-src or style-src directive takes the place of default-src for its kind, so 'self'
    // has to stand beside the nonces for the application's own files to load.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const std::string& n : nonces) sources.push_back("'nonce-" + n + "'");
    for (std::string_view h : hashes) sources.emplace_back(h);
}

}  // namespace

std::string map_tile_hosts_attribute(const std::vector<std::pair<std::string, std::string>>& map_tile_hosts) {
    core::json::Value hosts = core::json::Value::object();
    for (const auto& [service, origin] : map_tile_hosts) hosts.set(service, core::json::Value::string(origin));
    std::string out;
    // Works byte by byte: the five escaped characters are ASCII and cannot occur inside a
    // multi-byte UTF-8 sequence, so other text passes through whole.
    for (char ch : core::json::to_text(hosts)) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += ch;
        }
    }
    return out;
}

// Extends `policy` in place, so the caller hands in a copy made for one response; a shared policy
// would pile up the nonces of earlier pages.
std::string apply_page_security(std::string page, std::string_view page_key, const AssetStore& store,
                                ContentSecurityPolicy& policy) {
    const std::vector<std::string> script_nonces = replace_nonces(page, kScriptNoncePlaceholder);
    const std::vector<std::string> style_nonces = replace_nonces(page, kStyleNoncePlaceholder);
    extend(policy.sources_of("script-src"), script_nonces, store.hash_sources(page_key));
    extend(policy.sources_of("style-src"), style_nonces, {});
    return page;
}

std::optional<AssetResponse> serve_packaged_asset(
    const AssetStore& store, const ContentSecurityPolicy& policy, std::string_view request_path, const LogSink& log,
    const std::vector<std::pair<std::string, std::string>>& map_tile_hosts,
    const std::vector<std::pair<std::string, std::string>>& service_hosts) {
    std::string_view raw = request_path;
    // Dropped before decoding, so a percent-encoded slash at the end stays part of the path. "/"
    // becomes empty and then "index.html"; "/about/" becomes "about".
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = core::text::to_utf8_lossy(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path[0] == '/') {
        path.erase(0, 1);
    }

    // For "about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html", so
    // an unknown path gets the root page as long as the store has one.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    std::optional<std::string> body;
    std::string key;
    for (std::size_t i = 0; i < 4 && !body; ++i) {
        key = "/" + candidates[i];
        body = store.lookup(key);
        if (!body && i < 3 && log) log(LogLevel::debug, "asset " + key + " not found, trying /" + candidates[i + 1]);
    }
    if (!body) {
        if (log) log(LogLevel::error, "asset not found: " + std::string(request_path));
        return std::nullopt;
    }

    AssetResponse response;
    response.key = key;
    response.mime = mime_type_for(key, *body);
    response.headers.push_back({"Content-Type", response.mime});
    if (ends_with(key, ".html")) {
        const std::string prefix = store.entry_prefix();
        // Page hashes are listed by the path inside the versioned folder: with stamp S,
        // "/build/S/a.html" is looked up as "a.html", while "/index.html" lacks the prefix and
        // stays as it is.
        const std::string page_key = key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key;
        ContentSecurityPolicy page_policy = policy;
        std::string page = core::text::to_utf8_lossy(*body);
        auto fill = [&page](std::string_view placeholder, const std::vector<std::pair<std::string, std::string>>& named) {
            // Leaves early so that the JSON is built just for pages that carry the placeholder.
            if (page.find(placeholder) == std::string::npos) return;
            const std::string hosts = map_tile_hosts_attribute(named);
            for (std::size_t at = 0; (at = page.find(placeholder, at)) != std::string::npos;) {
                page.replace(at, placeholder.size(), hosts);
                at += hosts.size();
            }
        };
        fill(kMapTileHostsPlaceholder, map_tile_hosts);
        fill(kServiceHostsPlaceholder, service_hosts);
        // Has to run before header_text() below, since this call puts the page's nonces and hashes
        // into `page_policy`.
        response.body = apply_page_security(std::move(page), page_key, store, page_policy);
        response.headers.push_back({"Content-Security-Policy", page_policy.header_text()});
    } else {
        response.body = std::move(*body);
    }
    return response;
}

}  // namespace tillerwise::shell::platform
