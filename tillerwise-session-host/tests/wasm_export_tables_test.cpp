// The WebAssembly module's method tables are written by hand: they name exactly the registry's
// "wasm" methods, the session host the session operations and the static table the static ones.

#include "operation_registry/operation_registry.hpp"
#include "wasm/exports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace tillerwise::host::operation_registry {
namespace {

// The first word of every line of a table text the module hands out.
std::set<std::string> table_names(char* text, size_t size) {
    std::set<std::string> names;
    std::string_view rest(text, size);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        names.emplace(line.substr(0, line.find(' ')));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    std::free(text);
    return names;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

TEST(WasmExportTables, NameExactlyTheRegistryWasmMethods) {
    auto registry = core_operation_registry();
    ASSERT_TRUE(registry.ok()) << registry.error();
    std::set<std::string> session, statics;
    for (const CoreOperationDescriptor& op : registry->operations) {
        const auto method = op.binding_methods.find(std::string(kWasmBinding));
        if (method == op.binding_methods.end()) continue;
        (op.call_shape.rfind("static-", 0) == 0 ? statics : session).insert(method->second);
    }
    size_t size = 0;
    char* text = tw_session_host_methods(&size);
    const std::set<std::string> host_table = table_names(text, size);
    text = tw_host_static_methods(&size);
    const std::set<std::string> static_table = table_names(text, size);

    EXPECT_EQ(minus(session, host_table), std::set<std::string>{}) << "session operations the host table lacks";
    EXPECT_EQ(minus(host_table, session), std::set<std::string>{}) << "host methods the registry does not name";
    EXPECT_EQ(minus(statics, static_table), std::set<std::string>{}) << "static operations the static table lacks";
    EXPECT_EQ(minus(static_table, statics), std::set<std::string>{}) << "static functions the registry does not name";
}

}  // namespace
}  // namespace tillerwise::host::operation_registry
