/*
 * Turns scalars, strings and whole value trees into compact JSON text appended to a TextBuffer.
 * The scalar functions and ObjectWriter append to the buffer directly, while write_value goes
 * through a ChunkedText, whose bytes reach the buffer on a flush. Both routes share one escaper,
 * string_to, templated on the output. Because a chunk holds bytes back, it must be flushed before
 * anything else appends to the same buffer: write_value does so before a deferred container writes
 * itself and, through the destructor, when it returns.
 */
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


// The tree writer's output: a small chunk filled through a cursor and handed to the buffer when
// full, so that a byte of punctuation is one store and a number is written in place.
class ChunkedText {
public:
    explicit ChunkedText(text::TextBuffer& out) : out_(out) {}
    // A copy would carry the held bytes and an at_ pointing into the other object's buf_, and both
    // destructors would append.
    ChunkedText(const ChunkedText&) = delete;
    ChunkedText& operator=(const ChunkedText&) = delete;
    // Hands over the last partial chunk, so the early returns of write_value also leave their text
    // complete in the buffer.
    ~ChunkedText() { flush(); }

    // Room for `n` bytes (at most kSize); advance() then says how many were written.
    char* room(std::size_t n) {
        // Flushing frees the whole chunk, so n up to kSize fits afterwards; a larger n would run
        // past buf_. Nothing counts as written until advance() moves the cursor.
        if (static_cast<std::size_t>(buf_ + kSize - at_) < n) flush();
        return at_;
    }
    void advance(char* to) { at_ = to; }
    void put(char c) {
        if (at_ == buf_ + kSize) flush();
        *at_++ = c;
    }
    void bytes(const char* p, std::size_t n) {
        // A run above 1024 bytes (4096 / 4) bypasses the chunk. The flush comes first, or the run
        // would land ahead of text still held in the chunk.
        if (n > kSize / 4) {
            flush();
            out_.append(p, n);
            return;
        }
        char* r = room(n);
        std::memcpy(r, p, n);
        at_ = r + n;
    }
    void flush() {
        out_.append(buf_, static_cast<std::size_t>(at_ - buf_));
        at_ = buf_;
    }
    // For code that appends to the buffer itself: the held bytes go out first, so that its text
    // follows them.
    text::TextBuffer& flushed() {
        flush();
        return out_;
    }

private:
    static constexpr std::size_t kSize = 4096;
    text::TextBuffer& out_;
    char buf_[kSize];
    // The next free byte, between buf_ and buf_ + kSize; at the end the chunk is full and the next
    // put() flushes.
    char* at_ = buf_;
};

// Appends straight to the buffer.
struct DirectText {
    text::TextBuffer& out;
    void put(char c) { out.push_back(c); }
    void bytes(const char* p, std::size_t n) { out.append(p, n); }
};

// Copies the stretches between special bytes whole and replaces each special byte by its escape.
// For the three bytes a"b the scan stops at 1, so a and \" go out and start becomes 2; the next
// scan returns 3, the length, and b is the last stretch.
template <typename Out>
void string_to(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (;;) {
        // The scan has to stop at exactly the bytes with a non-zero kEscape entry. A stop at
        // another byte would write a backslash and a zero byte; a missed one would go out
        // unescaped.
        const std::size_t i = detail::find_string_special(p, start, n);
        // The stretch is empty when two special bytes are adjacent or the text starts with one.
        if (i > start) out.bytes(p + start, i - start);
        if (i >= n) break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const char e = kEscape[c];
        if (e == 'u') {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.bytes(escaped, 6);
        } else {
            const char escaped[2] = {'\\', e};
            out.bytes(escaped, 2);
        }
        start = i + 1;
    }
    out.put('"');
}

}  // namespace

void write_string(text::TextBuffer& out, std::string_view text) {
    DirectText direct{out};
    string_to(direct, text);
}

