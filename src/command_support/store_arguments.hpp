#pragma once
// The named arguments of a store command's call (the log cache, its import stages, the incoming
// files and the video media registry), read one after another as the command takes them. The
// body is one JSON object read whole; the first failure is the shell's argument error of its key
// ("invalid args `<key>` for command `<command>`: <reason>"), and every read after it answers
// nothing. A body that is no JSON is refused as the argument decoder refuses it; one that is
// JSON but that the value tree refuses (a member nested too deeply) has its members read one by
// one, so that a member's failure is told under its own key.

#include "json/record.hpp"
#include "json/value.hpp"
#include "platform/ipc/ipc.hpp"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

class StoreArguments {
public:
    // The call must outlive the arguments.
    explicit StoreArguments(const platform::IpcCall& call);
    // The same, with the members named in `documents` read as document() reads them: their large
    // container members go from the body's text straight to their encoding, with no tree.
    StoreArguments(const platform::IpcCall& call, std::initializer_list<std::string_view> documents);

    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }

    std::optional<std::string> text(std::string_view key);
    std::optional<std::vector<std::string>> texts(std::string_view key);
    // Absent or null: none given.
    std::optional<std::optional<std::vector<std::string>>> optional_texts(std::string_view key);
    std::optional<uint64_t> u64(std::string_view key);
    std::optional<std::optional<uint32_t>> optional_u32(std::string_view key);
    template <typename T>
    std::optional<T> record(std::string_view key) {
        const core::json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        auto decoded = core::json::decode_value<T>(*v);
        if (!decoded) {
            error_ = prefix(key) + decoded.error().text();
            return std::nullopt;
        }
        return std::move(*decoded);
    }
    // Absent or null: nothing; otherwise the value.
    std::optional<std::optional<core::json::Value>> optional_value(std::string_view key);
    std::optional<core::json::Value> value(std::string_view key);
    // The same for a whole document, such as a log's metadata: moved out of the arguments (read
    // it once), each large container member held as its encoding rather than a tree.
    std::optional<std::optional<core::json::Value>> optional_document(std::string_view key);
    std::optional<core::json::Value> document(std::string_view key);

private:
    void read_body();  // the body read whole into a tree
    std::string prefix(std::string_view key) const;
    core::json::Value* lookup(std::string_view key, bool needed);
    core::json::Value* required(std::string_view key) { return lookup(key, true); }
    core::json::Value* optional(std::string_view key);
    void invalid(std::string_view key, const core::json::Value& v, std::string_view expected);
    std::optional<std::vector<std::string>> list(std::string_view key, const core::json::Value& v);

    const platform::IpcCall& call_;
    core::json::Value object_ = core::json::Value::object();
    std::optional<std::string> unreadable_;    // the reader's message for a body that is not JSON
    std::deque<core::json::Value> read_alone_;  // members read from their own text
    std::string error_;
};

}  // namespace tillerwise::shell
