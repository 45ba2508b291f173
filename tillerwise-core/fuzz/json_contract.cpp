// Sample contract types decoded from arbitrary input by the text, bytes, value-tree and
// buffered paths. Nothing may crash; where the input parses as a tree without repeated keys,
// the text and value-tree decoders agree on success and on the record they produce, and
// every decoded record survives a write and a second read unchanged (fields that may hold a
// non-finite float read null back as NaN).

#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "text/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json = tillerwise::core::json;
using tillerwise::core::model::FleetRole;

namespace {

struct FzPoint {
    double x = 0;
    double y = 0;
};
struct FzLeg {
    uint64_t leg_no = 0;
    uint64_t start_index = 0;
    std::optional<uint32_t> kind;
};
// Gathers many field kinds in one record: nested and optional records, lists, maps, sets, a fixed
// array, a free JSON value, floats and narrow integers.
struct FzRecord {
    std::string name;
    std::optional<FzPoint> origin;
    std::vector<FzLeg> legs;
    tillerwise::core::model::FleetRole role = tillerwise::core::model::FleetRole::normal;
    std::map<std::string, int32_t> counts;
    std::set<std::string> tags;
    std::array<double, 2> range{};
    json::Value extra;
    double mean = 0;
    float gain = 0;
    std::vector<uint8_t> bytes;
    std::optional<std::string> note;
    int8_t small = 0;
};
struct FzOpen {
    std::string log_id;
    std::optional<tillerwise::core::model::FleetRole> role;
    std::vector<FzPoint> points;
};
struct FzClose {
    std::string log_id;
};
struct FzPing {};
using FzCommand = std::variant<FzOpen, FzClose, FzPing>;
// The command has no key of its own: the contract flattens it, so its members are read and written
// beside id.
struct FzEnvelope {
    uint64_t id = 0;
    FzCommand command;
};
// The one record here whose contract refuses unknown keys, which makes an extra key an error that
// all decode paths must agree on.
struct FzStrict {
    uint16_t a = 0;
    std::optional<bool> b;
};

}  // namespace

