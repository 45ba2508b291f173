#include "platform/serve/serve_shell.hpp"

#include "platform/app/app.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/assets/media_route.hpp"
#include "platform/web/base64.hpp"
#include "platform/web/random.hpp"
#include "platform/serve/http_front.hpp"
#include "platform/serve/ipc_socket.hpp"
#include "platform/serve/request_credentials.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tillerwise::shell {
std::string_view transport_shim_source();
}

namespace tillerwise::shell::platform {

namespace {

constexpr const char* kCookieName = "tw_session";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = core::text::to_lower_ascii(c);
    return out;
}

class ServeWindow : public WindowHandle {
public:
    ServeWindow(std::string label, EventStreams* hub) : label_(std::move(label)), hub_(hub) {}
    const std::string& label() const override { return label_; }
    Status<std::string> unminimize() override { return core::unit; }
    Status<std::string> show() override { return core::unit; }
    Status<std::string> set_focus() override { return core::unit; }
    Status<std::string> navigate(const std::string&) override { return core::err("serve mode cannot navigate the page"); }
    Status<std::string> reload() override { return core::err("serve mode cannot reload the page"); }
    std::string url() const override { return {}; }
    Status<std::string> emit(const std::string& event, const std::string& payload_json) override {
        hub_->publish("{\"event\":" + json_string(event) + ",\"window\":" + json_string(label_) +
                      ",\"payload\":" + payload_json + "}\n");
        return core::unit;
    }
    Status<std::string> clear_browsing_caches(std::function<void(Status<std::string>)>) override {
        return core::err("the page's caches belong to the browser");
    }
    bool owns_browsing_caches() const override { return false; }

private:
    std::string label_;
    EventStreams* hub_;
};

}  // namespace

struct ServeShell::Impl {
    Options options;
    App* app = nullptr;
    std::unique_ptr<HttpFront> server;
    std::unique_ptr<EventStreams> events;
    std::unique_ptr<IpcSockets> sockets;
    uint16_t port = 0;
    std::string token = random_hex(32);
    std::string cookie = random_hex(32);
    std::vector<std::unique_ptr<ServeWindow>> windows;

    std::mutex tasks_mutex;
    std::condition_variable tasks_wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool loop_ended = false;
    int exit_status = 0;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    bool authorized(const HttpRequest& request) const {
        const std::string* header = request.header("Authorization");
        return bearer_token_matches(header ? std::string_view(*header) : std::string_view(), token);
    }

    bool has_cookie(const HttpRequest& request) const {
        const std::string* header = request.header("Cookie");
        return cookie_matches(header ? std::string_view(*header) : std::string_view(), kCookieName, cookie);
    }

    void grant_cookie(const HttpRequest& request, std::vector<HttpHeader>& headers) const {
        if (has_cookie(request)) return;
        headers.push_back({"Set-Cookie", std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict"});
    }

    // After the loop has ended a task is dropped at once (a call it carries is answered by its
    // responder), so that no request waits for a loop that is gone.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(tasks_mutex);
            if (!loop_ended) {
                tasks.push_back(std::move(task));
                task = nullptr;
            }
        }
        tasks_wake.notify_one();
    }

    Screening screen(const HttpRequest& request) const;
    std::optional<std::string> spool_prefix(const HttpRequest& request) const;
    void serve(HttpRequest& request, HttpRespond respond);
    void handle_ipc(HttpRequest& request, HttpRespond respond);
    void handle_socket_call(IpcSocketCall call, IpcSocketReply reply);
    void run_call(IpcCall call, std::function<void(IpcReply)> done);
    HttpResponse handle_media(const HttpRequest& request);
    HttpResponse handle_asset(const HttpRequest& request);
};

std::string with_transport_shim(std::string page) {
    const std::string tag = "<script src=\"" + std::string(kShimPath) + "\"></script>";
    const std::string lowered = lower_ascii(page);
    std::size_t at = lowered.find("<head");
    if (at != std::string::npos) {
        const std::size_t close = lowered.find('>', at);
        if (close != std::string::npos) return page.insert(close + 1, tag);
    }
    return tag + page;
}

