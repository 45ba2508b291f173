#include "platform/serve/serve_shell.hpp"

#include "platform/app.hpp"
#include "platform/asset_protocol.hpp"
#include "platform/media_route.hpp"
#include "platform/random.hpp"
#include "platform/serve/request_credentials.hpp"
#include "platform/url.hpp"
#include "text/ascii.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

struct Subscriber {
    std::deque<std::string> lines;
    bool closed = false;
};

class EventHub {
public:
    // A new subscriber whose first line is a keep-alive, so that the page sees the stream open.
    std::shared_ptr<Subscriber> subscribe() {
        auto s = std::make_shared<Subscriber>();
        s->lines.push_back("\n");
        std::lock_guard<std::mutex> lock(mutex_);
        subscribers_.push_back(s);
        return s;
    }
    void unsubscribe(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        s->closed = true;
        std::erase(subscribers_, s);
        wake_.notify_all();
    }
    void publish(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : subscribers_) s->lines.push_back(line);
        wake_.notify_all();
    }
    void close_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& s : subscribers_) s->closed = true;
        wake_.notify_all();
    }
    // The next line, "" after a quiet interval (a keep-alive), nothing when closed.
    std::optional<std::string> next(const std::shared_ptr<Subscriber>& s) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(15), [&] { return s->closed || stopping_ || !s->lines.empty(); });
        if (s->closed || stopping_) return std::nullopt;
        if (s->lines.empty()) return std::string();
        std::string line = std::move(s->lines.front());
        s->lines.pop_front();
        return line;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    bool stopping_ = false;
};

class ServeWindow : public WindowHandle {
public:
    ServeWindow(std::string label, EventHub* hub) : label_(std::move(label)), hub_(hub) {}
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
    EventHub* hub_;
};

}  // namespace

struct ServeShell::Impl {
    Options options;
    App* app = nullptr;
    httplib::Server server;
    uint16_t port = 0;
    std::string token = random_hex(32);
    std::string cookie = random_hex(32);
    EventHub events;
    std::vector<std::unique_ptr<ServeWindow>> windows;

    std::mutex tasks_mutex;
    std::condition_variable tasks_wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool loop_ended = false;
    int exit_status = 0;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    bool authorized(const httplib::Request& request) const {
        return bearer_token_matches(request.get_header_value("Authorization"), token);
    }

    bool has_cookie(const httplib::Request& request) const {
        return cookie_matches(request.get_header_value("Cookie"), kCookieName, cookie);
    }

