/*
 * Turns an application id and a list of received files into running programs. The id is looked up
 * as a desktop entry in fixed folders, the entry is parsed into a key map, and its Exec value is
 * split into tokens that are filled with the files to give argument lists. Each list runs behind a
 * double fork that reports exec failures to the caller. String escapes are undone while the entry
 * is read and Exec quoting later in the tokenizer, and the two passes must stay in that order.
 */
#include "receive/desktop_entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tillerwise::share {

namespace {

// The id becomes part of a path in find_desktop_entry, so a slash must not pass: "../x" fails on
// its first character, "a/b" on its second.
bool is_entry_id(const std::string& id) {
    if (id.empty() || id[0] == '.' || id.size() > 200) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

std::string unescape_string_value(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps its backslash because the quoting pass still needs it: a
            // backslash before a double quote must reach tokenize_exec unchanged.
            default: out += '\\'; out += next; break;
        }
    }
    return out;
}

enum class TokenKind { literal, files, urls, file, url };

struct Token {
    TokenKind kind = TokenKind::literal;
    std::string text;
};

// Splits at blanks outside quotes and joins adjacent quoted and plain parts: --title="My App"
// becomes the single text --title=My App.
Result<std::vector<Token>> tokenize_exec(const std::string& exec) {
    const auto invalid = [] { return cocoa_error(kFileReadCorruptFileError, "The application\u2019s desktop entry has an invalid Exec value."); };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
        if (i == exec.size()) break;
        Token token;
        // Records content even when the text is empty, so that a pair of quotes yields an empty
        // argument while a lone %i yields no token.
        bool any = false;
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
            const char c = exec[i];
            if (c == '"') {
                ++i;
                bool closed = false;
                while (i < exec.size()) {
                    const char q = exec[i++];
                    if (q == '"') {
                        closed = true;
                        break;
                    }
                    // Inside quotes a backslash goes only before a double quote, backquote, dollar
                    // sign or another backslash. Four backslashes in the entry become two in
                    // unescape_string_value and one here.
                    if (q == '\\' && i < exec.size() && std::strchr("\"`$\\", exec[i]) != nullptr) {
                        token.text += exec[i++];
                    } else {
                        token.text += q;
                    }
                }
                if (!closed) return invalid();
                any = true;
                continue;
            }
            if (c == '%') {
                if (i + 1 == exec.size()) return invalid();
                const char code = exec[i + 1];
                i += 2;
                // A file code becomes a placeholder only while the token has no content and a
                // blank or the end follows. In --file=%f the code is dropped and --file= stays as
                // a literal.
                const bool alone = !any && token.text.empty() && (i == exec.size() || exec[i] == ' ' || exec[i] == '\t');
                switch (code) {
                    case '%': token.text += '%'; any = true; break;
                    case 'F': case 'U': case 'f': case 'u':
                        if (alone) {
                            token.kind = code == 'F' ? TokenKind::files : code == 'U' ? TokenKind::urls
                                       : code == 'f' ? TokenKind::file : TokenKind::url;
                        }
                        break;
                    case 'i': case 'c': case 'k': case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': break;
                    default: return invalid();
                }
                continue;
            }
            token.text += c;
            any = true;
            ++i;
        }
        if (any || token.kind != TokenKind::literal) tokens.push_back(std::move(token));
    }
    // The first token names the program, so an empty value or one that starts with a file
    // placeholder is refused.
    if (tokens.empty() || tokens[0].kind != TokenKind::literal) return invalid();
    return tokens;
}

