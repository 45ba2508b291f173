/*
 * Splits the body of an IPC call into keys and the text spans of their values, then answers
 * lookups from that list. The constructor settles the outcome: a bytes payload, an unreadable body
 * with its message, or a list of members. It reports nothing itself; member turns the first two
 * into an argument error once a key is asked for. The spans and blocks are views, so no value is
 * copied or decoded here.
 */
#include "command_support/ipc_arguments.hpp"

#include "json/text_reader.hpp"
#include "command_support/ipc_byte_envelope.hpp"

namespace tillerwise::shell {

namespace messages {
std::string bytes_payload(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command);
    out += " expected a value for key ";
    out.append(key);
    out += " but the IPC call used a bytes payload";
    return out;
}
}  // namespace messages

namespace {

using core::json::Error;
using core::json::TextReader;

// The spans of the top-level members of an object body (the last of equal keys wins when
// looked up from the back); a body that is JSON but no object has no members.
core::Status<Error> scan_members(std::string_view body, std::vector<std::pair<std::string, std::string_view>>& out) {
    TextReader reader(body, core::json::InputKind::bytes);
    // A body such as [1,2] is still read to its end to prove it is JSON. It leaves the list empty,
    // so a required key is then reported as missing, not the body as unreadable.
    if (reader.peek_after_whitespace() != '{') {
        if (auto skipped = reader.skip_value(); !skipped) return core::Err<Error>{std::move(skipped).error()};
        return reader.expect_end();
    }
    if (auto opened = reader.begin_map(); !opened) return opened;
    for (bool first = true;; first = false) {
        auto key = reader.next_key(first);
        if (!key) return core::Err<Error>{std::move(key).error()};
        if (!*key) break;
        std::string name(**key);
        if (auto colon = reader.expect_colon(); !colon) return colon;
        // Whitespace is passed first so that the span starts at the value itself. In {"a": 12} the
        // start is 6 and the index after the value is 8, which gives the span 12.
        reader.skip_whitespace();
        const std::size_t start = reader.index();
        if (auto skipped = reader.skip_value(); !skipped) return core::Err<Error>{std::move(skipped).error()};
        out.emplace_back(std::move(name), body.substr(start, reader.index() - start));
    }
    reader.end_object();
    return reader.expect_end();
}

}  // namespace

IpcArguments::IpcArguments(const platform::IpcCall& call, ByteEnvelope envelope) : command_(call.command) {
    body_ = call.body.bytes();
    if (call.body.kind == platform::IpcBody::Kind::raw) {
        // Only a body without the magic, or a command that refuses envelopes, counts as a bytes
        // payload. A body with the magic but broken lengths becomes a body error below.
        if (envelope != ByteEnvelope::accepted || !is_ipc_byte_envelope(body_)) {
            raw_ = true;
            return;
        }
        auto read = read_ipc_byte_envelope(body_);
        if (!read) {
            body_error_ = std::move(read).error();
            return;
        }
        enveloped_ = true;
        // From here on the body is the JSON part alone, so the size limit and the scan leave the
        // blocks out.
        body_ = read->json;
        blocks_ = std::move(read->blocks);
    }
    if (body_.size() > platform::kMaxIpcBodyBytes) {
        body_error_ = "request body of " + std::to_string(body_.size()) + " bytes exceeds the limit of " +
                      std::to_string(platform::kMaxIpcBodyBytes) + " bytes";
        return;
    }
    if (auto scanned = scan_members(body_, members_); !scanned) {
        // The scan may have added members before it failed; they are dropped so that an unreadable
        // body has no partial list.
        members_.clear();
        body_error_ = scanned.error().text();
    }
}

core::Result<std::optional<std::string_view>, std::string> IpcArguments::member(std::string_view key) const {
    if (raw_) return core::err(invalid(key, messages::bytes_payload(command_, key)));
    if (body_error_) return core::err(invalid(key, *body_error_));
    // Searching from the back lets the last of equal keys win: {"a":1,"a":2} gives 2 for a.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == key) return std::optional<std::string_view>(it->second);
    }
    return std::optional<std::string_view>{};
}

// The key only shapes the message. An absent key is no failure here, because member reports it as
// an empty optional.
std::optional<std::string> IpcArguments::body_failure(std::string_view key) const {
    auto span = member(key);
    if (!span) return std::move(span).error();
    return std::nullopt;
}

std::string IpcArguments::invalid(std::string_view key, std::string_view reason) const {
    return core::json::messages::invalid_args(key, command_, reason);
}

}  // namespace tillerwise::shell
