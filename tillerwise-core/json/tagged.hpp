#pragma once
// Internally tagged variants described by TaggedContract<std::variant<A...>>: one object that
// carries the variant's name under the tag key (`type` unless the contract says `tag`),
// anywhere among the variant's own fields. Reading buffers every other member in document
// order, takes the tag out, then decodes the chosen record from the buffered members (where a
// repeated key is a duplicate field). Writing puts the tag first, then the record's fields.

#include "json/record.hpp"

#include <variant>

namespace tillerwise::core::json {

namespace detail {
template <typename V>
struct IsVariant : std::false_type {};
template <typename... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <typename C>
constexpr std::string_view tag_key() {
    if constexpr (requires { C::tag; }) {
        return C::tag;
    } else {
        return "type";
    }
}

inline constexpr std::string_view kTaggedPrefix = "internally tagged enum ";
}  // namespace detail

template <typename V>
concept DescribedTagged = detail::IsVariant<V>::value && requires {
    TaggedContract<V>::name;
    TaggedContract<V>::names;
};

template <typename V>
struct TaggedEngine;

template <typename... A>
struct TaggedEngine<std::variant<A...>> {
    using V = std::variant<A...>;
    using Contract = TaggedContract<V>;
    static constexpr std::size_t K = sizeof...(A);
    static_assert(std::size(Contract::names) == K, "one name per alternative");
    static_assert((DescribedRecord<A> && ...), "every alternative is a described record");

    static constexpr std::string_view kTag = detail::tag_key<Contract>();
    static constexpr std::string_view kExpectation =
        detail::PrefixedText<detail::kTaggedPrefix, Contract::name>::value;

    static const std::vector<std::string_view>& names() {
        static const std::vector<std::string_view> list(std::begin(Contract::names), std::end(Contract::names));
        return list;
    }
    static std::size_t match_name(std::string_view name) {
        for (std::size_t i = 0; i < K; ++i) {
            const std::string_view candidate = Contract::names[i];
            if (candidate.size() == name.size() &&
                (name.empty() || std::memcmp(candidate.data(), name.data(), name.size()) == 0)) {
                return i;
            }
        }
        return K;
    }

    template <std::size_t I>
    static Status<Error> read_alternative(Members& members, V& out) {
        using Alt = std::variant_alternative_t<I, V>;
        Alt alt{};
        auto s = RecordEngine<Alt>::read_members(members, alt, ValueMode::buffered);
        if (!s) return s;
        out.template emplace<I>(std::move(alt));
        return unit;
    }
    using AlternativeFn = Status<Error> (*)(Members&, V&);
    template <std::size_t... I>
    static constexpr std::array<AlternativeFn, K> alternatives(std::index_sequence<I...>) {
        return {&read_alternative<I>...};
    }
    static constexpr std::array<AlternativeFn, K> kAlternatives = alternatives(std::make_index_sequence<K>{});

    // ---- text -------------------------------------------------------------------------------
    static Status<Error> read_text(TextReader& reader, V& out) {
        auto form = reader.begin_record(kExpectation, false);
        if (!form) return detail::fail(form);
        Members kept;
        std::size_t variant = K;
        auto loop = read_members_text(reader, kept, variant);
        if (!loop) return Err<Error>{detail::finish_object_error(reader, std::move(loop).error())};
        reader.end_object();
        Status<Error> s = variant == K ? Status<Error>(detail::fail_with(messages::missing_field(kTag)))
                                       : kAlternatives[variant](kept, out);
        if (!s) return Err<Error>{reader.positioned(std::move(s).error())};
        return unit;
    }