std::optional<std::string> program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Each step goes one past the colon, so a list that ends with a colon also terminates.
    // "/a::/b" tries /a, skips the empty middle and tries /b.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty entry would mean the working folder, which is not searched.
        if (end > start && dirs[start] == '/') {
            const std::string candidate = dirs.substr(start, end - start) + "/" + program;
            if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> application_folders(const std::string& home) {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The order matters: find_desktop_entry stops at the first hit, so a user's own entry hides a
    // system one of the same id.
    return {base + "/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"};
}

std::optional<std::string> find_desktop_entry(const std::string& home, const std::string& id) {
    if (!is_entry_id(id)) return std::nullopt;
    for (const std::string& folder : application_folders(home)) {
        const std::string path = folder + "/" + id + ".desktop";
        if (is_regular_file(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> read_desktop_entry(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> keys;
    std::string line;
    bool in_group = false;
    std::size_t lines = 0;
    while (std::getline(in, line) && ++lines < 100000) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            // Any other header turns collection off, so the Exec key of an action group does not
            // mix with the main one.
            in_group = t == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(t.substr(0, eq));
        // The first of duplicate keys wins. The split is at the first equals sign, so Exec=app
        // --mode=x keeps app --mode=x whole.
        if (keys.count(key) == 0) keys[key] = unescape_string_value(trim(t.substr(eq + 1)));
    }
    return keys;
}

// Each failure on the way gives the default id instead of an error. An id whose application has no
// entry is still returned and fails later in application_exec.
std::string containing_app_id(const std::string& home) {
    const std::string fallback(kApplicationIdentifier);
    const auto own = find_desktop_entry(home, std::string(kShareIdentifier));
    if (!own) return fallback;
    const auto keys = read_desktop_entry(*own);
    if (!keys) return fallback;
    const auto it = keys->find(std::string(kContainingAppKey));
    if (it == keys->end() || trim(it->second).empty()) return fallback;
    return trim(it->second);
}

// Works on bytes: a space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9. A percent sign
// is encoded too, so local_path_of can restore the same path.
std::string file_uri(const std::string& path) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr;
        // strchr also finds the zero that ends its set, so a zero byte would count as plain
        // without the second test.
        if (plain && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        }
    }
    return out;
}

Result<std::vector<std::vector<std::string>>> exec_command_lines(const std::string& exec,
                                                                 const std::vector<std::string>& files) {
    auto tokens = tokenize_exec(exec);
    if (!tokens) return tokens.error();
    bool per_file = false;
    // One single-file placeholder makes the whole value run once per file. For files a and b,
    // "view %f" gives "view a" and "view b", while "view %F" gives "view a b".
    for (const Token& t : *tokens) per_file = per_file || t.kind == TokenKind::file || t.kind == TokenKind::url;
    const auto build = [&](const std::string* single) {
        std::vector<std::string> line;
        for (const Token& t : *tokens) {
            switch (t.kind) {
                case TokenKind::literal: line.push_back(t.text); break;
                case TokenKind::files: for (const auto& f : files) line.push_back(f); break;
                case TokenKind::urls: for (const auto& f : files) line.push_back(file_uri(f)); break;
                case TokenKind::file: if (single) line.push_back(*single); break;
                case TokenKind::url: if (single) line.push_back(file_uri(*single)); break;
            }
        }
        return line;
    };
    std::vector<std::vector<std::string>> lines;
    if (per_file && !files.empty()) {
        for (const std::string& f : files) lines.push_back(build(&f));
    } else {
        lines.push_back(build(nullptr));
    }
    return lines;
}

Status launch_detached(const std::vector<std::string>& command_line) {
    const std::string what = "Tillerwise could not be started";
    if (command_line.empty()) return posix_error(ENOENT, what);
    // The path and the argument list are built before the fork, because the child must not
    // allocate memory.
    const auto program = program_path(command_line[0]);
    if (!program) return posix_error(ENOENT, what);
    std::vector<char*> argv;
    // These pointers refer to the strings of command_line, which must stay unchanged until the
    // exec; execv itself does not alter them.
    for (const std::string& a : command_line) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    // A successful exec closes the write end, so the parent reads end of file then, and an errno
    // value when exec fails.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return posix_error(errno, what);
    const pid_t child = ::fork();
    if (child < 0) {
        const int rc = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return posix_error(rc, what);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(pipe_fds[0]);
        ::setsid();
        // The middle process exits at once, so the wait below is short and the program does not
        // become a zombie of this process. As it is no session leader, opening a terminal does not
        // give it a controlling one.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            // If a standard stream was closed at the start, open may itself return 0, 1 or 2, and
            // that descriptor must stay open.
            if (null_fd > 2) ::close(null_fd);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        ::execv(program->c_str(), argv.data());
        const int rc = errno;
        (void)!::write(pipe_fds[1], &rc, sizeof rc);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The read blocks until the exec has succeeded or failed. It needs the parent's own write end
    // closed first, or end of file would not arrive.
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(pipe_fds[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    // Here the second fork or the middle process failed. No errno comes back for that, so EAGAIN
    // stands in for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return posix_error(EAGAIN, what);
    if (n == static_cast<ssize_t>(sizeof exec_error)) return posix_error(exec_error, what);
    return ok();
}

Result<std::string> application_exec(const std::string& home, const std::string& app_id) {
    const auto not_found = [&] {
        return cocoa_error(kFileNoSuchFileError, "The application \u201c" + display_name(app_id) + "\u201d could not be found.");
    };
    const auto entry = find_desktop_entry(home, app_id);
    if (!entry) return not_found();
    const auto keys = read_desktop_entry(*entry);
    if (!keys) return not_found();
    const auto exec = keys->find("Exec");
    if (exec == keys->end() || trim(exec->second).empty()) return not_found();
    return exec->second;
}

Status open_files_with(const std::string& exec, const std::vector<std::string>& files) {
    auto lines = exec_command_lines(exec, files);
    if (!lines) return lines.error();
    // Programs are started in turn without waiting for them to end. The first failure stops the
    // rest, and those already started keep running.
    for (const auto& line : *lines) {
        if (auto started = launch_detached(line); !started) return started.error();
    }
    return ok();
}

}  // namespace tillerwise::share
