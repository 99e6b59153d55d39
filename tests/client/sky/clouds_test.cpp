/*
 * Checks how cloud cover eases from one state to the next, for a single `Clouds` deck and for maps
 * of cells. `EasedDeck` and `EasedMap` are used alike: `set` gives a target and a duration in
 * ticks, `advance` moves time on in seconds, and `current` returns what to show now. Twenty ticks
 * make one second. Maps are mixed byte by byte with `blend_maps`, and where one side has no map,
 * `filled_like` makes a uniform one from the deck. A settled map is handed back as the same shared
 * pointer, so several tests compare pointers or count allocations.
 */
#include "client/sky/clouds.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "tests/client/support/counting_new.h"

namespace client::sky::clouds_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Clouds deck(float cover, std::uint32_t ease_ticks, std::optional<float> base = std::nullopt) {
  Clouds c;
  c.cover = cover;
  c.darkness = cover / 2;
  c.ease_ticks = ease_ticks;
  c.base = base;
  return c;
}

/// A map of `size` × `size` cells whose cover is `cover` everywhere; darkness 0, no genera.
CloudMap uniform(std::uint8_t size, std::uint8_t cover) {
  CloudMap m;
  // The two origins differ and neither is zero, so a result shows whether the grid was carried
  // over.
  m.origin_x = 16;
  m.origin_z = -32;
  m.cell = 8;
  m.size = size;
  m.cover.assign(std::size_t{size} * size, cover);
  m.darkness.assign(std::size_t{size} * size, 0);
  return m;
}

// The map is const once shared, so holders can pass the same pointer around without copying, and
// pointer equality means that no new map was built.
SharedMap shared(CloudMap m) {
  return std::make_shared<const CloudMap>(std::move(m));
}

TEST(EasedDeck, EasesInOverItsTicksAndAClearFadesOutOverThem) {
  EasedDeck d;
  EXPECT_EQ(d.current(), std::nullopt);
  const Clouds target = deck(0.8f, 60);  // 3 seconds
  d.set(target);
  // With nothing shown before, the deck is present at once but starts from zero cover. Half of the
  // 3 seconds then gives 0.8 × 0.5 = 0.4, while `ease_ticks` is already the target's.
  EXPECT_EQ(d.current()->cover, 0.0f);
  d.advance(1.5f);
  EXPECT_EQ(d.current()->cover, 0.4f);
  EXPECT_EQ(d.current()->darkness, 0.2f);
  EXPECT_EQ(d.current()->ease_ticks, 60u);
  d.advance(1.5f);
  // The whole value is compared, so the last step must land exactly on the target.
  EXPECT_EQ(d.current(), target);

  // A clear brings no duration of its own and reuses the 60 ticks of the deck it removes. The deck
  // stays present until the fade has ended.
  d.set(std::nullopt);
  EXPECT_EQ(d.current()->cover, 0.8f);
  d.advance(1.5f);
  EXPECT_EQ(d.current()->cover, 0.4f);
  d.advance(1.5f);
  EXPECT_EQ(d.current(), std::nullopt);
  EXPECT_EQ(d.current_or_empty(), Clouds{});
}

TEST(EasedDeck, ASecondClearIsImmediate) {
  EasedDeck d;
  d.set(deck(0.8f, 60));
  d.advance(3.0f);
  d.set(std::nullopt);
  d.advance(1.5f);
  ASSERT_TRUE(d.current().has_value());
  // The first clear is only halfway through its 3 seconds here. Clearing again drops the rest of
  // the fade.
  d.set(std::nullopt);
  EXPECT_EQ(d.current(), std::nullopt);
}

TEST(EasedDeck, ANewTargetMidFadeStartsFromTheScreen) {
  EasedDeck d;
  d.set(deck(0.8f, 60));
  d.advance(1.5f);
  // The new fade starts from the 0.4 on screen and lasts 1 second, so half a second later 0.2 is
  // left. Starting again from the old target of 0.8 would give 0.4 and a visible jump.
  d.set(deck(0.0f, 20));
  EXPECT_EQ(d.current()->cover, 0.4f);
  d.advance(0.5f);
  EXPECT_EQ(d.current()->cover, 0.2f);
}

