#pragma once
// Serve mode: the application's commands behind an HTTP/1.1 server on 127.0.0.1, for browser
// tests and for use from a browser. Every request must name the server's own Host; /ipc/* and
// the event stream need "Authorization: Bearer <token>" (the token is printed once, in the
// address fragment of the first output line), the command socket (/ipc-socket) the page's own
// Origin and the token offered as the subprotocol "token.<token>"; the first such request sets
// an HttpOnly, SameSite=Strict cookie that the media route accepts. Anything else is refused with
// 403, from the request's head alone, before any byte of its body is read. A call to /ipc/ that
// names an open command socket and a call id (X-Tillerwise-Answer-Socket, X-Tillerwise-Call-Id)
// is answered 202 at once and its answer goes on that socket. A raw body may be a byte
// envelope's blocks alone (a dropped file as it stands), the envelope's head before them in
// Base64 as X-Tillerwise-Envelope-Head.

#include "platform/serve/http_front.hpp"
#include "platform/app/shell.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tillerwise::shell::platform {

class ServeShell : public ShellBackend {
public:
    struct Options {
        uint16_t port = 0;  // 0: any free port
        // Where the "Tillerwise serving at ..." line goes.
        std::FILE* announce = stdout;
        HttpLimits limits;
        // The commands that read a raw body from wherever it is held (`IpcBody::bytes`): theirs
        // of `limits.spool_body_min_bytes` or more are spooled to a file as they arrive.
        std::vector<std::string> spooled_commands;
    };

    explicit ServeShell(Options options);
    ~ServeShell() override;

    bool hands_over_instances() const override { return false; }
    Status<std::string> prepare(App& app) override;  // binds the port
    int run(App& app) override;
    WindowHandle* window(std::string_view label) override;
    std::vector<WindowHandle*> windows() override;
    void post_to_main(std::function<void()> task) override;
    DialogProvider* dialogs() override { return nullptr; }
    bool shows_page_on_this_screen() const override { return false; }
    std::string version() const override;
    void exit(int status) override;

    uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Inserts the transport shim's script element at the top of a page's head (or of the page).
std::string with_transport_shim(std::string page);

inline constexpr std::string_view kShimPath = "/.tillerwise/transport-shim.js";
// The folder of the packaged assets that the build stamp names ("/build/<stamp>/...").
inline constexpr std::string_view kBuildPrefix = "/build/";

}  // namespace tillerwise::shell::platform
