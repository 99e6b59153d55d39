#include "server/transport/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orrvik_server::transport::stream {
namespace {

using Chunks = std::vector<ChunkPos>;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

ServerMessage edit(int n) {
  return ServerMessage{ServerMessage::Chat{std::nullopt, std::to_string(n)}};
}

std::size_t index_in_ring(const Streamer& s, ChunkPos p) {
  const auto found = std::find(s.horizon_ring.begin(), s.horizon_ring.end(), p);
  EXPECT_NE(found, s.horizon_ring.end()) << p.x << "," << p.y << "," << p.z;
  return static_cast<std::size_t>(found - s.horizon_ring.begin());
}

TEST(ChunkSet, WindowAnswersLikeTheTree) {
  // A walk of inserts and erases in and around a window that moves; every answer is
  // checked against a plain set, and the levels kept beside it (the largest ones too, which
  // the window's table cannot hold) against a plain map.
  ChunkSet set;
  std::set<ChunkPos> model;
  ChunkLevels levels;
  std::map<ChunkPos, std::uint8_t> level_model;
  std::uint64_t state = 12345;
  const auto next = [&state](std::int32_t span) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::int32_t>((state >> 33) % static_cast<std::uint64_t>(span)) - span / 2;
  };
  const ChunkPos centres[] = {{0, 0, 0}, {3, -2, 1}, {kMax, 0, 0}, {-1, 1, -1}};
  for (const ChunkPos& centre : centres) {
    set.set_window(centre, 3, 2);
    levels.set_window(centre, 3, 2);
    for (int i = 0; i < 2000; ++i) {
      const ChunkPos p{centre.x == kMax ? kMax - (next(8) & 3) : centre.x + next(10),
                       centre.y + next(8), centre.z + next(10)};
      if (next(4) < 0) {
        EXPECT_EQ(set.insert(p), model.insert(p).second);
        const auto level = static_cast<std::uint8_t>(next(6) < -1 ? 254 + (i & 1) : i % 6);
        levels.insert_or_assign(p, level);
        level_model.insert_or_assign(p, level);
      } else {
        EXPECT_EQ(set.erase(p), model.erase(p));
        EXPECT_EQ(levels.erase(p), level_model.erase(p));
      }
      const ChunkPos q{p.x, p.y, p.z == kMax ? p.z : p.z + 1};
      ASSERT_EQ(set.contains(q), model.contains(q));
      const auto held = level_model.find(q);
      ASSERT_EQ(levels.level_of(q),
                held == level_model.end() ? std::nullopt : std::optional(held->second));
    }
    EXPECT_EQ(levels.items(), level_model);
    set.erase_if([](const ChunkPos& p) { return (std::int64_t{p.x} + p.y) % 2 == 0; });
    std::erase_if(model, [](const ChunkPos& p) { return (std::int64_t{p.x} + p.y) % 2 == 0; });
    for (std::int32_t x = -6; x <= 6; ++x) {
      for (std::int32_t y = -4; y <= 4; ++y) {
        const ChunkPos p{centre.x == kMax ? kMax - (x & 3) : centre.x + x, centre.y + y, centre.z};
        ASSERT_EQ(set.contains(p), model.contains(p));
      }
    }
    EXPECT_EQ(set.items(), model);
  }
  set.clear();
  EXPECT_FALSE(set.contains({-1, 1, -1}));
  levels.clear();
  EXPECT_FALSE(levels.level_of({-1, 1, -1}));
}

TEST(Streamer, RadiiFollowTheView) {
  struct Case {
    std::uint8_t view, vertical, horizon, horizon_vertical;
    std::uint32_t width;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 1},    {3, 2, 12, 2, 3},     {7, 1, 28, 1, 7},
      {8, 40, 32, 16, 8}, {63, 16, 32, 16, 63}, {200, 17, 32, 16, 200},
  };
  for (const Case& c : cases) {
    const Streamer s("overworld", {}, c.view, c.vertical);
    EXPECT_EQ(s.horizon, c.horizon) << int{c.view};
    EXPECT_EQ(s.horizon_vertical, c.horizon_vertical) << int{c.vertical};
    EXPECT_EQ(s.rings.width, c.width);
    EXPECT_EQ(s.rings.hysteresis, 1u);
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.resume);
    EXPECT_FALSE(s.nearest_needed);
  }
}

