// Unit enums of the host: their names read from text, value trees and buffered values.

#include "application_session/application_operation.hpp"
#include "host_application/workspace_frame.hpp"
#include "import_admission/import_payload_state.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using application_session::ApplicationAdvanceOutcome;
using application_session::ApplicationOperationKind;
using application_session::ApplicationOperationPhase;
using host_application::WorkspaceFrameOperation;
using import_admission::ImportPayloadState;

// The buffered reading of one enum member: "ok <index>" or the error text.
template <typename E>
std::string buffered(std::string_view input) {
    // A text that is not JSON gets the "parse: " prefix, so a syntax error cannot be mistaken for
    // an error of the enum reader.
    auto tree = core::json::parse_ordered(input);
    if (!tree) return "parse: " + tree.error().text();
    auto r = json::read_buffered_enum<E>(std::move(*tree));
    // The number is the enumerator's underlying value. The expected texts therefore pin the order
    // of the enumerators too, and inserting one in the middle shifts those after it.
    return r ? "ok " + std::to_string(static_cast<int>(*r)) : r.error().text();
}

// A unit enum can be written as a plain string or as a map with one key naming the variant. In the
// map form the payload must be null or an empty map, so {"restore":{}} reads as 3 while
// {"restore":1} is refused. Names are matched with their case, so "Open" is unknown.
TEST(HostEnumTagTest, ApplicationOperationKind) {
    // The list of accepted names ends the message here with no position after it, because a
    // buffered value no longer knows where it stood in the text.
    const std::string unknown_tail = ", expected one of `open`, `close`, `import`, `restore`";
    EXPECT_EQ(buffered<ApplicationOperationKind>("\"restore\""), "ok 3");
    EXPECT_EQ(buffered<ApplicationOperationKind>("{\"restore\":null}"), "ok 3");
    EXPECT_EQ(buffered<ApplicationOperationKind>("{\"restore\":{}}"), "ok 3");
    EXPECT_EQ(buffered<ApplicationOperationKind>("{\"restore\":1}"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(buffered<ApplicationOperationKind>("\"Open\""), "unknown variant `Open`" + unknown_tail);
    EXPECT_EQ(buffered<ApplicationOperationKind>("\"\""), "unknown variant ``" + unknown_tail);
    EXPECT_EQ(buffered<ApplicationOperationKind>("{}"), "invalid value: map, expected map with a single key");
    // Two keys fail like none at all, even though both are valid names: the map form must identify
    // exactly one variant.
    EXPECT_EQ(buffered<ApplicationOperationKind>("{\"open\":null,\"close\":null}"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(buffered<ApplicationOperationKind>("null"), "invalid type: null, expected string or map");
    EXPECT_EQ(buffered<ApplicationOperationKind>("2"), "invalid type: integer `2`, expected string or map");
    EXPECT_EQ(buffered<ApplicationOperationKind>("[\"open\"]"), "invalid type: sequence, expected string or map");
    // An unknown name fails before its payload is looked at.
    EXPECT_EQ(buffered<ApplicationOperationKind>("{\"reopen\":1}"), "unknown variant `reopen`" + unknown_tail);
    EXPECT_EQ(*json::decode_text<ApplicationOperationKind>("\"import\""), ApplicationOperationKind::import);

    // Looks up a tag whose name has already been separated from its payload. The result is a pair
    // with the enumerator first. An unknown name gives the same message with a payload or without
    // one.
    auto tag = json::read_variant_tag<ApplicationOperationKind>("close", core::json::Value());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->first, ApplicationOperationKind::close);
    EXPECT_EQ(json::read_variant_tag<ApplicationOperationKind>("Close", std::nullopt).error().message,
              "unknown variant `Close`" + unknown_tail);
}

TEST(HostEnumTagTest, OtherEnumsOfBufferedMembers) {
    // The names in JSON are hyphenated. "fit-on-screen" is third in the list, hence index 2, and
    // the camel-case spelling further down is refused.
    EXPECT_EQ(buffered<WorkspaceFrameOperation>("\"fit-on-screen\""), "ok 2");
    EXPECT_EQ(buffered<WorkspaceFrameOperation>("\"rotation\""), "ok 4");
    EXPECT_EQ(buffered<WorkspaceFrameOperation>("\"fitOnScreen\""),
              "unknown variant `fitOnScreen`, expected one of `move`, `resize`, `fit-on-screen`, `restore`, `rotation`");
    // Counting from source-acquired as 0, basic-display-presented is 6 and workspace-refreshed is
    // 11, the last of the twelve.
    EXPECT_EQ(buffered<ApplicationAdvanceOutcome>("\"basic-display-presented\""), "ok 6");
    EXPECT_EQ(buffered<ApplicationAdvanceOutcome>("{\"workspace-refreshed\":{}}"), "ok 11");
    EXPECT_EQ(buffered<ApplicationAdvanceOutcome>("\"refreshed\""),
              "unknown variant `refreshed`, expected one of `source-acquired`, `source-read`, `staged`, `verified`, "
              "`committed`, `attached`, `basic-display-presented`, `detached`, `rollback-completed`, "
              "`analysis-initialized`, `catalogue-persisted`, `workspace-refreshed`");
    // With valid as 0 and missing as 1, corrupt is 2. The near miss "corrupted" must not be taken
    // for it.
    EXPECT_EQ(buffered<ImportPayloadState>("\"corrupt\""), "ok 2");
    EXPECT_EQ(buffered<ImportPayloadState>("\"corrupted\""),
              "unknown variant `corrupted`, expected one of `valid`, `missing`, `corrupt`");
}

// Decoding straight from text accepts the same string and map forms as the buffered reading, but
// its errors also carry a position.
TEST(HostEnumTagTest, OperationPhasesFromText) {
    EXPECT_EQ(*json::decode_text<ApplicationOperationPhase>("\"presenting-basic-display\""),
              ApplicationOperationPhase::presenting_basic_display);
    // The fifteen phases count from 0, so failed, the last one, is 14.
    EXPECT_EQ(static_cast<int>(*json::decode_text<ApplicationOperationPhase>("\"failed\"")), 14);
    EXPECT_EQ(*json::decode_text<ApplicationOperationPhase>("{\"rolling-back\":null}"), ApplicationOperationPhase::rolling_back);
    // The enumerator is spelled with an underscore in C++ and a hyphen in JSON, and only the
    // latter is read. Column 14 is the end of the token: twelve characters and two quotes.
    EXPECT_EQ(json::decode_text<ApplicationOperationPhase>("\"rolling_back\"").error().text(),
              "unknown variant `rolling_back`, expected one of `acquiring`, `reading`, `staging`, `verifying`, "
              "`committing`, `attaching`, `presenting-basic-display`, `detaching`, `rolling-back`, "
              "`initializing-analysis`, `persisting`, `refreshing`, `completed`, `cancelled`, `failed` at line 1 column 14");
    // Writing uses the hyphenated string that the reader accepts, and never the map form.
    EXPECT_EQ(json::encode_text(ApplicationOperationPhase::initializing_analysis), "\"initializing-analysis\"");
    EXPECT_EQ(json::encode_text(ApplicationOperationKind::import), "\"import\"");
}

}  // namespace
}  // namespace tillerwise::host
