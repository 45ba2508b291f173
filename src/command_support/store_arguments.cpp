/*
 * Parses the JSON body of an IPC call into one object on construction and hands out its members by
 * type. Members named as documents can stay in encoded form when they are large, instead of
 * growing into trees. A failed lookup or type check stores its message in error_, and lookup
 * yields nothing once failed() is true, so the first error is the one kept. A body that the tree
 * parser refuses is looked up through IpcArguments, one member at a time.
 */
#include "command_support/store_arguments.hpp"

#include "base/large_buffer.hpp"
#include "command_support/ipc_arguments.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

#include <algorithm>

namespace tillerwise::shell {

namespace json = core::json;

namespace {

// Names the offending value for an error message. Scalars are shown with their value, such as
// integer `42`, but arrays and objects only by kind, which keeps a large one out of the message.
std::string kind_name(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::null: return "null";
        case json::Value::Kind::boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case json::Value::Kind::unsigned_integer:
        case json::Value::Kind::signed_integer: return "integer `" + json::to_text(v) + "`";
        case json::Value::Kind::floating: return "floating point `" + json::to_text(v) + "`";
        case json::Value::Kind::string: return "string " + json::to_text(v);
        case json::Value::Kind::array: return "sequence";
        default: return "map";
    }
}

}  // namespace

namespace {

// A member at least this long as its encoding is held as it.
constexpr std::size_t kDocumentMemberHeldBytes = std::size_t{64} << 10;

// The body's object with each member named in `documents` read as a held document; none when
// the body is not an object that reads so (another reading then decides), or repeats a key.
std::optional<json::Value> read_with_documents(std::string_view body, std::initializer_list<std::string_view> documents) {
    json::TextReader reader(body);
    auto object = json::read_object_with(reader, [&](const std::string& name, json::TextReader& at) -> std::optional<json::Value> {
        // Only the named members get the held reading with its size threshold; the others become
        // ordinary trees.
        if (std::find(documents.begin(), documents.end(), name) != documents.end()) {
            return json::portable_binary::read_held_document(at, kDocumentMemberHeldBytes);
        }
        auto tree = at.read_value();
        if (!tree) return std::nullopt;
        return std::move(*tree);
    });
    // Text after the object counts as a failure too. The reader's error is not passed on, because
    // the constructor then parses the body again in read_body, which records the message.
    if (!object || !reader.expect_end()) return std::nullopt;
    return object;
}

}  // namespace

StoreArguments::StoreArguments(const platform::IpcCall& call, std::initializer_list<std::string_view> documents)
    : call_(call) {
    if (call.body.kind == platform::IpcBody::Kind::json) {
        if (auto read = read_with_documents(call.body.data, documents)) {
            object_ = std::move(*read);
            // What a large body's encodings grew through, before the command's work.
            if (call.body.data.size() >= kDocumentMemberHeldBytes) core::release_free_heap();
            return;
        }
    }
    // Reached by raw bodies and by JSON that the first reading turned down. For a repeated key,
    // the plain parser's result therefore decides.
    read_body();
}

StoreArguments::StoreArguments(const platform::IpcCall& call) : call_(call) { read_body(); }

// JSON that is not an object sets neither field: object_ keeps its initial value and unreadable_
// stays empty. A raw body is not touched here; lookup reports it when a key is asked for.
void StoreArguments::read_body() {
    if (call_.body.kind == platform::IpcBody::Kind::json) {
        auto parsed = json::parse(call_.body.data);
        if (!parsed) {
            unreadable_ = parsed.error().text();
        } else if (parsed->is_object()) {
            object_ = std::move(*parsed);
        }
    }
}

std::optional<std::string> StoreArguments::text(std::string_view key) {
    const json::Value* v = required(key);
    if (v == nullptr) return std::nullopt;
    // The comma expression stores the error first and then returns the empty result.
    if (!v->is_string()) return invalid(key, *v, "a string"), std::nullopt;
    return v->as_string();
}

std::optional<std::vector<std::string>> StoreArguments::texts(std::string_view key) {
    const json::Value* v = required(key);
    if (v == nullptr) return std::nullopt;
    return list(key, *v);
}

// Two levels of optional: the outer one is empty on failure, the inner one when the member is
// absent or null. An empty array is a present, empty list.
std::optional<std::optional<std::vector<std::string>>> StoreArguments::optional_texts(std::string_view key) {
    const json::Value* v = optional(key);
    // Must come before the null test, since lookup gives a null pointer both for a failure and for
    // an absent member.
    if (failed()) return std::nullopt;
    if (v == nullptr) return std::optional<std::vector<std::string>>();
    auto items = list(key, *v);
    if (!items) return std::nullopt;
    return std::optional<std::vector<std::string>>(std::move(*items));
}

std::optional<uint64_t> StoreArguments::u64(std::string_view key) {
    const json::Value* v = required(key);
    if (v == nullptr) return std::nullopt;
    // Values of signed or floating kind are refused, not converted, so as_unsigned is called on
    // the matching kind only.
    if (v->kind() != json::Value::Kind::unsigned_integer) return invalid(key, *v, "u64"), std::nullopt;
    return v->as_unsigned();
}