// Every check that needs no body: the request is refused before a byte of it is read.
Screening ServeShell::Impl::screen(const HttpRequest& request) const {
    Screening refused;
    const std::string* host_header = request.header("Host");
    if (host_header == nullptr || *host_header != host()) return refused;
    for (const HttpHeader& h : request.headers) {
        if (&h.value != host_header && core::text::equals_ascii_ignoring_case(h.name, "Host")) return refused;
    }
    const bool get = request.method == "GET" || request.method == "HEAD";
    // The token's routes answer the page of this server only: a page of another site that has
    // the token (a leak) still cannot call them.
    const bool socket_route = request.path == kIpcSocketPath;
    const bool token_route = request.path.starts_with("/ipc/") || request.path == "/events" || socket_route;
    if (const std::string* from = request.header("Origin"); token_route && from != nullptr && *from != "http://" + host()) {
        return refused;
    }
    if (socket_route) {
        // A browser always names the page that opens a socket, and offers the token as a subprotocol.
        const std::string* protocols = request.header("Sec-WebSocket-Protocol");
        if (request.method != "GET" || request.header("Origin") == nullptr || !is_websocket_upgrade(request) ||
            protocols == nullptr || !offers_ipc_socket_token(*protocols, token) || request.content_length != 0) {
            return refused;
        }
        return {Screening::Action::stream, 0, true};
    }
    if (request.path.starts_with("/ipc/")) {
        if (request.method != "POST" || request.path.size() == 5 || !authorized(request)) return refused;
        if (request.content_length > kMaxIpcBodyBytes) return {Screening::Action::refuse, 413, true};
        return {Screening::Action::serve, 0, true};
    }
    if (request.path == "/events") {
        if (request.method != "GET" || !authorized(request)) return refused;
        return {Screening::Action::stream, 0, true};
    }
    if (!get) return refused;
    if (request.content_length != 0) return {Screening::Action::refuse, 400, false};
    if (request.path.starts_with(kMediaRoutePrefix) && !has_cookie(request)) return refused;
    return {Screening::Action::serve, 0, false};
}

namespace {

// What every answer carries, refusals included: no framing by pages of other origins (the page
// shows its own pages in frames), no type guessing, no address of the page in requests to other
// sites beyond its origin.
const std::vector<HttpHeader>& page_safety_headers() {
    static const std::vector<HttpHeader> headers = {{"X-Frame-Options", "SAMEORIGIN"},
                                                    {"X-Content-Type-Options", "nosniff"},
                                                    {"Referrer-Policy", "strict-origin-when-cross-origin"}};
    return headers;
}

void add_page_safety_headers(HttpResponse& response) {
    for (HttpHeader& h : response.headers) {
        if (core::text::equals_ascii_ignoring_case(h.name, "Content-Security-Policy")) h.value += "; frame-ancestors 'self'";
    }
    response.headers.insert(response.headers.end(), page_safety_headers().begin(), page_safety_headers().end());
}

}  // namespace

void ServeShell::Impl::serve(HttpRequest& request, HttpRespond respond) {
    const auto answer = [respond = std::move(respond)](HttpResponse response) {
        add_page_safety_headers(response);
        respond(std::move(response));
    };
    if (request.path.starts_with("/ipc/")) return handle_ipc(request, answer);
    if (request.path.starts_with(kMediaRoutePrefix)) return answer(handle_media(request));
    answer(handle_asset(request));
}