    void grant_cookie(const httplib::Request& request, httplib::Response& response) const {
        if (has_cookie(request)) return;
        response.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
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

    void forbid(httplib::Response& response) {
        response.status = 403;
        response.set_content("forbidden", "text/plain");
    }

    void handle_ipc(const httplib::Request& request, httplib::Response& response);
    void handle_events(const httplib::Request& request, httplib::Response& response);
    void handle_media(const httplib::Request& request, httplib::Response& response);
    void handle_asset(const httplib::Request& request, httplib::Response& response);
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

void ServeShell::Impl::handle_ipc(const httplib::Request& request, httplib::Response& response) {
    if (!authorized(request)) return forbid(response);
    grant_cookie(request, response);
    IpcCall call;
    call.command = percent_decode(request.path.substr(5));
    call.window = "main";
    for (const auto& [name, value] : request.headers) {
        if (core::text::equals_ascii_ignoring_case(name, "Authorization") ||
            core::text::equals_ascii_ignoring_case(name, "Cookie")) {
            continue;  // the credentials stay with the transport
        }
        call.headers.push_back({lower_ascii(name), value});
    }
    const std::string type = lower_ascii(request.get_header_value("Content-Type"));
    if (type.rfind("application/octet-stream", 0) == 0) {
        call.body = {IpcBody::Kind::raw, request.body};
    } else {
        call.body = {IpcBody::Kind::json, request.body.empty() ? std::string("{}") : request.body};
    }
    auto promise = std::make_shared<std::promise<IpcReply>>();
    auto future = promise->get_future();
    IpcResponder responder(call.command, [promise](IpcReply reply) { promise->set_value(std::move(reply)); });
    App* target = app;
    auto shared_call = std::make_shared<IpcCall>(std::move(call));
    auto shared_responder = std::make_shared<IpcResponder>(std::move(responder));
    post([target, shared_call, shared_responder]() {
        target->handle_ipc(std::move(*shared_call), std::move(*shared_responder), true);
    });
    IpcReply reply = future.get();
    const bool bytes = reply.ok && reply.kind == IpcReply::Kind::bytes;
    response.status = reply.ok ? 200 : 400;
    response.set_content(std::move(reply.data), bytes ? "application/octet-stream" : "application/json");
}

void ServeShell::Impl::handle_events(const httplib::Request& request, httplib::Response& response) {
    if (!authorized(request)) return forbid(response);
    grant_cookie(request, response);
    auto subscriber = events.subscribe();
    EventHub* hub = &events;
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [hub, subscriber](size_t, httplib::DataSink& sink) {
            auto line = hub->next(subscriber);
            if (!line) {
                sink.done();
                return true;
            }
            const std::string text = line->empty() ? std::string("\n") : *line;
            return sink.write(text.data(), text.size());
        },
        [hub, subscriber](bool) { hub->unsubscribe(subscriber); });
}

void ServeShell::Impl::handle_media(const httplib::Request& request, httplib::Response& response) {
    if (!has_cookie(request)) return forbid(response);
    const std::string range = request.get_header_value("Range");
    MediaPlan plan = plan_media_response(app->access_scope(), request.path.substr(kMediaRoutePrefix.size()),
                                         range.empty() ? nullptr : &range);
    for (const HttpHeader& h : plan.headers) {
        if (!core::text::equals_ascii_ignoring_case(h.name, "Content-Type") &&
            !core::text::equals_ascii_ignoring_case(h.name, "Content-Range")) {
            response.set_header(h.name, h.value);
        }
    }
    if (plan.status >= 400) {
        response.status = plan.status;
        for (const HttpHeader& h : plan.headers) {
            if (h.name == "Content-Range") response.set_header(h.name, h.value);
        }
        return;
    }
    // The server cuts the requested range out of the whole file.
    struct stat st {};
    if (::stat(plan.path.c_str(), &st) != 0) {
        response.status = 404;
        return;
    }
    const std::string path = plan.path;
    response.set_content_provider(static_cast<size_t>(st.st_size), plan.mime,
                                  [path](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                      if (fd < 0) return false;
                                      std::string buffer(length < (1u << 16) ? length : (1u << 16), '\0');
                                      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
                                      ::close(fd);
                                      if (n <= 0) return false;
                                      return sink.write(buffer.data(), static_cast<size_t>(n));
                                  });
}

void ServeShell::Impl::handle_asset(const httplib::Request& request, httplib::Response& response) {
    if (request.path == kShimPath) {
        response.set_content(std::string(transport_shim_source()), "text/javascript");
        return;
    }
    auto asset = serve_packaged_asset(*app->context().assets, app->context().policy(), request.path,
                                      [this](LogLevel level, const std::string& message) { app->log(level, message); });
    if (!asset) {
        response.status = 404;
        response.set_content("asset not found", "text/plain");
        return;
    }
    for (const HttpHeader& h : asset->headers) {
        if (!core::text::equals_ascii_ignoring_case(h.name, "Content-Type")) response.set_header(h.name, h.value);
    }
    if (asset->mime == "text/html") asset->body = with_transport_shim(std::move(asset->body));
    response.set_content(std::move(asset->body), asset->mime);
}

ServeShell::ServeShell(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

ServeShell::~ServeShell() {
    impl_->events.close_all();
    impl_->server.stop();
}

Status<std::string> ServeShell::prepare(App& app) {
    Impl* impl = impl_.get();
    impl->app = &app;
    impl->server.set_payload_max_length(kMaxIpcBodyBytes);
    impl->server.set_pre_routing_handler([impl](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Host") != impl->host()) {
            impl->forbid(response);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    impl->server.Post("/ipc/(.+)", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_ipc(q, r); });
    impl->server.Get("/events", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_events(q, r); });
    impl->server.Get("/asset/(.*)", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_media(q, r); });
    impl->server.Get(".*", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_asset(q, r); });
    auto refuse = [impl](const httplib::Request&, httplib::Response& r) { impl->forbid(r); };
    impl->server.Post(".*", refuse);
    impl->server.Put(".*", refuse);
    impl->server.Patch(".*", refuse);
    impl->server.Delete(".*", refuse);
    impl->server.Options(".*", refuse);

    if (impl->options.port == 0) {
        const int port = impl->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return core::err("cannot listen on 127.0.0.1");
        impl->port = static_cast<uint16_t>(port);
    } else {
        if (!impl->server.bind_to_port("127.0.0.1", impl->options.port)) {
            return core::err("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) + " (is it in use?)");
        }
        impl->port = impl->options.port;
    }
    for (const WindowConfig& config : app.context().configuration.windows) {
        if (config.create) impl->windows.push_back(std::make_unique<ServeWindow>(config.label, &impl->events));
    }
    return core::unit;
}

int ServeShell::run(App& app) {
    Impl* impl = impl_.get();
    impl->app = &app;
    std::thread server([impl] { impl->server.listen_after_bind(); });
    std::fprintf(impl->options.announce, "Tillerwise serving at %s/#token=%s\n", origin().c_str(), impl->token.c_str());
    std::fflush(impl->options.announce);
    auto setup = app.run_setup();
    if (!setup) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
        {
            std::lock_guard<std::mutex> lock(impl->tasks_mutex);
            impl->loop_ended = true;
            impl->tasks.clear();
        }
        impl->events.close_all();
        impl->server.stop();
        server.join();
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
    impl->events.close_all();
    impl->server.stop();
    server.join();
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