TEST(Streamer, ViewZeroOffersOnlyTheCentre) {
  Streamer s("overworld", {4, -2, 9}, 0, 0);
  EXPECT_EQ(s.next_needed(10), (Chunks{{4, -2, 9}}));
  EXPECT_EQ(s.nearest_needed, 0u);
  s.in_flight.insert({4, -2, 9});
  EXPECT_TRUE(s.next_needed(10).empty());
  EXPECT_FALSE(s.nearest_needed);
}

TEST(Streamer, NothingHeldTakesCandidatesInInterestOrder) {
  const ChunkPos centre{-7, 3, 12};
  const Chunks all = orrvik_core::interest::chunks_around(centre, 4, 2);
  for (const std::size_t limit : {1u, 7u, 20u, 1000u}) {
    Streamer s("overworld", centre, 4, 2);
    const Chunks got = s.next_needed(limit);
    const std::size_t n = std::min(limit, all.size());
    EXPECT_EQ(got, (Chunks{all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)}));
    EXPECT_TRUE(s.shadowed.empty());
  }
}

TEST(Streamer, AtTheLimitsAClampedPositionIsOfferedOnce) {
  Streamer s("overworld", {kMax, 0, 0}, 1, 0);
  const Chunks got = s.next_needed(10);
  EXPECT_EQ(got, (Chunks{{kMax, 0, 0}, {kMax - 1, 0, 0}, {kMax, 0, -1}, {kMax, 0, 1}}));
}

TEST(Streamer, NextNeededWithLimitZeroOnlyRefreshesTheNearest) {
  Streamer s("overworld", {5, 5, 5}, 2, 1);
  EXPECT_TRUE(s.next_needed(0).empty());
  EXPECT_EQ(s.nearest_needed, 0u);
  // The centre column (three layers within the free band) in flight: next is one aside.
  for (const ChunkPos p : {ChunkPos{5, 5, 5}, ChunkPos{5, 4, 5}, ChunkPos{5, 6, 5}}) {
    s.in_flight.insert(p);
  }
  EXPECT_TRUE(s.next_needed(0).empty());
  EXPECT_EQ(s.nearest_needed, 1u);
  EXPECT_TRUE(s.in_flight.size() == 3);  // nothing was requested
}

