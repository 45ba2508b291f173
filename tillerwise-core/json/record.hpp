#pragma once
// The contract engine: from one RecordContract<T> (json/contract.hpp) come the text decoder
// (object and array form), the bytes decoder, the value-tree and buffered decoders, the key
// matcher, the expectation texts and both encoders. Unit enums (json/enum.hpp) and internally
// tagged variants (json/tagged.hpp, included at the end) plug into the same codecs.
//
// Public interface, for any supported T (records, enums, tagged variants, lists ...):
//   decode_text<T>(text) / decode_bytes<T>(bytes)   whole document, errors with position
//   decode_in_place<T>(reader, out)                  one value over a reader, for nesting
//   decode_value<T>(Value)                           value tree (sorted objects)
//   decode_buffered<T>(Value)                        buffered copy (ordered objects)
//   encode_text<T>(buffer, value)                    compact text, declaration order
//   encode_value<T>(value)                           value tree (printed with sorted keys)
//   append_binary<T>(value, bytes)                   portable binary form of encode_value's tree
//   write_member(object, key, value)                 one member of an object being written
// and for records: match_key<T>, field_count<T>, expectation<T>, array_form_expectation<T>.

#include "json/codec.hpp"
#include "json/enum.hpp"

#include <cstring>
#include <tuple>

