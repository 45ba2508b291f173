#pragma once
// The named arguments of one IPC call. The JSON body is scanned once, without building a value
// tree and without recursion, into the spans of its top-level members; each argument is then
// decoded straight from its span into its type, so byte fields (JSON arrays of integers) go
// directly into their byte vectors. Every failure is the shell's argument error
// "invalid args `<key>` for command `<command>`: <reason>".

#include "json/arguments.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "platform/ipc/ipc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::shell {

namespace messages {
// "command <command> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
}  // namespace messages

class IpcArguments {
public:
    // Whether a raw body may be a byte envelope (command_support/ipc_byte_envelope.hpp) whose JSON text
    // holds the arguments and whose blocks the command's byte fields.
    enum class ByteEnvelope { refused, accepted };

    // Reads the member spans of the call's body (nothing for a raw body that is no accepted
    // envelope). The call must outlive the arguments.
    explicit IpcArguments(const platform::IpcCall& call, ByteEnvelope envelope = ByteEnvelope::refused);

    std::string_view command() const { return command_; }

    // Whether the arguments came in a byte envelope, and its blocks (views into the call's body).
    bool enveloped() const { return enveloped_; }
    const std::vector<std::string_view>& byte_blocks() const { return blocks_; }

    // A required argument: a missing member fails with the missing-key reason; null is decoded
    // (and refused by every type that does not take it).
    template <core::json::Supported T>
    core::Result<T, std::string> required(std::string_view key) const {
        auto span = member(key);
        if (!span) return core::err(std::move(span).error());
        if (!*span) return core::err(invalid(key, core::json::messages::missing_required_key(command_, key)));
        return decode<T>(key, **span);
    }

    // An optional argument: a missing member or null gives none.
    template <core::json::Supported T>
    core::Result<std::optional<T>, std::string> optional(std::string_view key) const {
        auto span = member(key);
        if (!span) return core::err(std::move(span).error());
        if (!*span) return std::optional<T>{};
        return decode<std::optional<T>>(key, **span);
    }

    // The argument error for `key` when the body cannot be read as arguments (a raw body or a
    // body that is not JSON); none when it can.
    std::optional<std::string> body_failure(std::string_view key) const;

private:
    // Decoded straight from the text. A failure is told as the value-tree reader tells it (an
    // array form that is too long reads "invalid length N, expected fewer elements in array",
    // not "trailing characters"), re-read as a tree when the member is small enough for one.
    template <typename T>
    core::Result<T, std::string> decode(std::string_view key, std::string_view text) const {
        auto decoded = core::json::decode_bytes<T>(text);
        if (decoded) return std::move(decoded).value();
        if (text.size() <= kTreeRereadLimit) {
            if (auto tree = core::json::parse_bytes(text)) {
                auto again = core::json::decode_value<T>(std::move(tree).value());
                if (!again) return core::err(invalid(key, again.error().message));
            }
        }
        return core::err(invalid(key, decoded.error().message));
    }
    static constexpr std::size_t kTreeRereadLimit = std::size_t{64} << 20;

    // The member's text; none when absent; an error for a raw body or a body that is not JSON.
    core::Result<std::optional<std::string_view>, std::string> member(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

    std::string command_;
    std::string_view body_;
    bool raw_ = false;
    bool enveloped_ = false;
    std::vector<std::string_view> blocks_;
    std::optional<std::string> body_error_;  // the reader's message for an unreadable body
    std::vector<std::pair<std::string, std::string_view>> members_;
};

}  // namespace tillerwise::shell
