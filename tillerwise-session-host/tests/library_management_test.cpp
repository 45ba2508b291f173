// Library management plans: the selection checks, the metadata fields and the time offset.

#include "library_management/library_management.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host::library_management {
namespace {

using Ids = std::vector<std::string>;

// Each record is id, archived, open. The four cover every combination of the two flags, so a
// selection can hit each state check.
const std::vector<LibraryRecordEvidence> kRecords = {
    {"a", false, false}, {"b", false, true}, {"arch", true, false}, {"open-arch", true, true}};

// Plans an edit of "a", which is neither archived nor open, and folds the result into one string:
// the plan's JSON, or the message behind "error: ". Tables can then hold both outcomes in one
// column.
std::string edit(const LibraryFields& fields) {
    auto p = plan("edit", {"a"}, kRecords, fields);
    return p ? library_management_plan_json(*p) : "error: " + p.error();
}

TEST(LibraryManagementTest, SelectionChecks) {
    struct Case {
        const char* action;
        Ids items;
        LibraryFields fields;
        const char* message;
    };
    // Action names are case-sensitive, so "Archive" is unknown. A restore fails if even one
    // selected log is not archived, and edit and archive refuse archived logs. A time offset of
    // only spaces counts as no change.
    const std::vector<Case> cases = {
        {"Archive", {"a"}, {}, "Unknown Library management action."},
        {"edit", {"a", "missing"}, {{"logName", "x"}}, "A selected log is no longer in the Library."},
        {"restore", {"arch", "a"}, {}, "Select archived logs to restore."},
        {"edit", {"arch"}, {{"logName", "x"}}, "Restore selected archived logs before editing or archiving."},
        {"archive", {"open-arch"}, {}, "Restore selected archived logs before editing or archiving."},
        {"archive", {}, {}, "Select at least one log."},
        {"archive", {"a"}, {{"logName", "x"}}, "Archive and Restore cannot edit metadata."},
        {"edit", {"a"}, {{"timeOffset", "  "}}, "Choose at least one field to change."},
        {"edit", {"a"}, {{"colour", "red"}}, "Unsupported Library metadata field: colour"},
    };
    for (const auto& c : cases) {
        auto p = plan(c.action, c.items, kRecords, c.fields);
        ASSERT_FALSE(p) << c.action;
        EXPECT_EQ(p.error(), c.message);
    }

    // The repeated "b" is dropped and the order of first appearance is kept, giving b, a. Only "b"
    // is open, so it alone is listed for closing, and that is what brings in the confirmation
    // message.
    auto archive = plan("archive", {"b", "a", "b"}, kRecords, {});
    ASSERT_TRUE(archive);
    EXPECT_EQ(library_management_plan_json(*archive),
              R"({"contractName":"TillerwiseLibraryManagementPlan","contractVersion":1,"action":"archive",)"
              R"("logIds":["b","a"],"closeLogIds":["b"],)"
              R"("confirmationMessage":"The selected open logs will close before archiving. Continue?",)"
              R"("metadataPatch":{},"timeOffsetMs":null,"locationCleanupKm":null})");
    // With no open log selected there is nothing to close and nothing to confirm, so the message
    // stays unset.
    auto closed = plan("archive", {"a"}, kRecords, {});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->close_log_ids.empty());
    EXPECT_FALSE(closed->confirmation_message);
    // The last record of an id counts.
    auto relisted = plan("restore", {"a"}, {{"a", false, false}, {"a", true, false}}, {});
    ASSERT_TRUE(relisted);
    EXPECT_EQ(relisted->log_ids, (Ids{"a"}));
}

// Offsets are trimmed, read as seconds or colon-separated parts, and given in milliseconds: 1:30
// is 90 seconds, so 90000.0. The minus sign covers the whole value, which "-0:05" shows: it gives
// -5000.0 although its minutes are zero. A plain 90 is fine, but 90 after a colon is refused.
TEST(LibraryManagementTest, TimeOffsetTexts) {
    struct Case {
        const char* text;
        const char* plan_or_error;
    };
    const Case cases[] = {
        {"", "error: Choose at least one field to change."},
        {"90", "90000.0"},
        {"1:30", "90000.0"},
        {"-0:05", "-5000.0"},
        {" -01:30 ", "-90000.0"},
        {"1:90", "error: Use seconds, mm:ss or hh:mm:ss for the time offset."},
        {"abc", "error: Use seconds, mm:ss or hh:mm:ss for the time offset."},
    };
    for (const auto& c : cases) {
        const std::string out = edit({{"timeOffset", c.text}});
        if (std::string_view(c.plan_or_error).starts_with("error: ")) {
            EXPECT_EQ(out, c.plan_or_error) << c.text;
        } else {
            // The comma after the expected number makes the match exact; without it, 90000.0 would
            // also match a longer number that begins the same way. The empty patch shows that the
            // offset is kept apart from the metadata.
            EXPECT_NE(out.find(std::string(R"("metadataPatch":{},"timeOffsetMs":)") + c.plan_or_error + ","),
                      std::string::npos)
                << c.text << " -> " << out;
        }
    }
}

