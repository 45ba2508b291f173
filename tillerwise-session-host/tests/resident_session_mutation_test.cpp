// The mutation operations of the resident session: one request as JSON, an atomic batch as
// JSON and as the packed envelope, with their decoding errors and core refusals.

#include "resident_session_slot.hpp"

#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"
#include "tests/packed_atomic_mutation_fixture.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// Changes a resident session through single mutations, atomic JSON batches and packed batches,
// then reads the session's core to see what really changed. Two kinds of failure are kept apart: a
// request that cannot be decoded, or a single mutation that is refused, gives a host error, while
// a batch that does not commit is a successful call whose result describes the failure. The small
// helpers load two logs, parse answers and turn a host result into one comparable line. Batches
// name the model revision they expect, so it is read from the session just before they are built.
template <typename T>
std::string outcome(const HostResult<T>& r) {
    if (r) return "ok";
    return r.error().code + " " + r.error().operation + ": " + r.error().detail;
}

// Each log has four rows, the same number as the values that the tests write into a column.
void load(ResidentSessionSlot& slot) {
    core::testing::LogShape shape;
    shape.rows = 4;
    shape.value_columns = 1;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
}

// A parse failure is recorded and a default value is returned, so the result itself can be used
// without a check.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// This is an object fragment without braces. It ends with a comma, so another field has to follow
// it.
constexpr const char* kHead = R"("contractName":"TillerwiseCoreSessionMutationRequest","contractVersion":1,)";

