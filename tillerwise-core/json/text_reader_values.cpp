// The text reader's value trees, built without recursion, and the document parsers.

#include "json/member_sort.hpp"
#include "json/text_reader.hpp"
#include "json/text_reader_internal.hpp"

#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace tillerwise::core::json {

using namespace detail;

// --- value trees -------------------------------------------------------------------------

namespace {

// A member of an object being built: its key (in the input, or in the key bytes when it had
// escapes) and its value.
struct PendingMember {
    const char* key;  // null: at `offset` in the key bytes
    std::size_t offset;
    std::size_t length;
    Value value;
};

// Asks for the cache lines of a block about to be written, so that their misses overlap.
inline void prefetch_for_write(const void* block, std::size_t bytes) {
    const char* p = static_cast<const char*>(block);
    const std::size_t lines = bytes < 1024 ? (bytes + 63) / 64 : 16;
    for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(p + 64 * i, 1);
}

}  // namespace

// Work stacks of value-tree building, kept per thread between documents so that every
// document does not grow them again; given back when a document needed very large ones.
struct TextReader::BuildStacks {
    struct Frame {
        std::size_t base;  // first element or member of the container on its stack
        bool object;
        bool sorted;  // keys so far strictly ascending
    };
    std::vector<Value> elements;
    std::vector<PendingMember> members;
    std::vector<Frame> frames;
    std::string key_bytes;

    std::string_view key(const PendingMember& m) const {
        return std::string_view(m.key != nullptr ? m.key : key_bytes.data() + m.offset, m.length);
    }

    void reset() {
        elements.clear();
        members.clear();
        frames.clear();
        key_bytes.clear();
        constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
        if (elements.capacity() * sizeof(Value) > kKeptBytes) std::vector<Value>().swap(elements);
        if (members.capacity() * sizeof(PendingMember) > kKeptBytes) std::vector<PendingMember>().swap(members);
        if (frames.capacity() * sizeof(Frame) > kKeptBytes) std::vector<Frame>().swap(frames);
        if (key_bytes.capacity() > kKeptBytes) std::string().swap(key_bytes);
    }
};

namespace {

thread_local TextReader::BuildStacks build_stacks;

}  // namespace

bool TextReader::build_value(Value& result, bool ordered) {
    BuildStacks& stacks = build_stacks;
    const bool ok = build_value_on(result, ordered, stacks);
    stacks.reset();
    return ok;
}

