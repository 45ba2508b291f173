#include "platform/ipc/ipc.hpp"

#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/text_buffer.hpp"

#include <algorithm>
#include <atomic>

namespace tillerwise::shell::platform {

const std::string* IpcCall::header(std::string_view name) const {
    for (const IpcHeader& h : headers) {
        if (core::text::equals_ascii_ignoring_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::string json_string(std::string_view text) {
    core::text::TextBuffer buffer;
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

void IpcCommandTable::add(std::string name, Handler handler) {
    for (auto& [existing, slot] : handlers_) {
        if (existing == name) {
            slot = std::move(handler);
            return;
        }
    }
    min_length_ = std::min(min_length_, name.size());
    max_length_ = std::max(max_length_, name.size());
    handlers_.emplace_back(std::move(name), std::move(handler));
}

const IpcCommandTable::Handler* IpcCommandTable::find(std::string_view name) const {
    if (name.size() < min_length_ || name.size() > max_length_) return nullptr;
    for (const auto& [existing, handler] : handlers_) {
        if (existing.size() == name.size() && std::string_view(existing) == name) return &handler;
    }
    return nullptr;
}

std::vector<std::string_view> IpcCommandTable::names() const {
    std::vector<std::string_view> out;
    out.reserve(handlers_.size());
    for (const auto& entry : handlers_) out.push_back(entry.first);
    return out;
}

bool IpcCommandTable::dispatch(App& app, IpcCall& call, IpcResponder& responder) const {
    const Handler* handler = find(call.command);
    if (handler == nullptr) return false;
    (*handler)(app, call, std::move(responder));
    return true;
}

}  // namespace tillerwise::shell::platform
