// The core operation registry: the embedded document, its fingerprint and every validation check.

#include "operation_registry/operation_registry.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::host::operation_registry {
namespace {

namespace json = core::json;

// Tests the registry by taking the embedded document, changing one thing and comparing the full
// message or fingerprint that results. Edits to the loaded struct go through refingerprinted and
// validation, while edits to the JSON tree go through load_edited, which writes the tree out and
// loads it again. Later tests decode small hand-written texts to pin error wording, positions and
// defaults, and one pins the written form of a descriptor. The tests start from the registry
// returned here or from the document text; a failed load is recorded as a test failure and gives
// an empty registry, so the caller keeps running.
CoreOperationRegistry embedded() {
    auto registry = core_operation_registry();
    EXPECT_TRUE(registry.ok()) << (registry ? "" : registry.error());
    return registry ? std::move(registry).value() : CoreOperationRegistry{};
}

// The result refers into the vector of the registry passed in, so that registry must be a named
// object that outlives it. A miss records a non-fatal failure and returns a static empty
// descriptor, which keeps the reference valid after the function returns.
const CoreOperationDescriptor& op(const CoreOperationRegistry& registry, std::string_view id) {
    for (const auto& o : registry.operations) {
        if (o.id == id) return o;
    }
    static const CoreOperationDescriptor none;
    ADD_FAILURE() << "no operation " << id;
    return none;
}

// The registry with its fingerprint recomputed, so that only the check under test can fail.
CoreOperationRegistry refingerprinted(CoreOperationRegistry registry) {
    // The declared fingerprint is not an input to the hash, so the stale value still in the copy
    // does not affect the result. Taking the registry by value leaves the caller's object as it
    // was.
    registry.fingerprint = core_operation_registry_fingerprint(registry).value();
    return registry;
}

// Folds success and failure into one string, so a table of cases can hold the expected outcome as
// plain text and compare it once.
std::string validation(const CoreOperationRegistry& registry) {
    auto valid = validate_core_operation_registry(registry);
    return valid ? "ok" : valid.error();
}

// The embedded document as a value tree, edited, then loaded from its text.
std::string load_edited(const std::function<void(json::Value&)>& edit) {
    auto tree = json::parse(embedded_registry_document());
    EXPECT_TRUE(tree.ok());
    edit(*tree);
    auto loaded = load_core_operation_registry(json::to_text(*tree));
    return loaded ? "ok" : loaded.error();
}

// Needs a tree with a non-empty operations array, because neither the lookup nor the index is
// checked. The reference points into the tree, so calling set on it edits the document itself. In
// the embedded document this is video.build-window.
json::Value& first_operation(json::Value& tree) { return tree.find("operations")->as_array()[0]; }

TEST(OperationRegistry, EmbeddedDocumentLoadsWithItsOwnFingerprint) {
    const CoreOperationRegistry registry = embedded();
    EXPECT_EQ(registry.contract_name, "TillerwiseCoreOperationRegistry");
    EXPECT_EQ(registry.bindings,
              (std::vector<std::string>{"javascript", "wasm", "desktop-ipc", "native-library"}));
    // These totals are pinned on purpose: adding or removing an operation or a contract in the
    // document has to be matched here, and a changed operation count also shifts the tallies by
    // call shape below.
    EXPECT_EQ(registry.operations.size(), 78u);
    EXPECT_EQ(registry.contract_versions.size(), 137u);
    EXPECT_EQ(registry.contract_versions.at("TillerwiseCoreHostSessionBinding"), 43u);
    // Recomputing over the loaded form must give the declared value, which ties the hash function
    // and the document together.
    EXPECT_EQ(core_operation_registry_fingerprint(registry).value(), registry.fingerprint);
    // A prefix of "sha256:" takes 7 characters and a SHA-256 digest in hexadecimal takes 64, which
    // makes 71.
    EXPECT_EQ(registry.fingerprint.size(), 71u);

    std::map<std::string, int> shapes;
    int without_request = 0;
    for (const auto& o : registry.operations) {
        // A shape seen for the first time starts at zero in the map, so a new or misspelt shape
        // appears as an extra key and fails the comparison of whole maps below.
        ++shapes[o.call_shape];
        // Without a request contract there is nothing to look up a version for, so the version has
        // to be absent too. Validation rejects the opposite combination.
        if (!o.request_contract) {
            ++without_request;
            EXPECT_FALSE(o.request_contract_version.has_value()) << o.id;
        }
        EXPECT_EQ(o.lifecycle, "active");
        EXPECT_FALSE(o.deprecation.has_value());
        // Two operations are at version 2 and the rest at 1. Raising the version of an operation
        // in the document means extending this condition.
        EXPECT_EQ(o.version, (o.id == "video.build-window" || o.id == "polar.reduce-filter-state") ? 2u : 1u) << o.id;
    }
    // Five equals the tallies of the three shapes ending in no-arguments: 2 static, 2 session and
    // 1 lifecycle.
    EXPECT_EQ(without_request, 5);
    // The tallies add up to the 78 operations checked above: 47 + 7 + 6 + 3, then five shapes with
    // 2 each and five with 1 each.
    EXPECT_EQ(shapes, (std::map<std::string, int>{{"session-json-request", 47},
                                                   {"static-json-request", 7},
                                                   {"session-packed-request", 6},
                                                   {"static-binary-request", 3},
                                                   {"static-no-arguments", 2},
                                                   {"session-no-arguments", 2},
                                                   {"session-two-json-arguments", 2},
                                                   {"static-binary-and-json-request", 2},
                                                   {"session-binary-arguments", 2},
                                                   {"session-constructor-json-request", 1},
                                                   {"session-lifecycle-json-request", 1},
                                                   {"session-lifecycle-no-arguments", 1},
                                                   {"session-string-argument", 1},
                                                   {"session-binary-and-options-request", 1}}));
}

// Method names follow the naming rules, with the listed exceptions.
TEST(OperationRegistry, BindingMethodsFollowTheNamingRules) {
    // Held in a local for the whole test because op returns references into it.
    const CoreOperationRegistry registry = embedded();
    using Methods = std::map<std::string, std::string>;
    // Whole maps are compared, so a binding that gains or loses a method fails here as well as one
    // whose name changes. In this operation wasm shares the snake case name of desktop-ipc instead
    // of the camel case style of javascript.
    EXPECT_EQ(op(registry, "registry.manifest").binding_methods,
              (Methods{{"desktop-ipc", "core_session_host_manifest_json"},
                       {"javascript", "manifestJson"},
                       {"native-library", "tillerwise_mobile_binding_manifest_json"},
                       {"wasm", "core_session_host_manifest_json"}}));
    // The regular pattern: javascript and wasm share one camel case name, native-library has the
    // same words in snake case, and desktop-ipc puts core_session_ in front of them.
    EXPECT_EQ(op(registry, "session.read-maneuver-detail").binding_methods,
              (Methods{{"desktop-ipc", "core_session_read_maneuver_detail_v1_packed"},
                       {"javascript", "readManeuverDetailV1Packed"},
                       {"native-library", "read_maneuver_detail_v1_packed"},
                       {"wasm", "readManeuverDetailV1Packed"}}));
    // Here the names diverge. The desktop-ipc method carries the extra words cache_entry_packed,
    // and the native-library method has a tillerwise_mobile_ prefix.
    EXPECT_EQ(op(registry, "race-cut.cut-sw2-v4").binding_methods,
              (Methods{{"desktop-ipc", "core_session_cut_sw2_v4_cache_entry_packed"},
                       {"javascript", "cutSw2V4"},
                       {"native-library", "tillerwise_mobile_cut_sw2_v4"},
                       {"wasm", "cutSw2V4"}}));
    // The client map lists desktop-ipc alone, with the camel case form of its longer method name.
    // The bindings that use the short name have no entry.
    EXPECT_EQ(op(registry, "race-cut.cut-sw2-v4").binding_client_methods,
              (Methods{{"desktop-ipc", "cutSw2V4CacheEntryPacked"}}));
    // The words after the prefix differ from the operation ID, so this name cannot be derived from
    // selection.resolve.
    EXPECT_EQ(op(registry, "selection.resolve").binding_methods.at("desktop-ipc"), "core_session_get_selection_result");

    // This operation has aliases, an optional binding and a combined request contract at once, so
    // several less common descriptor members are checked on it.
    const CoreOperationDescriptor& attach = op(registry, "session.attach-sw2-v4");
    EXPECT_EQ(attach.binding_methods.at("wasm"), "attachSw2V4BytesPacked");
    EXPECT_EQ(attach.binding_methods.at("native-library"), "attach_sw2_v4_bytes_packed_selective");
    // Alias order matters in this comparison because the aliases are held in a vector. The
    // canonical method name from the line above is not repeated among them.
    EXPECT_EQ(attach.binding_aliases.at("native-library"),
              (std::vector<std::string>{"attach_sw2_v4_bytes_json", "attach_sw2_v4_bytes_json_selective",
                                        "attach_sw2_v4_bytes_packed"}));
    // An optional binding must also be a supported one, and may be listed once only; the
    // validation cases further down cover both rules.
    EXPECT_EQ(attach.optional_bindings, std::vector<std::string>{"javascript"});
    // The contract is a composite string, a binary part and a named contract joined by a plus
    // sign. One version number, checked next, stands for the whole string.
    EXPECT_EQ(*attach.request_contract, "binary:sw2-v4+TillerwiseCoreSw2V4AttachOptions");
    EXPECT_EQ(*attach.request_contract_version, 4u);

    const CoreOperationDescriptor& create = op(registry, "session.create-empty");
    // Supported by a single binding, so its method map needs an entry for native-library and for
    // no other binding.
    EXPECT_EQ(create.supported_bindings, std::vector<std::string>{"native-library"});
    EXPECT_EQ(create.binding_methods.at("native-library"), "from_value_registry_json");
}

// Key order and whitespace do not enter the fingerprint; values, operations and bindings do.
TEST(OperationRegistry, FingerprintFollowsContentNotLayout) {
    const CoreOperationRegistry registry = embedded();
    const std::string base = registry.fingerprint;

    // The document rewritten with sorted keys and no whitespace loads with the same fingerprint.
    auto tree = json::parse(embedded_registry_document());
    // A fatal check, since the tree is dereferenced on the next line.
    ASSERT_TRUE(tree.ok());
    auto reordered = load_core_operation_registry(json::to_text(*tree));
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    EXPECT_EQ(reordered->fingerprint, base);

    // The edits reach different depths: a top-level string, a number inside an operation, the
    // length of two lists and an entry in a nested map. They need not give a valid registry,
    // because only the hash is computed. Repeating operation 0, for instance, would fail
    // validation as a duplicate ID.
    const std::vector<std::function<void(CoreOperationRegistry&)>> edits = {
        [](CoreOperationRegistry& r) { r.scope += "-x"; },
        [](CoreOperationRegistry& r) { r.operations[3].version = 9; },
        [](CoreOperationRegistry& r) { r.operations.push_back(r.operations[0]); },
        [](CoreOperationRegistry& r) { r.bindings.push_back("other"); },
        [](CoreOperationRegistry& r) { r.operations[0].binding_client_methods["wasm"] = "x"; },
    };
    for (const auto& edit : edits) {
        // A fresh copy for each edit, so that a difference found later in the list cannot come
        // from an earlier edit.
        CoreOperationRegistry edited = registry;
        edit(edited);
        EXPECT_NE(core_operation_registry_fingerprint(edited).value(), base);
    }
    CoreOperationRegistry declared = registry;
    // A fingerprint that fed into its own hash could never match itself, so replacing the declared
    // value must leave the computed one at base.
    declared.fingerprint = "sha256:00";
    declared.fingerprint_algorithm = "sha256";
    EXPECT_EQ(core_operation_registry_fingerprint(declared).value(), base);
    // Here validation gets the registry without refingerprinted, since a wrong declared value is
    // exactly what has to reach the check. The message gives the computed value first and the
    // declared one second.
    EXPECT_EQ(validation(declared),
              "Core operation registry fingerprint drifted: expected " + base + ", got sha256:00");
}

// One row of the validation table: an edit applied to a good registry and the complete message it
// must cause. The name only labels a failing row.
struct ValidationCase {
    const char* name;
    std::function<void(CoreOperationRegistry&)> edit;
    std::string_view message;
};

// Rows compare the entire message, so they pin both the wording and which check speaks. Some rows
// break two rules at once to fix the order of the checks, and others make a second edit to satisfy
// a neighbouring rule, leaving one violation to be found.
TEST(OperationRegistry, ValidationReportsTheFirstFailedCheck) {
    const CoreOperationRegistry registry = embedded();
    const auto& o0 = registry.operations[0];  // video.build-window
    // The rows address operations by position but expect messages with an ID in them. If the
    // document were reordered, this stops the test at once instead of letting many rows fail with
    // confusing texts.
    ASSERT_EQ(o0.id, "video.build-window");
    // Position 0 is video.build-window, 1 is compass.prepare-window and 2 is registry.manifest,
    // which has no request contract. Position 1 does not support native-library, so rows that need
    // an unsupported but known binding use it. An ID is printed as it stands: the three blanks of
    // the blank ID row and the space on either side of them give five spaces in the message.
    const std::vector<ValidationCase> cases = {
        {"contract", [](auto& r) { r.contract_version = 2; }, "Core operation registry contract name or version is unsupported"},
        {"binding contract", [](auto& r) { r.binding_contract_name = "X"; },
         "Core operation registry binding contract name is unsupported"},
        {"binding version", [](auto& r) { r.contract_versions["TillerwiseCoreHostSessionBinding"] = 42; },
         "Core operation registry binding contract version drifted from the host manifest"},
        {"binding version missing", [](auto& r) { r.contract_versions.erase("TillerwiseCoreHostSessionBinding"); },
         "Core operation registry binding contract version drifted from the host manifest"},
        {"no bindings", [](auto& r) { r.bindings.clear(); }, "Core operation registry must declare bindings and operations"},
        {"zero version before operations",
         [](auto& r) {
             // Two violations together: the zero version in the contract table must be reported
             // and not the blank ID, which proves that the table is checked before the operations.
             r.contract_versions["TillerwiseVideoWindowRequest"] = 0;
             r.operations[0].id = " ";
         },
         "Core operation registry contract versions are incomplete"},
        {"algorithm", [](auto& r) { r.fingerprint_algorithm = "md5"; },
         "Core operation registry fingerprint algorithm is unsupported"},
        {"scope", [](auto& r) { r.scope = " \t"; }, "Core operation registry scope is missing"},
        {"bindings twice", [](auto& r) { r.bindings.push_back("wasm"); },
         "Core operation registry contains duplicate binding IDs"},
        {"blank id", [](auto& r) { r.operations[0].id = "   "; }, "Core operation     has an incomplete descriptor"},
        {"zero operation version", [](auto& r) { r.operations[1].version = 0; },
         "Core operation compass.prepare-window has an incomplete descriptor"},
        {"duplicate id", [](auto& r) { r.operations[1].id = "video.build-window"; },
         "Core operation ID video.build-window is duplicated"},
        {"request version drift", [](auto& r) { r.operations[0].request_contract_version = 1; },
         "Core operation video.build-window request contract version drifted"},
        {"request version of a contract outside the table",
         [](auto& r) { r.operations[0].request_contract = "TillerwiseUnlisted"; },
         "Core operation video.build-window request contract version drifted"},
        {"request version without contract",
         [](auto& r) { r.operations[2].request_contract_version = 1; },  // registry.manifest
         "Core operation registry.manifest has a request version without a contract"},
        {"response version drift", [](auto& r) { r.operations[0].response_contract_version.reset(); },
         "Core operation video.build-window response contract version drifted"},
        {"deprecated without guidance", [](auto& r) { r.operations[0].lifecycle = "deprecated"; },
         "Deprecated Core operation video.build-window is missing deprecation guidance"},
        {"lifecycle", [](auto& r) { r.operations[0].lifecycle = "retired"; },
         "Core operation video.build-window has unsupported lifecycle retired"},
        {"transport", [](auto& r) { r.operations[0].transport.response = "xml"; },
         "Core operation video.build-window has an unsupported transport shape"},
        {"supported twice", [](auto& r) { r.operations[0].supported_bindings.push_back("wasm"); },
         "Core operation video.build-window binding support and methods do not match"},
        {"method without support", [](auto& r) { r.operations[1].binding_methods["native-library"] = "x"; },
         "Core operation compass.prepare-window binding support and methods do not match"},
        {"unknown binding",
         [](auto& r) {
             // The binding is added to the supported list and to the method map, so the two still
             // agree. With one of them alone, the rule that support and methods match would be
             // broken as well.
             r.operations[0].supported_bindings.push_back("mobile");
             r.operations[0].binding_methods["mobile"] = "x";
         },
         "Core operation video.build-window references an unknown binding"},
        {"optional twice", [](auto& r) { r.operations[0].optional_bindings.push_back("javascript"); },
         "Core operation video.build-window optional bindings are invalid"},
        {"optional unsupported", [](auto& r) { r.operations[1].optional_bindings = {"native-library"}; },
         "Core operation compass.prepare-window optional bindings are invalid"},
        {"alias binding", [](auto& r) { r.operations[1].binding_aliases["native-library"] = {"x"}; },
         "Core operation compass.prepare-window aliases reference an unsupported binding"},
        {"client binding", [](auto& r) { r.operations[1].binding_client_methods["native-library"] = "x"; },
         "Core operation compass.prepare-window client method mapping is invalid"},
        {"blank client method", [](auto& r) { r.operations[0].binding_client_methods["wasm"] = " "; },
         "Core operation video.build-window client method mapping is invalid"},
        {"blank alias", [](auto& r) { r.operations[0].binding_aliases["wasm"] = {"a", ""}; },
         "Core operation video.build-window contains an empty binding alias"},
        {"blank method names the first key",
         [](auto& r) {
             // Both methods are blank, and the message names native-library although wasm is
             // edited first. The map is walked in key order, and native-library sorts before wasm.
             r.operations[0].binding_methods["wasm"] = "";
             r.operations[0].binding_methods["native-library"] = " ";
         },
         "Core operation video.build-window has an empty native-library method"},
        {"javascript method", [](auto& r) { r.operations[0].binding_methods["javascript"] = "other"; },
         "Core operation video.build-window canonical method does not match JavaScript"},
        {"javascript method twice",
         [](auto& r) {
             // The canonical name and the javascript method change together, because a difference
             // between them is an error of its own. What remains is a clash with the javascript
             // method that another operation already has.
             r.operations[1].method_name = "buildVideoWindowPayloadJson";
             r.operations[1].binding_methods["javascript"] = "buildVideoWindowPayloadJson";
         },
         "JavaScript Core method buildVideoWindowPayloadJson is duplicated"},
        {"phantom contract", [](auto& r) { r.contract_versions["TillerwiseUnreferenced"] = 1; },
         "Core operation registry contains phantom contract versions"},
    };
    for (const auto& c : cases) {
        // Each row starts from the untouched registry, so rows are independent and can be
        // reordered.
        CoreOperationRegistry edited = registry;
        c.edit(edited);
        // The hash is recomputed after the edit, so it describes the edited content and the
        // fingerprint check has nothing to report.
        EXPECT_EQ(validation(refingerprinted(edited)), c.message) << c.name;
    }
}

// The counterpart of the table above: each edit comes close to a rejected one but must pass, which
// marks where the duplicate and deprecation rules end.
TEST(OperationRegistry, ValidationAcceptsWhatOnlyLooksSuspicious) {
    const CoreOperationRegistry registry = embedded();
    const std::vector<std::pair<const char*, std::function<void(CoreOperationRegistry&)>>> cases = {
        {"deprecated with empty guidance",
         [](auto& r) {
             r.operations[0].lifecycle = "deprecated";
             // Guidance has to be present but may be empty. The earlier row that sets only the
             // lifecycle leaves the optional without a value and is rejected.
             r.operations[0].deprecation = "";
         }},
        {"same methodName without the javascript binding",
         [](auto& r) {
             // track.render-land-sea-tile and application.read carry no javascript binding.
             for (auto& o : r.operations) {
                 // Two operations now share a canonical name, yet neither has a javascript method,
                 // and duplicates are looked for among javascript methods. The operation is found
                 // by ID, so its position does not matter.
                 if (o.id == "application.read") o.method_name = "renderLandSeaTilePng";
             }
         }},
    };
    for (const auto& [name, edit] : cases) {
        CoreOperationRegistry edited = registry;
        edit(edited);
        // Expecting "ok" covers every check at once: any rule that the edit breaks would put its
        // message here.
        EXPECT_EQ(validation(refingerprinted(edited)), "ok") << name;
    }
}

TEST(OperationRegistry, LoadingTakesVersionsFromTheContractTable) {
    // Versions written in the descriptors are replaced; the fingerprint is over the loaded form.
    EXPECT_EQ(load_edited([](json::Value& tree) {
                  // Both a wrong number and a missing value are tried. If the loader kept either,
                  // the content would differ from what the declared fingerprint covers, and
                  // validation would also see a version that disagrees with the table.
                  first_operation(tree).set("requestContractVersion", json::Value::unsigned_integer(7));
                  first_operation(tree).set("responseContractVersion", json::Value());
              }),
              "ok");
    // A contract missing from the table fails before any validation check.
    EXPECT_EQ(load_edited([](json::Value& tree) {
                  first_operation(tree).set("requestContract", json::Value::string("TillerwiseNowhere"));
                  // A second error, an unsupported contract version, is planted to show that the
                  // failed lookup of the request contract is the one reported.
                  tree.set("contractVersion", json::Value::unsigned_integer(9));
              }),
              "Core operation video.build-window request contract TillerwiseNowhere has no version");
    EXPECT_EQ(load_edited([](json::Value& tree) {
                  // The response contract takes the same lookup, and the message says which of the
                  // two sides failed.
                  first_operation(tree).set("responseContract", json::Value::string("TillerwiseNowhere"));
              }),
              "Core operation video.build-window response contract TillerwiseNowhere has no version");
    // An unknown member at the top level is ignored: it causes no decode error and does not alter
    // the fingerprint.
    EXPECT_EQ(load_edited([](json::Value& tree) { tree.set("extra", json::Value::boolean(true)); }), "ok");
    const std::string without_fingerprint = load_edited([](json::Value& tree) {
        auto& members = tree.members();
        // Erasing needs the member to exist, since erasing the end position is undefined. The
        // embedded document has a fingerprint, so the search succeeds.
        members.erase(std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "fingerprint"; }));
    });
    // Searching backwards from position 0 tests for a prefix. The column is left out of the
    // expected text because it depends on the length of the whole document.
    EXPECT_EQ(without_fingerprint.rfind("Core operation registry is invalid JSON: missing field `fingerprint` at line 1", 0), 0u)
        << without_fingerprint;
}