TEST(EasedDeck, BaseFadesOnlyBetweenTwoBases) {
  struct Case {
    const char* name;
    std::optional<float> from;
    std::optional<float> to;
    std::optional<float> halfway;
  };
  const Case cases[] = {
      {"both: blended", 100.0f, 200.0f, 150.0f},
      {"losing it: absent at once", 120.0f, std::nullopt, std::nullopt},
      {"gaining it: present at once", std::nullopt, 120.0f, 120.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EasedDeck d;
    // Zero ticks settle the starting deck, so the next `set` eases from exactly `from`. Half of
    // its 20 ticks turns 100 and 200 into 150. With a base on one side only there is nothing to
    // blend, and the target's state applies at once.
    d.set(deck(0.5f, 0, c.from));
    d.set(deck(0.5f, 20, c.to));
    d.advance(0.5f);
    EXPECT_EQ(d.current()->base, c.halfway);
  }
}

TEST(EasedDeck, ZeroTicksApplyAtOnce) {
  EasedDeck d;
  d.set(deck(0.6f, 0));
  EXPECT_EQ(d.current(), deck(0.6f, 0));
}

TEST(BlendMaps, RoundsHalfUpOnTheSecondMapsGrid) {
  CloudMap a = uniform(2, 0);
  CloudMap b = uniform(2, 255);
  b.origin_x = 99;
  b.cell = 4;
  const CloudMap half = blend_maps(a, b, 0.5f);
  // 0 + 255 × 0.5 + 0.5 = 128.0, whose integer part is 128.
  EXPECT_EQ(half.cover, Bytes(4, 128));
  EXPECT_EQ(half.darkness, Bytes(4, 0));
  EXPECT_EQ(half.origin_x, 99.0f);
  EXPECT_EQ(half.origin_z, -32.0f);
  EXPECT_EQ(half.cell, 4.0f);
  EXPECT_EQ(half.size, 2);
  // The added half does no harm at the ends: 0.5 is cut to 0 and 255.5 to 255, so a full byte does
  // not overflow.
  EXPECT_EQ(blend_maps(a, b, 0.0f).cover, Bytes(4, 0));
  EXPECT_EQ(blend_maps(a, b, 1.0f).cover, Bytes(4, 255));
  EXPECT_EQ(blend_maps(b, a, 0.5f).cover, Bytes(4, 128));  // 255 − 127.5 + 0.5
  // 10 + 3 × 0.5 + 0.5 = 12.0, where cutting without the added half would give 11.
  EXPECT_EQ(blend_maps(uniform(2, 10), uniform(2, 13), 0.5f).cover, Bytes(4, 12));
}

TEST(BlendMaps, ChannelsShortOrAbsentReadAsZeros) {
  CloudMap a = uniform(2, 100);
  CloudMap b = uniform(2, 200);
  a.stratocumulus = {40, 40, 40, 40};  // only in a
  b.altocumulus = {80, 80};            // short in b
  a.cumulonimbus = {};                 // in neither
  b.cumulonimbus = {};
  a.darkness = {10, 10, 10, 10, 10, 10, 10, 10};  // longer than 2 × 2
  // A channel missing on one side counts as zeros, so 40 becomes 20, and the short one gives 40,
  // 40, 0, 0. A channel that neither map has stays empty. Of the eight darkness bytes only the
  // first four, 2 × 2, are used.
  const CloudMap m = blend_maps(a, b, 0.5f);
  EXPECT_EQ(m.cover, Bytes(4, 150));
  EXPECT_EQ(m.stratocumulus, Bytes(4, 20));
  EXPECT_EQ(m.altocumulus, (Bytes{40, 40, 0, 0}));
  EXPECT_TRUE(m.cumulonimbus.empty());
  EXPECT_EQ(m.darkness, Bytes(4, 5));

  CloudMap none = uniform(1, 9);
  // The output length follows the second map's size, so the cover byte it still holds is ignored
  // and the channels come out empty.
  none.size = 0;
  const CloudMap empty = blend_maps(a, none, 0.5f);
  EXPECT_TRUE(empty.cover.empty());
  EXPECT_TRUE(empty.stratocumulus.empty());
}

TEST(FilledLike, FillsEveryChannelFromTheDeck) {
  struct Case {
    float value;
    std::uint8_t byte;
  };
  // Values are limited to 0 to 1, then scaled with rounding: 0.5 × 255 + 0.5 = 128, and 0.499
  // gives 127.745, cut to 127. NaN needs handling before the conversion, since turning it into an
  // integer is undefined in C++.
  const Case cases[] = {{0.0f, 0},   {1.0f, 255}, {0.5f, 128}, {0.499f, 127},
                        {2.0f, 255}, {-1.0f, 0},  {kNaN, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Clouds d;
    d.cover = c.value;
    d.stratocumulus = c.value;
    // Only the grid is taken from the given map. None of its 77s may remain in the 3 × 3 cells.
    const CloudMap m = filled_like(uniform(3, 77), d);
    EXPECT_EQ(m.cover, Bytes(9, c.byte));
    EXPECT_EQ(m.stratocumulus, Bytes(9, c.byte));
    // Zero-valued channels are filled with zeros, never left empty.
    EXPECT_EQ(m.darkness, Bytes(9, 0));
    EXPECT_EQ(m.altocumulus, Bytes(9, 0));
    EXPECT_EQ(m.cumulonimbus, Bytes(9, 0));
    EXPECT_EQ(m.size, 3);
    EXPECT_EQ(m.origin_x, 16.0f);
  }
}

TEST(EasedMap, FadesInFromAUniformMapOfTheDeckAtTheSet) {
  EasedMap m;
  const SharedMap target = shared(uniform(2, 255));
  m.set(target, 20, deck(0.5f, 20));
  // The deck changes afterwards; the fade-in keeps the one stored at the set.
  const Clouds later = deck(1.0f, 0);
  EXPECT_EQ(m.current(later)->cover, Bytes(4, 128));
  EXPECT_EQ(m.current(later)->darkness, Bytes(4, 64));  // 0.25 × 255 + 0.5 = 64.25
  m.advance(0.5f);
  EXPECT_EQ(m.current(later)->cover, Bytes(4, 192));  // 128 + 127 × 0.5 + 0.5
  m.advance(0.5f);
  // Pointer comparison: a finished fade returns the target itself, not an equal copy.
  EXPECT_EQ(m.current(later), target);
}

TEST(EasedMap, ClearingFadesOutTowardsTheDeckOfThatFrame) {
  EasedMap m;
  m.set(shared(uniform(2, 200)), 0, Clouds{});
  // The deck passed here has no say in a fade-out. The two calls at the same moment below differ
  // only in the deck given to `current`, and they give 228 and 100.
  m.set(nullptr, 20, deck(0.0f, 0));
  m.advance(0.5f);
  EXPECT_EQ(m.current(deck(1.0f, 0))->cover, Bytes(4, 228));  // 200 + 55 × 0.5 + 0.5
  EXPECT_EQ(m.current(deck(0.0f, 0))->cover, Bytes(4, 100));  // 200 − 100 + 0.5
  m.advance(0.5f);
  EXPECT_EQ(m.current(deck(1.0f, 0)), nullptr);
}

TEST(EasedMap, ANewGridReplacesTheOldMapAtOnce) {
  struct Case {
    const char* name;
    void (*change)(CloudMap&);
    bool blended;
  };
  // Cells are blended only when both grids match; otherwise the same index would mean different
  // places. In the last row the origin becomes −0.0, which `==` treats as equal to 0.0, yet the
  // row expects a different grid. A plain float comparison in `same_grid` would fail it.
  const Case cases[] = {
      {"same grid", [](CloudMap&) {}, true},
      {"another size", [](CloudMap& m) { m = uniform(3, m.cover[0]); }, false},
      {"another origin x", [](CloudMap& m) { m.origin_x = 17; }, false},
      {"another origin z", [](CloudMap& m) { m.origin_z = 0; }, false},
      {"another cell", [](CloudMap& m) { m.cell = 8.5f; }, false},
      {"origin -0 against 0", [](CloudMap& m) { m.origin_x = -m.origin_x; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudMap old_map = uniform(2, 0);
    // Both origins are set to zero so that negating one yields −0.0.
    old_map.origin_x = 0;
    CloudMap new_map = uniform(2, 200);
    new_map.origin_x = 0;
    c.change(new_map);
    EXPECT_EQ(same_grid(old_map, new_map), c.blended);
    const SharedMap target = shared(new_map);
    EasedMap m;
    m.set(shared(old_map), 0, Clouds{});
    m.set(target, 20, Clouds{});
    m.advance(0.5f);
    const SharedMap now = m.current(Clouds{});
    if (c.blended) {
      EXPECT_NE(now, target);
      EXPECT_EQ(now->cover, Bytes(4, 100));
    } else {
      EXPECT_EQ(now, target);
    }
  }
}

TEST(EasedMap, AMidFadeSetStartsFromTheBlendOnScreen) {
  EasedMap m;
  m.set(shared(uniform(2, 0)), 0, Clouds{});
  m.set(shared(uniform(2, 200)), 20, Clouds{});
  m.advance(0.5f);
  m.set(shared(uniform(2, 0)), 20, Clouds{});
  ASSERT_TRUE(m.from);
  // Halfway from 0 to 200 the screen shows 100. Setting a new map stores that blend as the start,
  // so `current` gives the same bytes right after and nothing jumps.
  EXPECT_EQ(m.from->cover, Bytes(4, 100));
  EXPECT_EQ(m.current(Clouds{})->cover, Bytes(4, 100));
}

TEST(EasedMap, ZeroTicksShowTheMapAtOnceAndSettledMapsAreShared) {
  EasedMap m;
  EXPECT_EQ(m.current(Clouds{}), nullptr);
  const SharedMap target = shared(uniform(16, 50));
  m.set(target, 0, deck(0.5f, 0));
  EXPECT_EQ(m.current(deck(0.5f, 0)), target);
  // The check above needs no counter and has already run; skipping leaves out only the allocation
  // part.
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  // Declared outside the watched lambda so that the result outlives it. Assigning a shared pointer
  // raises a count and allocates nothing.
  SharedMap now;
  const auto allocations =
      client::testing::watch_allocations([&] { now = m.current(deck(0.5f, 0)); });
  EXPECT_EQ(now, target);
  EXPECT_EQ(allocations.count, 0u);
}

TEST(EasedMap, OnlyAnEasingFrameBuildsAMap) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  EasedMap m;
  // Both maps are built before watching starts, so the count covers `set` alone. Called on a
  // settled map, it has no blend to store.
  const SharedMap first = shared(uniform(16, 0));
  const SharedMap second = shared(uniform(16, 200));
  const auto setting = client::testing::watch_allocations([&] {
    m.set(first, 0, Clouds{});
    m.set(second, 20, Clouds{});
  });
  EXPECT_EQ(setting.count, 0u);
  m.advance(0.5f);
  SharedMap now;
  const auto easing = client::testing::watch_allocations([&] { now = m.current(Clouds{}); });
  // Only a lower bound, because one new map may take several allocations. The 16 × 16 grid gives
  // the 256 cells compared below.
  EXPECT_GE(easing.count, 1u);
  EXPECT_EQ(now->cover, Bytes(256, 100));
}

}  // namespace
}  // namespace client::sky::clouds_test
