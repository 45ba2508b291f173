/*
 * Implements a JSON value as a tag over a union: scalars sit inline, while strings, arrays and
 * objects own storage that is constructed and destroyed by hand as the tag changes. Containers can
 * also be shared through a reference-counted pointer or deferred until their content is first
 * needed. Reads look through those two forms, whereas mutable access first calls unshare to obtain
 * owned storage. Objects of the plain kind keep their keys strictly ascending for binary search;
 * ordered objects keep insertion order and may repeat a key.
 */
#include "json/value.hpp"

#include "json/member_sort.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tillerwise::core::json {

// The shared form lives in the union beside the owned storage: it must not make a value larger.
static_assert(sizeof(std::shared_ptr<const Value>) <= sizeof(std::string));
static_assert(sizeof(std::shared_ptr<const Value>) <= sizeof(Array));
static_assert(sizeof(std::shared_ptr<const DeferredContent>) <= sizeof(std::string));

namespace {
// A value's tag as an integer, so that a switch may name the shared tags beside the kinds.
constexpr uint8_t value_tag(Value::Kind kind) { return static_cast<uint8_t>(kind); }
}  // namespace

// Moves the members out of the range, so the caller's elements are left moved-from and must only
// be destroyed or overwritten. The result can be shorter than the range, since of equal keys just
// the last is kept.
Members take_sorted_members(Member* first, Member* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    Members out;
    out.reserve(n);
    detail::emit_sorted_unique(
        n, [first](std::size_t i) { return std::string_view(first[i].first); },
        [&](std::size_t i) { out.push_back(std::move(first[i])); });
    return out;
}

void sort_members(Members& members) {
    const std::size_t n = members.size();
    // Starting at 1 makes empty and single-member lists return at once. The comparison is strict
    // so that equal neighbours, such as "a", "a", also take the slow path, where the duplicate is
    // dropped.
    std::size_t i = 1;
    while (i < n && members[i - 1].first < members[i].first) ++i;
    if (i >= n) return;  // already strictly ascending
    members = take_sorted_members(members.data(), members.data() + n);
}

namespace {

// glibc keeps freed small chunks unmerged until a larger request or a large free, which then
// walks all of them, long out of cache after a large tree; asking for a large block every few
// hundred items while a long array is released merges them while they are still in cache.
constexpr std::size_t kMergedReleaseCount = 4096;
constexpr std::size_t kMergedReleaseStep = 256;

inline void merge_freed_chunks() {
#if defined(__GLIBC__)
    // The volatile pointer keeps the compiler from removing the otherwise pointless allocation and
    // release as a pair. A null result needs no check, because free accepts null.
    void* volatile block = std::malloc(4096);
    std::free(block);
#endif
}

}  // namespace

// Ends the lifetime of whichever union member the tag names and leaves a null value, so calling it
// again does nothing. The tag must therefore always match the member that was constructed.
void Value::destroy() noexcept {
    switch (value_tag(kind_)) {
        case value_tag(Kind::string): str_.~basic_string(); break;
        case value_tag(Kind::array):
            if (items_.size() >= kMergedReleaseCount) {
                // One by one (each left null), the allocator merging what they freed as it goes.
                Value* items = items_.data();
                const std::size_t n = items_.size();
                for (std::size_t i = 0; i < n; ++i) {
                    // Relies on the order of the kinds: those below string hold nothing to
                    // release, those from string up are passed to destroy. Elements released here
                    // are null by the time the vector's destructor reaches them.
                    if (items[i].kind_ >= Kind::string) items[i].destroy();
                    // True for i = 255, 511 and so on, so an array of 4096 items asks for a merge
                    // 16 times.
                    if (i % kMergedReleaseStep == kMergedReleaseStep - 1) merge_freed_chunks();
                }
            }
            items_.~vector();
            break;
        case value_tag(Kind::object):
        case value_tag(Kind::ordered_object): members_.~vector(); break;
        case value_tag(kSharedArray):
        case value_tag(kSharedObject):
        case value_tag(kSharedOrderedObject): shared_.~Shared(); break;
        case value_tag(kDeferredArray):
        case value_tag(kDeferredObject): deferred_.~Deferred(); break;
        default: break;
    }
    kind_ = Kind::null;
    u64_ = 0;
}

