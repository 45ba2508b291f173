// The cross-log envelope: splitting a request, reading its directory, writing an answer.

#include "crosslog_envelope/crosslog_envelope.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host::crosslog_envelope {
namespace {

// The length comes from the view, so zero bytes inside an envelope are copied instead of ending
// it.
std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Reduces a split to one string for the table below: "ok", or the error's detail. The operation
// and code are checked here on each failure, so the cases need to name only the detail.
std::string split_outcome(std::string_view envelope) {
    auto r = split_crosslog_envelope(bytes(envelope));
    if (r) return "ok";
    EXPECT_EQ(r.error().operation, "computeCrosslogDetachedPacked");
    EXPECT_EQ(r.error().code, "invalid_binary");
    return r.error().detail;
}

// An envelope is the four bytes "TWCL", a four-byte little-endian directory length, the directory,
// and then the packed bytes. With length 0x0a the directory needs 10 bytes: {"a":1} is 7, so three
// spaces complete it and two leave it one short.
TEST(CrosslogEnvelope, HeaderAndDirectoryBounds) {
    using namespace std::string_literals;
    // The s suffix matters because the literals hold zero bytes. Built from a plain character
    // pointer, "TWCL\0\0\0\0" would end after four characters.
    const struct {
        std::string envelope;
        std::string_view outcome;
    } cases[] = {
        {"", "crosslog envelope header invalid"},
        {"TWCL\0\0\0"s, "crosslog envelope header invalid"},
        {"TWCX\0\0\0\0"s, "crosslog envelope header invalid"},
        {"TWCL\x0a\0\0\0{\"a\":1}  "s, "crosslog envelope directory invalid"},  // 9 of 10 bytes
        {"TWCL\0\0\0\0"s, "ok"},
        {"TWCL\x0a\0\0\0{\"a\":1}   "s, "ok"},
        {"TWCL\xff\xff\xff\xff"s, "crosslog envelope directory invalid"},
    };
    // A failure prints the envelope's size, since its bytes are partly unprintable.
    for (const auto& c : cases) EXPECT_EQ(split_outcome(c.envelope), c.outcome) << c.envelope.size();

    // Length 2 covers "{}", and the three bytes after it become the packed part. Nothing after the
    // directory is also valid and gives an empty packed part.
    const std::vector<uint8_t> envelope = bytes("TWCL\x02\0\0\0{}\x01\x02\x03"s);
    auto parts = split_crosslog_envelope(envelope);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->directory, "{}");
    EXPECT_EQ(parts->packed, (std::vector<uint8_t>{1, 2, 3}));
    auto no_packed = split_crosslog_envelope(bytes("TWCL\x02\0\0\0{}"s));
    ASSERT_TRUE(no_packed.ok());
    EXPECT_TRUE(no_packed->packed.empty());
}

TEST(CrosslogEnvelope, DirectoryReadFailuresAreInvalidBinary) {
    struct Request {
        std::string contract_name;
        uint32_t contract_version = 0;
    };
    // Whitespace after the value is accepted, while "{} x" below fails because other text follows
    // it.
    EXPECT_TRUE(decode_crosslog_directory<core::json::Value>("{\"a\":1}\n  ").ok());
    for (std::string_view directory : {"", "{} x", "[1,"}) {
        auto r = decode_crosslog_directory<core::json::Value>(directory);
        ASSERT_FALSE(r.ok()) << directory;
        EXPECT_EQ(r.error().code, "invalid_binary");
        EXPECT_EQ(r.error().operation, "computeCrosslogDetachedPacked");
    }
    // The reader's message reaches the caller unchanged as the detail, including its position.
    auto empty = decode_crosslog_directory<core::json::Value>("");
    EXPECT_EQ(empty.error().detail, "EOF while parsing a value at line 1 column 0");
}

TEST(CrosslogEnvelope, AnswerEnvelope) {
    const std::vector<uint8_t> packed = {0xAA, 0xBB};
    auto out = encode_crosslog_envelope("{\"requestId\":4}", packed);
    ASSERT_TRUE(out.ok());
    // The explicit count of 8 keeps the zero bytes of the header. The directory {"requestId":4} is
    // 15 characters long, hence 0x0f in the length field.
    EXPECT_EQ(*out, bytes(std::string("TWCL\x0f\0\0\0", 8) + "{\"requestId\":4}\xAA\xBB"));
    auto bare = encode_crosslog_envelope("", {});
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(*bare, bytes(std::string("TWCL\0\0\0\0", 8)));

    // The length field has 32 bits, so 2^32 - 1 is the largest directory it can describe. Asking
    // the predicate tests that edge without building a directory of 4 GiB.
    EXPECT_TRUE(crosslog_directory_fits((uint64_t{1} << 32) - 1));
    EXPECT_FALSE(crosslog_directory_fits(uint64_t{1} << 32));

    // The answer splits back into its parts.
    auto parts = split_crosslog_envelope(*out);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->directory, "{\"requestId\":4}");
    EXPECT_EQ(parts->packed, packed);
}

}  // namespace
}  // namespace tillerwise::host::crosslog_envelope
