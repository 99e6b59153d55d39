#include <gtest/gtest.h>
#include <fstream>

#include "core/log.h"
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

  ASSERT_TRUE(db.set_world_options({}).has_value());
  EXPECT_EQ(**db.meta("world_options"), bytes_of(""));
  EXPECT_TRUE(db.world_options()->empty());
}

TEST_F(WorldSettingsTest, LineReadersSkipWhatDoesNotParse) {
  auto db = open_ok();
  const auto value = bytes_of("a\tb\r\n\tx\nnotab\nk\t\nk2\tv\tw\n");
  ASSERT_TRUE(db.set_meta("world_options", value).has_value());
  ASSERT_TRUE(db.set_meta("domain_instances", value).has_value());
  EXPECT_EQ(*db.world_options(), (TextPairs{{"a", "b"}, {"k", ""}, {"k2", "v\tw"}}));
  EXPECT_EQ(*db.domain_instances(), (TextPairs{{"a", "b"}, {"k2", "v\tw"}}));

  // Not UTF-8, or absent: an empty list.
  ASSERT_TRUE(db.set_meta("world_options", std::vector<std::uint8_t>{'a', '\t', 0xFF}).has_value());
  EXPECT_TRUE(db.world_options()->empty());
  EXPECT_TRUE(db.domain_instances().has_value());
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
  const std::vector<DomainPosition> expected{{"mine/a", {-5, 7, 12}}, {"min", {INT64_MIN, 0, 0}}};
  EXPECT_EQ(*db.domain_positions(), expected);

  const std::vector<DomainPosition> written{{"a/b", {-1, 0, INT64_MAX}}, {"c/d", {3, -4, 5}}};
  ASSERT_TRUE(db.set_domain_positions(written).has_value());
  EXPECT_EQ(**db.meta("domain_positions"),
            bytes_of("a/b\t-1\t0\t9223372036854775807\nc/d\t3\t-4\t5"));
  EXPECT_EQ(*db.domain_positions(), written);
}

TEST_F(WorldSettingsTest, WritersSkipEntriesThatWouldNotReadBack) {
  auto db = open_ok();
  log::Capture capture;
  const TextPairs options{{"ok", "v"},          {"forged\nm:evil", "x"},     {"tab\tkey", "x"},
                          {"cr\rkey", "x"},     {"k", "line\nm:evil\ttrue"}, {"k", "ends\r"},
                          {"ok2", "inner\ttab"}};
  ASSERT_TRUE(db.set_world_options(options).has_value());
  EXPECT_EQ(*db.world_options(), (TextPairs{{"ok", "v"}, {"ok2", "inner\ttab"}}));
  EXPECT_EQ(capture.count("skipping an entry that cannot be stored as one line"), 5u);
  EXPECT_TRUE(capture.contains("meta_key=world_options"));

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

  exec("CREATE TABLE other (x)");
  auto no_meta = WorldDb::peek_world_options(path_);
  ASSERT_TRUE(no_meta.has_value()) << no_meta.error().message();
  EXPECT_TRUE(no_meta->empty());

  {
    auto db = open_ok();
    EXPECT_TRUE(WorldDb::peek_world_options(path_)->empty());  // no row yet
    ASSERT_TRUE(db.set_world_options({{"m:a", "1"}}).has_value());
  }
  EXPECT_EQ(*WorldDb::peek_world_options(path_), (TextPairs{{"m:a", "1"}}));

  exec("UPDATE meta SET value = 'text' WHERE key = 'world_options'");
  auto text = WorldDb::peek_world_options(path_);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().is<WorldError::Sql>());
}

TEST_F(WorldSettingsTest, PeekOfAFileThatIsNoDatabaseFails) {
  { std::ofstream(path_) << "this is not a database, just some text of a sufficient length"; }
  auto peek = WorldDb::peek_world_options(path_);
  ASSERT_FALSE(peek.has_value());
  EXPECT_EQ(format_error_chain(peek.error()),
            "world database error\ncaused by: file is not a database");
}

}  // namespace
}  // namespace orrvik_core::persist
