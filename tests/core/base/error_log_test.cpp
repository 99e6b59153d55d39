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

TEST(Log, EscapesLineBreakersTerminalControlsAndBrokenBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"quote \" and \\", "quote \\x22 and \\x5c"},
      {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9",
       "nel\\u0085 csi\\u009b ls\\u2028 ps\\u2029"},
      // Neighbours of the escaped characters stay as they are.
      {"\xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x99\x82",
       "\xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x99\x82"},
      // Bytes that start no character: a stray continuation, a cut lead, an overlong form.
      {"a\x80z\xe2\x80", "a\\x80z\\xe2\\x80"},
      {"\xc0\xaf=", "\\xc0\\xaf="},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(log::escape_control(text), escaped) << text;
  // A cut never splits the six bytes of a character's escape.
  EXPECT_EQ(log::escape_control_capped("ab\xe2\x80\xa8uvwxyz", 9), "ab\xe2\x80\xa6");
  EXPECT_EQ(log::escape_control_capped("ab\xe2\x80\xa8uvwxyz", 11), "ab\\u2028\xe2\x80\xa6");
}

TEST(Log, ScriptTextIsQuotedShortWithItsFullLength) {
  const std::string mib(1 << 20, 'x');
  const struct {
    std::string text;
    std::string_view mark;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", "`", 200, "`short`"},
      {"a=b \"c\"\n", "`", 200, "`a\\x3db \\x22c\\x22\\x0a`"},
      {std::string(200, 'y'), "`", 200, "`" + std::string(200, 'y') + "`"},
      {mib, "`", 200, "`" + std::string(197, 'x') + "\xe2\x80\xa6` (1048576 bytes)"},
      {mib, "\"", 10, "\"xxxxxxx\xe2\x80\xa6\" (1048576 bytes)"},
      // Escaping alone can pass the limit: the text is cut and its length told.
      {"====", "", 10, "\\x3d\xe2\x80\xa6 (4 bytes)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::quote_script_text(c.text, c.mark, c.limit), c.expected) << c.text.size();

  // As a field it is escaped once, never twice.
  log::Capture capture;
  log::warn("seen", {{"name", log::ScriptText{mib}}, {"plain", "a\"b mod_id=x"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "warning seen name=\"" + std::string(197, 'x') +
                                    "\xe2\x80\xa6 (1048576 bytes)\" plain=\"a\\x22b mod_id=x\"");
}

}  // namespace
}  // namespace orrvik_core