void write_f64(text::TextBuffer& out, double value) {
    char scratch[text::kMaxDoubleTextLength];
    // format_double returns the end of what it wrote, so the difference is the length and no
    // terminator is needed.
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

// Writes nothing for a container: write_value has to sort those out before calling it.
void write_scalar(ChunkedText& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: out.bytes("null", 4); break;
        case Value::Kind::boolean: value.as_bool() ? out.bytes("true", 4) : out.bytes("false", 5); break;
        // The longest unsigned text, 18446744073709551615, fills all 20 bytes. The lowest signed
        // value, -9223372036854775808, also takes 20 characters, within the 21 reserved below.
        case Value::Kind::unsigned_integer: out.advance(text::write_u64(value.as_unsigned(), out.room(20))); break;
        case Value::Kind::signed_integer: out.advance(text::write_i64(value.as_signed(), out.room(21))); break;
        case Value::Kind::floating:
            out.advance(text::format_double(value.as_float(), out.room(text::kMaxDoubleTextLength)));
            break;
        case Value::Kind::string: string_to(out, value.as_string()); break;
        default: break;
    }
}

}  // namespace

// Keeps one frame per open container. For {"a":[1,2]} the object's frame writes the key, the
// array's frame goes on top and writes 1,2 and its bracket, and popping it returns to the object,
// which has no member left and closes.
void write_value(text::TextBuffer& buffer, const Value& value) {
    // Iterative, so that a deep tree cannot exhaust the stack: each open container is its
    // items or members (looked up once) and the index of the next child to write.
    struct Frame {
        // Borrowed from the tree, which must not change until the write is done.
        const Array* items;      // an array's, or null for an object
        const Members* members;  // an object's
        std::size_t next;
    };
    ChunkedText out(buffer);
    if (!value.is_array() && !value.is_object()) return write_scalar(out, value);
    // Asked before as_array() or members(), which would build the deferred tree in memory.
    if (const DeferredContent* content = value.deferred_content()) return content->write_text(out.flushed());
    std::vector<Frame> stack;
    stack.push_back(value.is_array() ? Frame{&value.as_array(), nullptr, 0} : Frame{nullptr, &value.members(), 0});
    out.put(value.is_array() ? '[' : '{');
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Value* child;
        if (frame.items != nullptr) {
            const Array& items = *frame.items;
            if (frame.next == items.size()) {
                out.put(']');
                stack.pop_back();
                continue;
            }
            if (frame.next > 0) out.put(',');
            // The index moves on before the child is written, so the parent resumes at the
            // following child once the child's frame is popped.
            child = &items[frame.next++];
        } else {
            const Members& members = *frame.members;
            if (frame.next == members.size()) {
                out.put('}');
                stack.pop_back();
                continue;
            }
            if (frame.next > 0) out.put(',');
            const Member& member = members[frame.next++];
            string_to(out, member.first);
            out.put(':');
            child = &member.second;
        }
        const Value::Kind kind = child->kind();
        // kind() masks out the shared and deferred bits, so shared and deferred containers take
        // this branch too.
        if (kind >= Value::Kind::array) {  // the containers are the last kinds
            if (const DeferredContent* content = child->deferred_content()) {
                // The content writes its own brackets, so no frame is pushed. Without the flush
                // its text would precede the comma or key still in the chunk.
                content->write_text(out.flushed());
                continue;
            }
            const bool array = kind == Value::Kind::array;
            out.put(array ? '[' : '{');
            // `frame` is not used after this.
            stack.push_back(array ? Frame{&child->as_array(), nullptr, 0} : Frame{nullptr, &child->members(), 0});
        } else {
            write_scalar(out, *child);
        }
    }
}

std::string to_text(const Value& value) {
    text::TextBuffer out;
    // The chunk inside write_value is flushed by the time it returns, so take() gets the whole
    // text.
    write_value(out, value);
    return out.take();
}

ObjectWriter::ObjectWriter(text::TextBuffer& out) : out_(out) { out_.push_back('{'); }

// The caller must write exactly one value before the next key() or close(), as nothing here checks
// it. key("a"), 1, key("b"), 2, close() gives {"a":1,"b":2}.
text::TextBuffer& ObjectWriter::key(std::string_view key) {
    if (has_members_) out_.push_back(',');
    has_members_ = true;
    write_string(out_, key);
    out_.push_back(':');
    return out_;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace tillerwise::core::json
