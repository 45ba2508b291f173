/*
 * Creates a scratch folder and redirects HOME, undoing both on destruction so that one test leaves
 * nothing for the next.
 */
#include "temp_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tillerwise::shell::testing {

TempFolder::TempFolder() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/tw-shell-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path = made ? made : "";
    // Canonical, so that paths compare equal to resolved ones.
    path = std::filesystem::canonical(path).string();
}

TempFolder::~TempFolder() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::string TempFolder::file(const std::string& name, const std::string& content) const {
    const std::string full = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the caller gets the path.
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

ScopedHome::ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) previous = old;
    ::setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (previous) {
        ::setenv("HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace tillerwise::shell::testing
