#include "platform/ipc.hpp"

#include "base/text_buffer.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"

#include <atomic>

namespace tillerwise::shell::platform {

const std::string* IpcCall::header(std::string_view name) const {
    for (const IpcHeader& h : headers) {
        if (core::text::equals_ascii_ignoring_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::string json_string(std::string_view text) {
    core::TextBuffer buffer;
    core::json::write_string(buffer, text);
    return std::string(buffer.view());
}

struct IpcResponder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
};

IpcResponder::IpcResponder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

IpcResponder& IpcResponder::operator=(IpcResponder&& other) noexcept {
    if (this != &other) {
        if (state_ && !answered()) send({false, IpcReply::Kind::json, json_string("Command " + state_->command + " ended without a reply")});
        state_ = std::move(other.state_);
    }
    return *this;
}

IpcResponder::~IpcResponder() {
    if (state_ && !answered()) {
        send({false, IpcReply::Kind::json, json_string("Command " + state_->command + " ended without a reply")});
    }
}

bool IpcResponder::answered() const { return !state_ || state_->answered.load(); }

void IpcResponder::send(IpcReply reply) {
    if (!state_) return;
    bool expected = false;
    if (!state_->answered.compare_exchange_strong(expected, true)) return;
    if (state_->sink) state_->sink(std::move(reply));
}

void IpcResponder::resolve_json(std::string json_text) { send({true, IpcReply::Kind::json, std::move(json_text)}); }
void IpcResponder::resolve_bytes(std::string bytes) { send({true, IpcReply::Kind::bytes, std::move(bytes)}); }
void IpcResponder::reject_json(std::string json_text) { send({false, IpcReply::Kind::json, std::move(json_text)}); }
void IpcResponder::reject_message(std::string_view message) { reject_json(json_string(message)); }

void IpcCommandTable::add(std::string name, Handler handler) { handlers_.emplace_back(std::move(name), std::move(handler)); }

bool IpcCommandTable::dispatch(App& app, IpcCall& call, IpcResponder& responder) const {
    for (const auto& [name, handler] : handlers_) {
        if (name == call.command) {
            handler(app, call, std::move(responder));
            return true;
        }
    }
    return false;
}

}  // namespace tillerwise::shell::platform