TEST(ResidentSessionMutation, ApplyMutationJson) {
    ResidentSessionSlot slot;
    load(slot);
    auto r = slot.apply_mutation_json(std::string("{") + kHead +
                                      R"("command":"setValueColumn","logHandle":1,"key":"SOG","values":[1,null,3,4]})");
    ASSERT_TRUE(r) << outcome(r);
    const json::Value result = parse(*r);
    EXPECT_EQ(result.find("contractName")->as_string(), "TillerwiseMutationResult");
    EXPECT_TRUE(result.find("changed")->as_bool());
    // The request wrote the key as "SOG"; it is reported, and found below, in lower case.
    EXPECT_EQ(json::encode_text(*result.find("changedKeys")->find("values")), R"(["sog"])");
    const auto* column = slot.session()->core().log(1)->metric_entry(core::model::SourceKind::value, "sog");
    ASSERT_NE(column, nullptr);
    // The JSON null at index 1 is stored as NaN, the mark for a missing sample.
    EXPECT_TRUE(std::isnan(column->values->at(1)));

    // The first 47 characters end right after the field name, so whatever the detail adds behind
    // it is not compared.
    EXPECT_EQ(outcome(slot.apply_mutation_json(std::string("{") + kHead + R"("command":"clearLogs"})")).substr(0, 47),
              "invalid_json applyMutation: missing field `key`");
    // This command gives no logHandle. It still decodes, so the refusal comes from the core, and
    // both logs must remain.
    auto refused = slot.apply_mutation_json(std::string("{") + kHead + R"("command":"removeLog","key":""})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().operation, "applyMutation");
    EXPECT_EQ(slot.session()->core().logs().size(), 2u);
}

TEST(ResidentSessionMutation, ApplyAtomicBatchJson) {
    ResidentSessionSlot slot;
    load(slot);
    const uint64_t model = slot.session()->core().revisions().model_revision;
    // Both mutations close log 2. The first can succeed, but it leaves nothing for the second to
    // close, which makes the batch fail halfway.
    const std::string batch = R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest","contractVersion":1,)"
                              R"("transactionId":"t","expectedModelRevision":)" +
                              std::to_string(model) + R"(,"mutations":[{)" + kHead +
                              R"("command":"closeLog","logHandle":2,"key":""},{)" + kHead +
                              R"("command":"closeLog","logHandle":2,"key":""}]})";
    auto r = slot.apply_atomic_mutation_batch_json(batch);
    // The call itself succeeds even though nothing is committed; the outcome has to be read from
    // the result.
    ASSERT_TRUE(r) << outcome(r);
    const json::Value result = parse(*r);
    EXPECT_FALSE(result.find("committed")->as_bool());
    // The index counts from zero, so 1 means that the first mutation passed and the repeated one
    // failed.
    EXPECT_NE(r->find(R"("failure":{"mutationIndex":1,"command":"closeLog","code":"log_not_found"})"),
              std::string::npos);
    // Log 2 is present again after the failed batch: the close that had worked was undone with the
    // rest.
    EXPECT_EQ(slot.session()->core().logs().size(), 2u);
    EXPECT_EQ(outcome(slot.apply_atomic_mutation_batch_json(R"({"contractName":"x"})")).substr(0, 70),
              "invalid_json applyAtomicMutationBatch: missing field `contractVersion`");
}

TEST(ResidentSessionMutation, ApplyAtomicBatchPackedRestoresColumns) {
    ResidentSessionSlot slot;
    load(slot);
    const uint64_t model = slot.session()->core().revisions().model_revision;
    packed_atomic_mutation::PackedAtomicMutationDirectory directory;
    directory.contract_name = std::string(packed_atomic_mutation::kDirectoryContractName);
    directory.contract_version = packed_atomic_mutation::kDirectoryContractVersion;
    // The mutation has no values of its own. The directory's field entry supplies them from the
    // data block as "values" of mutation 0.
    directory.request = parse(R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest","contractVersion":1,)"
                              R"("transactionId":"p","expectedModelRevision":)" +
                              std::to_string(model) + R"(,"mutations":[{)" + kHead +
                              R"("command":"setDerivedColumn","logHandle":1,"key":"vmg2"}]})");
    // Four f32 values, the second marked missing by the validity bitmap.
    directory.fields.push_back({0, "values", "f32", 4, 0, 16, 16, 1, 8});
    // Bytes 0 to 15 hold the four floats and byte 16 the validity bits; the other seven stay zero.
    std::vector<uint8_t> data(24, 0);
    const float values[4] = {1.5f, 9.0f, 2.5f, 3.5f};
    std::memcpy(data.data(), values, sizeof(values));
    // 0x0D is 1101 in binary, read from the lowest bit: values 0, 2 and 3 are valid and value 1 is
    // missing. The 9.0 stored there must therefore come out as NaN.
    data[16] = 0x0D;
    const std::vector<uint8_t> envelope = testing::packed_atomic_mutation_envelope(directory, data);
    auto r = slot.apply_atomic_mutation_batch_packed(envelope);
    ASSERT_TRUE(r) << outcome(r);
    auto value = core::json::portable_binary::decode_value(std::span<const uint8_t>(r->data(), r->size()));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->find("committed")->as_bool());
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseCoreSessionAtomicMutationBatchResult");
    const auto* column = slot.session()->core().log(1)->metric_entry(core::model::SourceKind::derived, "vmg2");
    ASSERT_NE(column, nullptr);
    // Exact comparison works because 1.5 and 3.5 are represented exactly both as float and as
    // double.
    EXPECT_EQ(column->values->at(0), 1.5);
    EXPECT_TRUE(std::isnan(column->values->at(1)));
    EXPECT_EQ(column->values->at(3), 3.5);

    // The same envelope again is stale: its expected revision is behind.
    auto stale = slot.apply_atomic_mutation_batch_packed(envelope);
    // The first commit moved the model revision on, so the unchanged envelope now names an old
    // one. As with the JSON batch, this is reported inside a successful answer.
    ASSERT_TRUE(stale);
    auto again = core::json::portable_binary::decode_value(std::span<const uint8_t>(stale->data(), stale->size()));
    EXPECT_EQ(again->find("failure")->find("code")->as_string(), "stale_model_revision");
}

}  // namespace
}  // namespace tillerwise::host
