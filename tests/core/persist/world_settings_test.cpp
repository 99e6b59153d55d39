/*
 * Checks how world settings survive the trip through the meta table: options, domain instances and
 * positions as text lines, domain skies as packed bytes. Tests either write through a typed setter
 * and compare the raw value under its key, or plant raw bytes with set_meta and compare what the
 * typed reader makes of them. The later tests cover grouped writes: DomainSettings::of lists a
 * registry, set_domain_settings stores its lists as a unit, and flush_domain_settings does so when
 * a flag is set. Triggers that abort the write provoke the failures there.
 */
#include <gtest/gtest.h>
#include <fstream>

#include "core/base/log.h"
#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using testing::bytes_of;
using WorldSettingsTest = testing::WorldFixture;

TEST_F(WorldSettingsTest, WorldOptionsAreStoredAsLinesWithoutFinalLineFeed) {
  auto db = open_ok();
  const TextPairs options{{"m:size", "large"}, {"m:caves", "true"}};
  ASSERT_TRUE(db.set_world_options(options).has_value());
  EXPECT_EQ(**db.meta("world_options"), bytes_of("m:size\tlarge\nm:caves\ttrue"));
  EXPECT_EQ(*db.world_options(), options);

  // An empty list is stored as an empty value and does not remove the row: the second dereference
  // below needs the inner optional to hold something.
  ASSERT_TRUE(db.set_world_options({}).has_value());
  EXPECT_EQ(**db.meta("world_options"), bytes_of(""));
  EXPECT_TRUE(db.world_options()->empty());
}

TEST_F(WorldSettingsTest, LineReadersSkipWhatDoesNotParse) {
  auto db = open_ok();
  // Line by line: "a\tb\r" loses its carriage return, "\tx" has an empty key and "notab" has no
  // separator, so both are dropped, "k\t" has an empty value, and "k2\tv\tw" is split at its first
  // tab. The final line feed adds no further entry.
  const auto value = bytes_of("a\tb\r\n\tx\nnotab\nk\t\nk2\tv\tw\n");
  ASSERT_TRUE(db.set_meta("world_options", value).has_value());
  ASSERT_TRUE(db.set_meta("domain_instances", value).has_value());
  EXPECT_EQ(*db.world_options(), (TextPairs{{"a", "b"}, {"k", ""}, {"k2", "v\tw"}}));
  // The same bytes give one entry less here: an option may have an empty value, but an instance
  // without its second field is dropped.
  EXPECT_EQ(*db.domain_instances(), (TextPairs{{"a", "b"}, {"k2", "v\tw"}}));

  // Not UTF-8, or absent: an empty list.
  ASSERT_TRUE(db.set_meta("world_options", std::vector<std::uint8_t>{'a', '\t', 0xFF}).has_value());
  EXPECT_TRUE(db.world_options()->empty());
  EXPECT_TRUE(db.domain_instances().has_value());
  // Nothing was stored under this key in this test, so this is the absent case.
  EXPECT_TRUE(db.domain_positions()->empty());
}

TEST_F(WorldSettingsTest, DomainPositionsParseStrictIntegers) {
  auto db = open_ok();
  ASSERT_TRUE(db.set_meta("domain_positions", bytes_of("mine/a\t-5\t+7\t12\textra\n"
                                                       "three\t1\t2\n"
                                                       "letter\tx\t1\t2\n"
                                                       "\t1\t2\t3\n"
                                                       "big\t9223372036854775808\t0\t0\n"
                                                       "min\t-9223372036854775808\t0\t0\n"
                                                       "signs\t+-1\t0\t0\n"
                                                       "bare\t-\t0\t0\n"
                                                       "space\t 1\t0\t0"))
                  .has_value());
  // Fields after the third number are ignored and a single leading plus is accepted, which lets
  // "mine/a" through. INT64_MIN is in range, while "big" is INT64_MAX + 1 and drops its line
  // instead of being clamped. A missing number, a letter, an empty name, two signs, a lone sign or
  // a leading space each cost just their own line.
  const std::vector<DomainPosition> expected{{"mine/a", {-5, 7, 12}}, {"min", {INT64_MIN, 0, 0}}};
  EXPECT_EQ(*db.domain_positions(), expected);

  const std::vector<DomainPosition> written{{"a/b", {-1, 0, INT64_MAX}}, {"c/d", {3, -4, 5}}};
  ASSERT_TRUE(db.set_domain_positions(written).has_value());
  // The writer puts no plus sign before positive numbers and no line feed after the last entry.
  EXPECT_EQ(**db.meta("domain_positions"),
            bytes_of("a/b\t-1\t0\t9223372036854775807\nc/d\t3\t-4\t5"));
  EXPECT_EQ(*db.domain_positions(), written);
}

