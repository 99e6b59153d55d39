/*
 * Checks version parsing, ordering and requirement matching with tables of texts and expected
 * answers. Version texts go through Version::parse and requirement texts through
 * Requirement::parse; the parsed values are then compared, matched or written back as canonical
 * text. Each table loop prints the failing text, since one loop covers many cases. Malformed input
 * is expected to give an empty result from parse.
 */
#include "core/base/semver.h"

#include <gtest/gtest.h>

namespace orrvik_core::semver {
namespace {

// Parses a text the test expects to be good. A bad one records a failure and yields a default
// Version, so the calling test goes on instead of reading an empty result.
Version v(std::string_view text) {
  const auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Version{});
}

TEST(Version, ParsesStrictSemVerOnly) {
  // The two long numbers mark the range of a part: 18446744073709551615 is 2^64 - 1 and parses,
  // one more is refused rather than wrapped.
  const std::pair<const char*, bool> cases[] = {
      {"1.0.0", true},
      {"0.0.0", true},
      {"1.0.0-beta.1+build.5", true},
      {"1.0.0-0", true},
      {"1.0.0-x-y.7z", true},
      {"1.0.0+001", true},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", true},
      {"1.0", false},
      {"1", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-01", false},  // numeric pre-release identifiers may not
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-alpha_1", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"v1.0.0", false},
      {"1.0.0.0", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(Version::parse(text).has_value(), ok) << text;
}

// Parsing takes off the '-' and '+' marks, so pre and build hold only the identifiers; to_string
// puts the marks back and leaves them out when there is nothing to follow them.
TEST(Version, CanonicalTextAndFields) {
  const Version version = v("1.20.3-beta.1+build.5");
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 20u);
  EXPECT_EQ(version.patch, 3u);
  EXPECT_EQ(version.pre, "beta.1");
  EXPECT_EQ(version.build, "build.5");
  EXPECT_EQ(version.to_string(), "1.20.3-beta.1+build.5");
  EXPECT_EQ(v("0.1.0").to_string(), "0.1.0");
}

TEST(Version, PrecedenceFollowsSemVer) {
  // The ordering example of the Semantic Versioning 2.0.0 text, then releases.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",   "1.0.0",         "1.0.1",
                             "1.2.0",        "1.10.0",        "2.0.0"};
  // Only neighbours are compared. The list places beta.2 before beta.11, so numeric identifiers
  // must compare as numbers: as text, "11" would come first.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(precedence(v(ascending[i]), v(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    // The swapped call must give the opposite sign, which catches a comparison that answers "less"
    // both ways.
    EXPECT_TRUE(precedence(v(ascending[i + 1]), v(ascending[i])) > 0);
  }
  // Build metadata has no part in precedence, so these two versions rank equal although their
  // texts differ.
  EXPECT_TRUE(precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  // Both numbers are past 64 bits, 20 digits against 21, so numeric identifiers must be ordered
  // without converting them to a machine integer.
  EXPECT_TRUE(compare_pre("99999999999999999999", "100000000000000000000") < 0);
}

// Runs one table of requirement, version and expected answer. Caret keeps the leftmost nonzero
// part: ^1.2.3 takes 1.9.0, ^0.2.3 stops before 0.3.0 and ^0.0.3 takes only 0.0.3. A pre-release
// needs a comparator naming a pre-release of the same major.minor.patch, so <1.2.0 refuses
// 1.2.0-beta although it ranks lower, and >=1.2.0-alpha refuses 1.3.0-beta although it ranks
// higher.
TEST(Requirement, MatchesByTheRules) {
  struct Case {
    const char* requirement;
    const char* version;
    bool matches;
  };
  const Case cases[] = {
      // exact, full and partial
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.0", true},
      {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false},
      {"=1", "1.9.9", true},
      {"=1", "2.0.0", false},
      {"=1.2.3", "1.2.3+build", true},  // build metadata is ignored
      // comparisons; a partial version compares only the parts it gives
      {">1", "1.9.0", false},
      {">1", "2.0.0", true},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">=1.2", "1.2.0", true},
      {">=1.2", "1.1.9", false},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<2", "1.9.9", true},
      {"<2", "2.0.0", false},
      // tilde
      {"~1.2.3", "1.2.3", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.2.2", false},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.9", true},
      {"~1", "2.0.0", false},
      // caret, and a bare version read as caret
      {"^1.2.3", "1.2.3", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.1.9", false},
      {"^1.2", "1.9.0", true},
      {"^0.2", "0.2.9", true},
      {"^0.2", "0.3.0", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^1", "1.9.9", true},
      {"^1", "2.0.0", false},
      {"^0", "0.9.0", true},
      {"^0", "1.0.0", false},
      {"1.2.3", "1.9.0", true},
      {"1.2.3", "2.0.0", false},
      {"1.2", "1.2.0", true},
      // wildcards
      {"*", "0.0.0", true},
      {"*", "9.9.9", true},
      {"1.*", "1.5.0", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.*", "1.3.0", false},
      {"1.x", "1.5.0", true},
      // lists
      {">=1.0, <2.0", "1.5.0", true},
      {">=1.0, <2.0", "2.0.0", false},
      {">=1.0, <2.0", "0.9.0", false},
      {" >= 1.0 ,<2.0 ", "1.0.0", true},
      // pre-releases only by opt-in on the same release
      {"*", "1.2.0-beta.1", false},
      {"^1.0.0", "1.2.0-beta.1", false},
      {">=1.2.0-alpha", "1.2.0-beta.1", true},
      {">=1.2.0-alpha", "1.3.0-beta", false},
      {">=1.2.0-alpha", "1.2.0", true},
      {">=1.2.0-beta.2", "1.2.0-beta.11", true},
      {">=1.2.0-beta.2", "1.2.0-beta.1", false},
      {"=1.2.0-beta.1", "1.2.0-beta.1", true},
      {"<1.2.0", "1.2.0-beta", false},
      {">=1.2.0-alpha, <1.3.0", "1.2.0-rc.1", true},
      {"~1.2.0-beta", "1.2.0-beta.1", true},
      {"~1.2.0-beta", "1.2.0-alpha", false},
      {"^1.2.0-rc.1", "1.2.0-rc.2", true},
      {"^1.2.0-rc.1", "1.2.1", true},
  };
  for (const Case& c : cases) {
    const auto requirement = Requirement::parse(c.requirement);
    // The requirement is dereferenced below, so a parse failure has to end the test here.
    ASSERT_TRUE(requirement.has_value()) << c.requirement;
    EXPECT_EQ(requirement->matches(v(c.version)), c.matches)
        << c.requirement << " against " << c.version;
  }
}

TEST(Requirement, RefusesMalformedText) {
  // Covers empty list items, an operator joined to a wildcard, a number after a wildcard, and a
  // pre-release or build on a partial version. The rules for full versions hold here too: no
  // leading zeros, no fourth part, no empty pre-release.
  const char* bad[] = {"",      ",",       "1.0,",   ",1.0",      "1.0,,2.0", ">=*",
                       "^1.*",  "1.*.3",   "1.2-alpha", "1.2+b", "banana", ">=1.0.0.0",
                       "1 2",   "01.2",    ">= ",    "1.0.0-01",  "~>1.0",    "1.2.3-"};
  for (const char* text : bad) EXPECT_FALSE(Requirement::parse(text).has_value()) << text;
}

TEST(Requirement, CanonicalText) {
  // A bare version is written with the caret it stands for, x becomes *, spaces are evened out and
  // build metadata is dropped, as in ~0.3.1+meta. A partial version stays partial: ^1.2 does not
  // become ^1.2.0.
  const std::pair<const char*, const char*> cases[] = {
      {"*", "*"},           {"^1.2", "^1.2"},        {"1.2", "^1.2"},
      {"1.*", "1.*"},       {"1.2.x", "1.2.*"},      {">= 1.0 , <2.0", ">=1.0, <2.0"},
      {"=1.2.3-rc.1", "=1.2.3-rc.1"}, {"~0.3.1+meta", "~0.3.1"},
  };
  for (const auto& [text, canonical] : cases) {
    const auto requirement = Requirement::parse(text);
    ASSERT_TRUE(requirement.has_value()) << text;
    EXPECT_EQ(requirement->to_string(), canonical);
  }
}

}  // namespace
}  // namespace orrvik_core::semver