template <>
struct json::RecordContract<FzPoint> {
    static constexpr std::string_view name = "FzPoint";
    static constexpr auto fields = std::make_tuple(field("x", &FzPoint::x), field("y", &FzPoint::y));
};
template <>
struct json::RecordContract<FzLeg> {
    static constexpr std::string_view name = "FzLeg";
    // The second field is also accepted under the older-style key startIdx, while startIndex is
    // its main name.
    static constexpr auto fields = std::make_tuple(field("legNo", &FzLeg::leg_no),
                                                   field("startIndex", &FzLeg::start_index).alias("startIdx"),
                                                   field("kind", &FzLeg::kind).defaulted());
};
template <>
struct json::RecordContract<FzRecord> {
    static constexpr std::string_view name = "FzRecord";
    // An absent role becomes watch, although the struct initialises it to normal, so the
    // contract's default can be told from the member's. The two floating fields with null_as_nan
    // take null as NaN, which lets a non-finite number survive being written and read again.
    static constexpr auto fields = std::make_tuple(
        field("name", &FzRecord::name), field("origin", &FzRecord::origin), field("legs", &FzRecord::legs).defaulted(),
        field("role", &FzRecord::role).defaulted(tillerwise::core::model::FleetRole::watch), field("counts", &FzRecord::counts).defaulted(),
        field("tags", &FzRecord::tags).defaulted(), field("range", &FzRecord::range).defaulted(),
        field("extra", &FzRecord::extra).defaulted(), field("mean", &FzRecord::mean).null_as_nan().defaulted(),
        field("gain", &FzRecord::gain).null_as_nan().defaulted(), field("bytes", &FzRecord::bytes).defaulted(),
        field("note", &FzRecord::note).defaulted("none"), field("small", &FzRecord::small).defaulted());
};
template <>
struct json::RecordContract<FzOpen> {
    static constexpr std::string_view name = "FzOpen";
    static constexpr auto fields = std::make_tuple(field("logId", &FzOpen::log_id), field("role", &FzOpen::role),
                                                   field("points", &FzOpen::points).defaulted());
};
template <>
struct json::RecordContract<FzClose> {
    static constexpr std::string_view name = "FzClose";
    static constexpr auto fields = std::make_tuple(field("logId", &FzClose::log_id));
};
template <>
struct json::RecordContract<FzPing> {
    static constexpr std::string_view name = "FzPing";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct json::TaggedContract<FzCommand> {
    static constexpr std::string_view name = "FzCommand";
    // The names pair with the variant's alternatives by position: open with FzOpen, close with
    // FzClose, ping with FzPing. Reordering one list means reordering the other.
    static constexpr std::string_view names[] = {"open", "close", "ping"};
};
template <>
struct json::RecordContract<FzEnvelope> {
    static constexpr std::string_view name = "FzEnvelope";
    static constexpr auto fields = std::make_tuple(field("id", &FzEnvelope::id), flatten(&FzEnvelope::command));
};
template <>
struct json::RecordContract<FzStrict> {
    static constexpr std::string_view name = "FzStrict";
    static constexpr unsigned options = json::kRefuseUnknownKeys;
    static constexpr auto fields = std::make_tuple(field("a", &FzStrict::a), field("b", &FzStrict::b));
};

namespace {

// Defined again here because the contracts must be specialised outside the unnamed namespace,
// which splits it into two blocks.
void check(bool condition) {
    if (!condition) std::abort();
}

// Walks the tree depth first and stops at the first repeat. Each object gets its own key set, so
// {"a":{"b":1},"b":2} has no repeat while {"a":1,"a":2} has one. The set holds views of the member
// names, so the value must stay unchanged during the walk.
bool has_repeated_keys(const json::Value& value) {
    if (value.is_array()) {
        for (const auto& item : value.as_array())
            if (has_repeated_keys(item)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    std::set<std::string_view> keys;
    for (const auto& member : value.members()) {
        if (!keys.insert(member.first).second) return true;
        if (has_repeated_keys(member.second)) return true;
    }
    return false;
}

// Runs one type through every decode path. The tree pointers must be both null or both set, since
// only tree is tested before ordered is dereferenced.
template <typename T>
void exercise(std::string_view input, const json::Value* tree, const json::Value* ordered, bool repeated_keys) {
    auto text = json::decode_text<T>(input);
    auto bytes = json::decode_bytes<T>(input);
    // Bytes only add the UTF-8 check; text errors always carry a position.
    if (bytes) check(text.ok());
    // With the check above, this fixes the rule in both directions: bytes decode exactly when the
    // text decodes and is valid UTF-8.
    if (text && tillerwise::core::text::is_valid_utf8(input)) check(bytes.ok());
    if (!text) check(text.error().has_position());
    if (!bytes) check(bytes.error().has_position());

    // Stays empty when the text is refused. The comparisons further down read it only after
    // success has been shown to agree.
    std::string written;
    if (text) {
        written = json::encode_text(*text);
        auto again = json::decode_text<T>(written);
        check(again.ok());
        // Records are compared through their written text, not member by member, because NaN never
        // equals itself and would fail a direct comparison.
        check(json::encode_text(*again) == written);
        // The same record must also survive the route through a value tree, without any text in
        // between.
        auto from_tree = json::decode_value<T>(json::encode_value(*text));
        check(from_tree.ok());
        check(json::encode_text(*from_tree) == written);
    }
    if (tree == nullptr) return;
    // Both decoders get copies, because the caller passes the same trees on to the next type.
    auto value = json::decode_value<T>(json::Value(*tree));
    auto buffered = json::decode_buffered<T>(json::Value(*ordered));
    // Repeated keys end the comparison only here, after both tree decoders have run, so such input
    // still tests them for crashes.
    if (repeated_keys) return;
    // Without repeated keys the paths agree; buffered values also take `{}` as a unit payload.
    check(value.ok() == text.ok());
    // Buffered decoding is held to the others only when they succeed. It may accept input they
    // refuse, so its success alone proves no fault.
    if (value) {
        check(json::encode_text(*value) == written);
        check(buffered.ok());
        check(json::encode_text(*buffered) == written);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The shift binds before the comparison: inputs up to and including 65536 bytes run, longer
    // ones are skipped.
    if (size > 1 << 16) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto tree = json::parse_bytes(input);
    auto ordered = json::parse_ordered(input);
    // Both parse the same syntax (the bytes entry only adds its UTF-8 check).
    if (tree) check(ordered.ok());
    // Both pointers are set only when both parses succeed. Otherwise both are null, and the types
    // below are still tested through text and bytes.
    const json::Value* tree_ptr = tree && ordered ? &*tree : nullptr;
    const json::Value* ordered_ptr = tree_ptr != nullptr ? &*ordered : nullptr;
    // Asked of the ordered tree, and once for all types, as the answer depends on the input alone.
    const bool repeated = ordered_ptr != nullptr && has_repeated_keys(*ordered_ptr);
    // One input is tried as six root types. Those that do not fit it test the refusals, which must
    // carry a position.
    exercise<FzRecord>(input, tree_ptr, ordered_ptr, repeated);
    exercise<std::vector<FzRecord>>(input, tree_ptr, ordered_ptr, repeated);
    exercise<FzCommand>(input, tree_ptr, ordered_ptr, repeated);
    exercise<FzEnvelope>(input, tree_ptr, ordered_ptr, repeated);
    exercise<FzStrict>(input, tree_ptr, ordered_ptr, repeated);
    exercise<tillerwise::core::model::FleetRole>(input, tree_ptr, ordered_ptr, repeated);
    return 0;
}