namespace tillerwise::core::json {

template <typename T>
concept DescribedRecord = requires {
    RecordContract<T>::name;
    RecordContract<T>::fields;
};

template <typename T>
struct RecordEngine;

namespace detail {

template <typename C>
constexpr unsigned record_options() {
    if constexpr (requires { C::options; }) {
        return static_cast<unsigned>(C::options);
    } else {
        return 0;
    }
}

// "<prefix><name>" as a constant.
template <std::size_t L>
constexpr std::array<char, L> concat_text(std::string_view prefix, std::string_view name) {
    std::array<char, L> out{};
    for (std::size_t i = 0; i < prefix.size(); ++i) out[i] = prefix[i];
    for (std::size_t i = 0; i < name.size(); ++i) out[prefix.size() + i] = name[i];
    return out;
}

template <std::string_view const& Prefix, std::string_view const& Name>
struct PrefixedText {
    static constexpr auto kChars = concat_text<Prefix.size() + Name.size()>(Prefix, Name);
    static constexpr std::string_view value{kChars.data(), kChars.size()};
};

inline constexpr std::string_view kStructPrefix = "struct ";

struct KeyEntry {
    std::string_view key;
    std::size_t index = 0;
};

// Byte equality of two keys of the same length, inline (keys are short).
inline bool same_key_bytes(const char* a, const char* b, std::size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n) {
        if (*a != *b) return false;
    }
    return true;
}

// Ascending unsigned-byte order of keys, the order of a sorted value tree's members.
constexpr bool key_bytes_less(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Position of `key` among entries sorted by key length: the entries of that length are
// found by binary search on the length, then compared byte for byte.
template <std::size_t K>
std::size_t match_sorted_keys(const std::array<KeyEntry, K>& entries, std::string_view key, std::size_t none) {
    std::size_t lo = 0;
    std::size_t hi = K;
    const std::size_t size = key.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (entries[mid].key.size() < size) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (; lo < K && entries[lo].key.size() == size; ++lo) {
        if (same_key_bytes(entries[lo].key.data(), key.data(), size)) return entries[lo].index;
    }
    return none;
}

}  // namespace detail

template <typename T>
struct RecordEngine {
    using Contract = RecordContract<T>;
    using Fields = std::decay_t<decltype(Contract::fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;
    static constexpr unsigned kOptions = detail::record_options<Contract>();

    template <std::size_t I>
    using FieldAt = std::tuple_element_t<I, Fields>;
    template <std::size_t I>
    using MemberAt = typename FieldAt<I>::member_type;

    static constexpr std::array<bool, N> kFlattened = [] {
        std::array<bool, N> out{};
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((out[i++] = f.flattened), ...); }, Contract::fields);
        return out;
    }();
    // The flattened field, N when there is none, N + 1 when there are several.
    static constexpr std::size_t kFlattenIndex = [] {
        std::size_t found = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (kFlattened[i]) found = found == N ? i : N + 1;
        }
        return found;
    }();
    static_assert(kFlattenIndex <= N, "a record flattens at most one field");
    static constexpr bool kHasFlatten = kFlattenIndex < N;
    static constexpr bool kHasArrayForm = (kOptions & kNoArrayForm) == 0 && !kHasFlatten;
    static constexpr bool kRefusesUnknown = (kOptions & kRefuseUnknownKeys) != 0;
    static_assert(!(kHasFlatten && kRefusesUnknown), "a flattening record cannot refuse unknown keys");

    static constexpr std::string_view kExpectation =
        detail::PrefixedText<detail::kStructPrefix, Contract::name>::value;

    // ---- key matching ---------------------------------------------------------------------
    static constexpr std::size_t kKeyCount =
        std::apply([](const auto&... f) { return (std::size_t{0} + ... + f.key_count()); }, Contract::fields);

    static constexpr std::array<detail::KeyEntry, kKeyCount> kKeys = [] {
        std::array<detail::KeyEntry, kKeyCount> entries{};
        std::size_t n = 0;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!f.flattened) {
                            entries[n++] = detail::KeyEntry{f.key, index};
                            for (std::size_t a = 0; a < f.alias_count; ++a) entries[n++] = detail::KeyEntry{f.aliases[a], index};
                        }
                        ++index;
                    }(),
                    ...);
            },
            Contract::fields);
        // Insertion sort by length, stable.
        for (std::size_t i = 1; i < n; ++i) {
            detail::KeyEntry e = entries[i];
            std::size_t j = i;
            while (j > 0 && entries[j - 1].key.size() > e.key.size()) {
                entries[j] = entries[j - 1];
                --j;
            }
            entries[j] = e;
        }
        return entries;
    }();

    static constexpr bool keys_are_distinct() {
        for (std::size_t i = 0; i < kKeyCount; ++i)
            for (std::size_t j = i + 1; j < kKeyCount; ++j)
                if (kKeys[i].key == kKeys[j].key) return false;
        return true;
    }
    static_assert(keys_are_distinct(), "two fields of a record share a key");

    // Field index of `key` (exact bytes, aliases included), or N for a key to ignore.
    static std::size_t match_key(std::string_view key) { return detail::match_sorted_keys(kKeys, key, N); }

    static constexpr std::array<std::string_view, N> kPrimaryKeys = [] {
        std::array<std::string_view, N> keys{};
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, Contract::fields);
        return keys;
    }();

    static constexpr std::array<Presence, N> kPresence = [] {
        std::array<Presence, N> p{};
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((p[i++] = f.presence), ...); }, Contract::fields);
        return p;
    }();

    // Field indices in ascending order of their primary keys (unique: keys_are_distinct).
    static constexpr std::array<std::size_t, N> kSortedFields = [] {
        std::array<std::size_t, N> order{};
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t j = i;
            while (j > 0 && detail::key_bytes_less(kPrimaryKeys[i], kPrimaryKeys[order[j - 1]])) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = i;
        }
        return order;
    }();
    // Where a member named `key` stands among the sorted fields: how many keys are less, and
    // whether a field has that key.
    static constexpr std::pair<std::size_t, bool> sorted_position(std::string_view key) {
        std::size_t less = 0;
        bool equal = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (detail::key_bytes_less(kPrimaryKeys[i], key)) ++less;
            else if (kPrimaryKeys[i] == key) equal = true;
        }
        return {less, equal};
    }

    static const std::vector<std::string_view>& key_names() {
        static const std::vector<std::string_view> names = [] {
            std::vector<std::string_view> out;
            for (std::size_t i = 0; i < N; ++i)
                if (i != kFlattenIndex) out.push_back(kPrimaryKeys[i]);
            return out;
        }();
        return names;
    }

    static const std::string& array_form_expectation() {
        static const std::string text = messages::struct_with_elements(Contract::name, N);
        return text;
    }

    // ---- per-field operations -------------------------------------------------------------
    template <std::size_t I>
    static Status<Error> read_field_text(TextReader& reader, T& out) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        return Codec<MemberAt<I>>::template read_text<f.flags>(reader, out.*(f.member));
    }
    template <std::size_t I>
    static Status<Error> read_field_value(Value&& value, T& out, ValueMode mode) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        return Codec<MemberAt<I>>::template read_value<f.flags>(std::move(value), out.*(f.member), mode);
    }
    // Absent field: none, or its default.
    template <std::size_t I>
    static void settle_field(T& out) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        using M = MemberAt<I>;
        using D = typename FieldAt<I>::default_type;
        auto& member = out.*(f.member);
        if constexpr (std::is_same_v<D, detail::NoDefault> || std::is_same_v<D, detail::ValueInitDefault>) {
            member = M{};
        } else if constexpr (std::is_same_v<D, M (*)()>) {
            member = f.default_source();
        } else {
            member = M(f.default_source);
        }
    }
    template <std::size_t I>
    static void write_field_text(ObjectWriter& object, const T& value) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        using M = MemberAt<I>;
        const M& member = value.*(f.member);
        if constexpr (f.flattened) {
            Codec<M>::write_members(object, member);
        } else {
            if (omitted<I>(member)) return;
            Codec<M>::template write_text<f.flags>(object.key(f.key), member);
        }
    }
    template <std::size_t I>
    static void add_field_value(Members& members, const T& value) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        using M = MemberAt<I>;
        const M& member = value.*(f.member);
        if constexpr (f.flattened) {
            Codec<M>::add_members(members, member);
        } else {
            if (omitted<I>(member)) return;
            // The key is built in place: a moved temporary trips g++ 12's bounds check of short strings.
            members.emplace_back(std::piecewise_construct, std::forward_as_tuple(f.key),
                                 std::forward_as_tuple(Codec<M>::template to_value<f.flags>(member)));
        }
    }
    template <std::size_t I>
    static void write_field_binary(BinaryWriter& out, const T& value, uint32_t& count) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        using M = MemberAt<I>;
        const M& member = value.*(f.member);
        if (omitted<I>(member)) return;
        out.key(f.key);
        detail::write_binary_of<M, f.flags>(out, member);
        ++count;
    }
    template <std::size_t I, typename M>
    static bool omitted(const M& member) {
        constexpr const auto& f = std::get<I>(Contract::fields);
        if constexpr ((f.omit & kOmitWhenAbsent) != 0) {
            static_assert(detail::IsOptional<M>::value, "omit_when_absent needs an optional member");
            if (!member.has_value()) return true;
        }
        if constexpr ((f.omit & kOmitIfEmpty) != 0) {
            if (Codec<M>::is_empty(member)) return true;
        }
        if (f.omit_if_fn != nullptr && f.omit_if_fn(member)) return true;
        return false;
    }

    using TextReadFn = Status<Error> (*)(TextReader&, T&);
    using ValueReadFn = Status<Error> (*)(Value&&, T&, ValueMode);
    using SettleFn = void (*)(T&);

    template <std::size_t... I>
    static constexpr std::array<TextReadFn, N> text_readers(std::index_sequence<I...>) {
        return {&read_field_text<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<ValueReadFn, N> value_readers(std::index_sequence<I...>) {
        return {&read_field_value<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<SettleFn, N> settlers(std::index_sequence<I...>) {
        return {&settle_field<I>...};
    }
    static constexpr std::array<TextReadFn, N> kTextReaders = text_readers(std::make_index_sequence<N>{});
    static constexpr std::array<ValueReadFn, N> kValueReaders = value_readers(std::make_index_sequence<N>{});
    static constexpr std::array<SettleFn, N> kSettlers = settlers(std::make_index_sequence<N>{});

    using Seen = std::array<bool, N>;

    // After the object form: absent fields take none or their default; the first absent
    // required field (declaration order) fails.
    static Status<Error> settle_absent(const Seen& seen, T& out) {
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i] || i == kFlattenIndex) continue;
            if (kPresence[i] == Presence::required) return detail::fail_with(messages::missing_field(kPrimaryKeys[i]));
            kSettlers[i](out);
        }
        return unit;
    }
    // After a short array form: fields from `count` on take their defaults; the first one
    // without a default fails with its position.
    static Status<Error> settle_short_array(std::size_t count, T& out) {
        for (std::size_t i = count; i < N; ++i) {
            if (kPresence[i] == Presence::required || kPresence[i] == Presence::optional) {
                return detail::fail_with(messages::invalid_length(i, array_form_expectation()));
            }
            kSettlers[i](out);
        }
        return unit;
    }

    // ---- text -------------------------------------------------------------------------------
    static Status<Error> read_text(TextReader& reader, T& out) {
        auto form = reader.begin_record(kExpectation, kHasArrayForm);
        if (!form) return detail::fail(form);
        if (*form == TextReader::Form::object) return read_object_text(reader, out);
        if constexpr (kHasArrayForm) return read_array_text(reader, out);
        return unit;
    }

    static Status<Error> read_object_text(TextReader& reader, T& out) {
        Seen seen{};
        Members kept;
        auto loop = read_members_text(reader, out, seen, kept);
        if (!loop) return Err<Error>{detail::finish_object_error(reader, std::move(loop).error())};
        reader.end_object();
        auto settled = settle_absent(seen, out);
        if (settled) settled = read_flattened_members(std::move(kept), out);
        if (!settled) return Err<Error>{reader.positioned(std::move(settled).error())};
        return unit;
    }

    static Status<Error> read_members_text(TextReader& reader, T& out, Seen& seen, Members& kept) {
        for (bool first = true;; first = false) {
            auto key = reader.next_key(first);
            if (!key) return detail::fail(key);
            if (!key->has_value()) return unit;
            const std::string_view name = **key;
            const std::size_t index = match_key(name);
            if (index < N) {
                if (seen[index]) return detail::fail_with(messages::duplicate_field(kPrimaryKeys[index]));
                seen[index] = true;
                auto colon = reader.expect_colon();
                if (!colon) return colon;
                auto s = kTextReaders[index](reader, out);
                if (!s) return s;
            } else if constexpr (kHasFlatten) {
                std::string owned(name);
                auto colon = reader.expect_colon();
                if (!colon) return colon;
                auto v = reader.read_ordered_value();
                if (!v) return detail::fail(v);
                kept.emplace_back(std::move(owned), std::move(*v));
            } else if constexpr (kRefusesUnknown) {
                return Err<Error>{reader.error_at_cursor(messages::unknown_field(name, key_names()))};
            } else {
                auto colon = reader.expect_colon();
                if (!colon) return colon;
                auto s = reader.skip_value();
                if (!s) return s;
            }
        }
    }

    static Status<Error> read_array_text(TextReader& reader, T& out) {
        std::size_t count = 0;
        for (; count < N; ++count) {
            auto more = reader.next_element(count == 0);
            if (!more) return detail::fail(more);
            if (!*more) break;
            auto s = kTextReaders[count](reader, out);
            if (!s) return Err<Error>{detail::finish_array_error(reader, std::move(s).error())};
        }
        if (count < N) {
            reader.end_array();
            auto settled = settle_short_array(count, out);
            if (!settled) return Err<Error>{reader.positioned(std::move(settled).error())};
            return unit;
        }
        return reader.end_record_array();
    }

    // ---- value trees and buffered values ------------------------------------------------------
    static Status<Error> read_value(Value&& value, T& out, ValueMode mode) {
        if (value.is_object()) return read_members(value.members(), out, mode);
        if constexpr (kHasArrayForm) {
            if (value.is_array()) return read_array_value(value.as_array(), out, mode);
        }
        return detail::invalid_type(value, kExpectation);
    }

    // Object form over members in their stored order (sorted for trees, document order with
    // duplicates for buffered values). Consumes the members' values.
    static Status<Error> read_members(Members& members, T& out, ValueMode mode) {
        Seen seen{};
        Members kept;
        for (Member& member : members) {
            const std::size_t index = match_key(member.first);
            if (index < N) {
                if (seen[index]) return detail::fail_with(messages::duplicate_field(kPrimaryKeys[index]));
                seen[index] = true;
                auto s = kValueReaders[index](std::move(member.second), out, mode);
                if (!s) return s;
            } else if constexpr (kHasFlatten) {
                kept.push_back(std::move(member));
            } else if constexpr (kRefusesUnknown) {
                return detail::fail_with(messages::unknown_field(member.first, key_names()));
            }
        }
        auto settled = settle_absent(seen, out);
        if (!settled) return settled;
        return read_flattened_members(std::move(kept), out);
    }

    static Status<Error> read_array_value(Array& items, T& out, ValueMode mode) {
        const std::size_t present = items.size() < N ? items.size() : N;
        for (std::size_t i = 0; i < present; ++i) {
            auto s = kValueReaders[i](std::move(items[i]), out, mode);
            if (!s) return s;
        }
        if (items.size() < N) return settle_short_array(items.size(), out);
        if (items.size() > N) {
            return detail::fail_with(messages::invalid_length(
                items.size(), mode == ValueMode::flattened ? messages::elements_in_sequence(N)
                                                           : std::string(messages::kFewerElementsInArray)));
        }
        return unit;
    }

    // The kept members go to the flattened field's decoder (always buffered: they are a
    // copy of part of the enclosing object).
    static Status<Error> read_flattened_members(Members&& kept, T& out) {
        if constexpr (kHasFlatten) {
            constexpr const auto& f = std::get<kFlattenIndex>(Contract::fields);
            return Codec<MemberAt<kFlattenIndex>>::read_flattened(std::move(kept), out.*(f.member));
        } else {
            return unit;
        }
    }

    // ---- encoders ---------------------------------------------------------------------------
    static void write_text(text::TextBuffer& out, const T& value) {
        ObjectWriter object(out);
        write_members(object, value);
        object.close();
    }
    static void write_members(ObjectWriter& object, const T& value) {
        write_members_impl(object, value, std::make_index_sequence<N>{});
    }
    template <std::size_t... I>
    static void write_members_impl(ObjectWriter& object, const T& value, std::index_sequence<I...>) {
        (write_field_text<I>(object, value), ...);
    }

    // The members in key order, as the sorted tree of to_value holds them. A flattening record
    // is written through its tree (its members merge with the flattened value's).
    static void write_binary(BinaryWriter& out, const T& value) {
        if constexpr (kHasFlatten) {
            out.value(to_value(value));
        } else {
            const std::size_t at = out.begin_counted_object();
            uint32_t count = 0;
            write_sorted_binary(out, value, count, std::make_index_sequence<N>{});
            out.end_counted_object(at, count);
        }
    }
    template <std::size_t... I>
    static void write_sorted_binary(BinaryWriter& out, const T& value, uint32_t& count, std::index_sequence<I...>) {
        (write_field_binary<kSortedFields[I]>(out, value, count), ...);
    }
    // The same with one more member, `tag_key`: `tag_name` at sorted position P (no field of
    // the record has that key).
    template <std::size_t P>
    static void write_binary_tagged(BinaryWriter& out, const T& value, std::string_view tag_key,
                                    std::string_view tag_name) {
        const std::size_t at = out.begin_counted_object();
        uint32_t count = 0;
        write_tagged_binary<P>(out, value, count, tag_key, tag_name, std::make_index_sequence<N>{});
        if constexpr (P == N) write_tag_binary(out, count, tag_key, tag_name);
        out.end_counted_object(at, count);
    }
    static void write_tag_binary(BinaryWriter& out, uint32_t& count, std::string_view tag_key,
                                 std::string_view tag_name) {
        out.key(tag_key);
        out.string(tag_name);
        ++count;
    }
    template <std::size_t P, std::size_t... I>
    static void write_tagged_binary(BinaryWriter& out, const T& value, uint32_t& count,
                                    [[maybe_unused]] std::string_view tag_key,
                                    [[maybe_unused]] std::string_view tag_name, std::index_sequence<I...>) {
        (
            [&] {
                if constexpr (I == P) write_tag_binary(out, count, tag_key, tag_name);
                write_field_binary<kSortedFields[I]>(out, value, count);
            }(),
            ...);
    }

    static Value to_value(const T& value) {
        Members members;
        members.reserve(N);
        add_members(members, value);
        return Value::ordered_object(std::move(members)).to_sorted_object();
    }
    static void add_members(Members& members, const T& value) {
        add_members_impl(members, value, std::make_index_sequence<N>{});
    }
    template <std::size_t... I>
    static void add_members_impl(Members& members, const T& value, std::index_sequence<I...>) {
        (add_field_value<I>(members, value), ...);
    }
};