TEST(Streamer, SealedChunksCastShadowsUntilLifted) {
  Streamer s("overworld", {0, 0, 0}, 3, 0);
  s.sent.insert({1, 0, 0});
  s.sealed.insert({1, 0, 0});
  const Chunks first = s.next_needed(100);
  EXPECT_EQ(s.shadowed.items(), (std::set<ChunkPos>{{2, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(std::count(first.begin(), first.end(), ChunkPos{2, 0, 0}), 0);
  // Positions off the sealed line are reached around it.
  EXPECT_EQ(std::count(first.begin(), first.end(), ChunkPos{2, 0, 1}), 1);
  EXPECT_EQ(first.size() + 3, orrvik_core::interest::chunks_around({}, 3, 0).size());

  // Shadowed positions stay out of later calls.
  EXPECT_EQ(s.next_needed(100), first);

  // An open chunk delivered beside (3,0,0) frees it and lets it be reached through it;
  // (2,0,0) is neither beside it nor between it and the centre.
  s.in_flight.insert({3, 0, 1});
  EXPECT_TRUE(s.chunk_delivered({3, 0, 1}, false).empty());
  EXPECT_EQ(s.shadowed.items(), (std::set<ChunkPos>{{2, 0, 0}}));
  const Chunks second = s.next_needed(100);
  EXPECT_EQ(std::count(second.begin(), second.end(), ChunkPos{3, 0, 0}), 1);
  EXPECT_EQ(std::count(second.begin(), second.end(), ChunkPos{2, 0, 0}), 0);

  // Editing the sealed chunk unseals it: its neighbour is released and reached through it.
  s.unseal({1, 0, 0});
  EXPECT_TRUE(s.shadowed.empty());
  const Chunks third = s.next_needed(100);
  EXPECT_EQ(std::count(third.begin(), third.end(), ChunkPos{2, 0, 0}), 1);
}

TEST(Streamer, AnOpenNeighbourWinsOverASealedPath) {
  Streamer s("overworld", {0, 0, 0}, 3, 0);
  s.sent = {{1, 0, 0}, {2, 0, 1}};
  s.sealed = {{1, 0, 0}};
  const Chunks got = s.next_needed(100);
  EXPECT_EQ(std::count(got.begin(), got.end(), ChunkPos{2, 0, 0}), 1);
  EXPECT_FALSE(s.shadowed.contains({2, 0, 0}));
  EXPECT_TRUE(s.shadowed.contains({3, 0, 0}));
}

TEST(Streamer, LiftShadowsReleasesNeighboursAndWhatLiesBehind) {
  struct Case {
    ChunkPos p;
    bool released;
  };
  // The shadowed position is (3, -2, 2), the centre the origin.
  const Case cases[] = {
      {{3, 0, 2}, true},    // inside the box (y between -2 and 0)
      {{0, 0, 0}, true},    // the centre itself is a corner of the box
      {{3, -2, 3}, true},   // a face neighbour outside the box
      {{4, -2, 2}, true},   // likewise
      {{4, 0, 0}, false},   // past the box on x
      {{2, -3, 2}, false},  // below the box, two steps away
      {{2, -1, 3}, false},  // past the box on z
  };
  for (const Case& c : cases) {
    Streamer s("overworld", {0, 0, 0}, 4, 2);
    s.shadowed = {{3, -2, 2}};
    s.lift_shadows(c.p);
    EXPECT_EQ(s.shadowed.empty(), c.released) << c.p.x << "," << c.p.y << "," << c.p.z;
  }
}

TEST(Streamer, LookWaitsForNearerChunksOnlyWhenNothingIsHeld) {
  Streamer s("overworld", {0, 0, 0}, 3, 0);  // horizon 12, ring width 3
  s.nearest_needed = 100;
  const std::size_t at100 = index_in_ring(s, {10, 0, 0});
  const std::size_t at101 = index_in_ring(s, {10, 0, 1});
  EXPECT_EQ(s.look(at101), (Look{Look::Later{}}));
  // d = 10: 10 / 3 = 3 has bit length 2.
  EXPECT_EQ(s.look(at100), (Look{Look::Summary{2, {10, 0, 0}}}));
  // Held forms are looked at whatever the nearest need.
  s.summaries.insert_or_assign({10, 0, 1}, 1);  // d = 11 with 12 on level 3: the held level stays
  EXPECT_EQ(s.look(at101), (Look{Look::Skip{}}));
}

TEST(Streamer, LookFollowsTheRingsWithHysteresis) {
  struct Case {
    ChunkPos p;
    std::optional<std::uint8_t> summary;  // held summary level
    bool full;                            // held in full
    bool in_flight;
    Look expected;
  };
  const Case cases[] = {
      {{10, 0, 0}, std::nullopt, false, false, {Look::Summary{2, {10, 0, 0}}}},
      {{10, 0, 0}, 2, false, false, {Look::Skip{}}},
      {{10, 0, 0}, 3, false, false, {Look::Summary{2, {10, 0, 0}}}},  // 9 and 11 agree on 2
      {{10, 0, 0}, std::nullopt, true, false, {Look::Summary{2, {10, 0, 0}}}},
      {{10, 0, 0}, 3, false, true, {Look::Skip{}}},   // in flight: never
      {{12, 0, 0}, 2, false, false, {Look::Skip{}}},  // 12 is level 3, but 11 is level 2
      {{12, 0, 0}, std::nullopt, false, false, {Look::Summary{3, {12, 0, 0}}}},
  };
  for (const Case& c : cases) {
    Streamer s("overworld", {0, 0, 0}, 3, 0);
    if (c.summary) s.summaries.insert_or_assign(c.p, *c.summary);
    if (c.full) s.sent.insert(c.p);
    if (c.in_flight) s.in_flight.insert(c.p);
    EXPECT_EQ(s.look(index_in_ring(s, c.p)), c.expected) << c.p.x;
  }
}

TEST(Streamer, HorizonRingLiesOutsideTheViewWithinFourLayers) {
  const ChunkPos centre{2, 7, -3};
  const Streamer s("overworld", centre, 3, 6);  // horizon 12, reach 6
  Chunks expected;
  for (const ChunkPos& p : orrvik_core::interest::chunks_around(centre, 12, 6)) {
    const std::int64_t dx = p.x - centre.x, dy = std::abs(p.y - centre.y), dz = p.z - centre.z;
    if (dy <= 4 && !(dy <= 6 && dx * dx + dz * dz <= 9)) expected.push_back(p);
  }
  EXPECT_EQ(s.horizon_ring, expected);
}

TEST(Streamer, NextSummariesExaminesABoundedShareOfTheRing) {
  Streamer s("overworld", {0, 0, 0}, 8, 4);
  const std::size_t n = s.horizon_ring.size();
  ASSERT_GT(n, 2 * Streamer::kSummaryBudget);
  // Nothing held and no nearer need: every entry is a summary, the first five come back.
  const auto got = s.next_summaries(5);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].first, s.horizon_ring[i]);
  EXPECT_EQ(s.cursor, 5u);
  EXPECT_TRUE(s.next_summaries(0).empty());

  // Everything in flight: each call skips through exactly the budget.
  s.in_flight.insert(s.horizon_ring.begin(), s.horizon_ring.end());
  EXPECT_TRUE(s.next_summaries(5).empty());
  EXPECT_EQ(s.cursor, 5 + Streamer::kSummaryBudget);
  EXPECT_TRUE(s.next_summaries(5).empty());
  EXPECT_EQ(s.cursor, (5 + 2 * Streamer::kSummaryBudget) % n);
}

TEST(Streamer, AQuietHorizonWakesOnEveryChangeALookDependsOn) {
  // A streamer that has gone round its whole ring finding nothing to send stops looking
  // until something a look reads changes. Checked against a copy made before each call (a
  // copy always looks) over walks that go quiet again and again and then change one thing
  // at a time: on the ring, in the view (which no look reads), or the nearest need. The
  // larger ring is longer than one call's budget, so waiting entries and the rotating
  // pass's cursor part ways.
  struct Walk {
    std::uint8_t view, vertical;
    int steps;
  };
  for (const Walk walk : {Walk{1, 0, 400}, Walk{8, 4, 40}}) {
    Streamer s("overworld", {0, 0, 0}, walk.view, walk.vertical);
    ASSERT_GT(s.horizon_ring.size(), 0u);
    const std::size_t horizon = s.horizon;
    std::uint64_t state = 99;
    const auto pick = [&state](std::size_t span) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<std::size_t>((state >> 33) % span);
    };
    const auto compare = [&s](std::size_t limit, int step) {
      Streamer fresh = s;
      const auto got = s.next_summaries(limit);
      EXPECT_EQ(got, fresh.next_summaries(limit)) << "step " << step;
      EXPECT_EQ(s.cursor, fresh.cursor) << "step " << step;
      EXPECT_EQ(s.resume, fresh.resume) << "step " << step;
      return got;
    };
    for (int step = 0; step < walk.steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "view " << int{walk.view} << ", step " << step);
      // Take what is offered until the horizon is quiet (twice nothing), as the serve task
      // does.
      for (int round = 0, empty = 0; round < 100 && empty < 2; ++round) {
        const auto got = compare(1 + pick(16), step);
        empty = got.empty() ? empty + 1 : 0;
        for (const auto& [pos, level] : got) s.summarised(pos, level);
      }
      const ChunkPos p = s.horizon_ring[pick(s.horizon_ring.size())];
      // A position of the view: never on the ring.
      const ChunkPos in_view{s.centre.x + static_cast<std::int32_t>(pick(2 * walk.view + 1)) -
                                 walk.view,
                             s.centre.y, s.centre.z};
      switch (pick(12)) {
        case 0:  // an edit makes its summary stale
          (void)s.block_edited(p, edit(step));
          break;
        case 1:
          s.in_flight.insert(p);
          break;
        case 2:
          if (!s.in_flight.empty()) s.in_flight.erase(*s.in_flight.begin());
          break;
        case 3:
          s.sent.insert(p);
          break;
        case 4:
          s.sent.erase(p);
          break;
        case 5:  // summaries dropped here and there wait for the nearest need to pass them
          for (std::size_t k = 1 + pick(4); k > 0; --k) {
            s.summaries.erase(s.horizon_ring[pick(s.horizon_ring.size())]);
          }
          break;
        case 6:  // full chunks come and go in the view
          if (pick(2) == 0) {
            s.sent.insert(in_view);
            s.in_flight.erase(in_view);
          } else {
            s.in_flight.insert(in_view);
            s.sent.erase(in_view);
          }
          break;
        case 7:
          s.nearest_needed = pick(4) == 0 ? std::nullopt
                                          : std::optional<std::uint64_t>(pick(4 * horizon + 8));
          break;
        case 8:  // the need moves on by one: past one interest of the ring at most
          if (s.nearest_needed) s.nearest_needed = *s.nearest_needed + (pick(2) == 0 ? 1 : -1);
          break;
        case 9:
          (void)s.recentre({static_cast<std::int32_t>(pick(3)) - 1, 0, 0});
          break;
        case 10:
          s.summaries.insert_or_assign(p, static_cast<std::uint8_t>(pick(4)));
          break;
        default:
          (void)s.resize(static_cast<std::uint8_t>(walk.view + pick(2)),
                         static_cast<std::uint8_t>(walk.vertical + pick(2)));
          break;
      }
    }
  }
}

