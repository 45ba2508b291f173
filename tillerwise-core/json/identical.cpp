/*
 * Walks two value trees in step, recursing through arrays and object members, and stops at the
 * first difference in kind, length, key or leaf value.
 */
#include "json/identical.hpp"

#include "base/bit_cast.hpp"

#include <algorithm>
#include <cstdint>

namespace tillerwise::core::json {

bool identical(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::floating: return core::bit_cast<uint64_t>(a.as_float()) == core::bit_cast<uint64_t>(b.as_float());
        case Value::Kind::array:
            return std::equal(a.as_array().begin(), a.as_array().end(), b.as_array().begin(), b.as_array().end(),
                              [](const Value& x, const Value& y) { return identical(x, y); });
        // Members are matched by position, not looked up by key: the same members in another order
        // make two objects differ, as their texts would.
        case Value::Kind::object:
        case Value::Kind::ordered_object:
            return std::equal(a.members().begin(), a.members().end(), b.members().begin(), b.members().end(),
                              [](const Member& x, const Member& y) {
                                  return x.first == y.first && identical(x.second, y.second);
                              });
        default: return a == b;
    }
}

}  // namespace tillerwise::core::json