namespace detail {

// The codec of a type an engine decodes and encodes whole (records, tagged variants): a
// field value of another record, list, map or optional, or flattened into an enclosing record.
template <typename T, typename Engine>
struct EngineCodec {
    template <unsigned F>
    static constexpr std::string_view expectation() { return Engine::kExpectation; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, T& out) { return Engine::read_text(reader, out); }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, T& out, ValueMode mode) {
        return Engine::read_value(std::move(value), out, mode);
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const T& value) { Engine::write_text(out, value); }
    template <unsigned F>
    static Value to_value(const T& value) { return Engine::to_value(value); }
    static void write_members(ObjectWriter& object, const T& value) { Engine::write_members(object, value); }
    static void add_members(Members& members, const T& value) { Engine::add_members(members, value); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const T& value) { Engine::write_binary(out, value); }
};

}  // namespace detail

// A described record as a field value of another record, list, map or optional.
template <DescribedRecord T>
struct Codec<T> : detail::EngineCodec<T, RecordEngine<T>> {
    static Status<Error> read_flattened(Members&& members, T& out) {
        return RecordEngine<T>::read_members(members, out, ValueMode::flattened);
    }
};

// ---- public interface -------------------------------------------------------------------------

template <Supported T>
Status<Error> decode_in_place(TextReader& reader, T& out) {
    auto s = Codec<T>::template read_text<0>(reader, out);
    if (!s) return Err<Error>{reader.positioned(std::move(s).error())};
    return s;
}