TEST(Streamer, WaitingEntriesAreExaminedFirstOnceNearerChunksArrived) {
  Streamer s("overworld", {0, 0, 0}, 8, 4);
  EXPECT_TRUE(s.next_needed(0).empty());  // the centre is needed: nearest 0
  EXPECT_TRUE(s.next_summaries(5).empty());
  EXPECT_EQ(s.resume, 0u);  // the first entry that had to wait
  EXPECT_EQ(s.cursor, Streamer::kSummaryBudget);

  s.nearest_needed.reset();  // nothing nearer is needed any more
  const auto got = s.next_summaries(3);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].first, s.horizon_ring[i]);
  EXPECT_EQ(s.resume, 3u);
  EXPECT_EQ(s.cursor, Streamer::kSummaryBudget);  // the rotating pass did not run

  // A rebuild forgets both.
  s.reorder_horizon();
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_FALSE(s.resume);
}

TEST(Streamer, HeldEditsOverflowAndTheChunkIsAskedAgain) {
  const ChunkPos p{1, 0, 0};
  Streamer s("overworld", {0, 0, 0}, 2, 0);
  s.in_flight.insert(p);
  for (int i = 0; i < 1024; ++i) s.hold_edit(p, edit(i));
  const auto* edits = std::get_if<Held::Edits>(&s.held.at(p).value);
  ASSERT_NE(edits, nullptr);
  ASSERT_EQ(edits->messages.size(), 1024u);
  EXPECT_EQ(edits->messages.back(), edit(1023));
  s.hold_edit(p, edit(1024));
  EXPECT_EQ(s.held.at(p), (Held{Held::Overflowed{}}));
  s.hold_edit(p, edit(1025));
  EXPECT_EQ(s.held.at(p), (Held{Held::Overflowed{}}));

  EXPECT_TRUE(s.chunk_delivered(p, true).empty());
  EXPECT_FALSE(s.sent.contains(p));
  EXPECT_FALSE(s.sealed.contains(p));
  EXPECT_FALSE(s.held.contains(p));
  const Chunks again = s.next_needed(100);
  EXPECT_EQ(std::count(again.begin(), again.end(), p), 1);
}