TEST_F(WorldSettingsTest, WritersSkipEntriesThatWouldNotReadBack) {
  auto db = open_ok();
  log::Capture capture;
  // Five of the seven entries would read back differently. The first would come back as a separate
  // option "m:evil" with value "x", a tab in a key would move the split point, and a trailing
  // carriage return would be stripped. A tab inside a value is harmless because the reader splits
  // at the first one.
  const TextPairs options{{"ok", "v"},          {"forged\nm:evil", "x"},     {"tab\tkey", "x"},
                          {"cr\rkey", "x"},     {"k", "line\nm:evil\ttrue"}, {"k", "ends\r"},
                          {"ok2", "inner\ttab"}};
  ASSERT_TRUE(db.set_world_options(options).has_value());
  EXPECT_EQ(*db.world_options(), (TextPairs{{"ok", "v"}, {"ok2", "inner\ttab"}}));
  EXPECT_EQ(capture.count("skipping an entry that cannot be stored as one line"), 5u);
  EXPECT_TRUE(capture.contains("meta_key=world_options"));

  // An entry that cannot be stored is left out while the call still succeeds and keeps its
  // neighbours.
  ASSERT_TRUE(db.set_domain_instances({{"a\nb", "t"}, {"i", "t"}}).has_value());
  EXPECT_EQ(*db.domain_instances(), (TextPairs{{"i", "t"}}));
  ASSERT_TRUE(db.set_domain_positions({{"x\ty", {1, 2, 3}}, {"z", {1, 2, 3}}}).has_value());
  EXPECT_EQ(*db.domain_positions(), (std::vector<DomainPosition>{{"z", {1, 2, 3}}}));
}

TEST_F(WorldSettingsTest, PeekReadsWithoutCreatingAnything) {
  auto missing = WorldDb::peek_world_options(path_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(std::filesystem::exists(path_));

  // A directory is not a regular file.
  EXPECT_TRUE(WorldDb::peek_world_options(dir_)->empty());

  // The raw connection creates the file, so from here on the path is a valid database that has no
  // meta table.
  exec("CREATE TABLE other (x)");
  auto no_meta = WorldDb::peek_world_options(path_);
  ASSERT_TRUE(no_meta.has_value()) << no_meta.error().message();
  EXPECT_TRUE(no_meta->empty());
  // (Such a file would not open as a world: it holds only another program's table.)
  exec("DROP TABLE other");

  {
    // The first peek runs while the world is still open. The scope then closes it, so the next
    // peek reads what was left in the file.
    auto db = open_ok();
    EXPECT_TRUE(WorldDb::peek_world_options(path_)->empty());  // no row yet
    ASSERT_TRUE(db.set_world_options({{"m:a", "1"}}).has_value());
  }
  EXPECT_EQ(*WorldDb::peek_world_options(path_), (TextPairs{{"m:a", "1"}}));

  // A value of the wrong SQL type is an error, unlike a blob whose lines do not parse, which
  // merely yields fewer entries.
  exec("UPDATE meta SET value = 'text' WHERE key = 'world_options'");
  auto text = WorldDb::peek_world_options(path_);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().is<world_error::Sql>());
}

TEST_F(WorldSettingsTest, PeekOfAFileThatIsNoDatabaseFails) {
  { std::ofstream(path_) << "this is not a database, just some text of a sufficient length"; }
  // Contrast with the missing file above: a file that exists but cannot be read as a database must
  // not pass for a world without options.
  auto peek = WorldDb::peek_world_options(path_);
  ASSERT_FALSE(peek.has_value());
  EXPECT_EQ(format_error_chain(peek.error()),
            "world database error\ncaused by: file is not a database");
}

}  // namespace
}  // namespace orrvik_core::persist

namespace orrvik_core::persist {
namespace {

using DomainSettingsTest = testing::WorldFixture;

// The seed appears in the keyframes and in the fog, so skies made from different seeds compare
// unequal.
domain::DomainSky sample_sky(float seed) {
  domain::DomainSky sky;
  script::vm::SkyKeyframe frame;
  frame.time = seed;
  frame.stars = -seed;
  sky.keyframes = {frame, frame};
  sky.cave_fog = {0.25f, 0.5f, seed};
  return sky;
}

TEST_F(DomainSettingsTest, SkiesAreACompactListOfNineteenFloatKeyframes) {
  auto db = open_ok();
  const std::vector<DomainSkyEntry> skies{{"mine/a", sample_sky(1.0f)}, {"sea", {}}};
  ASSERT_TRUE(db.set_domain_skies(skies).has_value());
  // The sizes below add up to 190 bytes. Each name takes one length byte plus its characters, so
  // "mine/a" needs 7 and "sea" 4, and a keyframe is 19 floats of 4 bytes.
  const auto stored = **db.meta("domain_skies");
  // count 2, "mine/a", 2 keyframes of 76 bytes, 12 bytes of fog; "sea", 0 keyframes, fog.
  ASSERT_EQ(stored.size(), 1 + 7 + 1 + 2 * 76 + 12 + 4 + 1 + 12);
  EXPECT_EQ(stored[0], 2);
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 1, stored.begin() + 8),
            bytes_of("\x06mine/a"));
  EXPECT_EQ(stored[8], 2);
  // The first float of the first keyframe is its time, 1.0f little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 9, stored.begin() + 13),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(*db.domain_skies(), skies);

