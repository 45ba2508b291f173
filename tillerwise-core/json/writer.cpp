#include "json/writer.hpp"
#include "json/byte_scan.hpp"

#include "text/number_text.hpp"
#include "text/number_text_f32.hpp"

#include <cstring>
#include <vector>

namespace tillerwise::core::json {

namespace {

// 0: written as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',  // 0x00
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  // 0x10
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x20
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,  0,   0,    // 0x50
};


}  // namespace

void write_string(text::TextBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (;;) {
        const std::size_t i = detail::find_string_special(p, start, n);
        if (i > start) out.append(p + start, i - start);
        if (i >= n) break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const char e = kEscape[c];
        if (e == 'u') {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, 6);
        } else {
            const char escaped[2] = {'\\', e};
            out.append(escaped, 2);
        }
        start = i + 1;
    }
    out.push_back('"');
}

void write_f64(text::TextBuffer& out, double value) {
    char scratch[text::kMaxDoubleTextLength];
    out.append(scratch, static_cast<std::size_t>(text::format_double(value, scratch) - scratch));
}

void write_f32(text::TextBuffer& out, float value) {
    char scratch[text::kMaxFloatTextLength];
    out.append(scratch, static_cast<std::size_t>(text::format_float(value, scratch) - scratch));
}

void write_u64(text::TextBuffer& out, uint64_t value) { out.append_u64(value); }

void write_i64(text::TextBuffer& out, int64_t value) { out.append_i64(value); }

void write_bool(text::TextBuffer& out, bool value) { out.append(value ? std::string_view("true") : std::string_view("false")); }

void write_null(text::TextBuffer& out) { out.append(std::string_view("null")); }

namespace {

void write_scalar(text::TextBuffer& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: write_null(out); break;
        case Value::Kind::boolean: write_bool(out, value.as_bool()); break;
        case Value::Kind::unsigned_integer: out.append_u64(value.as_unsigned()); break;
        case Value::Kind::signed_integer: out.append_i64(value.as_signed()); break;
        case Value::Kind::floating: write_f64(out, value.as_float()); break;
        case Value::Kind::string: write_string(out, value.as_string()); break;
        default: break;
    }
}

}  // namespace

namespace {

std::size_t decimal_length(uint64_t v) {
    std::size_t n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// About the length of the text of a tree (numbers of doubles at their longest, strings
// without escapes), so that the output grows once.
std::size_t estimated_length(const Value& root) {
    std::size_t total = 0;
    std::vector<const Value*> pending{&root};
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case Value::Kind::null: total += 4; break;
            case Value::Kind::boolean: total += 5; break;
            case Value::Kind::unsigned_integer: total += decimal_length(v->as_unsigned()); break;
            case Value::Kind::signed_integer: total += 1 + decimal_length(0 - static_cast<uint64_t>(v->as_signed())); break;
            case Value::Kind::floating: total += 24; break;
            case Value::Kind::string: total += v->as_string().size() + 2; break;
            case Value::Kind::array:
                total += 1 + v->as_array().size();
                for (const Value& item : v->as_array()) {
                    if (item.is_array() || item.is_object()) {
                        pending.push_back(&item);
                    } else {
                        // Scalars are counted here without a trip through the stack.
                        switch (item.kind()) {
                            case Value::Kind::unsigned_integer: total += decimal_length(item.as_unsigned()); break;
                            case Value::Kind::string: total += item.as_string().size() + 2; break;
                            default: total += 24; break;
                        }
                    }
                }
                break;
            case Value::Kind::object:
            case Value::Kind::ordered_object:
                total += 1 + v->members().size();
                for (const Member& member : v->members()) {
                    total += member.first.size() + 3;
                    pending.push_back(&member.second);
                }
                break;
        }
    }
    return total;
}

}  // namespace

void write_value(text::TextBuffer& out, const Value& value) {
    // Iterative, so that a deep tree cannot exhaust the stack: each open container is its
    // items or members (looked up once) and the index of the next child to write.
    struct Frame {
        const Array* items;      // an array's, or null for an object
        const Members* members;  // an object's
        std::size_t next;
    };
    auto frame_of = [](const Value& container) {
        return container.is_array() ? Frame{&container.as_array(), nullptr, 0} : Frame{nullptr, &container.members(), 0};
    };
    if (!value.is_array() && !value.is_object()) {
        write_scalar(out, value);
        return;
    }
    out.reserve(out.size() + estimated_length(value));
    std::vector<Frame> stack;
    stack.push_back(frame_of(value));
    out.push_back(value.is_array() ? '[' : '{');
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Value* child;
        if (frame.items != nullptr) {
            const Array& items = *frame.items;
            if (frame.next == items.size()) {
                out.push_back(']');
                stack.pop_back();
                continue;
            }
            if (frame.next > 0) out.push_back(',');
            child = &items[frame.next++];
        } else {
            const Members& members = *frame.members;
            if (frame.next == members.size()) {
                out.push_back('}');
                stack.pop_back();
                continue;
            }
            if (frame.next > 0) out.push_back(',');
            const Member& member = members[frame.next++];
            write_string(out, member.first);
            out.push_back(':');
            child = &member.second;
        }
        const Value::Kind kind = child->kind();
        if (kind >= Value::Kind::array) {  // the containers are the last kinds
            const bool array = kind == Value::Kind::array;
            out.push_back(array ? '[' : '{');
            // `frame` is not used after this.
            stack.push_back(array ? Frame{&child->as_array(), nullptr, 0} : Frame{nullptr, &child->members(), 0});
        } else {
            write_scalar(out, *child);
        }
    }
}

std::string to_text(const Value& value) {
    text::TextBuffer out;
    write_value(out, value);
    return out.take();
}

ObjectWriter::ObjectWriter(text::TextBuffer& out) : out_(out) { out_.push_back('{'); }

text::TextBuffer& ObjectWriter::key(std::string_view key) {
    if (has_members_) out_.push_back(',');
    has_members_ = true;
    write_string(out_, key);
    out_.push_back(':');
    return out_;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace tillerwise::core::json