TEST(Streamer, AfterALagHeldChunksInViewGoAgainNearestFirstAndTheRestIsForgotten) {
  Streamer s("overworld", {0, 0, 0}, 2, 0);  // horizon 8, reach 1
  const Chunks view = orrvik_core::interest::chunks_around({0, 0, 0}, 2, 0);
  ASSERT_EQ(s.next_needed(100), view);
  for (const ChunkPos& p : view) s.chunk_delivered(p, p == ChunkPos{1, 0, 0});
  s.sent.insert({3, 0, 0});  // held from an earlier centre, outside the view now
  s.sealed.insert({3, 0, 0});
  s.summaries = {{{5, 0, 0}, 2}, {{-6, 0, 1}, 2}};
  s.in_flight = {{0, 1, 0}};
  s.hold_edit({0, 1, 0}, edit(1));
  s.shadowed = {{0, 0, 3}};

  EXPECT_EQ(s.lagged(), (Chunks{{-6, 0, 1}, {3, 0, 0}, {5, 0, 0}}));
  EXPECT_EQ(s.stale.items(), std::set<ChunkPos>(view.begin(), view.end()));
  EXPECT_EQ(s.sent.items(), s.stale.items());
  EXPECT_EQ(s.sealed.items(), (std::set<ChunkPos>{{1, 0, 0}}));
  EXPECT_TRUE(s.summaries.empty() && s.held.empty() && s.shadowed.empty());
  // The request in flight stays: its answer is judged when it comes.
  EXPECT_EQ(s.in_flight.items(), (std::set<ChunkPos>{{0, 1, 0}}));
  // Every held chunk is asked for again, in the order of interest.
  EXPECT_EQ(s.next_needed(100), view);

  // A chunk sent again is fresh; one that was sealed and came back open lifts its seal.
  EXPECT_TRUE(s.chunk_delivered({1, 0, 0}, false).empty());
  EXPECT_FALSE(s.stale.contains({1, 0, 0}));
  EXPECT_FALSE(s.sealed.contains({1, 0, 0}));
  EXPECT_TRUE(s.sent.contains({1, 0, 0}));
  const Chunks again = s.next_needed(100);
  EXPECT_EQ(std::count(again.begin(), again.end(), ChunkPos{1, 0, 0}), 0);
  EXPECT_EQ(again.size(), view.size() - 1);

  // An answer read before the missed broadcasts: in view it goes again, outside the view
  // it is forgotten, and a chunk no longer held is left alone.
  EXPECT_TRUE(s.chunk_delivered({1, 0, 0}, false).empty());
  EXPECT_FALSE(s.delivered_stale({1, 0, 0}));
  EXPECT_TRUE(s.stale.contains({1, 0, 0}) && s.sent.contains({1, 0, 0}));
  EXPECT_TRUE(s.chunk_delivered({0, 1, 0}, true).empty());
  EXPECT_TRUE(s.delivered_stale({0, 1, 0}));
  EXPECT_FALSE(s.sent.contains({0, 1, 0}) || s.sealed.contains({0, 1, 0}) ||
               s.stale.contains({0, 1, 0}));
  EXPECT_FALSE(s.delivered_stale({0, 5, 0}));
  EXPECT_FALSE(s.sent.contains({0, 5, 0}) || s.stale.contains({0, 5, 0}));

  // A stale chunk the view leaves is forgotten: nothing would send it again.
  EXPECT_EQ(s.recentre({1, 0, 0}),
            (Chunks{{-2, 0, 0}, {-1, 0, -1}, {-1, 0, 1}, {0, 0, -2}, {0, 0, 2}}));
  EXPECT_FALSE(s.sent.contains({-2, 0, 0}));
  EXPECT_TRUE(s.sent.contains({-1, 0, 0}) && s.stale.contains({-1, 0, 0}));
  EXPECT_EQ(s.resize(1, 0), (Chunks{{-1, 0, 0}, {0, 0, -1}, {0, 0, 1}}));
  for (const ChunkPos& p : s.stale) EXPECT_TRUE(s.sent.contains(p));
}