  // Trailing bytes are ignored; a value cut inside a keyframe gives nothing at all.
  auto trailing = stored;
  trailing.push_back(0xFF);
  ASSERT_TRUE(db.set_meta("domain_skies", trailing).has_value());
  EXPECT_EQ(*db.domain_skies(), skies);
  // The first keyframe fills bytes 9 to 84, so 50 bytes end inside it. The name before it was
  // complete, yet no partial entry is returned.
  ASSERT_TRUE(db.set_meta("domain_skies", std::span(stored).first(50)).has_value());
  EXPECT_TRUE(db.domain_skies()->empty());
  // A lone zero byte is a count of zero entries.
  ASSERT_TRUE(db.set_meta("domain_skies", std::vector<std::uint8_t>{0}).has_value());
  EXPECT_TRUE(db.domain_skies()->empty());
}

TEST_F(DomainSettingsTest, SettingsAreListedFromTheRegistryAndWrittenTogether) {
  domain::Registry registry;
  domain::Spec templated;
  templated.instanced = true;
  ASSERT_TRUE(registry.register_domain("mine", templated).has_value());
  registry.freeze();
  // "b" is created before "a", yet the lists below come out in name order. "mine/a" has neither
  // position nor sky and therefore appears among the instances alone.
  ASSERT_TRUE(registry.create_at("mine", "b", sky::UniversalPos{1, -2, 3}).has_value());
  ASSERT_TRUE(registry.create_at("mine", "a", std::nullopt).has_value());
  ASSERT_TRUE(registry.set_sky("mine/b", sample_sky(2.0f)));
  const DomainSettings settings = DomainSettings::of(registry);
  EXPECT_EQ(settings.instances, (TextPairs{{"mine/a", "mine"}, {"mine/b", "mine"}}));
  EXPECT_EQ(settings.positions, (std::vector<DomainPosition>{{"mine/b", {1, -2, 3}}}));
  ASSERT_EQ(settings.skies.size(), 1u);
  EXPECT_EQ(settings.skies[0].first, "mine/b");

  auto db = open_ok();
  ASSERT_TRUE(db.set_domain_settings(settings).has_value());
  EXPECT_EQ(*db.domain_instances(), settings.instances);
  EXPECT_EQ(*db.domain_positions(), settings.positions);
  EXPECT_EQ(*db.domain_skies(), settings.skies);

  // A failing sky write keeps the instances and positions as they were.
  ASSERT_TRUE(db.connection()
                  .execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON meta WHEN NEW.key = "
                                 "'domain_skies' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  // Instances and positions both change here, so a partly applied write would show up in the last
  // two checks. The skies stay equal but are written all the same, which is what sets off the
  // trigger. It fires on UPDATE because the first call has already created the row.
  DomainSettings next = settings;
  next.instances.emplace_back("mine/c", "mine");
  next.positions.clear();
  auto failed = db.set_domain_settings(next);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(format_error_chain(failed.error()), "world database error\ncaused by: disk full");
  EXPECT_EQ(*db.domain_instances(), settings.instances);
  EXPECT_EQ(*db.domain_positions(), settings.positions);
}

TEST_F(DomainSettingsTest, FlushRetriesAfterAFailedWrite) {
  auto db = open_ok();
  std::atomic<bool> changed = false;
  int listed = 0;
  const auto list = [&] {
    ++listed;
    return DomainSettings{{{"mine/a", "mine"}}, {}, {}};
  };
  // The result is false when there was nothing to do, true after a write, and an error otherwise.
  // With the flag clear the callback is not run, so an idle tick does not pay for listing.
  EXPECT_EQ(db.flush_domain_settings(changed, list), false);
  EXPECT_EQ(listed, 0);

  ASSERT_TRUE(db.connection()
                  .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON meta BEGIN "
                                 "SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  changed = true;
  auto failed = db.flush_domain_settings(changed, list);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(changed.load());  // marked again for the next tick
  EXPECT_FALSE(db.meta("domain_instances")->has_value());

  ASSERT_TRUE(db.connection().execute_batch("DROP TRIGGER refuse").has_value());
  // The test does not set the flag again: the retry depends on the failed flush having left it
  // set. The callback runs anew, so the retry stores the state of that moment.
  EXPECT_EQ(db.flush_domain_settings(changed, list), true);
  EXPECT_FALSE(changed.load());
  EXPECT_EQ(*db.domain_instances(), (TextPairs{{"mine/a", "mine"}}));
  EXPECT_EQ(listed, 2);
}

}  // namespace
}  // namespace orrvik_core::persist
