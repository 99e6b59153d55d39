// The sky book: which sky a domain uses, the world's day length and the tables clients get.
#include "server/handle/sky_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orrvik_server::skies {
namespace {

namespace vm = orrvik_core::script::vm;
using orrvik_core::sky::UniversalPos;

// A sky of one keyframe whose time tells the skies apart.
vm::Sky sky_of(std::optional<std::string> domain, std::uint32_t day, float marker,
               float fog = 0.5f) {
  vm::Sky sky;
  sky.domain = std::move(domain);
  sky.day_length_ticks = day;
  // The frame sets nothing but its time, so comparing marker_of() with the marker passed in here
  // tells which sky a table was built from.
  sky.keyframes.push_back(vm::SkyKeyframe{.time = marker});
  sky.cave_fog = {fog, fog, fog};
  return sky;
}

// The marker time of the table's only frame; -1 without frames.
float marker_of(const orrvik_core::proto::ServerMessage::SkyTable& table) {
  // -1 lies outside the markers used below (0.1 to 0.9), so a table without frames fails as a
  // plain mismatch instead of reading front() of an empty vector.
  return table.frames.empty() ? -1.0f : table.frames.front().time;
}

constexpr UniversalPos kAt{1, -2, 3};

TEST(SkyBookTest, WithoutSkiesEveryTableIsEmpty) {
  const SkyBook book = SkyBook::from_registered({});
  EXPECT_FALSE(book.any());
  EXPECT_EQ(book.clock_start_time(), std::nullopt);
  const auto table = book.table_for_with("overworld", kAt, std::nullopt);
  EXPECT_EQ(table.day_length_ticks, 0u);
  EXPECT_TRUE(table.frames.empty());
  // Even an empty table carries a cave fog: with no sky to take it from, it is kNoSkyCaveFog.
  EXPECT_EQ(table.cave_fog, kNoSkyCaveFog);
  EXPECT_EQ(table.world_position, kAt);
}

TEST(SkyBookTest, DomainsTakeTheirOwnTheirTemplatesOrTheDefaultSky) {
  const std::vector<vm::Sky> skies{sky_of(std::nullopt, 24000, 0.1f),
                                   sky_of("dungeon", 999, 0.2f, 0.3f)};
  const SkyBook book = SkyBook::from_registered(skies);
  struct Case {
    std::string_view domain;
    float marker;
  };
  // "dungeon/7" and "dungeon/7/deep" fall back to the part before the first slash. "dungeons"
  // shares the letters but is another name, and "crypt/dungeon" has the template "crypt", which
  // has no sky, so both get the default.
  for (const Case c :
       {Case{"overworld", 0.1f}, Case{"dungeon", 0.2f}, Case{"dungeon/7", 0.2f},
        Case{"dungeon/7/deep", 0.2f}, Case{"dungeons", 0.1f}, Case{"crypt/dungeon", 0.1f}}) {
    const auto table = book.table_for_with(c.domain, kAt, std::nullopt);
    EXPECT_EQ(marker_of(table), c.marker) << c.domain;
    // The dungeon sky's own 999 ticks are ignored: the day belongs to the world, and here the
    // default sky sets it.
    EXPECT_EQ(table.day_length_ticks, 24000u) << c.domain;
  }
  // Fog comes from the same sky as the frames, so an instance of "dungeon" shows 0.3 and not the
  // default's 0.5.
  EXPECT_EQ(book.table_for_with("dungeon/1", kAt, std::nullopt).cave_fog,
            (std::array<float, 3>{0.3f, 0.3f, 0.3f}));

  // Without a default, a domain with no sky of its own gets none.
  const std::vector<vm::Sky> only_domain{sky_of("dungeon", 999, 0.2f)};
  EXPECT_EQ(SkyBook::from_registered(only_domain).wire_for("overworld"), nullptr);
}

TEST(SkyBookTest, TheDayLengthIsTheLastDefaultSkysElseTheFirstDomainSkys) {
  const std::vector<vm::Sky> two_defaults{sky_of(std::nullopt, 100, 0.1f), sky_of("x", 50, 0.3f),
                                          sky_of(std::nullopt, 200, 0.2f)};
  const SkyBook book = SkyBook::from_registered(two_defaults);
  EXPECT_EQ(book.day_length, 200u);
  EXPECT_EQ(marker_of(book.table_for_with("overworld", kAt, std::nullopt)), 0.2f);

  // Two rules part here. The day stays with the first sky listed, 1200 from the first "b", while
  // the second "b" replaces the frames. Letting the replacement change the day as well would give
  // 3600.
  const std::vector<vm::Sky> domains{sky_of("b", 1200, 0.1f), sky_of("a", 2400, 0.2f),
                                     sky_of("b", 3600, 0.3f)};
  const SkyBook by_domain = SkyBook::from_registered(domains);
  EXPECT_EQ(by_domain.day_length, 1200u);
  EXPECT_EQ(marker_of(by_domain.table_for_with("b", kAt, std::nullopt)), 0.3f);  // replaced
}

TEST(SkyBookTest, AnOverrideReplacesFramesAndFogButKeepsTheWorldsDay) {
  const std::vector<vm::Sky> skies{sky_of(std::nullopt, 24000, 0.1f), sky_of("cave", 10, 0.2f)};
  const SkyBook book = SkyBook::from_registered(skies);
  orrvik_core::domain::DomainSky override_sky;
  override_sky.keyframes.push_back(vm::SkyKeyframe{.time = 0.9f});
  override_sky.cave_fog = {0.7f, 0.8f, 0.9f};
  // A domain with its own sky, one on the default and an unregistered instance: the override wins
  // in each case, and "cave" does not bring in its own 10 ticks.
  for (std::string_view domain : {"cave", "overworld", "unknown/1"}) {
    const auto table = book.table_for_with(domain, kAt, override_sky);
    EXPECT_EQ(marker_of(table), 0.9f) << domain;
    EXPECT_EQ(table.cave_fog, override_sky.cave_fog) << domain;
    EXPECT_EQ(table.day_length_ticks, 24000u) << domain;
  }
  // No sky at all: the override still shows, with no day.
  EXPECT_EQ(SkyBook{}.table_for_with("x", kAt, override_sky).day_length_ticks, 0u);
}

TEST(SkyBookTest, TheClockStartsAtTheDefaultSkyElseTheFirstDomainByName) {
  vm::Sky late = sky_of("b", 100, 0.1f);
  late.start_time = 0.5f;
  vm::Sky early = sky_of("a", 100, 0.1f);
  early.start_time = 0.25f;
  const std::vector<vm::Sky> domains{late, early};
  // "b" is listed first but "a" sorts first, so 0.25 wins. The day length goes by list order
  // instead.
  EXPECT_EQ(SkyBook::from_registered(domains).clock_start_time(), 0.25f);

  vm::Sky fallback = sky_of(std::nullopt, 100, 0.1f);
  fallback.start_time = 0.75f;
  // The default sits in the middle of the list, so 0.75 cannot come from being listed first or
  // last.
  const std::vector<vm::Sky> with_default{late, fallback, early};
  EXPECT_EQ(SkyBook::from_registered(with_default).clock_start_time(), 0.75f);
}

}  // namespace
}  // namespace orrvik_server::skies
