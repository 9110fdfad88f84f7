#include <gmock/gmock.h>

#include <thread>

#include "base/ddb.h"
#include "base/hash_table.h"
#include "support/log_capture.h"

namespace morvantile {
namespace {

using testing::ElementsAre;

TEST(HashTable, ListsKeysInTheOrderThatStoredFilesHave) {
    // Of 16 buckets "p" has 14, as "a" has; "b" has 8, "c" 10 and "ab" 5.
    HashTable<CaselessStringKey, int> table(16);
    for (const char* key : {"a", "B", "c", "p", "ab", "A"}) {
        table.ReplaceOrInsert(key, 0);
    }
    EXPECT_THAT(table.KeyArray(), ElementsAre("ab", "B", "c", "p", "a"));
}

TEST(HashTable, OwnsItsValues) {
    const auto value = std::make_shared<int>();
    HashTable<StringKey, std::shared_ptr<int>> table(1);
    for (const char* key : {"a", "A", "b", "c", "d"}) {
        EXPECT_TRUE(table.Insert(key, value));
    }
    EXPECT_FALSE(table.Insert("a", nullptr));
    EXPECT_FALSE(table.ReplaceIfEqual("a", nullptr, nullptr));
    EXPECT_EQ(table.LookupOrInsert("a", nullptr), value);
    EXPECT_TRUE(table.ReplaceIfEqual("a", value, nullptr));
    EXPECT_TRUE(table.ReplaceOrInsert("A", nullptr));
    EXPECT_TRUE(table.Delete("b"));
    EXPECT_FALSE(table.Delete("b"));
    std::shared_ptr<int> taken;
    EXPECT_TRUE(table.LookupAndDelete("d", &taken));
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(value.use_count(), 3);
    table.Clear();
    EXPECT_EQ(value.use_count(), 2);
}

TEST(HashTable, RacingThreadsInsertEachKeyOnce) {
    constexpr size_t kNumKeys = 1000;
    HashTable<IntegerKey, int> table(2);
    std::atomic<size_t> wins = 0;
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            for (size_t key = 0; key < kNumKeys; ++key) {
                wins += table.Insert(key, thread) ? 1 : 0;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(wins, kNumKeys);
    EXPECT_EQ(table.ToArray().size(), kNumKeys);
}

TEST(HashTableDeathTest, TakesOnlyPowersOfTwo) {
    EXPECT_DEATH((HashTable<IntegerKey, int>(48)), "HashTable_Alloc only takes powers of 2");
}

TEST(DDB, SortsKeysByUnsignedBytesAndLogsOnlyChanges) {
    const test::LogCapture log;
    DDB ddb;
    for (const char* key : {"é", "b", "a", "gone", "B", "a"}) {
        ddb.Set(key, "100%s");
    }
    ddb.Remove("gone");
    ddb.Remove("absent");
    EXPECT_THAT(ddb.GetKeys(), ElementsAre("B", "a", "b", "é"));
    ddb.Set("a", "new");
    EXPECT_EQ(log.text(), "DDB: \"a\" = \"new\" (was \"100%s\")\n");
    EXPECT_EQ(ddb.Get("a"), "new");
    EXPECT_EQ(ddb.Get("b"), "100%s");
    EXPECT_EQ(ddb.Get("A"), std::nullopt);
}

TEST(DDB, ReadsTheLeadingNumber) {
    DDB ddb;
    for (const char* text : {" -12abc", "abc", "", "18446744073709551615"}) {
        ddb.Set(text, text);
    }
    EXPECT_EQ(ddb.GetInt(" -12abc"), -12);
    EXPECT_EQ(ddb.GetUint64("18446744073709551615"), UINT64_MAX);
    for (const char* key : {"abc", "", "absent", "18446744073709551615"}) {
        EXPECT_EQ(ddb.GetInt(key), std::nullopt) << key;
    }
}

}  // namespace
}  // namespace morvantile