// Each field has its own rules for blank, signed and out-of-range text, and the first field that
// fails decides the error for the whole edit.
TEST(LibraryManagementTest, MetadataFields) {
    struct Case {
        LibraryFields fields;
        const char* patch_or_error;
    };
    // Blank text means different things: null for boatNumber and the GPS offset, an empty string
    // for comments, an error for portStartLon. Whole numbers accept a plus sign and leading zeros,
    // so "007" gives 7, but 4294967296 is one more than 32 unsigned bits can hold. "1e999"
    // overflows a double and is refused as not finite. The GPS offset is rounded to two decimals,
    // with the exact half 0.125 going up to 0.13.
    const std::vector<Case> cases = {
        {{{"boatNumber", "+12"}, {"raceNumber", "007"}}, R"({"boatNumber":12,"raceNumber":7})"},
        {{{"boatNumber", ""}}, R"({"boatNumber":null})"},
        {{{"boatNumber", "0"}}, "error: boatNumber must be a positive whole number."},
        {{{"raceNumber", "-3"}}, "error: raceNumber must be a positive whole number."},
        {{{"boatNumber", "+"}}, "error: boatNumber must be a positive whole number."},
        {{{"boatNumber", "12a"}}, "error: boatNumber must be a positive whole number."},
        {{{"boatNumber", "4294967296"}}, "error: boatNumber must be a positive whole number."},
        {{{"logName", "  Day 2  "}, {"comments", ""}}, R"({"comments":"","logName":"Day 2"})"},
        {{{"portStartLat", "-43.5"}, {"raceStartTime", "1.7e12"}, {"stbdStartLon", ".5"}},
         R"({"portStartLat":-43.5,"raceStartTime":1700000000000.0,"stbdStartLon":0.5})"},
        {{{"portStartLon", ""}}, "error: portStartLon must be a finite number."},
        {{{"portStartLon", "1e999"}}, "error: portStartLon must be a finite number."},
        {{{"portStartLon", "inf"}}, "error: portStartLon must be a finite number."},
        {{{"portStartLon", "1."}}, R"({"portStartLon":1.0})"},
        {{{"gpsDeviceOffsetFromBowM", "0.125"}}, R"({"gpsDeviceOffsetFromBowM":0.13})"},
        {{{"gpsDeviceOffsetFromBowM", ""}}, R"({"gpsDeviceOffsetFromBowM":null})"},
        {{{"gpsDeviceOffsetFromBowM", "-0.5"}}, "error: GPS offset must be a nonnegative number."},
        {{{"locationCleanupKm", "0"}}, "error: Location cleanup distance must be a positive number."},
        // Keys are visited in ascending order: the boat number fails first.
        {{{"timeOffset", "x"}, {"boatNumber", "x"}}, "error: boatNumber must be a positive whole number."},
    };
    // Cases need no shared state, since each edit plans afresh against the constant records.
    for (const auto& c : cases) {
        const std::string out = edit(c.fields);
        if (std::string_view(c.patch_or_error).starts_with("error: ")) {
            EXPECT_EQ(out, c.patch_or_error);
        } else {
            // Matching from the patch up to the null time offset compares the entire patch, so an
            // unexpected extra field fails the case as well.
            EXPECT_NE(out.find(std::string(R"("metadataPatch":)") + c.patch_or_error + R"(,"timeOffsetMs":null)"),
                      std::string::npos)
                << out;
        }
    }
    // A cleanup distance alone is a change.
    EXPECT_NE(edit({{"locationCleanupKm", "0.25"}}).find(R"("metadataPatch":{},"timeOffsetMs":null,"locationCleanupKm":0.25})"),
              std::string::npos);
}

}  // namespace
}  // namespace tillerwise::host::library_management
