/*
 * Reads small TOML texts into a Probe record and checks the values, the exact wording of refusals
 * and the positions they give. read_probe parses the text and then walks the root record through a
 * field table and a callback; error_of reduces the outcome to one string for the table tests. The
 * last two tests call Document::parse directly, for faults found before any field is read: bad
 * UTF-8, syntax errors and keys nested too deep.
 */
#include "core/base/toml_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

namespace orrvik_core::toml_reader {
namespace {

/// A small record: name (required), count (u32), on (bool), tags (strings), and a nested
/// record `inner` with one key.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::string inner;
};

// The position in this table is the index handed to the callback in read_probe, so a reordering
// must change the switch too. It is also the order in which the "expected one of" message lists
// the names. The flag marks a required field; the others may be missing.
constexpr std::array<Field, 5> kProbeFields = {{
    {"name", true},
    {"count"},
    {"on"},
    {"tags"},
    {"inner"},
}};
constexpr std::array<Field, 1> kInnerFields = {{{"key", true}}};

// ORRVIK_TRY returns the first error to the caller, so a Probe only comes back when the whole text
// was read. Fields missing from the text keep their defaults.
TomlResult<Probe> read_probe(std::string_view text) {
  auto doc = ORRVIK_TRY(Document::parse(text));
  Probe p;
  ORRVIK_TRY(doc.root().record("Probe", kProbeFields, [&](std::size_t i, const Value& v) -> TomlResult<void> {
    switch (i) {
      case 0: p.name = ORRVIK_TRY(v.string()); break;
      case 1: p.count = ORRVIK_TRY(v.u32()); break;
      case 2: p.on = ORRVIK_TRY(v.boolean()); break;
      case 3: p.tags = ORRVIK_TRY(v.strings()); break;
      // Index 4, `inner`: a nested record read the same way with its own table. Its callback
      // ignores the index because there is only one field.
      default:
        ORRVIK_TRY(v.record("Inner", kInnerFields, [&](std::size_t, const Value& k) -> TomlResult<void> {
          p.inner = ORRVIK_TRY(k.string());
          return {};
        }));
    }
    return {};
  }));
  return p;
}

// A text that is read without error gives "(read)", which matches no expected message, so a
// missing refusal shows up as a plain mismatch.
std::string error_of(std::string_view text) {
  const auto result = read_probe(text);
  return result ? "(read)" : result.error().message();
}

TEST(TomlReader, ReadsARecord) {
  // 4294967295 is the largest u32; the refusal table below has the next number up.
  const auto p = read_probe("name = \"a\"\ncount = 4294967295\non = true\ntags = [\"x\", \"y\"]\n"
                            "[inner]\nkey = \"k\"\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->name, "a");
  EXPECT_EQ(p->count, 4294967295u);
  EXPECT_TRUE(p->on);
  EXPECT_EQ(p->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p->inner, "k");
}

TEST(TomlReader, RefusalsInTheUsualWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"count = 1", "missing field `name` at line 1 column 1"},
      {"name = \"a\"\n[inner]\n", "missing field `key` at line 2 column 1"},
      {"name = \"a\"\ncolour = 1", "unknown field `colour`, expected one of `name`, `count`, "
                                   "`on`, `tags`, `inner` at line 2 column 1"},
      {"name = \"a\"\n[inner]\nkey = \"k\"\nother = 1",
       "unknown field `other`, expected `key` at line 4 column 1"},
      {"name = 5", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"name = \"a\"\non = \"yes\"",
       "invalid type: string \"yes\", expected a boolean at line 2 column 6"},
      {"name = \"a\"\non = 1.0", "invalid type: floating point `1.0`, expected a boolean at line 2 column 6"},
      {"name = \"a\"\ncount = 1.5", "invalid type: floating point `1.5`, expected u32 at line 2 column 9"},
      {"name = \"a\"\ncount = -1", "invalid value: integer `-1`, expected u32 at line 2 column 9"},
      {"name = \"a\"\ncount = 4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 2 column 9"},
      {"name = \"a\"\ntags = \"x\"", "invalid type: string \"x\", expected a sequence at line 2 column 8"},
      {"name = \"a\"\ntags = [\"x\", 2]", "invalid type: integer `2`, expected a string at line 2 column 14"},
      {"name = \"a\"\ntags = {a = 1}", "invalid type: map, expected a sequence at line 2 column 8"},
      {"name = \"a\"\ninner = [1]", "invalid type: sequence, expected struct Inner at line 2 column 9"},
      {"name = \"a\"\ninner = 1979-05-27", "invalid type: datetime, expected struct Inner at line 2 column 9"},
      {"name = \"a\\n\\\"b\\\"\"\non = \"q\\t\"",
       "invalid type: string \"q\\t\", expected a boolean at line 2 column 6"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(text), expected) << text;
}

// Neither the order of keys in the parser nor the missing `name` in the second text may hide the
// fault that comes first in the text.
TEST(TomlReader, ReportsTheFirstFaultInTextOrder) {
  // The parser sorts keys; the reader follows the text, so `zeta` is reported first.
  EXPECT_EQ(error_of("zeta = 1\nalpha = 2\nname = \"a\""),
            "unknown field `zeta`, expected one of `name`, `count`, `on`, `tags`, `inner` at line "
            "1 column 1");
  // A wrong type before an unknown key wins.
  EXPECT_EQ(error_of("on = 3\nzz = 1"),
            "invalid type: integer `3`, expected a boolean at line 1 column 6");
}

TEST(TomlReader, RefusesBadTextBeforeReadingIt) {
  const auto bad = Document::parse("name = \"a\xFF\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<toml_error::NotUtf8>());
  // The offset counts bytes from 0: `name = "a` takes up bytes 0 to 8, so the bad byte is at 9.
  EXPECT_EQ(bad.error().get<toml_error::NotUtf8>()->offset, 9u);

  const auto twice = Document::parse("name = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(twice.has_value());
  ASSERT_TRUE(twice.error().is<toml_error::Syntax>());
  // A repeated key is a syntax error placed at the second definition, not the first.
  EXPECT_EQ(twice.error().get<toml_error::Syntax>()->at.line, 2u);

  const auto syntax = Document::parse("name = ");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().is<toml_error::Syntax>());
  // Only the line is checked here, not the rest of the message.
  EXPECT_NE(syntax.error().message().find("at line 1"), std::string::npos)
      << syntax.error().message();
}

// Builds a key with the given number of parts, joined by one dot fewer: dotted(3) is "a.a.a".
std::string dotted(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key.append(".a");
  return key;
}

TEST(TomlReader, RefusesKeysNestedTooDeepBeforeParsing) {
  // Tables nested this deep would overflow the parser's stack: refused up front.
  for (const std::string& text :
       {fmt::format("[{}]\n", dotted(100'000)), fmt::format("x = 1\n{} = 1\n", dotted(130)),
        fmt::format("t = {{ {} = 1 }}", dotted(200))}) {
    // The limit has to hold for a table header, a plain key and a key inside an inline table. The
    // shortest of them, 130 parts, has 129 dots, one over the limit.
    const auto deep = Document::parse(text);
    ASSERT_FALSE(deep.has_value());
    ASSERT_TRUE(deep.error().is<toml_error::TooDeep>()) << deep.error().message();
  }
  // The 200-part header is on the second line, which shows that the position is that of the deep
  // key's line and not the start of the text.
  EXPECT_EQ(Document::parse(fmt::format("x = 1\n[{}]", dotted(200))).error().message(),
            "keys nest more than 128 tables deep at line 2 column 1");
  // 128 separators are fine, and dots in strings, quoted keys and comments do not count.
  const std::string fine = fmt::format(
      R"([{0}]
s = "{1}"
l = '{1}'
m = """
{1}
\"{1}"""
n = '''{1}'''
"{1}" = 1 # {1}
f = 1.5
)",
      dotted(129), std::string(500, '.'));
  // dotted(129) has exactly 128 dots and must pass, while each run of 500 dots in the strings, the
  // quoted key and the comment would break the limit if it were counted.
  const auto parsed = Document::parse(fine);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
}

}  // namespace
}  // namespace orrvik_core::toml_reader
