// The pattern matcher used from C++ with no Lua state: matches and captures by offset, the
// step limit that stops a backtracking search, the fault texts, and the plain-text search.
#include "core/script/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orrvik_core::script::pattern {
namespace {

TEST(PatternTest, MatchesAndCapturesAreOffsetsIntoTheSubject) {
  const std::string subject = "width = 1024, height = 768";
  Matcher m(subject, "(%a+)%s*=%s*()(%d+)");
  ASSERT_TRUE(m.search(0, true));
  EXPECT_EQ(m.start(), 0u);
  EXPECT_EQ(m.end(), 12u);
  ASSERT_EQ(m.capture_count(), 3);
  Captured c;
  ASSERT_TRUE(m.capture(0, c));
  EXPECT_EQ(subject.substr(c.offset, c.length), "width");
  ASSERT_TRUE(m.capture(1, c));
  EXPECT_TRUE(c.position);
  EXPECT_EQ(c.offset, 8u);
  ASSERT_TRUE(m.capture(2, c));
  EXPECT_EQ(subject.substr(c.offset, c.length), "1024");
  // The next match, and one that may not end where the last one did.
  ASSERT_TRUE(m.search(m.end(), true));
  EXPECT_EQ(m.start(), 14u);
  Matcher empty(subject, "%d*");
  ASSERT_TRUE(empty.search(8, true));
  EXPECT_EQ(empty.end(), 12u);
  ASSERT_TRUE(empty.search(12, true, 12));
  EXPECT_EQ(empty.start(), 13u);
  EXPECT_EQ(empty.end(), 13u);
  // With no captures, capture 0 is the whole match; capture 1 does not exist.
  ASSERT_TRUE(empty.capture(0, c));
  EXPECT_EQ(c.offset, 13u);
  EXPECT_FALSE(empty.capture(1, c));
  char text[64];
  EXPECT_EQ(empty.fault_text(text), "invalid capture index %2");
  // An anchor ties the match to `from`, unless the caller reads '^' as a character.
  EXPECT_FALSE(Matcher(subject, "^height").search(0, true));
  EXPECT_TRUE(Matcher(subject, "^height").search(14, true));
  EXPECT_TRUE(Matcher("a^b", "^b").search(0, false));
}

TEST(PatternTest, AStepLimitStopsABacktrackingSearchSoon) {
  // Each would take minutes unbounded.
  const std::string subject(5000, 'a');
  for (const char* hostile : {".-.-.-b", "a*a*a*b", "(.-)(.-)%1b", "%b()"}) {
    const std::string s = std::string(hostile) == "%b()" ? std::string(1 << 20, '(') : subject;
    Matcher m(s, hostile, 1'000'000);
    EXPECT_FALSE(m.search(0, true)) << hostile;
    EXPECT_EQ(m.fault(), Fault::Exhausted) << hostile;
    // The count stops within one scan of the subject past the limit.
    EXPECT_LE(m.steps(), 1'000'000u + s.size() + 1) << hostile;
    char text[64];
    EXPECT_EQ(m.fault_text(text), "pattern step limit exceeded");
    // A fresh limit lets the same matcher go on (and stop again).
    m.restart_count(1000);
    EXPECT_EQ(m.fault(), Fault::None);
    EXPECT_FALSE(m.search(0, true));
    EXPECT_EQ(m.fault(), Fault::Exhausted);
  }
  // Ordinary work counts about one step a byte.
  Matcher words("the quick brown fox", "%a+");
  int found = 0;
  for (std::size_t from = 0; words.search(from, true); from = words.end()) ++found;
  EXPECT_EQ(found, 4);
  EXPECT_LT(words.steps(), 100u);
}

TEST(PatternTest, MalformedPatternsFaultWithLuasWordsWhenReached) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%", "malformed pattern (ends with '%')"},
      {"[a", "malformed pattern (missing ']')"},
      {"[]", "malformed pattern (missing ']')"},
      {"%ba", "malformed pattern (missing arguments to '%b')"},
      {"%fa", "missing '[' after '%f' in pattern"},
      {"a)", "invalid pattern capture"},
      {"(a)%2", "invalid capture index %2"},
      {"(a%1)", "invalid capture index %1"},
      {"%0", "invalid capture index %0"},
      {"((((((((((((((((((((((((((((((((((a))))))))))))))))))))))))))))))))))",
       "too many captures"},
  };
  for (const auto& [p, text] : cases) {
    Matcher m("abc", p);
    EXPECT_FALSE(m.search(0, true)) << p;
    char out[64];
    EXPECT_EQ(m.fault_text(out), text) << p;
  }
  // An unfinished capture is found when its value is read.
  Matcher open("abc", "(a");
  ASSERT_TRUE(open.search(0, true));
  Captured c;
  EXPECT_FALSE(open.capture(0, c));
  EXPECT_EQ(open.fault(), Fault::UnfinishedCapture);
  // Nesting past the bound is too complex.
  std::string nested;
  for (int i = 0; i < 201; ++i) nested += "a?";
  const std::string many(300, 'a');
  Matcher complex(many, nested);
  EXPECT_FALSE(complex.search(0, true));
  EXPECT_EQ(complex.fault(), Fault::TooComplex);
  // A malformation the search never reaches is no fault (as in Lua).
  Matcher unreached("abc", "x%");
  EXPECT_FALSE(unreached.search(0, true));
  EXPECT_EQ(unreached.fault(), Fault::None);
}

TEST(PatternTest, PlainTextSearchAgreesWithAByteSearchAndStaysLinear) {
  std::mt19937 rng(47);
  for (int round = 0; round < 2000; ++round) {
    std::string subject(rng() % 40, 'a');
    for (char& ch : subject) ch = static_cast<char>('a' + rng() % 3);
    std::string text(rng() % 4, 'a');
    for (char& ch : text) ch = static_cast<char>('a' + rng() % 3);
    const std::size_t from = subject.empty() ? 0 : rng() % (subject.size() + 1);
    const std::size_t expected = subject.find(text, from);
    EXPECT_EQ(find_text(subject, text, from), expected == std::string::npos ? kNone : expected)
        << subject << " / " << text << " from " << from;
  }
  // The crafted case a first-byte scan with compares makes quadratic (4 MiB by 1 MiB).
  const std::string subject(4 << 20, 'a');
  const std::string text = std::string(1 << 20, 'a') + "b";
  EXPECT_EQ(find_text(subject, text, 0), kNone);
  EXPECT_EQ(find_text(subject + text, text, 1), subject.size());
}

}  // namespace
}  // namespace orrvik_core::script::pattern
