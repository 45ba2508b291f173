#pragma once
// The packaged front end across updates: the page-load guard keeps the main window inside the
// current build's folder, and the start-up refresh empties the web view's caches once per new
// build (the stamp stored in the cache folder says which build they hold).

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell {

namespace platform {
class App;
class WindowHandle;
struct PageLoad;
}

inline constexpr std::string_view kStampFileName = "packaged-asset-version.txt";

// True when the stored stamp file content, as UTF-8 with surrounding Unicode white space
// removed, is exactly the stamp. Nothing (an unreadable file) never matches.
bool stored_stamp_matches(const std::optional<std::string>& content, std::string_view stamp);

// Where the guard sends a page load of `url`, or nothing to leave it alone. Loads inside the
// application's origin and the entry prefix stay; any other load of the origin goes to its
// entry page, with query and fragment dropped; loads of any other origin go to the
// application's own entry page; about: and blob: loads stay.
std::optional<std::string> packaged_entry_redirect(std::string_view app_origin, std::string_view entry_prefix,
                                                   std::string_view url);

// The page-load hook (started loads only).
void guard_packaged_entry_page(const std::string& app_origin, const std::string& entry_prefix,
                               platform::WindowHandle& window, const platform::PageLoad& load);

// The last step of the setup: nothing when the stored stamp matches; otherwise the cache
// folder is made, the main web view's disk and memory caches are emptied and, when that has
// finished, the stamp and a line feed are stored and the page reloaded.
core::Status<std::string> refresh_packaged_assets(platform::App& app);

// Hands the removal of the web view's disk and memory caches to the web view; its completion is
// `finish_packaged_asset_refresh`. The shell's error when the task cannot be handed over.
core::Status<std::string> clear_web_view_caches(platform::App& app, platform::WindowHandle& web_view,
                                                std::string stamp_path, std::string content);

// After the removal: stores the content (the stamp and a line feed) and reloads the main web view;
// a failed removal or write leaves the old stamp, so the next start refreshes again.
void finish_packaged_asset_refresh(platform::App& app, const std::string& stamp_path, const std::string& content,
                                   const core::Status<std::string>& cleared);

}  // namespace tillerwise::shell