TEST(Streamer, BookkeepingOfDeliveriesAndEdits) {
  const ChunkPos p{0, 0, 1};
  Streamer s("overworld", {0, 0, 0}, 2, 0);
  s.summaries.insert_or_assign(p, 2);
  s.sealed.insert(p);
  // An edit for a chunk not in flight is written at once and clears summary and seal.
  EXPECT_EQ(s.block_edited(p, edit(1)), edit(1));
  EXPECT_FALSE(s.summary_level(p));
  EXPECT_FALSE(s.sealed.contains(p));

  s.in_flight.insert(p);
  EXPECT_FALSE(s.block_edited(p, edit(2)));
  EXPECT_FALSE(s.block_edited(p, edit(3)));
  EXPECT_EQ(s.chunk_delivered(p, false), (std::vector<ServerMessage>{edit(2), edit(3)}));
  EXPECT_TRUE(s.sent.contains(p));
  EXPECT_FALSE(s.is_in_flight(p));
  EXPECT_TRUE(s.held.empty());

  // A summary replaces the full chunk; an answer that never comes drops held edits.
  s.in_flight.insert(p);
  s.summarised(p, 4);
  EXPECT_EQ(s.summary_level(p), 4);
  EXPECT_FALSE(s.sent.contains(p));
  s.in_flight.insert(p);
  s.hold_edit(p, edit(4));
  s.request_ended(p);
  EXPECT_FALSE(s.is_in_flight(p));
  EXPECT_TRUE(s.held.empty());
}

TEST(Streamer, UnchangedMovesChangeNothing) {
  Streamer s("overworld", {1, 2, 3}, 4, 2);
  s.shadowed = {{3, 2, 3}};
  s.sent = {{100, 2, 3}};  // far outside: any real move would drop it
  EXPECT_TRUE(s.resize(4, 2).empty());
  EXPECT_TRUE(s.recentre({1, 2, 3}).empty());
  EXPECT_TRUE(s.switch_to("overworld", {50, 50, 50}).empty());
  EXPECT_EQ(s.centre, (ChunkPos{1, 2, 3}));
  EXPECT_EQ(s.shadowed.size(), 1u);
  EXPECT_EQ(s.sent.size(), 1u);
}

