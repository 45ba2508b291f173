/*
 * Parses command text into an ordered JSON document, rewrites a numeric type to its kind name,
 * then decodes the document into a HostApplicationCommand. The rewrite has to come first, so that
 * the decoder meets the name form for both spellings.
 */
#include "host_application/host_command.hpp"

#include "json/record.hpp"

namespace tillerwise::host::host_application {

namespace json = core::json;

namespace {

constexpr std::size_t kKindCount = std::variant_size_v<HostApplicationCommandKind>;

// The index form of `type`: a JSON integer 0..43 names the kind at that position.
Status<std::string> resolve_type_index(json::Value& document) {
    for (json::Member& member : document.members()) {
        if (member.first != "type") continue;
        json::Value& tag = member.second;
        // The bound is the size of the variant, so 5 selects the name at the position of Focus,
        // while 44 falls to the error branch. Strings and other value kinds pass through for the
        // decoder to judge.
        if (tag.kind() == json::Value::Kind::unsigned_integer && tag.as_unsigned() < kKindCount) {
            const std::string_view name = json::TaggedContract<HostApplicationCommandKind>::names[tag.as_unsigned()];
            tag = json::Value::string(std::string(name));
        } else if (tag.kind() == json::Value::Kind::unsigned_integer || tag.kind() == json::Value::Kind::signed_integer) {
            return err(json::messages::invalid_value(tag.unexpected(), "variant index 0 <= i < 44"));
        }
        // A repeated `type` is left to the decoder's duplicate check.
    }
    return unit;
}

}  // namespace

Result<HostApplicationCommand> decode_host_command(std::string_view text) {
    auto document = json::parse_ordered(text);
    if (!document) return err(document.error().text());
    // A document that is not an object has no members to scan and goes straight to the decoder.
    if (document->is_object()) {
        auto indexed = resolve_type_index(*document);
        if (!indexed) return err(std::move(indexed).error());
    }
    auto decoded = json::decode_buffered<HostApplicationCommand>(std::move(*document));
    if (!decoded) return err(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace tillerwise::host::host_application