TEST(OperationRegistry, DecodeErrorsNameTheRecords) {
    const auto load = [](std::string_view text) {
        auto r = load_core_operation_registry(text);
        return r ? std::string("ok") : r.error();
    };
    // The column counts the characters consumed when the error is raised. The 21 characters before
    // the opening bracket have been read when the sequence is refused, while the numbers in the
    // next two cases are reported after their digit has been read.
    EXPECT_EQ(load("{\"contractVersions\": []}"),
              "Core operation registry is invalid JSON: invalid type: sequence, expected a map at line 1 column 21");
    // A registry may also be written as an array of its members in order. The array itself is
    // therefore accepted, and the error concerns its first element, which must be a string.
    EXPECT_EQ(load("[1]"),
              "Core operation registry is invalid JSON: invalid type: integer `1`, expected a string at line 1 column 2");
    // A bare number is neither of the two accepted forms, so the message names the struct itself.
    EXPECT_EQ(load("3"),
              "Core operation registry is invalid JSON: invalid type: integer `3`, expected struct "
              "CoreOperationRegistry at line 1 column 1");

    // Decodes a lone descriptor without the loader, so these messages lack the registry prefix and
    // no version lookup takes place.
    const auto descriptor = [](std::string_view text) {
        auto r = json::decode_text<CoreOperationDescriptor>(text);
        return r ? std::string("ok") : r.error().text();
    };
    // Array form: the defaulted elements may be left out, but a required one follows each.
    EXPECT_EQ(descriptor(R"(["a","m","s",null])"),
              "invalid length 5, expected struct CoreOperationDescriptor with 16 elements at line 1 column 18");
    // Only the last element, deprecation, is left out, and the array form insists on it. The
    // object form below accepts a descriptor without it.
    EXPECT_EQ(descriptor(R"(["a","m","s",null,null,"r",null,["j","j"],["j"],{"j":"m"},{},{},[],1,"active"])"),
              "invalid length 15, expected struct CoreOperationDescriptor with 16 elements at line 1 column 78");
    // The outer array is complete, but the transport inside it has one element of two. The message
    // names the inner struct and gives the column of its closing bracket.
    EXPECT_EQ(descriptor(R"(["a","m","s",null,null,"r",null,["j"],["j"],{"j":"m"},{},{},[],1,"active",null])"),
              "invalid length 1, expected struct CoreOperationTransport with 2 elements at line 1 column 37");
    // Leaves out every member that has a default, and writes the key j twice in the method map.
    auto minimal = json::decode_text<CoreOperationDescriptor>(
        R"({"id":"a","methodName":"m","callShape":"s","responseContract":"r","transport":{"request":"none","response":"json"},)"
        R"("supportedBindings":["j"],"bindingMethods":{"j":"first","j":"second"},"version":1,"lifecycle":"active"})");
    ASSERT_TRUE(minimal.ok()) << minimal.error().text();
    EXPECT_FALSE(minimal->request_contract || minimal->request_contract_version || minimal->deprecation);
    EXPECT_TRUE(minimal->binding_client_methods.empty() && minimal->binding_aliases.empty() &&
                minimal->optional_bindings.empty());
    // A repeated key is not an error, and the later entry replaces the earlier one.
    EXPECT_EQ(minimal->binding_methods.at("j"), "second");
    // Most required members are missing too, but the bad value is reported, because a member is
    // decoded as it is read and absences are noticed only at the end of the object. Column 22 is
    // the last digit of -1.
    EXPECT_EQ(descriptor(R"({"id":"a","version":-1})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 22");
}

// Written forms: every member, absent optionals as null, keys of maps sorted.
TEST(OperationRegistry, DescriptorTextListsEveryMemberInOrder) {
    const CoreOperationRegistry registry = embedded();
    // This operation has no request contract, aliases or client methods, so nulls and empty
    // containers all appear in the text. Members keep a fixed order, the supported bindings keep
    // their list order, and only the method map is sorted, which is why it begins with
    // desktop-ipc.
    EXPECT_EQ(json::encode_text(op(registry, "session.info")),
              R"({"id":"session.info","methodName":"sessionInfoJson","callShape":"session-no-arguments",)"
              R"("requestContract":null,"requestContractVersion":null,"responseContract":"TillerwiseCoreSessionInfo",)"
              R"("responseContractVersion":1,"transport":{"request":"none","response":"json"},)"
              R"("supportedBindings":["javascript","wasm","desktop-ipc","native-library"],)"
              R"("bindingMethods":{"desktop-ipc":"core_session_info","javascript":"sessionInfoJson",)"
              R"("native-library":"session_info_json","wasm":"sessionInfoJson"},"bindingClientMethods":{},)"
              R"("bindingAliases":{},"optionalBindings":[],"version":1,"lifecycle":"active","deprecation":null})");
}

}  // namespace
}  // namespace tillerwise::host::operation_registry