// Constructs the matching union member in place, without releasing anything held before; callers
// run destroy first or start from a null value. The source ends up null, not merely moved-from,
// because destroy also ends its emptied member.
void Value::move_from(Value& other) noexcept {
    // Precondition: this holds no owned storage.
    switch (value_tag(other.kind_)) {
        case value_tag(Kind::string): new (&str_) std::string(std::move(other.str_)); break;
        case value_tag(Kind::array): new (&items_) Array(std::move(other.items_)); break;
        case value_tag(Kind::object):
        case value_tag(Kind::ordered_object): new (&members_) Members(std::move(other.members_)); break;
        case value_tag(kSharedArray):
        case value_tag(kSharedObject):
        case value_tag(kSharedOrderedObject): new (&shared_) Shared(std::move(other.shared_)); break;
        case value_tag(kDeferredArray):
        case value_tag(kDeferredObject): new (&deferred_) Deferred(std::move(other.deferred_)); break;
        default: u64_ = other.u64_; break;
    }
    kind_ = other.kind_;
    other.destroy();
}

// Owned containers are copied element by element, but shared and deferred ones copy just the
// pointer, so both values then refer to the same content. That is why mutable access has to go
// through unshare.
Value::Value(const Value& other) {
    switch (value_tag(other.kind_)) {
        case value_tag(Kind::string): new (&str_) std::string(other.str_); break;
        case value_tag(Kind::array): new (&items_) Array(other.items_); break;
        case value_tag(Kind::object):
        case value_tag(Kind::ordered_object): new (&members_) Members(other.members_); break;
        case value_tag(kSharedArray):
        case value_tag(kSharedObject):
        case value_tag(kSharedOrderedObject): new (&shared_) Shared(other.shared_); break;
        case value_tag(kDeferredArray):
        case value_tag(kDeferredObject): new (&deferred_) Deferred(other.deferred_); break;
        default: u64_ = other.u64_; break;
    }
    kind_ = other.kind_;
}

Value::Value(Value&& other) noexcept { move_from(other); }

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // The copy is made before anything is released: if it throws, this value is unchanged, and
        // `other` may be an element inside this value.
        Value copy(other);
        destroy();
        move_from(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value: take it out before releasing our storage.
        Value taken(std::move(other));
        destroy();
        move_from(taken);
    }
    return *this;
}

const std::string& Value::empty_string() {
    static const std::string empty;
    return empty;
}

const Array& Value::empty_array() {
    static const Array empty;
    return empty;
}

const Members& Value::empty_members() {
    static const Members empty;
    return empty;
}

// Gives mutable accessors something to return when the value has another kind; writes to it never
// reach the value. Each call clears and returns the same string of the thread, so an earlier
// reference sees its content vanish. The array and member versions work alike.
std::string& Value::detached_string() {
    static thread_local std::string detached;
    detached.clear();
    return detached;
}

Array& Value::detached_array() {
    static thread_local Array detached;
    detached.clear();
    return detached;
}

Members& Value::detached_members() {
    static thread_local Members detached;
    detached.clear();
    return detached;
}

Value Value::boolean(bool v) {
    Value out;
    out.kind_ = Kind::boolean;
    out.bool_ = v;
    return out;
}

Value Value::unsigned_integer(uint64_t v) {
    Value out;
    out.kind_ = Kind::unsigned_integer;
    out.u64_ = v;
    return out;
}

Value Value::signed_integer(int64_t v) {
    // Non-negative numbers are stored as unsigned, so 5 has one representation whichever factory
    // made it. Equality depends on this, as it compares tags before numbers.
    if (v >= 0) return unsigned_integer(static_cast<uint64_t>(v));
    Value out;
    out.kind_ = Kind::signed_integer;
    out.i64_ = v;
    return out;
}

Value Value::floating(double v) {
    Value out;
    out.kind_ = Kind::floating;
    out.f64_ = v;
    return out;
}

Value Value::string(std::string v) {
    Value out;
    new (&out.str_) std::string(std::move(v));
    out.kind_ = Kind::string;
    return out;
}

Value Value::array(Array items) {
    Value out;
    new (&out.items_) Array(std::move(items));
    out.kind_ = Kind::array;
    return out;
}

