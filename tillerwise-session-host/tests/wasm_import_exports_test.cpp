// The native import entry through the module's C export, as the page's in-page import runtime
// calls it: the request JSON with the source bytes beside it, the answer's JSON header and the SW2
// files of the main and split outputs after it, and the command's error messages.

#include "wasm/exports.hpp"

#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "tests/imports/tiw_writer.hpp"
#include "tests/imports/vkx_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host {
namespace {

// One answer of the import export, taken apart. The status starts at -1, which is neither success
// (0) nor refusal (1), so a call that never writes it fails the status checks. On a refusal
// `files` stays empty.
struct ImportAnswer {
    int32_t status = -1;
    std::string header;               // status 0: the header JSON; 1: the message
    std::vector<uint8_t> files;       // the bytes after the header
};

// Copies the whole answer out of the returned buffer and frees that buffer, so the tests hold only
// values of their own. The null check is an EXPECT with a plain return because the ASSERT macros
// cannot be used in a function that returns a value.
ImportAnswer import_through_export(std::string_view request, const std::vector<uint8_t>& bytes) {
    size_t size = 0;
    ImportAnswer a;
    uint8_t* out = tw_parse_native_import_source(request.data(), request.size(), bytes.data(), bytes.size(), &size,
                                                 &a.status);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return a;
    if (a.status != 0) {
        // A refusal has no length prefix: the whole buffer is the message.
        a.header.assign(reinterpret_cast<const char*>(out), size);
    } else {
        uint32_t length = 0;
        // The prefix is a little-endian u32, put together byte by byte so that the host's byte
        // order does not matter. Bytes 2C 01 00 00 give 0x2C + 0x100 = 300, so the header takes
        // bytes 4 to 303 and the files start at 304.
        for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(out[i]) << (8 * i);
        a.header.assign(reinterpret_cast<const char*>(out) + 4, length);
        a.files.assign(out + 4 + length, out + size);
    }
    std::free(out);
    return a;
}

// Text that does not parse is recorded as a failure and answered with a default value, since the
// function has to return something.
core::json::Value parse_import_json(std::string_view text) {
    auto v = core::json::parse_bytes(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : core::json::Value();
}

std::vector<uint8_t> tiw_log() {
    core::testing::TiwWriter w;
    w.header_lines = {"#Title: Harbour practice"};
    w.columns = {"timestamp", "latitude", "longitude", "sog"};
    // Twenty records one second apart with a slowly rising latitude: the last one (s = 19) has the
    // time 1'700'000'019'000 and the latitude 451234586. The LL suffix keeps the product in 64
    // bits.
    for (int s = 0; s < 20; ++s) w.records.push_back({1'700'000'000'000 + 1000LL * s, 451234567 + s, 91234567, 65000});
    return w.bytes();
}

// Sends the same log through the export and straight to parse_native_import_source, then requires
// both to agree. The request's own `bytes` array is empty; the source travels in the separate
// buffer.
TEST(WasmImportExport, AnswersAsTheImportEntryWithTheFilesBesideTheJson) {
    const std::vector<uint8_t> bytes = tiw_log();
    const ImportAnswer a = import_through_export(
        R"({"providerId":"legacy-tiw","fileName":"day.tiw","bytes":[],"sourceModifiedAtMs":null,)"
        R"("metadataPatch":{"teamName":"Red"},"payloadMode":"raw","addGainByKey":{},"csvMapping":null})",
        bytes);
    ASSERT_EQ(a.status, 0) << a.header;
    const core::json::Value header = parse_import_json(a.header);
    const auto& lengths = header.find("byteLengths")->as_array();
    // This log gives no split outputs, so the main file is the only entry.
    ASSERT_EQ(lengths.size(), 1u);

    core::imports::NativeImportSourceRequest request;
    request.provider_id = "legacy-tiw";
    request.file_name = "day.tiw";
    request.bytes = bytes;
    request.metadata_patch = parse_import_json(R"({"teamName":"Red"})");
    auto direct = core::imports::parse_native_import_source(std::move(request), 0.0);
    ASSERT_TRUE(direct) << direct.error();
    // The announced length and the bytes actually present are each held against the direct result,
    // so nothing may follow the single file.
    EXPECT_EQ(core::json::to_text(lengths[0]), std::to_string(direct->bytes.size()));
    EXPECT_EQ(a.files.size(), direct->bytes.size());
    EXPECT_EQ(std::memcmp(a.files.data(), "TWLV2LE!", 8), 0);

    const core::json::Value& result = *header.find("result");
    // The file is delivered after the header, so its place in the JSON holds an empty array.
    EXPECT_EQ(core::json::to_text(*result.find("bytes")), "[]");
    EXPECT_EQ(result.find("providerId")->as_string(), "legacy-tiw");
    EXPECT_EQ(core::json::to_text(*result.find("native")), "true");
    // The two names have different origins: `teamName` comes from the request's patch, `logName`
    // from the log's own #Title line.
    EXPECT_EQ(result.find("meta")->find("teamName")->as_string(), "Red");
    EXPECT_EQ(result.find("meta")->find("logName")->as_string(), "Harbour practice");
    EXPECT_EQ(core::json::to_text(*result.find("summary")), core::json::to_text(direct->summary));
}

// byteLengths has one entry more than splitOutputs because the main file comes first: lengths[i]
// belongs to splits[i - 1].
TEST(WasmImportExport, SplitOutputsFollowTheMainFileInOrder) {
    constexpr uint64_t t0 = 1'700'000'000'000;
    core::testing::VkxWriter w;
    for (int s = 0; s < 300; ++s) w.position(t0 + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f);
    w.racesense_feed(t0 + 500, 300, 50.0f, 8.0f, 50.002f, 8.003f);
    const ImportAnswer a = import_through_export(R"({"providerId":"VKX","fileName":"Boat-3.vkx","bytes":[]})", w.bytes);
    ASSERT_EQ(a.status, 0) << a.header;
    const core::json::Value header = parse_import_json(a.header);
    const auto& lengths = header.find("byteLengths")->as_array();
    const auto& splits = header.find("result")->find("splitOutputs")->as_array();
    ASSERT_EQ(splits.size(), 3u);
    ASSERT_EQ(lengths.size(), 4u);
    EXPECT_EQ(core::json::to_text(lengths[0]), "0");  // the split outputs carry the logs
    // Running offset into the files. It can start at 0 because the main file is empty. With
    // lengths 0, 10, 20 and 30 the loop looks at offsets 0, 10 and 30 and ends at 60.
    std::size_t at = 0;
    for (std::size_t i = 1; i < lengths.size(); ++i) {
        const auto n = static_cast<std::size_t>(std::stoull(core::json::to_text(lengths[i])));
        // Has to come before the comparison below: the ASSERT leaves the test when an announced
        // length would run past the buffer.
        ASSERT_LE(at + n, a.files.size());
        EXPECT_EQ(std::memcmp(a.files.data() + at, "TWLV2LE!", 8), 0) << i;
        EXPECT_EQ(core::json::to_text(*splits[i - 1].find("bytes")), "[]");
        at += n;
    }
    // The announced lengths must account for every byte, with nothing left over.
    EXPECT_EQ(at, a.files.size());
    EXPECT_EQ(splits[1].find("teamName")->as_string(), "PIN");
    EXPECT_EQ(splits[2].find("teamName")->as_string(), "RC");
}

TEST(WasmImportExport, RefusalsCarryTheCommandMessages) {
    const std::vector<uint8_t> sw2{'T', 'W', 'L', 'V', '2', 'L', 'E', '!', 0, 0, 0, 0};
    // The SW2 magic and four zero bytes: enough to be recognised by content, although the requests
    // name the legacy provider.
    const struct {
        std::string_view request;
        std::vector<uint8_t> bytes;
        std::string_view message;
    } cases[] = {
        {R"({"providerId":"legacy-tiw","fileName":"a.tiw","bytes":[]})", sw2,
         "This .tiw file contains SW2 bytes and must use the SW2 provider."},
        {R"({"providerId":"legacy-tiw","bytes":[]})", sw2,
         "invalid args `request` for command `parse_import_source_native`: missing field `fileName`"},
        {R"({"providerId":"legacy-tiw","fileName":"a.tiw","bytes":[84,73,87]})", {},
         "Legacy TIW file is too short."},
    };
    // The first two cases send the same bytes, yet the second expects the complaint about
    // `fileName`: a malformed request is reported ahead of what the source contains.
    for (const auto& c : cases) {
        const ImportAnswer a = import_through_export(c.request, c.bytes);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.header, c.message);
    }
    const ImportAnswer broken = import_through_export("{\"providerId\":", sw2);
    EXPECT_EQ(broken.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open and printed on failure.
    EXPECT_EQ(broken.header.rfind("invalid args `request` for command `parse_import_source_native`: ", 0), 0u)
        << broken.header;
}

// The universal CSV inspection through its export: the document as JSON text, and the reader's
// message for options that are not JSON.
TEST(WasmImportExports, UniversalCsvInspectionAnswersTheDocument) {
    const std::string csv = "a,b\n1,2\n";
    const std::vector<uint8_t> bytes(csv.begin(), csv.end());
    // Copies the text by its reported size before the buffer is freed, and hands the status back
    // through the reference.
    auto call = [&](std::string_view options, int32_t& status) {
        size_t size = 0;
        uint8_t* out = tw_inspect_universal_csv(bytes.data(), bytes.size(), options.data(), options.size(), &size, &status);
        EXPECT_NE(out, nullptr);
        std::string text(reinterpret_cast<const char*>(out), size);
        std::free(out);
        return text;
    };
    // Shared by both calls below: the refusal has to change it from 0 to 1, so a stale status
    // would be noticed.
    int32_t status = -1;
    const std::string doc = call(R"({"sourceModifiedAtMs":null,"csvMapping":null,"savedMappings":[]})", status);
    EXPECT_EQ(status, 0);
    auto parsed = core::json::parse(doc);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseCsvInspection");
    // One data row is too few to identify the file, but that is a finding and not a failure: the
    // status is 0 and the document carries the reason.
    EXPECT_EQ(parsed->find("state")->as_string(), "unsupported");
    EXPECT_EQ(core::json::to_text(*parsed->find("reasons")),
              R"(["At least two telemetry rows are needed to identify this file."])");
    const std::string refused = call("{", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(refused.rfind("invalid args `request` for command `inspect_universal_csv_native`: ", 0), 0u) << refused;
}

}  // namespace
}  // namespace tillerwise::host