bool TextReader::build_value_on(Value& result, bool ordered, BuildStacks& stacks) {
    // Open containers are frames over the element or member stack. Every value is built in
    // its slot: the result, the last element of the element stack (array parent) or the last
    // member (object parent). A closing container moves its elements into one exactly sized
    // vector and leaves its parent's slot last on the parent's stack.
    using Frame = BuildStacks::Frame;
    std::vector<Value>& elements = stacks.elements;
    std::vector<PendingMember>& members = stacks.members;
    std::vector<Frame>& frames = stacks.frames;
    const char* d = input_.data();
    const std::size_t n = input_.size();
    const std::size_t frames_base = frames.size();
    const Value::Kind object_kind = ordered ? Value::Kind::ordered_object : Value::Kind::object;
    std::string_view text;
    auto slot = [&]() -> Value& {
        if (frames.size() == frames_base) return result;
        if (!frames.back().object) return elements.emplace_back();
        return members.back().value;
    };
    // The key at the quote, its colon, and its member with a null value (kept inline: it is the
    // hot path of objects).
    auto push_member = [&](Frame& frame) __attribute__((always_inline)) -> bool {
        ++index_;
        if (!scan_string(text)) return false;
        PendingMember& member = members.emplace_back();
        member.length = text.size();
        if (text.data() != scratch_.data()) {
            member.key = text.data();  // in the input
        } else {
            member.key = nullptr;
            member.offset = stacks.key_bytes.size();
            stacks.key_bytes.append(text.data(), text.size());
        }
        if (frame.sorted && members.size() - frame.base > 1 &&
            !(stacks.key(members[members.size() - 2]) < stacks.key(member))) {
            frame.sorted = false;
        }
        skip_whitespace_inline();
        if (index_ >= n) return fail_next(kEofObject);
        if (d[index_] != ':') return fail_next(kExpectedColon);
        ++index_;
        return true;
    };
    for (;;) {
        // A value starts here.
        skip_whitespace_inline();
        if (index_ >= n) return fail_next(kEofValue);
        const char c = d[index_];
        if (c == '[' || c == '{') {
            if (!open_container()) return false;
            ++index_;
            skip_whitespace_inline();
            if (c == '[') {
                if (index_ >= n) return fail_next(kEofList);
                if (d[index_] == ']') {
                    ++index_;
                    leave_container();
                    Value& v = slot();
                    new (&v.items_) Array();
                    v.kind_ = Value::Kind::array;
                } else {
                    slot();  // the container's own slot, filled when it closes
                    frames.push_back(Frame{elements.size(), false, true});
                    continue;
                }
            } else {
                if (index_ >= n) return fail_next(kEofObject);
                if (d[index_] == '}') {
                    ++index_;
                    leave_container();
                    Value& v = slot();
                    new (&v.members_) Members();
                    v.kind_ = object_kind;
                } else {
                    if (d[index_] != '"') return fail_next(kKeyMustBeString);
                    slot();
                    frames.push_back(Frame{members.size(), true, true});
                    if (!push_member(frames.back())) return false;
                    continue;
                }
            }
        } else {
            Value& v = slot();
            switch (c) {
                case '"':
                    ++index_;
                    if (!scan_string(text)) return false;
                    new (&v.str_) std::string(text.data(), text.size());
                    v.kind_ = Value::Kind::string;
                    break;
                case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                    Number number;
                    if (!scan_number(number)) return false;
                    switch (number.kind) {
                        case Number::Kind::unsigned_integer: v.u64_ = number.u64; v.kind_ = Value::Kind::unsigned_integer; break;
                        case Number::Kind::signed_integer: v.i64_ = number.i64; v.kind_ = Value::Kind::signed_integer; break;
                        case Number::Kind::floating: v.f64_ = number.f64; v.kind_ = Value::Kind::floating; break;
                    }
                    break;
                }
                case 'n':
                    ++index_;
                    if (!parse_ident("ull")) return false;
                    break;
                case 't':
                case 'f':
                    ++index_;
                    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
                    v.bool_ = c == 't';
                    v.kind_ = Value::Kind::boolean;
                    break;
                default: return fail_next(kExpectedValue);
            }
        }
        // A value is complete: go on in its container, closing the containers that end.
        for (;;) {
            if (frames.size() == frames_base) return true;
            Frame& frame = frames.back();
            skip_whitespace_inline();
            if (index_ >= n) return fail_next(frame.object ? kEofObject : kEofList);
            const char next = d[index_];
            if (next == ',') {
                ++index_;
                skip_whitespace_inline();
                if (index_ >= n) return fail_next(kEofValue);
                if (!frame.object) {
                    if (d[index_] == ']') return fail_next(kTrailingComma);
                    break;
                }
                if (d[index_] == '}') return fail_next(kTrailingComma);
                if (d[index_] != '"') return fail_next(kKeyMustBeString);
                if (!push_member(frame)) return false;
                break;
            }
            if (next != (frame.object ? '}' : ']')) {
                return fail_next(frame.object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
            }
            ++index_;
            leave_container();
            const std::size_t base = frame.base;
            Value built;
            if (!frame.object) {
                new (&built.items_) Array();
                built.kind_ = Value::Kind::array;
                Array& items = built.items_;
                items.reserve(elements.size() - base);
                prefetch_for_write(items.data(), (elements.size() - base) * sizeof(Value));
                for (std::size_t i = base; i < elements.size(); ++i) items.emplace_back().relocate_from(elements[i]);
                elements.resize(base);
            } else {
                new (&built.members_) Members();
                built.kind_ = object_kind;
                close_object(stacks, base, ordered || frame.sorted, built.members_);
                members.resize(base);
            }
            frames.pop_back();
            Value& parent_slot = frames.size() == frames_base ? result
                                 : frames.back().object     ? members.back().value
                                                            : elements.back();
            parent_slot.relocate_from(built);
        }
    }
}

// The members from `base` on, in their order (in document order, or sorted by key keeping the
// last of equal keys when `in_order` is false).
void TextReader::close_object(BuildStacks& stacks, std::size_t base, bool in_order, Members& out) {
    std::vector<PendingMember>& members = stacks.members;
    const std::size_t count = members.size() - base;
    auto emit = [&](PendingMember& m) {
        Member& member = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(stacks.key(m).data(), m.length),
                                          std::forward_as_tuple());
        member.second.relocate_from(m.value);
    };
    out.reserve(count);
    prefetch_for_write(out.data(), count * sizeof(Member));
    if (in_order) {
        for (std::size_t i = base; i < members.size(); ++i) emit(members[i]);
        return;
    }
    detail::emit_sorted_unique(
        count, [&](std::size_t i) { return stacks.key(members[base + i]); },
        [&](std::size_t i) { emit(members[base + i]); });
}

Result<Value, Error> TextReader::read_value() {
    Value v;
    if (!build_value(v, false)) return Err{take_error()};
    return v;
}

Result<Value, Error> TextReader::read_ordered_value() {
    Value v;
    if (!build_value(v, true)) return Err{take_error()};
    return v;
}

// --- documents ---------------------------------------------------------------------------

namespace {

Result<Value, Error> parse_document(std::string_view text, InputKind kind, bool ordered) {
    TextReader reader(text, kind);
    auto value = ordered ? reader.read_ordered_value() : reader.read_value();
    if (!value) return value;
    auto end = reader.expect_end();
    if (!end) return Err{std::move(end).error()};
    return value;
}

}  // namespace

Result<Value, Error> parse(std::string_view text) { return parse_document(text, InputKind::text, false); }

Result<Value, Error> parse_bytes(std::string_view bytes) { return parse_document(bytes, InputKind::bytes, false); }

Result<Value, Error> parse_ordered(std::string_view text) { return parse_document(text, InputKind::text, true); }

}  // namespace tillerwise::core::json