namespace detail {
template <typename T>
Result<T, Error> decode_document(std::string_view input, InputKind kind) {
    TextReader reader(input, kind);
    T out{};
    auto s = decode_in_place(reader, out);
    if (!s) return Err<Error>{std::move(s).error()};
    auto end = reader.expect_end();
    if (!end) return Err<Error>{std::move(end).error()};
    return out;
}
template <typename T>
Result<T, Error> decode_tree(Value&& value, ValueMode mode) {
    T out{};
    auto s = Codec<T>::template read_value<0>(std::move(value), out, mode);
    if (!s) return Err<Error>{std::move(s).error()};
    return out;
}
}  // namespace detail

// Whole documents: whitespace, one value, whitespace, end.
template <Supported T>
Result<T, Error> decode_text(std::string_view text) {
    return detail::decode_document<T>(text, InputKind::text);
}
// The same over bytes: every decoded string must be valid UTF-8.
template <Supported T>
Result<T, Error> decode_bytes(std::string_view bytes) {
    return detail::decode_document<T>(bytes, InputKind::bytes);
}
// A value tree built by the JSON reader; its strings, lists and objects move into the result.
template <Supported T>
Result<T, Error> decode_value(Value value) {
    return detail::decode_tree<T>(std::move(value), ValueMode::tree);
}
// A buffered copy (parse_ordered / read_ordered_value): document order, duplicate keys are
// duplicate fields, unit variants also take an empty object as payload.
template <Supported T>
Result<T, Error> decode_buffered(Value value) {
    return detail::decode_tree<T>(std::move(value), ValueMode::buffered);
}

