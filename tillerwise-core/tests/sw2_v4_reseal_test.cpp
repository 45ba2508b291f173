// The fuzz targets' resealing of SW2 v4 files: an untouched file stays as written, and a
// mutated one passes every check that stands before its mutated bytes are read.

#include "fuzz/sw2_v4_reseal.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace tillerwise::core::sw2_v4 {
namespace {

using testing::Bytes;
using testing::LogBuilder;

Bytes reseal_encoded_log() {
    LogBuilder b(20000);
    b.dense("sog", [](uint32_t r) { return static_cast<float>(r % 7) * 1.5f; })  // LZ4
        .dense("awa", [](uint32_t r) { return static_cast<float>((r * 2654435761u) % 100000) / 100.0f; })  // raw
        .change("heel", {0, 10, 500}, {1.f, 2.f, 3.f});
    auto out = encode_sw2_v4_columnar(b.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4), canonical_columnar_provenance());
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? std::move(out->bytes) : Bytes{};
}

std::string outcome(const Bytes& bytes, const std::string& key) {
    auto f = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    if (!f) return f.error();
    if (!key.empty()) {
        if (auto read = (*f)->read_source(key); !read) return read.error();
    }
    if (auto verified = (*f)->deep_verify(); !verified) return verified.error();
    return "verified";
}

uint64_t block_offset(const Bytes& bytes, const std::string& key) {
    auto f = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    const Sw2V4File& file = **f;
    return file.blocks()[file.find_source(key)->values_block_id].stored_offset;
}

TEST(Sw2V4Reseal, WrittenFilesStayAsTheyAre) {
    const Bytes original = reseal_encoded_log();
    Bytes copy = original;
    tillerwise::fuzz::reseal_sw2_v4(copy);
    EXPECT_EQ(copy, original);
    Bytes shortened(original.begin(), original.begin() + 200);
    tillerwise::fuzz::reseal_sw2_v4(shortened);  // too short to hold a header and a footer
    EXPECT_TRUE(std::equal(shortened.begin(), shortened.end(), original.begin()));
}

TEST(Sw2V4Reseal, MutatedFilesReachTheReaderBehindTheChecksums) {
    const Bytes original = reseal_encoded_log();
    ASSERT_EQ(outcome(original, "sog"), "verified");
    const auto at_text = [&](const std::string& text) {
        return static_cast<uint64_t>(std::search(original.begin(), original.end(), text.begin(), text.end()) - original.begin());
    };
    struct Case {
        std::string name;
        uint64_t offset;
        std::string key;       // source read before the deep check
        std::string unsealed;  // the answer without resealing
        std::string resealed;  // the answer after it
    };
    const Case cases[] = {
        {"raw value byte", block_offset(original, "awa") + 5, "awa", "SW2 v4 block 3 checksum mismatch.", "verified"},
        {"metadata text", at_text("Test log") + 6, "", "SW2 v4 section checksum mismatch.", "verified"},
        {"header row count", 40, "", "SW2 v4 header checksum mismatch.", "SW2 v4 row count mismatch."},
    };
    for (const Case& c : cases) {
        Bytes mutated = original;
        mutated[c.offset] ^= 0x20;
        EXPECT_EQ(outcome(mutated, c.key), c.unsealed) << c.name;
        tillerwise::fuzz::reseal_sw2_v4(mutated);
        EXPECT_EQ(outcome(mutated, c.key), c.resealed) << c.name;
    }
    // A changed LZ4 block is judged by the decoder, no longer by its checksum.
    Bytes mutated = original;
    mutated[block_offset(original, "sog") + 3] ^= 0xFF;
    tillerwise::fuzz::reseal_sw2_v4(mutated);
    EXPECT_EQ(outcome(mutated, "sog").find("checksum"), std::string::npos) << outcome(mutated, "sog");
}

}  // namespace
}  // namespace tillerwise::core::sw2_v4
