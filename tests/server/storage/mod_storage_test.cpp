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
      store.set("m", "k", c.before);
      store.take_dirty();
    }
    store.set("m", "k", c.set);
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
  store.set("b", "x", Value(1.0));
  store.set("a", "k", text("v"));
  store.set("a", "k", std::nullopt);
  store.set("a", "k", text("v"));
  store.set("a", "gone", Value(false));
  store.set("a", "gone", std::nullopt);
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
  store.set("m", "old", Value(1.0));
  store.take_dirty();
  store.load("m", {{"a", text("x")}});
  EXPECT_EQ(store.get("m", "old"), std::nullopt);
  EXPECT_EQ(store.get("m", "a"), text("x"));
  EXPECT_TRUE(store.take_dirty().empty());
}

TEST(ModStorage, KeysByPrefixPerMod) {
  ModStorage store;
  EXPECT_EQ(store.keys("m", ""), std::nullopt);
  for (const char* key : {"b", "a:2", "a", "a:1", "\xc3\xa9"}) store.set("m", key, Value(true));
  store.set("other", "a:3", Value(true));
  EXPECT_EQ(store.keys("m", "a:"), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(store.keys("m", ""), (std::vector<std::string>{"a", "a:1", "a:2", "b", "\xc3\xa9"}));
  EXPECT_EQ(store.keys("m", "c"), std::vector<std::string>{});

  // A removal that removes nothing still gives the mod a store.
  store.set("fresh", "k", std::nullopt);
  EXPECT_EQ(store.keys("fresh", ""), std::vector<std::string>{});
}

TEST(StorageService, ModsAreSeparatedAndNumbersComeBackAsFloats) {
  auto storage = std::make_shared<orrvik_core::PoisonableRw<ModStorage>>();
  Shared service(storage);
  service.set("one", "k", Value(1.0));
  service.set("two", "k", text("two's"));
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
  service.set("m", "k", Value(1.0));
  try {
    auto held = storage->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(service.get("m", "k"), std::nullopt);
  EXPECT_TRUE(service.keys("m", "").empty());
  service.set("m", "k2", Value(2.0));  // dropped, nothing raised
  EXPECT_FALSE(storage->write().has_value());
}

}  // namespace
}  // namespace orrvik_server::storage