template <Supported T>
void encode_text(text::TextBuffer& out, const T& value) {
    Codec<T>::template write_text<0>(out, value);
}
template <Supported T>
std::string encode_text(const T& value) {
    text::TextBuffer out;
    encode_text(out, value);
    return out.take();
}
template <Supported T>
Value encode_value(const T& value) {
    return Codec<T>::template to_value<0>(value);
}
// The bytes json::portable_binary::append_value(encode_value(value), out) appends, written without
// the tree; on failure (the same message) `out` is left as it was.
template <Supported T>
Status<std::string> append_binary(const T& value, std::vector<uint8_t>& out) {
    BinaryWriter writer(out);
    detail::write_binary_of<T, 0>(writer, value);
    return writer.finish();
}

// One member of an object being written: the comma rule, the key, the value (an absent
// optional as null).
template <Supported X>
void write_member(ObjectWriter& object, std::string_view key, const X& value) {
    Codec<X>::template write_text<0>(object.key(key), value);
}

// What "expected ..." says for T: "struct T", "u32", "a sequence", ...
template <Supported T>
constexpr std::string_view expectation() {
    return Codec<T>::template expectation<0>();
}

template <DescribedRecord T>
constexpr std::string_view type_name() {
    return RecordContract<T>::name;
}
template <DescribedRecord T>
constexpr std::size_t field_count() {
    return RecordEngine<T>::N;
}
// Field index of `key`, or field_count<T>() for a key to ignore.
template <DescribedRecord T>
std::size_t match_key(std::string_view key) {
    return RecordEngine<T>::match_key(key);
}
// "struct T with N elements" ("with 1 element").
template <DescribedRecord T>
const std::string& array_form_expectation() {
    return RecordEngine<T>::array_form_expectation();
}