std::optional<std::optional<uint32_t>> StoreArguments::optional_u32(std::string_view key) {
    const json::Value* v = optional(key);
    if (failed()) return std::nullopt;
    if (v == nullptr) return std::optional<uint32_t>();
    // The kind is tested before the value is read, and the range before the cast below. 4294967295
    // passes; 4294967296 is refused, where the cast would have made it 0.
    if (v->kind() != json::Value::Kind::unsigned_integer || v->as_unsigned() > UINT32_MAX) {
        return invalid(key, *v, "u32"), std::nullopt;
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(v->as_unsigned()));
}

std::optional<std::optional<json::Value>> StoreArguments::optional_value(std::string_view key) {
    const json::Value* v = optional(key);
    if (failed()) return std::nullopt;
    if (v == nullptr) return std::optional<json::Value>();
    // Copies the value, so the member stays in place for later getters, unlike optional_document,
    // which moves it out.
    return std::optional<json::Value>(*v);
}

std::optional<json::Value> StoreArguments::value(std::string_view key) {
    const json::Value* v = required(key);
    if (v == nullptr) return std::nullopt;
    return *v;
}

namespace {

// Moves the value out of the argument object to avoid copying a large tree. The member is left in
// a moved-from state, so a key should be fetched as a document once, and after any other getter
// that needs it.
json::Value held_document(json::Value& v) {
    json::Value out = std::move(v);
    // Applied to the whole value, since the constructor without document names, and the fallback
    // readings, leave large members as plain trees.
    if (json::portable_binary::hold_large_members_encoded(out, kDocumentMemberHeldBytes)) {
        core::release_free_heap();  // the trees given up, before the command's work
    }
    return out;
}

}  // namespace

std::optional<std::optional<json::Value>> StoreArguments::optional_document(std::string_view key) {
    json::Value* v = optional(key);
    if (failed()) return std::nullopt;
    if (v == nullptr) return std::optional<json::Value>();
    return std::optional<json::Value>(held_document(*v));
}

std::optional<json::Value> StoreArguments::document(std::string_view key) {
    json::Value* v = required(key);
    if (v == nullptr) return std::nullopt;
    return held_document(*v);
}

std::string StoreArguments::prefix(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: ";
}

json::Value* StoreArguments::lookup(std::string_view key, bool needed) {
    // An earlier failure ends the lookup at once, so its message is not overwritten by a later
    // key.
    if (failed()) return nullptr;
    if (call_.body.kind == platform::IpcBody::Kind::raw) {
        // Same wording as messages::bytes_payload, spelled out again here, so a change to one has
        // to be made in both.
        error_ = prefix(key) + "command " + call_.command + " expected a value for key " + std::string(key) +
                 " but the IPC call used a bytes payload";
        return nullptr;
    }
    // The body as a whole could not be parsed, but the member scan builds no tree and may still
    // split it. If the scan fails as well, its message becomes the error; otherwise only the
    // member asked for has to be decodable. The body is scanned anew on each such lookup.
    if (unreadable_) {
        IpcArguments args(call_);
        if (auto failure = args.body_failure(key)) {
            error_ = std::move(*failure);
            return nullptr;
        }
        if (needed) {
            auto member = args.required<json::Value>(key);
            if (!member) return error_ = std::move(member).error(), nullptr;
            // The arguments object ends with this block, so the decoded value moves into
            // read_alone_, which owns what the returned pointer refers to. Asking for the same key
            // again decodes it and adds it again.
            return &read_alone_.emplace_back(std::move(member).value());
        }
        auto member = args.optional<json::Value>(key);
        if (!member) return error_ = std::move(member).error(), nullptr;
        return *member ? &read_alone_.emplace_back(std::move(**member)) : nullptr;
    }
    json::Value* v = object_.find(key);
    // An absent member that is not needed returns null without an error; callers tell the two
    // cases apart with failed().
    if (v == nullptr && needed) {
        error_ = prefix(key) + "command " + call_.command + " missing required key " + std::string(key);
    }
    return v;
}

json::Value* StoreArguments::optional(std::string_view key) {
    json::Value* v = lookup(key, false);
    // Treats an explicit null like an absent member. lookup itself returns the null value, so this
    // folding applies to optional arguments only.
    return v != nullptr && v->is_null() ? nullptr : v;
}

// For example, a value of true where text is expected for the key name of the command save gives:
// invalid args `name` for command `save`: invalid type: boolean `true`, expected a string.
void StoreArguments::invalid(std::string_view key, const json::Value& v, std::string_view expected) {
    error_ = prefix(key) + "invalid type: " + kind_name(v) + ", expected " + std::string(expected);
}

std::optional<std::vector<std::string>> StoreArguments::list(std::string_view key, const json::Value& v) {
    if (!v.is_array()) return invalid(key, v, "a sequence"), std::nullopt;
    std::vector<std::string> out;
    for (const json::Value& item : v.as_array()) {
        // The message describes the item at fault, not the array: ["a", 5] reports integer `5`.
        // The items collected so far are discarded, so a caller never gets a partial list.
        if (!item.is_string()) return invalid(key, item, "a string"), std::nullopt;
        out.push_back(item.as_string());
    }
    return out;
}

}  // namespace tillerwise::shell
