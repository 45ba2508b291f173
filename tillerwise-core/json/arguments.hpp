#pragma once
// Arguments of a shell command: one parsed JSON object whose keys are the argument names.
// Each argument is read by key into its type with the record rules of the value-tree reader;
// any failure reads "invalid args `<key>` for command `<command>`: <reason>", the reason of an
// absent required argument being "command <command> missing required key <key>".

#include "json/record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::json {

namespace messages {
std::string missing_required_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
}  // namespace messages

class CommandArguments {
public:
    // `arguments` is the parsed argument object (a value that is not an object has no keys).
    CommandArguments(std::string_view command, Value arguments)
        : command_(command), arguments_(std::move(arguments)) {}

    std::string_view command() const { return command_; }
    bool has(std::string_view key) const { return find(key) != nullptr; }

    // A required argument; its value moves out of the argument object.
    template <Supported T>
    Result<T, std::string> required(std::string_view key) {
        Value* value = find(key);
        if (value == nullptr) {
            if constexpr (detail::IsOptional<T>::value) {
                return T{};
            } else {
                return err(messages::invalid_args(key, command_, messages::missing_required_key(command_, key)));
            }
        }
        auto decoded = decode_value<T>(std::move(*value));
        if (!decoded) return err(messages::invalid_args(key, command_, decoded.error().message));
        return std::move(decoded).value();
    }

    // An optional argument: absent or null gives none.
    template <Supported T>
    Result<std::optional<T>, std::string> optional(std::string_view key) {
        return required<std::optional<T>>(key);
    }

private:
    Value* find(std::string_view key) { return arguments_.is_object() ? arguments_.find(key) : nullptr; }
    const Value* find(std::string_view key) const {
        return arguments_.is_object() ? arguments_.find(key) : nullptr;
    }

    std::string command_;
    Value arguments_;
};

}  // namespace tillerwise::core::json
