/*
 * Clears the web view's caches when the packaged assets have changed, and keeps the window on the
 * packaged entry pages. refresh_packaged_assets compares the asset store's stamp with the one
 * saved in the cache folder; on a difference it starts the clearing, whose callback saves the new
 * stamp and reloads the main window. The stamp is written only after a successful clearing, so a
 * failed attempt is repeated at a later start.
 */
#include "lib/asset_refresh.hpp"

#include "lib/launch.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "platform/web/url.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tillerwise::shell {

// A missing file or invalid UTF-8 counts as a mismatch and leads to a refresh. Trimming is needed
// because the stamp is saved with a newline at its end.
bool stored_stamp_matches(const std::optional<std::string>& content, std::string_view stamp) {
    if (!content || !core::text::is_valid_utf8(*content)) return false;
    return core::text::trim_unicode_whitespace(*content) == stamp;
}

std::optional<std::string> packaged_entry_redirect(std::string_view app_origin, std::string_view entry_prefix,
                                                   std::string_view text) {
    const std::string entry_page = std::string(app_origin) + std::string(entry_prefix) + "index.html";
    const auto url = platform::parse_url(text);
    if (!url) return entry_page;
    if (!url->has_authority) {
        if (url->scheme == "about" || url->scheme == "blob") return std::nullopt;
        return entry_page;
    }
    if (url->origin() != app_origin) return entry_page;
    // The entry page's own path starts with the prefix, so a redirect to it is let through here
    // and does not cause another.
    if (url->path.compare(0, entry_prefix.size(), entry_prefix) == 0) return std::nullopt;
    return entry_page;
}

void guard_packaged_entry_page(const std::string& app_origin, const std::string& entry_prefix,
                               platform::WindowHandle& window, const platform::PageLoad& load) {
    if (load.phase != platform::PageLoad::Phase::started) return;
    if (auto target = packaged_entry_redirect(app_origin, entry_prefix, load.url)) (void)window.navigate(*target);
}

core::Status<std::string> clear_web_view_caches(platform::App& app, platform::WindowHandle& web_view,
                                                std::string stamp_path, std::string content) {
    // The callback may run after this function has returned, so it owns its strings; the app is
    // held by pointer and has to outlive it.
    platform::App* self = &app;
    return web_view.clear_browsing_caches(
        [self, stamp_path = std::move(stamp_path), content = std::move(content)](core::Status<std::string> cleared) {
            finish_packaged_asset_refresh(*self, stamp_path, content, cleared);
        });
}

void finish_packaged_asset_refresh(platform::App& app, const std::string& stamp_path, const std::string& content,
                                   const core::Status<std::string>& cleared) {
    if (!cleared) {
        app.log(platform::LogLevel::warn, "packaged asset refresh: " + cleared.error());
        return;  // the stamp stays old, so the next start tries again
    }
    // If the stamp cannot be saved, the reload is skipped too and the next start finds the old
    // stamp.
    if (!platform::write_file_atomic(stamp_path, content)) return;
    // The window is looked up again because it may have closed while the caches were being
    // cleared.
    if (platform::WindowHandle* main = app.window(kMainWindowLabel)) (void)main->reload();
}

core::Status<std::string> refresh_packaged_assets(platform::App& app) {
    auto paths = app.paths();
    if (!paths) return core::err(paths.error());
    const std::string stamp_path = paths->cache + "/" + std::string(kStampFileName);
    const std::string_view stamp = app.context().assets->stamp();
    auto stored = platform::read_file(stamp_path, 4096);
    if (stored_stamp_matches(stored ? std::optional<std::string>(*stored) : std::nullopt, stamp)) return core::unit;

    // The folder has to exist before the callback writes the stamp into it.
    auto made = platform::create_folders(paths->cache);
    if (!made) return made;
    platform::WindowHandle* window = app.window(kMainWindowLabel);
    if (window == nullptr) return core::err("main webview is unavailable for packaged asset refresh");
    if (!window->owns_browsing_caches()) return core::unit;  // the page's caches belong to another browser
    return clear_web_view_caches(app, *window, stamp_path, std::string(stamp) + "\n");
}

}  // namespace tillerwise::shell
