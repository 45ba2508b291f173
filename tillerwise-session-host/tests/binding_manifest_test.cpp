// The binding manifest and the sailing-class pass-through functions.

#include "binding_manifest.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "operation_registry/operation_registry.hpp"
#include "sailing_class/sailing_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// The manifest is pinned by position as well as by name. It has 98 members, so the indexes run
// from 0 to 97 and the operations come last. Adding a contract ahead of "handleScope" shifts each
// later index checked here and changes the count.
TEST(BindingManifest, DescribesTheHostAndCarriesTheRegistry) {
    auto text = host_session_binding_manifest_json();
    ASSERT_TRUE(text.ok()) << text.error().detail;
    EXPECT_EQ(*text, host_session_binding_manifest_json().value());  // byte-identical every time

    // The reader that keeps member order is needed here, because the checks below look members up
    // by index rather than by key.
    auto ordered = json::parse_ordered(*text);
    ASSERT_TRUE(ordered.ok());
    const json::Members& members = ordered->members();
    // This has to stop the test on a mismatch, since the lines below index as far as members[97].
    ASSERT_EQ(members.size(), 98u);
    EXPECT_EQ(members[0].first, "contractName");
    EXPECT_EQ(members[0].second.as_string(), "TillerwiseCoreHostSessionBinding");
    EXPECT_EQ(members[1].first, "contractVersion");
    EXPECT_EQ(members[1].second.as_unsigned(), 43u);
    EXPECT_EQ(members[2].first, "sessionInfoContract");
    EXPECT_EQ(members[5].second.as_string(), "TillerwiseCoreStateSnapshot");
    EXPECT_EQ(members[91].first, "trackWindowFeatureSettingsContract");
    EXPECT_EQ(members[92].first, "handleScope");
    EXPECT_EQ(members[92].second.as_string(), "session_instance");
    EXPECT_EQ(members[93].second.as_string(), "binary_log_batches_json_control");
    EXPECT_EQ(members[94].second.as_string(), "TillerwiseCoreOperationRegistry");
    EXPECT_EQ(members[95].second.as_unsigned(), 1u);

    // The expected fingerprint and ids come from the live registry, so editing an operation needs
    // no change to them here.
    const auto registry = operation_registry::core_operation_registry().value();
    EXPECT_EQ(members[96].first, "operationRegistryFingerprint");
    EXPECT_EQ(members[96].second.as_string(), registry.fingerprint);
    EXPECT_EQ(members[97].first, "operations");
    const json::Array& operations = members[97].second.as_array();
    // The count is fixed by hand, so adding or removing an operation has to be matched here even
    // though the ids below follow the registry.
    ASSERT_EQ(operations.size(), 78u);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        EXPECT_EQ(operations[i].members().size(), 16u);
        EXPECT_EQ(operations[i].find("id")->as_string(), registry.operations[i].id);
    }
    EXPECT_TRUE(operations[2].find("requestContract")->is_null());  // registry.manifest takes no request
    // Comparing ids would not show a difference in formatting or in the other fields. The
    // registry's own encoding must appear verbatim in the manifest, and the added "}" requires the
    // object to close straight after it.
    EXPECT_NE(text->find(json::encode_text(registry.operations) + "}"), std::string::npos);
}

// Expected texts are produced by calling the core directly, so what is held is that the host
// changes nothing on success, whatever the registry contains.
TEST(BindingManifest, SailingClassFunctionsPassTheCoreThrough) {
    auto registry = host_sailing_class_registry_json();
    ASSERT_TRUE(registry.ok());
    EXPECT_EQ(*registry, core::sailing_class::sailing_class_registry_json().value());

    const std::string request =
        R"({"contractName":"TillerwiseSailingClassResolveBatchRequest","contractVersion":1,)"
        R"("rows":[{"requestId":"r1","sailingClass":"j70"}]})";
    auto resolved = host_resolve_sailing_classes_json(request);
    ASSERT_TRUE(resolved.ok()) << resolved.error().detail;
    EXPECT_EQ(*resolved, core::sailing_class::resolve_sailing_classes_json(request).value());

    auto refused = host_resolve_sailing_classes_json("not json");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().operation, "resolveSailingClasses");
    EXPECT_EQ(refused.error().code, "invalid_json");
    // rfind with position 0 can match only at the start, so this is a prefix check. The reader's
    // own message follows the prefix and is left open.
    EXPECT_EQ(refused.error().detail.rfind("Sailing class resolve request is invalid: ", 0), 0u);
    EXPECT_TRUE(refused.error().diagnostics.empty());
}

}  // namespace
}  // namespace tillerwise::host