// Shared by every record key matcher and every variant name matcher.
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";

}  // namespace tillerwise::core::json

#include "json/tagged.hpp"

// Compiled instances of a described record's public codecs, by group: read_text (decode_text,
// decode_bytes), read_value (decode_value, decode_buffered), write_text (both encode_text),
// to_value (encode_value), binary (append_binary). `TW_JSON_CODECS_EXTERN(T, groups...);`
// follows T's contract in its header, so that the units calling those groups for T call one
// compiled copy instead of compiling the engine again; `TW_JSON_CODECS(T, groups...);` compiles
// that copy, in the source file of T's header. Either stands at a namespace scope enclosing
// tillerwise::core::json. The groups left out are compiled where they are used, as templates are.
// They apply where TW_JSON_EXPLICIT_CODECS is defined, in unoptimised builds; optimised builds
// inline the engines into their callers anyway, and there both stand for nothing.
#if !defined(TW_JSON_EXPLICIT_CODECS)
#define TW_JSON_CODECS_EXTERN(T, ...) static_assert(true)
#define TW_JSON_CODECS(T, ...) static_assert(true)
#else
#define TW_JSON_GROUP_read_text_(KIND, T)                                                               \
    KIND tillerwise::core::Result<T, tillerwise::core::json::Error> tillerwise::core::json::decode_text<T>(  \
        std::string_view);                                                                                  \
    KIND tillerwise::core::Result<T, tillerwise::core::json::Error> tillerwise::core::json::decode_bytes<T>( \
        std::string_view)