Value Value::share(Value v) {
    if (v.kind_ != Kind::array && !v.owned_object()) return v;
    // Must be read before the move below, which leaves v null. The shared tag is the owned tag
    // with kSharedBit added, so the container's kind is kept.
    const Kind kind = static_cast<Kind>(static_cast<uint8_t>(v.kind_) | kSharedBit);
    // Created non-const, so that its only holder may move it out again (unshare).
    Shared shared = std::make_shared<Value>(std::move(v));
    Value out;
    new (&out.shared_) Shared(std::move(shared));
    out.kind_ = kind;
    return out;
}

Value Value::deferred(std::shared_ptr<const DeferredContent> content) {
    Value out;
    if (content == nullptr) return out;
    // Anything other than an array is tagged as an object, so the content must report one of these
    // two kinds. Null content has already returned a null value.
    const Kind kind = content->kind() == Kind::array ? kDeferredArray : kDeferredObject;
    new (&out.deferred_) Deferred(std::move(content));
    out.kind_ = kind;
    return out;
}

DeferredContent::~DeferredContent() = default;

const Value& DeferredContent::tree() const {
    // Built once on first use, with concurrent callers waiting for the result. If build throws,
    // call_once stays unset and a later call tries again. The tree belongs to the content, so
    // references to it last only as long as that does.
    std::call_once(built_, [this] { tree_ = std::make_unique<Value>(build()); });
    return *tree_;
}

const Value& Value::deferred_tree() const { return is_deferred() ? deferred_->tree() : *this; }

// Turns a shared or deferred value into an owned one in place. Callers must check for those forms
// first, because any other tag would make the code below treat the wrong union member as a shared
// pointer.
void Value::unshare() {
    if (is_deferred()) {
        // Builds a fresh tree instead of taking the cached one, which other holders of the same
        // content may be reading.
        Value copy = deferred_->build();
        destroy();
        move_from(copy);
        return;
    }
    Shared shared = std::move(shared_);
    // Moving from the pointer does not end its lifetime; it is destroyed and the tag set to null
    // so that move_from finds no owned storage here.
    shared_.~Shared();
    kind_ = Kind::null;
    // The local pointer is now the sole holder, so the content can be moved out without copying.
    // Otherwise it is copied and the other holders keep theirs unchanged.
    if (shared.use_count() == 1) {
        move_from(const_cast<Value&>(*shared));
    } else {
        Value copy(*shared);
        move_from(copy);
    }
}

const Array& Value::as_array_slow() const {
    if (kind_ == kSharedArray) return shared_->items_;
    if (kind_ == kDeferredArray) return deferred_->tree().as_array();
    return empty_array();
}

const Members& Value::members_slow() const {
    if (kind_ == kSharedObject || kind_ == kSharedOrderedObject) return shared_->members_;
    if (kind_ == kDeferredObject) return deferred_->tree().members();
    return empty_members();
}

Array& Value::as_array_detach() {
    // An owned array must not get here, since it would receive the detached array instead of its
    // own items. members_detach has the same rule for owned objects.
    if (kind_ != kSharedArray && kind_ != kDeferredArray) return detached_array();
    unshare();
    return items_;
}

Members& Value::members_detach() {
    if (kind_ != kSharedObject && kind_ != kSharedOrderedObject && kind_ != kDeferredObject) return detached_members();
    unshare();
    return members_;
}

Value Value::object() { return object_from_members({}, Kind::object); }

Value Value::ordered_object(Members members) { return object_from_members(std::move(members), Kind::ordered_object); }

Value Value::object_from_members(Members members, Kind kind) {
    Value out;
    new (&out.members_) Members(std::move(members));
    out.kind_ = kind;
    return out;
}

double Value::to_double() const {
    switch (kind_) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Values
        // that are not numbers give 0.0.
        case Kind::unsigned_integer: return static_cast<double>(u64_);
        case Kind::signed_integer: return static_cast<double>(i64_);
        case Kind::floating: return f64_;
        default: return 0.0;
    }
}

void Value::set(std::string key, Value value) {
    if (kind_ == kSharedObject || kind_ == kSharedOrderedObject || kind_ == kDeferredObject) unshare();
    if (kind_ == Kind::ordered_object) {
        // Appends without looking for the key, so duplicates can build up; find searches from the
        // back and thus returns the newest.
        members_.emplace_back(std::move(key), std::move(value));
        return;
    }
    if (kind_ != Kind::object) return;
    // Finds the first key not less than the new one, which is either the equal key to replace or
    // the place that keeps the order. Setting "b" among "a", "c" stops at "c" and inserts before
    // it. Inserting can invalidate pointers that find returned earlier.
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.emplace(it, std::move(key), std::move(value));
    }
}