namespace {

constexpr std::string_view kEnvelopeHeadHeader = "x-tillerwise-envelope-head";
constexpr std::string_view kMalformedEnvelopeHead = "\"Malformed byte envelope head.\"";

// A call of the page: its command, its headers without the credentials (which stay with the
// transport) and its body, raw or JSON by its content type. A raw body may be a byte envelope's
// blocks alone (a dropped file, which the browser then uploads as it stands), the envelope's
// head before them given in Base64 as "X-Tillerwise-Envelope-Head"; nothing when that head is
// not Base64.
std::optional<IpcCall> page_call(std::string command, const std::vector<HttpHeader>& headers,
                                 const std::string* content_type, std::string body,
                                 std::shared_ptr<const MappedFile> spooled = nullptr) {
    IpcCall call;
    call.command = std::move(command);
    call.window = "main";
    for (const HttpHeader& h : headers) {
        if (core::text::equals_ascii_ignoring_case(h.name, "Authorization") ||
            core::text::equals_ascii_ignoring_case(h.name, "Cookie")) {
            continue;
        }
        call.headers.push_back({lower_ascii(h.name), h.value});
    }
    const std::string type = content_type ? lower_ascii(*content_type) : std::string();
    if (spooled) {
        // Spooled with the envelope's head before the blocks (see spool_prefix).
        const std::span<const uint8_t> bytes = spooled->bytes();
        call.body.hold(std::move(spooled), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    } else if (type.rfind("application/octet-stream", 0) == 0) {
        if (const std::string* given = call.header(kEnvelopeHeadHeader)) {
            std::optional<std::string> head = base64_decode(*given);
            if (!head) return std::nullopt;
            // Moved up inside the body's own room when it has the head's size spare (a body read
            // in growing steps mostly has), instead of a second copy of a dropped file.
            body.insert(0, *head);
        }
        call.body = {IpcBody::Kind::raw, std::move(body)};
    } else {
        call.body = {IpcBody::Kind::json, body.empty() ? std::string("{}") : std::move(body)};
    }
    return call;
}

// The call id of a request whose answer goes on the command socket it names, when that socket is open.
std::optional<uint32_t> answered_on_socket(const HttpRequest& request, const IpcSockets& sockets) {
    const std::string* socket = request.header("X-Tillerwise-Answer-Socket");
    const std::string* id = request.header("X-Tillerwise-Call-Id");
    if (socket == nullptr || id == nullptr || id->empty() || id->size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : *id) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX || !sockets.is_open(*socket)) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

// A raw body of a command that reads it where it lies is spooled, the envelope's head before it;
// one whose head is not Base64 is held in memory, to be refused as any other.
std::optional<std::string> ServeShell::Impl::spool_prefix(const HttpRequest& request) const {
    if (!request.path.starts_with("/ipc/")) return std::nullopt;
    const std::string_view command = std::string_view(request.path).substr(5);
    const auto& spooled = options.spooled_commands;
    if (std::find(spooled.begin(), spooled.end(), command) == spooled.end()) return std::nullopt;
    const std::string* type = request.header("Content-Type");
    if (type == nullptr || lower_ascii(*type).rfind("application/octet-stream", 0) != 0) return std::nullopt;
    const std::string* head = request.header(kEnvelopeHeadHeader);
    if (head == nullptr) return std::string();
    return base64_decode(*head);
}

void ServeShell::Impl::handle_ipc(HttpRequest& request, HttpRespond respond) {
    std::vector<HttpHeader> headers;
    grant_cookie(request, headers);
    const std::optional<uint32_t> socket_call = answered_on_socket(request, *sockets);
    const std::string socket = socket_call ? *request.header("X-Tillerwise-Answer-Socket") : std::string();
    std::optional<IpcCall> given = page_call(request.path.substr(5), request.headers, request.header("Content-Type"),
                                             std::move(request.body), std::move(request.body_file));
    if (!given) {
        HttpResponse refused;
        refused.status = 400;
        refused.headers = headers;
        refused.headers.push_back({"Content-Type", "application/json"});
        refused.body = std::string(kMalformedEnvelopeHead);
        return respond(std::move(refused));
    }
    IpcCall call = std::move(*given);
    // The body's admission lasts until the call is answered: its bytes are the call's until then.
    std::shared_ptr<const void> admission = std::move(request.body_admission);
    if (socket_call) {
        // The request is answered at once, its call's answer on the socket: the browser hands a
        // socket's message to the page sooner than a request's answer.
        HttpResponse accepted;
        accepted.status = 202;
        accepted.headers = headers;
        accepted.headers.push_back({"Content-Type", "application/json"});
        respond(std::move(accepted));
        IpcSockets* channel = sockets.get();
        run_call(std::move(call), [channel, socket, id = *socket_call, admission](IpcReply reply) {
            const bool bytes = reply.ok && reply.kind == IpcReply::Kind::bytes;
            const std::size_t size = reply.data.size();
            (void)channel->answer(socket, id, IpcSocketAnswer{reply.ok ? 200 : 400, bytes, std::move(reply.data)});
            release_heap_after_answer(size);
        });
        return;
    }
    // Answered from whichever thread the command ends on; the request's worker is free meanwhile.
    run_call(std::move(call), [respond = std::move(respond), headers, admission](IpcReply reply) {
        HttpResponse response;
        response.headers = headers;
        const bool bytes = reply.ok && reply.kind == IpcReply::Kind::bytes;
        response.status = reply.ok ? 200 : 400;
        response.headers.push_back({"Content-Type", bytes ? "application/octet-stream" : "application/json"});
        response.body = std::move(reply.data);
        respond(std::move(response));
    });
}

void ServeShell::Impl::handle_socket_call(IpcSocketCall given, IpcSocketReply reply) {
    const std::string type = given.type;
    std::optional<IpcCall> call = page_call(std::move(given.command), given.headers, &type, std::move(given.body));
    if (!call) return reply(IpcSocketAnswer{400, false, std::string(kMalformedEnvelopeHead)});
    run_call(std::move(*call), [reply = std::move(reply)](IpcReply answer) {
        const bool bytes = answer.ok && answer.kind == IpcReply::Kind::bytes;
        const std::size_t size = answer.data.size();
        reply(IpcSocketAnswer{answer.ok ? 200 : 400, bytes, std::move(answer.data)});
        release_heap_after_answer(size);
    });
}

void ServeShell::Impl::run_call(IpcCall call, std::function<void(IpcReply)> done) {
    IpcResponder responder(call.command, std::move(done));
    App* target = app;
    auto shared_call = std::make_shared<IpcCall>(std::move(call));
    auto shared_responder = std::make_shared<IpcResponder>(std::move(responder));
    post([target, shared_call, shared_responder]() {
        target->handle_ipc(std::move(*shared_call), std::move(*shared_responder), true);
    });
}

HttpResponse ServeShell::Impl::handle_media(const HttpRequest& request) {
    HttpResponse response;
    const std::string* range = request.header("Range");
    MediaPlan plan = plan_media_response(app->access_scope(), request.path.substr(kMediaRoutePrefix.size()), range);
    response.status = plan.status;
    response.headers = plan.headers;
    if (plan.status >= 400) return response;
    response.file_path = plan.path;
    response.file_offset = plan.start;
    response.file_length = plan.length;
    return response;
}

HttpResponse ServeShell::Impl::handle_asset(const HttpRequest& request) {
    HttpResponse response;
    if (request.path == kShimPath) {
        response.headers.push_back({"Content-Type", "text/javascript"});
        response.body = std::string(transport_shim_source());
        return response;
    }
    auto asset = serve_packaged_asset(*app->context().assets, app->context().policy(), request.path,
                                      [this](LogLevel level, const std::string& message) { app->log(level, message); },
                                      app->context().configuration.map_tile_hosts,
                                      app->context().configuration.service_hosts);
    if (!asset) {
        response.status = 404;
        response.headers.push_back({"Content-Type", "text/plain"});
        response.body = "asset not found";
        return response;
    }
    for (const HttpHeader& h : asset->headers) {
        if (!core::text::equals_ascii_ignoring_case(h.name, "Content-Type") &&
            !core::text::equals_ascii_ignoring_case(h.name, "Content-Length")) {
            response.headers.push_back(h);
        }
    }
    response.headers.push_back({"Content-Type", asset->mime});
    // Everything under the build's own folder but its pages (which carry the shim and the page's
    // policy) is named by the build's stamp and never changes: the browser may keep it.
    if (asset->mime != "text/html" && request.path.rfind(kBuildPrefix, 0) == 0) {
        response.headers.push_back({"Cache-Control", "private, max-age=31536000, immutable"});
    }
    if (asset->mime == "text/html") asset->body = with_transport_shim(std::move(asset->body));
    response.body = std::move(asset->body);
    return response;
}

ServeShell::ServeShell(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->server = std::make_unique<HttpFront>(options.limits);
    impl_->events = std::make_unique<EventStreams>(options.limits);
    impl_->sockets = std::make_unique<IpcSockets>(64, kMaxIpcBodyBytes, options.limits.io_idle_time);
}

ServeShell::~ServeShell() {
    impl_->server->stop();
    impl_->events->stop();
    impl_->sockets->stop();
}

Status<std::string> ServeShell::prepare(App& app) {
    Impl* impl = impl_.get();
    impl->app = &app;
    auto bound = impl->server->bind(impl->options.port);
    if (!bound) {
        if (impl->options.port == 0) return core::err("cannot listen on 127.0.0.1");
        return core::err("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) + " (is it in use?)");
    }
    impl->port = impl->server->port();
    for (const WindowConfig& config : app.context().configuration.windows) {
        if (config.create) impl->windows.push_back(std::make_unique<ServeWindow>(config.label, impl->events.get()));
    }
    return core::unit;
}

int ServeShell::run(App& app) {
    Impl* impl = impl_.get();
    impl->app = &app;
    impl->events->start();
    HttpFront::Handlers handlers;
    handlers.screen = [impl](const HttpRequest& request) { return impl->screen(request); };
    handlers.serve = [impl](HttpRequest& request, HttpRespond respond) { impl->serve(request, std::move(respond)); };
    handlers.stream = [impl](int fd, const HttpRequest& request) {
        std::vector<HttpHeader> headers;
        impl->grant_cookie(request, headers);
        if (request.path == kIpcSocketPath) {
            impl->sockets->add(fd, request, std::move(headers), [impl](IpcSocketCall call, IpcSocketReply reply) {
                impl->handle_socket_call(std::move(call), std::move(reply));
            });
            return;
        }
        impl->events->add(fd, std::move(headers));
    };
    handlers.spool = [impl](const HttpRequest& request) { return impl->spool_prefix(request); };
    handlers.refusal_headers = page_safety_headers();
    // The socket listens since `prepare`: a client that reads the line and connects at once waits
    // in its queue until the front runs.
    std::fprintf(impl->options.announce, "Tillerwise serving at %s/#token=%s\n", origin().c_str(), impl->token.c_str());
    std::fflush(impl->options.announce);
    impl->server->start(std::move(handlers));
    auto setup = app.run_setup();
    if (!setup) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
        {
            std::lock_guard<std::mutex> lock(impl->tasks_mutex);
            impl->loop_ended = true;
            impl->tasks.clear();
        }
        impl->server->stop();
        impl->events->stop();
        impl->sockets->stop();
        return 1;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(impl->tasks_mutex);
            impl->tasks_wake.wait(lock, [impl] { return impl->stopping || !impl->tasks.empty(); });
            if (impl->stopping && impl->tasks.empty()) {
                impl->loop_ended = true;
                break;
            }
            task = std::move(impl->tasks.front());
            impl->tasks.pop_front();
        }
        task();
    }
    impl->server->stop();
    impl->events->stop();
    impl->sockets->stop();
    return impl->exit_status;
}

WindowHandle* ServeShell::window(std::string_view label) {
    for (auto& w : impl_->windows) {
        if (w->label() == label) return w.get();
    }
    return nullptr;
}

std::vector<WindowHandle*> ServeShell::windows() {
    std::vector<WindowHandle*> out;
    for (auto& w : impl_->windows) out.push_back(w.get());
    return out;
}

void ServeShell::post_to_main(std::function<void()> task) { impl_->post(std::move(task)); }

std::string ServeShell::version() const { return "Tillerwise serve mode"; }

void ServeShell::exit(int status) {
    {
        std::lock_guard<std::mutex> lock(impl_->tasks_mutex);
        impl_->exit_status = status;
        impl_->stopping = true;
    }
    impl_->tasks_wake.notify_all();
}

uint16_t ServeShell::port() const { return impl_->port; }
const std::string& ServeShell::token() const { return impl_->token; }
std::string ServeShell::origin() const { return "http://" + impl_->host(); }

}  // namespace tillerwise::shell::platform