#define TW_JSON_GROUP_read_value_(KIND, T)                                                                 \
    KIND tillerwise::core::Result<T, tillerwise::core::json::Error> tillerwise::core::json::decode_value<T>(    \
        tillerwise::core::json::Value);                                                                        \
    KIND tillerwise::core::Result<T, tillerwise::core::json::Error> tillerwise::core::json::decode_buffered<T>( \
        tillerwise::core::json::Value)
#define TW_JSON_GROUP_write_text_(KIND, T)                                                  \
    KIND void tillerwise::core::json::encode_text<T>(tillerwise::core::text::TextBuffer&, const T&); \
    KIND std::string tillerwise::core::json::encode_text<T>(const T&)
#define TW_JSON_GROUP_to_value_(KIND, T) \
    KIND tillerwise::core::json::Value tillerwise::core::json::encode_value<T>(const T&)
#define TW_JSON_GROUP_binary_(KIND, T)                                                         \
    KIND tillerwise::core::Status<std::string> tillerwise::core::json::append_binary<T>(const T&, \
                                                                                        std::vector<uint8_t>&)
#define TW_JSON_GROUPS_1_(KIND, T, a) TW_JSON_GROUP_##a##_(KIND, T)
#define TW_JSON_GROUPS_2_(KIND, T, a, b) TW_JSON_GROUPS_1_(KIND, T, a); TW_JSON_GROUP_##b##_(KIND, T)
#define TW_JSON_GROUPS_3_(KIND, T, a, b, c) TW_JSON_GROUPS_2_(KIND, T, a, b); TW_JSON_GROUP_##c##_(KIND, T)
#define TW_JSON_GROUPS_4_(KIND, T, a, b, c, d) TW_JSON_GROUPS_3_(KIND, T, a, b, c); TW_JSON_GROUP_##d##_(KIND, T)
#define TW_JSON_GROUPS_5_(KIND, T, a, b, c, d, e) \
    TW_JSON_GROUPS_4_(KIND, T, a, b, c, d); TW_JSON_GROUP_##e##_(KIND, T)
#define TW_JSON_PICK_GROUPS_(_1, _2, _3, _4, _5, NAME, ...) NAME
#define TW_JSON_GROUPS_(KIND, T, ...)                                                                       \
    TW_JSON_PICK_GROUPS_(__VA_ARGS__, TW_JSON_GROUPS_5_, TW_JSON_GROUPS_4_, TW_JSON_GROUPS_3_, TW_JSON_GROUPS_2_, \
                         TW_JSON_GROUPS_1_)(KIND, T, __VA_ARGS__)
#define TW_JSON_CODECS_EXTERN(T, ...) TW_JSON_GROUPS_(extern template, T, __VA_ARGS__)
#define TW_JSON_CODECS(T, ...) TW_JSON_GROUPS_(template, T, __VA_ARGS__)
#endif
