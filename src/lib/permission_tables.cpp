/*
 * Builds the permission authority from two separate inputs: the manifests, which say what
 * operations and permissions exist for each service, and the resolved grants, which say which
 * commands the main window may call. The helper `manifest` derives a service's permission names
 * from its operation names, so the tables below list bare operations only. A command that the page
 * needs has to be added to the grants as well; listing it in a manifest does not put it there.
 */
#include "lib/app_context.hpp"

namespace tillerwise::shell {

namespace {

using platform::PermissionManifest;

// One operation yields one command name and two permissions. For service "app" and operation
// "set_theme" these are "shell:app.set_theme", "app:allow-set-theme" and "app:deny-set-theme": the
// command keeps its underscores, the permissions take hyphens.
PermissionManifest manifest(std::string service, std::initializer_list<std::string_view> operations,
                            std::initializer_list<std::string_view> defaults) {
    PermissionManifest m;
    m.service = service;
    for (std::string_view op : operations) {
        m.operations.push_back("shell:" + service + "." + std::string(op));
        std::string name(op);
        for (char& c : name) c = c == '_' ? '-' : c;
        m.permissions.push_back(service + ":allow-" + name);
        m.permissions.push_back(service + ":deny-" + name);
    }
    // The defaults are given as operation names too and get the same hyphens, so that they match
    // the allow permissions made above. Nothing here checks that a default is also in
    // `operations`; a misspelt one would name a permission that the manifest does not have.
    for (std::string_view op : defaults) {
        std::string name(op);
        for (char& c : name) c = c == '_' ? '-' : c;
        m.default_set.push_back(service + ":allow-" + name);
    }
    return m;
}

}  // namespace

platform::PermissionAuthority build_permission_authority() {
    std::vector<PermissionManifest> manifests;
    // The umbrella set of the core services: no operations of its own.
    PermissionManifest core;
    core.service = "core";
    core.permissions = {"core:default"};
    // These are names of other services' default sets, not permissions of this one. The dialog,
    // fs, process and updater services are not among them, although dialog has defaults of its
    // own.
    core.default_set = {"app:default", "event:default", "image:default", "menu:default", "path:default",
                        "resources:default", "tray:default", "webview:default", "window:default"};
    manifests.push_back(core);
    manifests.push_back(manifest("app",
                                 {"version", "name", "app_version", "identifier", "bundle_type", "default_window_icon",
                                  "show", "hide", "set_theme", "set_dock_visibility", "fetch_data_store_identifiers",
                                  "remove_data_store", "register_listener", "remove_listener"},
                                 {"version", "name", "app_version", "identifier"}));
    manifests.push_back(manifest("event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten"}));
    manifests.push_back(manifest("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));
    manifests.push_back(manifest("menu", {"new", "append", "prepend", "insert", "remove", "items", "get", "popup",
                                          "set_as_app_menu", "set_as_window_menu", "set_text", "set_enabled",
                                          "set_accelerator"},
                                 {}));
    manifests.push_back(manifest("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                          "basename", "is_absolute"},
                                 {}));
    manifests.push_back(manifest("resources", {"close"}, {"close"}));
    manifests.push_back(manifest("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                          "set_title", "set_visible"},
                                 {}));
    manifests.push_back(manifest("webview", {"create_webview", "create_webview_window", "set_webview_size",
                                             "set_webview_position", "set_webview_zoom", "set_webview_focus", "print",
                                             "internal_toggle_devtools", "clear_all_browsing_data"},
                                 {}));
    manifests.push_back(manifest("window", {"create", "close", "destroy", "set_size", "set_position", "is_maximized",
                                            "is_minimized", "is_visible", "set_title", "set_theme", "set_effects",
                                            "set_cursor_icon", "available_monitors", "start_dragging", "set_badge_count",
                                            "set_progress_bar"},
                                 {}));
    manifests.push_back(manifest("dialog", {"open", "save", "message", "ask", "confirm"}, {"open", "save", "message"}));
    manifests.push_back(manifest("fs", {"open", "write", "write_file", "read_file", "read_text_file", "read_text_file_lines",
                                        "read_dir", "exists", "stat", "size", "copy_file", "rename", "remove", "mkdir",
                                        "truncate", "seek", "watch", "unwatch"},
                                 {}));
    manifests.push_back(manifest("process", {"restart", "exit"}, {}));
    manifests.push_back(manifest("updater", {"check", "download", "install", "download_and_install"}, {}));

    // The grants are written out by hand and do not follow from the default sets: "shell:fs.open"
    // is granted although fs has no defaults, while "shell:app.name" is a default of app and is
    // not granted here.
    platform::ResolvedPermissions resolved;
    for (std::string_view command :
         {"shell:app.version", "shell:dialog.open", "shell:dialog.save", "shell:event.listen", "shell:event.unlisten",
          "shell:fs.open", "shell:fs.write", "shell:fs.write_file", "shell:process.restart", "shell:resources.close",
          "shell:updater.check", "shell:updater.download_and_install"}) {
        // Every command gets one grant of the same form, bound to the local context and to the
        // window labelled "main". A window with another label has no grant from this table.
        platform::PermissionGrant grant;
        grant.context = platform::ExecutionContext::local;
        grant.windows = {"main"};
        resolved.allowed.emplace_back(std::string(command), std::vector<platform::PermissionGrant>{grant});
    }
    return platform::PermissionAuthority(std::move(manifests), std::move(resolved));
}

}  // namespace tillerwise::shell