    static Status<Error> read_members_text(TextReader& reader, Members& kept, std::size_t& variant) {
        for (bool first = true;; first = false) {
            auto key = reader.next_key(first);
            if (!key) return detail::fail(key);
            if (!key->has_value()) return unit;
            const std::string_view name = **key;
            if (name == kTag) {
                if (variant != K) return detail::fail_with(messages::duplicate_field(kTag));
                auto colon = reader.expect_colon();
                if (!colon) return colon;
                if (reader.peek_after_whitespace() != '"') {
                    auto found = reader.peek_unexpected();
                    if (!found) return detail::fail(found);
                    return Err<Error>{reader.error_at_cursor(messages::invalid_type(*found, kVariantIdentifier))};
                }
                auto text = reader.read_string();
                if (!text) return detail::fail(text);
                variant = match_name(*text);
                if (variant == K) return Err<Error>{reader.error_at_cursor(messages::unknown_variant(*text, names()))};
            } else {
                std::string owned(name);
                auto colon = reader.expect_colon();
                if (!colon) return colon;
                auto v = reader.read_ordered_value();
                if (!v) return detail::fail(v);
                kept.emplace_back(std::move(owned), std::move(*v));
            }
        }
    }

    // ---- value trees and buffered values ------------------------------------------------------
    static Status<Error> read_value(Value&& value, V& out, ValueMode) {
        if (!value.is_object()) return detail::invalid_type(value, kExpectation);
        return read_flattened(std::move(value.members()), out);
    }

    static Status<Error> read_flattened(Members&& members, V& out) {
        Members kept;
        kept.reserve(members.size());
        std::size_t variant = K;
        for (Member& member : members) {
            if (member.first != kTag) {
                kept.push_back(std::move(member));
                continue;
            }
            if (variant != K) return detail::fail_with(messages::duplicate_field(kTag));
            if (!member.second.is_string()) return detail::invalid_type(member.second, kVariantIdentifier);
            variant = match_name(member.second.as_string());
            if (variant == K) {
                return detail::fail_with(messages::unknown_variant(member.second.as_string(), names()));
            }
        }
        if (variant == K) return detail::fail_with(messages::missing_field(kTag));
        return kAlternatives[variant](kept, out);
    }

    // ---- encoders ---------------------------------------------------------------------------
    static void write_text(text::TextBuffer& out, const V& value) {
        ObjectWriter object(out);
        write_members(object, value);
        object.close();
    }
    static void write_members(ObjectWriter& object, const V& value) {
        if (value.valueless_by_exception()) return;
        write_string(object.key(kTag), Contract::names[value.index()]);
        std::visit([&](const auto& alt) { RecordEngine<std::decay_t<decltype(alt)>>::write_members(object, alt); },
                   value);
    }
    // The tag among the alternative's members in key order; an alternative with a member of
    // the tag's name, or a flattened one, is written through its tree.
    static void write_binary(BinaryWriter& out, const V& value) {
        if (value.valueless_by_exception()) {
            out.begin_object(0);
            out.end_container();
            return;
        }
        std::visit(
            [&](const auto& alt) {
                using Engine = RecordEngine<std::decay_t<decltype(alt)>>;
                constexpr auto position = Engine::sorted_position(kTag);
                if constexpr (Engine::kHasFlatten || position.second) {
                    out.value(to_value(value));
                } else {
                    Engine::template write_binary_tagged<position.first>(out, alt, kTag,
                                                                         Contract::names[value.index()]);
                }
            },
            value);
    }
    static Value to_value(const V& value) {
        Members members;
        add_members(members, value);
        return Value::ordered_object(std::move(members)).to_sorted_object();
    }
    static void add_members(Members& members, const V& value) {
        if (value.valueless_by_exception()) return;
        members.emplace_back(std::string(kTag), Value::string(std::string(Contract::names[value.index()])));
        std::visit([&](const auto& alt) { RecordEngine<std::decay_t<decltype(alt)>>::add_members(members, alt); },
                   value);
    }
};

template <DescribedTagged V>
struct Codec<V> : detail::EngineCodec<V, TaggedEngine<V>> {
    static Status<Error> read_flattened(Members&& members, V& out) {
        return TaggedEngine<V>::read_flattened(std::move(members), out);
    }
};

template <DescribedTagged V>
constexpr std::string_view type_name() {
    return TaggedContract<V>::name;
}

// The name of the variant a tagged value holds.
template <DescribedTagged V>
constexpr std::string_view tag_name(const V& value) {
    return value.valueless_by_exception() ? std::string_view() : TaggedContract<V>::names[value.index()];
}

}  // namespace tillerwise::core::json
