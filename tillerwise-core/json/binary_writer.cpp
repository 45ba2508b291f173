#include "json/binary_writer.hpp"

#include "json/member_sort.hpp"
#include "json/value.hpp"

#include <algorithm>

namespace tillerwise::core::json::portable_binary {

Writer::Writer(Bytes& out, bool canonical) : out_(&out), start_(out.size()), canonical_(canonical) {
    begin_ = out_->data();
    cur_ = begin_ + out_->size();
    end_ = cur_;
}

Writer::Writer(uint8_t* room, std::size_t size, bool canonical)
    : out_(nullptr), start_(0), begin_(room), cur_(room), end_(room + size), canonical_(canonical) {}

void Writer::grow(std::size_t n) {
    if (out_ == nullptr) {
        // Past the room: the writer has failed, and the rest goes to scratch that is dropped.
        fail("Portable binary value is larger than its room");
        // Nothing is patched after a failure, so the scratch holds only what follows it.
        const std::size_t used = !spill_.empty() && begin_ == spill_.data() ? position() : 0;
        spill_.resize(used + n + std::max<std::size_t>(used, 4096));
        begin_ = spill_.data();
        cur_ = begin_ + used;
        end_ = begin_ + spill_.size();
        return;
    }
    Bytes& out = *out_;
    // Geometric growth in steps of at most 64 MiB beyond what is needed: room reserved ahead in
    // the output (for what its owner writes after this writer) is not zero-filled before use.
    constexpr std::size_t kMaxStep = std::size_t{64} << 20;
    const std::size_t used = position();
    std::size_t want = used + n + std::min(std::max<std::size_t>(used, 256), kMaxStep);
    // Reserved room that holds what is needed is not given up for a step beyond it.
    if (want > out.capacity() && used + n <= out.capacity()) want = out.capacity();
    out.resize(want);
    begin_ = out.data();
    cur_ = begin_ + used;
    end_ = begin_ + out.size();
}

void Writer::fail(std::string_view message) {
    if (failed_) return;
    failed_ = true;
    error_ = std::string(message);
}

Status<std::string> Writer::finish() {
    if (out_ == nullptr) {
        if (failed_) return Err<std::string>{error_};
        return unit;
    }
    if (failed_) {
        out_->resize(start_);
        begin_ = cur_ = end_ = out_->data() + start_;
        return Err<std::string>{error_};
    }
    out_->resize(position());
    end_ = cur_;
    return unit;
}

void Writer::value(const json::Value& v) { write_generic(v); }

void Writer::write_generic(const json::Value& v) {
    using Kind = json::Value::Kind;
    switch (v.kind()) {
        case Kind::null: return null();
        case Kind::boolean: return boolean(v.as_bool());
        case Kind::unsigned_integer: return unsigned_integer(v.as_unsigned());
        case Kind::signed_integer: {
            // A signed value keeps its tag whatever its sign (the value type stores only
            // negative ones that way).
            if (!enter_value()) return;
            return put_tag_u64(Tag::i64, static_cast<uint64_t>(v.as_signed()));
        }
        case Kind::floating: return floating(v.as_float());
        case Kind::string: return string(v.as_string());
        case Kind::array: {
            if (v.deferred_content() != nullptr) return write_deferred(*v.deferred_content());
            const json::Array& items = v.as_array();
            begin_array(items.size());
            for (const json::Value& item : items) {
                if (failed_) break;
                write_generic(item);
            }
            return end_container();
        }
        case Kind::object:
        case Kind::ordered_object: return write_generic_object(v);
    }
}

void Writer::write_deferred(const json::DeferredContent& content) {
    if (!enter_value()) return;
    const uint64_t n = content.encoded_size();
    if (n > SIZE_MAX / 2) return fail("Portable binary value is too large");
    reserve(static_cast<std::size_t>(n));
    content.encode(cur_);
    cur_ += n;
}

void Writer::write_generic_object(const json::Value& v) {
    if (v.deferred_content() != nullptr) return write_deferred(*v.deferred_content());
    const json::Members& members = v.members();
    if (canonical_ && v.kind() == json::Value::Kind::ordered_object) {
        // Ascending key order, the last of repeated keys.
        auto key_at = [&](std::size_t i) { return std::string_view(members[i].first); };
        if (members.size() > kMaxContainerItems) {
            std::size_t kept = 0;
            json::detail::emit_sorted_unique(members.size(), key_at, [&](std::size_t) { ++kept; });
            if (kept > kMaxContainerItems) {
                if (enter_value()) fail("Portable binary object is too large");
                return;
            }
        }
        const std::size_t at = begin_counted_object();
        uint32_t count = 0;
        json::detail::emit_sorted_unique(members.size(), key_at, [&](std::size_t i) {
            if (failed_) return;
            key(members[i].first);
            write_generic(members[i].second);
            ++count;
        });
        return end_counted_object(at, count);
    }
    begin_object(members.size());
    for (const json::Member& member : members) {
        if (failed_) break;
        key(member.first);
        write_generic(member.second);
    }
    end_container();
}

}  // namespace tillerwise::core::json::portable_binary
