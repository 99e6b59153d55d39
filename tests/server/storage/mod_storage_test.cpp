// The mods' stores and their service handle: which sets mark a key, what the flush's
// take yields, prefix listing, separation by mod and the answers of a poisoned lock.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/storage/mod_storage.h"
#include "server/storage/shared.h"

namespace orrvik_server::storage {
namespace {

Value text(const char* t) {
  return Value(std::string(t));
}

TEST(ModStorage, WhichSetsMarkTheKey) {
  struct Case {
    const char* what;
    std::optional<Value> before;  // stored and flushed first, when present
    std::optional<Value> set;
    bool marked;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"a new key", std::nullopt, Value(1.0), true},
      {"the same text", text("abc"), text("abc"), false},
      {"another text", text("abc"), text("abd"), true},
      {"an equal number", Value(2.5), Value(2.5), false},
      {"another number", Value(2.5), Value(3.0), true},
      {"the same boolean", Value(true), Value(true), false},
      {"another boolean", Value(true), Value(false), true},
      {"another kind with a like value", Value(1.0), Value(true), true},
      {"a text that reads like the number", Value(1.0), text("1"), true},
      {"NaN is never equal to itself", Value(nan), Value(nan), true},
      {"removal of a missing key", std::nullopt, std::nullopt, false},
      {"removal of a present key", text("x"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModStorage store;
    if (c.before) {
      EXPECT_TRUE(store.set("m", "k", c.before));
      store.take_dirty();
    }
    EXPECT_TRUE(store.set("m", "k", c.set));
    const auto taken = store.take_dirty();
    if (c.marked) {
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].mod_id, "m");
      ASSERT_EQ(taken[0].changes.size(), 1u);
      EXPECT_EQ(taken[0].changes[0].first, "k");
    } else {
      EXPECT_TRUE(taken.empty());
    }
    // The new value is stored either way (NaN cannot be compared, so only its kind is).
    const auto now = store.get("m", "k");
    ASSERT_EQ(now.has_value(), c.set.has_value());
    if (now) {
      EXPECT_EQ(now->index(), c.set->index());
      if (*c.set == *c.set) {
        EXPECT_EQ(*now, *c.set);
      }
    }
  }
}

TEST(ModStorage, TheFlushTakesEachKeyOnceAsItIsNow) {
  ModStorage store;
  EXPECT_TRUE(store.set("b", "x", Value(1.0)));
  EXPECT_TRUE(store.set("a", "k", text("v")));
  EXPECT_TRUE(store.set("a", "k", std::nullopt));
  EXPECT_TRUE(store.set("a", "k", text("v")));
  EXPECT_TRUE(store.set("a", "gone", Value(false)));
  EXPECT_TRUE(store.set("a", "gone", std::nullopt));
  EXPECT_EQ(store.take_dirty(),
            (std::vector<ModChanges>{{"a", {{"gone", std::nullopt}, {"k", text("v")}}},
                                     {"b", {{"x", Value(1.0)}}}}));
  EXPECT_TRUE(store.take_dirty().empty());

  store.mark_dirty("a", "k");  // a failed write's retry carries the current value
  store.mark_dirty("c", "never");
  EXPECT_EQ(store.take_dirty(),
            (std::vector<ModChanges>{{"a", {{"k", text("v")}}}, {"c", {{"never", std::nullopt}}}}));
}

TEST(ModStorage, LoadReplacesAndMarksNothing) {
  ModStorage store;
  EXPECT_TRUE(store.set("m", "old", Value(1.0)));
  store.take_dirty();
  store.load("m", {{"a", text("x"), 3}});
  EXPECT_EQ(store.get("m", "old"), std::nullopt);
  EXPECT_EQ(store.get("m", "a"), text("x"));
  EXPECT_TRUE(store.take_dirty().empty());
}

TEST(ModStorage, KeysByPrefixPerMod) {
  ModStorage store;
  EXPECT_EQ(store.keys("m", ""), std::nullopt);
  for (const char* key : {"b", "a:2", "a", "a:1", "\xc3\xa9"})
    EXPECT_TRUE(store.set("m", key, Value(true)));
  EXPECT_TRUE(store.set("other", "a:3", Value(true)));
  EXPECT_EQ(store.keys("m", "a:"), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(store.keys("m", ""), (std::vector<std::string>{"a", "a:1", "a:2", "b", "\xc3\xa9"}));
  EXPECT_EQ(store.keys("m", "c"), std::vector<std::string>{});

  // A removal that removes nothing still gives the mod a store.
  EXPECT_TRUE(store.set("fresh", "k", std::nullopt));
  EXPECT_EQ(store.keys("fresh", ""), std::vector<std::string>{});
}

TEST(StorageService, ModsAreSeparatedAndNumbersComeBackAsFloats) {
  auto storage = std::make_shared<orrvik_core::PoisonableRw<ModStorage>>();
  Shared service(storage);
  EXPECT_TRUE(service.set("one", "k", Value(1.0)));
  EXPECT_TRUE(service.set("two", "k", text("two's")));
  const auto one = service.get("one", "k");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(std::holds_alternative<double>(*one));
  EXPECT_EQ(std::get<double>(*one), 1.0);
  EXPECT_EQ(service.get("two", "k"), text("two's"));
  EXPECT_EQ(service.get("three", "k"), std::nullopt);
  EXPECT_TRUE(service.keys("three", "").empty());
  EXPECT_EQ(service.keys("one", ""), std::vector<std::string>{"k"});
}

TEST(StorageService, APoisonedLockReadsEmptyAndDropsSets) {
  auto storage = std::make_shared<orrvik_core::PoisonableRw<ModStorage>>();
  Shared service(storage);
  EXPECT_TRUE(service.set("m", "k", Value(1.0)));
  try {
    auto held = storage->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(service.get("m", "k"), std::nullopt);
  EXPECT_TRUE(service.keys("m", "").empty());
  EXPECT_TRUE(service.set("m", "k2", Value(2.0)));  // dropped, nothing raised
  EXPECT_FALSE(storage->write().has_value());
}

// A store with a small quota, so that each case shows its edge in a few bytes.
constexpr Usage kSmall{40, 3};

// Bytes the test texts count: a one-letter key, the variant byte, a one-byte length and the
// text.
std::uint64_t small_pair(std::size_t text_bytes) {
  return 1 + 1 + 1 + text_bytes;
}

TEST(ModStorageQuota, GrowthPastTheQuotaIsRefusedAndStoresNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::optional<Value>>> before;  // all accepted
    const char* key;
    std::optional<Value> set;
    bool accepted;
  };
  const auto bytes = [](std::size_t n) { return Value(std::string(n, 'x')); };
  const Case cases[] = {
      {"a first value exactly at the byte quota", {}, "a", bytes(37), true},
      {"a first value one byte past it", {}, "a", bytes(38), false},
      {"a second key filling the rest", {{"a", bytes(17)}}, "b", bytes(17), true},
      {"a second key one byte past", {{"a", bytes(17)}}, "b", bytes(18), false},
      {"replacing counts the difference", {{"a", bytes(30)}}, "a", bytes(37), true},
      {"replacing past it", {{"a", bytes(30)}}, "a", bytes(38), false},
      {"a smaller value when full", {{"a", bytes(37)}}, "a", bytes(1), true},
      {"removal frees room", {{"a", bytes(37)}, {"a", std::nullopt}}, "b", bytes(37), true},
      {"a fourth key",
       {{"a", Value(true)}, {"b", Value(true)}, {"c", Value(true)}},
       "d",
       Value(true),
       false},
      {"replacing at the key quota",
       {{"a", Value(true)}, {"b", Value(true)}, {"c", Value(true)}},
       "c",
       Value(2.0),
       true},
      {"a key after a removal at the key quota",
       {{"a", Value(true)}, {"b", Value(true)}, {"c", Value(true)}, {"c", std::nullopt}},
       "d",
       Value(true),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModStorage store(kSmall);
    for (const auto& [key, value] : c.before) ASSERT_TRUE(store.set("m", key, value));
    store.take_dirty();
    const Usage before = store.usage("m");
    const auto old = store.get("m", c.key);
    if (c.set) {
      // Asked before a value is copied, the store answers as the set will.
      const auto bytes = orrvik_core::storage::stored_bytes(c.key, *c.set);
      EXPECT_EQ(store.room("m", c.key, bytes).has_value(), c.accepted);
    }
    const auto result = store.set("m", c.key, c.set);
    EXPECT_EQ(result.has_value(), c.accepted);
    const Usage now = store.usage("m");
    EXPECT_LE(now.bytes, kSmall.bytes);
    EXPECT_LE(now.keys, kSmall.keys);
    if (c.accepted) {
      EXPECT_EQ(store.get("m", c.key), c.set);
      continue;
    }
    EXPECT_EQ(now, before);
    EXPECT_EQ(store.get("m", c.key), old);
    EXPECT_TRUE(store.take_dirty().empty());
  }
}

TEST(ModStorageQuota, TheRefusalSaysWhatTheStoreWouldHold) {
  ModStorage store(kSmall);
  ASSERT_TRUE(store.set("m", "a", Value(std::string(20, 'x'))));
  const auto refused = store.set("m", "b", Value(std::string(20, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().would, (Usage{2 * small_pair(20), 2}));
  EXPECT_EQ(refused.error().message(),
            "storage.set: refused: the mod's storage would hold 46 bytes in 2 keys, past its "
            "quota of 40 bytes and 3 keys; nothing was stored");
  // Another mod has a quota of its own.
  EXPECT_TRUE(store.set("n", "b", Value(std::string(20, 'x'))));
}

// What a pair counts is what its row holds: the key and the value's compact form.
TEST(ModStorageQuota, APairCountsItsKeyAndItsRowsBytes) {
  using orrvik_core::storage::stored_bytes;
  EXPECT_EQ(stored_bytes("key", Value(true)), 3u + 2u);
  EXPECT_EQ(stored_bytes("key", Value(1.5)), 3u + 9u);
  EXPECT_EQ(stored_bytes("", text("abc")), 5u);                     // 00 03 61 62 63
  EXPECT_EQ(stored_bytes("", Value(std::string(127, 'x'))), 129u);  // one length byte
  EXPECT_EQ(stored_bytes("", Value(std::string(128, 'x'))), 131u);  // two
  EXPECT_EQ(stored_bytes("k", Value(std::string(16u << 20, 'x'))), 1u + 1u + 4u + (16u << 20));
}

// The filler: 16 MiB texts under new keys are refused from the first.
TEST(ModStorageQuota, TheDefaultQuotaRefusesAHoard) {
  ModStorage store;
  const Value big(std::string(16u << 20, 'x'));
  EXPECT_FALSE(store.set("m", "k1", big).has_value());
  const Value piece(std::string(1u << 20, 'x'));
  int stored = 0;
  for (int i = 0; i < 8; ++i) stored += store.set("m", "k" + std::to_string(i), piece) ? 1 : 0;
  EXPECT_EQ(stored, 3);  // a fourth MiB with its keys would pass 4 MiB
  EXPECT_LE(store.usage("m").bytes, kMaxModStorageBytes);
  EXPECT_LE(store.held_bytes("m"), kMaxModStorageBytes);
}

TEST(ModStorageQuota, AStoreLoadedOverItsQuotaMayShrinkButNotGrow) {
  ModStorage store(kSmall);
  const Value ten(std::string(10, 'x'));
  std::vector<StoredPair> pairs;
  for (const char* key : {"a", "b", "c", "d", "e"}) pairs.push_back({key, ten, small_pair(10)});
  const Usage loaded = store.load("m", pairs);
  EXPECT_EQ(loaded, (Usage{5 * small_pair(10), 5}));
  for (const char* key : {"a", "b", "c", "d", "e"}) EXPECT_EQ(store.get("m", key), ten);

  EXPECT_FALSE(store.set("m", "f", Value(true)).has_value());
  EXPECT_FALSE(store.set("m", "a", Value(std::string(11, 'x'))).has_value());
  EXPECT_TRUE(store.set("m", "a", Value(std::string(9, 'x'))));
  EXPECT_TRUE(store.set("m", "b", std::nullopt));
  EXPECT_EQ(store.usage("m"), (Usage{3 * small_pair(10) + small_pair(9), 4}));
  EXPECT_EQ(store.get("m", "e"), ten);
}

// Values a load left in their rows are read through the row reader; writing one brings it
// into memory, and a settle after the write leaves it in its row again while the values in
// memory pass the quota.
TEST(ModStorageQuota, ValuesLeftInTheirRowsAreReadAndSettledBack) {
  ModStorage store(kSmall);
  std::vector<std::string> reads;
  store.set_row_reader([&](std::string_view mod, std::string_view key) -> std::optional<Value> {
    reads.emplace_back(std::string(mod) + "/" + std::string(key));
    return Value(std::string(key) + " from its row");
  });
  const Value ten(std::string(10, 'x'));
  store.load("m", {{"a", ten, small_pair(10)},
                   {"b", ten, small_pair(10)},
                   {"c", std::nullopt, 60},
                   {"d", std::nullopt, 60}});
  EXPECT_EQ(store.usage("m"), (Usage{2 * small_pair(10) + 120, 4}));
  EXPECT_EQ(store.held_bytes("m"), 2 * small_pair(10));
  EXPECT_EQ(store.get("m", "a"), ten);
  EXPECT_EQ(store.get("m", "c"), text("c from its row"));
  EXPECT_EQ(reads, std::vector<std::string>{"m/c"});
  EXPECT_EQ(store.keys("m", ""), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Shrinking a left value is taken from memory by the flush, not from its row.
  ASSERT_TRUE(store.set("m", "c", Value(std::string(30, 'y'))));
  EXPECT_EQ(store.held_bytes("m"), 2 * small_pair(10) + small_pair(30));
  EXPECT_EQ(store.take_dirty(),
            (std::vector<ModChanges>{{"m", {{"c", Value(std::string(30, 'y'))}}}}));
  EXPECT_EQ(reads.size(), 1u);
  store.settle("m");
  EXPECT_LE(store.held_bytes("m"), kSmall.bytes);
  EXPECT_EQ(store.get("m", "c"), Value(std::string(30, 'y')));  // still held: a, b went
  EXPECT_EQ(store.get("m", "a"), text("a from its row"));
}

}  // namespace
}  // namespace orrvik_server::storage