const Value* Value::find(std::string_view key) const {
    if (kind_ == Kind::object) {
        std::size_t lo = 0;
        std::size_t hi = members_.size();
        // The key, if present, lies in [lo, hi). This holds only while keys are strictly
        // ascending, so code that fills an object of this kind must sort it first.
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const int c = std::string_view(members_[mid].first).compare(key);
            if (c < 0) {
                lo = mid + 1;
            } else if (c > 0) {
                hi = mid;
            } else {
                return &members_[mid].second;
            }
        }
        return nullptr;
    }
    if (kind_ == Kind::ordered_object) {
        for (std::size_t i = members_.size(); i > 0; --i) {
            if (members_[i - 1].first == key) return &members_[i - 1].second;
        }
        return nullptr;
    }
    if (kind_ == kSharedObject || kind_ == kSharedOrderedObject) return shared_->find(key);
    if (kind_ == kDeferredObject) return deferred_->tree().find(key);
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // Detaches before searching, even if the key turns out to be absent, so that writes through
    // the returned pointer do not show in other holders.
    if (kind_ == kSharedObject || kind_ == kSharedOrderedObject || kind_ == kDeferredObject) unshare();
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value Value::to_sorted_object() && {
    // A shared sorted object stays shared: nothing changes.
    if (kind_ == kSharedOrderedObject) unshare();
    if (kind_ == Kind::ordered_object) {
        // Sorts this level alone; ordered objects nested in the members keep their form. Duplicate
        // keys shrink to their last entry, matching what find returned before.
        sort_members(members_);
        kind_ = Kind::object;
    }
    return std::move(*this);
}

Unexpected Value::unexpected() const {
    switch (kind_) {
        case Kind::null: return Unexpected::null();
        case Kind::boolean: return Unexpected::of_bool(bool_);
        case Kind::unsigned_integer: return Unexpected::of_unsigned(u64_);
        case Kind::signed_integer: return Unexpected::of_signed(i64_);
        case Kind::floating: return Unexpected::of_float(f64_);
        case Kind::string: return Unexpected::of_string(str_);
        case Kind::array: return Unexpected::sequence();
        case Kind::object:
        case Kind::ordered_object: return Unexpected::map();
        default: break;
    }
    if (is_shared()) return shared_->unexpected();
    // Answers from the tag alone, so reporting a type mismatch does not build the deferred tree.
    if (is_deferred()) return kind() == Kind::array ? Unexpected::sequence() : Unexpected::map();
    return Unexpected::null();
}

bool operator==(const Value& a, const Value& b) {
    if (a.is_deferred() || b.is_deferred()) {
        // Values holding the same content are equal without building it; otherwise the trees are
        // built and compared.
        if (a.is_deferred() && b.is_deferred() && a.deferred_ == b.deferred_) return true;
        return a.deferred_tree() == b.deferred_tree();
    }
    if (a.kind_ != b.kind_) {
        // A shared container equals an owned one with the same content, so the shared side is
        // unwrapped and compared again. Tags that still differ afterwards mean unequal: unsigned 1
        // is not floating 1.0, and an ordered object never equals a sorted one.
        if (a.is_shared()) return *a.shared_ == b;
        if (b.is_shared()) return a == *b.shared_;
        return false;
    }
    switch (value_tag(a.kind_)) {
        case value_tag(Value::Kind::null): return true;
        case value_tag(Value::Kind::boolean): return a.bool_ == b.bool_;
        case value_tag(Value::Kind::unsigned_integer): return a.u64_ == b.u64_;
        case value_tag(Value::Kind::signed_integer): return a.i64_ == b.i64_;
        case value_tag(Value::Kind::floating): return a.f64_ == b.f64_;
        case value_tag(Value::Kind::string): return a.str_ == b.str_;
        case value_tag(Value::Kind::array): return a.items_ == b.items_;
        case value_tag(Value::Kind::object):
        case value_tag(Value::Kind::ordered_object): return a.members_ == b.members_;
        case value_tag(Value::kSharedArray):
        case value_tag(Value::kSharedObject):
        case value_tag(Value::kSharedOrderedObject): return a.shared_ == b.shared_ || *a.shared_ == *b.shared_;
    }
    return false;
}

}  // namespace tillerwise::core::json
