#pragma once
// The IPC transport between the page and the native side: one call per request, carrying a
// command name, a JSON argument object or a raw body, and the request headers; answered once,
// from any thread, with a JSON value or bytes, or rejected with a JSON value.
//
// The program plugs its command dispatcher in as an `IpcCommandHandler` (AppBuilder::
// invoke_handler); the shell's own services ("shell:" names) are answered by the platform.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

class App;

struct IpcHeader {
    std::string name;  // lower case
    std::string value;
};

struct IpcBody {
    enum class Kind { json, raw };
    IpcBody() = default;
    IpcBody(Kind k, std::string bytes) : kind(k), data(std::move(bytes)) {}

    Kind kind = Kind::json;
    // json: the text of the argument object ("{}" when the page sent none); raw: the bytes.
    std::string data = "{}";
    // raw: the bytes held elsewhere instead of in `data`, which is then empty (a large upload's
    // spooled file, mapped), for as long as `holder` is kept.
    std::shared_ptr<const void> holder;
    std::string_view held;

    // Raw bytes held elsewhere, kept as long as `by` is.
    void hold(std::shared_ptr<const void> by, std::string_view bytes) {
        kind = Kind::raw;
        data.clear();
        held = bytes;
        holder = std::move(by);
    }
    // The raw bytes wherever they are (the text of json).
    std::string_view bytes() const { return holder ? held : std::string_view(data); }
    // Lets go of the bytes.
    void release() {
        std::string().swap(data);
        holder.reset();
        held = {};
    }
};

struct IpcCall {
    std::string command;
    IpcBody body;
    std::vector<IpcHeader> headers;
    std::string window;  // label of the calling window

    // The value of a header (name compared without regard to ASCII case), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct IpcReply {
    enum class Kind { json, bytes };
    bool ok = true;
    Kind kind = Kind::json;
    // ok + json: the JSON text of the value; ok + bytes: the bytes; !ok: the JSON text of the
    // rejection value (a JSON string for a message).
    std::string data;
};

// The reply channel of one call. Answered at most once; the first answer wins and later ones
// are ignored. A channel dropped without an answer rejects the call with a message, so a page
// never waits for a reply that cannot come.
class IpcResponder {
public:
    using Sink = std::function<void(IpcReply)>;

    IpcResponder() = default;
    IpcResponder(std::string command, Sink sink);
    IpcResponder(IpcResponder&&) noexcept = default;
    IpcResponder& operator=(IpcResponder&&) noexcept;
    IpcResponder(const IpcResponder&) = delete;
    IpcResponder& operator=(const IpcResponder&) = delete;
    ~IpcResponder();

    void resolve_json(std::string json_text);
    void resolve_bytes(std::string bytes);
    void reject_json(std::string json_text);
    void reject_message(std::string_view message);  // rejected with the message as a JSON string

    bool answered() const;

private:
    struct State;
    void send(IpcReply reply);
    std::shared_ptr<State> state_;
};

// The program's command handler: answers (now or later, through the responder it takes over)
// and returns true, or leaves the responder alone and returns false for a name it does not
// know; the shell then rejects the call with "Command <name> not found".
using IpcCommandHandler = std::function<bool(App& app, IpcCall& call, IpcResponder& responder)>;

// A JSON string literal for a text.
std::string json_string(std::string_view text);

// The largest request body the shells accept. Byte fields of the import and calculation
// requests travel inside the JSON as arrays of integers (about four characters a byte), so
// the bound admits logs of about 512 MiB.
inline constexpr std::size_t kMaxIpcBodyBytes = std::size_t{2} << 30;

// A name -> handler table for handlers registered before the application runs. Names are
// matched byte for byte (no case folding, trimming or decoding); a name whose length lies
// outside the lengths of the registered names is refused without a comparison.
class IpcCommandTable {
public:
    using Handler = std::function<void(App& app, IpcCall& call, IpcResponder responder)>;

    // Adds a command; a name already present gets the new handler in place of the old one.
    void add(std::string name, Handler handler);
    // Runs the handler of call.command; false when there is none.
    bool dispatch(App& app, IpcCall& call, IpcResponder& responder) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return handlers_.size(); }
    // The names in registration order.
    std::vector<std::string_view> names() const;

private:
    const Handler* find(std::string_view name) const;

    std::vector<std::pair<std::string, Handler>> handlers_;
    std::size_t min_length_ = SIZE_MAX;
    std::size_t max_length_ = 0;
};

}  // namespace tillerwise::shell::platform
