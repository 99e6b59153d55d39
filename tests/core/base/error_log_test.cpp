#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/base/log.h"

namespace orrvik_core {
namespace {

struct Inner {
  std::string message() const { return "inner failed"; }
};
struct Outer {
  int n;
  std::string message() const { return "outer failed with " + std::to_string(n); }
};
struct InnerError : ErrorOf<Inner> {
  using ErrorOf::ErrorOf;
};
struct OuterError : ErrorOf<Outer> {
  using ErrorOf::ErrorOf;
};

TEST(Error, ChainPrintsEachCauseOnItsOwnLine) {
  const InnerError root(Inner{}, make_source(TextError("disk full")));
  const OuterError top(Outer{3}, make_source(root));
  EXPECT_EQ(format_error_chain(top),
            "outer failed with 3\ncaused by: inner failed\ncaused by: disk full");
  EXPECT_EQ(error_chain_line(top), "outer failed with 3: inner failed: disk full");
  EXPECT_EQ(error_chain_line(TextError("alone")), "alone");
  EXPECT_TRUE(top.is<Outer>());
  EXPECT_EQ(top.get<Outer>()->n, 3);
}

std::expected<int, InnerError> half(int v) {
  if (v % 2 != 0) return std::unexpected(InnerError(Inner{}));
  return v / 2;
}

std::expected<int, InnerError> quarter(int v) {
  const int h = ORRVIK_TRY(half(v));
  return ORRVIK_TRY(half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_FALSE(quarter(6).has_value());
}

TEST(Log, FieldsAreKeyValueAndControlCharactersEscaped) {
  log::Capture capture;
  log::warn("player joined", {{"player", "Ann\nforged line"}, {"count", 3}, {"ok", true}});
  EXPECT_TRUE(capture.contains("warning player joined player=\"Ann\\x0aforged line\" count=3 ok=true"))
      << (capture.lines().empty() ? "" : capture.lines().back());
  EXPECT_EQ(log::escape_control("a\tb\\c"), "a\\x09b\\x5cc");
}

TEST(Log, CappedEscapesCutAtACharacterAndNeverInsideAnEscape) {
  const std::string long_ascii(20, 'a');
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {long_ascii, 8, "aaaaa\xe2\x80\xa6"},      // five bytes and the three of the mark
      {"ab\ncdefgh", 9, "ab\\x0a\xe2\x80\xa6"},  // the escape fits whole
      {"abc\ndefgh", 9, "abc\xe2\x80\xa6"},      // it would not: left out whole
      {"a\xc3\xa9\xc3\xa9\xc3\xa9z", 7, "a\xc3\xa9\xe2\x80\xa6"},  // no half "é"
      {"a\nb", 4, "a\xe2\x80\xa6"},  // escaping alone can pass the cap
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::escape_control_capped(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace orrvik_core