TEST(Streamer, DepartedListsWhatLeftTheHorizonAscending) {
  Streamer s("overworld", {0, 0, 0}, 2, 1);  // horizon 8, reach 1
  s.sent = {{9, 0, 0}, {0, 2, 0}, {1, 0, 1}, {-9, 0, 0}, {6, 1, 6}};
  s.summaries = {{{0, 0, -9}, 3}, {{5, 5, 5}, 1}, {{2, 0, 2}, 1}};
  s.sealed = {{9, 0, 0}, {1, 0, 1}};
  s.shadowed = {{1, 0, 0}};
  EXPECT_EQ(s.departed(),
            (Chunks{{-9, 0, 0}, {0, 0, -9}, {0, 2, 0}, {5, 5, 5}, {6, 1, 6}, {9, 0, 0}}));
  EXPECT_EQ(s.sent.items(), (std::set<ChunkPos>{{1, 0, 1}}));
  EXPECT_EQ(s.summaries.size(), 1u);
  EXPECT_EQ(s.sealed.items(), (std::set<ChunkPos>{{1, 0, 1}}));
  EXPECT_TRUE(s.shadowed.empty());
  // Nothing outside: shadows stay.
  s.shadowed = {{1, 0, 0}};
  EXPECT_TRUE(s.departed().empty());
  EXPECT_EQ(s.shadowed.size(), 1u);
}

TEST(Streamer, RecentreKeepsNearRequestsWithTheirEdits) {
  Streamer s("overworld", {0, 0, 0}, 2, 1);  // horizon 8, reach 1
  s.in_flight = {{8, 0, 0}, {-8, 0, 0}, {0, 1, 0}};
  s.hold_edit({8, 0, 0}, edit(1));
  s.hold_edit({-8, 0, 0}, edit(2));
  s.hold_edit({5, 0, 0}, edit(3));  // not in flight: dropped with the move
  s.sent = {{-8, 0, 1}, {1, 0, 0}};
  s.shadowed = {{2, 0, 0}};
  EXPECT_EQ(s.recentre({1, 0, 0}), (Chunks{{-8, 0, 1}}));
  EXPECT_EQ(s.in_flight.items(), (std::set<ChunkPos>{{0, 1, 0}, {8, 0, 0}}));
  ASSERT_EQ(s.held.size(), 1u);
  EXPECT_EQ(s.held.begin()->first, (ChunkPos{8, 0, 0}));
  EXPECT_TRUE(s.shadowed.empty());
  EXPECT_EQ(s.horizon_ring, Streamer("overworld", {1, 0, 0}, 2, 1).horizon_ring);
}

TEST(Streamer, ResizeShrinksTheHorizonAndKeepsHeldEdits) {
  Streamer s("overworld", {0, 0, 0}, 8, 4);  // horizon 32, reach 4
  s.sent = {{20, 0, 0}, {3, 0, 0}};
  s.in_flight = {{30, 0, 0}, {2, 3, 0}};
  s.hold_edit({30, 0, 0}, edit(1));
  EXPECT_EQ(s.resize(2, 1), (Chunks{{20, 0, 0}}));  // horizon 8, reach 1
  EXPECT_EQ(s.in_flight.items(), std::set<ChunkPos>{});
  EXPECT_EQ(s.held.size(), 1u);
  EXPECT_EQ(s.horizon, 8);
  EXPECT_EQ(s.rings.width, 2u);
  // The candidates follow the new radii.
  EXPECT_EQ(s.next_needed(1000).size(), orrvik_core::interest::chunks_around({}, 2, 1).size());
}

