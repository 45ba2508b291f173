#pragma once
// Desktop entries of the share program and the application it opens the files with: found by
// file name in fixed folders, the application's Exec program started detached, without a shell.

#include "store/incoming_log_store.hpp"
#include "store/share_error.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::share {

inline constexpr std::string_view kContainingAppKey = "X-TillerwiseContainingApp";

// "$HOME/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications".
std::vector<std::string> application_folders(const std::string& home);

// The first "<folder>/<id>.desktop" that is a regular file; nothing for an id that is no
// plain file name.
std::optional<std::string> find_desktop_entry(const std::string& home, const std::string& id);

// The keys of the "[Desktop Entry]" group with their string escapes undone; nothing when the
// file cannot be read.
std::optional<std::map<std::string, std::string>> read_desktop_entry(const std::string& path);

// The application named by the share program's own entry, "com.tillerwise.beta" by default.
std::string containing_app_id(const std::string& home);

// The command lines of an Exec value for these files: one for %F, %U or no file field code,
// one per file for %f or %u. An Exec value that breaks the quoting rules is code 259.
Result<std::vector<std::vector<std::string>>> exec_command_lines(const std::string& exec,
                                                                 const std::vector<std::string>& files);

// Starts the program detached (its own session, standard streams on /dev/null); succeeds once
// the program runs, reports a failed exec through a close-on-exec pipe.
Status launch_detached(const std::vector<std::string>& command_line);

// The Exec value of the application of that id: code 4 when no entry, or none with an Exec
// value, is found.
Result<std::string> application_exec(const std::string& home, const std::string& app_id);

// Starts the Exec value's command lines with the files, in this order.
Status open_files_with(const std::string& exec, const std::vector<std::string>& files);

// "file://" followed by the percent-encoded absolute path.
std::string file_uri(const std::string& path);

}  // namespace tillerwise::share
