// The saved-log open preparation cache: hits, least-recently-used eviction by count and by
// size, and concurrent first opens.

#include "imports/saved_log_cache.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using testing::parse_or_die;

SavedLogPreparation entry(std::string name, std::size_t padding = 0) {
    SavedLogPreparation e;
    e.meta = parse_or_die(R"({"logName":")" + name + std::string(padding, 'x') + R"("})");
    e.summary = parse_or_die(R"({"rows":3,"coverage":{"startTs":1,"endTs":2}})");
    e.preparation = parse_or_die(R"({"schema":"TillerwiseSavedLogOpenPreparation/v1","preparationMs":9.5,)"
                                 R"("sourceIdentityMs":1.0,"logicalVerificationMs":2.0,"integrityMs":3.0,"coverageMs":4.0})");
    return e;
}

TEST(ImportSavedLogCache, HitRenewsTimingsAndKeepsContent) {
    SavedLogPreparationCache cache;
    EXPECT_EQ(saved_log_cache_key("ab12"), "saved-open-v1-lz4-integrity-v1:ab12");
    const SavedLogPreparation first = entry("A");
    const uint64_t size = saved_log_entry_size(first);
    EXPECT_EQ(size, json::to_text(first.meta).size() + json::to_text(first.summary).size() +
                        json::to_text(first.preparation).size() + 4);
    cache.store(saved_log_cache_key("a"), first);
    EXPECT_FALSE(cache.lookup(saved_log_cache_key("b"), {}));
    const auto hit = cache.lookup(saved_log_cache_key("a"), SavedLogHitTimes{0.75, 0.25});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->meta, first.meta);
    EXPECT_EQ(hit->summary, first.summary);
    EXPECT_EQ(json::to_text(hit->preparation),
              R"({"coverageMs":0.0,"integrityMs":0.0,"logicalVerificationMs":0.0,"preparationMs":0.75,)"
              R"("preparationReused":true,"schema":"TillerwiseSavedLogOpenPreparation/v1","sourceIdentityMs":0.25,)"
              R"("verificationMs":0.25})");
    EXPECT_EQ(&saved_log_preparation_cache(), &saved_log_preparation_cache());
}

TEST(ImportSavedLogCache, EvictsTheLeastRecentlyUsed) {
    SavedLogPreparationCache cache;
    for (int i = 0; i < 64; ++i) cache.store("k" + std::to_string(i), entry(std::to_string(i)));
    EXPECT_EQ(cache.size(), 64u);
    ASSERT_TRUE(cache.lookup("k0", {}));  // k0 becomes the youngest; k1 is now the oldest
    cache.store("k64", entry("64"));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains("k0"));
    EXPECT_FALSE(cache.contains("k1"));
    EXPECT_TRUE(cache.contains("k64"));
    cache.store("k0", entry("again"));  // same key: replaced, not added
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(cache.lookup("k0", {})->meta, entry("again").meta);

    // By size: two entries of about 1.5 MiB fit, a third pushes out the oldest; one above the
    // limit is never stored and evicts nothing.
    SavedLogPreparationCache sized;
    for (const char* k : {"a", "b", "c"}) sized.store(k, entry(k, 1'500'000));
    EXPECT_EQ(sized.size(), 2u);
    EXPECT_FALSE(sized.contains("a"));
    EXPECT_LE(sized.stored_bytes(), SavedLogPreparationCache::kMaxBytes);
    sized.store("huge", entry("h", SavedLogPreparationCache::kMaxBytes));
    EXPECT_FALSE(sized.contains("huge"));
    EXPECT_EQ(sized.size(), 2u);
}

TEST(ImportSavedLogCache, ConcurrentFirstOpensStoreOneEntry) {
    SavedLogPreparationCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = "k" + std::to_string(i % 80);
                if (!cache.lookup(key, {})) cache.store(key, entry(std::to_string(t)));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cache.size(), 64u);
    std::size_t found = 0;
    for (int i = 0; i < 80; ++i) found += cache.contains("k" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(found, 64u);
}

}  // namespace
}  // namespace tillerwise::core::imports