TEST(Streamer, SwitchToForgetsEverythingFullChunksFirst) {
  Streamer s("overworld", {0, 0, 0}, 4, 2);
  s.sent = {{3, 0, 0}, {1, 0, 0}};
  s.summaries = {{{2, 0, 0}, 1}, {{-5, 0, 0}, 2}};
  s.sealed = {{1, 0, 0}};
  s.in_flight = {{0, 0, 1}};
  s.hold_edit({0, 0, 1}, edit(1));
  s.shadowed = {{4, 0, 0}};
  EXPECT_EQ(s.switch_to("nether", {9, 9, 9}),
            (Chunks{{1, 0, 0}, {3, 0, 0}, {-5, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(s.domain, "nether");
  EXPECT_EQ(s.centre, (ChunkPos{9, 9, 9}));
  EXPECT_TRUE(s.sent.empty() && s.summaries.empty() && s.sealed.empty() && s.in_flight.empty() &&
              s.held.empty() && s.shadowed.empty());
  EXPECT_EQ(s.next_needed(1).front(), (ChunkPos{9, 9, 9}));
}

TEST(Streamer, NextNeededAnswersAsAFreshScanThroughAStreamOfDeliveriesAndChanges) {
  // A serve task's life in random steps: requests (some refused by a full queue), sealed and
  // open deliveries, ended requests, edits that unseal, moves, resizes, lags, stale
  // deliveries, summaries and assigned sets. After each step, `next_needed` must answer
  // (and shadow) exactly as a copy of the streamer does, which scans from the first
  // candidate.
  std::uint64_t state = 977;
  const auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  Streamer s("overworld", {0, 0, 0}, 1, 0);
  const auto pick = [&](const ChunkSet& set) -> std::optional<ChunkPos> {
    if (set.empty()) return std::nullopt;
    auto it = set.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(next(set.size())));
    return *it;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t limit = next(4) == 0 ? 0 : 1 + next(12);
    Streamer fresh = s;
    const Chunks expected = fresh.next_needed(limit);
    const Chunks got = s.next_needed(limit);
    ASSERT_EQ(got, expected) << "step " << step;
    ASSERT_EQ(s.shadowed, fresh.shadowed) << "step " << step;
    ASSERT_EQ(s.nearest_needed, fresh.nearest_needed) << "step " << step;
    for (const ChunkPos& p : got) {
      if (next(5) == 0) break;  // the simulation's queue is full
      s.in_flight.insert(p);
    }
    switch (next(12)) {
      case 0:
      case 1:
      case 2:
        if (const auto p = pick(s.in_flight)) s.chunk_delivered(*p, next(3) == 0);
        break;
      case 3:
        if (const auto p = pick(s.in_flight)) s.request_ended(*p);
        break;
      case 4:
        if (const auto p = pick(s.sealed)) s.block_edited(*p, edit(step));
        break;
      case 5:
        s.recentre({s.centre.x + static_cast<std::int32_t>(next(3)) - 1, s.centre.y,
                    s.centre.z + static_cast<std::int32_t>(next(3)) - 1});
        break;
      case 6:
        if (next(8) == 0) s.resize(static_cast<std::uint8_t>(2 + next(3)), 2);
        break;
      case 7:
        if (next(6) == 0) s.lagged();
        break;
      case 8:
        if (const auto p = pick(s.sent)) s.delivered_stale(*p);
        break;
      case 9:
        if (const auto p = pick(s.sent)) s.summarised(*p, 1);
        break;
      case 10:
        if (next(10) == 0) s.in_flight = ChunkSet{};
        break;
      default:
        break;  // a tick with nothing new
    }
  }
}

TEST(Streamer, StreamersSharingAnOffsetBookStreamAsThoseWithTablesOfTheirOwn) {
  // A book is filled by its first users and hands later ones the same tables; a streamer
  // drawing on it, through joins, moves and a resize, names what one without it names.
  auto book = std::make_shared<OffsetBook>();
  EXPECT_EQ(book->table(8, 4), book->table(8, 4));
  EXPECT_NE(book->table(8, 4), book->table(8, 3));
  Streamer own("overworld", {0, 0, 0}, 3, 2);
  Streamer shared("overworld", {0, 0, 0}, 3, 2, book);
  Streamer other("overworld", {5, 0, 5}, 3, 2, book);
  const auto same = [](Streamer& a, Streamer& b) {
    EXPECT_EQ(a.horizon_ring, b.horizon_ring);
    EXPECT_EQ(a.next_needed(40), b.next_needed(40));
    EXPECT_EQ(a.next_summaries(40), b.next_summaries(40));
  };
  same(own, shared);
  for (const ChunkPos centre : {ChunkPos{1, 0, 0}, ChunkPos{1, -3, 2}, ChunkPos{kMax, 0, 0}}) {
    EXPECT_EQ(own.recentre(centre), shared.recentre(centre));
    same(own, shared);
  }
  EXPECT_EQ(own.resize(5, 1), shared.resize(5, 1));
  same(own, shared);
  EXPECT_FALSE(other.horizon_ring.empty());
}

}  // namespace
}  // namespace orrvik_server::transport::stream
